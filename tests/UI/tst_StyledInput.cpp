#include "TestSupport.h"

#include "Core/Palette.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QTest>
#include <QtQml/QQmlExtensionPlugin>

#include <memory>

Q_IMPORT_QML_PLUGIN(DictraPlugin)

using namespace Qt::StringLiterals;

class tst_StyledInput : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void loadsWithItsLook();
};

void tst_StyledInput::loadsWithItsLook()
{
    // Catches a missing controls module at run time as well as a broken file.
    QQmlEngine engine;
    engine.addImportPath(u"qrc:/"_s);
    QQmlComponent component(&engine);
    component.setData("import QtQuick\nimport Dictra\nStyledInput { echoMode: TextInput.Password }\n",
        QUrl(u"qrc:/test/Input.qml"_s));
    std::unique_ptr<QObject> field(component.create());
    QVERIFY2(field, qPrintable(component.errorString()));
    QCOMPARE(field->property("color").value<QColor>(), Palette::textPrimary);
    QCOMPARE(field->property("leftPadding").toReal(), 12.0);
    QCOMPARE(field->property("topPadding").toReal(), 8.0);
    auto *background = field->property("background").value<QObject *>();
    QVERIFY(background);
    QCOMPARE(background->property("color").value<QColor>(), Palette::surfaceLight);
}

QTEST_MAIN(tst_StyledInput)
#include "tst_StyledInput.moc"
