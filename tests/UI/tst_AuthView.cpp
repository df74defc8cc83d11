// The sign-in window under a real X server: the code boxes, screenshots of both steps in both
// languages, and a whole e-mail sign-in against the fake backend whose session a second
// process restores from the same keyring.
#include "App/Account/AuthState.h"
#include "App/Account/QuotaState.h"
#include "App/Account/SignInFlow.h"
#include "Core/SettingsStore.h"
#include "FakeNimbarosaBackend.h"
#include "Platform/Linux/KeychainSecretStore.h"
#include "Platform/UserDefaults.h"
#include "QuickClick.h"
#include "Services/NimbarosaAuthService.h"
#include "Strings.h"
#include "TestSupport.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QTest>

#include <memory>

namespace {
// The window's settings and those of the restoring process both come from here, so the two differ
// in nothing but the address handed in.
SettingsStore::Environment environment(const QString &baseUrl)
{
    return SettingsStore::Environment { baseUrl, { QStringLiteral("en") }, {} };
}

// The second process: a fresh AuthState over the same keyring.
int restoreCheck(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    KeychainSecretStore secrets;
    // A new object in a new process, so nothing the parent keeps in its own defaults can arrive
    // here. What the session is restored from has to be the keyring.
    MemoryUserDefaults defaults;
    SettingsStore settings(defaults, secrets, environment(QString::fromLocal8Bit(argv[2])));
    AuthState auth(secrets, defaults, settings, Clock::system(), BootClock::system());
    QDeadlineTimer deadline(10000);
    // No exec() runs in this process, so the loop itself delivers events until the session is
    // there or 10 s are over. Each pass handles events for at most about 50 ms, then looks at both
    // conditions again.
    while (!auth.isAuthenticated() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    QTextStream(stdout) << "restored " << auth.userId() << Qt::endl;
    return auth.isAuthenticated() ? 0 : 1;
}
} // namespace

// Every test gets its own backend, account objects and window from init() and loses them in
// cleanup(). Tests that need another server address call cleanup() and then start() themselves.
// Most tests act through clicks and keys on items found by objectName and then check m_flow,
// m_auth or the backend, so the object names in the QML are part of what is tested.
class tst_AuthView : public QObject
{
    Q_OBJECT
private:
    // The members are declared so that what others are built on comes first. Implicit destruction
    // runs backwards, from the view to the backend, which is the same order cleanup() uses; a new
    // member belongs after everything it refers to.
    std::unique_ptr<FakeNimbarosaBackend> m_backend;
    std::unique_ptr<KeychainSecretStore> m_secrets;
    std::unique_ptr<MemoryUserDefaults> m_defaults;
    std::unique_ptr<SettingsStore> m_settings;
    std::unique_ptr<NimbarosaAuthService> m_service;
    std::unique_ptr<AuthState> m_auth;
    std::unique_ptr<QuotaState> m_quota;
    std::unique_ptr<SignInFlow> m_flow;
    std::unique_ptr<Strings> m_strings;
    std::unique_ptr<QQuickView> m_view;

    // Walks the visual tree: items made by a Repeater or inside a popup are not QObject children.
    static QQuickItem *find(QQuickItem *from, const QString &name)
    {
        if (!from)
            return nullptr;
        if (from->objectName() == name)
            return from;
        for (QQuickItem *child : from->childItems()) {
            if (QQuickItem *hit = find(child, name))
                return hit;
        }
        return nullptr;
    }
    // Starts at the window's content item, above the QML root, so popups shown inside the window
    // are covered too. The result is null when the item does not exist at the moment. Ask again
    // after each step instead of keeping the pointer, since delegates and popup contents can be
    // destroyed in between.
    QQuickItem *item(const char *name) const
    {
        return find(m_view->contentItem(), QString::fromLatin1(name));
    }
    void click(const char *name)
    {
        QQuickItem *target = item(name);
        QVERIFY2(target, name);
        // An empty string means the click was delivered; otherwise the text says why not and
        // becomes the failure message.
        const QString missed = QuickClick::click(target);
        QVERIFY2(missed.isEmpty(), qPrintable(missed));
    }
    // The step transition (0.3 s) has run: the current step stands fully shown in the middle
    // and the other one is gone.
    bool settled() const
    {
        QQuickItem *shown = item(m_flow->isOtpStep() ? "otpStep" : "inputStep");
        QQuickItem *gone = item(m_flow->isOtpStep() ? "inputStep" : "otpStep");
        if (!shown || !gone || !shown->parentItem())
            return false;
        const qreal middle = (shown->parentItem()->width() - shown->width()) / 2;
        // qFuzzyCompare() is of no use for comparing with zero, hence qFuzzyIsNull() for the step
        // that has faded out.
        return qFuzzyCompare(shown->opacity(), 1.0) && qAbs(shown->x() - middle) < 0.5
            && qFuzzyIsNull(gone->opacity());
    }
    // Lets the step transition finish before clicking into a step or looking at it.
    void settle() { QTRY_VERIFY_WITH_TIMEOUT(settled(), 5000); }
    // The keys go to the window and from there to whatever item has the focus, so give the field
    // focus first. Only Latin-1 text works: toLatin1() yields 0 for other characters.
    void typeText(const QString &text)
    {
        for (const QChar c : text)
            QTest::keyClick(m_view.get(), c.toLatin1());
    }
    void screenshot(const QString &name)
    {
        const QString dir = QStringLiteral(DICTRA_BINARY_DIR "/test-artifacts/auth");
        QDir().mkpath(dir);
        // Grabbing during the transition would catch both steps half faded and off centre.
        settle();
        const QImage image = m_view->grabWindow();
        QVERIFY(!image.isNull());
        QVERIFY(image.save(dir + QLatin1Char('/') + name + QStringLiteral(".png")));
    }

    // The window over the account backend at the address.
    void start(const QString &baseUrl)
    {
        m_secrets = std::make_unique<KeychainSecretStore>();
        DICTRA_NEEDS_SESSION(TestSupport::Session::Keyring, m_secrets->isAvailable());
        m_defaults = std::make_unique<MemoryUserDefaults>();
        m_settings = std::make_unique<SettingsStore>(*m_defaults, *m_secrets, environment(baseUrl));
        m_service = std::make_unique<NimbarosaAuthService>(
            NimbarosaAuthService::Timeouts { 5000, 5000 }, Clock::system());
        m_auth = std::make_unique<AuthState>(
            *m_secrets, *m_defaults, *m_settings, Clock::system(), BootClock::system());
        m_quota = std::make_unique<QuotaState>(*m_service, *m_settings, *m_auth);
        // The keyring outlives the process, so a session left there by an earlier run could
        // otherwise sign this window in before the test begins.
        m_auth->clearSession();
        m_flow = std::make_unique<SignInFlow>(
            *m_service, LegalAgreementService(5000), *m_auth, *m_settings, Clock::system());

        m_view = std::make_unique<QQuickView>();
        m_view->engine()->addImportPath(QStringLiteral("qrc:/"));
        // The texts of the table in the flow's settings (the window's default reads the
        // process-wide table).
        m_strings = std::make_unique<Strings>(*m_settings);
        QJSEngine *js = m_view->engine();
        // The outer function binds the Strings object and returns the lookup that the QML receives
        // as "t". The table is read inside the inner function, at each call, so a later change of
        // language is seen. A key missing from the table comes back as itself, which makes it
        // visible in the window.
        QJSValue lookup = js->evaluate(
            QStringLiteral("(function(strings) { return function(key) {"
                           " return strings.t[key] !== undefined ? strings.t[key] : key } })"));
        // Has to come before newQObject(): the engine takes over an object that has no parent and
        // no explicit ownership, and would then delete what m_strings also deletes.
        QQmlEngine::setObjectOwnership(m_strings.get(), QQmlEngine::CppOwnership);
        QJSValue t = lookup.call({ js->newQObject(m_strings.get()) });
        QQmlEngine::setObjectOwnership(m_flow.get(), QQmlEngine::CppOwnership);
        // Initial properties are applied while the root object is being created, so they must be
        // set before setSource().
        m_view->setInitialProperties(
            { { QStringLiteral("flow"), QVariant::fromValue<QObject *>(m_flow.get()) },
                { QStringLiteral("t"), QVariant::fromValue(t) } });
        m_view->setResizeMode(QQuickView::SizeRootObjectToView);
        m_view->resize(580, 620);
        m_view->setSource(QUrl(QStringLiteral("qrc:/Dictra/UI/Auth/AuthView.qml")));
        QVERIFY2(m_view->status() == QQuickView::Ready,
            qPrintable(m_view->errors().isEmpty() ? QString() : m_view->errors().first().toString()));
        m_view->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_view.get()));
        // Leaves the first step at rest, so a test may click right after init().
        settle();
    }
    // The error line the step shows.
    QQuickItem *shownError() const
    {
        QList<QQuickItem *> pending { m_view->contentItem() };
        while (!pending.isEmpty()) {
            QQuickItem *at = pending.takeFirst();
            if (at->objectName() == QLatin1String("errorText") && at->isVisible())
                return at;
            pending.append(at->childItems());
        }
        return nullptr;
    }

private Q_SLOTS:
    void init()
    {
        m_backend = std::make_unique<FakeNimbarosaBackend>();
        QVERIFY(m_backend->listen());
        start(m_backend->baseUrl());
    }
    // Also called in the middle of a test, and it may run again when little or nothing has been
    // built since; resetting an empty pointer does nothing. The view goes first because its
    // bindings use m_strings and m_flow.
    void cleanup()
    {
        m_view.reset();
        m_strings.reset();
        m_flow.reset();
        // Empties the keyring of this test's session while m_auth and m_secrets still exist.
        // m_auth is null if start() was not reached, for example when the listen() check in
        // networkErrorFollowsTheLanguage() fails after its cleanup().
        if (m_auth)
            m_auth->clearSession();
        m_quota.reset();
        m_auth.reset();
        m_service.reset();
        m_settings.reset();
        m_defaults.reset();
        m_secrets.reset();
        m_backend.reset();
    }

    void accountTypesAreInTheModule()
    {
        // The main window creates the flow in QML and follows the shared account state.
        QVERIFY(qmlTypeId("Dictra", 1, 0, "SignInFlow") >= 0);
        QVERIFY(qmlTypeId("Dictra", 1, 0, "AuthState") >= 0);
        QVERIFY(qmlTypeId("Dictra", 1, 0, "QuotaState") >= 0);
    }

    void codeBoxes_data()
    {
        QTest::addColumn<bool>("phone");
        QTest::addColumn<int>("boxes");
        QTest::addRow("e-mail") << false << 6;
        QTest::addRow("phone") << true << 4;
    }
    void codeBoxes()
    {
        QFETCH(bool, phone);
        QFETCH(int, boxes);
        if (phone) {
            click("phoneTab");
            QVERIFY(m_flow->isPhone());
        }
        m_flow->setInput(phone ? QStringLiteral("13800138000") : QStringLiteral("a@b.c"));
        m_flow->toggleLegalAccepted();
        m_flow->sendOTP();
        QTRY_VERIFY_WITH_TIMEOUT(m_flow->isOtpStep(), 10000);
        settle();
        QCOMPARE(item("spamHint")->isVisible(), !phone);
        // Boxes are numbered from 0: for e-mail otpBox5 must exist and otpBox6 must not, for phone
        // otpBox3 and not otpBox4.
        QTRY_VERIFY(item(qPrintable(QStringLiteral("otpBox%1").arg(boxes - 1))));
        QVERIFY(!item(qPrintable(QStringLiteral("otpBox%1").arg(boxes))));
        // Clicking anywhere on the boxes focuses the hidden field; typed digits land in boxes.
        click("otpBoxes");
        QTRY_VERIFY(item("otpField")->hasActiveFocus());
        // The letter is dropped and leaves no gap: "1x2" fills boxes 0 and 1, and box 2 becomes
        // the active one.
        typeText(QStringLiteral("1x2"));
        QCOMPARE(m_flow->otp(), QStringLiteral("12"));
        QVERIFY(item("otpBox1")->property("filled").toBool());
        QVERIFY(!item("otpBox2")->property("filled").toBool());
        QVERIFY(item("otpBox2")->property("active").toBool());
        QVERIFY(!item("otpBox1")->property("active").toBool());
        // A wrong full code: the boxes empty again and no box after the last one is active.
        m_backend->emailCode = QStringLiteral("999999");
        m_backend->smsCode = QStringLiteral("9999");
        typeText(phone ? QStringLiteral("34") : QStringLiteral("3456"));
        QTRY_COMPARE_WITH_TIMEOUT(m_flow->errorMessage(), QStringLiteral("验证码错误"), 10000);
        QCOMPARE(m_flow->otp(), QString());
        QVERIFY(item("otpBox0")->property("active").toBool());
    }

    // The language button opens its menu, whose entries switch the language of the texts, and
    // open it again at the next click.
    void languageMenuSwitchesTheLanguage()
    {
        // Starting from English makes both rounds a real change: first to Chinese, then back.
        m_flow->setAppLanguage(QStringLiteral("en"));
        for (const char *language : { "zh", "en" }) {
            const QString entry = QStringLiteral("language-") + QLatin1String(language);
            click("languageMenu");
            QTRY_VERIFY(item(qPrintable(entry)) && item(qPrintable(entry))->isVisible());
            settle();
            // settle() watches only the two steps, so the menu entry's own fade-in is awaited here
            // before the click.
            QTRY_VERIFY(item(qPrintable(entry))->isVisible()
                && qFuzzyCompare(item(qPrintable(entry))->opacity(), 1.0));
            click(qPrintable(entry));
            QTRY_COMPARE(m_flow->appLanguage(), QLatin1String(language));
            // A closed menu may have destroyed its entries or merely hidden them; both count. The
            // next round's click on the button must find the menu closed.
            QTRY_VERIFY(!item(qPrintable(entry)) || !item(qPrintable(entry))->isVisible());
        }
    }

    void screenshots()
    {
        for (const QString &lang : { QStringLiteral("en"), QStringLiteral("zh") }) {
            m_flow->setAppLanguage(lang);
            // The second round begins on the code step where the first one ended.
            if (m_flow->isOtpStep())
                m_flow->changeAddress();
            screenshot(QStringLiteral("address-step-") + lang);
            m_flow->setInput(QStringLiteral("someone@example.com"));
            // toggleLegalAccepted() flips the state, so calling it again in the second round could
            // take the consent back.
            if (!m_flow->legalAccepted())
                m_flow->toggleLegalAccepted();
            m_flow->sendOTP();
            QTRY_VERIFY_WITH_TIMEOUT(m_flow->isOtpStep(), 10000);
            // Two digits out of six, so the picture shows filled, active and empty boxes together.
            m_flow->setOtp(QStringLiteral("12"));
            screenshot(QStringLiteral("code-step-") + lang);
        }
    }

    void signInByEmailAndRestoreInAnotherProcess()
    {
        click("addressField");
        typeText(QStringLiteral("someone@example.com"));
        QCOMPARE(m_flow->input(), QStringLiteral("someone@example.com"));
        // Declined once, then asked again and accepted.
        click("continueButton");
        QTRY_VERIFY(item("consentCancel") && item("consentCancel")->isVisible());
        settle();
        click("consentCancel");
        QTRY_VERIFY(!item("consentCancel") || !item("consentCancel")->isVisible());
        QVERIFY(!m_flow->legalAccepted());
        // Declining must not have asked the server for a code.
        QCOMPARE(m_backend->requestCount(QStringLiteral("/api/user/sendemail")), 0);
        click("continueButton");
        QTRY_VERIFY(m_flow->showLegalRequiredDialog());
        QTRY_VERIFY(item("consentAgree") && item("consentAgree")->isVisible());
        settle();
        // Agreeing both records the consent and carries on with the interrupted send: the code
        // step follows without another click on the button.
        click("consentAgree");
        QTRY_VERIFY_WITH_TIMEOUT(m_flow->isOtpStep(), 10000);
        settle();
        QVERIFY(m_flow->legalAccepted());
        // Unlike in codeBoxes(), nothing is clicked here; the code field has to take the focus by
        // itself when the step appears.
        QTRY_VERIFY(item("otpField")->hasActiveFocus());
        typeText(QStringLiteral("123456"));
        QTRY_VERIFY_WITH_TIMEOUT(m_auth->isAuthenticated(), 10000);
        QCOMPARE(m_auth->userEmail(), QStringLiteral("someone@example.com"));
        // Being signed in does not mean the quota data has arrived, so it gets a wait of its own.
        QTRY_COMPARE_WITH_TIMEOUT(m_quota->asrKey(), QStringLiteral("sk-asr-test"), 10000);

        // Runs before cleanup() clears the session from the keyring. The wait of 30 s is longer
        // than the child's own 10 s deadline, so a session that is not restored shows up as exit
        // code 1 and not as a timeout.
        QProcess child;
        child.start(QCoreApplication::applicationFilePath(),
            { QStringLiteral("--restore-check"), m_backend->baseUrl() });
        QVERIFY(child.waitForFinished(30000));
        QCOMPARE(child.exitCode(), 0);
        QVERIFY(child.readAllStandardOutput().contains("restored someone@example.com"));
    }

    // The keyboard alone goes on from the address to the button and presses it.
    void keyboardReachesAndPressesTheButton()
    {
        click("addressField");
        typeText(QStringLiteral("someone@example.com"));
        QTest::keyClick(m_view.get(), Qt::Key_Tab);
        QTRY_VERIFY(item("continueButton")->hasActiveFocus());
        // The terms have not been accepted yet, so the consent dialog is the sign that the key
        // press reached the button.
        QTest::keyClick(m_view.get(), Qt::Key_Space);
        QTRY_VERIFY(m_flow->showLegalRequiredDialog());
        QTRY_VERIFY(item("consentAgree") && item("consentAgree")->isVisible());
    }

    // The shipped placeholder address names no account server: the window says what to change,
    // in its own language, and follows a change of language.
    void missingAccountServerIsToldInTheWindowsLanguage()
    {
        // init() has already built a window over the fake backend; it is taken down so that
        // start() can build one over this address.
        cleanup();
        start(QStringLiteral("https://api.dictra.invalid"));
        m_flow->setAppLanguage(QStringLiteral("zh"));
        m_flow->setInput(QStringLiteral("someone@example.com"));
        m_flow->toggleLegalAccepted();
        click("continueButton");
        QTRY_VERIFY_WITH_TIMEOUT(shownError(), 10000);
        const QString chinese = shownError()->property("text").toString();
        QVERIFY2(chinese.startsWith(QStringLiteral("尚未配置账户服务器。")), qPrintable(chinese));
        QVERIFY2(chinese.contains(QStringLiteral("\"apiBaseURL\""))
                && chinese.contains(QStringLiteral("environment")),
            qPrintable(chinese));
        QVERIFY(!chinese.contains(QStringLiteral("No account server")));

        m_flow->setAppLanguage(QStringLiteral("en"));
        // The error is not triggered again: the line already on show has to change its text.
        QTRY_VERIFY2(shownError()
                && shownError()->property("text").toString().startsWith(
                    QStringLiteral("No account server is configured.")),
            qPrintable(shownError() ? shownError()->property("text").toString() : QString()));
    }

    // A network error shown before the language changes reads in the new language at once,
    // like every other text of the window.
    void networkErrorFollowsTheLanguage()
    {
        cleanup();
        // A port that was free a moment ago: the connection is refused.
        QString address;
        {
            FakeNimbarosaBackend gone;
            QVERIFY(gone.listen());
            // Copied out before the block ends, because the backend that held the port is
            // destroyed there.
            address = gone.baseUrl();
        }
        start(address);
        m_flow->setAppLanguage(QStringLiteral("en"));
        m_flow->setInput(QStringLiteral("someone@example.com"));
        m_flow->toggleLegalAccepted();
        click("continueButton");
        QTRY_VERIFY_WITH_TIMEOUT(shownError(), 10000);
        QCOMPARE(
            shownError()->property("text").toString(), QStringLiteral("Could not connect to the server."));

        m_flow->setAppLanguage(QStringLiteral("zh"));
        // The condition is evaluated repeatedly while the texts change, so a moment without a
        // visible error line has to give an empty string and not a null access.
        QTRY_COMPARE(shownError() ? shownError()->property("text").toString() : QString(),
            QStringLiteral("未能连接到服务器。"));
        m_flow->setAppLanguage(QStringLiteral("en"));
        QTRY_COMPARE(shownError() ? shownError()->property("text").toString() : QString(),
            QStringLiteral("Could not connect to the server."));
    }

    void legalSheetStates()
    {
        m_backend->legalFailing = true;
        click("legalLink");
        QTRY_VERIFY(m_flow->showLegalSheet());
        QTRY_VERIFY_WITH_TIMEOUT(m_flow->hasLegalError(), 10000);
        // Opening the sheet, here with a failed load, must not count as consent.
        QVERIFY(!m_flow->legalAccepted());
        m_flow->closeLegalSheet();
        // Has to be reset before the sheet is opened again. The second opening then shows that an
        // earlier failure does not stick and the texts are loaded anew.
        m_backend->legalFailing = false;
        m_flow->openLegalSheet();
        QTRY_VERIFY_WITH_TIMEOUT(m_flow->hasLegalAgreements(), 10000);
        m_flow->closeLegalSheet();
        // The words before the link toggle the consent, whereas the link itself opens the sheet.
        click("legalPrefix");
        QVERIFY(m_flow->legalAccepted());
    }
};

int main(int argc, char **argv)
{
    // Decided before any application object exists, because restoreCheck() creates its own and a
    // process may hold only one. The argc check covers both argv[1] and the address in argv[2].
    if (argc >= 3 && qstrcmp(argv[1], "--restore-check") == 0)
        return restoreCheck(argc, argv);
    QApplication app(argc, argv);
    tst_AuthView test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_AuthView.moc"
