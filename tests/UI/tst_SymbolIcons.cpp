#include "TestSupport.h"

#include "Core/Palette.h"
#include "SymbolIcons.h"

#include <QFile>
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
    QVERIFY(!SymbolIcons::table().isEmpty());
    for (const auto &[name, file] : SymbolIcons::table())
        QTest::addRow("%s", qPrintable(name)) << name;
}

void tst_SymbolIcons::everyEntryLoads()
{
    QFETCH(QString, name);
    const QString path = SymbolIcons::resourcePath(name);
    QVERIFY2(QFile::exists(path), qPrintable(path));
    QSvgRenderer renderer(path);
    QVERIFY(renderer.isValid());
    QCOMPARE(renderer.defaultSize(), QSize(24, 24));

    const QColor tint = Palette::accent;
    const QImage image = SymbolIcons::render(name, tint, QSize(48, 48));
    QCOMPARE(image.size(), QSize(48, 48));
    const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
    int covered = 0;
    bool onlyTint = true;
    for (int y = 0; y < argb.height(); ++y) {
        const auto *line = reinterpret_cast<const QRgb *>(argb.constScanLine(y));
        for (int x = 0; x < argb.width(); ++x) {
            if (qAlpha(line[x]) < 250)
                continue;
            ++covered;
            // Fully covered pixels show exactly the tint.
            onlyTint = onlyTint && (line[x] & 0xFFFFFF) == (tint.rgb() & 0xFFFFFF);
        }
    }
    QVERIFY(onlyTint);
    QVERIFY2(covered > 20, qPrintable(QString::number(covered)));
    QVERIFY(covered < argb.width() * argb.height());
}

void tst_SymbolIcons::unknownName()
{
    QVERIFY(SymbolIcons::resourcePath(u"no.such.symbol"_s).isEmpty());
    QVERIFY(SymbolIcons::render(u"no.such.symbol"_s, Qt::red, QSize(16, 16)).isNull());
    QVERIFY(Symbols::shared().source(u"no.such.symbol"_s, Qt::red).isEmpty());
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
    QCOMPARE(known->property("source").toUrl().toString(),
        u"image://symbol/checkmark.circle.fill/"_s + Palette::success.name(QColor::HexArgb).mid(1));

    QObject *unknown = root->findChild<QObject *>(u"unknown"_s);
    QVERIFY(unknown);
    QCOMPARE(unknown->property("status").toInt(), 0 /* Image.Null */);
}

QTEST_MAIN(tst_SymbolIcons)
#include "tst_SymbolIcons.moc"
