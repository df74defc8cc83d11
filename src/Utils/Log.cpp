#include "Log.h"
#include "PeerLog.h"

#include "Utils/TextUtils.h"

#include <QStringEncoder>
#include <QtGlobal>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <pthread.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace {

// How long the writer waits after the first line of a batch for the rest of a burst.
constexpr auto BatchWindow = std::chrono::milliseconds(2);
// Past this many queued bytes a line waits for the output, as a blocking write would: a
// stalled standard output must not let the queue grow without end.
constexpr size_t QueueBound = 1 << 20;
constexpr size_t KeptCapacity = 64 * 1024;
// Start-up writes a few dozen lines before the daily log opens; a run that never opens one
// keeps no more than this.
constexpr size_t EarlyBound = 256 * 1024;

using Clock = std::chrono::steady_clock;

struct State
{
    std::mutex queueMutex;
    // The writer sleeps on this one-shot timer: a line sets it to go off at once, a deferred
    // line within the deferred bound, unless it is set to go off sooner already. Setting a timer
    // wakes nobody, so a deferred line costs its thread no wake of the writer.
    int timer = -1;
    std::optional<Clock::time_point> wakeAt; // when the timer goes off, while it is set
    std::condition_variable linesQueued; // without a timer: the writer waits for a first line
    std::condition_variable queueDrained; // lines wait for room under the bound
    std::string queue;
    // The batch being written; swapped with the queue, so that both keep their capacity and a
    // steady flow of lines allocates nothing.
    std::string batch;
    // The lines logged before the daily log took them.
    std::string early;
    bool keepingEarly = true;
    std::mutex sinkMutex;
    Log::Sink sink;
    // Held while a batch is taken and written, so batches reach the output in order whichever
    // thread writes them.
    std::mutex outputMutex;
    std::once_flag writerStarted;
};

// Never destroyed: the writer thread and the exit handler use it until the process ends.
State &state()
{
    static State *s = new State;
    return *s;
}

QtMessageHandler previousMessageHandler = nullptr;

void writeQueued()
{
    State &s = state();
    std::lock_guard output(s.outputMutex);
    s.batch.clear();
    {
        std::lock_guard lock(s.queueMutex);
        s.batch.swap(s.queue);
        s.wakeAt.reset();
    }
    s.queueDrained.notify_all();
    if (s.batch.empty())
        return;
    std::fwrite(s.batch.data(), 1, s.batch.size(), stdout);
    std::fflush(stdout);
    // A burst's worth of memory is not kept for good.
    if (s.batch.capacity() > KeptCapacity)
        std::string().swap(s.batch);
}

// Lines logged before a Qt message come before it in the output (both reach the day file), and
// a fatal message, which aborts the process, does not take the queued lines with it.
void flushBeforeQtMessage(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    writeQueued();
    if (previousMessageHandler)
        previousMessageHandler(type, context, message);
}

void startWriter()
{
    state().timer = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    std::thread([] {
        pthread_setname_np(pthread_self(), "dictra.log");
        State &s = state();
        for (;;) {
            if (s.timer >= 0) {
                uint64_t expirations = 0;
                while (::read(s.timer, &expirations, sizeof expirations) < 0 && errno == EINTR) { }
            } else {
                std::unique_lock lock(s.queueMutex);
                s.linesQueued.wait(lock, [&s] { return !s.queue.empty(); });
            }
            std::this_thread::sleep_for(BatchWindow);
            writeQueued();
        }
    }).detach();
    std::atexit(writeQueued);
    previousMessageHandler = qInstallMessageHandler(flushBeforeQtMessage);
}

} // namespace

namespace Log {

namespace {
bool isControl(char16_t c)
{
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f))
        return true;
    if (c < 0x61c)
        return false;
    // Line and paragraph separators end a line in many viewers; the bidirectional marks,
    // embeddings and isolates reorder what a reader sees of the rest of the line.
    return c == 0x61c || c == 0x200e || c == 0x200f || (c >= 0x2028 && c <= 0x202e)
        || (c >= 0x2066 && c <= 0x2069);
}

void enqueue(const QString &line, bool deferred = false);
} // namespace

QString escapeControls(const QString &text, bool keepLineFeeds)
{
    const auto needsEscape = [keepLineFeeds](QChar c) {
        return isControl(c.unicode()) && !(keepLineFeeds && c == QLatin1Char('\n'));
    };
    const QChar *begin = text.constData();
    const QChar *end = begin + text.size();
    const QChar *first = std::find_if(begin, end, needsEscape);
    if (first == end)
        return text; // the common case: shared, not copied
    static const char hex[] = "0123456789abcdef";
    QString escaped;
    escaped.reserve(text.size() + 16);
    escaped.append(begin, first - begin);
    for (const QChar *at = first; at != end; ++at) {
        const char16_t c = at->unicode();
        if (!needsEscape(*at)) {
            escaped.append(*at);
        } else if (c == u'\n') {
            escaped.append(QLatin1String("\\n"));
        } else if (c == u'\r') {
            escaped.append(QLatin1String("\\r"));
        } else if (c == u'\t') {
            escaped.append(QLatin1String("\\t"));
        } else if (c <= 0xff) {
            const char code[] = { '\\', 'x', hex[(c >> 4) & 0xf], hex[c & 0xf] };
            escaped.append(QLatin1String(code, 4));
        } else {
            const char code[]
                = { '\\', 'u', hex[(c >> 12) & 0xf], hex[(c >> 8) & 0xf], hex[(c >> 4) & 0xf], hex[c & 0xf] };
            escaped.append(QLatin1String(code, 6));
        }
    }
    return escaped;
}

void write(QStringView tag, const QString &message)
{
    enqueue(QLatin1Char('[') + tag + QLatin1String("] ") + escapeControls(message));
}

void writeDeferred(QStringView tag, const QString &message)
{
    enqueue(QLatin1Char('[') + tag + QLatin1String("] ") + escapeControls(message), true);
}

void writeLine(const QString &line)
{
    enqueue(escapeControls(line, true));
}

QString textLines(const QString &text, QStringView prefix, QStringView firstPrefix)
{
    QString block;
    block.reserve(text.size() + prefix.size() + 16);
    qsizetype from = 0;
    while (true) {
        const qsizetype end = text.indexOf(QLatin1Char('\n'), from);
        if (from > 0)
            block += QLatin1Char('\n');
        block += from == 0 && !firstPrefix.isNull() ? firstPrefix : prefix;
        block += escapeControls(text.sliced(from, (end < 0 ? text.size() : end) - from));
        if (end < 0)
            return block;
        from = end + 1;
    }
}

void writeTextBlock(QStringView tag, const QString &heading, const QString &text)
{
    const QString head = QLatin1Char('[') + tag + QLatin1String("] ");
    const QString indented = head + QLatin1String("  ");
    enqueue(head + escapeControls(heading) + QLatin1Char('\n') + textLines(text, indented));
}

QString peerField(const QString &text)
{
    return escapeControls(Text::peerFieldCut(text));
}

qsizetype lineBytes(QStringView tag, QStringView message)
{
    const auto bytesOf = [](QStringView text) {
        qsizetype bytes = 0;
        for (qsizetype i = 0; i < text.size(); ++i) {
            const char16_t c = text[i].unicode();
            const bool pair
                = QChar::isHighSurrogate(c) && i + 1 < text.size() && text[i + 1].isLowSurrogate();
            if (isControl(c))
                bytes += c == u'\n' || c == u'\r' || c == u'\t' ? 2 : c <= 0xff ? 4 : 6;
            else
                // A lone surrogate counts as much as a replacement character, at least what
                // the encoder makes of it.
                bytes += c < 0x80 ? 1 : c < 0x800 ? 2 : pair ? 4 : 3;
            i += pair ? 1 : 0;
        }
        return bytes;
    };
    // "[" tag "] " message "\n"
    return bytesOf(tag) + bytesOf(message) + 4;
}

namespace {
void enqueue(const QString &line, bool deferred)
{
    State &s = state();
    std::call_once(s.writerStarted, startWriter);
    std::unique_lock lock(s.queueMutex);
    s.queueDrained.wait(lock, [&s] { return s.queue.size() < QueueBound; });
    const bool first = s.queue.empty();
    // Encoded straight into the queue, which keeps its capacity: a line allocates nothing.
    QStringEncoder encoder(QStringEncoder::Utf8);
    const size_t at = s.queue.size();
    s.queue.resize(at + size_t(encoder.requiredSpace(line.size())) + 1);
    char *end = encoder.appendToBuffer(s.queue.data() + at, line);
    *end++ = '\n';
    s.queue.resize(size_t(end - s.queue.data()));
    if (s.keepingEarly) {
        const size_t size = s.queue.size() - at;
        if (s.early.size() + size <= EarlyBound)
            s.early.append(s.queue.data() + at, size);
    }
    if (s.timer < 0) {
        // Only the first line of a batch wakes the writer; the rest join it.
        if (first)
            s.linesQueued.notify_one();
    } else {
        // The writer is woken by the timer: at once for the first line of a batch, within the
        // bound for a deferred one; the rest join the batch.
        const std::chrono::nanoseconds delay
            = deferred ? std::chrono::milliseconds(DeferredBoundMs) : std::chrono::nanoseconds(1);
        const auto due = Clock::now() + delay;
        if (!s.wakeAt || *s.wakeAt > due) {
            s.wakeAt = due;
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(delay);
            const itimerspec once { {}, { time_t(seconds.count()), long((delay - seconds).count()) } };
            ::timerfd_settime(s.timer, 0, &once, nullptr);
        }
    }
    lock.unlock();
    // Outside the queue's lock: a sink may do anything, even cause a Qt message (which writes
    // the queue first).
    std::lock_guard sinkLock(s.sinkMutex);
    if (s.sink)
        s.sink(line);
}
} // namespace

void flush()
{
    writeQueued();
}

std::string takeEarlyLines()
{
    State &s = state();
    std::lock_guard lock(s.queueMutex);
    s.keepingEarly = false;
    return std::exchange(s.early, {});
}

void setSink(Sink sink)
{
    State &s = state();
    std::lock_guard lock(s.sinkMutex);
    s.sink = std::move(sink);
}

} // namespace Log
