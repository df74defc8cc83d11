#pragma once

#include "Overlay/MarkdownBlockModel.h"

#include <QList>
#include <QString>
#include <QStringList>

// What the Markdown tests compare: blocks as lines of text, and long answers made of a unit.
namespace MarkdownText {

using namespace Qt::StringLiterals;

inline const QString kinds[]
    = { u"paragraph"_s, u"heading"_s, u"code"_s, u"quote"_s, u"item"_s, u"table"_s, u"rule"_s };

// One line per block: kind, level, marker and text; a table's rows joined with " | " and " / ".
inline QStringList describe(const QList<MarkdownBlock> &blocks)
{
    QStringList lines;
    for (const MarkdownBlock &block : blocks) {
        QString line = kinds[int(block.kind)] + u' ' + QString::number(block.level);
        if (!block.marker.isEmpty())
            line += u' ' + block.marker;
        if (block.kind == MarkdownBlock::Kind::table) {
            QStringList rows;
            for (const QStringList &row : block.rows)
                rows.append(row.join(u" | "_s));
            line += u": "_s + rows.join(u" / "_s);
        } else {
            line += u": "_s + block.text;
        }
        lines.append(line);
    }
    return lines;
}

// The blocks as one full parse gives them: a block that goes on from the one before is joined to
// it (code by a line break, a table's rows after the rows before, text as it stands).
inline QList<MarkdownBlock> joinPieces(const QList<MarkdownBlock> &blocks)
{
    QList<MarkdownBlock> joined;
    for (const MarkdownBlock &block : blocks) {
        if (block.continues && !joined.isEmpty() && joined.last().kind == block.kind) {
            joined.last().text
                += (block.kind == MarkdownBlock::Kind::codeBlock ? u"\n"_s : QString()) + block.text;
            joined.last().rows += block.rows;
            continue;
        }
        joined.append(block);
        joined.last().continues = false;
    }
    return joined;
}

// `unit` over and over, to at least `bytes` bytes of UTF-8.
inline QString repeated(const QString &unit, qsizetype bytes)
{
    QString text;
    while (text.toUtf8().size() < bytes)
        text += unit;
    return text;
}

} // namespace MarkdownText
