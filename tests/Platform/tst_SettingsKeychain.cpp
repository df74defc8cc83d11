// Runs against a real, unlocked gnome-keyring on a private session bus.
#include "Core/SettingsStore.h"
#include "Platform/Linux/KeychainSecretStore.h"
#include "Platform/UserDefaults.h"
#include "TestSupport.h"

#include <QTest>

// Checks that a key found in the plain settings ends up in the real keychain and is gone from the
// settings once a SettingsStore has been built, used and destroyed. A second store over the same
// two back ends then has to find the key again. Keyring items outlast the process, so init()
// removes them before each test.
class TestSettingsKeychain : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init()
    {
        KeychainSecretStore keychain;
        for (const char *name : { "roundTrip", "bailianApiKey", "qwenCloudIntlApiKey", "openRouterApiKey" })
            keychain.remove(QString::fromLatin1(name));
    }

    void settingsCarryAKeyIntoTheKeychain()
    {
        MemoryUserDefaults defaults(
            { { QStringLiteral("openRouterApiKey"), QStringLiteral("sk-or-legacy") } });
        KeychainSecretStore keychain;
        const SettingsStore::Environment environment { QStringLiteral("https://backend.invalid"), {}, {} };
        {
            SettingsStore store(defaults, keychain, environment);
            QCOMPARE(store.openRouterApiKey(), QStringLiteral("sk-or-legacy"));
            QVERIFY(store.keychainAvailable());
        }
        // Checked after the store's scope has closed, when the move must be complete.
        QVERIFY(!defaults.contains(QStringLiteral("openRouterApiKey")));
        QCOMPARE(keychain.read(QStringLiteral("openRouterApiKey")).value, QStringLiteral("sk-or-legacy"));

        SettingsStore restarted(defaults, keychain, environment);
        QCOMPARE(restarted.openRouterApiKey(), QStringLiteral("sk-or-legacy"));
        // Nothing was stored under this name, and init() cleared any leftover, so the answer is
        // empty.
        QCOMPARE(restarted.bailianApiKey(), QString());
    }
};

QTEST_GUILESS_MAIN(TestSettingsKeychain)
#include "tst_SettingsKeychain.moc"
