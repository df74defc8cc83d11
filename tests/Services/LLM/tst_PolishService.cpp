/*
 * Checks that PolishService::polish sends the provider exactly two messages, the prompt as system
 * and the text as user, returns the reply untouched and lets a provider's error through unchanged.
 * A provider double records what it is asked and answers from preset fields, and outcomeOf turns
 * the task into a value or an error to compare.
 */
#include "Services/LLM/LLMProvider.h"
#include "Services/LLMError.h"
#include "Services/PolishService.h"

#include "TaskOutcome.h"

#include <QTest>

#include <QCoroTask>

namespace {

// Records what it was asked and answers with a fixed reply or error.
class RecordingProvider : public LLMProvider
{
public:
    QList<QList<ChatMessage>> asked;
    QString reply;
    std::optional<Error> failure;

    QCoro::Task<QString> chat(QList<ChatMessage> messages, CancelToken) override
    {
        asked.append(messages);
        // The throw happens inside a coroutine, so the error reaches whoever awaits the task, as
        // it would from a real request.
        if (failure)
            throw *failure;
        co_return reply;
    }
    QCoro::Task<QString> chatStream(QList<ChatMessage>, ChunkHandler, CancelToken) override
    {
        throw Error::general(QStringLiteral("polish must not stream"));
        // Not reached, but the co_return makes this function a coroutine, so the throw above also
        // surfaces through the task.
        co_return QString();
    }
};

} // namespace

class tst_PolishService : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void sendsPromptThenTextAndReturnsReplyAsIs_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("reply");
        // The leading space and the final newline would be lost if the reply were trimmed.
        QTest::addRow("ordinary") << QStringLiteral("um hello world") << QStringLiteral(" Hello, world.\n");
        QTest::addRow("empty transcript, empty reply") << QString() << QString();
    }

    void sendsPromptThenTextAndReturnsReplyAsIs()
    {
        QFETCH(QString, text);
        QFETCH(QString, reply);
        RecordingProvider provider;
        provider.reply = reply;
        const auto outcome = outcomeOf(PolishService::polish(text, provider, QStringLiteral("Polish this.")));
        QVERIFY(outcome.value.has_value());
        QCOMPARE(*outcome.value, reply);
        QCOMPARE(provider.asked.size(), 1);
        const QList<ChatMessage> expected { { ChatMessage::Role::system, QStringLiteral("Polish this.") },
            { ChatMessage::Role::user, text } };
        QCOMPARE(provider.asked.first(), expected);
    }

    void clientErrorPassesUnchanged()
    {
        RecordingProvider provider;
        provider.failure = LLMError::serverError(502, QStringLiteral("Bad Gateway"));
        const auto outcome
            = outcomeOf(PolishService::polish(QStringLiteral("x"), provider, QStringLiteral("p")));
        QVERIFY(outcome.error.has_value());
        QCOMPARE(*outcome.error, LLMError::serverError(502, QStringLiteral("Bad Gateway")));
    }
};

QTEST_GUILESS_MAIN(tst_PolishService)
#include "tst_PolishService.moc"
