/*
 * Maps recording modes to fixed strings and back; fromRawValue searches through rawValue, so each
 * string is spelled once.
 */
#include "RecordingMode.h"

namespace RecordingModes {

QString rawValue(RecordingMode mode)
{
    switch (mode) {
    case RecordingMode::transcribe:
        return QStringLiteral("transcribe");
    case RecordingMode::translate:
        return QStringLiteral("translate");
    case RecordingMode::qa:
        return QStringLiteral("qa");
    case RecordingMode::instruction:
        return QStringLiteral("instruction");
    }
    return {};
}

std::optional<RecordingMode> fromRawValue(const QString &raw)
{
    // A mode left out of this list cannot be read back. The match is exact, case included.
    for (auto mode : { RecordingMode::transcribe, RecordingMode::translate, RecordingMode::qa,
             RecordingMode::instruction })
        if (rawValue(mode) == raw)
            return mode;
    return std::nullopt;
}

} // namespace RecordingModes
