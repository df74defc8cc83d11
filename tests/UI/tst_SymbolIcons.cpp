/*
 * Checks that the symbols drawn by the icon table match the SVG files in the source tree, and that
 * names outside the table yield nothing. Each known symbol is drawn at three sizes, once by the
 * table and once by Qt's SVG renderer, and their alpha is compared pixel by pixel. Two further
 * tests cover the image URL built from a name and colour, and a QML icon that loads through such a
 * URL.
 */
#include "TestSupport.h"

#include "Core/Palette.h"
#include "SymbolIcons.h"

#include <QPainter>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QSvgRenderer>
#include <QTest>
#include <QtQml/QQmlExtensionPlugin>

#include <memory>

Q_IMPORT_QML_PLUGIN(DictraPlugin)

using namespace Qt::StringLiterals;

class tst_SymbolIcons : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void everyEntryLoads_data();
    void everyEntryLoads();
    void unknownName();
    void componentDrawsThroughTable();
};

void tst_SymbolIcons::everyEntryLoads_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QSize>("size");
    const QStringList names = SymbolIcons::names();
    // Also keeps an empty table from passing unnoticed.
    QVERIFY(names.contains(u"mic.fill"_s));
    for (const QString &name : names) {
        // The last size is not square, so it also tests that the symbol is centred.
        for (const QSize size : { QSize(16, 16), QSize(48, 48), QSize(64, 40) })
            QTest::addRow("%s %dx%d", qPrintable(name), size.width(), size.height()) << name << size;
    }
}

// Each symbol, drawn from its outline, is its drawing: wherever the SVG renderer covers a pixel
// fully the outline does, wherever it leaves one clear so does the outline, and the edges
// between differ by no more than antialiasing does.
void tst_SymbolIcons::everyEntryLoads()
{
    QFETCH(QString, name);
    QFETCH(QSize, size);
    const QString file = TestSupport::sourceDir() + u"/src/UI/icons/"_s + name + u".svg"_s;
    QSvgRenderer renderer(file);
    QVERIFY2(renderer.isValid(), qPrintable(file));
    QCOMPARE(renderer.defaultSize(), QSize(24, 24));
    QImage drawing(size, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds uninitialised pixels, so it must be cleared before drawing.
    drawing.fill(Qt::transparent);
    {
        // The inner scope ends the painter before the pixels are read.
        QPainter painter(&drawing);
        painter.setRenderHint(QPainter::Antialiasing);
        // The largest centred square: for 64x40 the side is 40, placed 12 pixels from the left and
        // 0 from the top.
        const int side = qMin(size.width(), size.height());
        renderer.render(
            &painter, QRectF((size.width() - side) / 2.0, (size.height() - side) / 2.0, side, side));
    }

    const QColor tint = Palette::accent;
    // This format stores colour not multiplied by alpha, so the colour bits can be compared with
    // the tint directly.
    const QImage image = SymbolIcons::render(name, tint, size).convertToFormat(QImage::Format_ARGB32);
    QCOMPARE(image.size(), size);
    int covered = 0;
    int differing = 0;
    bool anything = false;
    bool onlyTint = true;
    for (int y = 0; y < size.height(); ++y) {
        for (int x = 0; x < size.width(); ++x) {
            const QRgb ours = image.pixel(x, y);
            const int expected = qAlpha(drawing.pixel(x, y));
            const int difference = qAbs(qAlpha(ours) - expected);
            // The outer limits are slightly stricter at full coverage: against 255, an alpha of
            // 159 differs by just 96 but still fails, since 160 is required.
            QVERIFY2(difference <= 96 && (expected != 255 || qAlpha(ours) >= 160)
                    && (expected != 0 || qAlpha(ours) <= 96),
                qPrintable(u"at %1,%2: %3 against %4"_s.arg(x).arg(y).arg(qAlpha(ours)).arg(expected)));
            differing += difference > 32;
            anything = anything || qAlpha(ours) > 0;
            if (qAlpha(ours) < 250)
                continue;
            ++covered;
            // Fully covered pixels show exactly the tint.
            onlyTint = onlyTint && (ours & 0xFFFFFF) == (tint.rgb() & 0xFFFFFF);
        }
    }
    QVERIFY(onlyTint);
    QVERIFY(anything);
    // A symbol that fills the whole image would be a plain block, so some pixel must stay below
    // 250.
    QVERIFY(covered < size.width() * size.height());
    // At most one pixel in 25 may differ by more than 32: for 16x16 that allows 10, as 10 * 25 =
    // 250 fits in 256 and 275 does not.
    QVERIFY2(differing * 25 <= size.width() * size.height(), qPrintable(QString::number(differing)));
}

void tst_SymbolIcons::unknownName()
{
    QVERIFY(!SymbolIcons::isKnown(u"no.such.symbol"_s));
    // The start of a known name is not enough; the whole name must match.
    QVERIFY(!SymbolIcons::isKnown(u"mic"_s));
    QVERIFY(SymbolIcons::isKnown(u"mic.fill"_s));
    QVERIFY(SymbolIcons::render(u"no.such.symbol"_s, Qt::red, QSize(16, 16)).isNull());
    QVERIFY(Symbols::shared().source(u"no.such.symbol"_s, Qt::red).isEmpty());
    // The URL puts alpha first: red 11, green 22, blue 33 and alpha 44 become 44112233.
    QCOMPARE(Symbols::shared().source(u"mic.fill"_s, QColor(0x11, 0x22, 0x33, 0x44)),
        QUrl(u"image://symbol/mic.fill/44112233"_s));
}

void tst_SymbolIcons::componentDrawsThroughTable()
{
    QQmlEngine engine;
    engine.addImportPath(u"qrc:/"_s);
    QQmlComponent component(&engine);
    component.setData(R"(
        import QtQuick
        import Dictra
        Item {
            SymbolIcon { objectName: "known"; name: "checkmark.circle.fill"; color: Colors.success; size: 18 }
            SymbolIcon { objectName: "unknown"; name: "no.such.symbol" }
        }
    )",
        QUrl(u"qrc:/test/Icons.qml"_s));
    std::unique_ptr<QObject> root(component.create());
    QVERIFY2(root, qPrintable(component.errorString()));

    QObject *known = root->findChild<QObject *>(u"known"_s);
    QVERIFY(known);
    QTRY_COMPARE_WITH_TIMEOUT(known->property("status").toInt(), 1 /* Image.Ready */, 10000);
    QCOMPARE(known->property("width").toReal(), 18.0);
    // HexArgb names start with a number sign, which mid(1) drops.
    QCOMPARE(known->property("source").toUrl().toString(),
        u"image://symbol/checkmark.circle.fill/"_s + Palette::success.name(QColor::HexArgb).mid(1));

    QObject *unknown = root->findChild<QObject *>(u"unknown"_s);
    QVERIFY(unknown);
    // Null means that there is no source to load; a load that failed would report Error instead.
    QCOMPARE(unknown->property("status").toInt(), 0 /* Image.Null */);
}

QTEST_MAIN(tst_SymbolIcons)
#include "tst_SymbolIcons.moc"
