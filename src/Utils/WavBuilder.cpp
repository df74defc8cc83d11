/*
 * Builds a WAV clip by appending the header fields in their fixed order and then the samples, and
 * cuts that header off again by length alone. Multi-byte fields go through two helpers that write
 * little-endian whatever the host's byte order.
 */
#include "WavBuilder.h"

#include <QtEndian>

namespace WavBuilder {

namespace {
void append32(QByteArray &out, quint32 value)
{
    char bytes[4];
    qToLittleEndian(value, bytes);
    out.append(bytes, 4);
}

void append16(QByteArray &out, quint16 value)
{
    char bytes[2];
    qToLittleEndian(value, bytes);
    out.append(bytes, 2);
}
} // namespace

QByteArray build(const QByteArray &pcmData, quint32 sampleRate, quint16 channels, quint16 bitsPerSample)
{
    const quint64 dataSize = quint64(pcmData.size());
    const quint64 bytesPerSample = bitsPerSample / 8;
    const quint64 byteRate = quint64(sampleRate) * channels * bytesPerSample;
    const quint64 blockAlign = quint64(channels) * bytesPerSample;
    // The sums are made in 64 bits so that a value too large is seen here and not wrapped by the
    // casts below. For 16000 Hz, one channel and 16 bits, the byte rate is 32000 and the block
    // align 2.
    if (dataSize + 36 > 0xFFFFFFFFull || byteRate > 0xFFFFFFFFull || blockAlign > 0xFFFFull)
        return {};

    QByteArray out;
    out.reserve(HeaderSize + pcmData.size());
    out.append("RIFF", 4);
    append32(out, quint32(36 + dataSize));
    out.append("WAVE", 4);
    out.append("fmt ", 4);
    append32(out, 16);
    append16(out, 1);
    append16(out, channels);
    append32(out, sampleRate);
    append32(out, quint32(byteRate));
    append16(out, quint16(blockAlign));
    append16(out, bitsPerSample);
    out.append("data", 4);
    append32(out, quint32(dataSize));
    out.append(pcmData);
    return out;
}

QByteArray stripHeader(const QByteArray &clip)
{
    if (clip.size() <= HeaderSize)
        return clip;
    return clip.mid(HeaderSize);
}

} // namespace WavBuilder
