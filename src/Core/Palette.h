#pragma once

#include <QColor>
#include <QList>
#include <QString>

#include <utility>

// The colours of the one dark theme every window is drawn in, by name. The white-based colours
// are white with the opacity applied; the processing colours are the accent with its opacity.
namespace Palette {

// clang-format off
inline const QColor appBackground{0x1A, 0x1A, 0x2E};
inline const QColor accent{0x63, 0x66, 0xF1};
inline const QColor accentLight{0xA5, 0xB4, 0xFC};
inline const QColor textPrimary{0xE0, 0xE0, 0xE0};
inline const QColor textSecondary{0xAA, 0xAA, 0xAA};
inline const QColor textTertiary{0x66, 0x66, 0x66};
inline const QColor textHint{0x88, 0x88, 0x88};
inline const QColor success{0x4A, 0xDE, 0x80};
inline const QColor error{0xEF, 0x44, 0x44};
inline const QColor errorLight{0xF8, 0x71, 0x71};
inline const QColor warning{0xF5, 0x9E, 0x0B};
inline const QColor sectionHeading{0xA0, 0xA0, 0xFF};
inline const QColor purple{0x8B, 0x5C, 0xF6};
inline const QColor borderDefault = QColor::fromRgbF(1, 1, 1, 0.08f);
inline const QColor borderMedium = QColor::fromRgbF(1, 1, 1, 0.1f);
inline const QColor borderStrong = QColor::fromRgbF(1, 1, 1, 0.15f);
inline const QColor surfaceLight = QColor::fromRgbF(1, 1, 1, 0.05f);
inline const QColor surfaceHover = QColor::fromRgbF(1, 1, 1, 0.1f);
inline const QColor surfaceDark = QColor::fromRgbF(0x1E / 255.f, 0x1E / 255.f, 0x1E / 255.f, 0.92f);
inline const QColor processingBg = QColor::fromRgbF(accent.redF(), accent.greenF(), accent.blueF(), 0.1f);
inline const QColor processingBorder = QColor::fromRgbF(accent.redF(), accent.greenF(), accent.blueF(), 0.3f);
inline const QColor barColor{0x99, 0x99, 0x99};
// clang-format on

// Every colour with its name, in table order.
const QList<std::pair<QString, QColor>> &all();

} // namespace Palette
