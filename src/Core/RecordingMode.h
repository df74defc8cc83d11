#pragma once

#include <QString>

#include <optional>

// What a recording is for.
enum class RecordingMode { transcribe, translate, qa, instruction };

namespace RecordingModes {
QString rawValue(RecordingMode mode);
std::optional<RecordingMode> fromRawValue(const QString &raw);
} // namespace RecordingModes
