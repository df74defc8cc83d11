/*
 * Drives the sign-in flow through its address step and its code step, against a scripted client
 * and a clock moved by hand, and checks what is sent, shown, kept or dropped. Each test starts
 * from a new fixture and flow built by init(), and reachCodeStep() brings the flow to the code
 * step. Answers come back inside the call, so the checks follow it directly, unless "hold" keeps
 * them for release(). The legal agreement test talks to a local HTTP server instead, so it waits
 * on the event loop.
 */
#include "AccountFixture.h"
#include "App/Account/SignInFlow.h"
#include "FakeNimbarosaBackend.h"

#include <QJsonDocument>
#include <QSignalSpy>
#include <QTest>

using Flow = SignInFlow;

class tst_SignInFlow : public QObject
{
    Q_OBJECT
private:
    // The flow is built over objects that f owns, so f is declared first: members go in reverse
    // order, and the flow goes before them.
    std::unique_ptr<AccountFixture> f;
    std::unique_ptr<SignInFlow> flow;

    // start() has to run first: auth is null until then and is dereferenced for the constructor.
    // The settings exist from the fixture's constructor on.
    void makeFlow()
    {
        f->start();
        flow = std::make_unique<SignInFlow>(
            f->client, LegalAgreementService(5000), *f->auth, *f->settings, f->clock);
    }
    // Address typed, consent given, code sent: the code step.
    void reachCodeStep(Flow::LoginMode mode = Flow::LoginMode::Email)
    {
        // The mode comes before the address, since a switch of channel empties the input. With the
        // default e-mail mode this call changes nothing.
        flow->selectMode(mode);
        flow->setInput(
            mode == Flow::LoginMode::Email ? QStringLiteral("a@b.c") : QStringLiteral("13800138000"));
        // A toggle, not a set: it gives consent because a new flow starts without it. Unaccepted,
        // sendOTP() would open the dialog and send nothing.
        flow->toggleLegalAccepted();
        flow->sendOTP();
        QCOMPARE(flow->step(), Flow::Step::Otp);
    }

private Q_SLOTS:
    // Qt Test runs this before each test function and each data row, so no row sees the state left
    // by another.
    void init()
    {
        f = std::make_unique<AccountFixture>();
        makeFlow();
    }
    void cleanup()
    {
        flow.reset();
        f.reset();
    }

    void consentDialogDeclinedThenAccepted()
    {
        flow->setInput(QStringLiteral("  a@b.c "));
        flow->sendOTP();
        QVERIFY(flow->showLegalRequiredDialog());
        QCOMPARE(f->client.calls.size(), 0);
        flow->cancelLegalDialog();
        QVERIFY(!flow->showLegalRequiredDialog());
        QVERIFY(!flow->legalAccepted());
        QCOMPARE(f->client.calls.size(), 0);

        // Declining dropped the pending send, so sendOTP() is called again to bring the dialog
        // back. agreeAndContinue() then both records the consent and sends, without a further
        // sendOTP().
        flow->sendOTP();
        flow->agreeAndContinue();
        QVERIFY(flow->legalAccepted());
        QCOMPARE(f->client.calls.size(), 1);
        QCOMPARE(f->client.calls[0]->method, QStringLiteral("sendEmailOTP"));
        // Sent trimmed, shown as typed.
        QCOMPARE(f->client.calls[0]->args, (QStringList { QStringLiteral("a@b.c"), f->baseUrl }));
        QCOMPARE(flow->input(), QStringLiteral("  a@b.c "));
        QCOMPARE(flow->step(), Flow::Step::Otp);
        QCOMPARE(flow->otpToken(), QStringLiteral("code-token-1"));
        QCOMPARE(flow->resendCountdown(), 60);
        QVERIFY(!flow->isLoading());
    }

    void blankAddressDoesNothing()
    {
        // Nothing but blanks, so nothing is left after trimming. The blank check comes before the
        // consent check: consent is missing here, yet no dialog opens.
        flow->setInput(QStringLiteral(" \t "));
        QVERIFY(!flow->canContinue());
        flow->sendOTP();
        QVERIFY(!flow->showLegalRequiredDialog());
        QCOMPARE(f->client.calls.size(), 0);
    }

    void failedSendKeepsTheStep()
    {
        f->client.nextError = AuthError::authFailed(QStringLiteral("发送过于频繁"));
        flow->setInput(QStringLiteral("a@b.c"));
        flow->toggleLegalAccepted();
        flow->sendOTP();
        QCOMPARE(flow->step(), Flow::Step::Input);
        QCOMPARE(flow->errorMessage(), QStringLiteral("发送过于频繁"));
        QVERIFY(!flow->isLoading());
        // Ticking the box clears a shown error; unticking shows none.
        flow->toggleLegalAccepted();
        // The box was ticked for the send, so this first toggle unticked it and the error stays.
        // The next one ticks it and clears the error.
        QVERIFY(flow->hasError());
        flow->toggleLegalAccepted();
        QVERIFY(!flow->hasError());
    }

    void completeCodeSignsIn_data()
    {
        QTest::addColumn<Flow::LoginMode>("mode");
        QTest::addColumn<QString>("pasted");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("method");
        // The letter is dropped before counting: the digits are 1234567890, cut to 123456 for
        // e-mail and to 1234 for a phone.
        QTest::addRow("e-mail: first 6 digits") << Flow::LoginMode::Email << "12a34567890"
                                                << "123456"
                                                << "verifyEmailOTP";
        QTest::addRow("phone: first 4 digits") << Flow::LoginMode::Phone << "12a34567890"
                                               << "1234"
                                               << "verifySMSOTP";
        // Full-width digits count as digits and go out as typed, without conversion to ASCII.
        QTest::addRow("full-width digits pass") << Flow::LoginMode::Phone << "１２３４"
                                                << "１２３４"
                                                << "verifySMSOTP";
    }
    void completeCodeSignsIn()
    {
        QFETCH(Flow::LoginMode, mode);
        QFETCH(QString, pasted);
        QFETCH(QString, code);
        QFETCH(QString, method);
        reachCodeStep(mode);
        // There is no verifyOTP() call here: a code that reaches the required length is sent by
        // setOtp() itself.
        flow->setOtp(pasted);
        QCOMPARE(flow->otp(), code);
        QCOMPARE(f->client.calls.last()->method, method);
        // The first argument is left out of the comparison; the two after it are the token from
        // the send and the filtered code.
        QCOMPARE(
            f->client.calls.last()->args.mid(1, 2), (QStringList { QStringLiteral("code-token-1"), code }));
        QVERIFY(f->auth->isAuthenticated());
        QCOMPARE(f->auth->session()->user.email.has_value(), mode == Flow::LoginMode::Email);
        QVERIFY(!flow->isLoading());
    }

    void failedVerifyClearsTheCode()
    {
        reachCodeStep();
        // Reaching the code step asks for focus only after 150 ms, and the clock has not moved, so
        // the single request counted below comes from the failed check.
        QSignalSpy focus(flow.get(), &SignInFlow::otpFocusRequested);
        f->client.nextError = AuthError::authFailed(QStringLiteral("验证码错误"));
        flow->setOtp(QStringLiteral("111111"));
        QCOMPARE(flow->otp(), QString());
        QCOMPARE(flow->errorMessage(), QStringLiteral("验证码错误"));
        QCOMPARE(flow->step(), Flow::Step::Otp);
        QCOMPARE(focus.count(), 1);
        QVERIFY(!f->auth->isAuthenticated());
        f->clock.advance(5000);
        QCOMPARE(flow->resendCountdown(), 55); // runs on
        // The next code goes with the same token.
        f->client.nextError.reset();
        flow->setOtp(QStringLiteral("123456"));
        QCOMPARE(f->client.calls.last()->args.at(1), QStringLiteral("code-token-1"));
        QVERIFY(f->auth->isAuthenticated());
    }

    void shortCodeDoesNotVerify()
    {
        reachCodeStep();
        flow->setOtp(QStringLiteral("123"));
        QVERIFY(!flow->canVerify());
        flow->verifyOTP();
        QCOMPARE(f->client.count(QStringLiteral("verifyEmailOTP")), 0);
        QVERIFY(!flow->hasError());
    }

    void resendCountdown()
    {
        reachCodeStep();
        QSignalSpy focus(flow.get(), &SignInFlow::otpFocusRequested);
        f->clock.advance(150);
        QCOMPARE(focus.count(), 1);
        // Brings the total to exactly 59000 ms, one second before the resend opens.
        f->clock.advance(59000 - 150);
        QCOMPARE(flow->resendCountdown(), 1);
        flow->resend(); // still disabled
        QCOMPARE(f->client.count(QStringLiteral("sendEmailOTP")), 1);
        f->clock.advance(1000);
        QCOMPARE(flow->resendCountdown(), 0);

        // A partial code, too short to be sent, to show that a resend leaves typed digits alone.
        flow->setOtp(QStringLiteral("12"));
        f->client.nextToken = QStringLiteral("code-token-2");
        flow->resend();
        QCOMPARE(f->client.count(QStringLiteral("sendEmailOTP")), 2);
        QCOMPARE(flow->otpToken(), QStringLiteral("code-token-2"));
        QCOMPARE(flow->otp(), QStringLiteral("12"));
        QCOMPARE(flow->resendCountdown(), 60);

        // A failed resend still restarts the countdown and shows its error on the code step.
        f->clock.advance(60000);
        // This resend gets an error and no new token, so code-token-2 from the last good send
        // stays in use.
        f->client.nextError = AuthError::invalidResponse();
        flow->resend();
        QCOMPARE(flow->resendCountdown(), 60);
        QCOMPARE(flow->errorMessage(), QStringLiteral("服务器返回无效响应"));
        QCOMPARE(flow->otpToken(), QStringLiteral("code-token-2"));
    }

    void phoneFilter_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("kept");
        // The digits are 8613800138000, thirteen of them, and the first eleven are kept:
        // 86138001380.
        QTest::addRow("plus, blanks and dashes") << "+86 138-0013 8000"
                                                 << "86138001380";
        QTest::addRow("fifteen digits") << "123456789012345"
                                        << "12345678901";
        QTest::addRow("full-width digits") << "１３８"
                                           << "１３８";
    }
    void phoneFilter()
    {
        QFETCH(QString, typed);
        QFETCH(QString, kept);
        flow->selectMode(Flow::LoginMode::Phone);
        QSignalSpy changed(flow.get(), &SignInFlow::inputChanged);
        flow->setInput(typed);
        QCOMPARE(flow->input(), kept);
        QVERIFY(changed.count() >= 1);
        // The e-mail channel has no filter.
        flow->selectMode(Flow::LoginMode::Email);
        flow->setInput(typed);
        QCOMPARE(flow->input(), typed);
    }

    void switchingChannels()
    {
        flow->setInput(QStringLiteral("a@b.c"));
        flow->toggleLegalAccepted();
        f->client.nextError = AuthError::authFailed(QStringLiteral("x"));
        flow->sendOTP();
        QVERIFY(flow->hasError());
        QSignalSpy mode(flow.get(), &SignInFlow::loginModeChanged);
        flow->selectMode(Flow::LoginMode::Email);
        QCOMPARE(mode.count(), 0);
        QCOMPARE(flow->input(), QStringLiteral("a@b.c"));
        // A real switch drops the address and the error but keeps the consent, which is not tied
        // to a channel.
        flow->selectMode(Flow::LoginMode::Phone);
        QCOMPARE(flow->input(), QString());
        QVERIFY(!flow->hasError());
        QVERIFY(flow->legalAccepted());
        QCOMPARE(flow->requiredLength(), 4);
    }

    void changeAddressKeepsTheAddress()
    {
        reachCodeStep();
        flow->setOtp(QStringLiteral("12"));
        // Takes the countdown to 50, so the 60 checked at the end shows a restart rather than the
        // old run going on.
        f->clock.advance(10000);
        flow->changeAddress();
        QCOMPARE(flow->step(), Flow::Step::Input);
        QCOMPARE(flow->input(), QStringLiteral("a@b.c"));
        QCOMPARE(flow->otp(), QString());
        QCOMPARE(flow->otpToken(), QString());
        flow->sendOTP();
        QCOMPARE(flow->step(), Flow::Step::Otp);
        QCOMPARE(flow->resendCountdown(), 60);
    }

    void lateAnswersForALeftStepAreDropped()
    {
        // With hold set, calls wait in order and are answered by index: 0 is the e-mail send, 1
        // the phone send, 2 the code check.
        f->client.hold = true;
        flow->setInput(QStringLiteral("a@b.c"));
        flow->toggleLegalAccepted();
        flow->sendOTP();
        QVERIFY(flow->isLoading());
        // Switching the channel leaves the request behind: its answer, released next, must neither
        // open the code step nor set a token.
        flow->selectMode(Flow::LoginMode::Phone);
        f->client.release(0);
        QCOMPARE(flow->step(), Flow::Step::Input);
        QCOMPARE(flow->otpToken(), QString());
        QVERIFY(!flow->isLoading());

        // A sign-in answer after the user went back to change the address.
        flow->setInput(QStringLiteral("13800138000"));
        flow->sendOTP();
        f->client.release(1);
        QCOMPARE(flow->step(), Flow::Step::Otp);
        flow->setOtp(QStringLiteral("1234"));
        QVERIFY(flow->isLoading());
        flow->changeAddress();
        // The answer would sign the user in, but the step it belongs to has been left, so no
        // session may result.
        f->client.release(2);
        QVERIFY(!f->auth->isAuthenticated());
        QVERIFY(!flow->isLoading());
        QCOMPARE(flow->step(), Flow::Step::Input);
    }

    void languageChangeKeepsTheState()
    {
        reachCodeStep();
        flow->setOtp(QStringLiteral("12"));
        QSignalSpy language(flow.get(), &SignInFlow::appLanguageChanged);
        flow->setAppLanguage(QStringLiteral("zh"));
        QCOMPARE(language.count(), 1);
        QCOMPARE(flow->appLanguage(), QStringLiteral("zh"));
        QCOMPARE(flow->step(), Flow::Step::Otp);
        QCOMPARE(flow->otp(), QStringLiteral("12"));
        QCOMPARE(flow->resendCountdown(), 60);
    }

    void legalSheetFetchesOnce()
    {
        FakeNimbarosaBackend backend;
        QVERIFY(backend.listen());
        // The base address is fixed when the fixture is built, so a local server takes a new
        // fixture, and a new flow over it.
        f = std::make_unique<AccountFixture>(backend.baseUrl());
        makeFlow();
        const QString path = QStringLiteral("/api/legal/agreements");
        backend.server().setHandler(
            path, [](const LoopbackHttpServer::Request &) { return LoopbackHttpServer::Reply::held(); });
        auto envelope = [](const QString &lang) {
            return LoopbackHttpServer::Reply::json(200,
                QJsonDocument(QJsonObject { { QStringLiteral("code"), 0 },
                                  { QStringLiteral("data"), FakeNimbarosaBackend::sampleAgreements(lang) } })
                    .toJson());
        };

        // Closed and reopened while loading: still loading, no second request.
        flow->openLegalSheet();
        QVERIFY(flow->showLegalSheet());
        QVERIFY(flow->legalLoading());
        QTRY_COMPARE_WITH_TIMEOUT(backend.requestCount(path), 1, 10000);
        flow->closeLegalSheet();
        flow->openLegalSheet();
        QVERIFY(flow->legalLoading());
        // That no request comes can only be seen by giving one time to arrive.
        QTest::qWait(50);
        QCOMPARE(backend.requestCount(path), 1);
        QVERIFY(!flow->legalAccepted()); // the link does not tick the box
        QVERIFY(backend.server().releaseHeld(LoopbackHttpServer::Reply::text(500, "down")));
        QTRY_VERIFY_WITH_TIMEOUT(!flow->legalLoading(), 10000);
        QCOMPARE(flow->legalError(), QStringLiteral("服务器错误 500"));
        QVERIFY(!flow->hasLegalAgreements());

        // After a failure, reopening loads again.
        flow->closeLegalSheet();
        flow->openLegalSheet();
        QVERIFY(flow->legalLoading());
        QVERIFY(!flow->hasLegalError());
        QTRY_COMPARE_WITH_TIMEOUT(backend.requestCount(path), 2, 10000);
        QCOMPARE(backend.server().lastRequest().body, QByteArray(R"({"lang":"en"})"));
        QVERIFY(backend.server().releaseHeld(envelope(QStringLiteral("en"))));
        QTRY_VERIFY_WITH_TIMEOUT(flow->hasLegalAgreements(), 10000);
        QCOMPARE(flow->legalDocuments().size(), 2);

        // Loaded: reopening shows them at once, even after a language change.
        flow->closeLegalSheet();
        flow->setAppLanguage(QStringLiteral("zh"));
        flow->openLegalSheet();
        QVERIFY(!flow->legalLoading());
        QTest::qWait(50);
        // Still two: the documents fetched for "en" are shown though the language is now "zh".
        QCOMPARE(backend.requestCount(path), 2);
    }
};

// The guiless main still provides a core application, whose event loop the HTTP waits need. The
// moc include below is there because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(tst_SignInFlow)
#include "tst_SignInFlow.moc"
