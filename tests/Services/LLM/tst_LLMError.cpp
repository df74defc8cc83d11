/*
 * Pins what callers and users see of the model-client errors: code, domain, exact text and the
 * phrase for an HTTP status. texts() builds each error through its LLMError factory and reads it
 * back through the general Error interface, while LLMError::is() is tested both for matches and
 * for lookalikes that must not match. The texts are compared word for word, so a change of wording
 * has to be made here too.
 */
#include "Services/LLMError.h"

#include <QTest>

using Code = LLMError::Code;

class tst_LLMError : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void texts_data()
    {
        QTest::addColumn<Error>("error");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("text");

        QTest::addRow("network error with a payload")
            << LLMError::networkError(QStringLiteral("Invalid response")) << int(Code::networkError)
            << QStringLiteral("Network error: Invalid response");
        // The prefix stays even when there is nothing to add; the text is not shortened to
        // "Network error".
        QTest::addRow("network error with an empty payload ends in colon and blank")
            << LLMError::networkError({}) << int(Code::networkError) << QStringLiteral("Network error: ");
        QTest::addRow("server error with an empty text ends in colon and blank") << LLMError::serverError(
            500, {}) << int(Code::serverError) << QStringLiteral("Server error (500): ");
        QTest::addRow("server error with a reason")
            << LLMError::serverError(502, QStringLiteral("Bad Gateway")) << int(Code::serverError)
            << QStringLiteral("Server error (502): Bad Gateway");
        QTest::addRow("invalid key") << LLMError::invalidApiKey() << int(Code::invalidApiKey)
                                     << QStringLiteral("Invalid API Key. Please check your settings.");
        QTest::addRow("sign-in required") << LLMError::authRequired() << int(Code::authRequired)
                                          << QStringLiteral("登录已过期，请重新登录后使用官方内置服务");
        QTest::addRow("rate limited") << LLMError::rateLimited() << int(Code::rateLimited)
                                      << QStringLiteral("Rate limit exceeded. Please wait a moment.");
        QTest::addRow("timeout") << LLMError::timeout() << int(Code::timeout)
                                 << QStringLiteral("Request timed out. Please try again.");
        QTest::addRow("audio not supported")
            << LLMError::audioNotSupported() << int(Code::audioNotSupported)
            << QStringLiteral("This provider does not support audio processing.");
        QTest::addRow("cancelled reads the same in every language")
            << LLMError::cancelled() << int(Code::cancelled) << QStringLiteral("Cancelled");
        QTest::addRow("content blocked") << LLMError::contentBlocked() << int(Code::contentBlocked)
                                         << QStringLiteral("图片包含敏感内容，已被大模型拒绝处理");
    }

    void texts()
    {
        QFETCH(Error, error);
        QFETCH(int, code);
        QFETCH(QString, text);
        // The code is a plain number, so it identifies a case only together with the domain.
        QCOMPARE(error.domain(), Error::Domain::LLM);
        QCOMPARE(error.code(), code);
        QCOMPARE(error.description(), text);
        // what() returns bytes that must be UTF-8; the rows with Chinese text would show any other
        // encoding.
        QCOMPARE(QString::fromUtf8(error.what()), text);
        QVERIFY(LLMError::is(error, Code(code)));
    }

    void quotaExceededHasItsOwnText()
    {
        const Error error = LLMError::quotaExceeded();
        QVERIFY(LLMError::is(error, Code::quotaExceeded));
        QVERIFY(!error.description().isEmpty());
        // Only a difference is asked for, not the wording: a user out of quota must not be told to
        // sign in again.
        QVERIFY(error.description() != LLMError::authRequired().description());
    }

    // Only the kind decides: neither a cancelled error nor a transport error with the same
    // words counts as a model-client case.
    void casesAreDecidedByKind()
    {
        // The general cancellation and the model-client one do not stand in for each other, in
        // either direction. Code that checks isCancelled() does not see LLMError::cancelled().
        QVERIFY(!LLMError::is(Error::cancelled(), Code::cancelled));
        QVERIFY(!LLMError::cancelled().isCancelled());
        // The text is what networkError("x") would give, yet the error belongs to another domain.
        QVERIFY(!LLMError::is(Error::general(QStringLiteral("Network error: x")), Code::networkError));
        QVERIFY(!LLMError::is(Error::transport(TransportCode::TimedOut), Code::timeout));
    }

    void reasonPhrases_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("phrase");
        QTest::addRow("404") << 404 << QStringLiteral("Not Found");
        QTest::addRow("500") << 500 << QStringLiteral("Internal Server Error");
        QTest::addRow("502") << 502 << QStringLiteral("Bad Gateway");
        QTest::addRow("503") << 503 << QStringLiteral("Service Unavailable");
        // A status without an entry of its own falls back to its hundreds: 499 reads as a client
        // error and 599 as a server error.
        QTest::addRow("unlisted 4xx reads as its class") << 499 << QStringLiteral("Client Error");
        QTest::addRow("unlisted 5xx reads as its class") << 599 << QStringLiteral("Server Error");
    }

    void reasonPhrases()
    {
        QFETCH(int, status);
        QFETCH(QString, phrase);
        QCOMPARE(LLMError::reasonPhrase(status), phrase);
    }
};

QTEST_GUILESS_MAIN(tst_LLMError)
#include "tst_LLMError.moc"
