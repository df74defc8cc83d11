#pragma once

#include <QColor>
#include <QImage>
#include <QObject>
#include <QQuickImageProvider>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

class QQmlEngine;
class QJSEngine;

// The icons of the views: symbol names (as the views name them, "mic.fill", "xmark", ...)
// drawn from our own one-colour drawings, tinted when drawn. The drawings are SVG files under
// icons/, turned into filled outlines when the program is built (SymbolOutlineData.h): every
// symbol a view uses must have its file there.
namespace SymbolIcons {

// Every symbol's name, sorted.
QStringList names();
bool isKnown(const QString &name);
// The drawing in `tint`, fitted into `size` (24 x 24 when not given); null for an unknown name.
QImage render(const QString &name, const QColor &tint, QSize size);
// The image provider's name: sources read "image://symbol/<name>/<AARRGGBB>".
QString providerName();

} // namespace SymbolIcons

class SymbolImageProvider : public QQuickImageProvider
{
public:
    SymbolImageProvider();
    QImage requestImage(const QString &id, QSize *size, const QSize &requestedSize) override;
};

// QML access to the icon table; SymbolIcon.qml draws through it.
class Symbols : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    static Symbols &shared();
    // Also gives the engine the image provider the icon sources point at.
    static Symbols *create(QQmlEngine *qmlEngine, QJSEngine *jsEngine);
    static void installImageProvider(QQmlEngine *engine);

    // The image source of the symbol in `tint`; empty for an unknown name.
    Q_INVOKABLE QUrl source(const QString &name, const QColor &tint) const;

private:
    // Only shared(): the QML engine must take the one instance from create(), which also
    // installs the image provider.
    Symbols() = default;
};
