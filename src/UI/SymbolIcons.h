#pragma once

#include <QColor>
#include <QImage>
#include <QList>
#include <QObject>
#include <QQuickImageProvider>
#include <QString>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

#include <utility>

class QQmlEngine;
class QJSEngine;

// The icons of the views: symbol names (as the views name them, "mic.fill", "xmark", ...)
// mapped to our own one-colour SVG drawings, tinted when drawn.
namespace SymbolIcons {

// Symbol name -> file name under the module's icons folder.
const QList<std::pair<QString, QString>> &table();
// The resource path of the symbol's drawing; empty for an unknown name.
QString resourcePath(const QString &name);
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
