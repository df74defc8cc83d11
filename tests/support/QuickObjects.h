#pragma once

#include <QList>
#include <QObject>
#include <QQuickItem>
#include <QQuickWindow>

// Every object under root, through object children and visual children (delegates of a
// repeater have no object parent), each once.
namespace QuickObjects {

inline void collect(QObject *object, QList<QObject *> &out)
{
    if (out.contains(object))
        return;
    out.append(object);
    for (QObject *child : object->children())
        collect(child, out);
    if (auto *item = qobject_cast<QQuickItem *>(object))
        for (QQuickItem *child : item->childItems())
            collect(child, out);
    if (auto *window = qobject_cast<QQuickWindow *>(object))
        collect(window->contentItem(), out);
}

inline QList<QObject *> all(QObject *root)
{
    QList<QObject *> out;
    collect(root, out);
    return out;
}

} // namespace QuickObjects
