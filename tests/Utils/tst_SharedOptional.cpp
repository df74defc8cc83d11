/*
 * Checks that SharedOptional can replace std::optional without a visible difference. One test
 * copies a ChatContact, changes the optional fields of the copy and looks at both sides; the other
 * feeds pairs of optional strings through the comparison operators and back into std::optional,
 * with the plain optionals' own answers as the reference.
 */
#include "TestSupport.h"

#include "Services/WeChat/WeChatModels.h"
#include "Utils/SharedOptional.h"

#include <QtTest>

class tst_SharedOptional : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // A contact handed out by the store is a copy: changing its optional fields, in place or
    // whole, must leave the stored one as it was.
    void changingACopyLeavesTheOriginal()
    {
        ChatContact stored;
        stored.chatSettings = ChatSettings { QStringLiteral("goal"), {}, {}, {} };
        stored.myAvatarData = QByteArray("png");
        stored.myIdentity = QStringLiteral("me");

        ChatContact copy = stored;
        // The four changes take different routes: through the arrow, through the dereferenced
        // value, by reset, and by emplace into a field that was absent. Whichever is used, the
        // write must stay in the copy.
        copy.chatSettings->chatGoal = QStringLiteral("changed");
        (*copy.myAvatarData)[0] = 'j';
        copy.myIdentity.reset();
        copy.targetItemID.emplace(QStringLiteral("item"));

        QCOMPARE(stored.chatSettings->chatGoal, QStringLiteral("goal"));
        QCOMPARE(*stored.myAvatarData, QByteArray("png"));
        QCOMPARE(stored.myIdentity.value_or(QString()), QStringLiteral("me"));
        QVERIFY(!stored.targetItemID);
        QCOMPARE(copy.chatSettings->chatGoal, QStringLiteral("changed"));
        QCOMPARE(*copy.myAvatarData, QByteArray("jng"));
        QVERIFY(!copy.myIdentity);
        QCOMPARE(copy.targetItemID.value(), QStringLiteral("item"));
    }

    // Equal exactly when std::optional says so, whichever side it stands on; an absent value is
    // not an empty one.
    void equalityIsTheOptionals_data()
    {
        QTest::addColumn<std::optional<QString>>("a");
        QTest::addColumn<std::optional<QString>>("b");
        QTest::addRow("both absent") << std::optional<QString>() << std::optional<QString>();
        // The second optional holds a null QString, which still counts as a value, so the pair is
        // unequal.
        QTest::addRow("absent and empty") << std::optional<QString>() << std::optional<QString>(QString());
        QTest::addRow("absent and a value")
            << std::optional<QString>() << std::optional<QString>(QStringLiteral("x"));
        QTest::addRow("same value") << std::optional<QString>(QStringLiteral("x"))
                                    << std::optional<QString>(QStringLiteral("x"));
        QTest::addRow("other value") << std::optional<QString>(QStringLiteral("x"))
                                     << std::optional<QString>(QStringLiteral("y"));
    }
    void equalityIsTheOptionals()
    {
        QFETCH(std::optional<QString>, a);
        QFETCH(std::optional<QString>, b);
        const SharedOptional<QString> sharedA = a;
        const SharedOptional<QString> sharedB = b;
        QCOMPARE(sharedA == sharedB, a == b);
        QCOMPARE(sharedA == b, a == b);
        QCOMPARE(sharedA != sharedB, a != b);
        // True in the three rows where a is absent, even where b holds an empty string.
        QCOMPARE(sharedA == std::nullopt, !a);
        // A bare value can be taken only from a b that is present, so the "both absent" row skips
        // this. With a absent and b holding "x", the answer must be false.
        if (b)
            QCOMPARE(sharedA == *b, a == b);
        // Back to std::optional unchanged.
        QCOMPARE(std::optional<QString>(sharedA), a);
    }
};

QTEST_GUILESS_MAIN(tst_SharedOptional)
#include "tst_SharedOptional.moc"
