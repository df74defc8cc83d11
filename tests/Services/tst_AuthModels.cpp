/*
 * Fixes the stored JSON form of AuthSession and the texts and kinds of AuthError. The first slot
 * encodes a session and reads it back, the table feeds decode with hand-written records, and the
 * last slot checks how an error is described and how a wrapped one can still be recognised. A
 * change to a key name or to the date format would make records already stored unreadable.
 */
#include "Services/AuthModels.h"
#include "Utils/TextUtils.h"

#include <QJsonDocument>
#include <QTest>

class tst_AuthModels : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void encodesTheStoredRecord()
    {
        AuthSession s;
        s.accessToken = QStringLiteral("at");
        s.expiresAt = QDateTime(QDate(2026, 1, 1), QTime(0, 0), Qt::UTC);
        s.tokenType = QStringLiteral("bearer");
        s.user.id = QStringLiteral("13800000000");
        const QJsonObject phone = QJsonDocument::fromJson(s.encode()).object();
        // The expiry is stored as seconds since 2001-01-01 UTC, not since 1970: 1767225600 -
        // 978307200 = 788918400.
        QCOMPARE(phone.value(QStringLiteral("expires_at")).toDouble(), 788918400.0);
        QCOMPARE(phone.value(QStringLiteral("refresh_token")).toString(), QString());
        // An absent optional leaves its key out instead of writing null. Comparing the whole user
        // object below shows the same for email.
        QVERIFY(!phone.contains(QStringLiteral("backend_base_url")));
        QCOMPARE(phone.value(QStringLiteral("user")).toObject(),
            QJsonObject({ { QStringLiteral("id"), QStringLiteral("13800000000") } }));

        s.user.email = QStringLiteral("a@b.c");
        s.backendBaseURL = QStringLiteral("https://api.example.com");
        const QByteArray bytes = s.encode();
        // The record has to stay on one line, so the JSON is written in compact form.
        QVERIFY(!bytes.contains('\n'));
        // Compares optionals, so a failed decode shows up as a mismatch and is not dereferenced.
        QCOMPARE(AuthSession::decode(bytes), std::optional<AuthSession>(s));
    }

    void decodes_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("email");
        QTest::addColumn<QString>("baseUrl");
        // Has no braces, so each row can add its own fields behind it before closing the object.
        const QByteArray base = R"("access_token":"a","refresh_token":"","token_type":"bearer")";
        QTest::addRow("integer seconds, no base URL")
            << QByteArray("{" + base + R"(,"expires_at":788918400,"user":{"id":"x"}})") << true << QString()
            << QString();
        // Null counts as absent for the two optional fields, and fractions of a second are allowed
        // in the expiry.
        QTest::addRow("null email and base URL are absent") << QByteArray(
            "{" + base + R"(,"expires_at":1.5,"user":{"id":"x","email":null},"backend_base_url":null})")
                                                            << true << QString() << QString();
        QTest::addRow("unknown keys ignored") << QByteArray("{" + base
            + R"(,"expires_at":1,"extra":[1],"user":{"id":"x","email":"e","more":1},"backend_base_url":"u"})")
                                              << true << QStringLiteral("e") << QStringLiteral("u");
        QTest::addRow("ISO-8601 expiry fails")
            << QByteArray("{" + base + R"(,"expires_at":"2026-01-01T00:00:00Z","user":{"id":"x"}})") << false
            << QString() << QString();
        // The field is required although it may be empty: the rows above pass with "".
        QTest::addRow("missing refresh_token fails")
            << QByteArray(R"({"access_token":"a","token_type":"bearer","expires_at":1,"user":{"id":"x"}})")
            << false << QString() << QString();
        QTest::addRow("user id of the wrong type fails")
            << QByteArray("{" + base + R"(,"expires_at":1,"user":{"id":5}})") << false << QString()
            << QString();
        // Optional means absent or null. A value of another type fails the whole record and is not
        // read as a missing email.
        QTest::addRow("email of the wrong type fails")
            << QByteArray("{" + base + R"(,"expires_at":1,"user":{"id":"x","email":3}})") << false
            << QString() << QString();
        QTest::addRow("not JSON") << QByteArray("dictra") << false << QString() << QString();
    }
    void decodes()
    {
        QFETCH(QByteArray, json);
        QFETCH(bool, ok);
        const auto s = AuthSession::decode(json);
        QCOMPARE(s.has_value(), ok);
        // There is no session to look at after a failed decode, so the remaining columns are not
        // read.
        if (!ok)
            return;
        QFETCH(QString, email);
        QFETCH(QString, baseUrl);
        QCOMPARE(s->user.email.value_or(QString()), email);
        // An empty string in the table stands for "no value", so a row cannot express an email
        // that is present but empty.
        QCOMPARE(s->user.email.has_value(), !email.isEmpty());
        QCOMPARE(s->backendBaseURL.has_value(), !baseUrl.isEmpty());
        // The date is compared just for the row that carries this number; the others use arbitrary
        // expiries.
        if (json.contains("788918400"))
            QCOMPARE(s->expiresAt, QDateTime(QDate(2026, 1, 1), QTime(0, 0), Qt::UTC));
    }

    void errorTexts()
    {
        // The given text is passed on as it is, even when empty, with no default put in its place.
        QCOMPARE(AuthError::authFailed(QString()).description(), QString());
        QCOMPARE(AuthError::invalidURL().description(), QStringLiteral("Supabase URL 配置无效"));
        QCOMPARE(AuthError::invalidResponse().description(), QStringLiteral("服务器返回无效响应"));
        QCOMPARE(AuthError::tokenExpired().description(), QStringLiteral("登录已过期，请重新登录"));
        const Error timeout = AuthError::networkError(Error::transport(TransportCode::TimedOut));
        // The wrapper keeps the text and code of the transport error inside it, while kind()
        // reports networkError. Callers can therefore tell a time-out from other failures.
        QCOMPARE(timeout.description(), Error::transportDescription(TransportCode::TimedOut));
        QCOMPARE(AuthError::kind(timeout), AuthError::Kind::networkError);
        QVERIFY(timeout.code() == int(TransportCode::TimedOut));
        // A cancellation stays recognisable after wrapping, so a caller need not show it as a
        // failure.
        QVERIFY(AuthError::wrapsCancel(AuthError::networkError(Error::cancelled())));
        // An error that did not come from AuthError has no kind, so callers must handle the empty
        // optional.
        QCOMPARE(AuthError::kind(Error::general(QStringLiteral("x"))), std::nullopt);
    }
};

QTEST_GUILESS_MAIN(tst_AuthModels)
#include "tst_AuthModels.moc"
