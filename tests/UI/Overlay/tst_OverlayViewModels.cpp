/*
 * Checks the logic behind the floating windows without drawing them: captions and pill contents as
 * plain functions of their arguments, and the answer window's model as it reacts to AppState. The
 * model tests change the state through its setters and then read what the model shows, with a fake
 * clipboard and a clock moved by hand in place of the real ones. The last test streams an answer
 * through the state and compares the model's blocks with one full parse after each step.
 */
#include "App/Dictation/AppState.h"
#include "Overlay/AnswerMarkdown.h"
#include "Overlay/FloatingViewModel.h"
#include "Overlay/MarkdownBlockModel.h"
#include "Overlay/QAResultModel.h"
#include "Platform/Fake/FakeDesktop.h"
#include "TestSupport.h"

#include <QSignalSpy>
#include <QTest>

using namespace Qt::StringLiterals;

using Content = FloatingViewModel::Content;
using AnswerContent = QAResultModel::AnswerContent;

class tst_OverlayViewModels : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void captions_data()
    {
        QTest::addColumn<RecordingMode>("mode");
        QTest::addColumn<AppLanguage>("language");
        QTest::addColumn<QString>("statusCaption");
        QTest::addColumn<QString>("pillCaption");

        QTest::addRow("translate, English")
            << RecordingMode::translate << AppLanguage::en << u"Translating → French"_s << u"Translate"_s;
        // The target language is passed in as a ready name and stays as given, so `French` appears
        // unchanged in the Chinese caption. The pill's caption takes no target at all.
        QTest::addRow("translate, Chinese")
            << RecordingMode::translate << AppLanguage::zh << u"翻译中 → French"_s << u"翻译"_s;
        QTest::addRow("question") << RecordingMode::qa << AppLanguage::en << u"Asking question..."_s
                                  << u"Q&A"_s;
        QTest::addRow("question, Chinese")
            << RecordingMode::qa << AppLanguage::zh << u"提问中..."_s << u"Q&A"_s;
        QTest::addRow("instruction") << RecordingMode::instruction << AppLanguage::en
                                     << u"Instruction Reply"_s << u"Instruction Reply"_s;
        QTest::addRow("instruction, Chinese")
            << RecordingMode::instruction << AppLanguage::zh << u"指令回复"_s << u"指令回复"_s;
        QTest::addRow("dictation") << RecordingMode::transcribe << AppLanguage::zh << u"聆听中..."_s
                                   << u"语音转文字"_s;
    }
    void captions()
    {
        QFETCH(RecordingMode, mode);
        QFETCH(AppLanguage, language);
        QFETCH(QString, statusCaption);
        QFETCH(QString, pillCaption);
        QCOMPARE(FloatingViewModel::modeLabel(mode, language, u"French"_s), statusCaption);
        QCOMPARE(FloatingViewModel::pillCaption(mode, language), pillCaption);
    }

    void recordingPillMiddle_data()
    {
        QTest::addColumn<AppStatus>("status");
        QTest::addColumn<QString>("instruction");
        QTest::addColumn<QString>("interim");
        QTest::addColumn<Content>("content");

        const auto recording = AppStatus::recording(RecordingMode::transcribe);
        QTest::addRow("nothing heard yet") << recording << QString() << QString() << Content::meter;
        QTest::addRow("partial text") << recording << QString() << u"hello"_s << Content::transcript;
        // Instruction text alone is enough for the transcript; the interim text is empty here.
        QTest::addRow("instruction text") << AppStatus::recording(RecordingMode::instruction)
                                          << u"reply kindly"_s << QString() << Content::transcript;
        // The status is decided before the text: while the device connects, text that is already
        // there does not show.
        QTest::addRow("connecting wins over text")
            << AppStatus::connectingDevice() << QString() << u"hello"_s << Content::connecting;
    }
    void recordingPillMiddle()
    {
        QFETCH(AppStatus, status);
        QFETCH(QString, instruction);
        QFETCH(QString, interim);
        QFETCH(Content, content);
        QCOMPARE(FloatingViewModel::recordingContent(status, instruction, interim), content);
    }

    void replyFillShowsPastFortyPercent()
    {
        QVERIFY(!FloatingViewModel::replyFillVisible(0.0));
        // The limit itself does not count: at exactly 0.4 the fill is still hidden, at 0.41 it
        // shows.
        QVERIFY(!FloatingViewModel::replyFillVisible(0.4));
        QVERIFY(FloatingViewModel::replyFillVisible(0.41));
        QVERIFY(FloatingViewModel::replyFillVisible(1.0));
    }

    void answerSections_data()
    {
        QTest::addColumn<bool>("hasError");
        QTest::addColumn<QString>("answer");
        QTest::addColumn<bool>("isDone");
        QTest::addColumn<AnswerContent>("content");
        QTest::addColumn<bool>("copyRow");

        QTest::addRow("waiting") << false << QString() << false << AnswerContent::waiting << false;
        QTest::addRow("streaming") << false << u"Part"_s << false << AnswerContent::answer << false;
        QTest::addRow("done") << false << u"All"_s << true << AnswerContent::answer << true;
        // Being done is not enough for the copy row; there must be text to copy. An empty answer
        // reads as waiting before the end and as nothing after it.
        QTest::addRow("done but empty") << false << QString() << true << AnswerContent::nothing << false;
        // The error takes the place of the text that had already arrived, and the copy row stays
        // away.
        QTest::addRow("failed after a partial answer")
            << true << u"Part"_s << false << AnswerContent::error << false;
    }
    void answerSections()
    {
        QFETCH(bool, hasError);
        QFETCH(QString, answer);
        QFETCH(bool, isDone);
        QFETCH(AnswerContent, content);
        QFETCH(bool, copyRow);

        AppState state;
        FakeClipboard clipboard;
        VirtualClock clock;
        // The model sees changes made to the state after this line, so the state has to outlive
        // it. Declaring the state, clipboard and clock first makes them go last.
        QAResultModel model(state, clipboard, clock);
        QVERIFY(!model.showReference());
        QVERIFY(!model.showQuestion());
        state.setQaContext(u"selected"_s);
        state.setQaQuestion(u"why?"_s);
        QVERIFY(model.showReference());
        QVERIFY(model.showQuestion());

        state.setQaHasError(hasError);
        state.setQaAnswer(answer);
        state.setQaIsDone(isDone);
        QCOMPARE(model.answerContent(), content);
        QCOMPARE(model.showCopyRow(), copyRow);
    }

    void copyFeedbackLastsTwoSecondsFromTheFirstClick()
    {
        AppState state;
        FakeClipboard clipboard;
        VirtualClock clock;
        QAResultModel model(state, clipboard, clock);
        state.setQaAnswer(u"**answer**"_s);
        state.setQaIsDone(true);

        model.copyAnswer();
        // The clipboard gets the Markdown source with its stars, not the text as rendered.
        QCOMPARE(clipboard.text(), u"**answer**"_s);
        QVERIFY(model.showCopied());
        clock.advance(1500);
        model.copyAnswer(); // a second click does not extend the first
        // 1500 and 499 make 1999 ms since the first click, one short of the end. Had the second
        // click started the time anew, the note would stay until 3500 and the last check would
        // fail.
        clock.advance(499);
        QVERIFY(model.showCopied());
        clock.advance(1);
        QVERIFY(!model.showCopied());
    }

    void followsTheEndUnlessScrolledAway()
    {
        // The first number is where the end marker lies, the second the height of the area. 330 -
        // 300 is exactly 30 and still follows, 30.5 does not, and a marker above the area's lower
        // edge, as at -20, does.
        QVERIFY(QAResultModel::followsEnd(330, 300));
        QVERIFY(!QAResultModel::followsEnd(330.5, 300));
        QVERIFY(QAResultModel::followsEnd(-20, 300));

        AppState state;
        FakeClipboard clipboard;
        VirtualClock clock;
        QAResultModel model(state, clipboard, clock);
        QSignalSpy scrolls(&model, &QAResultModel::scrollToEndRequested);
        QVERIFY(model.autoScroll());

        state.setQaAnswer(u"First"_s);
        // Each later count builds on this one: text that arrives while following adds one request,
        // text that arrives after scrolling up adds none.
        QCOMPARE(scrolls.count(), 1);
        model.reportEndMarker(900, 300); // the user scrolled up
        QVERIFY(!model.autoScroll());
        state.setQaAnswer(u"First chunk"_s);
        QCOMPARE(scrolls.count(), 1);
        model.reportEndMarker(320, 300); // back within 30 points
        state.setQaAnswer(u"First chunk and more"_s);
        QCOMPARE(scrolls.count(), 2);

        // A new answer follows again wherever the user had scrolled.
        model.reportEndMarker(900, 300);
        state.setQaAnswer(QString());
        // Clearing the answer asks for no scroll itself, but it ends the pause that the user's
        // scrolling began, so the next text is followed again.
        QCOMPARE(scrolls.count(), 2);
        state.setQaAnswer(u"Second"_s);
        QVERIFY(model.autoScroll());
        QCOMPARE(scrolls.count(), 3);

        model.close();
        QVERIFY(!state.showQAWindow());
    }

    // The answer window's blocks follow the streamed answer step by step, and a new question
    // starts them over; each step only appends to what the window holds.
    void answerBlocksFollowTheStreamedAnswer()
    {
        AppState state;
        FakeClipboard clipboard;
        VirtualClock clock;
        const QString answer
            = u"# Title\n\nFirst *para* with [a link](https://example.com).\n\n- one\n- two\n\n"
              "```\ncode\n```\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\nLast words."_s;
        // The nine characters are `# Title` and two line breaks, a finished heading. The model is
        // made afterwards, so it must take in what the state already holds, and the loop below
        // goes on from character 9.
        state.setQaAnswer(answer.left(9)); // opened with part of the answer in
        QAResultModel model(state, clipboard, clock);
        // Writes a block as kind, text and marker with colons between. `0:Steps::` is therefore
        // kind 0 with the text `Steps:` and an empty marker, and `4:Save it.:3.` is kind 4 with
        // the marker `3.`.
        const auto texts = [](const QList<MarkdownBlock> &blocks) {
            QStringList out;
            for (const MarkdownBlock &block : blocks)
                out.append(QString::number(int(block.kind)) + u':' + block.text + u':' + block.marker);
            return out;
        };
        for (qsizetype at = 9; at < answer.size(); at += 7) {
            state.appendQaAnswer(answer.mid(at, 7));
            // Compared row by row without joining pieces, so the answer has to stay short enough
            // that no element is cut.
            QCOMPARE(texts(model.answerBlocks()->blocks()), texts(AnswerMarkdown::render(state.qaAnswer())));
        }
        QCOMPARE(state.qaAnswer(), answer);
        QCOMPARE(model.answerBlocks()->rowCount(), int(AnswerMarkdown::render(answer).size()));

        // The next question clears the answer, then streams its own.
        state.setQaAnswer(QString());
        QCOMPARE(model.answerBlocks()->rowCount(), 0);
        state.appendQaAnswer(u"New"_s);
        QCOMPARE(texts(model.answerBlocks()->blocks()), QStringList { u"0:New:"_s });
        // The new text does not begin with the old `New`, so the model has to drop its block
        // rather than add to it.
        state.setQaAnswer(u"Replaced whole"_s);
        QCOMPARE(texts(model.answerBlocks()->blocks()), QStringList { u"0:Replaced whole:"_s });

        // A list numbered lazily with its items apart, one character at a time, counts on;
        // the finished answer set whole again keeps that.
        const QString lazy = u"Steps:\n\n1. Open the file.\n\n1. Edit the line.\n\n1. Save it.\n"_s;
        state.setQaAnswer(QString());
        for (QChar c : lazy) {
            state.appendQaAnswer(QString(c));
            QCOMPARE(texts(model.answerBlocks()->blocks()), texts(AnswerMarkdown::render(state.qaAnswer())));
        }
        // Every item is written as `1.` in the source, yet the markers count 1, 2, 3. An item
        // parsed apart from the ones before it would show `1.` again.
        const QStringList numbered { u"0:Steps::"_s, u"4:Open the file.:1."_s, u"4:Edit the line.:2."_s,
            u"4:Save it.:3."_s };
        QCOMPARE(texts(model.answerBlocks()->blocks()), numbered);
        state.setQaAnswer(lazy);
        QCOMPARE(texts(model.answerBlocks()->blocks()), numbered);
    }
};

// Runs on a QCoreApplication without a GUI, so tests added here cannot open windows.
QTEST_GUILESS_MAIN(tst_OverlayViewModels)
#include "tst_OverlayViewModels.moc"
