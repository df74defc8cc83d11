#pragma once

#include <QString>
#include <QStringList>
#include <QStringView>

// Log lines that carry text from outside the program: a peer's fields, a model's or a server's
// reply. Everything else about logging is in Log.h.
namespace Log {

// Writes the lines as one block, each behind "[tag] " and escaped as write() escapes a
// message: a heading of ours and the text that follows it on lines of its own, none able to
// pass for a line of another component.
void writeLines(QStringView tag, const QStringList &lines);

// A text a peer chose (an extension's page title, a client name), as it goes into a line: its
// first PeerFieldLimit graphemes, and no more than PeerFieldUnitLimit UTF-16 units (one
// grapheme may carry any number of combining marks), with "…" where it was cut and every
// control escaped. No peer can make a line long or break it.
constexpr qsizetype PeerFieldLimit = 120;
constexpr qsizetype PeerFieldUnitLimit = 4 * PeerFieldLimit;
QString peerField(const QString &text);

} // namespace Log
