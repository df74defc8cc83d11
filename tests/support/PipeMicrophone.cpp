/*
 * Makes spoken samples with command-line tools, measures their loudness and feeds them to a FIFO.
 * A Writer's thread runs run(), which shares only atomic flags with the owner. The destructor
 * raises the stop flag and joins the thread.
 */
#include "PipeMicrophone.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QtEndian>

#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <unistd.h>

namespace PipeMicrophone {

QString fifoPath()
{
    return qEnvironmentVariable("DICTRA_TEST_MIC_FIFO");
}

QByteArray speech(const QString &text, const QString &workDir)
{
    const QString wav = workDir + QStringLiteral("/speech.wav");
    const QString raw = workDir + QStringLiteral("/speech.raw");
    if (QProcess::execute(QStringLiteral("espeak-ng"), { QStringLiteral("-w"), wav, text }) != 0)
        return {};
    if (QProcess::execute(QStringLiteral("sox"),
            { wav, QStringLiteral("-r"), QStringLiteral("16000"), QStringLiteral("-c"), QStringLiteral("1"),
                QStringLiteral("-b"), QStringLiteral("16"), QStringLiteral("-e"),
                QStringLiteral("signed-integer"), QStringLiteral("-t"), QStringLiteral("raw"), raw })
        != 0)
        return {};
    QFile file(raw);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

double rms(const QByteArray &pcm)
{
    // An odd last byte is ignored: 5 bytes count as 2 samples.
    const qsizetype count = pcm.size() / 2;
    if (count == 0)
        return 0;
    double sum = 0;
    for (qsizetype i = 0; i < count; ++i) {
        const double sample = qFromLittleEndian<qint16>(pcm.constData() + 2 * i);
        sum += sample * sample;
    }
    return std::sqrt(sum / double(count));
}

Writer::Writer(QString path, QByteArray data, bool paced)
    : m_thread(QThread::create(
        [this, path = std::move(path), data = std::move(data), paced] { run(path, data, paced); }))
{
    m_thread->start();
}

Writer::~Writer()
{
    // Must precede the wait; the loop checks it between writes that do not block and 5 ms sleeps.
    m_stop = true;
    m_thread->wait();
}

void Writer::run(const QString &path, const QByteArray &data, bool paced)
{
    constexpr qsizetype BytesPer10Ms = 320; // 16 kHz, 16-bit mono
    QElapsedTimer clock;
    clock.start();
    // Without a reader on the FIFO, a non-blocking open fails at once instead of hanging the
    // thread.
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_NONBLOCK);
    if (fd < 0) {
        m_failed = true;
        m_done = true;
        return;
    }
    qsizetype offset = 0;
    while (!m_stop && offset < data.size()) {
        // The check comes before a write of up to 4096 bytes: after a full first one at 0 ms, the
        // next waits until 120 ms, when 13 * 320 = 4160 exceeds the offset.
        if (paced && offset >= (clock.elapsed() / 10 + 1) * BytesPer10Ms) {
            QThread::msleep(5);
            continue;
        }
        const ssize_t written
            = ::write(fd, data.constData() + offset, size_t(qMin<qsizetype>(4096, data.size() - offset)));
        if (written > 0)
            offset += written;
        else if (written < 0 && errno != EAGAIN && errno != EINTR)
            break;
        else
            QThread::msleep(5); // the pipe is full: the server reads in real time
    }
    ::close(fd);
    // Also reached after a stop or a write error, so it means the thread has finished, not that
    // all data went out.
    m_done = true;
}

} // namespace PipeMicrophone
