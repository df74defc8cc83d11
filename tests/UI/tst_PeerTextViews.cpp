#include "LoopbackHttpServer.h"

#include <QDebug>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QTest>
#include <QtQml/QQmlExtensionPlugin>

#include <memory>

Q_IMPORT_QML_PLUGIN(DictraPlugin)

using namespace Qt::StringLiterals;

// Text from the backend shown in a view is plain text: markup is shown as typed, and no image
// it names is ever fetched.
class tst_PeerTextViews : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void errorLineShowsBackendTextAsItIs();
};

void tst_PeerTextViews::errorLineShowsBackendTextAsItIs()
{
    LoopbackHttpServer server;
    QVERIFY(server.listen());
    server.setDefaultReply(LoopbackHttpServer::Reply::text(200, "GIF89a", "image/gif"));
    const QString hostile = u"<b>abcdef</b><img src=\""_s + server.url(u"/tracker.gif"_s).toString()
        + u"\" width=200 height=50>"_s;

    QQmlEngine engine;
    engine.addImportPath(u"qrc:/"_s);
    auto label = [&](const QString &message) {
        QQmlComponent component(&engine);
        component.setData(
            "import QtQuick\nimport Dictra\nErrorLabel { message: \"\" }\n", QUrl(u"qrc:/test/Label.qml"_s));
        std::unique_ptr<QObject> item(component.create());
        if (!item)
            qWarning() << component.errorString();
        else
            item->setProperty("message", message);
        return item;
    };
    auto plain = label(u"abcdef"_s);
    auto marked = label(hostile);
    QVERIFY(plain && marked);
    QObject *plainText = plain->findChild<QObject *>(u"errorText"_s);
    QObject *markedText = marked->findChild<QObject *>(u"errorText"_s);
    QVERIFY(plainText && markedText);
    QCOMPARE(markedText->property("text").toString(), hostile);
    // The tags are shown as characters, so the line is far wider than the word alone.
    QVERIFY2(
        markedText->property("implicitWidth").toReal() > 3 * plainText->property("implicitWidth").toReal(),
        qPrintable(QString::number(markedText->property("implicitWidth").toReal())));
    QTest::qWait(300);
    QCOMPARE(server.requestCount(u"/tracker.gif"_s), 0);
}

QTEST_MAIN(tst_PeerTextViews)
#include "tst_PeerTextViews.moc"
