/*
 * Draws named icons from the outline tables and serves them to QML as tinted images.
 * Symbols::source() turns a name and colour into an image URL; the engine hands the part after the
 * provider name to requestImage(), which splits it again and calls render(). That finds the name
 * by binary search, fills the shapes and colours them. The engine needs the provider before such a
 * URL can load, so create() installs it before handing out the shared instance.
 */
#include "SymbolIcons.h"

#include "SymbolOutlineData.h"

#include <QJSEngine>
#include <QPainter>
#include <QPainterPath>
#include <QQmlEngine>
#include <QUrl>

#include <algorithm>

namespace SymbolIcons {

namespace {

constexpr QSize defaultSize { 24, 24 };

// The index of the symbol's drawing in the outline data; -1 for an unknown name.
int indexOf(const QString &name)
{
    const QByteArray key = name.toLatin1();
    const auto *const begin = SymbolOutlineData::names;
    const auto *const end = begin + SymbolOutlineData::symbolCount;
    // The search relies on names[] being in byte order. It stops at the first entry not less than
    // the key, which may be another name, hence the equality test below.
    const auto *const found = std::lower_bound(begin, end, key,
        [](const char *entry, const QByteArray &wanted) { return wanted.compare(entry) > 0; });
    return found != end && key == *found ? int(found - begin) : -1;
}

QPainterPath outline(const SymbolOutlineData::Shape &shape)
{
    using namespace SymbolOutlineData;
    // Points are stored as whole steps: 12288 / 1024 = 12, the middle of the box.
    const auto at = [](unsigned int i) { return QPointF(points[i].x, points[i].y) / Steps; };
    QPainterPath path;
    path.setFillRule(shape.winding ? Qt::WindingFill : Qt::OddEvenFill);
    for (unsigned int i = shape.firstElement; i < shape.endElement; ++i) {
        switch (kinds[i]) {
        case QPainterPath::MoveToElement:
            path.moveTo(at(i));
            break;
        case QPainterPath::LineToElement:
            path.lineTo(at(i));
            break;
        case QPainterPath::CurveToElement:
            // A curve at element 5 uses points 5, 6 and 7; the skip and the loop's own step then
            // lead to 8. One cut off by the shape's end is dropped.
            if (i + 2 < shape.endElement) {
                path.cubicTo(at(i), at(i + 1), at(i + 2));
                i += 2;
            }
            break;
        default:
            break;
        }
    }
    return path;
}

} // namespace

QString providerName()
{
    return QStringLiteral("symbol");
}

QStringList names()
{
    QStringList all;
    for (int i = 0; i < SymbolOutlineData::symbolCount; ++i)
        all.append(QString::fromLatin1(SymbolOutlineData::names[i]));
    return all;
}

bool isKnown(const QString &name)
{
    return indexOf(name) >= 0;
}

QImage render(const QString &name, const QColor &tint, QSize size)
{
    const int index = indexOf(name);
    if (index < 0)
        return {};
    // One zero or negative side is enough for the default: 32 x 0 gives 24 x 24.
    if (!size.isValid() || size.isEmpty())
        size = defaultSize;
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    // The square drawing, centred in the requested box at its largest.
    const qreal side = qMin(size.width(), size.height());
    // Moved before scaling, so the offset is in pixels: a 40 x 24 box gives side 24 and offset (8,
    // 0).
    painter.translate((size.width() - side) / 2, (size.height() - side) / 2);
    painter.scale(side / SymbolOutlineData::BoxSide, side / SymbolOutlineData::BoxSide);
    const SymbolOutlineData::Symbol &symbol = SymbolOutlineData::symbols[index];
    for (unsigned int shape = symbol.firstShape; shape < symbol.endShape; ++shape)
        painter.fillPath(outline(SymbolOutlineData::shapes[shape]), Qt::black);
    // The drawings are one-colour shapes: paint the tint through their coverage.
    painter.resetTransform();
    // SourceIn multiplies the tint by the alpha already there, so the black above never shows and
    // untouched pixels stay transparent.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(image.rect(), tint);
    painter.end();
    return image;
}

} // namespace SymbolIcons

SymbolImageProvider::SymbolImageProvider()
    : QQuickImageProvider(QQuickImageProvider::Image)
{ }

QImage SymbolImageProvider::requestImage(const QString &id, QSize *size, const QSize &requestedSize)
{
    // id = "<symbol name>/<AARRGGBB>"
    const qsizetype slash = id.lastIndexOf(QLatin1Char('/'));
    const QString name = slash < 0 ? id : id.left(slash);
    QColor tint(Qt::black);
    if (slash >= 0) {
        // "mic.fill/FFFF0000" gives "#FFFF0000", opaque red. Unreadable digits leave the tint
        // black.
        const QColor parsed(QLatin1Char('#') + id.mid(slash + 1));
        if (parsed.isValid())
            tint = parsed;
    }
    QImage image = SymbolIcons::render(name, tint, requestedSize);
    if (size)
        *size = image.size();
    return image;
}

Symbols &Symbols::shared()
{
    static Symbols *instance = new Symbols;
    return *instance;
}

Symbols *Symbols::create(QQmlEngine *qmlEngine, QJSEngine *)
{
    installImageProvider(qmlEngine);
    Symbols *instance = &shared();
    // Without this the engine would delete the singleton at its end and leave shared() dangling.
    QJSEngine::setObjectOwnership(instance, QJSEngine::CppOwnership);
    return instance;
}

void Symbols::installImageProvider(QQmlEngine *engine)
{
    if (engine && !engine->imageProvider(SymbolIcons::providerName()))
        engine->addImageProvider(SymbolIcons::providerName(), new SymbolImageProvider);
}

QUrl Symbols::source(const QString &name, const QColor &tint) const
{
    if (!SymbolIcons::isKnown(name))
        return {};
    // The "#" is cut off because it would start the URL's fragment.
    const QString colour = tint.name(QColor::HexArgb).mid(1);
    return QUrl(QStringLiteral("image://") + SymbolIcons::providerName() + QLatin1Char('/') + name
        + QLatin1Char('/') + colour);
}
