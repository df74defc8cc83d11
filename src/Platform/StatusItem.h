#pragma once

#include <QList>
#include <QString>

#include <functional>

// The program's icon in the desktop's system tray (the status area) with its menu.
class StatusItem
{
public:
    struct Entry
    {
        QString title; // empty: a separator
        QString key; // the shortcut's key, taken with Ctrl; empty: none
        std::function<void()> action;

        bool isSeparator() const { return title.isEmpty(); }
    };

    virtual ~StatusItem() = default;
    // Whether the desktop shows tray icons at all.
    virtual bool isAvailable() const = 0;
    // Puts the icon (a symbol name, "mic.fill") into the tray with its tooltip and menu,
    // replacing an earlier one. The icon is drawn so that it reads on light and dark panels.
    virtual void show(const QString &symbol, const QString &description, const QList<Entry> &menu) = 0;
    virtual void hide() = 0;
};
