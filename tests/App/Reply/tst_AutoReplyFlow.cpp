#include "App/Process/AppLogger.h"
#include "App/Reply/ReplyRules.h"
#include "Platform/Clock.h"
#include "ReplyFixture.h"
#include "Services/LLMError.h"
#include "Services/WebContext/ChromeBridgeService.h"
#include "Services/WebContext/SortedJsonWriter.h"
#include "Services/WebContext/WebConversationIdentity.h"
#include "Utils/Log.h"
#include "Utils/PeerLog.h"
#include "Utils/TextUtils.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using Kind = TutorialEvent::Kind;
using Script = FakeModelProvider::Script;

namespace {
// The two messages cover both forms of the summary line: the first has a time, the second has none
// and comes from "me". success() also compares the state's vision answer with this exact text, so
// a change of spacing or key order here changes what that test expects.
const QString kExtraction = QStringLiteral(
    R"({"contact":"老王","my_identity":"小李","messages":[{"sender":"老王","content":"周末爬山？","time":"09:01"},{"sender":"me","content":"好啊"}]})");
} // namespace

// Qt Test runs the private slots in the order they are declared. A slot ending in _data supplies
// the rows of the test it is named after, and init() runs before each test and again before each
// row, so no test sees the stores, events or queued answers of another.
class tst_AutoReplyFlow : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void success();
    void noPermission();
    void noCapture();
    void cancelWhileTheWindowIsRead();
    void identificationTimesOut();
    void identificationErrorGoesOnWithoutContact();
    void failures_data();
    void failures();
    void cancelDuringGeneration();
    void builtInProviderExtractsAfterPaste();
    void browserContext();
    void contactLineCutsThePageTitle_data();
    void contactLineCutsThePageTitle();
    void pageTextIsStoredCut_data();
    void pageTextIsStoredCut();
    void secondTriggerIgnoredWhileReplying();
    void begCueFollowsLastRecording_data();
    void begCueFollowsLastRecording();
    void supersededExtractionIsMarkedFailed();
    void extractionOutcomes_data();
    void extractionOutcomes();
    void rules_data();
    void rules();
    void formatExtraction();

private:
    // Null until the first init(). The tests reach the state, the stores, the provider and the
    // clock through it, so they can only run after init().
    std::unique_ptr<ReplyFixture> f;
};

void tst_AutoReplyFlow::init()
{
    // The new fixture is built before the assignment destroys the old one, so for a moment two of
    // them exist side by side.
    f = std::make_unique<ReplyFixture>();
}

void tst_AutoReplyFlow::success()
{
    // The blanks around the name are deliberate: the contact, the key and the last known contact
    // checked below are all "老王" without them.
    f->provider->script(QStringLiteral("image"),
        ReplyFixture::identification(QStringLiteral(" 老王 "), QStringLiteral("小李")));
    // The second "image" answer goes to the full extraction. Holding it keeps that reading open
    // while the reply is pasted and finished, which is what lets the test see the session in its
    // unfinished form first.
    f->provider->script(QStringLiteral("image"), Script::held(kExtraction));
    f->provider->script(QStringLiteral("images"),
        Script::streamed({ QStringLiteral("好"), QStringLiteral("啊，"), QStringLiteral("几点？") }));
    // Both lists are filled from change signals, because settle() runs through all the stages at
    // once and a look at the state afterwards would show only the last one. The connections have
    // to be made before the trigger, or the first step is missed.
    QList<double> progress;
    connect(
        &f->state, &AppState::replyProgressChanged, this, [&] { progress.append(f->state.replyProgress()); });
    QStringList stages;
    connect(&f->state, &AppState::replyStageChanged, this, [&] { stages.append(f->state.replyStage()); });

    // The checks before settle() cover what the trigger does before it returns: the status, the
    // overlay and the selected tab are already set by then.
    f->state.handleAutoReply();
    QCOMPARE(f->state.wechatStatus(), WeChatStatus::replying);
    QVERIFY(f->state.showReplyOverlay());
    QCOMPARE(f->state.selectedTab(), MainTab::autoChat);
    f->settle();

    // Pasted into the window that was in front, with the whole streamed text.
    QCOMPARE(f->pasted.size(), 1);
    QCOMPARE(f->pasted[0].text, QStringLiteral("好啊，几点？"));
    QCOMPARE(f->pasted[0].target->pid, ReplyFixture::ChatPid);
    QCOMPARE(f->cues, (QStringList { QStringLiteral("beg"), QStringLiteral("end") }));
    QCOMPARE(f->eventKinds(), (QList<Kind> { Kind::detected, Kind::running, Kind::completed }));
    QCOMPARE(f->events.last().text, QStringLiteral("好啊，几点？"));
    // Each streamed chunk adds 0.02 to the 0.25 at which generation starts: 0.27, 0.29 and 0.31
    // for the three chunks scripted above. The other values are fixed steps, so scripting another
    // chunk needs another entry here.
    const QList<double> expectedProgress { 0.05, 0.25, 0.27, 0.29, 0.31, 0.95, 1.0 };
    QCOMPARE(progress.size(), expectedProgress.size());
    // The values come from floating-point sums, so they are compared with a tolerance.
    // qFuzzyCompare() is unfit for comparing with zero, and no expected value is zero. The size
    // check above keeps both indexes in range.
    for (qsizetype i = 0; i < progress.size(); ++i)
        QVERIFY2(qFuzzyCompare(progress[i], expectedProgress[i]), qPrintable(QString::number(progress[i])));
    QCOMPARE(stages,
        (QStringList { L::text("stageAnalyzing", AppLanguage::en),
            L::text("stageGenerating", AppLanguage::en), L::text("stagePasting", AppLanguage::en),
            L::text("stageDone", AppLanguage::en) }));
    QCOMPARE(f->state.wechatReplyContact(), QStringLiteral("老王"));
    QCOMPARE(f->state.lastKnownContact(), QStringLiteral("老王"));
    QVERIFY(f->state.wechatReplyIsDone());

    // The reply prompt carried the screenshot and the identity.
    const auto reply = f->provider->callsOf(QStringLiteral("images"));
    // The count is checked first because a failed QCOMPARE returns from the test, so reply[0] is
    // never read from an empty list.
    QCOMPARE(reply.size(), 1);
    QVERIFY(reply[0]
                .parts.last()
                .value(QStringLiteral("text"))
                .toString()
                .contains(QStringLiteral("当前用户身份识别结果：小李")));

    // The session, with the contact read and the reply; the extraction still runs.
    QCOMPARE(f->sessions->sessions().size(), 1);
    // Taken as a copy, so these fields show the session as it was before the extraction is
    // released. The summary is still the placeholder for a running analysis.
    const ReplySession session = f->sessions->sessions().first();
    QCOMPARE(session.reply, QStringLiteral("好啊，几点？"));
    QCOMPARE(session.conversationKey, QStringLiteral("chat:com.tencent.xinWeChat:老王"));
    QCOMPARE(session.visionSummary, QStringLiteral("分析中..."));
    QVERIFY(session.thumbnailData);

    // The finished reply stays on screen for exactly 2,000 ms: still there at 1,999, gone one
    // millisecond later. The status becomes idle at the same moment, which is why other tests
    // advance by 2,000 before they trigger again.
    f->advance(1999);
    QVERIFY(f->state.showReplyOverlay());
    f->advance(1);
    QVERIFY(!f->state.showReplyOverlay());
    QCOMPARE(f->state.wechatStatus(), WeChatStatus::idle);
    QCOMPARE(f->state.wechatReplyAnswer(), QStringLiteral("好啊，几点？"));

    // The background reading ends: the contact's record and the session's summary on disk.
    f->provider->releaseAll();
    // releaseAll() lets the held answer go, and settle() then gives the flow the chance to parse
    // and store it; the checks below need both.
    f->settle();
    const auto contacts = f->chats->contacts();
    QCOMPARE(contacts.size(), 1);
    QCOMPARE(contacts[0].name, QStringLiteral("老王"));
    QCOMPARE(f->chats->messages(contacts[0]).size(), 2);
    QCOMPARE(contacts[0].myIdentity, std::optional<QString>(QStringLiteral("小李")));
    QCOMPARE(f->state.lastKnownContact(), QStringLiteral("老王"));
    QCOMPARE(f->state.wechatVisionAnswer(), kExtraction);
    // Fresh stores opened on the same directory hold nothing from memory, so what they return must
    // have been written to disk. The summary shows the rules for a line: a time appears in
    // brackets only when there is one, and the sender "me" is written as "我".
    ChatStore reread(f->dir.path());
    QCOMPARE(
        reread.getMessages(QStringLiteral("老王"), QStringLiteral("chat:com.tencent.xinWeChat:老王")).size(),
        2);
    ReplySessionStore sessionsOnDisk(f->dir.path());
    QCOMPARE(sessionsOnDisk.sessions().first().visionSummary,
        QStringLiteral("联系人: 老王\n共 2 条消息:\n• 老王 [09:01]: 周末爬山？\n• 我: 好啊"));
}

void tst_AutoReplyFlow::noPermission()
{
    // Without the permission the flow stops before any window image is asked for. It gives no cue
    // and opens no overlay, so the alert and the failed event are what the user gets.
    f->permissions.screenRecording = false;
    f->state.handleAutoReply();
    f->settle();
    QCOMPARE(f->eventKinds(), (QList<Kind> { Kind::detected, Kind::failed }));
    QCOMPARE(f->events.last().text, QStringLiteral("Enable Screen Recording permission to continue"));
    QCOMPARE(f->alerts, QStringList { QStringLiteral("Auto Reply") });
    QCOMPARE(f->state.wechatStatus(), WeChatStatus::idle);
    QVERIFY(f->cues.isEmpty());
    QVERIFY(!f->state.showReplyOverlay());
    QVERIFY(f->windows.imageRequests.isEmpty());

    f->settings.setAppLanguage(AppLanguage::zh);
    // Cleared so that last() can only find an event of the second trigger. There is no settle()
    // before the checks: the refusal has to be reported before handleAutoReply() returns, and in
    // the language set just above.
    f->events.clear();
    f->state.handleAutoReply();
    QCOMPARE(f->events.last().text, QStringLiteral("需要开启屏幕录制权限后才能使用"));
    QCOMPARE(f->alerts.last(), QStringLiteral("自动回复"));
}

void tst_AutoReplyFlow::noCapture()
{
    // With no window there is nothing to capture, so the model is never called. The "beg" cue has
    // already sounded by the time the capture fails, and the failure must still be closed with
    // "end", unlike the refusal for a missing permission, which sounds neither.
    f->windows.windows.clear();
    LogCapture log;
    f->state.handleAutoReply();
    f->settle();
    QCOMPARE(f->eventKinds(), (QList<Kind> { Kind::detected, Kind::failed }));
    QCOMPARE(f->events.last().text, QStringLiteral("未能截取聊天窗口，请先打开聊天窗口再试"));
    QCOMPARE(f->cues, (QStringList { QStringLiteral("beg"), QStringLiteral("end") }));
    QCOMPARE(f->state.wechatStatus(), WeChatStatus::idle);
    QVERIFY(!f->state.showReplyOverlay());
    QVERIFY(f->provider->calls.isEmpty());
    QVERIFY(log.contains(QStringLiteral("[AppState] Failed to capture screenshot for reply")));
}

// The chat window paints late: the trigger returns at once, and a cancel meanwhile ends the
// reply before it began, so the capture that comes in later is dropped; a later trigger goes
// on once its window is read.
void tst_AutoReplyFlow::cancelWhileTheWindowIsRead()
{
    // Makes each window read wait 500 ms on the fixture's clock, so the reply stands still between
    // trigger and capture until advance() is called. The setting stays in force for the second
    // trigger further down.
    f->windows.paintWait = [this]() -> QCoro::Task<> { co_await sleepFor(f->clock, 500); };
    LogCapture log;
    f->state.handleAutoReply();
    f->settle();
    // The status is already replying while the window is read, but the overlay waits for the
    // capture. A cancel in this gap therefore has no session to remove and no model call to stop.
    QCOMPARE(f->state.wechatStatus(), WeChatStatus::replying);
    QVERIFY(!f->state.showReplyOverlay());
    f->state.cancelAutoReply();
    f->advance(500);
    // The one request shows that the read itself was not prevented: it ran to its end and its
    // result was discarded. The lone detected event shows that a cancel is not reported as a
    // failure.
    QCOMPARE(f->windows.imageRequests.size(), 1);
    QCOMPARE(f->state.wechatStatus(), WeChatStatus::idle);
    QVERIFY(!f->state.showReplyOverlay());
    QVERIFY(f->provider->calls.isEmpty());
    QVERIFY(f->sessions->sessions().isEmpty());
    QCOMPARE(f->eventKinds(), (QList<Kind> { Kind::detected }));
    QVERIFY(log.contains(QStringLiteral(
        "[AppState] Capture dropped: the reply was cancelled while the chat window was read")));

    // The answer is held so that the reply stops in identification, where the overlay is open and
    // exactly one model call has been made.
    f->provider->script(QStringLiteral("image"), Script::held());
    f->state.handleAutoReply();
    f->settle();
    QVERIFY(!f->state.showReplyOverlay());
    f->advance(500);
    QVERIFY(f->state.showReplyOverlay());
    QCOMPARE(f->provider->calls.size(), 1);
}

void tst_AutoReplyFlow::identificationTimesOut()
{
    // Held and never released, so only the passing of time can end the identification.
    f->provider->script(QStringLiteral("image"), Script::held());
    LogCapture log;
    f->state.handleAutoReply();
    f->settle();
    // The limit is 30 s: at 29,999 ms the stage is still the analysis, and one more millisecond
    // cancels the call and turns the stage into an error. Unlike an answer that cannot be parsed,
    // a timeout ends the whole reply, so there is no session and no paste.
    f->advance(29'999);
    QCOMPARE(f->state.replyStage(), L::text("stageAnalyzing", AppLanguage::en));
    f->advance(1);
    QVERIFY(f->provider->calls[0].cancelled);
    QCOMPARE(f->state.replyStage(), L::text("stageError", AppLanguage::en));
    QCOMPARE(f->state.replyProgress(), 0.0);
    QCOMPARE(f->state.wechatReplyAnswer(), QStringLiteral("截图识别超时，请重试"));
    QCOMPARE(f->state.wechatErrorMessage(), QStringLiteral("截图识别超时，请重试"));
    QCOMPARE(f->events.last(),
        TutorialEvent::failed(TutorialFeature::autoReply, QStringLiteral("截图识别超时，请重试")));
    QVERIFY(log.contains(QStringLiteral("[AppState] Contact identification TIMED OUT — aborting reply")));
    QVERIFY(f->sessions->sessions().isEmpty());
    QVERIFY(f->pasted.isEmpty());

    // A trigger within the 6 s changes nothing.
    f->state.handleAutoReply();
    QCOMPARE(f->provider->calls.size(), 1);
    // The error is taken back in two steps. The overlay is gone after 3 s, but the status stays
    // replying until 6 s have passed, and until then triggers are ignored. The error message is
    // cleared at the end, while the answer text stays.
    f->advance(3000);
    QVERIFY(!f->state.showReplyOverlay());
    QCOMPARE(f->state.wechatStatus(), WeChatStatus::replying);
    f->advance(3000);
    QCOMPARE(f->state.wechatErrorMessage(), QString());
    QCOMPARE(f->state.wechatStatus(), WeChatStatus::idle);
    QCOMPARE(f->state.wechatReplyAnswer(), QStringLiteral("截图识别超时，请重试"));
}

void tst_AutoReplyFlow::identificationErrorGoesOnWithoutContact()
{
    // Gives the reply an earlier contact to open with, so that the test can tell a contact that
    // was cleared from one that was never set.
    f->state.setLastKnownContact(QStringLiteral("Earlier"));
    f->provider->script(QStringLiteral("image"), Script::answer(QStringLiteral("not json")));
    f->provider->script(QStringLiteral("images"), Script::answer(QStringLiteral("嗯")));
    QStringList contacts;
    // Records each change, since the first value is replaced before settle() returns and could not
    // be seen afterwards.
    connect(&f->state, &AppState::wechatReplyContactChanged, this,
        [&] { contacts.append(f->state.wechatReplyContact()); });
    LogCapture log;
    f->state.handleAutoReply();
    f->settle();
    // The pill opened with the last known contact, then learnt there is none.
    QCOMPARE(contacts, (QStringList { QStringLiteral("Earlier"), QString() }));
    QVERIFY(log.contains(QStringLiteral(
        "[AppState] Contact identification skipped: Failed to parse contact identification response")));
    // The earlier contact must not leak into the stored session: a reply without an identified
    // contact is kept with an empty name and an empty key, and it is still pasted.
    QCOMPARE(f->state.wechatReplyContact(), QString());
    QCOMPARE(f->pasted.size(), 1);
    QCOMPARE(f->sessions->sessions().first().contactName, QString());
    QCOMPARE(f->sessions->sessions().first().conversationKey, QString());
}

void tst_AutoReplyFlow::failures_data()
{
    // The rows pass a plain number because an Error would have to be known to Qt's meta-type
    // system to be a column; failures() turns the number into the error. Only the missing network
    // is expected to raise the banner.
    QTest::addColumn<int>("kind"); // 0 no network, 1 blocked, 2 server error
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("banner");
    QTest::addRow("no network") << 0 << QStringLiteral("Network error") << true;
    QTest::addRow("blocked content") << 1
                                     << QStringLiteral(
                                            "Image contains sensitive content and was rejected by the model")
                                     << false;
    QTest::addRow("server error") << 2 << QStringLiteral("Server error (500): boom") << false;
}

void tst_AutoReplyFlow::failures()
{
    QFETCH(int, kind);
    QFETCH(QString, message);
    QFETCH(bool, banner);
    // The transport error carries a text of its own, yet the message expected for that row is
    // "Network error", so the user sees the wording chosen for the kind of failure. For the server
    // error, both the code and the text do reach the user.
    const Error error = kind == 0 ? Error::transport(TransportCode::NotConnectedToInternet,
                            QStringLiteral("The Internet connection appears to be offline."))
        : kind == 1               ? LLMError::contentBlocked()
                                  : LLMError::serverError(500, QStringLiteral("boom"));
    f->provider->script(QStringLiteral("image"), ReplyFixture::identification(QStringLiteral("A")));
    // The extraction is held so that it cannot end first and touch the session; the only failure
    // in this test is that of the reply itself.
    f->provider->script(QStringLiteral("image"), Script::held());
    f->provider->script(QStringLiteral("images"), Script::failure(error));
    LogCapture log;
    f->state.handleAutoReply();
    f->settle();
    QCOMPARE(f->state.wechatReplyAnswer(), message);
    QCOMPARE(f->state.wechatErrorMessage(), message);
    QCOMPARE(f->state.showNetworkError(), banner);
    QCOMPARE(f->state.replyStage(), L::text("stageError", AppLanguage::en));
    QCOMPARE(f->events.last(), TutorialEvent::failed(TutorialFeature::autoReply, message));
    QCOMPARE(f->cues.last(), QStringLiteral("end"));
    QVERIFY(log.contains(QStringLiteral("[AppState] Auto reply failed: ")));
    QVERIFY(f->pasted.isEmpty());
    // The failed reply's session stays, with no reply.
    QCOMPARE(f->sessions->sessions().size(), 1);
    QCOMPARE(f->sessions->sessions().first().reply, QString());
    // A failed reply keeps the flow busy for 6 s, not the 2 s of a successful one.
    f->advance(6000);
    QCOMPARE(f->state.wechatStatus(), WeChatStatus::idle);
}

void tst_AutoReplyFlow::cancelDuringGeneration()
{
    // An older failed reply's session, without a reply: a cancel must leave it alone.
    ReplySession older;
    // The id is what the test later uses to tell which session survived. The older session has no
    // reply, just like the one being cancelled, so choosing the session to remove by its empty
    // reply could take the wrong one.
    older.id = QUuid::createUuid();
    older.timestamp = f->clock.now();
    older.contactName = QStringLiteral("Old");
    f->sessions->add(older);

    f->provider->script(QStringLiteral("image"), ReplyFixture::identification(QStringLiteral("A")));
    // Both the extraction and the reply are held, so the cancel arrives with two model calls open.
    // They are treated differently: the reply's call is cancelled at once, while the extraction is
    // left running.
    f->provider->script(QStringLiteral("image"), Script::held(kExtraction));
    f->provider->script(QStringLiteral("images"), Script::held(QStringLiteral("late")));
    LogCapture log;
    f->state.handleAutoReply();
    f->settle();
    QCOMPARE(f->state.replyStage(), L::text("stageGenerating", AppLanguage::en));
    // The older session plus the one the running reply has already added, which exists before any
    // reply text does.
    QCOMPARE(f->sessions->sessions().size(), 2);

    f->state.cancelAutoReply();
    // Checked without settle() in between: the cancel takes effect before cancelAutoReply()
    // returns. It needs no waiting time either, so the next trigger is accepted at once.
    QCOMPARE(f->state.wechatStatus(), WeChatStatus::idle);
    QVERIFY(!f->state.showReplyOverlay());
    QVERIFY(log.contains(QStringLiteral("[AppState] Auto reply cancelled")));
    f->settle();
    const auto replyCalls = f->provider->callsOf(QStringLiteral("images"));
    QVERIFY(replyCalls[0].cancelled);
    QVERIFY(f->pasted.isEmpty());
    QCOMPARE(f->sessions->sessions().size(), 1);
    QCOMPARE(f->sessions->sessions().first().id, older.id);
    // A cancelled reply ends silently, whereas the failures tested above do sound the "end" cue.
    QVERIFY(f->cues.count(QStringLiteral("end")) == 0);

    // A new reply starts at once; the cancelled one's text never reaches it.
    f->provider->script(QStringLiteral("image"), ReplyFixture::identification(QStringLiteral("B")));
    f->provider->script(QStringLiteral("images"), Script::held(QStringLiteral("new")));
    f->state.handleAutoReply();
    f->settle();
    QCOMPARE(f->state.wechatStatus(), WeChatStatus::replying);
    // Releases what is still held. The cancelled "late" must not turn up now, so exactly one
    // paste, holding "new", is expected.
    f->provider->releaseAll();
    f->settle();
    QCOMPARE(f->pasted.size(), 1);
    QCOMPARE(f->pasted[0].text, QStringLiteral("new"));
    QCOMPARE(f->state.wechatReplyAnswer(), QStringLiteral("new"));
    // The cancelled reply's extraction kept running and was superseded by the new one.
    QVERIFY(f->provider->callsOf(QStringLiteral("image"))[1].cancelled);
}

void tst_AutoReplyFlow::builtInProviderExtractsAfterPaste()
{
    // With this provider the two uses of the model follow one another: the extraction starts only
    // after the reply is pasted. With the fixture's default provider it is already running during
    // generation, as cancelDuringGeneration() relies on.
    f->settings.setProvider(Provider::dictra);
    f->provider->script(QStringLiteral("image"), ReplyFixture::identification(QStringLiteral("A")));
    // Holding the reply stops the flow just before the paste, so the number of "image" calls can
    // be read at that point: one before the release, two after it.
    f->provider->script(QStringLiteral("images"), Script::held(QStringLiteral("ok")));
    f->provider->script(QStringLiteral("image"), Script::answer(kExtraction));
    f->state.handleAutoReply();
    f->settle();
    // Only the identification has read the screenshot so far.
    QCOMPARE(f->provider->callsOf(QStringLiteral("image")).size(), 1);
    f->provider->releaseAll();
    f->settle();
    QCOMPARE(f->pasted.size(), 1);
    QCOMPARE(f->provider->callsOf(QStringLiteral("image")).size(), 2);
    QCOMPARE(f->chats->contacts().size(), 1);
    // The identification said "A" and the extraction "老王", so this also shows that the later and
    // fuller reading replaces the contact's name in the session.
    QCOMPARE(f->sessions->sessions().first().contactName, QStringLiteral("老王"));
}

void tst_AutoReplyFlow::browserContext()
{
    // Both the app's name and its id say Chrome, which makes the flow ask for the page's context
    // instead of having the model read the screenshot.
    f->setChatWindow(QStringLiteral("Google Chrome"), QStringLiteral("google-chrome"));
    ChromeWebContextSnapshot snapshot;
    snapshot.rawJSON = QStringLiteral("{\"site\":\"zhihu\"}");
    snapshot.site = QStringLiteral("zhihu");
    snapshot.title = QStringLiteral("A question");
    // The page's address is the extension's word: however long, and whatever it holds, its line
    // stays short and one line.
    snapshot.url = QStringLiteral("https://www.zhihu.com/question/1\n[App] Quitting")
        + QString(100000, QLatin1Char('q'));
    snapshot.conversationKey = QStringLiteral("web:zhihu:answer:1");
    snapshot.displayTitle = QStringLiteral("知乎问题");
    snapshot.displaySubtitle = QStringLiteral("知乎");
    snapshot.targetItemID = QStringLiteral("1");
    f->snapshot = snapshot;
    f->provider->script(QStringLiteral("images"), Script::answer(QStringLiteral("写得好")));
    LogCapture log;
    f->state.handleAutoReply();
    f->settle();
    QCOMPARE(f->contextRequests, 1);
    QVERIFY(f->provider->callsOf(QStringLiteral("image")).isEmpty()); // no vision reading at all
    QCOMPARE(f->pasted.size(), 1);
    // The session and the contact take their name and key from the snapshot, and the summary is a
    // fixed text because no extraction will follow to replace it.
    const ReplySession session = f->sessions->sessions().first();
    QCOMPARE(session.visionSummary, QStringLiteral("网页上下文已获取"));
    QCOMPARE(session.conversationKey, QStringLiteral("web:zhihu:answer:1"));
    QCOMPARE(session.contactName, QStringLiteral("知乎问题"));
    const QString user = f->provider->callsOf(QStringLiteral("images"))[0]
                             .parts.last()
                             .value(QStringLiteral("text"))
                             .toString();
    QVERIFY(user.contains(QStringLiteral("当前 Chrome 网页结构化上下文（来自 Chrome "
                                         "插件；与聊天历史和截图共同作为上下文）：\n{\"site\":\"zhihu\"}")));
    QCOMPARE(f->chats->contacts().size(), 1);
    QCOMPARE(f->chats->contacts()[0].conversationKey, QStringLiteral("web:zhihu:answer:1"));
    const QStringList ready = log.lines().filter(QStringLiteral("[AppState] Chrome web context ready: "));
    QCOMPARE(ready.size(), 1);
    // The line break in the address appears in the log as a backslash and an n, so the words after
    // it cannot pass for a log line of their own. The limit of 400 below is far under the 100,000
    // letters put in, and the closing "…" marks the cut.
    QVERIFY2(ready.first().startsWith(
                 QStringLiteral("[AppState] Chrome web context ready: site=zhihu, title=A question, "
                                "url=https://www.zhihu.com/question/1\\n[App] Quitting")),
        qPrintable(ready.first().left(200)));
    QVERIFY2(ready.first().size() < 400 && ready.first().endsWith(QStringLiteral("q…")),
        qPrintable(ready.first().right(100)));

    // Without an answering extension the reply goes on through the vision reading.
    f->snapshot.reset();
    // Lets the first reply leave the screen. Before that the status is still replying and the next
    // trigger would be ignored.
    f->advance(2000);
    f->provider->script(QStringLiteral("image"), ReplyFixture::identification(QStringLiteral("A")));
    f->state.handleAutoReply();
    f->settle();
    QVERIFY(
        log.contains(QStringLiteral("[AppState] Chrome web context unavailable: No connected extension")));
    // Two calls: the identification scripted above and the extraction that follows it. The first
    // reply made none, so both belong to this one.
    QCOMPARE(f->provider->callsOf(QStringLiteral("image")).size(), 2);
}

// The page's title names the contact: however long, and whatever it holds, it is cut at the
// bound of every field a peer chose, in the contact's name on disk, in the session and in every
// line that names it, and those lines stay one short line in the day's log file. The
// conversation's key is the one the page gave.
void tst_AutoReplyFlow::contactLineCutsThePageTitle_data()
{
    QTest::addColumn<QString>("title");
    // The "e" and its 100,000 combining marks form a single grapheme, so a limit counted in
    // graphemes alone could let all of them through. This row needs the limit in code units as
    // well.
    QTest::addRow("a line of its own and a letter under 100,000 marks")
        << QStringLiteral("Q\n[App] Quitting") + QStringLiteral("e") + QString(100000, QChar(0x0301));
    // U+2028 and U+2029 are line and paragraph separators, which break a line for some readers
    // although they are not "\n". The 200,000 plain letters after the marks test the cut on
    // ordinary text.
    QTest::addRow("separators, marks and 200,000 characters") << QStringLiteral("Q") + QChar(0x2028)
            + QStringLiteral("[App] Quitting") + QChar(0x2029) + QStringLiteral("e")
            + QString(300, QChar(0x0301)) + QString(200000, QLatin1Char('x'));
}

void tst_AutoReplyFlow::contactLineCutsThePageTitle()
{
    QFETCH(QString, title);
    QTemporaryDir logs;
    QVERIFY(logs.isValid());
    // Declared after the temporary directory, so it is destroyed first and its log file still has
    // a folder until then. It runs on the system clock, not on the fixture's.
    AppLogger logger({ logs.path(), QStringLiteral("1"), QStringLiteral("1") }, Clock::system());
    // The file holds this reply's lines only, not those the earlier tests logged.
    Log::flush();
    // Lines logged before a logger starts are kept aside, so they are flushed and taken out here;
    // otherwise they would end up in this file and upset the counts below.
    Log::takeEarlyLines();
    logger.start();
    QVERIFY(logger.isRedirected());
    // A failed check returns from the middle of the test, and the guard then still ends the
    // logging. On the normal path it is dismissed and finish() is called by hand, because the file
    // has to be complete before it is read.
    auto finished = qScopeGuard([&logger] { logger.finish(); });

    f->setChatWindow(QStringLiteral("Google Chrome"), QStringLiteral("google-chrome"));
    ChromeWebContextSnapshot snapshot;
    snapshot.rawJSON = QStringLiteral("{}");
    snapshot.site = QStringLiteral("zhihu");
    snapshot.conversationKey = QStringLiteral("web:zhihu:answer:1");
    snapshot.displayTitle = title;
    // The second reply on the page finds its contact.
    for (int reply = 1; reply <= 2; ++reply) {
        // Needed for the second round, where the first reply must be off the screen before a
        // trigger counts. In the first round nothing is waiting for it.
        f->advance(2000);
        f->snapshot = snapshot;
        f->provider->script(QStringLiteral("images"), Script::answer(QStringLiteral("写得好")));
        f->state.handleAutoReply();
        f->settle();
        QCOMPARE(f->pasted.size(), reply);
    }
    finished.dismiss();
    logger.finish();

    // The name: the title's first graphemes, at most so many code units, marked as cut.
    const QString name = f->sessions->sessions().first().contactName;
    // The 1 added to both limits is room for the closing "…". With that mark removed the name must
    // be a plain prefix of the title: stored names are cut but not escaped, while the log lines
    // below carry the form made by Log::peerField().
    QVERIFY2(name.size() <= Text::PeerFieldUnitLimit + 1
            && Text::graphemeCount(name) <= Text::PeerFieldLimit + 1 && name.endsWith(QStringLiteral("…"))
            && title.startsWith(name.chopped(1)),
        qPrintable(name.right(40)));
    const QDir folder(f->dir.filePath(QStringLiteral("chats")));
    const QStringList files = folder.entryList({ QStringLiteral("*.json") }, QDir::Files);
    // One file for two replies: both have the same conversation key, so the second must reuse the
    // contact and not create another.
    QCOMPARE(files.size(), 1);
    QFile stored(folder.filePath(files.first()));
    QVERIFY(stored.open(QIODevice::ReadOnly));
    const QJsonObject contact = QJsonDocument::fromJson(stored.readAll()).object();
    QCOMPARE(contact.value(QStringLiteral("name")).toString(), name);
    QCOMPARE(
        contact.value(QStringLiteral("conversationKey")).toString(), QStringLiteral("web:zhihu:answer:1"));

    QFile day(logger.logFilePath());
    QVERIFY(day.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = day.readAll().split('\n');
    const QByteArray field = Log::peerField(title).toUtf8();
    // Picks the lines by how they begin. The file was split at line breaks, so a break let through
    // from the title would end a line early and the comparisons with the full field would fail.
    const auto lineOf = [&lines](const QByteArray &start) {
        QList<QByteArray> found;
        for (const QByteArray &line : lines) {
            if (line.startsWith(start))
                found.append(line);
        }
        return found;
    };
    const QList<QByteArray> stores = lineOf("[ChatStore] All 0 messages already exist for ");
    // Only the second reply logs this, since the first one creates the contact. The exact
    // comparison also shows that nothing follows the field on the line.
    QCOMPARE(stores.size(), 1);
    QCOMPARE(stores.first(), QByteArray("[ChatStore] All 0 messages already exist for " + field));
    QVERIFY2(stores.first().size() < 2000, QByteArray::number(stores.first().size()).constData());
    const QList<QByteArray> identified = lineOf("[AppState] Contact identified in ");
    QCOMPARE(identified.size(), 2);
    // The line begins with a measured duration, which differs from run to run, so the comparison
    // starts after it, at the "s: ".
    QVERIFY2(
        identified.first().contains(QByteArray("s: " + field + ", app=Google Chrome, bundle=google-chrome")),
        identified.first().left(200).constData());
    QVERIFY(identified.first().size() < 2000);
    // And so does the reply request's heading.
    const QList<QByteArray> requests = lineOf(QByteArray("[WeChatReply] ║ Contact : " + field));
    QCOMPARE(requests.size(), 2);
    QVERIFY(requests.first().size() < 2000);
    // Holds for the whole log, including lines that are not looked for by name above, so a new log
    // line that writes out the title in full makes this fail.
    for (const QByteArray &line : lines)
        QVERIFY2(line.size() < 20000, line.left(200).constData());
}

// A page as the bridge makes it into context items: however long its selected text, however
// many and long its comments, however long its ids, the contact's file and the reply history on
// disk hold it bounded, and the model is sent a bounded text. Two replies on the page, each from
// a snapshot of its own, go to one contact.
void tst_AutoReplyFlow::pageTextIsStoredCut_data()
{
    QTest::addColumn<QString>("site");
    QTest::addColumn<QJsonObject>("package");
    QTest::addColumn<QString>("kept"); // the page's own item's content
    QTest::addColumn<qint64>("bound"); // bytes of the contact's file and of each stored reply
    const auto selection = [](const QString &text) {
        return QJsonObject { { QStringLiteral("selectedText"), text } };
    };
    // One grapheme again, so only the limit in code units can cut it. The expected text is the
    // "e", then one mark fewer than the limit, then "…": exactly PageBodyUnitLimit units of the
    // original are kept.
    QTest::addRow("one letter under 100,000 marks")
        << QStringLiteral("news") << selection(QStringLiteral("e") + QString(100000, QChar(0x0301)))
        << QStringLiteral("e") + QString(Text::PageBodyUnitLimit - 1, QChar(0x0301)) + QStringLiteral("…")
        << qint64(32 * 1024);
    // The phrase is 16 characters long, so the loop ends after 62,500 rounds at exactly 1,000,000.
    // Here each character is a grapheme of its own, so the cut comes at PageBodyLimit.
    QString words;
    while (words.size() < 1'000'000)
        words += QStringLiteral("a page of words ");
    QTest::addRow("a megabyte of text")
        << QStringLiteral("news") << selection(words) << words.left(Text::PageBodyLimit) + QStringLiteral("…")
        << qint64(32 * 1024);
    const QJsonObject question { { QStringLiteral("id"), QStringLiteral("1") },
        { QStringLiteral("title"), QStringLiteral("问题") } };
    QJsonArray comments;
    // Each comment starts one character later in the text, and as i stays below 2,000 each gets
    // its full 2,000 characters. Together that is 4,000,000 characters, to be stored in under 64
    // KiB.
    for (int i = 0; i < 2000; ++i) {
        comments.append(QJsonObject { { QStringLiteral("id"), QStringLiteral("c%1").arg(i) },
            { QStringLiteral("content"), words.mid(i, 2000) }, { QStringLiteral("author"), "用户" } });
    }
    QTest::addRow("2,000 comments of 2,000 characters")
        << QStringLiteral("zhihu")
        << QJsonObject { { QStringLiteral("question"), question },
               { QStringLiteral("commentChain"), comments },
               { QStringLiteral("replyTarget"),
                   QJsonObject { { QStringLiteral("type"), "answerComment" } } } }
        << QStringLiteral("问题") << qint64(64 * 1024);
    // The title is short and expected whole; it is the id that is too long. The file limit catches
    // an id stored uncut in any field, be it the key or an item's own id.
    QTest::addRow("a question id of 100,000 characters")
        << QStringLiteral("zhihu")
        << QJsonObject { { QStringLiteral("question"),
                             QJsonObject { { QStringLiteral("id"), QString(100000, QLatin1Char('7')) },
                                 { QStringLiteral("title"), QStringLiteral("问题") } } },
               { QStringLiteral("replyTarget"),
                   QJsonObject { { QStringLiteral("type"), "questionComment" } } } }
        << QStringLiteral("问题") << qint64(32 * 1024);
}

void tst_AutoReplyFlow::pageTextIsStoredCut()
{
    QFETCH(QString, site);
    QFETCH(QJsonObject, package);
    QFETCH(QString, kept);
    QFETCH(qint64, bound);
    f->setChatWindow(QStringLiteral("Google Chrome"), QStringLiteral("google-chrome"));
    const QJsonObject message { { QStringLiteral("type"), QStringLiteral("contextResult") },
        { QStringLiteral("site"), site },
        { QStringLiteral("result"), QJsonObject { { QStringLiteral("contextPackage"), package } } } };
    for (int reply = 1; reply <= 2; ++reply) {
        f->advance(2000);
        // The snapshot as the bridge makes it of that answer, anew for each reply.
        const WebConversationIdentity identity = WebIdentity::buildConversationIdentity(site,
            QStringLiteral("A page"), QStringLiteral("https://news.example/a"),
            message.value(QStringLiteral("result")).toObject(), f->clock.now());
        ChromeWebContextSnapshot snapshot;
        // Two limits apply because characters and bytes differ: the Chinese text in these pages
        // takes three bytes a character in UTF-8, so a limit on length alone would not bound the
        // bytes sent.
        snapshot.rawJSON = SortedJsonWriter::writeTruncated(
            message, ChromeBridgeService::RawJsonLimit, ChromeBridgeService::RawJsonByteLimit);
        snapshot.site = site;
        snapshot.title = QStringLiteral("A page");
        snapshot.url = QStringLiteral("https://news.example/a");
        snapshot.conversationKey = identity.key;
        snapshot.displayTitle = identity.title;
        snapshot.displaySubtitle = identity.subtitle;
        snapshot.targetItemID = identity.targetItemID;
        snapshot.contextItems = identity.items;
        f->snapshot = snapshot;
        f->provider->script(QStringLiteral("images"), Script::answer(QStringLiteral("写得好")));
        f->state.handleAutoReply();
        f->settle();
        QCOMPARE(f->pasted.size(), reply);
    }

    // A file that cannot be opened gives an empty document and a size of -1. That size would pass
    // any upper limit, so the checks on the contents come before the checks on the size.
    const auto stored = [](const QString &path) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return std::make_pair(QJsonDocument(), qint64(-1));
        return std::make_pair(QJsonDocument::fromJson(file.readAll()), file.size());
    };
    // The page's own item (the only one of a selection), among the comments kept.
    const auto content = [](const QJsonObject &holder) {
        const QJsonArray items = holder.value(QStringLiteral("contextItems")).toArray();
        for (const QJsonValue &item : items) {
            if (item.toObject().value(QStringLiteral("type")).toString() != QLatin1String("comment"))
                return item.toObject().value(QStringLiteral("content")).toString();
        }
        return QString();
    };
    const QDir folder(f->dir.filePath(QStringLiteral("chats")));
    // Keeps the event loop running until the file appears or the wait runs out, so the test does
    // not demand that the write is done by the time settle() returns.
    QTRY_COMPARE(folder.entryList({ QStringLiteral("*.json") }, QDir::Files).size(), 1);
    const auto [contact, contactBytes]
        = stored(folder.filePath(folder.entryList({ QStringLiteral("*.json") }, QDir::Files).first()));
    QCOMPARE(content(contact.object()), kept);
    QVERIFY2(contactBytes < bound, QByteArray::number(contactBytes).constData());
    const QString history = f->dir.filePath(QStringLiteral("reply_sessions.json"));
    QTRY_VERIFY(QFile::exists(history));
    const auto [sessions, historyBytes] = stored(history);
    QCOMPARE(sessions.array().size(), 2);
    const QString key = contact.object().value(QStringLiteral("conversationKey")).toString();
    // Each stored session must carry the contact's own key and the same cut text, so the cut holds
    // in both places where the page's text is written.
    for (const QJsonValue &session : sessions.array()) {
        QCOMPARE(session.toObject().value(QStringLiteral("conversationKey")).toString(), key);
        QCOMPARE(content(session.toObject()), kept);
    }
    // The limit is doubled because the history holds two sessions, each allowed as much as the
    // contact's file.
    QVERIFY2(historyBytes < 2 * bound, QByteArray::number(historyBytes).constData());

    const QList<FakeModelProvider::Call> calls = f->provider->callsOf(QStringLiteral("images"));
    QCOMPARE(calls.size(), 2);
    // Measured in UTF-8 bytes to match the byte limit. It is the second request, made when the
    // contact and the first session are already on record; the factor of two leaves room for the
    // rest of the prompt around the page's JSON.
    const qsizetype sent = calls.last().parts.last().value(QStringLiteral("text")).toString().toUtf8().size();
    QVERIFY2(sent < 2 * ChromeBridgeService::RawJsonByteLimit, QByteArray::number(sent).constData());
}

void tst_AutoReplyFlow::secondTriggerIgnoredWhileReplying()
{
    f->provider->script(QStringLiteral("image"), Script::held());
    f->state.handleAutoReply();
    f->settle();
    // The number of events is noted after the first trigger has settled, so any event added by the
    // second one shows. That trigger must also not sound a cue or read the window again.
    const int events = f->events.size();
    f->state.handleAutoReply();
    QCOMPARE(f->events.size(), events);
    QCOMPARE(f->cues, QStringList { QStringLiteral("beg") });
    QCOMPARE(f->windows.imageRequests.size(), 1);
}

void tst_AutoReplyFlow::begCueFollowsLastRecording_data()
{
    QTest::addColumn<qint64>("since");
    // The two rows stand on either side of the threshold: 400 ms after a recording the cue is left
    // out, and at 500 ms it sounds, so 500 itself belongs to the second case.
    QTest::addColumn<bool>("beg");
    QTest::addRow("0.4 s after a recording") << qint64(400) << false;
    QTest::addRow("0.5 s after a recording") << qint64(500) << true;
}

void tst_AutoReplyFlow::begCueFollowsLastRecording()
{
    QFETCH(qint64, since);
    QFETCH(bool, beg);
    f->msSinceRecording = since;
    f->provider->script(QStringLiteral("image"), Script::held());
    // No settle() follows, so the choice of cue has to be made before the trigger returns. Leaving
    // out the cue does not hold up the reply: the status is replying in both rows.
    f->state.handleAutoReply();
    QCOMPARE(f->cues.contains(QStringLiteral("beg")), beg);
    QCOMPARE(f->state.wechatStatus(), WeChatStatus::replying);
}

void tst_AutoReplyFlow::supersededExtractionIsMarkedFailed()
{
    f->provider->script(QStringLiteral("image"), ReplyFixture::identification(QStringLiteral("A")));
    // Left open past the end of its own reply, so that the second reply is what ends it.
    f->provider->script(QStringLiteral("image"), Script::held(kExtraction));
    f->provider->script(QStringLiteral("images"), Script::answer(QStringLiteral("one")));
    f->state.handleAutoReply();
    f->settle();
    f->advance(2000);
    // Kept because the list puts the newest session first: this one stands at index 0 now and at
    // index 1 once the second reply has added its own.
    const QUuid first = f->sessions->sessions().first().id;

    f->provider->script(QStringLiteral("image"), ReplyFixture::identification(QStringLiteral("B")));
    f->provider->script(QStringLiteral("image"), Script::failure(LLMError::timeout()));
    f->provider->script(QStringLiteral("images"), Script::answer(QStringLiteral("two")));
    LogCapture log;
    f->state.handleAutoReply();
    f->settle();
    QCOMPARE(f->sessions->sessions().size(), 2);
    // The first reading was cancelled and its session says so; the second failed on its own.
    QCOMPARE(f->sessions->sessions()[1].id, first);
    QCOMPARE(f->sessions->sessions()[1].visionSummary, QStringLiteral("分析失败"));
    QCOMPARE(f->sessions->sessions()[0].visionSummary, QStringLiteral("分析失败"));
    QVERIFY(log.contains(
        QStringLiteral("[AppState] Full extraction FAILED: Request timed out. Please try again.")));
    // Tries to deliver the held reading after it was cancelled. With the second reading failed as
    // well, any contact found now could only have come from the first.
    f->provider->releaseAll();
    f->settle();
    QVERIFY(f->chats->contacts().isEmpty()); // the cancelled reading stored nothing
}

void tst_AutoReplyFlow::extractionOutcomes_data()
{
    QTest::addColumn<int>("outcome"); // 0 answer, 1 model error, 2 no answer in 60 s
    QTest::addColumn<QString>("answer");
    QTest::addColumn<bool>("removeSession");
    QTest::addColumn<QString>("summary");
    // Holds the expected conversation key, not the contact's name.
    QTest::addColumn<QString>("storedContact"); // empty: no record
    QTest::addColumn<QString>("logLine");
    // The blanks and capitals around and in the name survive in the summary and the log line,
    // while the key is trimmed and in lower case: "  Bob Lee " becomes "bob lee". The image
    // message shows the "[图]" mark in front of its text.
    QTest::addRow("contact read with blanks and capitals")
        << 0
        << QStringLiteral(
               R"({"contact":"  Bob Lee ","messages":[{"sender":"me","content":"hi","time":"10:00"},{"sender":"Bob","content":"pic","type":"image"}]})")
        << false << QStringLiteral("联系人:   Bob Lee \n共 2 条消息:\n• 我 [10:00]: hi\n• Bob: [图] pic")
        << QStringLiteral("chat:com.tencent.xinWeChat:bob lee")
        << QStringLiteral("[AppState] Full extraction done:   Bob Lee , identity=, 2 msgs");
    QTest::addRow("empty contact: summary only")
        << 0 << QStringLiteral(R"({"contact":"","messages":[{"sender":"a","content":"b"}]})") << false
        << QStringLiteral("联系人: \n共 1 条消息:\n• a: b") << QString()
        << QStringLiteral("[AppState] Full extraction done: , identity=, 1 msgs");
    // The reading is still worth keeping when its session is gone: the contact is stored, but the
    // session must not come back.
    QTest::addRow("session removed meanwhile")
        << 0 << QStringLiteral(R"({"contact":"Ann","messages":[]})") << true << QString()
        << QStringLiteral("chat:com.tencent.xinWeChat:ann")
        << QStringLiteral("[AppState] Full extraction done: Ann");
    QTest::addRow("model error")
        << 1 << QString() << false << QStringLiteral("分析失败") << QString()
        << QStringLiteral("[AppState] Full extraction FAILED: Rate limit exceeded. Please wait a moment.");
    QTest::addRow("no answer in 60 s") << 2 << QString() << false << QStringLiteral("分析失败") << QString()
                                       << QStringLiteral("[AppState] Full extraction TIMED OUT");
}

void tst_AutoReplyFlow::extractionOutcomes()
{
    QFETCH(int, outcome);
    QFETCH(QString, answer);
    QFETCH(bool, removeSession);
    QFETCH(QString, summary);
    QFETCH(QString, storedContact);
    QFETCH(QString, logLine);
    f->state.setLastKnownContact(QStringLiteral("Earlier"));
    // This answer parses but names no contact, so the flow goes on without one and whatever
    // contact is found later must come from the extraction.
    f->provider->script(QStringLiteral("image"), Script::answer(QStringLiteral("{\"my_identity\":\"\"}")));
    f->provider->script(QStringLiteral("image"),
        outcome == 1 ? Script::failure(LLMError::rateLimited()) : Script::held(answer));
    f->provider->script(QStringLiteral("images"), Script::answer(QStringLiteral("ok")));
    LogCapture log;
    f->state.handleAutoReply();
    f->settle();
    // The reply is now off the screen and only the extraction is still open, so each outcome is
    // shown to work after the reply has ended.
    f->advance(2000);
    QCOMPARE(f->pasted.size(), 1);
    const QUuid id = f->sessions->sessions().first().id;
    if (removeSession)
        f->sessions->remove(id);
    // Together with the 2,000 ms above the reading has been open for 62 s at this point, past its
    // limit of 60. The model error has already arrived by itself, so for that row the release
    // below changes nothing.
    if (outcome == 2)
        f->advance(60'000);
    else
        f->provider->releaseAll();
    f->settle();
    QVERIFY2(log.contains(logLine), qPrintable(log.lines().join(QLatin1Char('\n'))));
    if (removeSession) {
        QVERIFY(f->sessions->sessions().isEmpty()); // not recreated
    } else {
        QCOMPARE(f->sessions->sessions().first().visionSummary, summary);
    }
    if (storedContact.isEmpty()) {
        QVERIFY(f->chats->contacts().isEmpty());
        // A reading without a usable contact must leave the earlier one in place, not replace it
        // with an empty name.
        QCOMPARE(f->state.lastKnownContact(), QStringLiteral("Earlier"));
    } else {
        QCOMPARE(f->chats->contacts().size(), 1);
        QCOMPARE(f->chats->contacts()[0].conversationKey, storedContact);
        // Both sides are trimmed, so the test leaves open whether the name is kept with its outer
        // blanks; only the key checked above has to be without them.
        QCOMPARE(Text::trimmed(f->state.lastKnownContact()), Text::trimmed(f->chats->contacts()[0].name));
        if (!removeSession)
            QCOMPARE(f->sessions->sessions().first().conversationKey, storedContact);
    }
}

void tst_AutoReplyFlow::rules_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("bundle");
    QTest::addColumn<bool>("chrome");
    QTest::addRow("Google Chrome by name") << QStringLiteral("Google Chrome") << QString() << true;
    QTest::addRow("name in any case") << QStringLiteral("GOOGLE CHROME Beta") << QString() << true;
    QTest::addRow("just chrome") << QStringLiteral("Chrome") << QString() << true;
    QTest::addRow("bundle id") << QStringLiteral("Browser") << QStringLiteral("COM.google.chrome") << true;
    // The name has to match more closely than by containing "chrome": "GOOGLE CHROME Beta" counts,
    // while this one and Chromium do not.
    QTest::addRow("contains chrome only") << QStringLiteral("Chrome Remote Desktop") << QString() << false;
    QTest::addRow("chromium") << QStringLiteral("Chromium") << QStringLiteral("chromium") << false;
}

void tst_AutoReplyFlow::rules()
{
    QFETCH(QString, name);
    QFETCH(QString, bundle);
    QFETCH(bool, chrome);
    CapturedWindow captured;
    captured.appName = name;
    captured.appBundleID = bundle;
    QCOMPARE(ReplyRules::isChromeWindow(captured), chrome);

    // From here on nothing depends on the row, so these checks simply repeat for each one. The
    // app's id goes into the key if there is one, otherwise its name with its capitals kept; only
    // the contact is trimmed and put in lower case.
    QCOMPARE(ReplyRules::conversationKey(
                 QStringLiteral("com.x"), QStringLiteral("X"), QStringLiteral(" Bob Lee \n")),
        QStringLiteral("chat:com.x:bob lee"));
    QCOMPARE(ReplyRules::conversationKey(QString(), QStringLiteral("X"), QStringLiteral("Bob")),
        QStringLiteral("chat:X:bob"));
    // A name made of blanks still gives a key, with nothing after the last colon, whereas a
    // missing name gives no key at all.
    QCOMPARE(ReplyRules::conversationKey(QStringLiteral("com.x"), QStringLiteral("X"), QStringLiteral("   ")),
        QStringLiteral("chat:com.x:"));
    QCOMPARE(ReplyRules::conversationKey(QStringLiteral("com.x"), QStringLiteral("X"), QString()), QString());
    // Progress is the start plus 0.02 a chunk, with 0.9 as the ceiling: 32 chunks from 0.25 give
    // 0.89, while 33 would give 0.91 and are held at 0.9. From 0.2, 34 chunks give 0.88 and stay
    // below it.
    QCOMPARE(ReplyRules::chunkProgress(0.25, 1), 0.27);
    QCOMPARE(ReplyRules::chunkProgress(0.25, 32), 0.89);
    QCOMPARE(ReplyRules::chunkProgress(0.25, 33), 0.9);
    QCOMPARE(ReplyRules::chunkProgress(0.2, 34), 0.88);
}

void tst_AutoReplyFlow::formatExtraction()
{
    ExtractedChat chat;
    chat.contact = QStringLiteral("群");
    // Numbered from 1 while the list counts from 0, so message 45 is at index 44. The three
    // replaced below are the last three, which are sure to be among those shown.
    for (int i = 1; i <= 45; ++i)
        chat.messages.append(WeChatMessage::make(QStringLiteral("S%1").arg(i), QStringLiteral("m%1").arg(i),
            QString(), MessageType::text, QDateTime()));
    chat.messages[44] = WeChatMessage::make(
        QStringLiteral("me"), QStringLiteral("hi"), QStringLiteral("10:00"), MessageType::text, QDateTime());
    chat.messages[43] = WeChatMessage::make(
        QStringLiteral("A"), QStringLiteral("photo"), QString(), MessageType::image, QDateTime());
    chat.messages[42] = WeChatMessage::make(
        QStringLiteral("A"), QStringLiteral("smile"), QString(), MessageType::emoji, QDateTime());
    const QStringList lines = ReplyRules::formatExtraction(chat).split(QLatin1Char('\n'));
    // Two heading lines and the newest 30 messages. With 45 in all, the first one shown is number
    // 16, yet the heading still gives the full count. The marks "[贴]" and "[图]" come from the
    // message type, and messages without a time get no brackets.
    QCOMPARE(lines.size(), 32);
    QCOMPARE(lines[0], QStringLiteral("联系人: 群"));
    QCOMPARE(lines[1], QStringLiteral("共 45 条消息:"));
    QCOMPARE(lines[2], QStringLiteral("• S16: m16"));
    QCOMPARE(lines[29], QStringLiteral("• A: [贴] smile"));
    QCOMPARE(lines[30], QStringLiteral("• A: [图] photo"));
    QCOMPARE(lines[31], QStringLiteral("• 我 [10:00]: hi"));
}

// Runs the tests under a QCoreApplication, so there is an event loop but no need for a display.
// The generated file is included below because the class with Q_OBJECT is defined in this source
// file and not in a header.
QTEST_GUILESS_MAIN(tst_AutoReplyFlow)
#include "tst_AutoReplyFlow.moc"
