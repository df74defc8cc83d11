#pragma once

#include <QByteArray>
#include <QString>
#include <QThread>

#include <atomic>
#include <memory>

// The test microphone of run-test.sh --pulse: PulseAudio's pipe source reading raw 16 kHz mono
// s16le from the FIFO in $DICTRA_TEST_MIC_FIFO.
namespace PipeMicrophone {

// The FIFO's path; empty outside a --pulse run.
QString fifoPath();
// `text` spoken by espeak-ng in the pipe source's format; empty when espeak-ng or sox fail.
QByteArray speech(const QString &text, const QString &workDir);
// Root mean square of s16le samples.
double rms(const QByteArray &pcm);

// Writes samples into the FIFO as the server takes them, on a thread of its own, until all are
// written or it is destroyed. The pipe source reads as fast as it is fed: `paced` writes them
// at the speed they would be spoken (16 kHz), as a real microphone delivers them.
class Writer
{
public:
    Writer(QString path, QByteArray data, bool paced = false);
    ~Writer();
    bool isDone() const { return m_done; }
    bool failed() const { return m_failed; }

private:
    void run(const QString &path, const QByteArray &data, bool paced);
    std::unique_ptr<QThread> m_thread;
    std::atomic_bool m_stop { false };
    std::atomic_bool m_done { false };
    std::atomic_bool m_failed { false };
};

} // namespace PipeMicrophone
