/*
 * Keeps a live picture of the sound server's default source and source list, and signals changes
 * to it. Callbacks on libpulse's thread write the picture under m_mutex and wake m_changed; the
 * public questions read it under the same mutex through firstPicture, which holds an early asker
 * until the picture is complete, has failed or is overdue. Once the context is ready, onState
 * subscribes and requests both answers; later events request fresh data or remove a source.
 * Signals leave through post, so they are emitted on the object's own thread and not inside a
 * callback.
 */
#include "PulseSourceMonitor.h"

#include "Utils/Log.h"

#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/mainloop-api.h>
#include <pulse/proplist.h>
#include <pulse/subscribe.h>
#include <pulse/thread-mainloop.h>

#include <chrono>

namespace {
const Logger logPulse(u"PulseSourceMonitor");
constexpr auto InitialWait = std::chrono::seconds(3);
} // namespace

// The deadline counts from construction, not from the first question: a caller asking one second
// later waits at most two more.
PulseSourceMonitor::PulseSourceMonitor(QObject *parent)
    : QObject(parent)
    , m_deadline(std::chrono::steady_clock::now() + InitialWait)
{
    m_loop = pa_threaded_mainloop_new();
    if (!m_loop || pa_threaded_mainloop_start(m_loop) < 0) {
        // With no loop running there is no answer to wait for; the flag lets firstPicture return
        // at once.
        m_failed = true;
        return;
    }
    // The context is made and connects on libpulse's thread: the caller goes on at once (a
    // start does not wait for the server's handshake), and the first question waits instead.
    pa_threaded_mainloop_lock(m_loop);
    pa_mainloop_api_once(pa_threaded_mainloop_get_api(m_loop), &PulseSourceMonitor::connectToServer, this);
    pa_threaded_mainloop_unlock(m_loop);
}

PulseSourceMonitor::~PulseSourceMonitor()
{
    if (m_loop) {
        // The callbacks are detached under the loop's lock, so none of them is running meanwhile
        // and disconnecting does not call back into a half-destroyed object. The lock must be
        // released before the stop, which joins a thread that may need it.
        pa_threaded_mainloop_lock(m_loop);
        m_closing = true;
        if (m_context) {
            pa_context_set_state_callback(m_context, nullptr, nullptr);
            pa_context_set_subscribe_callback(m_context, nullptr, nullptr);
            pa_context_disconnect(m_context);
        }
        pa_threaded_mainloop_unlock(m_loop);
        pa_threaded_mainloop_stop(m_loop);
    }
    // Released only after the thread has stopped, and before the loop whose API the context uses.
    if (m_context)
        pa_context_unref(m_context);
    if (m_loop)
        pa_threaded_mainloop_free(m_loop);
}

void PulseSourceMonitor::connectToServer(pa_mainloop_api *api, void *self)
{
    // On libpulse's thread, with its lock held.
    auto *monitor = static_cast<PulseSourceMonitor *>(self);
    // The destructor may have taken the loop's lock before this queued call ran; a context made
    // now would miss its disconnect.
    if (monitor->m_closing)
        return;
    pa_proplist *props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Dictra");
    monitor->m_context = pa_context_new_with_proplist(api, "Dictra", props);
    pa_proplist_free(props);
    if (monitor->m_context) {
        pa_context_set_state_callback(monitor->m_context, &PulseSourceMonitor::onState, monitor);
        // Success only means that the attempt has begun; its outcome arrives in onState. The flag
        // keeps libpulse from starting a server of its own.
        if (pa_context_connect(monitor->m_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0)
            return;
        logPulse(QStringLiteral("No sound server: the default microphone is Qt's choice"));
    }
    // Reached when the context could not be made or the connect failed at once; wakes a caller
    // waiting in firstPicture.
    std::lock_guard lock(monitor->m_mutex);
    monitor->m_failed = true;
    monitor->m_changed.notify_all();
}

// Returns with m_mutex still held, so the caller reads the fields under the same lock that covered
// the wait.
std::unique_lock<std::mutex> PulseSourceMonitor::firstPicture() const
{
    std::unique_lock lock(m_mutex);
    if (!m_ready) {
        m_changed.wait_until(
            lock, m_deadline, [this] { return m_failed || (m_haveServerInfo && m_haveSourceList); });
        // Set after a timeout too, so at most the first wait is paid for and later questions
        // answer from whatever is known.
        m_ready = true;
    }
    return lock;
}

bool PulseSourceMonitor::isConnected() const
{
    const auto lock = firstPicture();
    // A lost connection sets m_failed even after a good start, and PulseAudioInput then falls back
    // to Qt's device list.
    return !m_failed && m_haveServerInfo;
}

QByteArray PulseSourceMonitor::defaultSource() const
{
    const auto lock = firstPicture();
    return m_defaultSource;
}

bool PulseSourceMonitor::hasSource(const QByteArray &name) const
{
    const auto lock = firstPicture();
    // The map is keyed by the server's index, so a name has to be searched for.
    for (const Source &source : m_sources) {
        if (source.name == name)
            return true;
    }
    return false;
}

QByteArray PulseSourceMonitor::sourceBus(const QByteArray &name) const
{
    const auto lock = firstPicture();
    for (const Source &source : m_sources) {
        if (source.name == name)
            return source.bus;
    }
    return {};
}

void PulseSourceMonitor::post(void (PulseSourceMonitor::*signal)(const QByteArray &), const QByteArray &name)
{
    // Called on the libpulse thread; the destructor stops that thread before the object goes.
    QMetaObject::invokeMethod(
        this,
        [this, signal, name] {
            Q_EMIT(this->*signal)
            (name);
        },
        Qt::QueuedConnection);
}

void PulseSourceMonitor::onState(pa_context *context, void *self)
{
    auto *monitor = static_cast<PulseSourceMonitor *>(self);
    switch (pa_context_get_state(context)) {
    case PA_CONTEXT_READY:
        pa_context_set_subscribe_callback(
            context,
            [](pa_context *c, pa_subscription_event_type_t t, uint32_t idx, void *s) {
                onSubscription(c, int(t), idx, s);
            },
            monitor);
        // Subscribing comes before the two requests, so a change made while they are being
        // answered still raises an event.
        pa_operation_unref(pa_context_subscribe(context,
            pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SOURCE), nullptr,
            nullptr));
        pa_operation_unref(pa_context_get_server_info(context, &PulseSourceMonitor::onServerInfo, monitor));
        pa_operation_unref(
            pa_context_get_source_info_list(context, &PulseSourceMonitor::onSourceInfo, monitor));
        break;
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED: {
        std::lock_guard lock(monitor->m_mutex);
        // Ends the wait in firstPicture early and turns isConnected false.
        monitor->m_failed = true;
        monitor->m_changed.notify_all();
        break;
    }
    default:
        break;
    }
}

void PulseSourceMonitor::onSubscription(pa_context *context, int event, quint32 index, void *self)
{
    auto *monitor = static_cast<PulseSourceMonitor *>(self);
    const int facility = event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const int type = event & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
        pa_operation_unref(pa_context_get_server_info(context, &PulseSourceMonitor::onServerInfo, monitor));
    } else if (facility == PA_SUBSCRIPTION_EVENT_SOURCE) {
        if (type == PA_SUBSCRIPTION_EVENT_REMOVE) {
            QByteArray name;
            {
                std::lock_guard lock(monitor->m_mutex);
                // A removal event carries only the index, so the name comes from the stored entry.
                // An index not in the map yields an empty name, and no signal is sent.
                name = monitor->m_sources.take(index).name;
            }
            if (!name.isEmpty())
                monitor->post(&PulseSourceMonitor::sourceRemoved, name);
        } else {
            // New and changed sources take the same path: onSourceInfo compares the answer with
            // the stored entry.
            pa_operation_unref(pa_context_get_source_info_by_index(
                context, index, &PulseSourceMonitor::onSourceInfo, monitor));
        }
    }
}

void PulseSourceMonitor::onServerInfo(pa_context *, const pa_server_info *info, void *self)
{
    auto *monitor = static_cast<PulseSourceMonitor *>(self);
    const QByteArray name
        = info && info->default_source_name ? QByteArray(info->default_source_name) : QByteArray();
    bool changed;
    bool announce;
    {
        std::lock_guard lock(monitor->m_mutex);
        // For example, a first answer arriving after a question has timed out is announced, since
        // that caller was given an empty name.
        changed = monitor->m_defaultSource != name;
        // The first answer is no change, unless somebody has asked (and been told none) before it.
        announce = monitor->m_ready || monitor->m_haveServerInfo;
        monitor->m_defaultSource = name;
        monitor->m_haveServerInfo = true;
        monitor->m_changed.notify_all();
    }
    if (changed && announce)
        monitor->post(&PulseSourceMonitor::defaultSourceChanged, name);
}

void PulseSourceMonitor::onSourceInfo(pa_context *, const pa_source_info *info, int eol, void *self)
{
    auto *monitor = static_cast<PulseSourceMonitor *>(self);
    // A list arrives as one call per source and then a closing call without one; an error also
    // ends it, so a waiting caller is released either way.
    if (eol != 0 || !info) {
        std::lock_guard lock(monitor->m_mutex);
        monitor->m_haveSourceList = true;
        monitor->m_changed.notify_all();
        return;
    }
    Source source;
    source.name = QByteArray(info->name);
    const char *bus = pa_proplist_gets(info->proplist, PA_PROP_DEVICE_BUS);
    source.bus = bus ? QByteArray(bus) : QByteArray();
    source.rate = info->sample_spec.rate;
    source.channels = info->sample_spec.channels;
    bool formatChanged = false;
    {
        std::lock_guard lock(monitor->m_mutex);
        const auto it = monitor->m_sources.constFind(info->index);
        // Only a known index that still has the same name can change format: 48000 Hz becoming
        // 44100 Hz signals, while a source seen for the first time does not.
        formatChanged = it != monitor->m_sources.cend() && it->name == source.name
            && (it->rate != source.rate || it->channels != source.channels);
        // Adds the source or replaces its old entry, which is why the comparison comes first.
        monitor->m_sources.insert(info->index, source);
    }
    if (formatChanged)
        monitor->post(&PulseSourceMonitor::sourceFormatChanged, source.name);
}
