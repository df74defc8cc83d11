#include "TestSupport.h"

#include "Utils/Error.h"

#include <QtTest>

class tst_Error : public QObject
{
    Q_OBJECT

private Q_SLOTS:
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

    void givenDescriptionReplacesTheStandardOne()
    {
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
        QCOMPARE(Error::transport(TransportCode::Cancelled), Error::cancelled());
        // Words never decide it.
        QVERIFY(!Error::general(QStringLiteral("cancelled")).isCancelled());
        QVERIFY(!Error(Error::Domain::LLM, -999, QStringLiteral("Request cancelled")).isCancelled());
    }

    void errorsAreThrownAndCaughtAsValues()
    {
        try {
            throw Error::decoding(QStringLiteral("bad JSON"));
        } catch (const std::exception &e) {
            QCOMPARE(QString::fromUtf8(e.what()), QStringLiteral("bad JSON"));
        }
        QVERIFY(Error::general(QStringLiteral("a")) != Error::general(QStringLiteral("b")));
        QVERIFY(Error::general(QStringLiteral("a")) != Error::decoding(QStringLiteral("a")));
    }
};

QTEST_GUILESS_MAIN(tst_Error)
#include "tst_Error.moc"
