#pragma once

#include <QByteArray>
#include <QHash>
#include <QObject>

#include <condition_variable>
#include <mutex>

struct pa_context;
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
    // Connects and waits briefly for the first picture of the server, so the getters answer
    // right away.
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

    static void onState(pa_context *context, void *self);
    static void onSubscription(pa_context *context, int event, quint32 index, void *self);
    static void onServerInfo(pa_context *context, const pa_server_info *info, void *self);
    static void onSourceInfo(pa_context *context, const pa_source_info *info, int eol, void *self);
    void post(void (PulseSourceMonitor::*signal)(const QByteArray &), const QByteArray &name);

    pa_threaded_mainloop *m_loop = nullptr;
    pa_context *m_context = nullptr;

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_ready = false;
    bool m_failed = false;
    bool m_haveServerInfo = false;
    bool m_haveSourceList = false;
    QByteArray m_defaultSource;
    QHash<quint32, Source> m_sources;
};
