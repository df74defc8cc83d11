/*
 * Checks ProviderCardModel against fakes held by one CardFixture: account settings, a scripted
 * account client, a clock the tests advance by hand, permission and reachability switches and a
 * loopback HTTP server. A test on a live card scripts keys, replies or errors, gets the card from
 * make() and sets it going with appeared(), runCheck(), an edit or a settings change. Answers
 * arrive through the event loop, so results are polled for, while timed pauses pass when the clock
 * is advanced. Error mapping, list parsing and text formatting are static functions, checked as
 * tables of input and expected output.
 */
#include "CardFixture.h"
#include "Utils/Network.h"

#include "LogCapture.h"
#include "Services/LLMError.h"

#include <QJsonDocument>
#include <QSignalSpy>
#include <QTest>

#include <algorithm>

using Kind = ProviderCheckResult::Kind;
// addColumn and QFETCH identify a column's type through Qt's meta-type system. This declaration
// and the next make the two types known there, so they can be used as table columns.
Q_DECLARE_METATYPE(ProviderCheckResult::Kind)
Q_DECLARE_METATYPE(Provider)

// The provider card's connection check, configuration fields, model lists, usage figures and
// permissions footer, against the loopback model services and a scripted account backend.
class tst_ProviderCardModel : public QObject
{
    Q_OBJECT

    std::unique_ptr<CardFixture> f;

    // In milliseconds, the longest outsideCheck() waits for a check to finish. The wait ends as
    // soon as the condition holds, so a larger value costs time only when a test fails.
    static constexpr int Wait = 5000;

private Q_SLOTS:
    // Qt Test calls this before each test function and again before each row of its table.
    // Settings, scripted replies and request counts therefore start fresh, and the counts compared
    // below belong to one row alone.
    void init() { f = std::make_unique<CardFixture>(); }
    // Runs after each row, also when the test has already dropped its card, as
    // typedKeyIsStoredOnce() does; resetting the card a second time does nothing.
    void cleanup()
    {
        // The card goes first; the checks and lists it left waiting end (the event loop hands
        // them their answers or their cancellation) before the server and the account go.
        f->card.reset();
        // The polling macro runs the event loop between its looks at the count, and that is what
        // lets the outstanding requests finish. A single comparison would read the count before
        // they had a chance to.
        QTRY_COMPARE_WITH_TIMEOUT(Network::requestsInFlight(), 0, 30000);
        f.reset();
    }

    // --- check mapping ----------------------------------------------------------------------

    void outsideFailures_data()
    {
        // Each row gives an error and what the card should make of it. With changesNothing set,
        // outsideFailure() must return no result at all; kind and message are then fillers that
        // the test does not compare.
        QTest::addColumn<Error>("error");
        QTest::addColumn<bool>("changesNothing");
        QTest::addColumn<Kind>("kind");
        QTest::addColumn<QString>("message");
        // A cancelled check is not a failure to show: the card keeps whatever state it has.
        QTest::addRow("cancellation") << Error::cancelled() << true << Kind::idle << QString();
        // Network failures carry no message of their own. The kind is enough, and the wording
        // shown comes from errorSummary(), as the "unreachable" row of outsideCheck expects.
        QTest::addRow("not connected") << Error::transport(TransportCode::NotConnectedToInternet) << false
                                       << Kind::networkError << QString();
        QTest::addRow("timed out") << Error::transport(TransportCode::TimedOut) << false << Kind::networkError
                                   << QString();
        QTest::addRow("model client network error")
            << LLMError::networkError(QStringLiteral("x")) << false << Kind::networkError << QString();
        QTest::addRow("model client time-out")
            << LLMError::timeout() << false << Kind::networkError << QString();
        // There is no transport code here, just a sentence. It must still be recognised as a
        // network failure from its words.
        QTest::addRow("offline in the words")
            << Error::general(QStringLiteral("The Internet connection appears to be offline.")) << false
            << Kind::networkError << QString();
        // As with network failures, the kind says it all and the message stays empty.
        QTest::addRow("rejected key")
            << LLMError::invalidApiKey() << false << Kind::invalidApiKey << QString();
        // A rate limit has no kind of its own, so it goes out as otherError and the message has to
        // tell the user what to do.
        QTest::addRow("rate limit") << LLMError::rateLimited() << false << Kind::otherError
                                    << QStringLiteral("Rate limit exceeded. Please wait a moment.");
        // The expected message is taken from description() itself, so this row checks that the
        // text is passed on whole, without fixing its wording here.
        QTest::addRow("server error")
            << LLMError::serverError(500, QStringLiteral("Internal Server Error")) << false
            << Kind::otherError
            << LLMError::serverError(500, QStringLiteral("Internal Server Error")).description();
        // The controller's rule: a refusal whose text mentions the network is still a refusal.
        const Error region = LLMError::serverError(403, QStringLiteral("network region not supported"));
        QTest::addRow("server error: 403 network region not supported")
            << region << false << Kind::otherError << region.description();
        // The same rule for a 5xx answer: "DNS" in the text of a 502 must not turn it into a
        // network error, because the service did answer.
        const Error dns = LLMError::serverError(502, QStringLiteral("upstream DNS failure"));
        QTest::addRow("server error: 502 upstream DNS failure")
            << dns << false << Kind::otherError << dns.description();
        // The counterpart of the "offline in the words" row: a general error whose text says
        // nothing about the network keeps that text as its message.
        QTest::addRow("anything else")
            << Error::general(QStringLiteral("boom")) << false << Kind::otherError << QStringLiteral("boom");
    }
    // The network classifier is handed in as a function, so the mapping can be checked without an
    // AppState instance or a card.
    void outsideFailures()
    {
        QFETCH(Error, error);
        QFETCH(bool, changesNothing);
        QFETCH(Kind, kind);
        QFETCH(QString, message);
        const auto result = ProviderCardModel::outsideFailure(error, &AppState::isNetworkError);
        QCOMPARE(!result.has_value(), changesNothing);
        // A cancellation row has no result to look into. For other rows the comparison above has
        // already failed the test if the result was missing.
        if (result) {
            QCOMPARE(result->kind, kind);
            QCOMPARE(result->message, message);
        }
    }

    // The same idea as outsideFailures_data() for the built-in provider, whose errors come from
    // the account backend. The extra signOut column says whether the failure must also end the
    // session.
    void builtInFailures_data()
    {
        QTest::addColumn<Error>("error");
        QTest::addColumn<bool>("changesNothing");
        QTest::addColumn<Kind>("kind");
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("signOut");
        QTest::addRow("cancellation") << Error::cancelled() << true << Kind::idle << QString() << false;
        // The cancellation sits inside an AuthError here. It has to be found through the wrapper,
        // or a check that was merely abandoned would appear on the card as a failed one.
        QTest::addRow("wrapped cancellation")
            << AuthError::networkError(Error::cancelled()) << true << Kind::idle << QString() << false;
        // The backend's own words are shown unchanged, even though the test asks for English
        // texts.
        QTest::addRow("refused with a message")
            << AuthError::authFailed(QStringLiteral("账号已停用")) << false << Kind::otherError
            << QStringLiteral("账号已停用") << false;
        // Of these rows this is the one that signs the user out. The other failures say nothing
        // final about the session, so they must leave it alone.
        QTest::addRow("expired token")
            << AuthError::tokenExpired() << false << Kind::otherError
            << QStringLiteral("Your sign-in has expired. Please sign in again.") << true;
        // A transport error wrapped by the account client gets the general "check failed" text and
        // otherError. The bare transport error in the time-out row further down is reported as
        // networkError instead.
        QTest::addRow("backend unreachable")
            << AuthError::networkError(Error::transport(TransportCode::CannotConnectToHost)) << false
            << Kind::otherError << QStringLiteral("Connection check failed") << false;
        QTest::addRow("unreadable answer") << AuthError::invalidResponse() << false << Kind::otherError
                                           << QStringLiteral("Connection check failed") << false;
        QTest::addRow("transport time-out")
            << Error::transport(TransportCode::TimedOut) << false << Kind::networkError << QString() << false;
        QTest::addRow("anything else") << Error::general(QStringLiteral("boom")) << false << Kind::otherError
                                       << QStringLiteral("boom") << false;
    }
    // Besides the table, the last check asks for the expired-token text in Chinese. A missing
    // translation would show up as the name of its key.
    void builtInFailures()
    {
        QFETCH(Error, error);
        QFETCH(bool, changesNothing);
        QFETCH(Kind, kind);
        QFETCH(QString, message);
        QFETCH(bool, signOut);
        // The returned value pairs a check result with the signOut flag, hence result->result
        // below. The language matters because the fixed texts are already translated at this
        // point.
        const auto result
            = ProviderCardModel::builtInFailure(error, &AppState::isNetworkError, AppLanguage::en);
        QCOMPARE(!result.has_value(), changesNothing);
        if (result) {
            QCOMPARE(result->result.kind, kind);
            QCOMPARE(result->result.message, message);
            QCOMPARE(result->signOut, signOut);
        }
        // The sign-in-required text exists in both languages (not its key).
        QVERIFY(!ProviderCardModel::builtInFailure(AuthError::tokenExpired(), {}, AppLanguage::zh)
                     ->result.message.contains(QLatin1String("authLoginRequired")));
    }

    // --- outside check against the loopback services -----------------------------------------

    void outsideCheck_data()
    {
        // Each row is one key and one scripted answer, followed by the outcome the card should
        // show and the number of chat requests the loopback server should have seen.
        QTest::addColumn<QString>("key");
        QTest::addColumn<int>("status"); // 0: the service cannot be reached
        QTest::addColumn<Kind>("kind");
        QTest::addColumn<QString>("summary");
        QTest::addColumn<int>("requests");
        QTest::addRow("answers") << "sk-good-key-1" << 200 << Kind::ok << "" << 1;
        // An empty key is settled inside the card: the kind is noApiKey and the service gets no
        // request, although it would have answered 200.
        QTest::addRow("empty key") << "" << 200 << Kind::noApiKey << "API Key not configured" << 0;
        // Three spaces are not an empty key. The key is sent like any other and it is the
        // service's 401 that marks it invalid.
        QTest::addRow("blank key is sent") << "   " << 401 << Kind::invalidApiKey << "Invalid API Key" << 1;
        QTest::addRow("rejected") << "sk-bad-key-12" << 401 << Kind::invalidApiKey << "Invalid API Key" << 1;
        QTest::addRow("rate limited") << "sk-good-key-1" << 429 << Kind::otherError
                                      << "Rate limit exceeded. Please wait a moment." << 1;
        // The count is 0 because the base URL points away from the fixture's server for this row,
        // not because the card skipped the request.
        QTest::addRow("unreachable") << "sk-good-key-1" << 0 << Kind::networkError
                                     << "Network connection failed" << 0;
    }
    // The key, the reply and the base URL are all in place before the card is made, so the first
    // check, started by appeared(), already uses them.
    void outsideCheck()
    {
        QFETCH(QString, key);
        QFETCH(int, status);
        QFETCH(Kind, kind);
        QFETCH(QString, summary);
        QFETCH(int, requests);
        f->account.settings->setProvider(Provider::bailian);
        f->account.settings->setBailianApiKey(key);
        if (status == 200)
            f->server.setReply(QStringLiteral("/bailian/chat/completions"), CardFixture::chatReply(""));
        else if (status)
            f->server.setReply(QStringLiteral("/bailian/chat/completions"),
                LoopbackHttpServer::Reply::json(status, R"({"error":{"message":"no"}})"));
        else {
            // A port nobody listens on.
            LoopbackHttpServer closed;
            // Listening gives this server a real port to build the URL from. The server is
            // destroyed at the end of the block, so by the time the card connects nothing is
            // behind that URL.
            closed.listen();
            f->account.settings->setBailianBaseUrl(closed.baseUrl().toString());
        }
        // The fixture owns the card that make() returns; the reference is good until f->card is
        // reset.
        ProviderCardModel &card = f->make();
        card.appeared();
        // For an outside provider the summary shows whatever the state of the check, so this holds
        // both while the check runs and when an empty key has ended it at once.
        QVERIFY(card.summaryVisible());
        // Waiting for "no longer checking", not for the expected kind, lets a wrong outcome fail
        // at once in the next comparison with both kinds printed, instead of running into the time
        // limit.
        QTRY_VERIFY_WITH_TIMEOUT(card.checkKind() != Kind::checking, Wait);
        QCOMPARE(card.checkKind(), kind);
        QCOMPARE(card.errorSummary(), summary);
        // Looked at after the check has ended, so a request that should not have been sent is
        // caught as well as a missing one.
        QCOMPARE(f->server.requestCount(QStringLiteral("/bailian/chat/completions")), requests);
        if (requests) {
            const auto request = f->server.requests(QStringLiteral("/bailian/chat/completions")).first();
            // For the blank key, trimmed() gives an empty string that differs from the key, so the
            // header is not compared in that row.
            if (key.trimmed() == key) // (the server's parser trims a header value)
                QCOMPARE(request.header("Authorization"), "Bearer " + key.toUtf8());
            // The check is a small chat: an instruction to reply with OK, then the word "ping".
            // The order is part of what is tested.
            const QJsonArray messages = request.json().value(QStringLiteral("messages")).toArray();
            QCOMPARE(messages.size(), 2);
            QCOMPARE(messages.at(0).toObject().value(QStringLiteral("content")).toString(),
                QStringLiteral("Reply with OK"));
            QCOMPARE(messages.at(1).toObject().value(QStringLiteral("content")).toString(),
                QStringLiteral("ping"));
        }
    }

    // The card keeps the results of its last probe and reports those, not the live state of the
    // platform. This walks through when they are refreshed and when probesChanged is emitted.
    void probesFollowThePlatform()
    {
        f->permissions.accessibility = false;
        f->reachability.online = false;
        ProviderCardModel &card = f->make();
        // Until the first probe everything shows as granted.
        QVERIFY(card.hasAccessibility() && card.hasScreenRecording() && card.hasNetwork());
        // Connected before appeared(), so the signal of the very first probe is counted.
        QSignalSpy probes(&card, &ProviderCardModel::probesChanged);
        card.appeared();
        QVERIFY(!card.hasAccessibility());
        QVERIFY(card.hasScreenRecording());
        QVERIFY(!card.hasNetwork());
        // Two values changed, accessibility and network, yet there is one signal: a probe reports
        // its changes together.
        QCOMPARE(probes.size(), 1);
        // Granting takes effect only at the next probe (a check), and a probe that finds
        // nothing new notifies nobody.
        f->permissions.accessibility = true;
        // The permission is granted by now, but the card still shows the earlier answer because
        // nothing has probed since.
        QVERIFY(!card.hasAccessibility());
        // runCheck() probes before it returns, which is why the new value can be read on the next
        // line without waiting.
        card.runCheck(Provider::bailian);
        QVERIFY(card.hasAccessibility());
        QCOMPARE(probes.size(), 2);
        // The third probe finds the same values as the second, so the count stays at 2.
        card.runCheck(Provider::bailian);
        QCOMPARE(probes.size(), 2);
    }

    // A missing network is a link to its settings only where something can open them; where
    // nothing can, the log says why once, not at every check.
    void networkItemOnlyLinksWhatOpens()
    {
        f->reachability.online = false;
        f->networkSettingsExist = false;
        ProviderCardModel &card = f->make();
        // Capturing starts before appeared(), since the line is expected from the first probe.
        LogCapture log;
        card.appeared();
        QVERIFY(!card.hasNetwork());
        QVERIFY(!card.networkSettingsOffered());
        card.runCheck(Provider::bailian);
        const QString why = QStringLiteral(
            "[ProviderCard] No network settings tool on this desktop (neither GNOME's nor KDE's settings nor "
            "nm-connection-editor): the Network item opens nothing");
        // By now appeared() and runCheck() have both found no tool. Exactly one line shows that
        // the explanation is not repeated.
        QCOMPARE(log.lines().count(why), 1);
        // Whether something can open the settings is asked again at a later check, so a tool that
        // turns up while the card lives makes the link available.
        f->networkSettingsExist = true;
        card.runCheck(Provider::bailian);
        QVERIFY(card.networkSettingsOffered());
    }

    // The fixture records each request in f->actions. Comparing the whole list checks that every
    // call reaches its own action, once and in order.
    void footerActions()
    {
        ProviderCardModel &card = f->make();
        card.requestAccessibility();
        card.requestScreenRecording();
        card.openNetworkSettings();
        QCOMPARE(f->actions, (QStringList { "accessibility", "screenRecording", "network" }));
        QVERIFY(!card.chromePluginConnected());
        QSignalSpy guide(&card, &ProviderCardModel::showChromePluginGuideChanged);
        // The second call sets the value that is already there and must not notify again, or views
        // bound to it would update for nothing.
        card.setShowChromePluginGuide(true);
        card.setShowChromePluginGuide(true);
        QCOMPARE(guide.size(), 1);
    }

    // --- built-in check -----------------------------------------------------------------------

    void builtInSignedOut()
    {
        // Nobody is signed in. For the built-in provider the session takes the place of a key, so
        // its absence is reported with the same kind and text as a missing key.
        f->account.settings->setProvider(Provider::dictra);
        ProviderCardModel &card = f->make();
        card.appeared();
        QCOMPARE(card.checkKind(), Kind::noApiKey);
        QCOMPARE(card.errorSummary(), QStringLiteral("API Key not configured"));
        QVERIFY(card.summaryVisible());
        // Without a token there is nothing to ask the backend, so the check must end before any
        // call is made.
        QCOMPARE(f->account.client.count(QStringLiteral("fetchUserInfo")), 0);
    }

    void builtInAnswers()
    {
        f->account.settings->setProvider(Provider::dictra);
        f->signIn();
        // Signing in makes a call of its own. Waiting for it first keeps it apart from the card's
        // check, so that calls.last() below is the card's call.
        QTRY_COMPARE(f->account.client.count(QStringLiteral("fetchUserInfo")), 1); // the sign-in's refresh
        ProviderCardModel &card = f->make();
        card.appeared();
        QTRY_COMPARE(card.checkKind(), Kind::ok);
        // A built-in provider that works needs no summary; it comes back when something is wrong.
        QVERIFY(!card.summaryVisible());
        // The first argument of the call is the access token, here the one signIn() uses when it
        // is given none.
        QCOMPARE(f->account.client.calls.last()->args.first(), QStringLiteral("at-1"));
    }

    void builtInExpiredTokenSignsOut()
    {
        f->account.settings->setProvider(Provider::dictra);
        f->signIn();
        ProviderCardModel &card = f->make();
        // Scripted after the sign-in and before appeared(), so that the card's check meets the
        // expired token.
        f->account.client.nextError = AuthError::tokenExpired();
        card.appeared();
        QTRY_VERIFY(!f->account.auth->isAuthenticated());
        // The stored session has to go as well as the one in memory, or the next start would pick
        // the expired token up again.
        QVERIFY(!f->account.hasStored());
        // Signing out resets the card (the user changed) and checks again: nobody signed in.
        QCOMPARE(card.checkKind(), Kind::noApiKey);
    }

    // A check for the built-in provider is still open when the user picks another one. Its late
    // answer must neither change the card nor touch the session.
    void builtInAnswerForAnotherProviderIsDropped()
    {
        f->account.settings->setProvider(Provider::dictra);
        // With no key, the new provider's check ends as noApiKey without a request, which gives a
        // definite state to compare with later.
        f->account.settings->setBailianApiKey(QString());
        f->signIn();
        ProviderCardModel &card = f->make();
        // From here on calls are recorded but stay unanswered until release() is given their
        // index.
        f->account.client.hold = true;
        card.appeared();
        // The index of the call appeared() has just made, kept because release() needs it after
        // the provider has changed.
        const int held = f->account.client.calls.size() - 1;
        QCOMPARE(card.checkKind(), Kind::checking);
        f->account.settings->setProvider(Provider::bailian);
        QTRY_COMPARE(card.checkKind(), Kind::noApiKey); // the new provider's check
        // An expired token is the most telling late answer: if the card still listened to it, the
        // user would be signed out as well as shown an error.
        f->account.client.release(held, AuthError::tokenExpired());
        // Something that must not happen cannot be polled for, so the event loop gets 50 ms in
        // which a wrongly accepted answer would show.
        QTest::qWait(50);
        QVERIFY(f->account.auth->isAuthenticated());
        QCOMPARE(card.checkKind(), Kind::noApiKey);
    }

    // Two checks for the same provider overlap and are answered in reverse order. The result of
    // the one started last has to stand.
    void olderCheckAnsweringLastIsDropped()
    {
        f->account.settings->setProvider(Provider::dictra);
        f->signIn();
        ProviderCardModel &card = f->make();
        f->account.client.hold = true;
        // The index the first check will get; the second gets before + 1. Calls already made by
        // the sign-in are skipped this way.
        const int before = f->account.client.calls.size();
        card.appeared();
        card.runCheck(Provider::dictra);
        // The second check is sent although the first is still open: it replaces it and does not
        // wait for it.
        QCOMPARE(f->account.client.calls.size(), before + 2);
        f->account.client.release(before + 1, AuthError::authFailed(QStringLiteral("newer")));
        QTRY_COMPARE(card.checkKind(), Kind::otherError);
        // Released without an error, this answer means success. Had the card accepted it, the kind
        // would turn to ok and the newer failure would be lost.
        f->account.client.release(before); // the older one succeeds, last
        QTest::qWait(50);
        QCOMPARE(card.checkKind(), Kind::otherError);
        QCOMPARE(card.errorSummary(), QStringLiteral("newer"));
    }

    void signInChangeRechecks()
    {
        f->account.settings->setProvider(Provider::dictra);
        ProviderCardModel &card = f->make();
        // appeared() is not called in this test, so the check that follows can come from nothing
        // but the change of sign-in.
        QCOMPARE(card.checkKind(), Kind::idle);
        f->signIn(QStringLiteral("at-2"));
        QTRY_COMPARE(card.checkKind(), Kind::ok);
        QCOMPARE(f->account.client.calls.last()->args.first(), QStringLiteral("at-2"));
        // Another user: the card starts over for them.
        f->account.client.hold = true;
        // A different address makes this another user. With the answers held, the state stays at
        // checking, which shows that the ok of the first user was dropped at once and not kept
        // until the new answer.
        f->signIn(QStringLiteral("at-3"), QStringLiteral("b@c.d"));
        QCOMPARE(card.checkKind(), Kind::checking);
        QCOMPARE(f->account.client.calls.last()->args.first(), QStringLiteral("at-3"));
    }

    // --- summary and configuration ---------------------------------------------------------

    void summaryVisibility_data()
    {
        // For the built-in provider the summary is hidden while there is nothing to report, that
        // is for idle and ok. The outside providers show theirs even then, as the "idle" and "ok"
        // rows for them say.
        QTest::addColumn<Provider>("provider");
        QTest::addColumn<Kind>("kind");
        QTest::addColumn<bool>("visible");
        QTest::addRow("built-in idle") << Provider::dictra << Kind::idle << false;
        QTest::addRow("built-in ok") << Provider::dictra << Kind::ok << false;
        QTest::addRow("built-in checking") << Provider::dictra << Kind::checking << true;
        QTest::addRow("built-in no key") << Provider::dictra << Kind::noApiKey << true;
        QTest::addRow("built-in other error") << Provider::dictra << Kind::otherError << true;
        QTest::addRow("mainland idle") << Provider::bailian << Kind::idle << true;
        QTest::addRow("international ok") << Provider::qwenCloudIntl << Kind::ok << true;
        QTest::addRow("router network error") << Provider::openRouter << Kind::networkError << true;
    }
    void summaryVisibility()
    {
        QFETCH(Provider, provider);
        QFETCH(Kind, kind);
        QFETCH(bool, visible);
        // This overload takes the provider and the result as arguments, so each combination can be
        // checked without bringing a card into that state.
        QCOMPARE(ProviderCardModel::summaryVisible(provider, ProviderCheckResult::make(kind)), visible);
    }

    // The card is made once and the provider is switched under it: the values have to follow the
    // settings live, not be copied when the card is made.
    void summaryModels()
    {
        ProviderCardModel &card = f->make();
        f->account.settings->setProvider(Provider::openRouter);
        QVERIFY(!card.summaryShowsSpeechAndVision());
        QCOMPARE(card.currentModel(), QStringLiteral("google/gemini-2.5-flash"));
        // The speech model can be read for this provider too, although the summary does not show
        // it.
        QCOMPARE(card.currentASRModel(), QStringLiteral("qwen3-asr-flash-realtime"));
        f->account.settings->setProvider(Provider::qwenCloudIntl);
        f->account.settings->setQwenCloudIntlAsrModel(QStringLiteral("intl-asr"));
        QVERIFY(card.summaryShowsSpeechAndVision());
        QCOMPARE(card.currentASRModel(), QStringLiteral("intl-asr"));
        f->account.settings->setProvider(Provider::dictra);
        // The built-in provider shows a translated label instead of a model id, so the text also
        // changes with the language below.
        QCOMPARE(card.currentModel(), QStringLiteral("Official"));
        f->account.settings->setAppLanguage(AppLanguage::zh);
        QCOMPARE(card.currentModel(), QStringLiteral("官方内置"));
    }

    // Ten characters is the length from which a typed key is worth asking the service about. Nine
    // cause no request; ten cause one for the model list and one for the check.
    void keyLength_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<int>("listRequests");
        QTest::addColumn<int>("checkRequests");
        QTest::addRow("9 characters") << "123456789" << 0 << 0;
        QTest::addRow("10 characters") << "1234567890" << 1 << 1;
        // Letters outside ASCII and an emoji: such a key must be counted and sent like any other.
        QTest::addRow("10 graphemes, more bytes") << "ключ-🔑-abcd" << 1 << 1;
        QTest::addRow("empty") << "" << 0 << 0;
    }
    void keyLength()
    {
        QFETCH(QString, key);
        QFETCH(int, listRequests);
        QFETCH(int, checkRequests);
        f->server.setReply(
            QStringLiteral("/bailian/models"), LoopbackHttpServer::Reply::json(200, R"({"data":[]})"));
        f->server.setReply(QStringLiteral("/bailian/chat/completions"), CardFixture::chatReply());
        // Starting from a one-character key makes each row a real change, including the one that
        // empties the field.
        f->account.settings->setBailianApiKey(QStringLiteral("x"));
        ProviderCardModel &card = f->make();
        card.editApiKey(key);
        // The setting takes the new text at once, before the pause is over and whatever the
        // length.
        QCOMPARE(f->account.settings->bailianApiKey(), key);
        // Moving the fixture's clock by the full pause ends it immediately; no real time has to
        // pass.
        f->account.clock.advance(ProviderCardModel::KeyStorePauseMs); // the typing pauses
        if (listRequests + checkRequests > 0) {
            QTRY_COMPARE_WITH_TIMEOUT(
                f->server.requestCount(QStringLiteral("/bailian/models")), listRequests, 10000);
            QTRY_COMPARE_WITH_TIMEOUT(
                f->server.requestCount(QStringLiteral("/bailian/chat/completions")), checkRequests, 10000);
            // Both requests have reached the server, but the check is over only when its answer
            // has been handled. The final counts are taken after that.
            QTRY_VERIFY_WITH_TIMEOUT(card.checkKind() != Kind::checking, 10000);
        } else {
            QTest::qWait(300); // time for a request that should not go out
        }
        // The polling above stops at the first moment the counts match. Comparing again at the end
        // catches a second request that came in later.
        QCOMPARE(f->server.requestCount(QStringLiteral("/bailian/models")), listRequests);
        QCOMPARE(f->server.requestCount(QStringLiteral("/bailian/chat/completions")), checkRequests);
    }

    // A key typed in one go, longer than the length that starts a check, must lead to a single
    // check of the finished key.
    void typedKeyKeepsOnlyTheLastCheck()
    {
        // Held replies keep every request open, so the server can tell how many checks are waiting
        // at the same time.
        f->server.setReply(QStringLiteral("/bailian/chat/completions"), LoopbackHttpServer::Reply::held());
        ProviderCardModel &card = f->make();
        QString typed;
        // The clock stands still during these twelve edits, so all of them fall within one pause.
        for (QChar c : QStringLiteral("abcdefghijkl")) {
            typed.append(c);
            card.editApiKey(typed);
        }
        f->account.clock.advance(ProviderCardModel::KeyStorePauseMs);
        // The key at 10 and 11 characters was never checked; the whole key is, once.
        const auto onlyTheLastWaits = [&] {
            // Three conditions at once: one request in total, carrying the whole key, and still
            // waiting for its answer. An extra check for a shorter key would break the first.
            const auto requests = f->server.requests(QStringLiteral("/bailian/chat/completions"));
            return requests.size() == 1 && requests.last().header("Authorization") == "Bearer abcdefghijkl"
                && f->server.heldCount() == 1;
        };
        QTRY_VERIFY_WITH_TIMEOUT(onlyTheLastWaits(), 10000);
        QCOMPARE(card.checkKind(), Kind::checking);
        // The answer is given late on purpose: the card has to be seen in the checking state first
        // and then accept the refusal for this key.
        QVERIFY(f->server.releaseHeld(LoopbackHttpServer::Reply::json(401, "{}")));
        QTRY_COMPARE(card.checkKind(), Kind::invalidApiKey);
        QCOMPARE(
            f->server.requests(QStringLiteral("/bailian/chat/completions")).last().header("Authorization"),
            QByteArray("Bearer abcdefghijkl"));
    }

    // Typing a key while the model service cannot be reached: one check and one list request
    // per pause in the typing, and one line per failure, not one of each per keystroke.
    void typingAKeyWhileTheServiceIsUnreachable()
    {
        // Declared outside the block because the URL is needed after the server that supplied it
        // is gone.
        QString base;
        {
            // A port that was free a moment ago: every connection is refused.
            LoopbackHttpServer gone;
            // Without listening there would be no port to put into the URL.
            QVERIFY(gone.listen());
            base = gone.baseUrl().toString();
        }
        f->account.settings->setBailianBaseUrl(base + QStringLiteral("/bailian"));
        ProviderCardModel &card = f->make();
        LogCapture log;
        // A check leaves a log line with the model and the prompt. Counting those lines counts the
        // checks, since no server is there to count requests.
        const auto checks = [&] {
            const QStringList lines = log.lines();
            return int(std::count_if(lines.cbegin(), lines.cend(), [](const QString &line) {
                return line.contains(QLatin1String("] model="))
                    && line.contains(QLatin1String("Reply with OK"));
            }));
        };
        // One line per failed list request, recognised by its fixed beginning.
        const auto listFailures = [&] {
            return int(log.lines().filter(QStringLiteral("[ProviderCard] Bailian models error: ")).size());
        };
        QString typed;
        // Twenty-two keystrokes a quarter of a pause apart add up to five and a half pauses. No
        // check may start meanwhile, which holds only if each keystroke starts the pause again.
        for (const QChar c : QStringLiteral("sk-0123456789abcdefghi")) {
            typed.append(c);
            card.editApiKey(typed);
            f->account.clock.advance(ProviderCardModel::KeyStorePauseMs / 4); // a quick typist
        }
        QCOMPARE(checks(), 0);
        f->account.clock.advance(ProviderCardModel::KeyStorePauseMs);
        QTRY_COMPARE_WITH_TIMEOUT(card.checkKind(), Kind::networkError, 10000);
        // The check and the list request fail independently of each other, so both have to be over
        // before the lines are counted.
        QTRY_VERIFY_WITH_TIMEOUT(!card.isLoadingModels(), 10000);
        QCOMPARE(checks(), 1);
        QCOMPARE(listFailures(), 1);

        // The next pause, after one more key: one more of each.
        card.editApiKey(typed + QLatin1Char('j'));
        f->account.clock.advance(ProviderCardModel::KeyStorePauseMs);
        // The failure count is awaited first because checkKind() may still be networkError from
        // the first round, and that alone would not prove that a second round took place.
        QTRY_COMPARE_WITH_TIMEOUT(listFailures(), 2, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(card.checkKind() == Kind::networkError && !card.isLoadingModels(), 10000);
        QCOMPARE(checks(), 2);
        // Two rounds of one check line and one list failure make four lines. Anything more would
        // mean that a failure is logged twice or that a keystroke leaves a line of its own.
        QVERIFY2(log.lines().size() == 4, qPrintable(log.lines().join(QLatin1Char('\n'))));
    }

    // A key typed into the field is the setting at once, but reaches the keychain once, whole:
    // when the edit ends, once the typing pauses, when the card goes or at quit. Without a
    // keychain that is one failed write (and one line of the keychain's), not one per keystroke.
    void typedKeyIsStoredOnce_data()
    {
        // "how" names the event that ends the typing; the test body turns it into the matching
        // call. keychainFails makes the store refuse its writes.
        QTest::addColumn<QString>("how");
        QTest::addColumn<bool>("keychainFails");
        QTest::addRow("edit ends") << "finish" << false;
        QTest::addRow("typing pauses") << "pause" << false;
        QTest::addRow("card goes during the pause") << "close" << false;
        QTest::addRow("quit during the pause") << "quit" << false;
        QTest::addRow("no keychain") << "pause" << true;
    }
    void typedKeyIsStoredOnce()
    {
        QFETCH(QString, how);
        QFETCH(bool, keychainFails);
        MemorySecretStore &keychain = f->account.secrets;
        SettingsStore &settings = *f->account.settings;
        keychain.setWritesFailing(keychainFails);
        ProviderCardModel &card = f->make();
        // Counted after the card exists, so the comparisons below see just the writes caused by
        // the typing.
        const int before = keychain.writeCount();
        // Short of the length that starts a check: nothing but the keychain is asked.
        const QString key = QStringLiteral("sk-7c1e9");
        QString typed;
        // Each round ends 1 ms short of the pause, and the next key starts it again. After the
        // last key the pause is 1 ms from its end, which is why advance(1) is enough in the
        // "pause" case.
        for (const QChar c : key) {
            typed.append(c);
            card.editApiKey(typed);
            // A slow typist: each key comes just before the pause would end.
            f->account.clock.advance(ProviderCardModel::KeyStorePauseMs - 1);
        }
        QCOMPARE(settings.bailianApiKey(), key);
        QCOMPARE(card.apiKey(), key);
        // The setting and the card already have the whole key while the keychain has seen no
        // write: the two are deliberately updated at different times.
        QCOMPARE(keychain.writeCount(), before);

        // Each branch must have written the key by the time it returns, as the count is compared
        // without waiting. After "close" the card reference is dead, so from here on only the
        // settings and the keychain are read.
        if (how == QLatin1String("finish"))
            card.finishApiKeyEdit();
        else if (how == QLatin1String("pause"))
            f->account.clock.advance(1);
        else if (how == QLatin1String("close"))
            f->card.reset();
        else
            settings.storeTypedApiKeys(SettingsStore::KeyWrite::waiting); // the program's last step
        // The counter includes writes that fail, so the row without a keychain also expects
        // exactly one more.
        QCOMPARE(keychain.writeCount(), before + 1);
        QCOMPARE(keychain.items().value(QStringLiteral("bailianApiKey")), keychainFails ? QString() : key);

        // Nothing is written again: not after the pause, not when the card goes.
        f->account.clock.advance(ProviderCardModel::KeyStorePauseMs);
        // Destroying the card stores a key that is still waiting. By now none is, so this must not
        // write again; in the "close" case the card is already gone and nothing happens.
        f->card.reset();
        QCOMPARE(keychain.writeCount(), before + 1);
        // The setting keeps the key even when the keychain refused it, so it stays usable while
        // the program runs.
        QCOMPARE(settings.bailianApiKey(), key);
    }

    // One set of fields serves all outside providers. Reading and writing go to the settings of
    // the provider selected at that moment, and three different keys make a mix-up visible.
    void configFieldsFollowTheProvider()
    {
        SettingsStore &s = *f->account.settings;
        s.setOpenRouterApiKey(QStringLiteral("router-key"));
        s.setQwenCloudIntlApiKey(QStringLiteral("intl-key"));
        s.setBailianApiKey(QStringLiteral("mainland-key"));
        s.setProvider(Provider::bailian);
        ProviderCardModel &card = f->make();
        QCOMPARE(card.apiKey(), QStringLiteral("mainland-key"));
        QCOMPARE(card.defaultBaseURL(), SettingsStore::defaultBailianBaseUrl());
        card.setShowApiKey(true);
        s.setProvider(Provider::qwenCloudIntl);
        QCOMPARE(card.apiKey(), QStringLiteral("intl-key"));
        QCOMPARE(card.defaultBaseURL(), SettingsStore::defaultQwenCloudIntlBaseUrl());
        QVERIFY(!card.showApiKey()); // a key shown in clear is hidden again for the next provider
        // Written while the international provider is selected. The mainland model checked two
        // lines below must keep its default.
        card.setLlmModel(QStringLiteral("intl-model"));
        QCOMPARE(s.qwenCloudIntlModel(), QStringLiteral("intl-model"));
        QCOMPARE(s.bailianModel(), QStringLiteral("qwen3.6-plus"));
        card.setBaseURL(QStringLiteral("https://example.test/v1/"));
        // The address is stored just as typed, with its final slash.
        QCOMPARE(s.qwenCloudIntlBaseUrl(), QStringLiteral("https://example.test/v1/"));
        s.setProvider(Provider::openRouter);
        QCOMPARE(card.apiKey(), QStringLiteral("router-key"));
        QCOMPARE(card.defaultLLMModel(), QStringLiteral("google/gemini-2.5-flash"));
        // No model has been chosen for this provider, so the field shows the default.
        QCOMPARE(card.llmModel(), QStringLiteral("google/gemini-2.5-flash"));
        QCOMPARE(card.providerLabel(), QStringLiteral("OpenRouter"));
    }

    // --- model lists ------------------------------------------------------------------------

    void parseModels_data()
    {
        // "usable" separates an answer that holds a list, even an empty one, from an answer that
        // holds none. In the second case the caller keeps the list it has.
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("usable");
        QTest::addColumn<QStringList>("ids");
        // Entries without a text id, one with just a name and one with the number 7, are skipped
        // without spoiling the rest. The ids come out sorted, not in the order of the answer.
        QTest::addRow("mixed entries")
            << QByteArray(R"({"data":[{"id":"qwen-plus"},{"id":"Qwen-Max"},{"name":"x"},{"id":7}]})") << true
            << QStringList { "Qwen-Max", "qwen-plus" };
        QTest::addRow("duplicates kept") << QByteArray(R"({"data":[{"id":"b"},{"id":"a"},{"id":"b"}]})")
                                         << true << QStringList { "a", "b", "b" };
        // An empty list is a valid answer and will replace the one the card shows.
        QTest::addRow("empty") << QByteArray(R"({"data":[]})") << true << QStringList {};
        QTest::addRow("rejected key")
            << QByteArray(R"({"error":{"code":"InvalidApiKey"}})") << false << QStringList {};
        // "data" is there, but its entry is a string and not an object, so the whole answer counts
        // as unusable and not as an empty list.
        QTest::addRow("data not objects") << QByteArray(R"({"data":["a"]})") << false << QStringList {};
        QTest::addRow("array at the top") << QByteArray(R"([{"id":"a"}])") << false << QStringList {};
    }
    void parseModels()
    {
        QFETCH(QByteArray, body);
        QFETCH(bool, usable);
        QFETCH(QStringList, ids);
        const auto parsed = ProviderCardModel::parseAlibabaModels(QJsonDocument::fromJson(body));
        // Checks the difference between "no list" and "an empty list", which a comparison of the
        // ids alone would miss.
        QCOMPARE(parsed.has_value(), usable);
        if (parsed)
            QCOMPARE(*parsed, ids);
    }

    // The card fetches the list its model fields offer: the selected provider's, when it
    // appears and when another provider is chosen; a key kept for a provider not in use costs
    // no request, and no error line at every start.
    void fetchLists()
    {
        // Three providers have keys but just one is selected. The request counts show which lists
        // are fetched, first on appearing and then on each change of provider.
        SettingsStore &s = *f->account.settings;
        s.setProvider(Provider::qwenCloudIntl);
        s.setBailianApiKey(QStringLiteral("mainland-key-1"));
        s.setQwenCloudIntlApiKey(QStringLiteral("intl-key-123"));
        s.setOpenRouterApiKey(QStringLiteral("router-key-1"));
        f->server.setReply(QStringLiteral("/intl/chat/completions"), CardFixture::chatReply());
        // Held, so that the loading flag can be seen while the request is under way.
        f->server.setReply(QStringLiteral("/intl/models"), LoopbackHttpServer::Reply::held());
        f->server.setReply(QStringLiteral("/bailian/models"),
            LoopbackHttpServer::Reply::json(200, R"({"data":[{"id":"qwen-plus"},{"id":"Qwen-Max"}]})"));
        // The router is out of reach, as it is for someone offline.
        f->server.setReply(
            QStringLiteral("/router/models"), LoopbackHttpServer::Reply::json(500, "<html>down</html>"));
        LogCapture log;
        ProviderCardModel &card = f->make();
        card.appeared();
        // Waits until the request has arrived; before that there is nothing to release or to look
        // at.
        QTRY_COMPARE(f->server.heldCount(), 1);
        QVERIFY(card.isLoadingModels());
        const auto request = f->server.requests(QStringLiteral("/intl/models")).first();
        QCOMPARE(request.method, QByteArray("GET"));
        QCOMPARE(request.header("Authorization"), QByteArray("Bearer intl-key-123"));
        f->server.releaseHeld(LoopbackHttpServer::Reply::json(200, R"({"data":[{"id":"b"},{"id":"a"}]})"));
        QTRY_VERIFY(!card.isLoadingModels());
        // The answer listed b before a; the card sorts the list.
        QCOMPARE(card.qwenCloudIntlModels(), (QStringList { "a", "b" }));
        // The suggestions for the model field come from the list of the selected provider, here
        // and again after the switch below.
        QCOMPARE(card.llmSuggestions(), (QStringList { "a", "b" }));
        // The others were left alone.
        QCOMPARE(f->server.requestCount(QStringLiteral("/bailian/models")), 0);
        QCOMPARE(f->server.requestCount(QStringLiteral("/router/models")), 0);
        // The router's endpoint would have answered with an error page. That no error line exists
        // confirms it was not asked.
        QVERIFY(!log.contains(QStringLiteral("models error")));

        // Choosing a provider fetches its list.
        s.setProvider(Provider::bailian);
        QTRY_COMPARE(card.bailianModels(), (QStringList { "Qwen-Max", "qwen-plus" }));
        QCOMPARE(card.llmSuggestions(), (QStringList { "Qwen-Max", "qwen-plus" }));
        // Replaces the 500 scripted above and has to come before the switch, because choosing the
        // provider sends the request at once.
        f->server.setReply(QStringLiteral("/router/models"), LoopbackHttpServer::Reply::json(200, R"({"data":[
            {"id":"z/audio","name":"Z","architecture":{"input_modalities":["text","audio"],"output_modalities":["text"]}},
            {"id":"a/text","name":"A","architecture":{"input_modalities":["text"],"output_modalities":["text"]}},
            {"id":"b/audio","name":"B","architecture":{"input_modalities":["audio"],"output_modalities":["text"]}}]})"));
        s.setProvider(Provider::openRouter);
        // Models that do not take audio are left out, so a/text is missing. Unlike the lists
        // above, this one keeps the order of the answer: z/audio stays before b/audio.
        QTRY_COMPARE(card.openRouterModels(), (QStringList { "z/audio", "b/audio" }));
        QCOMPARE(f->server.requests(QStringLiteral("/router/models")).first().header("Authorization"),
            QByteArray("Bearer router-key-1"));
        QCOMPARE(f->server.requestCount(QStringLiteral("/router/models")), 1);
    }

    // Three ways a fetch can bring no list. "logged" says whether the card also writes an error
    // line.
    void failedFetchesKeepTheList_data()
    {
        QTest::addColumn<QString>("baseUrl"); // empty: the loopback endpoint
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("logged");
        QTest::addRow("not JSON") << QString() << QByteArray("<html>") << 200 << true;
        // Well-formed JSON without "data" is an answer, not a breakdown: the list stays as it was
        // and nothing is logged.
        QTest::addRow("rejected key without data")
            << QString() << QByteArray(R"({"error":"bad key"})") << 401 << false;
        QTest::addRow("invalid base URL") << QStringLiteral("not a url") << QByteArray() << 200 << true;
    }
    void failedFetchesKeepTheList()
    {
        QFETCH(QString, baseUrl);
        QFETCH(QByteArray, body);
        QFETCH(int, status);
        QFETCH(bool, logged);
        f->account.settings->setBailianApiKey(QStringLiteral("mainland-key-1"));
        f->server.setReply(QStringLiteral("/bailian/models"),
            LoopbackHttpServer::Reply::json(200, R"({"data":[{"id":"kept"}]})"));
        ProviderCardModel &card = f->make();
        // A first successful fetch puts a recognisable entry into the list, so that the failure
        // below has something to lose.
        card.fetchBailianModels();
        QTRY_COMPARE(card.bailianModels(), QStringList { "kept" });
        if (!baseUrl.isEmpty())
            f->account.settings->setBailianBaseUrl(baseUrl);
        f->server.setReply(QStringLiteral("/bailian/models"), LoopbackHttpServer::Reply::json(status, body));
        // Created after the first fetch, so it holds lines of the failing one alone.
        LogCapture log;
        card.fetchBailianModels();
        // The loading flag has to drop on every path, including a base URL from which no request
        // can be made.
        QTRY_VERIFY(!card.isLoadingModels());
        QCOMPARE(card.bailianModels(), QStringList { "kept" });
        QCOMPARE(log.contains(QStringLiteral("[ProviderCard] Bailian models error: ")), logged);
        // The flag was cleared: later fetches still run.
        f->account.settings->setBailianBaseUrl(f->server.baseUrl().toString() + QStringLiteral("/bailian"));
        f->server.setReply(
            QStringLiteral("/bailian/models"), LoopbackHttpServer::Reply::json(200, R"({"data":[]})"));
        card.fetchBailianModels();
        // The answer is a valid empty list, so this time "kept" does go. It also proves that the
        // fetch ran after the failure.
        QTRY_VERIFY(card.bailianModels().isEmpty());
    }

    // --- usage ------------------------------------------------------------------------------

    void resetTexts_data()
    {
        QTest::addColumn<qint64>("seconds");
        QTest::addColumn<QString>("english");
        QTest::addColumn<QString>("chinese");
        // Zero seconds means there is no reset to announce, and the text is left out altogether.
        QTest::addRow("none") << qint64(0) << ""
                              << "";
        // Less than a minute is shown as 1 min, so the text does not promise a reset in 0 min.
        QTest::addRow("30 s") << qint64(30) << "Resets in 1 min"
                              << "1分钟后重置";
        // 150 s is two and a half minutes; the part of a minute is dropped, giving 2.
        QTest::addRow("150 s") << qint64(150) << "Resets in 2 min"
                               << "2分钟后重置";
        // At a full hour the minutes are left out instead of being shown as 0 min.
        QTest::addRow("an hour") << qint64(3600) << "Resets in 1 hr"
                                 << "1小时后重置";
        // 3659 s is one hour and 59 s. The seconds are dropped, so the text is the same as for
        // 3600 s.
        QTest::addRow("an hour less a second") << qint64(3659) << "Resets in 1 hr"
                                               << "1小时后重置";
        // One second more than the row above completes the 61st minute, and the minutes appear.
        QTest::addRow("an hour and a minute") << qint64(3660) << "Resets in 1 hr 1 min"
                                              << "1小时1分钟后重置";
        // 9000 s is 2 × 3600 s plus 1800 s, so 2 hr 30 min.
        QTest::addRow("two and a half hours") << qint64(9000) << "Resets in 2 hr 30 min"
                                              << "2小时30分钟后重置";
    }
    void resetTexts()
    {
        QFETCH(qint64, seconds);
        QFETCH(QString, english);
        QFETCH(QString, chinese);
        const QDateTime now = QDateTime::currentDateTime();
        using S = ProviderCardModel::ResetStyle;
        QCOMPARE(ProviderCardModel::formatResetsIn(seconds, S::relative, AppLanguage::en, now), english);
        QCOMPARE(ProviderCardModel::formatResetsIn(seconds, S::relative, AppLanguage::zh, now), chinese);
    }

    // The current time is passed in, which keeps the result the same on any day: 15:03:30 plus 90
    // s is 15:05. English uses a 12-hour clock and Chinese a 24-hour one.
    void weekdayResetText()
    {
        // Monday 2025-03-03 15:05 local time, 90 s ahead.
        const QDateTime now(QDate(2025, 3, 3), QTime(15, 3, 30));
        using S = ProviderCardModel::ResetStyle;
        QCOMPARE(ProviderCardModel::formatResetsIn(90, S::weekday, AppLanguage::en, now),
            QStringLiteral("Resets Mon 3:05 PM"));
        QCOMPARE(ProviderCardModel::formatResetsIn(90, S::weekday, AppLanguage::zh, now),
            QStringLiteral("周一 15:05重置"));
        // Zero gives no text in this style either; otherwise the current time would be announced
        // as the reset.
        QCOMPARE(ProviderCardModel::formatResetsIn(0, S::weekday, AppLanguage::en, now), QString());
    }

    void barColoursAndCredits_data()
    {
        // The rows sit on both sides of each change of colour: orange starts at 85 and the error
        // colour at 100.
        QTest::addColumn<int>("pct");
        QTest::addColumn<QString>("colour");
        QTest::addColumn<double>("fraction");
        QTest::addRow("0") << 0 << "accent" << 0.0;
        QTest::addRow("84") << 84 << "accent" << 0.84;
        QTest::addRow("85") << 85 << "systemOrange" << 0.85;
        QTest::addRow("99") << 99 << "systemOrange" << 0.99;
        QTest::addRow("100") << 100 << "error" << 1.0;
        // Usage can be above 100 percent. The colour stays the same and the fraction stops at 1.0,
        // so the bar does not grow past its track.
        QTest::addRow("130") << 130 << "error" << 1.0;
    }
    void barColoursAndCredits()
    {
        QFETCH(int, pct);
        QFETCH(QString, colour);
        QFETCH(double, fraction);
        QCOMPARE(ProviderCardModel::usageBarColorName(pct), colour);
        QCOMPARE(f->make().usageFraction(pct), fraction);
        // A balance of zero gives an empty text and not an amount of 0.00.
        QCOMPARE(ProviderCardModel::formatCredits(0), QString());
        QCOMPARE(ProviderCardModel::formatCredits(12.5), QStringLiteral("¥12.50"));
    }

    // Follows the figures from the backend's answer to the texts on the card. Before that answer
    // the percentage is 0 and the texts are empty.
    void usageFromTheBackend()
    {
        f->signIn();
        ProviderCardModel &card = f->make();
        QCOMPARE(card.sessionPct(), 0);
        QCOMPARE(card.sessionResetText(), QString());
        QCOMPARE(card.creditsText(), QString());
        QSignalSpy usage(&card, &ProviderCardModel::usageChanged);
        // The balance arrives as a string and must be read as a number all the same: "12.5"
        // becomes ¥12.50.
        f->account.client.nextInfo = QJsonObject { { QStringLiteral("usage"),
            QJsonObject {
                { QStringLiteral("session_pct"), 42 },
                { QStringLiteral("session_resets_in"), 9000 },
                { QStringLiteral("weekly_pct"), 130 },
                { QStringLiteral("credits_balance"), QStringLiteral("12.5") },
            } } };
        // The sign-in can have made such a call already, so the test compares with the count at
        // this point and not with 1.
        const int before = f->account.client.count(QStringLiteral("fetchUserInfo"));
        card.usageAppeared();
        QCOMPARE(f->account.client.count(QStringLiteral("fetchUserInfo")), before + 1);
        // The call goes out at once, but its answer comes through the event loop; the signal tells
        // when the figures have been taken over.
        QTRY_VERIFY(!usage.isEmpty());
        QCOMPARE(card.sessionResetText(), QStringLiteral("Resets in 2 hr 30 min"));
        // The percentage itself is passed on uncut. The limit of 1.0 applies to the fraction for
        // the bar.
        QCOMPARE(card.weeklyPct(), 130);
        QCOMPARE(card.creditsText(), QStringLiteral("¥12.50"));
    }
};

// The model needs an event loop for its requests but no windows, so a core application is enough
// and the test runs without a display.
QTEST_GUILESS_MAIN(tst_ProviderCardModel)
#include "tst_ProviderCardModel.moc"
