/*
 * Checks how chat messages and content parts turn into JSON and back. Role texts are parsed and
 * written back, a whole message is compared with its exact compact JSON, and the text and image
 * part builders are checked down to the data URL. The tests share no state and need no event loop
 * or server.
 */
#include "Services/LLM/ChatMessage.h"

#include <QJsonDocument>
#include <QTest>

class tst_ChatMessage : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void rolesFromText_data()
    {
        QTest::addColumn<QString>("raw");
        QTest::addColumn<int>("role"); // -1: no role
        QTest::addRow("system") << QStringLiteral("system") << int(ChatMessage::Role::system);
        QTest::addRow("user") << QStringLiteral("user") << int(ChatMessage::Role::user);
        QTest::addRow("assistant") << QStringLiteral("assistant") << int(ChatMessage::Role::assistant);
        QTest::addRow("capitalised") << QStringLiteral("System") << -1;
        QTest::addRow("leading blank") << QStringLiteral(" user") << -1;
        QTest::addRow("empty") << QString() << -1;
    }

    // Matching is exact: another case or a leading blank yields no role. For a known role, the
    // text must also survive the way back through rawValue.
    void rolesFromText()
    {
        QFETCH(QString, raw);
        QFETCH(int, role);
        const auto parsed = ChatMessage::roleFromRawValue(raw);
        if (role < 0) {
            QVERIFY(!parsed.has_value());
        } else {
            QVERIFY(parsed.has_value());
            QCOMPARE(int(*parsed), role);
            QCOMPARE(ChatMessage::rawValue(*parsed), raw);
        }
    }

    void wireForm()
    {
        const ChatMessage message { ChatMessage::Role::assistant, QString() };
        // QJsonObject keeps its keys sorted, so "content" precedes "role" and the bytes can be
        // compared. An empty content is still written.
        QCOMPARE(QJsonDocument(message.toJson()).toJson(QJsonDocument::Compact),
            QByteArray(R"({"content":"","role":"assistant"})"));
    }

    void contentParts()
    {
        QCOMPARE(QJsonDocument(ContentParts::text(QStringLiteral("Label"))).toJson(QJsonDocument::Compact),
            QByteArray(R"({"text":"Label","type":"text"})"));
        // Bytes are labelled JPEG whatever they hold, base64 without line breaks.
        const QByteArray png = QByteArray("\x89PNG\r\n\x1a\n", 8) + QByteArray(100, 'x');
        const ContentPart part = ContentParts::jpegImage(png);
        QCOMPARE(part.value(QLatin1String("type")).toString(), QStringLiteral("image_url"));
        const QJsonObject imageUrl = part.value(QLatin1String("image_url")).toObject();
        QCOMPARE(imageUrl.keys(), QStringList { QStringLiteral("url") });
        const QString url = imageUrl.value(QLatin1String("url")).toString();
        QVERIFY(url.startsWith(QLatin1String("data:image/jpeg;base64,")));
        QVERIFY(!url.contains(QLatin1Char('\n')));
        // The prefix "data:image/jpeg;base64," has 23 characters; what follows must decode to the
        // same 108 bytes.
        QCOMPARE(QByteArray::fromBase64(url.mid(23).toLatin1()), png);
    }
};

QTEST_GUILESS_MAIN(tst_ChatMessage)
#include "tst_ChatMessage.moc"
