/*
 * Generates a small QML document with one color property for each palette entry, bound to the same
 * name on Colors, and compares what QML reads with the C++ value.
 */
#include "TestSupport.h"

#include "Core/Palette.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QTest>
#include <QtQml/QQmlExtensionPlugin>

#include <memory>

Q_IMPORT_QML_PLUGIN(DictraPlugin)

using namespace Qt::StringLiterals;

class tst_PaletteColors : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void qmlSeesEveryColour();
};

void tst_PaletteColors::qmlSeesEveryColour()
{
    // QtQuick is imported first on purpose: its own Palette type exists beside ours.
    QString qml = u"import QtQuick\nimport Dictra\nQtObject {\n"_s;
    // An entry named accent would add the line "property color accent: Colors.accent", so new
    // palette entries are tested without touching this code.
    for (const auto &[name, colour] : Palette::all())
        qml += u"    property color "_s + name + u": Colors."_s + name + u"\n"_s;
    qml += u"}\n"_s;

    QQmlEngine engine;
    engine.addImportPath(u"qrc:/"_s);
    QQmlComponent component(&engine);
    component.setData(qml.toUtf8(), QUrl(u"qrc:/test/Colours.qml"_s));
    std::unique_ptr<QObject> root(component.create());
    QVERIFY2(root, qPrintable(component.errorString()));
    for (const auto &[name, colour] : Palette::all())
        QCOMPARE(root->property(name.toUtf8().constData()).value<QColor>(), colour);
}

QTEST_MAIN(tst_PaletteColors)
#include "tst_PaletteColors.moc"
