#pragma once

#include <QDateTime>
#include <QString>
#include <QUuid>

#include <optional>

// Text rules shared by every component: lengths and cuts count user-perceived characters
// (grapheme clusters), equality is compared after NFC normalisation, lower-casing never
// depends on the user's locale, dates in stored JSON are strict ISO-8601.
namespace Text {

qsizetype graphemeCount(const QString &text);
// The first n grapheme clusters (all of the text when it has fewer).
QString graphemePrefix(const QString &text, qsizetype n);
// The last n grapheme clusters.
QString graphemeSuffix(const QString &text, qsizetype n);

// The first `graphemes` graphemes of the text, and no more than `units` UTF-16 units (one
// grapheme may carry any number of combining marks), with "…" where it was cut; the text itself
// when it fits.
QString boundedCut(const QString &text, qsizetype graphemes, qsizetype units);

// A text a peer chose (a page title, a client name), wherever it goes: cut at PeerFieldLimit
// graphemes and PeerFieldUnitLimit units.
constexpr qsizetype PeerFieldLimit = 120;
constexpr qsizetype PeerFieldUnitLimit = 4 * PeerFieldLimit;
QString peerFieldCut(const QString &text);

// The body of a context item a web page gave (its selected text, a post, a comment), wherever
// it goes: cut at PageBodyLimit graphemes and PageBodyUnitLimit units. The unit bound is no
// wider than the grapheme bound because of one letter under marks: shaping a cluster takes
// time that grows with the square of its length (some 15 ms for 2000 units, 50 ms for 4000).
constexpr qsizetype PageBodyLimit = 2000;
constexpr qsizetype PageBodyUnitLimit = PageBodyLimit;
QString pageBodyCut(const QString &text);

bool nfcEquals(const QString &a, const QString &b);
QString lower(const QString &text);
// Trims white space and newlines (Unicode) from both ends.
QString trimmed(const QString &text);

// "2025-03-01T09:15:42Z" or with an offset "+08:00"; nothing else (no fractions, no
// date-only forms).
std::optional<QDateTime> parseIso8601(const QString &text);
// UTC, "yyyy-MM-ddTHH:mm:ssZ".
QString formatIso8601(const QDateTime &time);

// Upper-case, 36 characters, no braces.
QString uuidString(const QUuid &uuid);
QString newUuidString();

// Seconds since 2001-01-01 00:00:00 UTC, the reference date of stored session records.
double toReferenceSeconds(const QDateTime &time);
QDateTime fromReferenceSeconds(double seconds);

} // namespace Text
