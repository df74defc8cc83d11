// The question-answer window as the user has it: the real view in its window, fed a streaming
// answer, for the shapes of answer whose cost once grew with their length.
//
// answer_step_ratio: one 50-byte step of the answer with the frame that shows it, at 1 MB over
// the same at 1 KB (goal <= 2). Each side is the median of rounds of 100 steps; the lowest and
// highest ratio of one round's pair are given as its spread.
// answer_window_memory_ratio: the heap that building the window for a 1 MB answer takes beyond
// what it takes for a 1 KB one, over the 1 MB answer's own memory (goal <= 2); the window's
// cost at 1 KB is the fixed bound beside it (window_1KB_KiB).

#include "App/Dictation/AppState.h"
#include "Core/SettingsStore.h"
#include "Overlay/QmlFloatingWindows.h"
#include "Platform/AppPaths.h"
#include "Platform/Fake/FakeDesktop.h"
#include "Platform/Fake/FakeFloatingWindowSupport.h"
#include "Platform/SecretStore.h"
#include "Platform/UserDefaults.h"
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

// Small blocks in use and the large ones malloc maps on their own.
size_t heapInUse()
{
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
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

    // Until the view has taken the change in: delegates, layout and a rendered frame.
    void settle()
    {
        QCoreApplication::processEvents();
        m_view->grabWindow();
        QCoreApplication::processEvents();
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

// The heap a window takes from its building to its first frame, for an answer already there.
size_t windowHeap(const QString &answer)
{
    Controller controller;
    controller.state.setQaAnswer(answer);
    malloc_trim(0);
    const size_t before = heapInUse();
    AnswerWindow window(controller.state, controller.factory);
    window.settle();
    return heapInUse() - before;
}

void BM_AnswerWindowMemory(benchmark::State &state)
{
    const int shape = int(state.range(0));
    loadTypes();
    const QString smallText = answerOf(shape, small);
    const QString largeText = answerOf(shape, large);
    size_t smallHeap = 0;
    size_t largeHeap = 0;
    double buildSeconds = 0;
    for (auto _ : state) {
        smallHeap = windowHeap(smallText);
        QElapsedTimer timer;
        timer.start();
        largeHeap = windowHeap(largeText);
        buildSeconds = double(timer.nsecsElapsed()) / 1e9;
    }
    // The answer's own memory: its text as the controller holds it.
    const double textBytes = double(largeText.size()) * sizeof(QChar);
    const double ratio = (double(largeHeap) - double(smallHeap)) / textBytes;
    state.counters["answer_window_memory_ratio"] = ratio;
    state.counters["window_1KB_KiB"] = double(smallHeap) / 1024;
    state.counters["window_1MB_KiB"] = double(largeHeap) / 1024;
    state.counters["text_1MB_KiB"] = textBytes / 1024;
    state.counters["build_1MB_s"] = buildSeconds;
    std::printf(
        "answer_window_memory_ratio (%s): %.2f (window at 1 KB %.0f KiB, at 1 MB %.0f KiB, text %.0f KiB; "
        "built in %.2f s)\n",
        shapeNames[shape], ratio, double(smallHeap) / 1024, double(largeHeap) / 1024, textBytes / 1024,
        buildSeconds);
}
BENCHMARK(BM_AnswerWindowMemory)->Apply(eachShape);

} // namespace

int main(int argc, char **argv)
{
    // Drawn off screen unless a display is asked for.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    MemoryUserDefaults defaults;
    MemorySecretStore secrets;
    UserDefaults::install(&defaults);
    SecretStore::install(&secrets);
    QGuiApplication app(argc, argv);
    // As the program's start-up does: the checkout's resources in a run from the build tree.
    ResourceLocator::setDefaultRoots(AppPaths::resourceRoots());
    return BenchHeadline::run(argc, argv, { { "answer_step_ratio", 2 }, { "answer_window_memory_ratio", 2 } })
        ? 0
        : 1;
}
