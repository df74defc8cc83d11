#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

// The desktop clipboard (and the primary selection), with a counter that moves at every change.
class Clipboard
{
public:
    // Every format the clipboard offers, in order, with its data.
    using Snapshot = QList<QPair<QString, QByteArray>>;

    virtual ~Clipboard() = default;

    virtual quint64 changeCount() const = 0;
    virtual Snapshot snapshot() = 0;
    // Puts the formats back (an empty snapshot leaves the clipboard empty).
    virtual void restore(const Snapshot &snapshot) = 0;
    virtual void setText(const QString &text) = 0;
    // Whether another application has fetched the text set last. The X11 clipboard hands data
    // over only when the pasting application asks for it, which can come after the keystroke.
    virtual bool textWasRead() const { return true; }
    // The plain text, empty when there is none.
    virtual QString text() = 0;
    // The text of the primary selection, and the process that owns it (0 when unknown).
    virtual QString selectionText() = 0;
    virtual qint64 selectionOwnerPid() = 0;
};
