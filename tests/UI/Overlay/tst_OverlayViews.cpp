#include "App/Dictation/AppState.h"
#include "App/Windows/FloatingWindowCoordinator.h"
#include "AwaitTask.h"
#include "Core/SettingsStore.h"
#include "Overlay/AnswerMarkdown.h"
#include "Overlay/MarkdownBlockModel.h"
#include "Overlay/QmlFloatingWindows.h"
#include "Platform/Fake/FakeDesktop.h"
#include "Platform/Fake/FakeFloatingWindowSupport.h"
#include "Platform/SecretStore.h"
#include "Platform/UserDefaults.h"
#include "QuickClick.h"
#include "SharedSettings.h"
#include "TestSupport.h"
#include "UrlRecorder.h"
#include "Utils/Network.h"
#include "Utils/Notifier.h"
#include "Utils/ResourceLocator.h"

#include <QDesktopServices>
#include <QNetworkProxy>
#include <QNetworkRequest>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>
#include <QTextDocument>

#include <QtQml/QQmlExtensionPlugin>
#include <algorithm>
#include <functional>
#include <memory>
#include <optional>

Q_IMPORT_QML_PLUGIN(DictraPlugin)

using namespace Qt::StringLiterals;

namespace {

// Where a text item draws its first link, in its own coordinates.
QRectF linkRect(QQuickItem *text)
{
    for (qreal y = 2; y < text->height(); y += 4) {
        for (qreal x = 2; x < text->width(); x += 3) {
            QString link;
            QMetaObject::invokeMethod(
                text, "linkAt", Q_RETURN_ARG(QString, link), Q_ARG(qreal, x), Q_ARG(qreal, y));
            if (!link.isEmpty())
                return QRectF(x, y, 2, 2);
        }
    }
    return {};
}
} // namespace

// The views in their real windows (offscreen): each loads, follows the controller and tells
// the desktop which parts take clicks.
class tst_OverlayViews : public QObject
{
    Q_OBJECT

private:
    MemoryUserDefaults m_defaults { QJsonObject {
        { u"appLanguage"_s, u"en"_s }, { u"targetLanguage"_s, u"French"_s } } };
    MemorySecretStore m_secrets;
    std::unique_ptr<SharedSettings> m_settings;
    Notifier m_notifier;
    std::unique_ptr<AppState> m_state;
    FakeClipboard m_clipboard;
    FakeFloatingWindowSupport m_support;
    std::unique_ptr<QQmlEngine> m_engine;
    std::unique_ptr<QmlFloatingWindowFactory> m_factory;

    static QQuickView *viewOf(FloatingWindow *window)
    {
        return static_cast<QmlFloatingWindow *>(window)->view();
    }
    // By the visual tree, which also holds what repeaters and loaders made.
    static QQuickItem *findItem(QQuickItem *item, const QString &name)
    {
        if (item->objectName() == name)
            return item;
        for (QQuickItem *child : item->childItems()) {
            if (QQuickItem *found = findItem(child, name))
                return found;
        }
        return nullptr;
    }
    static QQuickItem *find(FloatingWindow *window, const char *name)
    {
        return findItem(viewOf(window)->rootObject(), QString::fromLatin1(name));
    }
    static QString textOf(QQuickItem *item) { return item ? item->property("text").toString() : QString(); }
    static QPoint centreOf(QQuickItem *item)
    {
        return item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
    }

    // The answer's rows that exist, in the order of the list: the list makes only those in
    // sight (and a little around them) and reuses them as the answer scrolls.
    static QList<QQuickItem *> madeRows(FloatingWindow *window)
    {
        QQuickItem *list = find(window, "markdownRows");
        QList<QQuickItem *> rows;
        const int count = list ? list->property("count").toInt() : 0;
        for (int row = 0; row < count; ++row) {
            QQuickItem *item = nullptr;
            QMetaObject::invokeMethod(list, "itemAtIndex", Q_RETURN_ARG(QQuickItem *, item), Q_ARG(int, row));
            if (item)
                rows.append(item);
        }
        return rows;
    }
    // The text item of a row: the paragraph's own, or the code inside its box.
    static QQuickItem *textItem(QQuickItem *row)
    {
        QQuickItem *content = row->childItems().value(0);
        QQuickItem *item = content ? content->childItems().value(0) : nullptr;
        QQuickItem *code = item ? findItem(item, u"codeBlockText"_s) : nullptr;
        return code ? code : item;
    }

    FloatingWindow *openAnswerWindow(FloatingWindowCoordinator &coordinator)
    {
        m_state->setQaQuestion(u"Tell me more"_s);
        m_state->setShowQAWindow(true);
        coordinator.tick();
        FloatingWindow *window = coordinator.answerWindow();
        if (window && !QTest::qWaitForWindowExposed(viewOf(window)))
            return nullptr;
        return window;
    }

private Q_SLOTS:
    void initTestCase()
    {
        // The shared settings behind the views' texts read the program's resources.
        if (ResourceLocator::path(u"environment"_s, u"json"_s).isEmpty())
            QSKIP("the checkout's resources are not beside this build");
        m_settings = std::make_unique<SharedSettings>(m_defaults, m_secrets);
    }
    void init()
    {
        SettingsStore::shared().setAppLanguage(AppLanguage::en);
        m_state = std::make_unique<AppState>();
        m_engine = std::make_unique<QQmlEngine>();
        m_engine->addImportPath(u"qrc:/"_s);
        m_factory = std::make_unique<QmlFloatingWindowFactory>(
            *m_engine, *m_state, SettingsStore::shared(), m_clipboard, m_support);
    }
    void cleanup()
    {
        m_factory.reset();
        m_engine.reset();
        m_state.reset();
        m_support.inputRegions.clear();
        m_support.sticky.clear();
    }

    void statusOverlayDrawsEveryStatus_data()
    {
        QTest::addColumn<AppStatus>("status");
        QTest::addColumn<QSizeF>("card");
        QTest::addRow("ready draws nothing") << AppStatus::ready() << QSizeF();
        QTest::addRow("hint card") << AppStatus::hint() << QSizeF(320, 190);
        QTest::addRow("connecting") << AppStatus::connectingDevice() << QSizeF(96, 36);
        QTest::addRow("dictation") << AppStatus::recording(RecordingMode::transcribe) << QSizeF(100, 36);
        QTest::addRow("processing") << AppStatus::processing() << QSizeF(100, 36);
        QTest::addRow("error") << AppStatus::error(u"Network error"_s) << QSizeF(220, 44);
        QTest::addRow("result") << AppStatus::result(u"hidden text"_s) << QSizeF(100, 36);
    }
    void statusOverlayDrawsEveryStatus()
    {
        QFETCH(AppStatus, status);
        QFETCH(QSizeF, card);
        m_state->setStatus(status);
        std::unique_ptr<FloatingWindow> window = m_factory->create(FloatingWindowKind::statusOverlay);
        QVERIFY(window);
        window->resize(overlaySize(status, false));
        QQuickItem *loader = find(window.get(), "statusCard");
        QVERIFY(loader);
        auto *item = qobject_cast<QQuickItem *>(loader->property("item").value<QObject *>());
        QCOMPARE(item ? item->size() : QSizeF(), card);
    }

    // Offline, the error pill says why in the window's language: the platform describes a
    // refused connection in it, and the controller passes that on as it stands.
    void errorPillSpeaksTheWindowsLanguage_data()
    {
        QTest::addColumn<AppLanguage>("language");
        QTest::addColumn<QString>("message");
        QTest::addRow("English") << AppLanguage::en << u"Could not connect to the server."_s;
        QTest::addRow("Chinese") << AppLanguage::zh << u"未能连接到服务器。"_s;
    }
    void errorPillSpeaksTheWindowsLanguage()
    {
        QFETCH(AppLanguage, language);
        QFETCH(QString, message);
        SettingsStore::shared().setAppLanguage(language);
        QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy);
        // A port nobody listens on.
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost));
        const QUrl url(u"http://127.0.0.1:%1/compatible-mode/v1/chat/completions"_s.arg(closed.serverPort()));
        closed.close();
        std::optional<Error> failure;
        try {
            TestSupport::awaitTask(Network::send(QNetworkRequest(url), "POST", "{}", 10000));
        } catch (const Error &error) {
            failure = error;
        }
        QVERIFY(failure);

        m_state->setStatus(AppStatus::error(m_state->friendlyError(*failure)));
        QVERIFY(m_state->showNetworkError());
        std::unique_ptr<FloatingWindow> window = m_factory->create(FloatingWindowKind::statusOverlay);
        QVERIFY(window);
        window->resize(overlaySize(m_state->status(), false));
        QCOMPARE(textOf(find(window.get(), "errorText")), message);
    }

    void onlyTheErrorPillsDismissButtonTakesClicks()
    {
        m_state->setStatus(AppStatus::processing());
        FloatingWindowCoordinator coordinator(*m_state, *m_factory, m_notifier);
        m_state->setShowOverlay(true);
        coordinator.tick();
        FloatingWindow *window = coordinator.overlayWindow();
        QVERIFY(window && window->isVisible());
        const WId id = viewOf(window)->winId();
        QVERIFY(m_support.sticky.contains(id));
        QCOMPARE(m_support.inputRegion(id), std::optional<QRegion>(QRegion())); // clicks pass through

        m_state->setStatus(AppStatus::error(u"Network error"_s));
        coordinator.tick();
        QCOMPARE(window->size(), QSize(220, 44));
        // The row lays its children out before the next frame; the region follows it.
        auto dismissRegion = [&] { return m_support.inputRegion(id).value_or(QRegion()).boundingRect(); };
        QTRY_VERIFY_WITH_TIMEOUT(dismissRegion().left() > 180, 2000); // at the right end of the pill
        QCOMPARE(dismissRegion().size(), QSize(18, 18));
        QVERIFY(dismissRegion().contains(centreOf(find(window, "dismissButton"))));

        m_state->setStatus(AppStatus::ready());
        coordinator.tick();
        QCOMPARE(m_support.inputRegion(id), std::optional<QRegion>(QRegion()));
    }

    void recordingPillFollowsTheRecording()
    {
        m_state->setPersistentRecordingMode(RecordingMode::instruction);
        m_state->setStatus(AppStatus::recording(RecordingMode::instruction));
        FloatingWindowCoordinator coordinator(*m_state, *m_factory, m_notifier);
        m_state->setShowInstructionInput(true);
        coordinator.tick();
        FloatingWindow *pill = coordinator.recordingPill();
        QVERIFY(pill);
        QCOMPARE(textOf(find(pill, "pillCaption")), u"Instruction Reply"_s);
        SettingsStore::shared().setAppLanguage(AppLanguage::zh);
        QCOMPARE(textOf(find(pill, "pillCaption")), u"指令回复"_s);
        QVERIFY(!find(pill, "liveText"));

        m_state->setInterimText(
            u"please answer that we will meet tomorrow at the station near the old bridge"_s);
        QQuickItem *live = find(pill, "liveText");
        QVERIFY(live);
        QVERIFY(live->width() <= 160);
        QCOMPARE(live->property("lineCount").toInt(), 1);

        // Its chip and capsule take clicks, the clear space around them does not.
        const auto region = m_support.inputRegion(viewOf(pill)->winId());
        QVERIFY(region);
        QCOMPARE(region->rectCount(), 2);
        QVERIFY(region->contains(centreOf(find(pill, "confirmButton"))));
        QVERIFY(region->contains(centreOf(find(pill, "cancelButton"))));
        QVERIFY(!region->contains(QPoint(2, 88)));
    }

    void replyPillShowsTheStage()
    {
        m_state->setReplyStage(u"Reading the chat"_s);
        m_state->setReplyProgress(0.4);
        std::unique_ptr<FloatingWindow> pill = m_factory->create(FloatingWindowKind::replyPill);
        QVERIFY(pill);
        pill->resize(QSize(240, 52));
        QCOMPARE(textOf(find(pill.get(), "replyStage")), u"Reading the chat"_s);
        QQuickItem *fill = find(pill.get(), "replyFill");
        QVERIFY(fill);
        QVERIFY(!fill->isVisible());
        m_state->setReplyProgress(0.41);
        QVERIFY(fill->isVisible());
    }

    void answerWindowShowsTheAnswerAndCopiesIt()
    {
        m_state->setQaQuestion(u"What is it?"_s);
        m_state->setQaAnswer(u"Try `ls`:\n\n```sh\nls -la\n```\n"_s);
        m_state->setQaIsDone(true);
        m_state->setShowQAWindow(true);
        FloatingWindowCoordinator coordinator(*m_state, *m_factory, m_notifier);
        coordinator.tick();
        FloatingWindow *window = coordinator.answerWindow();
        QVERIFY(window);
        QQuickView *view = viewOf(window);
        QVERIFY(QTest::qWaitForWindowExposed(view));
        QCOMPARE(view->minimumSize(), QSize(400, 200));
        QVERIFY(!(view->flags() & Qt::WindowDoesNotAcceptFocus));

        QQuickItem *markdown = find(window, "answerMarkdown");
        QVERIFY(markdown);
        QTRY_COMPARE_WITH_TIMEOUT(textOf(find(window, "codeBlockText")), u"ls -la"_s, 2000);
        QQuickItem *copy = find(window, "copyButton");
        QVERIFY(copy && copy->isVisible());
        const QString missed = QuickClick::click(copy);
        QVERIFY2(missed.isEmpty(), qPrintable(missed));
        QCOMPARE(m_clipboard.text(), m_state->qaAnswer());

        // Esc on the window closes it through the flag.
        QTest::keyClick(view, Qt::Key_Escape);
        QVERIFY(!m_state->showQAWindow());
        coordinator.tick();
        QVERIFY(!coordinator.answerWindow());
    }

    // A long paragraph and a long code block stream in and are shown in pieces: each piece's
    // text starts where the one above it ends, with no gap, while separate blocks keep theirs.
    void answerWindowShowsALongElementAsOneFlow()
    {
        FloatingWindowCoordinator coordinator(*m_state, *m_factory, m_notifier);
        FloatingWindow *window = openAnswerWindow(coordinator);
        QVERIFY(window);
        QString answer;
        while (answer.size() < 3 * MarkdownBlockModel::openBound)
            answer += u"The river runs on and on past the *old* mill and the bridge. "_s;
        answer += u"\n\n```\n"_s;
        while (answer.size() < 7 * MarkdownBlockModel::openBound)
            answer += u"line of code that goes on\n"_s;
        for (qsizetype at = 0; at < answer.size(); at += 50)
            m_state->appendQaAnswer(answer.mid(at, 50));

        QQuickItem *markdown = find(window, "answerMarkdown");
        QVERIFY(markdown);
        // What is wrong with the rows in sight as laid out; empty once the layout is as it should be.
        auto faults = [&](MarkdownBlock::Kind kind) {
            const QList<QQuickItem *> rows = madeRows(window);
            QStringList found;
            int ofKind = 0;
            for (qsizetype i = 0; i < rows.size(); ++i) {
                QQuickItem *text = textItem(rows[i]);
                if (!text)
                    return u"row %1 has no text"_s.arg(i);
                if (rows[i]->property("kind").toInt() == int(kind))
                    ++ofKind;
                if (i == 0)
                    continue;
                QQuickItem *above = textItem(rows[i - 1]);
                const qreal gap = text->mapToItem(markdown, QPointF(0, 0)).y()
                    - above->mapToItem(markdown, QPointF(0, above->height())).y();
                if (rows[i]->property("continues").toBool() ? gap != 0 : gap < 8)
                    found.append(u"row %1: %2 px below the text above"_s.arg(i).arg(gap));
            }
            if (ofKind < 2)
                found.append(u"%1 rows of the kind in sight"_s.arg(ofKind));
            return found.join(u"; "_s);
        };
        // A piece is taller than the area: a joint of two pieces of the kind is put in its
        // middle, the paragraph's first one and the code's last. Where it is is read from the
        // rows made at each check: the list learns the rows' heights as it makes them, and the
        // area's own scrolling to the end may still be under way.
        QQuickItem *area = find(window, "answerArea");
        QVERIFY(area);
        QQuickItem *content = area->property("contentItem").value<QQuickItem *>();
        QVERIFY(content);
        const auto showJoint = [&](MarkdownBlock::Kind kind, bool last) {
            const QList<QQuickItem *> rows = madeRows(window);
            std::optional<qreal> joint;
            for (qsizetype i = 0; i < rows.size(); ++i) {
                if (rows[i]->property("kind").toInt() != int(kind))
                    continue;
                // The top of a piece that goes on from the one before, or else the bottom of
                // a piece whose next one is not made yet.
                const qreal y = rows[i]->property("continues").toBool()
                    ? rows[i]->mapToItem(content, QPointF(0, 0)).y()
                    : rows[i]->mapToItem(content, QPointF(0, rows[i]->height())).y();
                if (!joint || last)
                    joint = y;
            }
            if (joint)
                area->setProperty("contentY", std::max(0.0, *joint - area->height() / 2));
        };
        QTRY_VERIFY_WITH_TIMEOUT(!area->property("moving").toBool(), 5000);
        area->setProperty("contentY", 0);
        QTRY_COMPARE_WITH_TIMEOUT(
            (showJoint(MarkdownBlock::Kind::paragraph, false), faults(MarkdownBlock::Kind::paragraph)),
            QString(), 5000);
        area->setProperty("contentY", area->property("contentHeight").toReal() - area->height());
        QTRY_COMPARE_WITH_TIMEOUT(
            (showJoint(MarkdownBlock::Kind::codeBlock, true), faults(MarkdownBlock::Kind::codeBlock)),
            QString(), 5000);
    }

    // The rows drawn read as one parse of the answer so far: a list numbered lazily with its items
    // apart counts on though it came one character at a time, and a reference at the top of a
    // long answer becomes a link once its definition arrives at the end.
    void answerWindowDrawsWhatOneParseShows()
    {
        FloatingWindowCoordinator coordinator(*m_state, *m_factory, m_notifier);
        FloatingWindow *window = openAnswerWindow(coordinator);
        QVERIFY(window);
        auto markers = [&] {
            QStringList shown;
            for (QQuickItem *row : madeRows(window)) {
                if (row->property("kind").toInt() == int(MarkdownBlock::Kind::listItem))
                    shown.append(row->property("marker").toString());
            }
            return shown;
        };
        for (QChar c : u"Steps:\n\n1. Open the file.\n\n1. Edit the line.\n\n1. Save it.\n"_s)
            m_state->appendQaAnswer(QString(c));
        QTRY_COMPARE_WITH_TIMEOUT(markers(), (QStringList { u"1."_s, u"2."_s, u"3."_s }), 5000);

        m_state->setQaAnswer(QString());
        QString answer = u"See [the docs] first.\n\n"_s;
        while (answer.size() < 8 * MarkdownBlockModel::openBound)
            answer += u"The river runs on past the *old* mill and the bridge.\n\n"_s;
        for (qsizetype at = 0; at < answer.size(); at += 50)
            m_state->appendQaAnswer(answer.mid(at, 50));
        QQuickItem *area = find(window, "answerArea");
        QVERIFY(area);
        // The top row in sight, drawn before the definition comes.
        area->setProperty("contentY", 0);
        QTRY_VERIFY_WITH_TIMEOUT(!madeRows(window).isEmpty()
                && madeRows(window).first()->property("text").toString().startsWith(u"See "_s),
            5000);
        m_state->appendQaAnswer(u"[the docs]: https://example.com/docs\n"_s);
        auto firstRowLink = [&] {
            const QList<QQuickItem *> rows = madeRows(window);
            QQuickItem *text = rows.isEmpty() ? nullptr : textItem(rows.first());
            if (!text || !rows.first()->property("text").toString().startsWith(u"See "_s))
                return QString();
            const QRectF at = linkRect(text);
            QString link;
            if (!at.isEmpty())
                QMetaObject::invokeMethod(text, "linkAt", Q_RETURN_ARG(QString, link),
                    Q_ARG(qreal, at.center().x()), Q_ARG(qreal, at.center().y()));
            return link;
        };
        QTRY_COMPARE_WITH_TIMEOUT(firstRowLink(), u"https://example.com/docs"_s, 5000);
    }

    // A table streamed in step by step shows the cells one parse of the whole answer shows, its
    // rows made only where they are in sight; and a step changes only the cells whose text
    // changed: the cells drawn stay the items they were, their text never set again.
    void answerWindowStreamsATableCellByCell()
    {
        FloatingWindowCoordinator coordinator(*m_state, *m_factory, m_notifier);
        FloatingWindow *window = openAnswerWindow(coordinator);
        QVERIFY(window);
        QString answer = u"Results:\n\n| name | value | where |\n|---|:-:|---|\n"_s;
        constexpr int rows = 90;
        for (int i = 0; i < rows; ++i)
            answer += u"| **item %1** | `%2` | [docs](https://example.com/%1) |\n"_s.arg(i).arg(i * 7);
        answer += u"\nThat is all.\n"_s;
        QQuickItem *area = find(window, "answerArea");
        QVERIFY(area);
        // The cells of the rows made (rows kept for reuse are not drawn), top to bottom and
        // left to right.
        auto drawnCells = [&] {
            QList<QQuickItem *> cells;
            const std::function<void(QQuickItem *)> collect = [&](QQuickItem *item) {
                if (item->objectName() == u"tableCell"_s && item->isVisible())
                    cells.append(item);
                for (QQuickItem *child : item->childItems())
                    collect(child);
            };
            for (QQuickItem *row : madeRows(window))
                collect(row);
            std::sort(cells.begin(), cells.end(), [](QQuickItem *a, QQuickItem *b) {
                const QPointF pa = a->mapToScene({}), pb = b->mapToScene({});
                return pa.y() != pb.y() ? pa.y() < pb.y() : pa.x() < pb.x();
            });
            return cells;
        };
        auto plainText = [](QQuickItem *text) {
            QString plain;
            QMetaObject::invokeMethod(text, "getText", Q_RETURN_ARG(QString, plain), Q_ARG(int, 0),
                Q_ARG(int, text->property("length").toInt()));
            return plain;
        };
        auto wholeParseCells = [](const QString &markdown) {
            QStringList cells;
            for (const MarkdownBlock &block : AnswerMarkdown::render(markdown)) {
                for (const QStringList &row : block.rows) {
                    for (const QString &cell : row) {
                        QTextDocument document;
                        document.setHtml(cell);
                        cells.append(document.toPlainText());
                    }
                }
            }
            return cells;
        };
        auto shownCells = [&] {
            QStringList shown;
            for (QQuickItem *cell : drawnCells())
                shown.append(plainText(cell));
            return shown;
        };
        // Where the drawn cells stand in one parse of `markdown`: whole rows in a run; -1 when
        // they are not such a run, or none is drawn.
        auto drawnFrom = [&](const QString &markdown) {
            const QStringList whole = wholeParseCells(markdown);
            const QStringList shown = shownCells();
            for (qsizetype at = 0; !shown.isEmpty() && at + shown.size() <= whole.size(); at += 3) {
                if (whole.mid(at, shown.size()) == shown)
                    return at;
            }
            return qsizetype(-1);
        };
        const auto scrollTo = [&](qreal y) {
            area->setProperty("contentY",
                std::clamp(y, 0.0, std::max(0.0, area->property("contentHeight").toReal() - area->height())));
        };

        // Half the rows; at the end, its last rows are drawn. (Each check scrolls again: the
        // area's own scrolling to the end may still be under way.)
        const qsizetype half = answer.lastIndexOf(u'\n', answer.indexOf(u"item %1*"_s.arg(rows / 2))) + 1;
        for (qsizetype at = 0; at < half; at += 50)
            m_state->appendQaAnswer(answer.mid(at, std::min<qsizetype>(50, half - at)));
        const QStringList sofar = wholeParseCells(answer.left(half));
        QVERIFY(sofar.size() == 3 * (rows / 2 + 1));
        QTRY_VERIFY_WITH_TIMEOUT(
            (scrollTo(area->property("contentHeight").toReal()),
                drawnFrom(answer.left(half)) > 0
                    && drawnFrom(answer.left(half)) + shownCells().size() == sofar.size()),
            5000);

        // At the top the header and the first rows, and far fewer than the table will hold.
        QTRY_COMPARE_WITH_TIMEOUT((scrollTo(0), drawnFrom(answer.left(half))), 0, 5000);
        QList<QPointer<QQuickItem>> early;
        QList<std::shared_ptr<QSignalSpy>> resets;
        const QList<QQuickItem *> drawn = drawnCells();
        QVERIFY2(drawn.size() >= 3 * 4 && drawn.size() < 3 * 30, qPrintable(QString::number(drawn.size())));
        for (QQuickItem *cell : drawn) {
            early.append(cell);
            resets.append(std::make_shared<QSignalSpy>(cell, SIGNAL(textChanged())));
        }

        // The rest, step by step, while the user reads the top.
        for (qsizetype at = half; at < answer.size(); at += 50)
            m_state->appendQaAnswer(answer.mid(at, 50));
        QTRY_VERIFY_WITH_TIMEOUT(area->property("contentHeight").toReal() > rows * 20, 5000);
        QCOMPARE(drawnFrom(answer), 0);
        for (qsizetype i = 0; i < early.size(); ++i) {
            QVERIFY2(early.at(i), qPrintable(u"cell %1 was made again"_s.arg(i)));
            QVERIFY2(resets.at(i)->isEmpty(), qPrintable(u"cell %1 was set again"_s.arg(i)));
        }

        // Down the table by half an area at a time: each part of it as one parse shows it.
        const QStringList whole = wholeParseCells(answer);
        qsizetype reached = 0;
        for (qreal y = 0; reached < whole.size() && y < area->property("contentHeight").toReal();
             y += area->height() / 2) {
            scrollTo(y);
            QTRY_VERIFY_WITH_TIMEOUT(drawnFrom(answer) >= 0, 5000);
            QVERIFY2(drawnFrom(answer) <= reached, qPrintable(u"rows skipped below cell %1"_s.arg(reached)));
            reached = drawnFrom(answer) + shownCells().size();
        }
        QCOMPARE(reached, whole.size());
    }

    // A long answer makes only the rows in sight, whichever part of it is shown; the rows keep
    // their links and their selection.
    void answerWindowMakesOnlyTheRowsInSight()
    {
        FloatingWindowCoordinator coordinator(*m_state, *m_factory, m_notifier);
        FloatingWindow *window = openAnswerWindow(coordinator);
        QVERIFY(window);
        QQuickView *view = viewOf(window);
        constexpr int paragraphs = 400;
        QString answer;
        for (int i = 0; i < paragraphs; ++i)
            answer
                += u"Paragraph %1 with a [link](https://example.com/%1) and some words after it.\n\n"_s.arg(
                    i);
        m_state->setQaAnswer(answer);
        m_state->setQaIsDone(true);
        QQuickItem *area = find(window, "answerArea");
        QVERIFY(area);
        auto madeText = [&] {
            QStringList texts;
            for (QQuickItem *row : madeRows(window))
                texts.append(row->property("text").toString());
            return texts;
        };

        // At the top: the first rows, and far fewer than the answer holds.
        area->setProperty("contentY", 0);
        QTRY_VERIFY_WITH_TIMEOUT(madeText().value(0).startsWith(u"Paragraph 0 "_s), 5000);
        QVERIFY2(madeRows(window).size() < 40, qPrintable(QString::number(madeRows(window).size())));

        // At the end: the last rows.
        area->setProperty(
            "contentY", std::max(0.0, area->property("contentHeight").toReal() - area->height()));
        QTRY_VERIFY_WITH_TIMEOUT(
            madeText().join(u' ').contains(u"Paragraph %1 "_s.arg(paragraphs - 1)), 5000);
        QVERIFY2(madeRows(window).size() < 40, qPrintable(QString::number(madeRows(window).size())));

        // A link in sight opens through the desktop.
        UrlRecorder recorder;
        QDesktopServices::setUrlHandler(u"https"_s, &recorder, "open");
        QQuickItem *row = nullptr;
        for (QQuickItem *made : madeRows(window)) {
            if (made->property("text").toString().startsWith(u"Paragraph %1 "_s.arg(paragraphs - 1)))
                row = made;
        }
        QVERIFY(row);
        QQuickItem *text = textItem(row);
        QVERIFY(text);
        const QRectF linkAt = linkRect(text);
        QVERIFY(!linkAt.isEmpty());
        QTest::mouseClick(view, Qt::LeftButton, {}, text->mapToScene(linkAt.center()).toPoint());
        QTRY_COMPARE_WITH_TIMEOUT(
            recorder.opened.value(0), QUrl(u"https://example.com/%1"_s.arg(paragraphs - 1)), 2000);
        QDesktopServices::unsetUrlHandler(u"https"_s);

        // Its words can be selected with the mouse.
        const QPoint from = text->mapToScene(QPointF(2, text->height() / 2)).toPoint();
        const QPoint to
            = text->mapToScene(QPointF(std::min(text->width() - 2, 60.0), text->height() / 2)).toPoint();
        QTest::mousePress(view, Qt::LeftButton, {}, from);
        QTest::mouseMove(view, to);
        QTest::mouseRelease(view, Qt::LeftButton, {}, to);
        QTRY_VERIFY_WITH_TIMEOUT(!text->property("selectedText").toString().isEmpty(), 2000);
    }
    // With a stand-in for fn set, the hint card names it first on each of its five rows; every
    // cap holds its name, the caps stay inside the card, and each label starts after its row's
    // caps, in both languages.
    void hintCardNamesTheStandInKey_data()
    {
        QTest::addColumn<QString>("standIn");
        QTest::addColumn<QString>("caption");
        QTest::addColumn<AppLanguage>("language");
        for (const auto &[standIn, caption] :
            { std::pair { "KEY_INSERT", "Insert" }, std::pair { "KEY_RIGHTCTRL", "Right Ctrl" },
                std::pair { "KEY_SCROLLLOCK", "Scroll Lock" } }) {
            QTest::addRow("%s, en", standIn)
                << QString::fromLatin1(standIn) << QString::fromLatin1(caption) << AppLanguage::en;
            QTest::addRow("%s, zh", standIn)
                << QString::fromLatin1(standIn) << QString::fromLatin1(caption) << AppLanguage::zh;
        }
    }
    void hintCardNamesTheStandInKey()
    {
        QFETCH(QString, standIn);
        QFETCH(QString, caption);
        QFETCH(AppLanguage, language);
        SettingsStore::shared().setAppLanguage(language);
        m_defaults.setValue(u"linuxFnKey"_s, standIn);
        const auto noStandIn = qScopeGuard([this] { m_defaults.remove(u"linuxFnKey"_s); });
        m_state->setStatus(AppStatus::hint());
        std::unique_ptr<FloatingWindow> window = m_factory->create(FloatingWindowKind::statusOverlay);
        QVERIFY(window);
        window->resize(overlaySize(AppStatus::hint(), false));
        QQuickItem *card = qobject_cast<QQuickItem *>(
            find(window.get(), "statusCard")->property("item").value<QObject *>());
        QVERIFY(card);
        const auto scene
            = [](QQuickItem *at) { return at->mapRectToScene(QRectF(0, 0, at->width(), at->height())); };
        const QRectF cardRect = scene(card).adjusted(-0.5, -0.5, 0.5, 0.5);
        QVERIFY(QRectF(QPointF(0, 0), QSizeF(viewOf(window.get())->size()))
                    .contains(cardRect.adjusted(1, 1, -1, -1)));

        // Row by row: its caps' names, and the label after them.
        QStringList firstCaps;
        int rows = 0;
        QList<QQuickItem *> pending { card };
        while (!pending.isEmpty()) {
            QQuickItem *next = pending.takeFirst();
            pending.append(next->childItems());
            QQuickItem *label = next->objectName().isEmpty() ? findItem(next, u"hintLabel"_s) : nullptr;
            if (!label || label->parentItem() != next)
                continue;
            ++rows;
            QRectF caps;
            bool first = true;
            QList<QQuickItem *> inRow { next };
            while (!inRow.isEmpty()) {
                QQuickItem *part = inRow.takeFirst();
                inRow.append(part->childItems());
                if (part->objectName() != u"hintKeyCap"_s)
                    continue;
                QQuickItem *name = findItem(part, u"keyCapText"_s);
                QVERIFY(name);
                if (first)
                    firstCaps.append(textOf(name));
                first = false;
                const QRectF cap = scene(part);
                QVERIFY2(cap.adjusted(-0.5, -0.5, 0.5, 0.5).contains(scene(name)), qPrintable(textOf(name)));
                QVERIFY2(cardRect.contains(cap), qPrintable(textOf(name)));
                caps |= cap;
            }
            const QRectF text = scene(label);
            QVERIFY2(text.left() >= caps.right() && cardRect.contains(text)
                    && !label->property("truncated").toBool()
                    && label->property("contentWidth").toReal() <= label->width() + 0.5,
                qPrintable(u"\"%1\" over %2..%3, caps to %4"_s.arg(textOf(label))
                               .arg(text.left())
                               .arg(text.right())
                               .arg(caps.right())));
        }
        QCOMPARE(rows, 5);
        QCOMPARE(firstCaps, QStringList(5, caption));
    }
};

QTEST_MAIN(tst_OverlayViews)
#include "tst_OverlayViews.moc"
