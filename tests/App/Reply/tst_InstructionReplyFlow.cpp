/*
 * Drives the spoken-instruction reply from trigger to stored result against fakes: the trigger
 * captures the chat window and starts both the microphone and a reading of the screenshot, the
 * confirm turns the speech into an instruction, and the generated reply is pasted. Tests script
 * the fixture's voice, model, window and clock doubles, call the state object directly, then
 * inspect what the doubles recorded. Model calls are keyed "image" for the screenshot reading and
 * "images" for the reply, and a script must be in place before the step that makes its call. Time
 * moves through the fixture's clock, except in the Escape test, which also waits in real time for
 * a fake speech server.
 */
#include "Core/AudioRecorder.h"
#include "Core/KeyListener.h"
#include "FakeRealtimeSpeechServer.h"
#include "Platform/Fake/FakeAudioInput.h"
#include "Platform/Fake/FakeKeyEventSource.h"
#include "ReplyFixture.h"
#include "Services/LLMError.h"
#include "Services/STT/AliyunSTTProvider.h"
#include "TaskOutcome.h"

#include <QTest>

using Kind = TutorialEvent::Kind;
using Script = FakeModelProvider::Script;

namespace {
// The spaces around the contact name matter: warmInputSuccess expects them in wechatReplyContact()
// and lastKnownContact(), but not in the conversation key, which ends in the bare 老王.
const QString kExtraction = QStringLiteral(
    R"({"contact":" 老王 ","my_identity":"小李","messages":[{"sender":"老王","content":"周末爬山？"}]})");

// Stage comparisons use the English text, so they hold only while the fixture's state runs in
// English.
QString stage(const char *key)
{
    return L::text(QLatin1String(key), AppLanguage::en);
}
} // namespace

// Qt Test runs the private slots as tests, so a new test has to be declared among them. A slot
// named after a test with _data added supplies its rows, and init() runs again before each row.
class tst_InstructionReplyFlow : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void warmInputSuccess();
    void contactFallsBackToLastKnown();
    void readingStillRunningAtTheConfirm();
    void coldBluetooth_data();
    void coldBluetooth();
    void confirmBeforeMicrophoneStarted();
    void microphoneError();
    void emptyTranscript_data();
    void emptyTranscript();
    void aStreamCutShortIsTranscribedAgainInOnePass_data();
    void aStreamCutShortIsTranscribedAgainInOnePass();
    void escapeEndsOnlyTheInstructionsOwnSpeechSession();
    void cancelDuringRecording();
    void cancelWhileTheWindowIsRead();
    void cancelAfterRecording();
    void failureShowsMessage();
    void ignoredWhileBusy();
    void extractionFailureMarksSession();
    void noCapture();

private:
    void trigger();
    // Replaced by init(), so scripts, logs and sessions do not carry over between tests. The new
    // fixture is built before the assignment destroys the old one, so the two exist together for a
    // moment.
    std::unique_ptr<ReplyFixture> f;
};

void tst_InstructionReplyFlow::init()
{
    f = std::make_unique<ReplyFixture>();
    // The default final transcript. Tests that need silence or a cut-off text overwrite it before
    // they trigger.
    f->voice->streamedText = QStringLiteral("答应他，问几点");
}

// Settling lets the capture, the microphone start and the screenshot reading run as far as their
// scripts and the clock allow. Voice settings and windows therefore have to be set up before this
// call; afterwards a microphone error, for example, has already been handled.
void tst_InstructionReplyFlow::trigger()
{
    f->state.handleInstructionReplyTrigger();
    f->settle();
}

void tst_InstructionReplyFlow::warmInputSuccess()
{
    // An earlier reply's session without a name: storing this reading must leave it alone.
    ReplySession older;
    // The id is kept so that the end of the test can recognise this session, which by then sits at
    // index 1 behind the newer one.
    older.id = QUuid::createUuid();
    older.timestamp = f->clock.now();
    f->sessions->add(older);
    // Differs from the name in kExtraction, so the later checks can tell which source the contact
    // came from.
    f->state.setLastKnownContact(QStringLiteral("Earlier"));
    // Held so that the reading is requested but unanswered while the recording state is checked;
    // releaseAll() below lets the answer through.
    f->provider->script(QStringLiteral("image"), Script::held(kExtraction));
    f->provider->script(
        QStringLiteral("images"), Script::streamed({ QStringLiteral("好呀"), QStringLiteral("，几点？") }));
    LogCapture log;
    trigger();
    QVERIFY(f->state.showInstructionInput());
    QCOMPARE(f->state.persistentRecordingMode(), RecordingMode::instruction);
    QCOMPARE(f->state.status(), AppStatus::recording(RecordingMode::instruction));
    QVERIFY(f->voice->waiting && f->voice->keyRecording);
    // The comparison is exact and ordered: the speech stream opens before the recording starts,
    // and no cancel or batch transcription has been logged.
    QCOMPARE(
        f->voice->log, (QStringList { QStringLiteral("startStreaming"), QStringLiteral("startRecording") }));
    QCOMPARE(f->cues, QStringList { QStringLiteral("beg") });
    QCOMPARE(f->eventKinds(), (QList<Kind> { Kind::detected, Kind::running }));
    QVERIFY(log.contains(QStringLiteral("[AppState] ▶️ Instruction recording start direct (BT=false)")));
    // The reading of the screenshot runs while the user speaks.
    QCOMPARE(f->provider->callsOf(QStringLiteral("image")).size(), 1);
    // The reading finishes before the confirm here, so the reply has nothing to wait for.
    // readingStillRunningAtTheConfirm covers the other order.
    f->provider->releaseAll();
    f->settle();

    f->state.confirmInstructionInput();
    // Checked before settle(): the confirm call itself closes the input and returns the status to
    // ready, without waiting for the transcript.
    QVERIFY(!f->state.showInstructionInput());
    QCOMPARE(f->state.status(), AppStatus::ready());
    f->settle();

    QCOMPARE(f->pasted.size(), 1);
    // The two streamed pieces arrive as one paste of the joined text, not as one paste per piece.
    QCOMPARE(f->pasted[0].text, QStringLiteral("好呀，几点？"));
    QCOMPARE(f->pasted[0].target->pid, ReplyFixture::ChatPid);
    // The first "end" belongs to the stopped recording, as in the cancelled and silent runs, which
    // have just one. The second comes with the completed reply.
    QCOMPARE(f->cues, (QStringList { QStringLiteral("beg"), QStringLiteral("end"), QStringLiteral("end") }));
    QCOMPARE(f->eventKinds(), (QList<Kind> { Kind::detected, Kind::running, Kind::completed }));
    QVERIFY(log.contains(QStringLiteral("[AppState] Instruction: \"答应他，问几点\"")));
    // The contact comes from this reply's own screenshot, not the last known one.
    const QString user = f->provider->callsOf(QStringLiteral("images"))[0]
                             .parts.last()
                             .value(QStringLiteral("text"))
                             .toString();
    QVERIFY(user.contains(QStringLiteral("\n\n用户指令：答应他，问几点\n\n")));
    // 小李 is my_identity from kExtraction, so this shows the finished reading reaching the reply
    // prompt.
    QVERIFY(user.contains(QStringLiteral("当前用户身份识别结果：小李")));
    QCOMPARE(f->state.wechatReplyContact(), QStringLiteral(" 老王 "));
    // Sessions are listed newest first, so first() is the one this reply created.
    const ReplySession session = f->sessions->sessions().first();
    QCOMPARE(session.instruction, std::optional<QString>(QStringLiteral("答应他，问几点")));
    QCOMPARE(session.reply, QStringLiteral("好呀，几点？"));
    QCOMPARE(session.conversationKey, QStringLiteral("chat:com.tencent.xinWeChat:老王"));

    // 2 s later the pill closes and the reading is stored.
    f->advance(2000);
    QVERIFY(!f->state.showReplyOverlay());
    QCOMPARE(f->state.wechatStatus(), WeChatStatus::idle);
    QVERIFY(!f->state.isConfirmingInstructionRecording());
    QCOMPARE(f->chats->contacts().size(), 1);
    QCOMPARE(f->chats->contacts()[0].conversationKey, QStringLiteral("chat:com.tencent.xinWeChat:老王"));
    QCOMPARE(f->state.lastKnownContact(), QStringLiteral(" 老王 "));
    // The name is inserted untrimmed after "联系人: ", which gives two spaces before 老王 and one
    // before the line break. The count of 1 and the single bullet come from the one message in
    // kExtraction.
    QCOMPARE(f->sessions->sessions().first().visionSummary,
        QStringLiteral("联系人:  老王 \n共 1 条消息:\n• 老王: 周末爬山？"));
    QVERIFY(log.contains(QStringLiteral("[AppState] BG instruction extraction done:  老王 ")));
    QCOMPARE(f->sessions->sessions().size(), 2);
    QCOMPARE(f->sessions->sessions()[1].id, older.id);
    QCOMPARE(f->sessions->sessions()[1].contactName, QString());
}

// The reading succeeds but names nobody. The reply then takes the last known contact, and the
// identity stored for that contact fills the gap in the prompt.
void tst_InstructionReplyFlow::contactFallsBackToLastKnown()
{
    ChatStore::ContactFields fields;
    fields.myIdentity = QStringLiteral("stored-me");
    // An empty message list is enough here: the call is needed only to store the identity under
    // the name "Earlier".
    f->chats->addMessages({}, QStringLiteral("Earlier"), fields);
    f->state.setLastKnownContact(QStringLiteral("Earlier"));
    f->provider->script(
        QStringLiteral("image"), Script::answer(QStringLiteral(R"({"contact":"","messages":[]})")));
    f->provider->script(QStringLiteral("images"), Script::answer(QStringLiteral("ok")));
    trigger();
    f->state.confirmInstructionInput();
    f->settle();
    const QString user = f->provider->callsOf(QStringLiteral("images"))[0]
                             .parts.last()
                             .value(QStringLiteral("text"))
                             .toString();
    QVERIFY(user.contains(QStringLiteral("当前用户身份识别结果：stored-me")));
    QCOMPARE(f->sessions->sessions().first().contactName, QStringLiteral("Earlier"));
    f->advance(2000);
    // Storing a reading with an empty name must not overwrite the last known contact.
    QCOMPARE(f->state.lastKnownContact(), QStringLiteral("Earlier"));
}

void tst_InstructionReplyFlow::readingStillRunningAtTheConfirm()
{
    // The user spoke for 20 s and the screenshot reading is still running: the pill says the
    // chat is being read, and the reading gets what is left of its 30 s from fn+I.
    f->state.setLastKnownContact(QStringLiteral("Earlier"));
    f->provider->script(QStringLiteral("image"), Script::held(kExtraction));
    f->provider->script(QStringLiteral("images"), Script::answer(QStringLiteral("ok")));
    trigger();
    f->advance(20'000);
    f->state.confirmInstructionInput();
    f->settle();
    QCOMPARE(f->state.replyStage(), stage("stageAnalyzing"));
    QVERIFY(f->provider->callsOf(QStringLiteral("images")).isEmpty());
    // The limit counts from the trigger, not from the confirm: 20,000 + 9,999 = 29,999 ms still
    // waits, and the next millisecond reaches 30,000 and sends the reply request without the
    // reading.
    f->advance(9'999);
    QVERIFY(f->provider->callsOf(QStringLiteral("images")).isEmpty());
    QCOMPARE(f->state.replyStage(), stage("stageAnalyzing"));
    f->advance(1);
    QCOMPARE(f->provider->callsOf(QStringLiteral("images")).size(), 1);
    QCOMPARE(f->pasted.size(), 1);
    QCOMPARE(f->pasted[0].text, QStringLiteral("ok"));
    QCOMPARE(f->sessions->sessions().first().contactName, QStringLiteral("Earlier"));
    QCOMPARE(f->state.replyStage(), stage("stageDone"));
    // Lets go of whatever is still held once the reply is out, then runs the 2 s close so that the
    // flow reaches its end.
    f->provider->releaseAll();
    f->advance(2000);
}

void tst_InstructionReplyFlow::coldBluetooth_data()
{
    QTest::addColumn<bool>("buffer");
    QTest::addRow("first buffer arrives") << true;
    QTest::addRow("no first buffer") << false;
}

// An input that is both Bluetooth and not warm shows the connecting status until its first buffer
// or a 5 s timeout, whichever comes first. Each row follows one of these ways into the recording
// status.
void tst_InstructionReplyFlow::coldBluetooth()
{
    QFETCH(bool, buffer);
    f->voice->bluetooth = true;
    f->voice->warm = false;
    f->provider->script(QStringLiteral("image"), Script::held());
    LogCapture log;
    trigger();
    QCOMPARE(f->state.status(), AppStatus::connectingDevice());
    QVERIFY(log.contains(
        QStringLiteral("[AppState] 🎧 Instruction BT cold-start detected — showing .connectingDevice")));
    QVERIFY(f->cues.isEmpty()); // a Bluetooth input waits for its first buffer
    if (buffer) {
        f->advance(1200);
        f->voice->deliverFirstBuffer();
        QCOMPARE(f->state.status(), AppStatus::recording(RecordingMode::instruction));
        QCOMPARE(f->cues, QStringList { QStringLiteral("beg") });
        QVERIFY(f->voice->log.contains(QStringLiteral("markStarted")));
        // This brings the clock to 6,200 ms after the trigger, past the 5,000 ms limit, so a
        // timeout still armed after the buffer arrived would show up in the log.
        f->advance(5000);
        QVERIFY(!log.contains(QStringLiteral("first-buffer timeout")));
    } else {
        // Tests the exact boundary: at 4,999 ms the device still counts as connecting, and at
        // 5,000 ms the recording status is forced.
        f->advance(4999);
        QCOMPARE(f->state.status(), AppStatus::connectingDevice());
        f->advance(1);
        QCOMPARE(f->state.status(), AppStatus::recording(RecordingMode::instruction));
        QVERIFY(log.contains(
            QStringLiteral("[AppState] ⚠️ Instruction BT first-buffer timeout — forcing .recording")));
        // The forced switch plays no start cue, since no audio has arrived. The waiting buffer
        // handler is also gone, so it cannot act later.
        QVERIFY(f->cues.isEmpty());
        QVERIFY(!f->voice->firstBuffer);
    }
}

// The microphone start completes only after the user has confirmed. That late completion must not
// bring back the recording status or play the start cue.
void tst_InstructionReplyFlow::confirmBeforeMicrophoneStarted()
{
    f->voice->holdStart = true;
    f->provider->script(QStringLiteral("image"), Script::held());
    // With both model calls held, no reply can complete and add a second "end", so the single cue
    // checked below comes from the confirm.
    f->provider->script(QStringLiteral("images"), Script::held());
    LogCapture log;
    trigger();
    QCOMPARE(f->state.status(), AppStatus::ready());
    f->state.confirmInstructionInput();
    f->voice->releaseStart();
    f->settle();
    QVERIFY(!log.contains(QStringLiteral("Instruction recording started")));
    QCOMPARE(f->cues, QStringList { QStringLiteral("end") });
    QCOMPARE(f->state.status(), AppStatus::ready());
}

// A failed microphone start undoes everything the trigger began: the speech stream and the
// screenshot reading are cancelled, the input closes, and the failure event carries the
// microphone's own message.
void tst_InstructionReplyFlow::microphoneError()
{
    f->voice->startError = Error::general(QStringLiteral("The microphone could not be opened"));
    f->provider->script(QStringLiteral("image"), Script::held());
    LogCapture log;
    trigger();
    QVERIFY(
        log.contains(QStringLiteral("[AppState] Instruction mic error: The microphone could not be opened")));
    QCOMPARE(f->events.last(),
        TutorialEvent::failed(
            TutorialFeature::instructionReply, QStringLiteral("The microphone could not be opened")));
    QVERIFY(!f->state.showInstructionInput());
    QVERIFY(f->cues.isEmpty());
    QVERIFY(f->voice->log.contains(QStringLiteral("cancelStreaming")));
    // The reading is the first model call. Its script is held, so it is still pending when the
    // error cancels it.
    QVERIFY(f->provider->calls[0].cancelled);
    QCOMPARE(f->state.status(), AppStatus::ready());
}

void tst_InstructionReplyFlow::emptyTranscript_data()
{
    // The rows sit on either side of a size limit: with no streamed text, a recording of 1,000
    // bytes counts as silence at once, while 1,001 bytes gets a batch transcription first.
    QTest::addColumn<int>("wavBytes");
    QTest::addColumn<bool>("batch");
    QTest::addRow("1000 bytes: no speech") << 1000 << false;
    QTest::addRow("1001 bytes: batch pass, still nothing") << 1001 << true;
}

void tst_InstructionReplyFlow::emptyTranscript()
{
    QFETCH(int, wavBytes);
    QFETCH(bool, batch);
    f->voice->streamedText.clear();
    f->voice->wav = QByteArray(wavBytes, '\0');
    f->provider->script(QStringLiteral("image"), Script::held());
    LogCapture log;
    trigger();
    f->state.confirmInstructionInput();
    f->settle();
    // The log entry includes the size: the second row must find "transcribe 1001", and the first
    // must not find "transcribe 1000".
    QCOMPARE(f->voice->log.contains(QStringLiteral("transcribe %1").arg(wavBytes)), batch);
    QVERIFY(log.contains(QStringLiteral("[AppState] Instruction: no speech detected, cancelling")));
    QCOMPARE(f->events.last(),
        TutorialEvent::failed(TutorialFeature::instructionReply, QStringLiteral("未检测到语音，请重试")));
    QVERIFY(!f->state.showReplyOverlay());
    QCOMPARE(f->state.wechatStatus(), WeChatStatus::idle);
    QCOMPARE(f->state.replyStage(), stage("stageRecognizing"));
    QCOMPARE(f->state.replyProgress(), 0.1);
    QVERIFY(f->provider->calls[0].cancelled);
    // No session is left for a recording without speech, whereas cancelAfterRecording finds one
    // while its reply is being generated.
    QVERIFY(f->sessions->sessions().isEmpty());
    QCOMPARE(f->cues, (QStringList { QStringLiteral("beg"), QStringLiteral("end") }));
}

void tst_InstructionReplyFlow::aStreamCutShortIsTranscribedAgainInOnePass_data()
{
    // The stream end travels as an int and is cast back in the test. In the first row the end
    // value is finished and the failure comes from stopping the stream; in the other two, stopping
    // works but the end value reports the cut.
    QTest::addColumn<int>("end");
    QTest::addColumn<bool>("socketFails");
    QTest::addRow("the socket fails while the final text is awaited")
        << int(AliyunSTTProvider::StreamEnd::finished) << true;
    QTest::addRow("the service reported an error") << int(AliyunSTTProvider::StreamEnd::errorEvent) << false;
    QTest::addRow("the socket dropped while recording")
        << int(AliyunSTTProvider::StreamEnd::dropped) << false;
}

void tst_InstructionReplyFlow::aStreamCutShortIsTranscribedAgainInOnePass()
{
    // As for a dictation: the whole recording is recognised again, and the reply follows that
    // text rather than failing or following the cut one.
    QFETCH(int, end);
    QFETCH(bool, socketFails);
    // The cut text is the beginning of the full one. The prompt check below therefore includes the
    // line breaks on both sides, so only the complete batch text matches.
    f->voice->streamedText = QStringLiteral("答应");
    f->voice->streamEnd = AliyunSTTProvider::StreamEnd(end);
    if (socketFails)
        f->voice->stopFailure = Error::transport(TransportCode::NetworkConnectionLost);
    f->voice->batchText = QStringLiteral("答应他，问几点");
    f->provider->script(QStringLiteral("image"), Script::answer(kExtraction));
    f->provider->script(QStringLiteral("images"), Script::answer(QStringLiteral("好呀")));
    LogCapture log;
    trigger();
    f->state.confirmInstructionInput();
    f->settle();
    // The size in the log entry equals the whole recording, which shows that the batch pass was
    // not given only the part after the cut.
    QVERIFY(f->voice->log.contains(QStringLiteral("transcribe %1").arg(f->voice->wav.size())));
    QVERIFY(log.contains(
        QStringLiteral("[AppState] Streaming ended early, transcribing the whole recording in one batch")));
    QCOMPARE(f->pasted.size(), 1);
    QCOMPARE(f->pasted[0].text, QStringLiteral("好呀"));
    const QString user = f->provider->callsOf(QStringLiteral("images"))[0]
                             .parts.last()
                             .value(QStringLiteral("text"))
                             .toString();
    QVERIFY(user.contains(QStringLiteral("\n\n用户指令：答应他，问几点\n\n")));
    f->advance(2000);
}

void tst_InstructionReplyFlow::escapeEndsOnlyTheInstructionsOwnSpeechSession()
{
    // The program's own microphone, recogniser and key listener behind fn+I. A dictation
    // confirmed just before still waits for its final text when Esc ends fn+I's recording:
    // only fn+I's speech session ends, and the dictation gets its whole text.
    FakeRealtimeSpeechServer speech;
    QVERIFY(speech.isListening());
    // The server sends back the audio bytes as text, so the chunk "dictated " sent below is also
    // the transcript expected at the end.
    speech.setStreamingScript({ .echoAudio = true });
    speech.setHoldEnds(true);
    f->settings.setBailianApiKey(QStringLiteral("sk-test"));
    FakeKeyEventSource keys;
    KeyListener listener(keys, f->clock);
    FakeAudioInput audio;
    audio.setDefaultInput("wired-mic");
    audio.setFormat({ 16000, 1 });
    AudioRecorder recorder(audio, f->clock, f->settings);
    // The speech client runs on the system clock because it talks to a server over real sockets.
    // The checks that depend on it therefore poll with a 15 s limit instead of advancing the
    // fixture's clock.
    AliyunSTTProvider speechClient(
        f->settings, {}, Clock::system(), { speech.endpoint(), speech.endpoint() });
    // useServices() has to follow the swap, so that the state works with this voice before the
    // trigger.
    f->services.voice = RecordingVoice::over(listener, recorder, speechClient);
    f->useServices();

    speechClient.startStreaming();
    QTRY_VERIFY_WITH_TIMEOUT(speechClient.isConnected(), 15'000);
    speechClient.sendChunk("dictated ");
    const auto dictation = startTask(speechClient.stopStreaming());
    QTRY_COMPARE_WITH_TIMEOUT(speech.heldCount(), 1, 15'000);

    f->provider->script(QStringLiteral("image"), Script::held());
    trigger();
    QVERIFY(f->state.showInstructionInput());
    QTRY_VERIFY_WITH_TIMEOUT(recorder.isRecording(), 15'000);
    QTRY_COMPARE_WITH_TIMEOUT(speech.sessionCount(true), 2, 15'000);
    f->state.handleCancel();
    QVERIFY(!f->state.showInstructionInput());
    // Once the dictation has been stopped, the stream still open on the shared client is fn+I's,
    // and this is the one Esc must end.
    QVERIFY(!speechClient.isStreaming());

    speech.releaseEnds();
    QTRY_VERIFY_WITH_TIMEOUT(dictation.finished(), 15'000);
    QCOMPARE(dictation.outcome->value->text, QStringLiteral("dictated "));
    QCOMPARE(dictation.outcome->value->end, AliyunSTTProvider::StreamEnd::finished);
}

// A cancel plays the end cue and drops the recording, the speech stream and the pending reading,
// but sends neither a completed nor a failed event. The persistent mode stays on instruction.
void tst_InstructionReplyFlow::cancelDuringRecording()
{
    f->provider->script(QStringLiteral("image"), Script::held());
    trigger();
    f->state.cancelInstructionInput();
    f->settle();
    QVERIFY(!f->state.showInstructionInput());
    QCOMPARE(f->state.status(), AppStatus::ready());
    QCOMPARE(f->cues, (QStringList { QStringLiteral("beg"), QStringLiteral("end") }));
    QCOMPARE(f->eventKinds(), (QList<Kind> { Kind::detected, Kind::running }));
    QVERIFY(f->voice->log.contains(QStringLiteral("cancelRecording")));
    QVERIFY(f->voice->log.contains(QStringLiteral("cancelStreaming")));
    QVERIFY(f->provider->calls[0].cancelled);
    QCOMPARE(f->state.persistentRecordingMode(), RecordingMode::instruction);
    QVERIFY(f->pasted.isEmpty());
}

// The chat window paints late: a cancel before it is read ends the start, and the capture that
// comes in later starts nothing.
void tst_InstructionReplyFlow::cancelWhileTheWindowIsRead()
{
    // Suspends the capture for 500 ms of fixture time, which leaves a gap between the trigger and
    // the image in which to cancel.
    f->windows.paintWait = [this]() -> QCoro::Task<> { co_await sleepFor(f->clock, 500); };
    f->state.handleInstructionReplyTrigger();
    f->settle();
    QVERIFY(f->state.isStartingInstructionReply());
    QVERIFY(!f->state.showInstructionInput());
    f->state.cancelInstructionInput();
    f->advance(500);
    // Shows that the capture did go ahead after the cancel, so the checks below cover a late image
    // and not one that was never requested.
    QCOMPARE(f->windows.imageRequests.size(), 1);
    QVERIFY(!f->state.showInstructionInput());
    QVERIFY(!f->state.isStartingInstructionReply());
    QVERIFY(!f->voice->log.contains(QStringLiteral("startRecording")));
    QVERIFY(f->provider->calls.isEmpty());
    QCOMPARE(f->eventKinds(), (QList<Kind> { Kind::detected }));
}

void tst_InstructionReplyFlow::cancelAfterRecording()
{
    f->provider->script(QStringLiteral("image"), Script::held(kExtraction));
    f->provider->script(QStringLiteral("images"), Script::held(QStringLiteral("late")));
    trigger();
    f->provider->releaseAll(); // the reading is done; the reply is held below
    f->settle();
    // Scripted again after releaseAll(), so that the reply request made by the confirm is held and
    // the cancel meets a reply in progress.
    f->provider->script(QStringLiteral("images"), Script::held(QStringLiteral("late")));
    f->state.confirmInstructionInput();
    f->settle();
    QCOMPARE(f->state.replyStage(), stage("stageInstructionGenerating"));
    QCOMPARE(f->sessions->sessions().size(), 1);
    f->state.cancelAutoReply();
    f->settle();
    QCOMPARE(f->state.wechatStatus(), WeChatStatus::idle);
    QVERIFY(!f->state.showReplyOverlay());
    QVERIFY(!f->state.isConfirmingInstructionRecording());
    // The session created at the confirm is removed again by the cancel.
    QVERIFY(f->sessions->sessions().isEmpty());
    QVERIFY(f->pasted.isEmpty());
    // Goes well past both the 2 s close and the 30 s reading limit, so a storing step left
    // scheduled would have run by now.
    f->advance(60'000);
    QVERIFY(f->chats->contacts().isEmpty()); // nothing stored for a cancelled reply
}

// The reading never answers, so the reply request goes out, and fails, only once the 30 s wait is
// over. The model's error text then appears as the answer and in the failure event.
void tst_InstructionReplyFlow::failureShowsMessage()
{
    f->provider->script(QStringLiteral("image"), Script::held());
    f->provider->script(QStringLiteral("images"), Script::failure(LLMError::contentBlocked()));
    LogCapture log;
    trigger();
    f->state.confirmInstructionInput();
    f->settle();
    // The reply waits for the reading of its own screenshot at most 30 s.
    f->advance(30'000);
    const QString message = QStringLiteral("Image contains sensitive content and was rejected by the model");
    QCOMPARE(f->state.wechatReplyAnswer(), message);
    QCOMPARE(f->events.last(), TutorialEvent::failed(TutorialFeature::instructionReply, message));
    QVERIFY(log.contains(QStringLiteral("[AppState] Instruction reply failed: ")));
    QVERIFY(f->provider->calls[0].cancelled);
    // The overlay is gone 3 s after the failure, but the flow still refuses a new trigger. At 6 s
    // the error text is empty and the status is idle.
    f->advance(3000);
    QVERIFY(!f->state.showReplyOverlay());
    // fn+I within the 6 s is ignored.
    f->state.handleInstructionReplyTrigger();
    QVERIFY(!f->state.showInstructionInput());
    f->advance(3000);
    QCOMPARE(f->state.wechatErrorMessage(), QString());
    QCOMPARE(f->state.wechatStatus(), WeChatStatus::idle);
    QVERIFY(!f->state.isConfirmingInstructionRecording());
}

void tst_InstructionReplyFlow::extractionFailureMarksSession()
{
    // The reading failed while the user was still speaking: the reply goes on with the last
    // known contact, and the failure is marked as soon as the storing starts.
    f->state.setLastKnownContact(QStringLiteral("Earlier"));
    f->provider->script(QStringLiteral("image"), Script::failure(LLMError::rateLimited()));
    f->provider->script(QStringLiteral("images"), Script::answer(QStringLiteral("ok")));
    LogCapture log;
    trigger();
    f->state.confirmInstructionInput();
    f->settle();
    QCOMPARE(f->pasted.size(), 1);
    // The session keeps this placeholder after the paste, although the reading has already failed.
    // The storing step 2 s later replaces it with 分析失败.
    QCOMPARE(f->sessions->sessions().first().visionSummary, QStringLiteral("分析中..."));
    f->advance(2000);
    QVERIFY(log.contains(QStringLiteral(
        "[AppState] BG instruction extraction failed: Rate limit exceeded. Please wait a moment.")));
    QCOMPARE(f->sessions->sessions().first().visionSummary, QStringLiteral("分析失败"));
    QCOMPARE(f->sessions->sessions().first().contactName, QStringLiteral("Earlier"));
    // A failed reading adds no contact to the chat store, even though the session carries the
    // fallback name.
    QVERIFY(f->chats->contacts().isEmpty());
}

void tst_InstructionReplyFlow::ignoredWhileBusy()
{
    f->state.setShowInstructionInput(true); // a dictation pill is up
    f->state.handleInstructionReplyTrigger();
    // A refused trigger sends not even a detected event, unlike noCapture, where the trigger is
    // accepted and then fails.
    QVERIFY(f->events.isEmpty());
    QVERIFY(f->voice->log.isEmpty());
}

// With no window to capture, the flow ends before any cue or input appears. The mode has already
// changed to instruction and stays so, while the starting flag is cleared.
void tst_InstructionReplyFlow::noCapture()
{
    f->windows.windows.clear();
    trigger();
    QCOMPARE(f->eventKinds(), (QList<Kind> { Kind::detected, Kind::failed }));
    QVERIFY(f->cues.isEmpty());
    QVERIFY(!f->state.showInstructionInput());
    QCOMPARE(f->state.persistentRecordingMode(), RecordingMode::instruction);
    QVERIFY(!f->state.isStartingInstructionReply());
}

// Runs on a QCoreApplication, so the tests need no display but still have the event loop that the
// socket test depends on.
QTEST_GUILESS_MAIN(tst_InstructionReplyFlow)
#include "tst_InstructionReplyFlow.moc"
