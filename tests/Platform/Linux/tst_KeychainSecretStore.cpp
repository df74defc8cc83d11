/*
 * Exercises a keychain-backed secret store on Linux: when libsecret gets loaded, how a secret
 * fares through write, read, overwrite and removal, and whether its bytes turn up in files under
 * the home folder. Qt Test runs the slots in the order they are declared, and the library check
 * has to stay first, since it starts from a process that has not mapped libsecret yet. The stores
 * in the later tests share one service name and keep apart by key.
 */
#include "TestSupport.h"

#include "Platform/Linux/KeychainSecretStore.h"

#include <QDirIterator>
#include <QFile>
#include <QThreadPool>
#include <QtTest>

// Against a real gnome-keyring on a private session bus (run-test.sh --keyring).
class tst_KeychainSecretStore : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // A failure here makes Qt Test skip every test below, so none of them runs without a session
    // bus.
    void initTestCase() { QVERIFY(!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")); }

    // Before any other test here touches the keychain: the library is loaded ahead where
    // QtKeychain will use it, and not in a KDE session, whose keys live in KWallet.
    void serviceLibraryLoadedAheadWhereItIsUsed()
    {
        // The kernel lists each file mapped into the process here, so the library shows up whoever
        // loaded it. A list that can't be opened counts as not mapped.
        const auto mapped = [] {
            QFile maps(QStringLiteral("/proc/self/maps"));
            return maps.open(QIODevice::ReadOnly) && maps.readAll().contains("libsecret-1.so");
        };
        QVERIFY(!mapped());
        qputenv("XDG_CURRENT_DESKTOP", "KDE");
        KeychainSecretStore::loadServiceLibraryAhead();
        // A load handed to the global pool has finished once this returns; without the wait, the
        // check below could pass just by looking too early.
        QThreadPool::globalInstance()->waitForDone();
        QVERIFY(!mapped());
        qputenv("XDG_CURRENT_DESKTOP", "GNOME");
        KeychainSecretStore::loadServiceLibraryAhead();
        QThreadPool::globalInstance()->waitForDone();
        QVERIFY(mapped());
        qunsetenv("XDG_CURRENT_DESKTOP");
    }

    void writesReadsAndRemovesSecrets()
    {
        KeychainSecretStore store(QStringLiteral("DictraTest"));
        // The Cyrillic letters make the comparison fail if the text goes through a one-byte
        // encoding such as Latin-1 on its way.
        const QString secret = QStringLiteral("sk-7c1e-secret-ключ");
        QCOMPARE(store.read(QStringLiteral("apiKey")).status, SecretStore::Status::NotFound);

        QString error;
        QVERIFY2(store.write(QStringLiteral("apiKey"), secret, &error), qPrintable(error));
        QVERIFY(store.isAvailable());
        auto read = store.read(QStringLiteral("apiKey"));
        QCOMPARE(read.status, SecretStore::Status::Ok);
        QCOMPARE(read.value, secret);

        // A second store on the same service sees the item; an overwrite replaces it.
        KeychainSecretStore other(QStringLiteral("DictraTest"));
        QVERIFY(other.write(QStringLiteral("apiKey"), QStringLiteral("newer")));
        QCOMPARE(store.read(QStringLiteral("apiKey")).value, QStringLiteral("newer"));

        // Two flags, so that a write reported as failed ends the wait at once and fails on ok, not
        // after the 20 seconds. The wait runs the event loop, through which a posted callback can
        // arrive.
        bool done = false, ok = false;
        store.writeLater(QStringLiteral("session"), QStringLiteral("token-1"), [&](bool result) {
            done = true;
            ok = result;
        });
        QTRY_VERIFY_WITH_TIMEOUT(done, 20000);
        QVERIFY(ok);
        QCOMPARE(store.read(QStringLiteral("session")).value, QStringLiteral("token-1"));

        QVERIFY(store.remove(QStringLiteral("apiKey")));
        QCOMPARE(store.read(QStringLiteral("apiKey")).status, SecretStore::Status::NotFound);
        QVERIFY(store.remove(QStringLiteral("apiKey"))); // removing nothing is fine
    }

    void nothingIsWrittenInClearOutsideTheKeyring()
    {
        KeychainSecretStore store(QStringLiteral("DictraTest"));
        const QByteArray marker("clear-text-marker-5d2f");
        QVERIFY(store.write(QStringLiteral("probe"), QString::fromLatin1(marker)));
        const QString keyrings = QDir::homePath() + QStringLiteral("/.local/share/keyrings");
        // Hidden is needed to enter dot folders such as .config and .cache, where programs keep
        // their settings and data.
        QDirIterator it(QDir::homePath(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            if (path.startsWith(keyrings))
                continue;
            QFile file(path);
            // A file that can't be opened is passed over; a match fails the test with the file's
            // path as the message.
            if (file.open(QIODevice::ReadOnly))
                QVERIFY2(!file.readAll().contains(marker), qPrintable(path));
        }
    }
};

QTEST_GUILESS_MAIN(tst_KeychainSecretStore)
#include "tst_KeychainSecretStore.moc"
