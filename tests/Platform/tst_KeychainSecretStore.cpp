// Runs against a real, unlocked gnome-keyring on a private session bus.
#include "Core/SettingsStore.h"
#include "Platform/Linux/KeychainSecretStore.h"
#include "Platform/UserDefaults.h"
#include "TestSupport.h"

#include <QTest>

// Exercises the keychain-backed secret store against the real service: first the cycle of write,
// read, replace and remove, then a SettingsStore that moves a key out of its settings into the
// keychain. The items live in the keyring and not in the KeychainSecretStore objects, so they
// outlast an object and even a test run. That is why init() clears the names before each test
// function.
class TestKeychainSecretStore : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init()
    {
        KeychainSecretStore keychain;
        // A name may have no item yet, so the result of remove is ignored.
        for (const char *name : { "roundTrip", "bailianApiKey", "qwenCloudIntlApiKey", "openRouterApiKey" })
            keychain.remove(QString::fromLatin1(name));
    }

    void writeReadRemove()
    {
        KeychainSecretStore keychain;
        QCOMPARE(keychain.read(QStringLiteral("roundTrip")).status, SecretStore::Status::NotFound);

        QString error;
        // The value mixes ASCII and Chinese characters, so a lossy text conversion on the way in
        // or out would show in the comparison below.
        QVERIFY2(keychain.write(QStringLiteral("roundTrip"), QStringLiteral("sk-1 密钥"), &error),
            qPrintable(error));
        auto result = keychain.read(QStringLiteral("roundTrip"));
        QCOMPARE(result.status, SecretStore::Status::Ok);
        QCOMPARE(result.value, QStringLiteral("sk-1 密钥"));
        QVERIFY(keychain.isAvailable());

        // Writing again replaces the item.
        QVERIFY(keychain.write(QStringLiteral("roundTrip"), QStringLiteral("sk-2")));
        // A new object does the reading, so the replacement has to be visible outside the one that
        // wrote it.
        QCOMPARE(KeychainSecretStore().read(QStringLiteral("roundTrip")).value, QStringLiteral("sk-2"));

        bool done = false;
        bool ok = false;
        // The callback sets done last, so once the wait sees it, ok already holds the result.
        keychain.writeLater(QStringLiteral("roundTrip"), QStringLiteral("sk-3"), [&](bool written) {
            ok = written;
            done = true;
        });
        QTRY_VERIFY_WITH_TIMEOUT(done, 30000);
        QVERIFY(ok);
        QCOMPARE(keychain.read(QStringLiteral("roundTrip")).value, QStringLiteral("sk-3"));

        QVERIFY(keychain.remove(QStringLiteral("roundTrip")));
        QCOMPARE(keychain.read(QStringLiteral("roundTrip")).status, SecretStore::Status::NotFound);
        QVERIFY(keychain.remove(QStringLiteral("roundTrip"))); // removing nothing is fine
    }

    // A key that an older version kept in the settings file moves into the keychain and out
    // of the file; the next start reads it from the keychain.
    void settingsCarryAKeyIntoTheKeychain()
    {
        MemoryUserDefaults defaults(
            { { QStringLiteral("openRouterApiKey"), QStringLiteral("sk-or-legacy") } });
        KeychainSecretStore keychain;
        const SettingsStore::Environment environment { QStringLiteral("https://backend.invalid"), {}, {} };
        {
            // The inner scope ends this store first, so the second one starts from what defaults
            // and the keychain hold.
            SettingsStore store(defaults, keychain, environment);
            QCOMPARE(store.openRouterApiKey(), QStringLiteral("sk-or-legacy"));
            QVERIFY(store.keychainAvailable());
        }
        QVERIFY(!defaults.contains(QStringLiteral("openRouterApiKey")));
        QCOMPARE(keychain.read(QStringLiteral("openRouterApiKey")).value, QStringLiteral("sk-or-legacy"));

        SettingsStore restarted(defaults, keychain, environment);
        QCOMPARE(restarted.openRouterApiKey(), QStringLiteral("sk-or-legacy"));
        // A key found in neither place reads as an empty string.
        QCOMPARE(restarted.bailianApiKey(), QString());
    }
};

QTEST_GUILESS_MAIN(TestKeychainSecretStore)
#include "tst_KeychainSecretStore.moc"
