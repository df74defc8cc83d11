#include "TestSupport.h"

#include "Core/Palette.h"

#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QStyleHints>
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
    void caretBlinksWhileTypingThenRestsLit();
};

void tst_StyledInput::loadsWithItsLook()
{
    // Catches a broken file, or a type it uses that is missing at run time.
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

// A focused field blinks its caret, so its window keeps drawing; a while after the last key
// the caret stays lit and the window draws nothing more until the user types again.
void tst_StyledInput::caretBlinksWhileTypingThenRestsLit()
{
    QQmlEngine engine;
    engine.addImportPath(u"qrc:/"_s);
    QQmlComponent component(&engine);
    component.setData("import QtQuick\nimport Dictra\n"
                      "Window {\n"
                      "    width: 240; height: 60; visible: true; color: \"black\"\n"
                      "    StyledInput { objectName: \"field\"; anchors.fill: parent; text: \"abc\" }\n"
                      "}\n",
        QUrl(u"qrc:/test/CaretWindow.qml"_s));
    std::unique_ptr<QObject> root(component.create());
    auto *window = qobject_cast<QQuickWindow *>(root.get());
    QVERIFY2(window, qPrintable(component.errorString()));
    auto *field = window->findChild<QQuickItem *>(u"field"_s);
    QVERIFY(field);
    window->requestActivate();
    QVERIFY(QTest::qWaitForWindowExposed(window));
    field->forceActiveFocus();
    QTRY_VERIFY_WITH_TIMEOUT(field->property("cursorVisible").toBool(), 10000);
    // The field's own caret, made to rest sooner than its ten seconds.
    QQuickItem *caret = nullptr;
    for (QQuickItem *child : field->childItems()) {
        if (child->property("blinkSpanMs").isValid())
            caret = child;
    }
    QVERIFY(caret);
    QCOMPARE(caret->property("blinkSpanMs").toInt(), 10000);
    caret->setProperty("blinkSpanMs", 2500);

    int frames = 0;
    connect(window, &QQuickWindow::frameSwapped, this, [&frames] { ++frames; });
    // A window that draws nothing for this long has no blinking caret.
    const auto quietFor = [&frames](int ms) {
        const int before = frames;
        QTest::qWait(ms);
        return frames == before;
    };
    const int blinkMs = qMax(QGuiApplication::styleHints()->cursorFlashTime() / 2, 1);
    // Waits at most `boundMs` for a quiet span (true) or for a frame within one (false).
    const auto waitFor = [&](bool quiet, int boundMs) {
        QDeadlineTimer deadline(boundMs);
        while (!deadline.hasExpired()) {
            if (quietFor(3 * blinkMs) == quiet)
                return true;
        }
        return false;
    };
    // What the window shows around the caret.
    const auto caretArea = [&] {
        const QRect caret
            = field->mapRectToScene(field->property("cursorRectangle").toRectF()).toAlignedRect();
        return window->grabWindow().copy(caret.adjusted(-1, 0, 1, 0));
    };

    // Blinking: frames keep coming.
    QTRY_VERIFY_WITH_TIMEOUT(frames >= 4, 10000);
    QVERIFY(!quietFor(3 * blinkMs));

    // Resting: no more frames, and the caret shows.
    QVERIFY(waitFor(true, 30000));
    const QImage rested = caretArea();
    QVERIFY(quietFor(3 * blinkMs));
    QCOMPARE(caretArea(), rested);

    // A key wakes it: the text changes and the caret blinks again.
    QTest::keyClick(window, Qt::Key_D);
    QCOMPARE(field->property("text").toString(), u"abcd"_s);
    QVERIFY(waitFor(false, 10000));

    // The resting caret was lit: without focus the same place shows the field without it.
    QTest::keyClick(window, Qt::Key_Backspace);
    QVERIFY(waitFor(true, 30000));
    field->setFocus(false);
    QTRY_VERIFY_WITH_TIMEOUT(!field->property("cursorVisible").toBool(), 10000);
    QVERIFY(caretArea() != rested);
}

QTEST_MAIN(tst_StyledInput)
#include "tst_StyledInput.moc"
