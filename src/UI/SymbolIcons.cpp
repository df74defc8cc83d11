#include "SymbolIcons.h"

#include <QJSEngine>
#include <QPainter>
#include <QQmlEngine>
#include <QSvgRenderer>
#include <QUrl>

namespace SymbolIcons {

namespace {
constexpr QSize defaultSize { 24, 24 };
} // namespace

QString providerName()
{
    return QStringLiteral("symbol");
}

const QList<std::pair<QString, QString>> &table()
{
    // Symbol name -> our drawing of it. Every name a view uses must be listed here.
    static const QList<std::pair<QString, QString>> entries = {
        { QStringLiteral("arrow.clockwise"), QStringLiteral("arrow.clockwise.svg") },
        { QStringLiteral("arrow.counterclockwise"), QStringLiteral("arrow.counterclockwise.svg") },
        { QStringLiteral("arrow.triangle.2.circlepath"), QStringLiteral("arrow.triangle.2.circlepath.svg") },
        { QStringLiteral("arrow.up.right.square"), QStringLiteral("arrow.up.right.square.svg") },
        { QStringLiteral("arrowshape.turn.up.left"), QStringLiteral("arrowshape.turn.up.left.svg") },
        { QStringLiteral("arrowshape.turn.up.left.fill"),
            QStringLiteral("arrowshape.turn.up.left.fill.svg") },
        { QStringLiteral("bag.fill"), QStringLiteral("bag.fill.svg") },
        { QStringLiteral("book.pages"), QStringLiteral("book.pages.svg") },
        { QStringLiteral("briefcase"), QStringLiteral("briefcase.svg") },
        { QStringLiteral("bubble.left.and.text.bubble.right"),
            QStringLiteral("bubble.left.and.text.bubble.right.svg") },
        { QStringLiteral("checkmark"), QStringLiteral("checkmark.svg") },
        { QStringLiteral("checkmark.circle.fill"), QStringLiteral("checkmark.circle.fill.svg") },
        { QStringLiteral("checkmark.square.fill"), QStringLiteral("checkmark.square.fill.svg") },
        { QStringLiteral("chevron.down"), QStringLiteral("chevron.down.svg") },
        { QStringLiteral("chevron.right"), QStringLiteral("chevron.right.svg") },
        { QStringLiteral("circle"), QStringLiteral("circle.svg") },
        { QStringLiteral("circle.dotted"), QStringLiteral("circle.dotted.svg") },
        { QStringLiteral("doc.on.doc"), QStringLiteral("doc.on.doc.svg") },
        { QStringLiteral("doc.text"), QStringLiteral("doc.text.svg") },
        { QStringLiteral("ellipsis"), QStringLiteral("ellipsis.svg") },
        { QStringLiteral("envelope.fill"), QStringLiteral("envelope.fill.svg") },
        { QStringLiteral("exclamationmark.circle.fill"), QStringLiteral("exclamationmark.circle.fill.svg") },
        { QStringLiteral("exclamationmark.triangle"), QStringLiteral("exclamationmark.triangle.svg") },
        { QStringLiteral("exclamationmark.triangle.fill"),
            QStringLiteral("exclamationmark.triangle.fill.svg") },
        { QStringLiteral("eye"), QStringLiteral("eye.svg") },
        { QStringLiteral("eye.slash"), QStringLiteral("eye.slash.svg") },
        { QStringLiteral("face.smiling"), QStringLiteral("face.smiling.svg") },
        { QStringLiteral("folder"), QStringLiteral("folder.svg") },
        { QStringLiteral("gearshape"), QStringLiteral("gearshape.svg") },
        { QStringLiteral("gearshape.fill"), QStringLiteral("gearshape.fill.svg") },
        { QStringLiteral("globe"), QStringLiteral("globe.svg") },
        { QStringLiteral("graduationcap.fill"), QStringLiteral("graduationcap.fill.svg") },
        { QStringLiteral("hammer.fill"), QStringLiteral("hammer.fill.svg") },
        { QStringLiteral("hand.tap.fill"), QStringLiteral("hand.tap.fill.svg") },
        { QStringLiteral("headphones"), QStringLiteral("headphones.svg") },
        { QStringLiteral("heart"), QStringLiteral("heart.svg") },
        { QStringLiteral("house.fill"), QStringLiteral("house.fill.svg") },
        { QStringLiteral("info.circle"), QStringLiteral("info.circle.svg") },
        { QStringLiteral("info.circle.fill"), QStringLiteral("info.circle.fill.svg") },
        { QStringLiteral("keyboard"), QStringLiteral("keyboard.svg") },
        { QStringLiteral("line.3.horizontal"), QStringLiteral("line.3.horizontal.svg") },
        { QStringLiteral("lock.shield.fill"), QStringLiteral("lock.shield.fill.svg") },
        { QStringLiteral("magnifyingglass"), QStringLiteral("magnifyingglass.svg") },
        { QStringLiteral("message"), QStringLiteral("message.svg") },
        { QStringLiteral("message.fill"), QStringLiteral("message.fill.svg") },
        { QStringLiteral("mic.fill"), QStringLiteral("mic.fill.svg") },
        { QStringLiteral("note.text"), QStringLiteral("note.text.svg") },
        { QStringLiteral("pencil"), QStringLiteral("pencil.svg") },
        { QStringLiteral("person.2"), QStringLiteral("person.2.svg") },
        { QStringLiteral("person.crop.circle"), QStringLiteral("person.crop.circle.svg") },
        { QStringLiteral("person.fill"), QStringLiteral("person.fill.svg") },
        { QStringLiteral("play.rectangle"), QStringLiteral("play.rectangle.svg") },
        { QStringLiteral("plus.circle"), QStringLiteral("plus.circle.svg") },
        { QStringLiteral("puzzlepiece.extension.fill"), QStringLiteral("puzzlepiece.extension.fill.svg") },
        { QStringLiteral("questionmark.circle"), QStringLiteral("questionmark.circle.svg") },
        { QStringLiteral("questionmark.circle.fill"), QStringLiteral("questionmark.circle.fill.svg") },
        { QStringLiteral("quote.bubble"), QStringLiteral("quote.bubble.svg") },
        { QStringLiteral("rectangle.and.pencil.and.ellipsis"),
            QStringLiteral("rectangle.and.pencil.and.ellipsis.svg") },
        { QStringLiteral("rectangle.portrait.and.arrow.right"),
            QStringLiteral("rectangle.portrait.and.arrow.right.svg") },
        { QStringLiteral("safari"), QStringLiteral("safari.svg") },
        { QStringLiteral("slider.horizontal.3"), QStringLiteral("slider.horizontal.3.svg") },
        { QStringLiteral("sparkles"), QStringLiteral("sparkles.svg") },
        { QStringLiteral("square"), QStringLiteral("square.svg") },
        { QStringLiteral("target"), QStringLiteral("target.svg") },
        { QStringLiteral("text.alignleft"), QStringLiteral("text.alignleft.svg") },
        { QStringLiteral("text.bubble"), QStringLiteral("text.bubble.svg") },
        { QStringLiteral("text.bubble.fill"), QStringLiteral("text.bubble.fill.svg") },
        { QStringLiteral("trash"), QStringLiteral("trash.svg") },
        { QStringLiteral("trash.circle.fill"), QStringLiteral("trash.circle.fill.svg") },
        { QStringLiteral("xmark"), QStringLiteral("xmark.svg") },
    };
    return entries;
}

QString resourcePath(const QString &name)
{
    for (const auto &[symbol, file] : table()) {
        if (symbol == name)
            return QStringLiteral(":/Dictra/UI/icons/") + file;
    }
    return {};
}

QImage render(const QString &name, const QColor &tint, QSize size)
{
    const QString path = resourcePath(name);
    if (path.isEmpty())
        return {};
    QSvgRenderer renderer(path);
    if (!renderer.isValid())
        return {};
    if (!size.isValid() || size.isEmpty())
        size = defaultSize;
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    // Keep the drawing's proportions inside the requested box.
    QSizeF drawn = renderer.defaultSize();
    drawn.scale(size, Qt::KeepAspectRatio);
    const QRectF target(
        QPointF((size.width() - drawn.width()) / 2, (size.height() - drawn.height()) / 2), drawn);
    renderer.render(&painter, target);
    // The drawings are one-colour shapes: paint the tint through their coverage.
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
    if (SymbolIcons::resourcePath(name).isEmpty())
        return {};
    const QString colour = tint.name(QColor::HexArgb).mid(1);
    return QUrl(QStringLiteral("image://") + SymbolIcons::providerName() + QLatin1Char('/') + name
        + QLatin1Char('/') + colour);
}
