// The question-answer window as the user has it: the real view in its window, fed a streaming
// answer, for the shapes of answer whose cost once grew with their length.
//
// answer_step_ratio: one 50-byte step of the answer with the frame that shows it, at 1 MB over
// the same at 1 KB (goal <= 2). Each side is the median of rounds of 100 steps; the lowest and
// highest ratio of one round's pair are given as its spread.
// answer_window_memory_ratio: the memory the window for a 1 MB answer takes beyond what it takes
// for a 1 KB one, over the 1 MB answer's own memory (goal <= 2); the window's cost at 1 KB is
// the fixed bound beside it (window_1KB_MiB). A window's memory is measured where the user is
// while the answer streams: built, shown at the answer's end, and after 120 streamed steps with
// their frames, by the process's resident size (which also sees the QML engine's own heap,
// collected only now and then). stream_growth_MiB: the most the resident size grew over those
// 120 steps, at either size (goal <= 2).
// Drawn off screen unless QT_QPA_PLATFORM names another platform; on an X server (run it
// through tests/support/run-test.sh --x11), with the renderer the program picks there.

#include "App/Dictation/AppState.h"
#include "App/Process/LargeBlocks.h"
#include "Core/SettingsStore.h"
#include "Overlay/QmlFloatingWindows.h"
#include "Platform/AppPaths.h"
#include "Platform/Fake/FakeDesktop.h"
#include "Platform/Fake/FakeFloatingWindowSupport.h"
#include "Platform/Linux/X11SceneGraph.h"
#include "Platform/SecretStore.h"
#include "Platform/UserDefaults.h"
#include "SharedSettings.h"
#include "Utils/ResourceLocator.h"

#include "Headline.h"

#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QtQml/qqmlextensionplugin.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include <malloc.h>
#include <unistd.h>

Q_IMPORT_QML_PLUGIN(DictraPlugin)

namespace {

enum Shape { text, table, quote, definitions };
constexpr const char *shapeNames[] = { "text", "table", "quote", "definitions" };

constexpr qsizetype small = 1024;
constexpr qsizetype large = 1024 * 1024;
constexpr qsizetype step = 50;
constexpr int warmUpSteps = 20;
constexpr int timedSteps = 100;
constexpr int rounds = 7;

// An answer of the shape, at least `bytes` long: prose with lists and code; one long table;
// one long quote; prose with a link reference definition, references to it and code holding
// "]:" all through it.
QString answerOf(int shape, qsizetype bytes)
{
    QString answer;
    QString unit;
    switch (shape) {
    case text:
        unit = QStringLiteral("Here is **how** it works: call `open()` first, then *read* the file.\n\n"
                              "- step one with [a link](https://example.com/docs)\n- step two\n\n"
                              "```cpp\nint main() {\n    return run();\n}\n```\n\n");
        break;
    case table:
        answer = QStringLiteral("| name | value | where |\n|---|:-:|---|\n");
        unit = QStringLiteral("| **alpha** | `42` | [docs](https://example.com/docs) |\n");
        break;
    case quote:
        unit = QStringLiteral(
            "> A quoted line with **bold** words,\n> and a [link](https://example.com) after it.\n>\n");
        break;
    case definitions:
        answer = QStringLiteral("[docs]: https://example.com/docs\n\n");
        unit = QStringLiteral("See [docs] for how `items[1:]` works:\n\n"
                              "```python\nfor x in items[1:]:\n    print(x)\n```\n\n");
        break;
    }
    while (answer.size() < bytes)
        answer += unit;
    return answer;
}

double median(QList<double> values)
{
    std::sort(values.begin(), values.end());
    return values.isEmpty() ? 0 : values.at(values.size() / 2);
}

// The process's resident size.
double residentBytes()
{
    QFile file(QStringLiteral("/proc/self/statm"));
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    return file.readAll().split(' ').value(1).toDouble() * double(sysconf(_SC_PAGESIZE));
}

QByteArray loadAverage()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    return file.open(QIODevice::ReadOnly) ? file.readLine().trimmed() : QByteArray("?");
}

// The window built by the program's own factory, with the controller behind it.
class AnswerWindow
{
public:
    AnswerWindow(AppState &state, QmlFloatingWindowFactory &factory)
        : m_state(state)
        , m_window(factory.create(FloatingWindowKind::answerWindow))
    {
        m_window->resize(QSize(460, 360));
        m_window->orderFront();
        m_view = static_cast<QmlFloatingWindow *>(m_window.get())->view();
        settle();
        m_area = findItem(m_view->rootObject(), QStringLiteral("answerArea"));
    }

    // Until the view has taken the change in: delegates, layout and a rendered frame, and the
    // rows the list let go deleted, as the program's event loop deletes them.
    void settle()
    {
        QCoreApplication::processEvents();
        m_view->grabWindow();
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // Shows the end of the answer, where a streaming answer is followed.
    void showEnd()
    {
        if (!m_area)
            return;
        for (int i = 0; i < 3; ++i) {
            m_area->setProperty(
                "contentY", std::max(0.0, m_area->property("contentHeight").toReal() - m_area->height()));
            settle();
        }
    }

    // The seconds that `steps` appended chunks took, each with its frame.
    double stream(const QList<QString> &chunks)
    {
        for (qsizetype i = 0; i < warmUpSteps; ++i) {
            m_state.appendQaAnswer(chunks.at(i));
            settle();
        }
        QElapsedTimer timer;
        timer.start();
        for (qsizetype i = warmUpSteps; i < chunks.size(); ++i) {
            m_state.appendQaAnswer(chunks.at(i));
            settle();
        }
        return double(timer.nsecsElapsed()) / 1e9;
    }

private:
    static QQuickItem *findItem(QQuickItem *item, const QString &name)
    {
        if (!item || item->objectName() == name)
            return item;
        for (QQuickItem *child : item->childItems()) {
            if (QQuickItem *found = findItem(child, name))
                return found;
        }
        return nullptr;
    }

    AppState &m_state;
    std::unique_ptr<FloatingWindow> m_window;
    QQuickView *m_view = nullptr;
    QQuickItem *m_area = nullptr;
};

// The windows share one engine, as the program's do.
QQmlEngine &engine()
{
    static QQmlEngine shared;
    static const bool ready = [] {
        shared.addImportPath(QStringLiteral("qrc:/"));
        return true;
    }();
    Q_UNUSED(ready);
    return shared;
}

// A controller with the factory that builds its windows.
struct Controller
{
    AppState state;
    FakeClipboard clipboard;
    FakeFloatingWindowSupport support;
    QmlFloatingWindowFactory factory { engine(), state, SettingsStore::shared(), clipboard, support };

    Controller() { state.setQaQuestion(QStringLiteral("How does it work?")); }
};

// The view's types are loaded once, before anything is measured.
void loadTypes()
{
    static const bool loaded = [] {
        Controller controller;
        controller.state.setQaAnswer(answerOf(text, small));
        AnswerWindow(controller.state, controller.factory);
        return true;
    }();
    Q_UNUSED(loaded);
}

QList<QString> chunksOf(const QString &answer, qsizetype from)
{
    QList<QString> chunks;
    for (int i = 0; i < warmUpSteps + timedSteps; ++i)
        chunks.append(answer.mid(from + i * step, step));
    return chunks;
}

// Each shape once: a round measures both sizes itself.
void eachShape(benchmark::internal::Benchmark *family)
{
    for (int shape : { text, table, quote, definitions })
        family->Arg(shape);
    family->ArgName("shape")->Iterations(1)->Unit(benchmark::kMillisecond);
}

void BM_AnswerWindowStepRatio(benchmark::State &state)
{
    const int shape = int(state.range(0));
    loadTypes();
    const QString smallText = answerOf(shape, small + (warmUpSteps + timedSteps) * step);
    const QString largeText = answerOf(shape, large + rounds * (warmUpSteps + timedSteps) * step);
    const QByteArray loadBefore = loadAverage();
    QList<double> smallSteps;
    QList<double> largeSteps;
    QList<double> ratios;
    for (auto _ : state) {
        smallSteps.clear();
        largeSteps.clear();
        ratios.clear();
        // The large answer goes on growing from 1 MB; the small one is asked again each round.
        Controller largeSide;
        largeSide.state.setQaAnswer(largeText.left(large));
        AnswerWindow largeWindow(largeSide.state, largeSide.factory);
        largeWindow.showEnd();
        Controller smallSide;
        smallSide.state.setQaAnswer(smallText.left(small));
        AnswerWindow smallWindow(smallSide.state, smallSide.factory);
        for (int round = 0; round < rounds; ++round) {
            const double largeStep
                = largeWindow.stream(chunksOf(largeText, largeSide.state.qaAnswer().size())) / timedSteps;
            smallSide.state.setQaAnswer(QString());
            smallSide.state.setQaAnswer(smallText.left(small));
            smallWindow.showEnd();
            const double smallStep = smallWindow.stream(chunksOf(smallText, small)) / timedSteps;
            smallSteps.append(smallStep);
            largeSteps.append(largeStep);
            ratios.append(largeStep / smallStep);
        }
    }
    const double ratio = median(largeSteps) / median(smallSteps);
    state.counters["answer_step_ratio"] = ratio;
    state.counters["ratio_lowest"] = *std::min_element(ratios.begin(), ratios.end());
    state.counters["ratio_highest"] = *std::max_element(ratios.begin(), ratios.end());
    state.counters["step_1KB_us"] = median(smallSteps) * 1e6;
    state.counters["step_1MB_us"] = median(largeSteps) * 1e6;
    std::printf(
        "answer_step_ratio (%s): %.2f, rounds %.2f-%.2f (%.0f us at 1 KB, %.0f us at 1 MB, step and frame; "
        "load %s / %s)\n",
        shapeNames[shape], ratio, state.counters["ratio_lowest"].value, state.counters["ratio_highest"].value,
        median(smallSteps) * 1e6, median(largeSteps) * 1e6, loadBefore.constData(),
        loadAverage().constData());
}
BENCHMARK(BM_AnswerWindowStepRatio)->Apply(eachShape);

// A window's memory while its answer streams: built and shown at the answer's end, and after
// 120 steps with their frames.
struct StreamedWindow
{
    double shownBytes = 0;
    double streamedBytes = 0;
    double growthBytes() const { return streamedBytes - shownBytes; }
};

constexpr int streamedSteps = 120;

StreamedWindow windowMemory(const QString &answer, qsizetype from)
{
    Controller controller;
    controller.state.setQaAnswer(answer.left(from));
    engine().collectGarbage();
    malloc_trim(0);
    const double before = residentBytes();
    AnswerWindow window(controller.state, controller.factory);
    window.showEnd();
    StreamedWindow memory;
    memory.shownBytes = residentBytes() - before;
    for (int i = 0; i < streamedSteps; ++i) {
        controller.state.appendQaAnswer(answer.mid(from + i * step, step));
        window.settle();
    }
    memory.streamedBytes = residentBytes() - before;
    return memory;
}

void BM_AnswerWindowMemory(benchmark::State &state)
{
    const int shape = int(state.range(0));
    loadTypes();
    const QString smallText = answerOf(shape, small + streamedSteps * step);
    const QString largeText = answerOf(shape, large + streamedSteps * step);
    StreamedWindow smallWindow;
    StreamedWindow largeWindow;
    double buildSeconds = 0;
    const QByteArray loadBefore = loadAverage();
    for (auto _ : state) {
        smallWindow = windowMemory(smallText, small);
        QElapsedTimer timer;
        timer.start();
        largeWindow = windowMemory(largeText, large);
        buildSeconds = double(timer.nsecsElapsed()) / 1e9;
    }
    constexpr double MiB = 1024 * 1024;
    // The answer's own memory: its text as the controller holds it.
    const double textBytes = double(large) * sizeof(QChar);
    const double ratio = (largeWindow.streamedBytes - smallWindow.streamedBytes) / textBytes;
    const double growth = std::max(smallWindow.growthBytes(), largeWindow.growthBytes());
    state.counters["answer_window_memory_ratio"] = ratio;
    state.counters["stream_growth_MiB"] = growth / MiB;
    state.counters["window_1KB_MiB"] = smallWindow.streamedBytes / MiB;
    state.counters["window_1MB_MiB"] = largeWindow.streamedBytes / MiB;
    state.counters["growth_1KB_MiB"] = smallWindow.growthBytes() / MiB;
    state.counters["growth_1MB_MiB"] = largeWindow.growthBytes() / MiB;
    state.counters["text_1MB_MiB"] = textBytes / MiB;
    state.counters["build_1MB_s"] = buildSeconds;
    std::printf(
        "answer_window_memory_ratio (%s): %.2f (window at 1 KB %.1f MiB, at 1 MB %.1f MiB, text %.1f MiB; "
        "grown over %d steps %.1f MiB at 1 KB, %.1f MiB at 1 MB; built and streamed in %.2f s; load %s / "
        "%s)\n",
        shapeNames[shape], ratio, smallWindow.streamedBytes / MiB, largeWindow.streamedBytes / MiB,
        textBytes / MiB, streamedSteps, smallWindow.growthBytes() / MiB, largeWindow.growthBytes() / MiB,
        buildSeconds, loadBefore.constData(), loadAverage().constData());
}
BENCHMARK(BM_AnswerWindowMemory)->Apply(eachShape);

} // namespace

int main(int argc, char **argv)
{
    // As the program's start-up does.
    keepLargeBlocksApart();
    // Drawn off screen unless a display is asked for.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Statics, as the benchmarks' QML engine is: the settings and texts its views reach go after it.
    static MemoryUserDefaults defaults;
    static MemorySecretStore secrets;
    QGuiApplication app(argc, argv);
    // On an X server, the renderer the program picks there (see X11SceneGraph.h): where OpenGL
    // is only emulated, the program draws in software, and an emulated OpenGL's memory is not
    // the user's.
    if (QGuiApplication::platformName() == QLatin1String("xcb")) {
        X11Connection x11;
        chooseSceneGraph(x11);
    }
    // As the program's start-up does: the checkout's resources in a run from the build tree.
    ResourceLocator::setDefaultRoots(AppPaths::resourceRoots());
    static SharedSettings settings(defaults, secrets);
    return BenchHeadline::run(argc, argv,
               { { "answer_step_ratio", 2 }, { "answer_window_memory_ratio", 2 },
                   { "stream_growth_MiB", 2 } })
        ? 0
        : 1;
}
