/*
 * Builds one icon from six sizes, each drawn afresh as a disc with the white symbol centred on it,
 * rather than scaled from one picture.
 */
#include "TrayIcon.h"

#include "Core/Palette.h"
#include "SymbolIcons.h"

#include <QImage>
#include <QPainter>
#include <QPixmap>

QIcon trayIcon(const QString &symbol)
{
    QIcon icon;
    for (const int size : { 16, 22, 24, 32, 48, 64 }) {
        QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(Palette::accent);
        painter.drawEllipse(image.rect());
        // Size 16 gives a 10 pixel glyph at offset 3. An unknown symbol gives a null image,
        // leaving the bare disc.
        const int glyphSize = size * 5 / 8;
        const QImage glyph = SymbolIcons::render(symbol, Qt::white, QSize(glyphSize, glyphSize));
        painter.drawImage((size - glyph.width()) / 2, (size - glyph.height()) / 2, glyph);
        painter.end();
        icon.addPixmap(QPixmap::fromImage(image));
    }
    return icon;
}
