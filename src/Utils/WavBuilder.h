#pragma once

#include <QByteArray>

// Frames raw PCM as a WAV clip (the canonical 44-byte header) and takes the header off again.
namespace WavBuilder {

inline constexpr qsizetype HeaderSize = 44;

// The clip: the header for the given format followed by the PCM bytes unchanged. Returns an
// empty array when a header field cannot hold its value (more than 2^32 - 37 data bytes, a
// byte rate beyond 32 bits or a block align beyond 16 bits): a clip with a wrong size would
// be read wrongly by every player.
QByteArray build(const QByteArray &pcmData, quint32 sampleRate, quint16 channels, quint16 bitsPerSample);

// Everything after the first 44 bytes; data of 44 bytes or fewer comes back unchanged. The
// header is not examined.
QByteArray stripHeader(const QByteArray &clip);

} // namespace WavBuilder
