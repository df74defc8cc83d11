#pragma once

#include "Utils/TextUtils.h"

#include <QString>
#include <QStringList>
#include <QStringView>

// Log lines that carry text from outside the program: a peer's fields, a model's or a server's
// reply. Everything else about logging is in Log.h.
namespace Log {

// Text from outside (a model's reply, a server's page, a prompt that holds them) as lines of a
// block for writeLine(): split at its line feeds, every line behind `prefix` (the first behind
// `firstPrefix` when one is given) with its controls spelled out. The text keeps its lines;
// each carries the tag in the prefix, and the prefix tells them from the block's own lines.
QString textLines(const QString &text, QStringView prefix, QStringView firstPrefix = {});

// Writes a heading of ours, "[tag] heading", and below it the text from outside line by line,
// each behind "[tag]   ": indented, so that no line of the text passes for a heading.
void writeTextBlock(QStringView tag, const QString &heading, const QString &text);

// A text a peer chose (an extension's page title, a client name), as it goes into a line: cut
// as Text::peerFieldCut() cuts it, and every control escaped. No peer can make a line long or
// break it.
constexpr qsizetype PeerFieldLimit = Text::PeerFieldLimit;
constexpr qsizetype PeerFieldUnitLimit = Text::PeerFieldUnitLimit;
QString peerField(const QString &text);

// The bytes write(tag, message) adds to the log: the line in UTF-8 with its controls spelled
// out, and its line end (a lone surrogate counts as three). Budgets for peers' lines count these.
qsizetype lineBytes(QStringView tag, QStringView message);

} // namespace Log
