#pragma once

#include <QByteArray>
#include <QHash>
#include <QObject>

#include <chrono>
#include <condition_variable>
#include <mutex>

struct pa_context;
struct pa_mainloop_api;
struct pa_threaded_mainloop;
struct pa_server_info;
struct pa_source_info;

// Follows the sound server's default source and the sources' properties through libpulse
// (PulseAudio, or PipeWire's pulse server). Qt's own device list does not know which source
// the server considers the default, nor a source's bus. Signals arrive on the monitor's
// thread; the getters are safe from any thread.
class PulseSourceMonitor : public QObject
{
    Q_OBJECT
public:
    // Starts connecting and returns at once. The first question waits for the server's first
    // picture, at most a few seconds from here, so that the answers are the server's.
    explicit PulseSourceMonitor(QObject *parent = nullptr);
    ~PulseSourceMonitor() override;

    bool isConnected() const;
    // The server's default source name; empty when unknown.
    QByteArray defaultSource() const;
    bool hasSource(const QByteArray &name) const;
    // The source's "device.bus" property ("bluetooth", "usb", "pci", ...); empty when unknown.
    QByteArray sourceBus(const QByteArray &name) const;

Q_SIGNALS:
    void defaultSourceChanged(const QByteArray &name);
    void sourceRemoved(const QByteArray &name);
    // The source's sample rate or channel count changed.
    void sourceFormatChanged(const QByteArray &name);

private:
    struct Source
    {
        QByteArray name;
        QByteArray bus;
        quint32 rate = 0;
        quint8 channels = 0;
    };

    static void connectToServer(pa_mainloop_api *api, void *self);
    static void onState(pa_context *context, void *self);
    static void onSubscription(pa_context *context, int event, quint32 index, void *self);
    static void onServerInfo(pa_context *context, const pa_server_info *info, void *self);
    static void onSourceInfo(pa_context *context, const pa_source_info *info, int eol, void *self);
    void post(void (PulseSourceMonitor::*signal)(const QByteArray &), const QByteArray &name);
    // The state lock, once the first picture is in (or the wait for it is over).
    std::unique_lock<std::mutex> firstPicture() const;

    pa_threaded_mainloop *m_loop = nullptr;
    pa_context *m_context = nullptr;
    bool m_closing = false; // under libpulse's lock
    const std::chrono::steady_clock::time_point m_deadline;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    mutable bool m_ready = false; // the first picture is in, or no longer waited for
    bool m_failed = false;
    bool m_haveServerInfo = false;
    bool m_haveSourceList = false;
    QByteArray m_defaultSource;
    QHash<quint32, Source> m_sources;
};
