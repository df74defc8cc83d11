// Browser bridge: a getContext round trip on loopback, and decoding a 5 MB context result
// (frame reassembly, UTF-8, JSON, the pretty-printed raw copy and the conversation identity).
#include "FakeChromeExtension.h"
#include "Services/WebContext/ChromeBridgeService.h"
#include "Services/WebContext/SortedJsonWriter.h"
#include "Services/WebContext/WebConversationIdentity.h"
#include "Services/WebContext/WebSocketFraming.h"
#include "Utils/Log.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

#include <QCoroTask>

namespace {
QJsonObject largeResult(qsizetype bytes)
{
    QJsonArray chain;
    qsizetype size = 0;
    for (int i = 0; size < bytes; ++i) {
        const QString content = QStringLiteral("评论内容 %1 ").arg(i).repeated(20);
        chain.append(QJsonObject { { QStringLiteral("id"), QString::number(i) },
            { QStringLiteral("content"), content },
            { QStringLiteral("author"), QStringLiteral("用户%1").arg(i) } });
        size += content.toUtf8().size() + 40;
    }
    return QJsonObject {
        { QStringLiteral("type"), QStringLiteral("contextResult") },
        { QStringLiteral("requestId"), QStringLiteral("6F1C2D3E-4B5A-4C6D-8E9F-0A1B2C3D4E5F") },
        { QStringLiteral("ok"), true },
        { QStringLiteral("site"), QStringLiteral("zhihu") },
        { QStringLiteral("result"),
            QJsonObject { { QStringLiteral("contextPackage"),
                QJsonObject { { QStringLiteral("question"),
                                  QJsonObject { { QStringLiteral("id"), QStringLiteral("1") },
                                      { QStringLiteral("title"), QStringLiteral("问题") } } },
                    { QStringLiteral("commentChain"), chain } } } } },
    };
}
} // namespace

class bench_ChromeBridge : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { Log::setSink({}); }

    void getContextRoundTrip()
    {
        ChromeBridgeService bridge(ChromeBridgeService::Options { 0, nullptr, nullptr });
        bridge.start();
        QTRY_VERIFY(bridge.listeningPort().has_value());
        FakeChromeExtension extension;
        extension.onRequest = [&](const QJsonObject &request) {
            extension.answer(request.value(QStringLiteral("requestId")).toString(),
                QJsonObject { { QStringLiteral("site"), QStringLiteral("zhihu") },
                    { QStringLiteral("title"), QStringLiteral("问题") },
                    { QStringLiteral("url"), QStringLiteral("https://www.zhihu.com/question/1") } });
        };
        extension.open(*bridge.listeningPort());
        QTRY_VERIFY(extension.isConnected());
        extension.sendHello(QStringLiteral("dictra_chrome"));
        QTRY_COMPARE(QCoro::waitFor(bridge.clientSnapshots()).value(0).name, QStringLiteral("dictra_chrome"));
        QBENCHMARK
        {
            const ChromeWebContextSnapshot snapshot
                = QCoro::waitFor(bridge.requestContext(QStringLiteral("autoReply"), std::nullopt, 2.0));
            QVERIFY(!snapshot.conversationKey.isEmpty());
        }
    }

    void decodeLargeContextResult()
    {
        const QByteArray text = QJsonDocument(largeResult(5 * 1024 * 1024)).toJson(QJsonDocument::Compact);
        // As the extension sends it: fragmented, masked frames of 1 MB.
        QByteArray wire;
        for (qsizetype at = 0; at < text.size(); at += 1024 * 1024) {
            const QByteArray part = text.mid(at, 1024 * 1024);
            QByteArray frame = WebSocketFraming::encodeFrame(
                at == 0 ? WebSocketFraming::Text : WebSocketFraming::Continuation, part);
            if (at + part.size() < text.size())
                frame[0] = char(frame[0] & 0x7F);
            wire += frame;
        }
        QBENCHMARK
        {
            WebSocketFraming::FrameReader reader;
            bool failed = false;
            QList<WebSocketFraming::Event> events;
            for (qsizetype at = 0; at < wire.size(); at += 65536)
                events += reader.feed(
                    QByteArrayView(wire).sliced(at, qMin<qsizetype>(65536, wire.size() - at)), &failed);
            QVERIFY(!failed && events.size() == 1);
            const QJsonObject message = QJsonDocument::fromJson(events.first().text.toUtf8()).object();
            const QString raw = SortedJsonWriter::truncated(SortedJsonWriter::write(message), 8000);
            const auto identity
                = WebIdentity::buildConversationIdentity(QStringLiteral("zhihu"), QString(), QString(),
                    message.value(QStringLiteral("result")).toObject(), QDateTime::currentDateTimeUtc());
            QVERIFY(raw.size() < 8100 && !identity.items.isEmpty());
        }
    }
};

QTEST_GUILESS_MAIN(bench_ChromeBridge)
#include "bench_ChromeBridge.moc"
