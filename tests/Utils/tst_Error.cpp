/*
 * Checks Error as a value: which domain, code and text each factory gives it, and what survives
 * throwing, comparing and a change of language. Two data-driven tests run over transport codes,
 * one for the English texts and numbers and one for the Chinese texts. The text language is set
 * through a static call, so a test that changes it has to put English back for whatever runs next.
 */
#include "TestSupport.h"

#include "Utils/Error.h"

#include <QtTest>

#include <algorithm>

class tst_Error : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The numbers are written out beside the enum names, so renumbering a code fails here even if
    // the enum and the error still agree with each other.
    void transportErrorsCarryTheirCodeAndText_data()
    {
        QTest::addColumn<TransportCode>("code");
        QTest::addColumn<int>("number");
        QTest::addColumn<QString>("description");
        QTest::addRow("timed out") << TransportCode::TimedOut << -1001
                                   << QStringLiteral("The request timed out.");
        QTest::addRow("cannot find host")
            << TransportCode::CannotFindHost << -1003
            << QStringLiteral("A server with the specified hostname could not be found.");
        QTest::addRow("cannot connect") << TransportCode::CannotConnectToHost << -1004
                                        << QStringLiteral("Could not connect to the server.");
        QTest::addRow("connection lost") << TransportCode::NetworkConnectionLost << -1005
                                         << QStringLiteral("The network connection was lost.");
        QTest::addRow("offline") << TransportCode::NotConnectedToInternet << -1009
                                 << QStringLiteral("The Internet connection appears to be offline.");
        QTest::addRow("secure connection")
            << TransportCode::SecureConnectionFailed << -1200
            << QStringLiteral("An SSL error has occurred and a secure connection to the server "
                              "cannot be made.");
    }
    void transportErrorsCarryTheirCodeAndText()
    {
        QFETCH(TransportCode, code);
        QFETCH(int, number);
        QFETCH(QString, description);
        const Error error = Error::transport(code);
        QCOMPARE(error.domain(), Error::Domain::Transport);
        QCOMPARE(error.code(), number);
        QCOMPARE(error.description(), description);
        QCOMPARE(QString::fromUtf8(error.what()), description);
        QVERIFY(error.isTransport(code));
        QVERIFY(!error.isCancelled());
    }

    // The platform's descriptions come in its language, set by the program: every code has
    // its Chinese form, none of them the English one; an error keeps the language it was
    // made in, and a description given with the error is never translated.
    void platformTextsFollowTheLanguage_data()
    {
        QTest::addColumn<TransportCode>("code");
        QTest::addColumn<QString>("chinese");
        QTest::addRow("timed out") << TransportCode::TimedOut << QStringLiteral("请求超时。");
        QTest::addRow("cannot find host")
            << TransportCode::CannotFindHost << QStringLiteral("未能找到使用指定主机名的服务器。");
        QTest::addRow("offline") << TransportCode::NotConnectedToInternet
                                 << QStringLiteral("似乎已断开与互联网的连接。");
        // These rows give no exact Chinese text. An empty column skips the exact comparison, and
        // the general rules still apply: not empty, different from the English, and containing a
        // Chinese character.
        for (const TransportCode code : { TransportCode::Unknown, TransportCode::BadURL,
                 TransportCode::UnsupportedURL, TransportCode::CannotConnectToHost,
                 TransportCode::NetworkConnectionLost, TransportCode::DNSLookupFailed,
                 TransportCode::TooManyRedirects, TransportCode::BadServerResponse,
                 TransportCode::CannotDecodeContentData, TransportCode::InternationalRoamingOff,
                 TransportCode::DataNotAllowed, TransportCode::SecureConnectionFailed })
            QTest::addRow("code %d", int(code)) << code << QString();
    }
    void platformTextsFollowTheLanguage()
    {
        QFETCH(TransportCode, code);
        QFETCH(QString, chinese);
        // A failing check returns from the function at once, so the guard is what restores English
        // then. Without it one failed row would leave the later rows and tests reading Chinese.
        const auto english = qScopeGuard([] { Error::setTextLanguage(Error::TextLanguage::english); });
        // Must be read before the switch below, since description() gives the text of the language
        // in force when the error was made.
        const QString inEnglish = Error::transport(code).description();
        Error::setTextLanguage(Error::TextLanguage::chinese);
        const Error error = Error::transport(code);
        const QString &inChinese = error.description();
        if (!chinese.isEmpty())
            QCOMPARE(inChinese, chinese);
        QVERIFY2(!inChinese.isEmpty() && inChinese != inEnglish, qPrintable(inChinese));
        // 0x4E00 is where the main block of Chinese characters starts in Unicode. 请 (0x8BF7)
        // passes, while the full stop 。 (0x3002) lies below it, so punctuation alone is not
        // enough.
        QVERIFY2(
            std::any_of(inChinese.begin(), inChinese.end(), [](QChar c) { return c.unicode() >= 0x4E00; }),
            qPrintable(inChinese));
        QCOMPARE(QString::fromUtf8(error.what()), inChinese);
        // The language is passed in here, so the English text comes back although Chinese is the
        // current setting.
        QCOMPARE(Error::transportDescription(code, Error::TextLanguage::english), inEnglish);
        QCOMPARE(Error::transport(code, QStringLiteral("Connection refused")).description(),
            QStringLiteral("Connection refused"));
        // The older error is still alive across this switch: it must keep its Chinese text, while
        // one made afterwards from the same code is English again.
        Error::setTextLanguage(Error::TextLanguage::english);
        QCOMPARE(error.description(), inChinese);
        QCOMPARE(Error::transport(code).description(), inEnglish);
    }

    void givenDescriptionReplacesTheStandardOne()
    {
        // The first letter lies outside ASCII, so comparing what() through fromUtf8 also shows
        // that its bytes are UTF-8. The code stays -1, as only the text is replaced.
        const Error error = Error::transport(TransportCode::Unknown, QStringLiteral("Ünknown fault"));
        QCOMPARE(error.code(), -1);
        QCOMPARE(error.description(), QStringLiteral("Ünknown fault"));
        QCOMPARE(QString::fromUtf8(error.what()), QStringLiteral("Ünknown fault"));
    }

    void cancellationIsItsOwnKind()
    {
        QVERIFY(Error::cancelled().isCancelled());
        QCOMPARE(Error::cancelled().domain(), Error::Domain::Cancelled);
        // The URL-style cancel code is the same kind.
        QVERIFY(Error::transport(TransportCode::Cancelled).isCancelled());
        // The two also compare equal, so a caller need not care which factory made the error.
        QCOMPARE(Error::transport(TransportCode::Cancelled), Error::cancelled());
        // Words never decide it.
        QVERIFY(!Error::general(QStringLiteral("cancelled")).isCancelled());
        // The number does not decide it either: -999 in the LLM domain remains an LLM error.
        QVERIFY(!Error(Error::Domain::LLM, -999, QStringLiteral("Request cancelled")).isCancelled());
    }

    void errorsAreThrownAndCaughtAsValues()
    {
        try {
            // Caught through the standard base class by reference, so a handler that knows nothing
            // of Error still gets the description from what().
            throw Error::decoding(QStringLiteral("bad JSON"));
        } catch (const std::exception &e) {
            QCOMPARE(QString::fromUtf8(e.what()), QStringLiteral("bad JSON"));
        }
        // Equality looks at more than one part: the first pair differs only in its text, the
        // second has the same text but comes from different factories.
        QVERIFY(Error::general(QStringLiteral("a")) != Error::general(QStringLiteral("b")));
        QVERIFY(Error::general(QStringLiteral("a")) != Error::decoding(QStringLiteral("a")));
    }
};

QTEST_GUILESS_MAIN(tst_Error)
#include "tst_Error.moc"
