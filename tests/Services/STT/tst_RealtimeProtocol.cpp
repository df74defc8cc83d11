/*
 * Checks the text side of a realtime speech socket without opening one: the address that is
 * dialled, the JSON frames that are sent, and the reading of frames that come in. The address test
 * runs a SettingsStore over in-memory defaults and secrets and asks choose() for the result, while
 * the other tests call the protocol's free functions directly. Rows from a slot whose name ends in
 * _data feed the slot of the same name, one call per row. The tests share no state, so they can
 * run in any order.
 */
#include "Core/SettingsStore.h"
#include "Platform/SecretStore.h"
#include "Platform/UserDefaults.h"
#include "Services/STT/RealtimeProtocol.h"
#include "TestSupport.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

using namespace RealtimeProtocol;

namespace {
// Text that is not JSON, or whose top level is not an object, gives an empty object here, so a
// badly built frame shows up as a failed comparison of its members.
QJsonObject object(const QString &text)
{
    return QJsonDocument::fromJson(text.toUtf8()).object();
}
} // namespace

class tst_RealtimeProtocol : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void builtInEndpointsAreTheRealtimeSocketsOfTheTwoRegions()
    {
        const Endpoints endpoints = Endpoints::builtIn();
        QCOMPARE(
            endpoints.mainland.toString(), QStringLiteral("wss://dashscope.aliyuncs.com/api-ws/v1/realtime"));
        QCOMPARE(endpoints.international.toString(),
            QStringLiteral("wss://dashscope-intl.aliyuncs.com/api-ws/v1/realtime"));
    }

    void addressCarriesTheTrimmedModel_data()
    {
        QTest::addColumn<QString>("setting");
        QTest::addColumn<QString>("address");
        const QString base = QStringLiteral("wss://dashscope.aliyuncs.com/api-ws/v1/realtime?model=");
        QTest::addRow("default") << QString() << QString(base + "qwen3-asr-flash-realtime");
        QTest::addRow("blanks only") << QStringLiteral(" \n\t") << QString(base + "qwen3-asr-flash-realtime");
        QTest::addRow("trimmed") << QStringLiteral("  my-model\n") << QString(base + "my-model");
        // The space becomes %20, the hash %23, the u-umlaut its two UTF-8 bytes %C3%BC, and the
        // percent sign %25. An unescaped hash would start the URL's fragment and cut the model
        // name short.
        QTest::addRow("escaped outside the query set")
            << QStringLiteral("a b#ü%") << QString(base + "a%20b%23%C3%BC%25");
        QTest::addRow("query characters kept") << QStringLiteral("a&b=c/d?e") << QString(base + "a&b=c/d?e");
    }
    void addressCarriesTheTrimmedModel()
    {
        QFETCH(QString, setting);
        QFETCH(QString, address);
        MemoryUserDefaults defaults;
        MemorySecretStore secrets;
        SettingsStore settings(defaults, secrets, {});
        settings.setBailianAsrModel(setting);
        const Choice choice = choose(Provider::bailian, settings, {}, Endpoints::builtIn());
        // The encoded form is compared because QUrl::toString() decodes some escapes by default.
        // It is pure ASCII, so Latin-1 reads it back without loss.
        QCOMPARE(QString::fromLatin1(choice.address().toEncoded()), address);
    }

    void sessionUpdateBodies()
    {
        const QJsonObject streaming = object(sessionUpdate(true));
        QCOMPARE(streaming.value("type").toString(), QStringLiteral("session.update"));
        const QJsonObject session = streaming.value("session").toObject();
        QCOMPARE(session.value("modalities").toArray(), QJsonArray { QStringLiteral("text") });
        QCOMPARE(session.value("input_audio_format").toString(), QStringLiteral("pcm"));
        QCOMPARE(session.value("sample_rate").toInt(), 16000);
        QCOMPARE(
            session.value("input_audio_transcription").toObject(), (QJsonObject { { "language", "zh" } }));
        QCOMPARE(session.value("turn_detection").toObject(),
            (QJsonObject { { "type", "server_vad" }, { "threshold", 0.4 }, { "prefix_padding_ms", 500 },
                { "silence_duration_ms", 800 } }));
        // The comparisons above look at five named members; the size makes a sixth one fail too.
        QCOMPARE(session.size(), 5);
        // Compact, with the threshold as a number with a fraction and whole numbers elsewhere.
        QVERIFY(!sessionUpdate(true).contains(QLatin1Char(' ')));
        // The raw text is searched because a parsed value cannot tell 0.4 from
        // 0.40000000000000002: both give the same double.
        QVERIFY(sessionUpdate(true).contains(QStringLiteral("\"threshold\":0.4")));
        QVERIFY(sessionUpdate(true).contains(QStringLiteral("\"silence_duration_ms\":800")));

        const QJsonObject clip = object(sessionUpdate(false)).value("session").toObject();
        QVERIFY(clip.contains("turn_detection"));
        QVERIFY(clip.value("turn_detection").isNull());
        QCOMPARE(clip.size(), 5);
    }

    void otherMessages()
    {
        // The length is passed because the data starts with a zero byte, at which a plain C string
        // would end. The bits of 00 01 FF fall into the groups 0, 0, 7 and 63, which base64 writes
        // as AAH/; the slash shows that the standard alphabet is used, not the URL-safe one.
        QCOMPARE(object(audioAppend(QByteArray("\x00\x01\xff", 3))),
            (QJsonObject { { "type", "input_audio_buffer.append" }, { "audio", "AAH/" } }));
        QCOMPARE(commit(), QStringLiteral("{\"type\":\"input_audio_buffer.commit\"}"));
        QCOMPARE(finish(), QStringLiteral("{\"type\":\"session.finish\"}"));
        // Long audio stays on one line.
        QVERIFY(!audioAppend(QByteArray(4000, 'x')).contains(QLatin1Char('\n')));
    }

    void parsesEvents_data()
    {
        QTest::addColumn<QString>("frame");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<QString>("type");
        QTest::addColumn<bool>("hasTranscript");
        QTest::addColumn<QString>("transcript");
        QTest::addRow("text transcript")
            << R"({"type":"x","transcript":"hi"})" << true << "x" << true << "hi";
        QTest::addRow("empty transcript") << R"({"type":"x","transcript":""})" << true << "x" << true << "";
        QTest::addRow("transcript not a text")
            << R"({"type":"x","transcript":5})" << true << "x" << false << "";
        QTest::addRow("no type") << R"({"transcript":"hi"})" << false << "" << false << "";
        QTest::addRow("type not a text") << R"({"type":1})" << false << "" << false << "";
        QTest::addRow("array") << R"([{"type":"x"}])" << false << "" << false << "";
        QTest::addRow("not JSON") << "type: x" << false << "" << false << "";
        QTest::addRow("truncated") << R"({"type":"x")" << false << "" << false << "";
    }
    void parsesEvents()
    {
        QFETCH(QString, frame);
        QFETCH(bool, valid);
        QFETCH(QString, type);
        QFETCH(bool, hasTranscript);
        QFETCH(QString, transcript);
        const auto event = parseEvent(frame);
        QCOMPARE(event.has_value(), valid);
        if (!event)
            return;
        QCOMPARE(event->type, type);
        // An empty transcript and a missing one both read as empty text in the next comparison, so
        // this line is what keeps the two apart.
        QCOMPARE(event->transcript.has_value(), hasTranscript);
        QCOMPARE(event->transcript.value_or(QString()), transcript);
    }

    void errorTextPrefersMessageThenMsgThenError_data()
    {
        QTest::addColumn<QString>("event");
        QTest::addColumn<QString>("text"); // "-" for none
        QTest::addRow("message") << R"({"type":"error","message":"M","msg":"X","error":"Y"})"
                                 << "M";
        // The number in "message" is not text, so it is passed over and "msg" is taken before
        // "error".
        QTest::addRow("msg") << R"({"type":"error","message":1,"msg":"M","error":"Y"})"
                             << "M";
        QTest::addRow("error text") << R"({"type":"error","error":"M"})"
                                    << "M";
        // An object under "error" is not searched for a message of its own.
        QTest::addRow("error object") << R"({"type":"error","error":{"message":"M"}})"
                                      << "-";
        QTest::addRow("nothing") << R"({"type":"error"})"
                                 << "-";
    }
    void errorTextPrefersMessageThenMsgThenError()
    {
        QFETCH(QString, event);
        QFETCH(QString, text);
        const auto result = errorText(object(event));
        QCOMPARE(result.value_or(QStringLiteral("-")), text);
    }
};

QTEST_GUILESS_MAIN(tst_RealtimeProtocol)
#include "tst_RealtimeProtocol.moc"
