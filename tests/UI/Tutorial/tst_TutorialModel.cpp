/*
 * Drives a TutorialModel through its pages on in-memory settings and fake permissions, and checks
 * the page, texts, counters and stored flag that result. init() rebuilds the shared fixtures for
 * each table row and deps() hands them to a model that the test builds itself, which then has to
 * appear() before it moves or receives events. Events reach it directly through
 * handleTutorialEvent(), or through AppState::reportTutorialEvent(), which finds the model only
 * while its handler is installed there. Tables write pages as short strings, and stepNamed() and
 * nameOf() convert between those and real steps.
 */
#include "App/Dictation/AppState.h"
#include "Core/SettingsStore.h"
#include "Platform/Fake/FakeDesktop.h"
#include "Platform/SecretStore.h"
#include "Platform/UserDefaults.h"
#include "Tutorial/TutorialModel.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using Step = TutorialModel::Step;
using State = TutorialModel::StepState;
using Dot = TutorialModel::Dot;

// Lets an event travel through the data tables as a column value. QList<TutorialEvent> columns
// need no declaration of their own, because Qt derives the list type from its element type.
Q_DECLARE_METATYPE(TutorialEvent)

namespace {

// Names of the eight pages, as the tables below write them.
Step stepNamed(const QString &name)
{
    if (name == QLatin1String("welcome"))
        return Step::welcome();
    if (name == QLatin1String("permissions"))
        return Step::permissions();
    if (name == QLatin1String("complete"))
        return Step::complete();
    // Whatever is left must be a practice page, which is identified by its feature rather than by
    // a page of its own.
    const QMap<QString, TutorialFeature> features {
        { QStringLiteral("transcribe"), TutorialFeature::transcribe },
        { QStringLiteral("translate"), TutorialFeature::translate },
        { QStringLiteral("qa"), TutorialFeature::qa },
        { QStringLiteral("autoReply"), TutorialFeature::autoReply },
        { QStringLiteral("instructionReply"), TutorialFeature::instructionReply },
    };
    // A misspelled name stops here when asserts are on. With asserts compiled out, value() would
    // return a default-constructed feature, so names in the tables must match these keys exactly.
    Q_ASSERT(features.contains(name));
    return Step::practice(features.value(name));
}

// Inverts stepNamed() by trying each name until the steps compare equal, so a new page has to be
// added to both functions. A step that matches nothing becomes "?", which equals no table entry
// and makes the comparison fail with a readable text.
QString nameOf(const Step &step)
{
    for (const char *name : { "welcome", "permissions", "transcribe", "autoReply", "instructionReply",
             "translate", "qa", "complete" }) {
        if (stepNamed(QLatin1String(name)) == step)
            return QLatin1String(name);
    }
    return QStringLiteral("?");
}

} // namespace

class tst_TutorialModel : public QObject
{
    Q_OBJECT

    std::unique_ptr<MemoryUserDefaults> m_defaults;
    std::unique_ptr<MemorySecretStore> m_secrets;
    // Built on the two stores above, so it is declared after them and, as members are destroyed in
    // reverse order, goes before them.
    std::unique_ptr<SettingsStore> m_settings;
    std::unique_ptr<FakePermissions> m_permissions;
    std::unique_ptr<AppState> m_state;
    // How often the model called the two request callbacks from deps(); init() sets both back to
    // zero.
    int m_accessibilityRequests = 0;
    int m_screenRequests = 0;

    // The model gets plain pointers while the fixture keeps ownership, so a model must be gone
    // before cleanup() runs. Passing a store replaces only the one given to the model directly;
    // m_settings keeps working on m_defaults.
    TutorialModel::Dependencies deps(UserDefaults *defaults = nullptr)
    {
        TutorialModel::Dependencies d;
        d.appState = m_state.get();
        d.permissions = m_permissions.get();
        d.defaults = defaults ? defaults : m_defaults.get();
        d.settings = m_settings.get();
        // The callbacks only count. They grant nothing, so a test that wants a permission granted
        // sets it on m_permissions itself.
        d.requestAccessibility = [this] { ++m_accessibilityRequests; };
        d.requestScreenRecording = [this] { ++m_screenRequests; };
        return d;
    }

private Q_SLOTS:
    void init()
    {
        // A new store for each row keeps a completed flag or key setting written by one row from
        // reaching the next.
        m_defaults = std::make_unique<MemoryUserDefaults>();
        m_secrets = std::make_unique<MemorySecretStore>();
        m_settings = std::make_unique<SettingsStore>(
            *m_defaults, *m_secrets, SettingsStore::Environment { QString(), { QStringLiteral("en") }, {} });
        // Set explicitly because the tests compare literal English texts, and placeholder() relies
        // on English being the language already in force.
        m_settings->setAppLanguage(AppLanguage::en);
        m_permissions = std::make_unique<FakePermissions>();
        // Both permissions start denied, so a later grant can show whether the model has probed
        // again.
        m_permissions->accessibility = false;
        m_permissions->screenRecording = false;
        m_state = std::make_unique<AppState>();
        m_accessibilityRequests = m_screenRequests = 0;
    }

    void cleanup()
    {
        // These go before the stores because the next init() replaces m_defaults first, while an
        // old settings object would still be standing on it.
        m_state.reset();
        m_settings.reset();
    }

    // Covers each of the eight pages with each of the three actions. The last column says whether
    // the move makes the model read the permissions again, which is expected only for the two
    // moves that arrive at the permissions page: skip from welcome and back from transcribe.
    void stepMachine_data()
    {
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("to"); // "finished" when the tutorial closed
        QTest::addColumn<bool>("reprobes");

        // There is nothing before the first page, so back leaves it in place.
        QTest::newRow("welcome back") << "welcome"
                                      << "back"
                                      << "welcome" << false;
        QTest::newRow("welcome skip") << "welcome"
                                      << "skip"
                                      << "permissions" << true;
        // Advancing belongs to practice pages. On welcome, permissions and complete it has to be
        // ignored, and the "to" column repeats the page.
        QTest::newRow("welcome advance") << "welcome"
                                         << "advance"
                                         << "welcome" << false;
        QTest::newRow("permissions back") << "permissions"
                                          << "back"
                                          << "welcome" << false;
        QTest::newRow("permissions skip") << "permissions"
                                          << "skip"
                                          << "transcribe" << false;
        QTest::newRow("permissions advance") << "permissions"
                                             << "advance"
                                             << "permissions" << false;
        QTest::newRow("transcribe back") << "transcribe"
                                         << "back"
                                         << "permissions" << true;
        QTest::newRow("transcribe skip") << "transcribe"
                                         << "skip"
                                         << "autoReply" << false;
        QTest::newRow("transcribe advance") << "transcribe"
                                            << "advance"
                                            << "autoReply" << false;
        QTest::newRow("autoReply back") << "autoReply"
                                        << "back"
                                        << "transcribe" << false;
        QTest::newRow("autoReply skip") << "autoReply"
                                        << "skip"
                                        << "instructionReply" << false;
        QTest::newRow("autoReply advance") << "autoReply"
                                           << "advance"
                                           << "instructionReply" << false;
        QTest::newRow("instructionReply back") << "instructionReply"
                                               << "back"
                                               << "autoReply" << false;
        QTest::newRow("instructionReply skip") << "instructionReply"
                                               << "skip"
                                               << "translate" << false;
        QTest::newRow("instructionReply advance") << "instructionReply"
                                                  << "advance"
                                                  << "translate" << false;
        QTest::newRow("translate back") << "translate"
                                        << "back"
                                        << "instructionReply" << false;
        QTest::newRow("translate skip") << "translate"
                                        << "skip"
                                        << "qa" << false;
        QTest::newRow("translate advance") << "translate"
                                           << "advance"
                                           << "qa" << false;
        QTest::newRow("qa back") << "qa"
                                 << "back"
                                 << "translate" << false;
        QTest::newRow("qa skip") << "qa"
                                 << "skip"
                                 << "complete" << false;
        QTest::newRow("qa advance") << "qa"
                                    << "advance"
                                    << "complete" << false;
        QTest::newRow("complete back") << "complete"
                                       << "back"
                                       << "qa" << false;
        // Skipping the last page ends the tutorial. "finished" is no page name, so stepMachine()
        // handles it separately.
        QTest::newRow("complete skip") << "complete"
                                       << "skip"
                                       << "finished" << false;
        QTest::newRow("complete advance") << "complete"
                                          << "advance"
                                          << "complete" << false;
    }

    // Puts the model on the start page, changes the permissions behind its back, performs one
    // action, and then compares page, probe results and practice state.
    void stepMachine()
    {
        QFETCH(QString, from);
        QFETCH(QString, action);
        QFETCH(QString, to);
        QFETCH(bool, reprobes);

        TutorialModel model(deps());
        model.appear();
        const Step start = stepNamed(from);
        model.go(start);
        // A practice that got somewhere, so a page change visibly starts afresh.
        if (start.page == TutorialModel::Page::practice)
            QVERIFY(model.handleTutorialEvent(
                TutorialEvent::completed(start.feature, QStringLiteral("old result"))));
        // Baseline taken before the grant: appear(), and go() for the permissions rows, have
        // probed while everything was denied.
        QCOMPARE(model.hasAccessibility(), false);
        // Granted without telling the model, so it can report true only if the action itself
        // probes. "transcribe back" must therefore end with true for both, while "transcribe skip"
        // reaches autoReply still holding the old false.
        m_permissions->accessibility = true;
        m_permissions->screenRecording = true;
        // Created after the setup moves, so it counts only what the action emits.
        QSignalSpy closes(&model, &TutorialModel::closeRequested);

        if (action == QLatin1String("back"))
            model.goBack();
        else if (action == QLatin1String("skip"))
            model.skipCurrentStep();
        else if (start.page == TutorialModel::Page::practice)
            model.advanceFromFeature(start.feature);
        else
            model.advanceFromFeature(TutorialFeature::transcribe); // not this page: nothing

        // Finishing closes exactly once and stores the flag. The return is needed because nameOf()
        // never yields "finished", so the page check below would fail.
        if (to == QLatin1String("finished")) {
            QCOMPARE(closes.count(), 1);
            QCOMPARE(m_defaults->boolean(TutorialModel::CompletedKey), std::optional<bool>(true));
            return;
        }
        QCOMPARE(closes.count(), 0);
        // Moving between pages alone must not mark the tutorial as completed.
        QVERIFY(!m_defaults->contains(TutorialModel::CompletedKey));
        QCOMPARE(nameOf(model.step()), to);
        QCOMPARE(model.hasAccessibility(), reprobes);
        QCOMPARE(model.hasScreenRecording(), reprobes);
        // A page change drops the practice's progress: the success state and "old result" set up
        // above become waiting and an empty string.
        if (to != from) {
            QCOMPARE(model.stepState(), State::waiting);
            QCOMPARE(model.resultText(), QString());
        } else if (start.page == TutorialModel::Page::practice) {
            QCOMPARE(model.stepState(), State::success);
        }
    }

    // The one footer button changes its title and effect with the page and the practice state, and
    // its texts follow the app language.
    void footerActionFollowsThePractice()
    {
        TutorialModel model(deps());
        model.appear();
        QCOMPARE(model.footerActionTitle(), QStringLiteral("Skip Step"));
        // Back is disabled on the first page, in line with goBack() doing nothing there.
        QVERIFY(!model.backEnabled());
        model.goToFirstPractice();
        QCOMPARE(model.footerActionTitle(), QStringLiteral("Skip Step"));
        // A success turns "Skip Step" into "Next" without leaving the page; the move waits for the
        // button.
        model.handleTutorialEvent(
            TutorialEvent::completed(TutorialFeature::transcribe, QStringLiteral("hi")));
        QCOMPARE(model.footerActionTitle(), QStringLiteral("Next"));
        // Switched while the model is alive: the titles have to follow the setting at once, with
        // no new appear().
        m_settings->setAppLanguage(AppLanguage::zh);
        QCOMPARE(model.footerActionTitle(), QStringLiteral("下一步"));
        QCOMPARE(model.headerTitle(), QStringLiteral("快捷键练习"));
        // After a success the button moves on to the next practice, here from transcribe to
        // autoReply.
        model.footerAction();
        QCOMPARE(model.step(), Step::practice(TutorialFeature::autoReply));
        model.go(Step::complete());
        QCOMPARE(model.footerActionTitle(), QStringLiteral("关闭"));
        QCOMPARE(model.headerTitle(), QStringLiteral("完成"));
    }

    // The "before" events are played first, then "event" is the one under test. "consumed" is what
    // reportTutorialEvent() returns for it; the last three columns are the state, failure message
    // and result text afterwards.
    void eventFilter_data()
    {
        QTest::addColumn<QString>("page");
        QTest::addColumn<QList<TutorialEvent>>("before");
        QTest::addColumn<TutorialEvent>("event");
        QTest::addColumn<bool>("consumed");
        QTest::addColumn<State>("state");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("result");

        const auto T = TutorialFeature::transcribe;
        QTest::newRow("matching detected") << "transcribe" << QList<TutorialEvent> {}
                                           << TutorialEvent::detected(T) << true << State::detected << ""
                                           << "";
        QTest::newRow("matching running")
            << "transcribe" << QList<TutorialEvent> { TutorialEvent::detected(T) }
            << TutorialEvent::running(T) << true << State::running << ""
            << "";
        QTest::newRow("matching completed")
            << "transcribe" << QList<TutorialEvent> { TutorialEvent::running(T) }
            << TutorialEvent::completed(T, QStringLiteral("Hello there.")) << true << State::success << ""
            << "Hello there.";
        // A failure sets the state and the message but leaves the earlier text alone, so "first"
        // is still there next to the new message.
        QTest::newRow("matching failed keeps the result")
            << "transcribe" << QList<TutorialEvent> { TutorialEvent::completed(T, QStringLiteral("first")) }
            << TutorialEvent::failed(T, QStringLiteral("未检测到语音，请重试")) << true << State::failed
            << "未检测到语音，请重试"
            << "first";
        // On a practice page an event for a different feature is consumed yet changes nothing: the
        // qa answer returns true, while the state stays detected and the result stays empty.
        QTest::newRow("another feature")
            << "transcribe" << QList<TutorialEvent> { TutorialEvent::detected(T) }
            << TutorialEvent::completed(TutorialFeature::qa, QStringLiteral("An answer")) << true
            << State::detected << ""
            << "";
        QTest::newRow("translate on the auto reply step")
            << "autoReply" << QList<TutorialEvent> {} << TutorialEvent::detected(TutorialFeature::translate)
            << true << State::waiting << ""
            << "";
        // Pages without a practice refuse events. The call returns false and "typed" does not
        // become a result.
        QTest::newRow("welcome page")
            << "welcome" << QList<TutorialEvent> {} << TutorialEvent::completed(T, QStringLiteral("typed"))
            << false << State::waiting << ""
            << "";
        QTest::newRow("permissions page") << "permissions" << QList<TutorialEvent> {}
                                          << TutorialEvent::detected(T) << false << State::waiting << ""
                                          << "";
        QTest::newRow("complete page") << "complete" << QList<TutorialEvent> {}
                                       << TutorialEvent::completed(TutorialFeature::qa, QStringLiteral("x"))
                                       << false << State::waiting << ""
                                       << "";
        // A new attempt after a success goes back to detected, but the old "42" remains until
        // another completion replaces it.
        QTest::newRow("detected after success")
            << "qa"
            << QList<TutorialEvent> { TutorialEvent::completed(TutorialFeature::qa, QStringLiteral("42")) }
            << TutorialEvent::detected(TutorialFeature::qa) << true << State::detected << ""
            << "42";
        // The completed event alone decides success; an empty text does not turn it into a
        // failure.
        QTest::newRow("completed with empty text")
            << "instructionReply"
            << QList<TutorialEvent> { TutorialEvent::running(TutorialFeature::instructionReply) }
            << TutorialEvent::completed(TutorialFeature::instructionReply, QString()) << true
            << State::success << ""
            << "";
    }

    void eventFilter()
    {
        QFETCH(QString, page);
        QFETCH(QList<TutorialEvent>, before);
        QFETCH(TutorialEvent, event);
        QFETCH(bool, consumed);
        QFETCH(State, state);
        QFETCH(QString, message);
        QFETCH(QString, result);

        TutorialModel model(deps());
        model.appear();
        model.go(stepNamed(page));
        // Each earlier event must be consumed too, so a row may list some only if its page is a
        // practice.
        for (const TutorialEvent &e : before)
            QVERIFY(m_state->reportTutorialEvent(e));
        // Through the controller's hook, as a dictation reports it.
        QCOMPARE(m_state->reportTutorialEvent(event), consumed);
        // No event changes the page, not even a completion; only the user's actions do that.
        QCOMPARE(nameOf(model.step()), page);
        QCOMPARE(model.stepState(), state);
        QCOMPARE(model.failureMessage(), message);
        QCOMPARE(model.resultText(), result);
    }

    // Retry clears the state and the failure message but not the text from an earlier success, so
    // the user still sees "kept" instead of a placeholder.
    void retryKeepsTheResult()
    {
        TutorialModel model(deps());
        model.appear();
        model.goToFirstPractice();
        model.handleTutorialEvent(
            TutorialEvent::completed(TutorialFeature::transcribe, QStringLiteral("kept")));
        model.handleTutorialEvent(TutorialEvent::failed(TutorialFeature::transcribe, QStringLiteral("boom")));
        model.retry();
        QCOMPARE(model.stepState(), State::waiting);
        QCOMPARE(model.failureMessage(), QString());
        QCOMPARE(model.resultPlaceholderOrText(), QStringLiteral("kept"));
    }

    // The three ways to end the tutorial. Ending it early from the header counts as completed just
    // like the two on the last page.
    void finishingWritesTheFlagBeforeClosing_data()
    {
        QTest::addColumn<QString>("control");
        QTest::newRow("header skip on a practice step") << "header";
        QTest::newRow("start using") << "startUsing";
        QTest::newRow("footer close") << "footer";
    }

    // Uses a store backed by a real file, so the test can look at what is on disk at the moment
    // the model asks to be closed.
    void finishingWritesTheFlagBeforeClosing()
    {
        QFETCH(QString, control);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath(QStringLiteral("defaults.json"));
        JsonFileUserDefaults defaults(path);
        // Only the model's own store is the file; the language still comes from m_settings on the
        // in-memory one.
        TutorialModel model(deps(&defaults));
        model.appear();

        bool flagOnDiskAtClose = false;
        int closes = 0;
        // Sender and receiver share a thread, so this runs inside the emit itself. If the model
        // wrote the flag only after emitting, the file read here would lack it and
        // flagOnDiskAtClose would stay false.
        connect(&model, &TutorialModel::closeRequested, this, [&] {
            ++closes;
            QFile file(path);
            // A file that does not exist yet leaves the flag false, so the final check fails
            // instead of passing by accident.
            if (file.open(QIODevice::ReadOnly)) {
                const QJsonObject stored = QJsonDocument::fromJson(file.readAll()).object();
                flagOnDiskAtClose = stored.value(TutorialModel::CompletedKey).toBool();
            }
        });

        if (control == QLatin1String("header")) {
            model.go(Step::practice(TutorialFeature::translate));
            model.finishTutorial();
        } else if (control == QLatin1String("startUsing")) {
            model.go(Step::complete());
            model.finishTutorial();
        } else {
            // On the last page the footer button finishes the tutorial rather than moving on.
            model.go(Step::complete());
            model.footerAction();
        }
        QCOMPARE(closes, 1);
        QVERIFY(flagOnDiskAtClose);
    }

    // Follows the event handler in AppState through construction, showing, hiding, showing again
    // and destruction of one model.
    void theHandlerLivesOnlyWhileShown()
    {
        auto model = std::make_unique<TutorialModel>(deps());
        // Construction alone installs nothing; appear() does.
        QVERIFY(!m_state->tutorialEventHandler());
        model->appear();
        QVERIFY(m_state->tutorialEventHandler());
        model->goToFirstPractice();
        QVERIFY(m_state->reportTutorialEvent(TutorialEvent::detected(TutorialFeature::transcribe)));

        model->disappear();
        QVERIFY(!m_state->tutorialEventHandler());
        // With no handler installed the report is refused, and the state staying at detected shows
        // that the running event did not reach the hidden model.
        QVERIFY(!m_state->reportTutorialEvent(TutorialEvent::running(TutorialFeature::transcribe)));
        QCOMPARE(model->stepState(), State::detected);

        // Shown again: afresh from the welcome page with new probes.
        m_permissions->accessibility = true;
        model->appear();
        QCOMPARE(model->step(), Step::welcome());
        QCOMPARE(model->stepState(), State::waiting);
        // The first appear() probed while access was denied, so true here proves that the second
        // one probed again.
        QVERIFY(model->hasAccessibility());
        QVERIFY(model->pulse());
        model->goToFirstPractice();

        // A copy the controller still holds finds no model once it is gone.
        const TutorialEventHandler held = m_state->tutorialEventHandler();
        // Destroyed while still shown, without disappear(): the destructor path has to take the
        // handler out of AppState as well.
        model.reset();
        QVERIFY(!m_state->tutorialEventHandler());
        QVERIFY(!m_state->reportTutorialEvent(
            TutorialEvent::completed(TutorialFeature::transcribe, QStringLiteral("late"))));
        // The copy outlives the model, so calling it must return false without touching the
        // destroyed object.
        QVERIFY(!held(TutorialEvent::completed(TutorialFeature::transcribe, QStringLiteral("late"))));
    }

    // A request only calls its callback. What the page shows is the result of the last probe until
    // refreshPermissions() reads the permissions again.
    void permissionRequestsChangeNoRow()
    {
        TutorialModel model(deps());
        model.appear();
        model.startTutorial();
        QCOMPARE(model.step(), Step::permissions());
        // Granted before the request is made, so a request that also probed would be caught by the
        // check for false below.
        m_permissions->accessibility = true;
        model.requestAccessibility();
        model.requestScreenRecording();
        QCOMPARE(m_accessibilityRequests, 1);
        QCOMPARE(m_screenRequests, 1);
        QVERIFY(!model.hasAccessibility());
        model.refreshPermissions();
        QVERIFY(model.hasAccessibility());
        // Screen recording was never granted here, so refreshing must update each permission by
        // its own value.
        QVERIFY(!model.hasScreenRecording());
    }

    // Eight pages share seven positions, because complete keeps the "7 / 7" and the dots of qa. At
    // position n there are n - 1 done dots, one current and 7 - n upcoming: permissions is
    // position 2, which gives "dcuuuuu".
    void counterAndDots_data()
    {
        QTest::addColumn<QString>("page");
        QTest::addColumn<QString>("counter");
        QTest::addColumn<QString>("dots"); // d done, c current, u upcoming

        QTest::newRow("welcome") << "welcome"
                                 << "1 / 7"
                                 << "cuuuuuu";
        QTest::newRow("permissions") << "permissions"
                                     << "2 / 7"
                                     << "dcuuuuu";
        QTest::newRow("transcribe") << "transcribe"
                                    << "3 / 7"
                                    << "ddcuuuu";
        QTest::newRow("autoReply") << "autoReply"
                                   << "4 / 7"
                                   << "dddcuuu";
        QTest::newRow("instructionReply") << "instructionReply"
                                          << "5 / 7"
                                          << "ddddcuu";
        QTest::newRow("translate") << "translate"
                                   << "6 / 7"
                                   << "dddddcu";
        QTest::newRow("qa") << "qa"
                            << "7 / 7"
                            << "ddddddc";
        QTest::newRow("complete") << "complete"
                                  << "7 / 7"
                                  << "ddddddc";
    }

    void counterAndDots()
    {
        QFETCH(QString, page);
        QFETCH(QString, counter);
        QFETCH(QString, dots);
        TutorialModel model(deps());
        model.appear();
        model.go(stepNamed(page));
        QCOMPARE(model.counterText(), counter);
        QString drawn;
        // Draws one letter per dot, so a single comparison checks the number, order and kind of
        // the dots and prints both rows when they differ.
        for (Dot dot : model.dots())
            drawn += dot == Dot::done ? u'd' : dot == Dot::current ? u'c' : u'u';
        QCOMPARE(drawn, dots);
    }

    // Any stored result wins over a placeholder. Without one, the state picks the sentence:
    // waiting names the feature, detected and running share one text, and failed asks for a retry.
    void placeholder_data()
    {
        QTest::addColumn<QString>("page");
        QTest::addColumn<QList<TutorialEvent>>("events");
        QTest::addColumn<bool>("chinese");
        QTest::addColumn<QString>("shown");

        const auto T = TutorialFeature::transcribe;
        const auto Q = TutorialFeature::qa;
        QTest::newRow("waiting en") << "transcribe" << QList<TutorialEvent> {} << false
                                    << "After completion, the Voice to Text result will appear here.";
        QTest::newRow("waiting zh") << "transcribe" << QList<TutorialEvent> {} << true
                                    << "完成后，语音转文字的结果会显示在这里。";
        // The Chinese sentence runs on without spaces around the feature's name.
        QTest::newRow("waiting zh, translate")
            << "translate" << QList<TutorialEvent> {} << true << "完成后，翻译的结果会显示在这里。";
        QTest::newRow("detected") << "qa" << QList<TutorialEvent> { TutorialEvent::detected(Q) } << false
                                  << "Recognizing and generating. The result will appear here.";
        QTest::newRow("running zh") << "qa" << QList<TutorialEvent> { TutorialEvent::running(Q) } << true
                                    << "正在识别和生成，结果会显示在这里。";
        // Success with an empty text has nothing to show, so it falls back to the same sentence as
        // waiting.
        QTest::newRow("success without text")
            << "qa" << QList<TutorialEvent> { TutorialEvent::completed(Q, QString()) } << false
            << "After completion, the Q&A result will appear here.";
        QTest::newRow("failed") << "transcribe"
                                << QList<TutorialEvent> { TutorialEvent::failed(T, QStringLiteral("x")) }
                                << false << "This step has not succeeded yet. Retry to see the result here.";
        QTest::newRow("failed zh") << "transcribe"
                                   << QList<TutorialEvent> { TutorialEvent::failed(T, QStringLiteral("x")) }
                                   << true << "这一步还没有成功，重试后结果会显示在这里。";
        QTest::newRow("failed after a result")
            << "transcribe"
            << QList<TutorialEvent> { TutorialEvent::completed(T, QStringLiteral("Earlier.")),
                   TutorialEvent::failed(T, QStringLiteral("x")) }
            << false << "Earlier.";
        // The language affects only placeholders: a stored result appears as it was received, even
        // with the app in Chinese.
        QTest::newRow("running after a result")
            << "transcribe"
            << QList<TutorialEvent> { TutorialEvent::completed(T, QStringLiteral("Earlier.")),
                   TutorialEvent::running(T) }
            << true << "Earlier.";
    }

    void placeholder()
    {
        QFETCH(QString, page);
        QFETCH(QList<TutorialEvent>, events);
        QFETCH(bool, chinese);
        QFETCH(QString, shown);
        TutorialModel model(deps());
        model.appear();
        model.go(stepNamed(page));
        // Has to exist before the language is set, or the signal checked next would be missed.
        QSignalSpy texts(&model, &TutorialModel::textsChanged);
        m_settings->setAppLanguage(chinese ? AppLanguage::zh : AppLanguage::en);
        // init() already chose English, so choosing it again must emit nothing, while the switch
        // to Chinese must announce new texts.
        QCOMPARE(texts.isEmpty(), !chinese);
        for (const TutorialEvent &e : events)
            model.handleTutorialEvent(e);
        QCOMPARE(model.resultPlaceholderOrText(), shown);
    }

    // A known key name becomes a readable caption and a bare number is shown as "Key" plus that
    // number. With no setting, or a name that is not known, the caption falls back to "fn".
    void fnKeyCaption_data()
    {
        QTest::addColumn<QVariant>("setting");
        QTest::addColumn<QString>("caption");
        QTest::newRow("none") << QVariant() << "fn";
        QTest::newRow("right ctrl") << QVariant(QStringLiteral("KEY_RIGHTCTRL")) << "Right Ctrl";
        QTest::newRow("function key") << QVariant(QStringLiteral("KEY_F13")) << "F13";
        QTest::newRow("number") << QVariant(QStringLiteral("97")) << "Key 97";
        QTest::newRow("no such key") << QVariant(QStringLiteral("KEY_NOPE")) << "fn";
    }

    void fnKeyCaption()
    {
        QFETCH(QVariant, setting);
        QFETCH(QString, caption);
        // An invalid variant means the setting is left out of the store altogether, which differs
        // from storing an empty string. It is written before the model is built.
        if (setting.isValid())
            m_defaults->setValue(QStringLiteral("linuxFnKey"), setting.toString());
        TutorialModel model(deps());
        model.appear();
        model.go(Step::practice(TutorialFeature::translate));
        // Translate offers two shortcuts and the caption must lead both. For KEY_F13 they are F13
        // with Shift and F13 with T.
        QCOMPARE(model.keyGroups(),
            (QList<QStringList> { { caption, QStringLiteral("Shift") }, { caption, QStringLiteral("T") } }));
        // The instruction must use the same caption as the key groups, for example "Press F13 +
        // Shift".
        QVERIFY(
            model.instruction().startsWith(QStringLiteral("Press ") + caption + QStringLiteral(" + Shift")));
    }
};

// Runs the tests under a QCoreApplication, so no display is needed. The .moc include that follows
// is required because the Q_OBJECT class is defined in this source file instead of a header.
QTEST_GUILESS_MAIN(tst_TutorialModel)
#include "tst_TutorialModel.moc"
