/*
 * Checks how SettingsStore loads, repairs, migrates and saves settings and API keys. A case fills
 * a defaults store and a secret store, in memory or as a real JSON file, builds a SettingsStore
 * over them and compares its getters, the stored values and the captured log. Most of the work
 * under test happens in the constructor: reading values, writing defaults, moving prompts and
 * keys, importing key files. So the stores must be filled, and log capture started, before the
 * store is built. A second store over the same two objects plays the next start.
 */
#include "Core/SettingsStore.h"
#include "Platform/SecretStore.h"
#include "Platform/UserDefaults.h"
#include "TestSupport.h"
#include "Utils/Log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "LogCapture.h"

#include <QScopeGuard>

#include <memory>
#include <optional>

#include <cerrno>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <unistd.h>

using Prompt = SettingsStore::Prompt;

namespace {
// The top-level name "invalid" is reserved and does not resolve, so nothing can be reached by
// accident. The store must save this value as its "nimbarosaBaseURL".
const QString Backend = QStringLiteral("https://backend.example.invalid");

// The defaults suit cases that care about neither part: a British English system, which makes the
// app language "en", and no key files, so no import takes place. Passing an empty language list
// leads to "en" as well.
SettingsStore::Environment environment(
    QStringList languages = { QStringLiteral("en-GB") }, QStringList envFiles = {})
{
    return { Backend, std::move(languages), std::move(envFiles) };
}

// The check inside returns from this helper alone: if the file cannot be opened the case is marked
// as failed but goes on. The file is closed, and so flushed, when the function ends, which lets
// the caller read it at once.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// A file that is missing or cannot be opened reads as empty, so comparing it with expected content
// fails rather than stops the program.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// While it lives, every file this process opens fails for want of a descriptor (a passing
// failure that even the superuser meets): the limit is lowered to the lowest free one.
class NoDescriptorsLeft
{
public:
    // An open takes the lowest free number, and the limit is one above the highest number allowed.
    // If 0 to 9 are in use, the probe gets 10 and the limit becomes 10, so the next open would
    // need a number that is no longer permitted. Descriptors already open go on working. If a step
    // fails, m_lowered stays false and holds() reports it.
    NoDescriptorsLeft()
    {
        const int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (lowest < 0 || ::getrlimit(RLIMIT_NOFILE, &m_saved) != 0)
            return;
        ::close(lowest);
        // Starts from the saved pair so that the hard limit keeps its value: a process may raise
        // its soft limit again up to the hard one without special rights.
        rlimit lowered = m_saved;
        lowered.rlim_cur = rlim_t(lowest);
        m_lowered = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~NoDescriptorsLeft()
    {
        // Without a successful change there is nothing to undo, and m_saved may still be all
        // zeros, which must not be set as a limit.
        if (m_lowered)
            ::setrlimit(RLIMIT_NOFILE, &m_saved);
    }
    // A copy would put the limit back when it was destroyed, while the original was still meant to
    // hold it down.
    Q_DISABLE_COPY_MOVE(NoDescriptorsLeft)
    // True when an open now fails as it should.
    bool holds() const
    {
        if (!m_lowered)
            return false;
        // Tries a real open instead of trusting the limit. An open that works is closed again, so
        // that the test leaves no descriptor behind, and of the failures just the one for a full
        // table counts.
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            ::close(fd);
            return false;
        }
        return errno == EMFILE;
    }

private:
    // The limits to put back; they mean something once m_lowered is true.
    rlimit m_saved {};
    bool m_lowered = false;
};
} // namespace

class TestSettingsStore : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void firstStartWritesEverySettingAtItsDefault()
    {
        MemoryUserDefaults defaults;
        MemorySecretStore secrets;
        LogCapture log;
        SettingsStore store(defaults, secrets, environment());

        // The whole snapshot is compared, so a key too many fails like one too few. Prompts and
        // API keys are therefore shown to stay out of the file on a first start. The language is
        // "en" because the system reports "en-GB", and the migration flag is set although there
        // was nothing to move.
        const QJsonObject expected {
            { QStringLiteral("provider"), QStringLiteral("bailian") },
            { QStringLiteral("bailianBaseUrl"),
                QStringLiteral("https://dashscope.aliyuncs.com/compatible-mode/v1") },
            { QStringLiteral("bailianModel"), QStringLiteral("qwen3.6-plus") },
            { QStringLiteral("bailianAsrModel"), QStringLiteral("qwen3-asr-flash-realtime") },
            { QStringLiteral("qwenCloudIntlBaseUrl"),
                QStringLiteral("https://dashscope-intl.aliyuncs.com/compatible-mode/v1") },
            { QStringLiteral("qwenCloudIntlModel"), QStringLiteral("qwen3.6-plus") },
            { QStringLiteral("qwenCloudIntlAsrModel"), QStringLiteral("qwen3-asr-flash-realtime") },
            { QStringLiteral("openRouterModel"), QStringLiteral("google/gemini-2.5-flash") },
            { QStringLiteral("targetLanguage"), QStringLiteral("English") },
            { QStringLiteral("bluetoothKeepAlive"), true },
            { QStringLiteral("appLanguage"), QStringLiteral("en") },
            { QStringLiteral("localizedPromptsMigrated.v1"), true },
            { QStringLiteral("wechatVisionModel"), QStringLiteral("qwen3.6-plus") },
            { QStringLiteral("nimbarosaBaseURL"), Backend },
        };
        QCOMPARE(defaults.snapshot(), expected);
        QVERIFY(secrets.items().isEmpty());
        // Even an empty write would count: with no keys to move or import, the keychain is left
        // alone.
        QCOMPARE(secrets.writeCount(), 0);
        QVERIFY(log.lines().isEmpty());
        QCOMPARE(store.nimbarosaBaseURL(), Backend);
        QCOMPARE(store.bailianApiKey(), QString());
        QVERIFY(store.keychainAvailable());

        // The start-up's last step finds the stored language and does nothing.
        const auto writes = defaults.writes().size();
        store.detectLanguageIfNeeded();
        QCOMPARE(defaults.writes().size(), writes);
        QVERIFY(log.lines().isEmpty());
    }

    // A first start writes every setting back; the settings file is replaced once for all of
    // them (each replacement is a synced write of the whole file), not once each.
    void firstStartStoresTheSettingsFileOnce()
    {
        QTemporaryDir dir;
        const QString path = dir.path() + QStringLiteral("/defaults.json");
        // A valid but empty settings file, so that the start has to replace an existing file and
        // every setting is still absent.
        writeFile(path, "{}");
        JsonFileUserDefaults defaults(path);
        // Non-blocking, so that the loop below ends with an error from read() when the events run
        // out instead of waiting for more.
        const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        QVERIFY(watch >= 0);
        const auto closeWatch = qScopeGuard([watch] { ::close(watch); });
        // Creations are watched too: they come between the replacements, which the kernel would
        // otherwise merge into one event while none is read.
        QVERIFY(::inotify_add_watch(watch, QFile::encodeName(dir.path()).constData(), IN_CREATE | IN_MOVED_TO)
            >= 0);

        // The watch is in place before the store is built, since the replacement under test
        // happens in its constructor.
        MemorySecretStore secrets;
        SettingsStore store(defaults, secrets, environment());

        int replaced = 0;
        // The kernel fills the buffer with inotify_event records, and the cast below needs them at
        // an address aligned for that type.
        alignas(inotify_event) char events[4096];
        for (ssize_t size; (size = ::read(watch, events, sizeof events)) > 0;) {
            // One read can bring several records of different lengths. Each is a fixed header
            // followed by len bytes of name, padding included, so the next one starts at the
            // header's size plus len.
            for (const char *at = events; at < events + size;) {
                const auto *event = reinterpret_cast<const inotify_event *>(at);
                // A file renamed into place reports IN_MOVED_TO under its final name. The name is
                // present only when len is above 0, and other files in the folder, such as a
                // temporary one being created, are not counted.
                if ((event->mask & IN_MOVED_TO) && event->len > 0
                    && qstrcmp(event->name, "defaults.json") == 0)
                    ++replaced;
                at += sizeof(inotify_event) + event->len;
            }
        }
        QCOMPARE(replaced, 1);
        // The same 14 settings as in the first case. Reading the file anew then proves that the
        // single replacement carried all of them and none was left in memory.
        QCOMPARE(defaults.snapshot().size(), 14);
        QCOMPARE(JsonFileUserDefaults(path).snapshot(), defaults.snapshot());
    }

    void startLeavesASettingsFileItCannotUse_data()
    {
        QTest::addColumn<QByteArray>("content"); // empty: a folder stands at the path
        // Two ways for content to be unusable: text that does not parse, and valid JSON whose top
        // level is an array instead of an object.
        QTest::addRow("a doubled comma after a hand edit")
            << QByteArray("{\n  \"appLanguage\": \"zh\",,\n  \"provider\": \"dictra\"\n}\n");
        QTest::addRow("not an object") << QByteArray(R"(["zh", "dictra"])");
        QTest::addRow("a folder") << QByteArray();
    }
    // What a start writes back is only what it assumed: a settings file it cannot decode stays as
    // it is, byte for byte, until the user changes a setting, which moves it aside (the log says
    // so). Where nothing can be written, quitting names only the user's own change.
    void startLeavesASettingsFileItCannotUse()
    {
        QFETCH(QByteArray, content);
        QTemporaryDir dir;
        const QString path = dir.path() + QStringLiteral("/defaults.json");
        if (content.isEmpty())
            QVERIFY(QDir().mkpath(path));
        else
            writeFile(path, content);
        // Hidden and system entries are listed too, so a temporary file left behind or an unwanted
        // copy would show up in the comparison.
        const auto entries = [&dir] {
            return QDir(dir.path())
                .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
        };
        LogCapture log;
        JsonFileUserDefaults defaults(path);
        MemorySecretStore secrets;
        {
            // The system language is Chinese, so the start has assumptions of its own to write
            // back, and the checks below show that they did not reach the file. The block ends the
            // store before the folder is looked at again.
            SettingsStore store(defaults, secrets, environment({ QStringLiteral("zh-CN") }));
            store.detectLanguageIfNeeded();
            QCOMPARE(entries(), QStringList { QStringLiteral("defaults.json") });
            if (!content.isEmpty())
                QCOMPARE(readFile(path), content);
            // The one change made by the user, and so the one that is allowed to move the unusable
            // file out of the way.
            store.setTargetLanguage(QStringLiteral("日本語"));
        }
        if (content.isEmpty()) {
            // A folder at the path stays where it is and nothing is put beside it. The change then
            // lives in memory only, which is what the message at quit reports.
            QVERIFY(QFileInfo(path).isDir());
            QCOMPARE(entries(), QStringList { QStringLiteral("defaults.json") });
        } else {
            QCOMPARE(entries(),
                (QStringList { QStringLiteral("defaults.json"), QStringLiteral("defaults.json.corrupt") }));
            // The moved file holds the original bytes, so a hand edit with a typing mistake is not
            // lost, and the new file at the old path holds the user's change.
            QCOMPARE(readFile(path + QStringLiteral(".corrupt")), content);
            QCOMPARE(JsonFileUserDefaults(path).string(QStringLiteral("targetLanguage")),
                std::optional<QString>(QStringLiteral("日本語")));
            QVERIFY2(log.contains(QStringLiteral(
                         "[UserDefaults] Moved unreadable settings file aside as 'defaults.json.corrupt'")),
                qPrintable(log.lines().join(u'\n')));
        }
        // Clears the lines of the start and of the change, so that what follows comes from
        // quitting.
        log.clear();
        defaults.saveAtQuit();
        // Many settings were assumed at start, yet the message names targetLanguage alone. In the
        // rows with a file the change was saved, so no such line may appear.
        QCOMPARE(log.lines().filter(QStringLiteral("Unsaved at quit")),
            content.isEmpty()
                ? QStringList { QStringLiteral(
                                    "[UserDefaults] Unsaved at quit: the settings changed this run "
                                    "(targetLanguage), as ")
                    + path + QStringLiteral(" could not be used") }
                : QStringList());
    }

    void aSettingsFileReadLateKeepsItsValues_data()
    {
        QTest::addColumn<bool>("noDescriptors"); // else: the file's mode is 000
        QTest::addRow("no descriptors left at start") << true;
        // The superuser reads a file whatever its mode.
        if (::geteuid() != 0)
            QTest::addRow("mode 000 at start") << false;
    }
    // A settings file that cannot be read at start (a network home that fails a read at login, a
    // file restored with the wrong mode) and is read later keeps its own values for every key the
    // user has not changed: what start-up assumed in the meantime never replaces them.
    void aSettingsFileReadLateKeepsItsValues()
    {
        QFETCH(bool, noDescriptors);
        QTemporaryDir dir;
        const QString path = dir.path() + QStringLiteral("/defaults.json");
        const QByteArray content
            = R"({"appLanguage": "zh", "bailianModel": "my-model", "provider": "dictra", "targetLanguage": "Deutsch"})";
        writeFile(path, content);
        // The window without descriptors holds the settings file's read alone. What a process
        // starts once, at its first use, starts before it, whichever case of this program runs
        // first: the log's writer (with its timer), and the sanitizers' record of the types
        // they checked (they check a type by reading memory through a pipe). A settings file
        // that is not a file takes the same way, logging why it is ignored.
        JsonFileUserDefaults { dir.path() };
        LogCapture log;
        // An optional, because the object has to be created inside the block without descriptors
        // and go on living after it.
        std::optional<JsonFileUserDefaults> defaults;
        if (noDescriptors) {
            // Lives just for this block, so the limit is back before the settings store is built.
            // The check that follows stops the case if the limit does not bite, as it would then
            // prove nothing.
            const NoDescriptorsLeft exhausted;
            QVERIFY(exhausted.holds());
            defaults.emplace(path);
        } else {
            // An empty set of permissions is mode 000: the file exists but opening it fails for an
            // ordinary user.
            QVERIFY(QFile::setPermissions(path, {}));
            defaults.emplace(path);
        }
        // Confirms that the read really failed, since every later check would mean little over a
        // file that had been read normally.
        QVERIFY2(log.contains(QStringLiteral("[UserDefaults] Ignored unreadable settings file: ")),
            qPrintable(log.lines().join(u'\n')));
        MemorySecretStore secrets;
        SettingsStore store(*defaults, secrets, environment());
        // This run goes on with the defaults; the file has not been touched.
        QCOMPARE(store.appLanguage(), AppLanguage::en);
        store.setTargetLanguage(QStringLiteral("日本語"));
        if (!noDescriptors) {
            // The file becomes readable again before the save at quit. Its bytes are compared in
            // this row alone, as here the file was locked while the change was made; in the other
            // row opening worked again by then.
            QVERIFY(QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
            QCOMPARE(readFile(path), content);
        }
        defaults->saveAtQuit();

        // Exactly four keys: three keep the file's values and one carries the user's change. The
        // store ran with "en" and its own default model in the meantime, and neither these nor any
        // other assumed setting, such as a base URL, may appear.
        QCOMPARE(QJsonDocument::fromJson(readFile(path)).object(),
            (QJsonObject { { QStringLiteral("appLanguage"), QStringLiteral("zh") },
                { QStringLiteral("bailianModel"), QStringLiteral("my-model") },
                { QStringLiteral("provider"), QStringLiteral("dictra") },
                { QStringLiteral("targetLanguage"), QStringLiteral("日本語") } }));
        QVERIFY(!log.contains(QStringLiteral("Unsaved at quit")));
    }

    // Stored values win over the defaults with one exception: "nimbarosaBaseURL" is taken from the
    // environment at each start, so the old address is overwritten.
    void laterStartWritesStoredValuesBack()
    {
        MemoryUserDefaults defaults({ { QStringLiteral("bailianModel"), QStringLiteral("qwen-max") },
            { QStringLiteral("targetLanguage"), QStringLiteral("日本語") },
            { QStringLiteral("bluetoothKeepAlive"), false },
            { QStringLiteral("nimbarosaBaseURL"), QStringLiteral("https://old.invalid") } });
        MemorySecretStore secrets;
        SettingsStore store(defaults, secrets, environment());
        QCOMPARE(store.bailianModel(), QStringLiteral("qwen-max"));
        QCOMPARE(store.targetLanguage(), QStringLiteral("日本語"));
        QCOMPARE(store.bluetoothKeepAlive(), false);
        QCOMPARE(defaults.value(QStringLiteral("nimbarosaBaseURL")).toString(), Backend);
        // A start writes back even a value it has just read unchanged, so this pair must be among
        // the recorded writes.
        QVERIFY(defaults.writes().contains(
            qMakePair(QStringLiteral("bailianModel"), QJsonValue(QStringLiteral("qwen-max")))));
    }

    // A flag written as text is no flag: the run keeps Bluetooth warm, and the text stays.
    void nonBooleanKeepAliveIsTrue()
    {
        MemoryUserDefaults defaults({ { QStringLiteral("bluetoothKeepAlive"), QStringLiteral("false") } });
        MemorySecretStore secrets;
        LogCapture log;
        SettingsStore store(defaults, secrets, environment());
        QCOMPARE(store.bluetoothKeepAlive(), true);
        // The value must still be text. Had it been turned into a boolean on the way, the
        // comparison of JSON values would fail.
        QCOMPARE(defaults.value(QStringLiteral("bluetoothKeepAlive")), QJsonValue(QStringLiteral("false")));
        QCOMPARE(log.lines(),
            QStringList {
                QStringLiteral("[SettingsStore] Kept \"bluetoothKeepAlive\": \"false\" in the "
                               "settings file, which this version cannot use; this run uses true") });
    }

    // A file that a newer version wrote, or a hand edit: a provider and a language this version
    // does not know, flags written as text and a model named by a number. A start runs with the
    // values when absent, says so once per key, and leaves the values in the file, as they are,
    // for the version that wrote them: over a change of another setting and over the next start.
    // Only setting that very setting replaces one. The prompt migration's flag written as text
    // is taken as set: the older unsuffixed prompt never replaces the one the user edited since.
    void unusableValuesStayInTheFile()
    {
        QTemporaryDir dir;
        const QString path = dir.path() + QStringLiteral("/defaults.json");
        // Five of these cannot be used: the provider, the language, both flags, and the model
        // given as a number. The other three are valid and must be loaded as they stand, which
        // shows that one bad value does not spoil its neighbours.
        const QJsonObject written { { QStringLiteral("provider"), QStringLiteral("futureprovider") },
            { QStringLiteral("appLanguage"), QStringLiteral("ja") },
            { QStringLiteral("bluetoothKeepAlive"), QStringLiteral("off") },
            { QStringLiteral("openRouterModel"), 5 },
            { QStringLiteral("bailianModel"), QStringLiteral("my-model") },
            { QStringLiteral("localizedPromptsMigrated.v1"), QStringLiteral("yes") },
            { QStringLiteral("bailianPromptAsr"), QStringLiteral("Polish it, the old way.") },
            { QStringLiteral("bailianPromptAsr.en"), QStringLiteral("Polish it, my new way.") } };
        writeFile(path, QJsonDocument(written).toJson());
        // Reads the file anew on each call, so the checks see what is on disk and not what the
        // store has in memory.
        const auto onDisk = [&path] { return QJsonDocument::fromJson(readFile(path)).object(); };
        // Looks at the keys of the original file and ignores others, because a start is free to
        // add the settings that were absent.
        const auto holdsWhatWasWritten = [&](const QJsonObject &file) {
            for (auto it = written.begin(); it != written.end(); ++it) {
                if (file.value(it.key()) != it.value())
                    return false;
            }
            return true;
        };
        MemorySecretStore secrets;
        // The second round starts from the file the first one left. A value that had been replaced
        // without notice would be usable by then, and its log line would be missing.
        for (int start = 1; start <= 2; ++start) {
            LogCapture log;
            JsonFileUserDefaults defaults(path);
            SettingsStore store(defaults, secrets, environment({ QStringLiteral("en-GB") }));
            store.detectLanguageIfNeeded();
            QCOMPARE(store.provider(), Provider::bailian);
            QCOMPARE(store.appLanguage(), AppLanguage::en);
            QCOMPARE(store.bluetoothKeepAlive(), true);
            QCOMPARE(store.bailianModel(), QStringLiteral("my-model"));
            QCOMPARE(store.openRouterModel(), QStringLiteral("google/gemini-2.5-flash"));
            QCOMPARE(store.prompt(Prompt::bailianPromptAsr), QStringLiteral("Polish it, my new way."));
            // The order of the lines is part of the check: it follows the order in which the store
            // reads the keys, so moving a read in the store changes this list.
            QCOMPARE(log.lines(),
                (QStringList {
                    QStringLiteral("[SettingsStore] Kept \"provider\": \"futureprovider\" in the settings "
                                   "file, which this version cannot use; this run uses \"bailian\""),
                    QStringLiteral("[SettingsStore] Kept \"openRouterModel\": 5 in the settings file, which "
                                   "this version cannot use; this run uses \"google/gemini-2.5-flash\""),
                    QStringLiteral("[SettingsStore] Kept \"bluetoothKeepAlive\": \"off\" in the settings "
                                   "file, which this version cannot use; this run uses true"),
                    QStringLiteral("[SettingsStore] Kept \"appLanguage\": \"ja\" in the settings file, "
                                   "which this version cannot use; this run uses \"en\""),
                    QStringLiteral("[SettingsStore] Kept \"localizedPromptsMigrated.v1\": \"yes\" in the "
                                   "settings file, which this version cannot use; this run uses true"),
                }));
            // The settings that were absent are filled in around them.
            QJsonObject file = onDisk();
            QVERIFY2(holdsWhatWasWritten(file), QJsonDocument(file).toJson().constData());
            // The first start fills in the default, "English"; the second finds the "Deutsch" that
            // the first round set below.
            QCOMPARE(file.value(QStringLiteral("targetLanguage")),
                QJsonValue(start == 1 ? QStringLiteral("English") : QStringLiteral("Deutsch")));

            store.setTargetLanguage(start == 1 ? QStringLiteral("Deutsch") : QStringLiteral("Français"));
            file = onDisk();
            QVERIFY2(holdsWhatWasWritten(file), QJsonDocument(file).toJson().constData());
            QCOMPARE(file.value(QStringLiteral("targetLanguage")), QJsonValue(store.targetLanguage()));
            defaults.saveAtQuit();
            // Saving at quit is one more chance to write assumed values over the kept ones, so the
            // file is checked after it too.
            QVERIFY2(holdsWhatWasWritten(onDisk()), QJsonDocument(onDisk()).toJson().constData());
        }

        // The user's own choice of that setting, even of the value the run used, replaces it.
        JsonFileUserDefaults defaults(path);
        SettingsStore store(defaults, secrets, environment({ QStringLiteral("en-GB") }));
        // The run already uses bailian in place of the unknown name, so this setter is given the
        // value it has. It must write nevertheless, or the user's choice would be lost at the next
        // start.
        store.setProvider(Provider::bailian);
        const QJsonObject file = onDisk();
        QCOMPARE(file.value(QStringLiteral("provider")), QJsonValue(QStringLiteral("bailian")));
        QCOMPARE(file.value(QStringLiteral("appLanguage")), QJsonValue(QStringLiteral("ja")));
        QCOMPARE(file.value(QStringLiteral("bluetoothKeepAlive")), QJsonValue(QStringLiteral("off")));
    }

    // An equal value is written again but nobody hears of it; a new one notifies once.
    void equalWritePersistsWithoutNotifying()
    {
        MemoryUserDefaults defaults;
        MemorySecretStore secrets;
        SettingsStore store(defaults, secrets, environment());
        // The spies are connected after the store was built, so signals from loading are not
        // counted. The number of writes is taken for the same reason: the start has already
        // written the defaults.
        QSignalSpy changed(&store, &SettingsStore::settingChanged);
        QSignalSpy settings(&store, &SettingsStore::settingsChanged);
        QSignalSpy provider(&store, &SettingsStore::providerChanged);
        QSignalSpy language(&store, &SettingsStore::appLanguageChanged);
        QSignalSpy prompts(&store, &SettingsStore::promptsChanged);
        const auto writes = defaults.writes().size();

        store.setTargetLanguage(QStringLiteral("English"));
        store.setProvider(Provider::bailian);
        store.setBluetoothKeepAlive(true);
        store.setAppLanguage(AppLanguage::en);
        // The prompt equals the built-in text, which is not stored by a start. Setting it
        // explicitly does store it, under the key of the current language.
        store.setBailianPromptAsr(store.bailianPromptAsr());
        // Five setters were called, each with the value in force, and each wrote once.
        QCOMPARE(defaults.writes().size(), writes + 5);
        QCOMPARE(defaults.writes().at(writes),
            qMakePair(QStringLiteral("targetLanguage"), QJsonValue(QStringLiteral("English"))));
        QCOMPARE(defaults.value(QStringLiteral("bailianPromptAsr.en")).toString(),
            SettingsStore::builtInPrompt(Prompt::bailianPromptAsr, AppLanguage::en));
        // Counts cannot be negative, so a sum of 0 shows that none of the five signals was sent.
        QCOMPARE(
            changed.count() + settings.count() + provider.count() + language.count() + prompts.count(), 0);

        // One real change sends settingChanged with the name of the key, and settingsChanged once
        // beside it.
        store.setTargetLanguage(QStringLiteral("German"));
        QCOMPARE(changed.count(), 1);
        QCOMPARE(changed.at(0).at(0).toString(), QStringLiteral("targetLanguage"));
        QCOMPARE(settings.count(), 1);
        QCOMPARE(defaults.value(QStringLiteral("targetLanguage")).toString(), QStringLiteral("German"));

        // Keys go to the keychain, equal or not, never to the settings file.
        store.setOpenRouterApiKey(QString());
        // The fallback "absent" tells an item that was stored empty from one that does not exist.
        // The empty key equals the one in memory, so it was written without a signal.
        QCOMPARE(
            secrets.items().value(QStringLiteral("openRouterApiKey"), QStringLiteral("absent")), QString());
        QCOMPARE(changed.count(), 1);
        store.setOpenRouterApiKey(QStringLiteral("sk-or-1"));
        QCOMPARE(secrets.items().value(QStringLiteral("openRouterApiKey")), QStringLiteral("sk-or-1"));
        QCOMPARE(changed.count(), 2);
        QVERIFY(!defaults.contains(QStringLiteral("openRouterApiKey")));
    }

    // A stored provider this version does not know reads as bailian; it stays stored as it is,
    // and the start says so in one line.
    void providerDecoding_data()
    {
        QTest::addColumn<QJsonValue>("stored");
        QTest::addColumn<Provider>("expected");
        QTest::addColumn<QString>("logged"); // the value as the line gives it; empty: no line
        // Names are matched exactly, upper and lower case included: the stored form is
        // "openrouter", while the code's own spelling with a capital R is refused.
        QTest::addRow("openRouter with a capital R") << QJsonValue(QStringLiteral("openRouter"))
                                                     << Provider::bailian << QStringLiteral("\"openRouter\"");
        QTest::addRow("openrouter") << QJsonValue(QStringLiteral("openrouter")) << Provider::openRouter
                                    << QString();
        QTest::addRow("dictra") << QJsonValue(QStringLiteral("dictra")) << Provider::dictra << QString();
        QTest::addRow("qwenCloudIntl")
            << QJsonValue(QStringLiteral("qwenCloudIntl")) << Provider::qwenCloudIntl << QString();
        QTest::addRow("qwencloudintl") << QJsonValue(QStringLiteral("qwencloudintl")) << Provider::bailian
                                       << QStringLiteral("\"qwencloudintl\"");
        QTest::addRow("empty text") << QJsonValue(QString()) << Provider::bailian << QStringLiteral("\"\"");
        QTest::addRow("a number") << QJsonValue(2) << Provider::bailian << QStringLiteral("2");
        // The value is logged on one line and cut short. The line break is written as a backslash
        // and an n, and 120 characters are kept: 1 for the quote, 4 for "next", 2 for the escape
        // and 113 of the 300 letters. The ellipsis then takes the place of the rest, closing quote
        // included.
        QTest::addRow("a line break and a long name")
            << QJsonValue(QStringLiteral("next\n") + QString(300, QLatin1Char('x'))) << Provider::bailian
            << QStringLiteral("\"next\\n") + QString(113, QLatin1Char('x')) + QStringLiteral("…");
        // Undefined stands for a key that is not stored at all. That is the normal first start, so
        // the default is used without a log line.
        QTest::addRow("absent") << QJsonValue(QJsonValue::Undefined) << Provider::bailian << QString();
    }
    void providerDecoding()
    {
        QFETCH(QJsonValue, stored);
        QFETCH(Provider, expected);
        QFETCH(QString, logged);
        MemoryUserDefaults defaults;
        if (!stored.isUndefined())
            defaults.setValue(QStringLiteral("provider"), stored);
        MemorySecretStore secrets;
        LogCapture log;
        SettingsStore store(defaults, secrets, environment());
        QCOMPARE(store.provider(), expected);
        // A value that could be used, or was absent, ends up stored in the provider's own
        // spelling. One that was logged stays exactly as it was, type included.
        QCOMPARE(defaults.value(QStringLiteral("provider")),
            logged.isEmpty() ? QJsonValue(Providers::rawValue(expected)) : stored);
        QCOMPARE(log.lines(),
            logged.isEmpty()
                ? QStringList()
                : QStringList { QStringLiteral("[SettingsStore] Kept \"provider\": ") + logged
                    + QStringLiteral(" in the settings file, which this version cannot use; this "
                                     "run uses \"bailian\"") });
    }

    void providerRawValues()
    {
        QStringList raw;
        for (Provider p : Providers::all())
            raw << Providers::rawValue(p);
        // These spellings are what settings files contain. Changing one would make the files that
        // hold it unreadable for this setting, and the order here is that of Providers::all().
        QCOMPARE(raw,
            (QStringList { QStringLiteral("dictra"), QStringLiteral("bailian"),
                QStringLiteral("qwenCloudIntl"), QStringLiteral("openrouter") }));
    }

    void appLanguage_data()
    {
        QTest::addColumn<QJsonValue>("stored");
        QTest::addColumn<QStringList>("system");
        QTest::addColumn<QString>("expected");
        const QJsonValue absent(QJsonValue::Undefined);
        // Anything that starts with "zh" is Chinese to the store, whatever script or region
        // follows, and upper case makes no difference for the system's language.
        QTest::addRow("zh-Hant-HK") << absent << QStringList { QStringLiteral("zh-Hant-HK") }
                                    << QStringLiteral("zh");
        QTest::addRow("zh-Hans-CN") << absent
                                    << QStringList { QStringLiteral("zh-Hans-CN"), QStringLiteral("en") }
                                    << QStringLiteral("zh");
        QTest::addRow("ZH-TW upper case")
            << absent << QStringList { QStringLiteral("ZH-TW") } << QStringLiteral("zh");
        // Just the first language of the system counts: Chinese in second place does not help, and
        // a first language that is not Chinese gives "en".
        QTest::addRow("ja-JP") << absent << QStringList { QStringLiteral("ja-JP"), QStringLiteral("zh-CN") }
                               << QStringLiteral("en");
        QTest::addRow("en-GB") << absent << QStringList { QStringLiteral("en-GB") } << QStringLiteral("en");
        QTest::addRow("empty list") << absent << QStringList {} << QStringLiteral("en");
        // Another language's code is used as the system's language for this run, and kept.
        QTest::addRow("stored fr kept for its version")
            << QJsonValue(QStringLiteral("fr")) << QStringList { QStringLiteral("zh-CN") }
            << QStringLiteral("zh");
        // The stored code, unlike the system's, has to match exactly. "ZH" is therefore kept but
        // not used, and the system's "en-US" decides.
        QTest::addRow("stored ZH is not zh")
            << QJsonValue(QStringLiteral("ZH")) << QStringList { QStringLiteral("en-US") }
            << QStringLiteral("en");
        // A usable stored language wins over the system's, here and in the row after it with the
        // two swapped.
        QTest::addRow("stored en kept") << QJsonValue(QStringLiteral("en"))
                                        << QStringList { QStringLiteral("zh-CN") } << QStringLiteral("en");
        QTest::addRow("stored zh kept") << QJsonValue(QStringLiteral("zh"))
                                        << QStringList { QStringLiteral("en-US") } << QStringLiteral("zh");
        QTest::addRow("stored number")
            << QJsonValue(1) << QStringList { QStringLiteral("zh") } << QStringLiteral("zh");
    }
    void appLanguage()
    {
        QFETCH(QJsonValue, stored);
        QFETCH(QStringList, system);
        QFETCH(QString, expected);
        MemoryUserDefaults defaults;
        if (!stored.isUndefined())
            defaults.setValue(QStringLiteral("appLanguage"), stored);
        MemorySecretStore secrets;
        LogCapture log;
        SettingsStore store(defaults, secrets, environment(system));
        QCOMPARE(AppLanguages::rawValue(store.appLanguage()), expected);
        // Turning a JSON number into text gives a null string, which is no language code, so the
        // number row counts as unusable without a special case.
        const bool usable = stored.isUndefined() || AppLanguages::fromRawValue(stored.toString()).has_value();
        QCOMPARE(defaults.value(QStringLiteral("appLanguage")), usable ? QJsonValue(expected) : stored);
        // Builds the value as the log line shows it: text in quotes, a number bare. For rows with
        // a usable or absent value the result is not looked at.
        const QString value = stored.isString() ? QLatin1Char('"') + stored.toString() + QLatin1Char('"')
                                                : QString::number(stored.toInt());
        QCOMPARE(log.lines(),
            usable ? QStringList()
                   : QStringList { QStringLiteral("[SettingsStore] Kept \"appLanguage\": %1 in the settings "
                                                  "file, which this version cannot use; this run uses \"%2\"")
                                       .arg(value, expected) });
    }

    void detectLanguageWhenNoneIsStored()
    {
        MemoryUserDefaults defaults;
        MemorySecretStore secrets;
        SettingsStore store(defaults, secrets, environment({ QStringLiteral("zh-TW") }));
        // Building the store has already written the language, so the key is taken out again. That
        // makes the state in which detectLanguageIfNeeded() has something to do.
        defaults.remove(QStringLiteral("appLanguage"));
        // Capture starts this late so that the line about the detection is the sole one expected.
        LogCapture log;
        store.detectLanguageIfNeeded();
        QCOMPARE(defaults.value(QStringLiteral("appLanguage")).toString(), QStringLiteral("zh"));
        QCOMPARE(log.lines(),
            QStringList { QStringLiteral("[SettingsStore] Language auto-detected from system: zh") });
    }

    void promptsFollowTheLanguage()
    {
        MemoryUserDefaults defaults({ { QStringLiteral("appLanguage"), QStringLiteral("zh") } });
        MemorySecretStore secrets;
        // Held by pointer, so that the store can be ended further down while the two stores under
        // it live on for the restart.
        auto store = std::make_unique<SettingsStore>(defaults, secrets, environment());
        QCOMPARE(store->bailianPromptAsr(),
            SettingsStore::builtInPrompt(Prompt::bailianPromptAsr, AppLanguage::zh));

        QSignalSpy prompts(store.get(), &SettingsStore::promptsChanged);
        store->setBailianPromptAsr(QStringLiteral("请只整理标点。"));
        QCOMPARE(prompts.count(), 1);
        QCOMPARE(defaults.value(QStringLiteral("bailianPromptAsr.zh")).toString(),
            QStringLiteral("请只整理标点。"));
        // Setting a prompt writes the key of the current language and leaves the other language's
        // key unwritten.
        QVERIFY(!defaults.contains(QStringLiteral("bailianPromptAsr.en")));

        store->setAppLanguage(AppLanguage::en);
        // Changing the language swaps the loaded prompt, so prompt listeners are told although no
        // prompt was edited: one notice for the edit above and one for the switch.
        QCOMPARE(prompts.count(), 2);
        QCOMPARE(store->bailianPromptAsr(),
            SettingsStore::builtInPrompt(Prompt::bailianPromptAsr, AppLanguage::en));
        store->setBailianPromptAsr(QStringLiteral("Fix punctuation only."));
        QCOMPARE(defaults.value(QStringLiteral("bailianPromptAsr.en")).toString(),
            QStringLiteral("Fix punctuation only."));
        QCOMPARE(defaults.value(QStringLiteral("bailianPromptAsr.zh")).toString(),
            QStringLiteral("请只整理标点。"));

        store->setAppLanguage(AppLanguage::zh);
        // The Chinese text comes back after a round trip through English, so the switch reads the
        // stored text and does not rebuild it from the built-in one.
        QCOMPARE(store->bailianPromptAsr(), QStringLiteral("请只整理标点。"));

        // An emptied prompt stays empty after a restart; untouched ones stay out of storage.
        store->setWechatReplyPrompt(QString());
        // The old store is gone before the new one starts, as at a real restart, so what the new
        // one shows can come from the stored values alone.
        store.reset();
        SettingsStore restarted(defaults, secrets, environment());
        QCOMPARE(restarted.wechatReplyPrompt(), QString());
        // The empty text was stored for Chinese. promptField() names the language itself, so the
        // English field can be checked without switching, and with nothing stored there it shows
        // the built-in text.
        QCOMPARE(restarted.promptField(Prompt::wechatReplyPrompt, AppLanguage::en),
            SettingsStore::builtInPrompt(Prompt::wechatReplyPrompt, AppLanguage::en));
        QVERIFY(!defaults.contains(QStringLiteral("orPromptQa.zh")));
        QVERIFY(!defaults.contains(QStringLiteral("orPromptQa.en")));
    }

    void promptMigration_data()
    {
        // A row gives the settings before the start, one per-language key, and what must be found
        // under it afterwards. The unsuffixed key is the older form; the start moves a text the
        // user wrote from there to the key of the current app language.
        QTest::addColumn<QJsonObject>("stored");
        QTest::addColumn<QString>("key"); // the per-language key looked at afterwards
        QTest::addColumn<QJsonValue>("expected"); // Undefined: not written
        const QJsonValue absent(QJsonValue::Undefined);
        // The text an older version shipped. Found in storage it is not the user's own work, so it
        // is not moved, and the built-in text of today applies.
        const QString olderTranslation = SettingsStore::olderBuiltInPrompt(Prompt::bailianPromptTranslation);
        const auto en = QStringLiteral("en");
        const auto zh = QStringLiteral("zh");
        const auto lang = QStringLiteral("appLanguage");

        QTest::addRow("custom prompt to the English key") << QJsonObject {
            { lang, en }, { QStringLiteral("bailianPromptAsr"), QStringLiteral("Keep my words.") }
        } << QStringLiteral("bailianPromptAsr.en") << QJsonValue(QStringLiteral("Keep my words."));
        QTest::addRow("custom prompt to the Chinese key")
            << QJsonObject { { lang, zh }, { QStringLiteral("orPromptAsr"), QStringLiteral("逐字转写。") } }
            << QStringLiteral("orPromptAsr.zh") << QJsonValue(QStringLiteral("逐字转写。"));
        // The app language picks the key, not the language the prompt is written in.
        QTest::addRow("Chinese text while the UI is English") << QJsonObject {
            { lang, en }, { QStringLiteral("wechatReplyPrompt"), QStringLiteral("用轻松的语气回复。") }
        } << QStringLiteral("wechatReplyPrompt.en") << QJsonValue(QStringLiteral("用轻松的语气回复。"));
        QTest::addRow("older built-in text")
            << QJsonObject { { lang, zh }, { QStringLiteral("bailianPromptTranslation"), olderTranslation } }
            << QStringLiteral("bailianPromptTranslation.zh") << absent;
        // Blank lines around the text are ignored in the comparison, so a shipped prompt that
        // picked up some on the way is still recognised.
        QTest::addRow("older built-in text between blank lines")
            << QJsonObject { { lang, zh },
                   { QStringLiteral("bailianPromptTranslation"),
                       QString(QStringLiteral("\n\n") + olderTranslation + QStringLiteral("\n \n")) } }
            << QStringLiteral("bailianPromptTranslation.zh") << absent;
        QTest::addRow("older English question text") << QJsonObject {
            { lang, en },
            { QStringLiteral("bailianPromptQa"), SettingsStore::olderBuiltInPrompt(Prompt::bailianPromptQa) }
        } << QStringLiteral("bailianPromptQa.en") << absent;
        // Built-in text is recognised even under the name of another prompt: here the question
        // prompt of one provider stands under that of another.
        QTest::addRow("built-in text of another prompt") << QJsonObject { { lang, en },
            { QStringLiteral("orPromptQa"),
                SettingsStore::builtInPrompt(Prompt::bailianPromptQa, AppLanguage::en) } }
                                                         << QStringLiteral("orPromptQa.en") << absent;
        QTest::addRow("blank text") << QJsonObject { { lang, en },
            { QStringLiteral("orPromptTranslation"), QStringLiteral(" \n\t") } }
                                    << QStringLiteral("orPromptTranslation.en") << absent;
        // While the migration is due, the unsuffixed text takes precedence over a value already
        // stored under the per-language key.
        QTest::addRow("replaces a stored per-language value") << QJsonObject {
            { lang, en }, { QStringLiteral("bailianPromptQa"), QStringLiteral("Answer in one line.") },
            { QStringLiteral("bailianPromptQa.en"), QStringLiteral("Earlier") }
        } << QStringLiteral("bailianPromptQa.en") << QJsonValue(QStringLiteral("Answer in one line."));
        // The flag makes the move happen once. Without it, an unsuffixed text left in the file
        // would overwrite the per-language one at every start.
        QTest::addRow("already migrated")
            << QJsonObject { { lang, en }, { QStringLiteral("localizedPromptsMigrated.v1"), true },
                   { QStringLiteral("bailianPromptAsr"), QStringLiteral("Written later.") } }
            << QStringLiteral("bailianPromptAsr.en") << absent;
        // The flag has to be true to stop the move; false is the same as no flag.
        QTest::addRow("flag false") << QJsonObject { { lang, en },
            { QStringLiteral("localizedPromptsMigrated.v1"), false },
            { QStringLiteral("bailianPromptAsr"), QStringLiteral("Moved.") } }
                                    << QStringLiteral("bailianPromptAsr.en")
                                    << QJsonValue(QStringLiteral("Moved."));
    }
    void promptMigration()
    {
        QFETCH(QJsonObject, stored);
        QFETCH(QString, key);
        QFETCH(QJsonValue, expected);
        MemoryUserDefaults defaults(stored);
        MemorySecretStore secrets;
        SettingsStore store(defaults, secrets, environment());

        // A key that was not written reads as Undefined, which equals the table's "absent", so one
        // comparison serves both kinds of row.
        QCOMPARE(defaults.value(key), expected);
        QCOMPARE(defaults.value(QStringLiteral("localizedPromptsMigrated.v1")), QJsonValue(true));
        // Legacy entries stay where they were.
        for (auto it = stored.begin(); it != stored.end(); ++it)
            if (!it.key().contains(QLatin1Char('.')) && it.key() != QLatin1String("appLanguage"))
                QCOMPARE(defaults.value(it.key()), it.value());
        // The loaded prompt is the moved text, or the built-in one.
        const QString name = key.section(QLatin1Char('.'), 0, 0);
        // Finds the prompt by the part of the key before the dot: "orPromptAsr.zh" gives
        // "orPromptAsr". A new row must use the name of an existing prompt, as the result is used
        // directly.
        const auto prompt
            = std::find_if(SettingsStore::allPrompts().cbegin(), SettingsStore::allPrompts().cend(),
                [&](Prompt p) { return SettingsStore::promptName(p) == name; });
        // The suffix of the key gives the language to look at, so the field is read in the
        // language the text was moved to.
        const AppLanguage language = key.endsWith(QLatin1String(".zh")) ? AppLanguage::zh : AppLanguage::en;
        QCOMPARE(store.promptField(*prompt, language),
            expected.isUndefined() ? SettingsStore::builtInPrompt(*prompt, language) : expected.toString());
    }

    void envParse_data()
    {
        // A row gives the bytes of a key file and the two keys expected from it. ALIYUN_API_KEY
        // fills the bailian key and OPENROUTER_API_KEY the OpenRouter one; an empty expectation
        // means that no line counted.
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QString>("bailian");
        QTest::addColumn<QString>("openRouter");
        // Blanks around the name and the value are dropped, on both sides of the equals sign and
        // at the end of the line.
        QTest::addRow("blanks around =")
            << QByteArray("OPENROUTER_API_KEY = sk-or-1 \n") << QString() << QStringLiteral("sk-or-1");
        QTest::addRow("tabs") << QByteArray("\tALIYUN_API_KEY\t=\tsk-a\t") << QStringLiteral("sk-a")
                              << QString();
        QTest::addRow("name and = only")
            << QByteArray("ALIYUN_API_KEY=\nALIYUN_API_KEY =  \n") << QString() << QString();
        // A line that begins with the equals sign has an empty name. It must not be read as if the
        // name came second.
        QTest::addRow("line starting with =")
            << QByteArray("=ALIYUN_API_KEY=x\n = y") << QString() << QString();
        // The line is split at its first equals sign, so the ones in and after the value belong to
        // the key: "ab=c==".
        QTest::addRow("= inside the value")
            << QByteArray("ALIYUN_API_KEY=ab=c==") << QStringLiteral("ab=c==") << QString();
        QTest::addRow("quotes kept") << QByteArray("ALIYUN_API_KEY=\"sk-q\"") << QStringLiteral("\"sk-q\"")
                                     << QString();
        // A number sign makes a comment when it is the first character that is not blank. Later in
        // the line it is part of the value, as are the quotes in the row above.
        QTest::addRow("# after the value")
            << QByteArray("ALIYUN_API_KEY=sk-1 # mine") << QStringLiteral("sk-1 # mine") << QString();
        QTest::addRow("comments") << QByteArray("# ALIYUN_API_KEY=x\n   #OPENROUTER_API_KEY=y") << QString()
                                  << QString();
        // The first line has no value and is passed over, the second is taken, and the third comes
        // too late.
        QTest::addRow("first usable line wins")
            << QByteArray("ALIYUN_API_KEY=\nALIYUN_API_KEY=one\nALIYUN_API_KEY=two") << QStringLiteral("one")
            << QString();
        QTest::addRow("CRLF lines") << QByteArray("ALIYUN_API_KEY=a\r\nOPENROUTER_API_KEY=b\r\n")
                                    << QStringLiteral("a") << QStringLiteral("b");
        // Names must match in full and in upper case. A leading "export" becomes part of the name
        // and so spoils it, and the third provider's key is not read from such a file at all.
        QTest::addRow("other keys ignored")
            << QByteArray("QWEN_CLOUD_INTL_API_KEY=x\naliyun_api_key=y\nexport ALIYUN_API_KEY=z") << QString()
            << QString();
        // Lines that make no sense are skipped one by one and do not end the reading, so the good
        // last line is still found.
        QTest::addRow("junk lines") << QByteArray("garbage\n\x01\x02=\x03\n===\nOPENROUTER_API_KEY=k")
                                    << QString() << QStringLiteral("k");
    }
    void envParse()
    {
        QFETCH(QByteArray, file);
        QFETCH(QString, bailian);
        QFETCH(QString, openRouter);
        QTemporaryDir dir;
        const QString path = dir.path() + QStringLiteral("/.env");
        writeFile(path, file);
        MemoryUserDefaults defaults;
        MemorySecretStore secrets;
        LogCapture log;
        SettingsStore store(defaults, secrets, environment({}, { path }));

        QCOMPARE(store.bailianApiKey(), bailian);
        QCOMPARE(store.openRouterApiKey(), openRouter);
        QCOMPARE(store.qwenCloudIntlApiKey(), QString());
        QCOMPARE(secrets.items().value(QStringLiteral("bailianApiKey")), bailian);
        QCOMPARE(secrets.items().value(QStringLiteral("openRouterApiKey")), openRouter);
        // Asks for the item itself, because a missing item and an empty one look the same when
        // read through value(), as in the two comparisons above.
        QVERIFY(!secrets.items().contains(QStringLiteral("qwenCloudIntlApiKey")));
        // The flag and the log line are expected in every row, including those where no line
        // counted: a file that was read is done with, even if it held no key.
        QCOMPARE(defaults.value(QStringLiteral("envLoaded")), QJsonValue(QStringLiteral("1")));
        QCOMPARE(log.lines(), QStringList { QStringLiteral("[SettingsStore] Loaded API keys from ") + path });
    }

    void envImport_data()
    {
        QTest::addColumn<QJsonValue>("flag"); // stored "envLoaded"
        QTest::addColumn<QByteArray>("beside"); // the file beside the bundle (empty: none)
        QTest::addColumn<QByteArray>("working"); // the file in the working folder (empty: none)
        QTest::addColumn<QString>("readFrom"); // "beside", "working" or empty: nothing read
        QTest::addColumn<QString>("bailian");
        const QJsonValue absent(QJsonValue::Undefined);
        // The same variable has a different value in each file, so the key that arrives tells
        // which file was read. The OpenRouter key stands in the second file alone and would betray
        // a mix of both.
        const QByteArray a("ALIYUN_API_KEY=from-beside\n");
        const QByteArray b("ALIYUN_API_KEY=from-working\nOPENROUTER_API_KEY=or-working\n");
        QTest::addRow("beside the bundle wins")
            << absent << a << b << QStringLiteral("beside") << QStringLiteral("from-beside");
        QTest::addRow("working folder next")
            << absent << QByteArray() << b << QStringLiteral("working") << QStringLiteral("from-working");
        // Bytes that are not valid UTF-8 make the file count as missing, and the next one in the
        // list gets its turn.
        QTest::addRow("undecodable file skipped")
            << absent << QByteArray("ALIYUN_API_KEY=\xff\xfe\n") << b << QStringLiteral("working")
            << QStringLiteral("from-working");
        QTest::addRow("no file") << absent << QByteArray() << QByteArray() << QString() << QString();
        // A flag stored as text or as a number marks the import as done whatever its value, even
        // 0, while a boolean does not.
        QTest::addRow("flag as text") << QJsonValue(QStringLiteral("1")) << a << b << QString() << QString();
        QTest::addRow("flag as number") << QJsonValue(0) << a << b << QString() << QString();
        QTest::addRow("flag as boolean does not stop it")
            << QJsonValue(true) << a << QByteArray() << QStringLiteral("beside")
            << QStringLiteral("from-beside");
    }
    void envImport()
    {
        QFETCH(QJsonValue, flag);
        QFETCH(QByteArray, beside);
        QFETCH(QByteArray, working);
        QFETCH(QString, readFrom);
        QFETCH(QString, bailian);
        QTemporaryDir dir;
        const QString besidePath = dir.path() + QStringLiteral("/.env");
        const QString workingPath = dir.path() + QStringLiteral("/work/.env");
        QVERIFY(QDir().mkpath(dir.path() + QStringLiteral("/work")));
        if (!beside.isEmpty())
            writeFile(besidePath, beside);
        if (!working.isEmpty())
            writeFile(workingPath, working);
        MemoryUserDefaults defaults;
        if (!flag.isUndefined())
            defaults.setValue(QStringLiteral("envLoaded"), flag);
        MemorySecretStore secrets;
        LogCapture log;
        // The order of the list is the order of preference: the first file that can be read ends
        // the search.
        SettingsStore store(defaults, secrets, environment({}, { besidePath, workingPath }));

        QCOMPARE(store.bailianApiKey(), bailian);
        if (readFrom.isEmpty()) {
            // When nothing was read the flag stays as it was. With no file it is therefore still
            // absent, so a file added later will be found by a later start.
            QCOMPARE(defaults.value(QStringLiteral("envLoaded")), flag);
            QVERIFY(log.lines().isEmpty());
            return;
        }
        QCOMPARE(defaults.value(QStringLiteral("envLoaded")), QJsonValue(QStringLiteral("1")));
        QCOMPARE(log.lines(),
            QStringList { QStringLiteral("[SettingsStore] Loaded API keys from ")
                + (readFrom == QLatin1String("beside") ? besidePath : workingPath) });
        // Only one file is read.
        QCOMPARE(store.openRouterApiKey(),
            readFrom == QLatin1String("working") ? QStringLiteral("or-working") : QString());
    }

    void envImportKeepsEnteredKeys()
    {
        QTemporaryDir dir;
        const QString path = dir.path() + QStringLiteral("/.env");
        writeFile(path, "ALIYUN_API_KEY=from-file\nOPENROUTER_API_KEY=or-file\n");
        MemoryUserDefaults defaults;
        MemorySecretStore secrets;
        // Stored before the start, like a key the user typed in during an earlier run. The import
        // decides for each key on its own: this one stays, while the missing OpenRouter key is
        // filled in from the file.
        secrets.write(QStringLiteral("bailianApiKey"), QStringLiteral("entered"));
        SettingsStore store(defaults, secrets, environment({}, { path }));
        QCOMPARE(store.bailianApiKey(), QStringLiteral("entered"));
        QCOMPARE(secrets.items().value(QStringLiteral("bailianApiKey")), QStringLiteral("entered"));
        QCOMPARE(store.openRouterApiKey(), QStringLiteral("or-file"));
    }

    // The import is done only once the keychain holds its keys, and a key the keychain could not
    // read may well exist: the file never replaces it. Either way the next start tries again.
    // With no keychain answering, the file's key serves that run, in memory.
    void envImportWaitsForTheKeychain_data()
    {
        // The two failures can be set apart, because they endanger different things: a failed
        // write could lose the file's key, and a failed read could hide a key that is already
        // there.
        QTest::addColumn<bool>("readsFail");
        QTest::addColumn<bool>("writesFail");
        QTest::addColumn<QString>("bailianThisRun"); // in memory during the failing run
        QTest::addRow("keychain write fails") << false << true << QStringLiteral("from-file");
        QTest::addRow("keychain read fails") << true << false << QStringLiteral("from-file");
        QTest::addRow("keychain down") << true << true << QStringLiteral("from-file");
    }
    void envImportWaitsForTheKeychain()
    {
        QFETCH(bool, readsFail);
        QFETCH(bool, writesFail);
        QFETCH(QString, bailianThisRun);
        QTemporaryDir dir;
        const QString path = dir.path() + QStringLiteral("/.env");
        writeFile(path, "ALIYUN_API_KEY=from-file\n");
        MemoryUserDefaults defaults;
        MemorySecretStore secrets;
        // Written before the failures are switched on, as the store has to hold the key that it
        // will then be unable to show.
        if (readsFail) // the user saved a key; the keychain just cannot say so right now
            secrets.write(QStringLiteral("bailianApiKey"), QStringLiteral("saved-by-user"));
        secrets.setReadsFailing(readsFail);
        secrets.setWritesFailing(writesFail);
        {
            LogCapture log;
            SettingsStore store(defaults, secrets, environment({}, { path }));
            QCOMPARE(store.bailianApiKey(), bailianThisRun);
            // Without the flag the next start looks at the file again, which the second half of
            // this case depends on.
            QVERIFY(!defaults.contains(QStringLiteral("envLoaded")));
            QVERIFY2(log.contains(QStringLiteral("[SettingsStore] API keys from ") + path
                         + QStringLiteral(" are not in the keychain yet")),
                qPrintable(log.lines().join(QLatin1Char('\n'))));
            QVERIFY(!log.contains(QStringLiteral("Loaded API keys from")));
        }
        // Looks at the stored items directly, past the failing reads. In the first row for reads
        // the writes would have worked, so this shows that the file's key was held back on
        // purpose.
        QCOMPARE(secrets.items().value(QStringLiteral("bailianApiKey")),
            readsFail ? QStringLiteral("saved-by-user") : QString());

        // The keychain answers again: the next start finishes the import without replacing a key.
        secrets.setFailing(false);
        SettingsStore next(defaults, secrets, environment({}, { path }));
        // If a key had been saved it wins now that it can be read; otherwise the file's key is
        // finally stored. Either way the import is complete and the flag is set.
        const QString expected = readsFail ? QStringLiteral("saved-by-user") : QStringLiteral("from-file");
        QCOMPARE(next.bailianApiKey(), expected);
        QCOMPARE(secrets.items().value(QStringLiteral("bailianApiKey")), expected);
        QCOMPARE(defaults.value(QStringLiteral("envLoaded")), QJsonValue(QStringLiteral("1")));
    }

    // With no keychain running, a key from the developer's file is the key of the run, as a
    // typed one would be: kept in memory, never written in clear to the settings file or
    // anywhere beside it.
    void envKeyWithoutAKeychainLastsTheRun()
    {
        QTemporaryDir dir;
        const QString envPath = dir.path() + QStringLiteral("/.env");
        writeFile(envPath, "ALIYUN_API_KEY=sk-from-env-file\n");
        // A folder apart from the key file, so that the search below covers what the program wrote
        // and does not stumble over the key file itself.
        const QString settingsDir = dir.path() + QStringLiteral("/settings");
        QVERIFY(QDir().mkpath(settingsDir));
        const QString settingsPath = settingsDir + QStringLiteral("/settings.json");
        MemorySecretStore secrets;
        secrets.setFailing(true);
        {
            JsonFileUserDefaults defaults(settingsPath);
            SettingsStore store(defaults, secrets, environment({}, { envPath }));
            QCOMPARE(store.bailianApiKey(), QStringLiteral("sk-from-env-file"));
            QVERIFY(!store.keychainAvailable());
            // Makes sure that a settings file is written at all. Without a change the search below
            // might have nothing to look at and would pass for the wrong reason.
            store.setTargetLanguage(QStringLiteral("German")); // a change of the user's is saved
            defaults.saveAtQuit();
        }
        QVERIFY(QFile::exists(settingsPath));
        // Hidden files are included, so a temporary or backup copy holding the key would be caught
        // as well.
        for (const QFileInfo &file : QDir(settingsDir).entryInfoList(QDir::Files | QDir::Hidden)) {
            QFile f(file.filePath());
            QVERIFY(f.open(QIODevice::ReadOnly));
            QVERIFY2(!f.readAll().contains("sk-from-env-file"), qPrintable(file.filePath()));
        }
        QVERIFY(secrets.items().isEmpty());
    }

    // A key left in the settings file by an older version moves into the keychain, and leaves
    // the file only once the keychain holds it.
    void keyMigration_data()
    {
        QTest::addColumn<bool>("keychainFails");
        QTest::addRow("keychain stores it") << false;
        QTest::addRow("keychain fails") << true;
    }
    void keyMigration()
    {
        QFETCH(bool, keychainFails);
        // One real key and one empty entry: both are expected to leave the settings file, not just
        // the one that holds something.
        MemoryUserDefaults defaults({ { QStringLiteral("bailianApiKey"), QStringLiteral("sk-legacy") },
            { QStringLiteral("qwenCloudIntlApiKey"), QStringLiteral("") } });
        MemorySecretStore secrets;
        secrets.setFailing(keychainFails);
        SettingsStore store(defaults, secrets, environment());

        // The key works for this run in both rows, whether or not the keychain could take it.
        QCOMPARE(store.bailianApiKey(), QStringLiteral("sk-legacy"));
        QCOMPARE(store.qwenCloudIntlApiKey(), QString());
        QCOMPARE(store.keychainAvailable(), !keychainFails);
        if (keychainFails) {
            // With the keychain failing, the settings file holds the only lasting copy, so
            // removing it here would lose the key at the next start.
            QCOMPARE(defaults.value(QStringLiteral("bailianApiKey")).toString(), QStringLiteral("sk-legacy"));
            QVERIFY(defaults.contains(QStringLiteral("qwenCloudIntlApiKey")));
            QVERIFY(secrets.items().isEmpty());
            // A key entered now lives in memory for the run, never in the settings file.
            store.setOpenRouterApiKey(QStringLiteral("sk-or-2"));
            QCOMPARE(store.openRouterApiKey(), QStringLiteral("sk-or-2"));
            QVERIFY(!defaults.contains(QStringLiteral("openRouterApiKey")));
        } else {
            QVERIFY(!defaults.contains(QStringLiteral("bailianApiKey")));
            QVERIFY(!defaults.contains(QStringLiteral("qwenCloudIntlApiKey")));
            QCOMPARE(secrets.items().value(QStringLiteral("bailianApiKey")), QStringLiteral("sk-legacy"));
            // The empty entry was moved as an empty item. The fallback text would appear if it had
            // been dropped instead.
            QCOMPARE(secrets.items().value(QStringLiteral("qwenCloudIntlApiKey"), QStringLiteral("absent")),
                QString());
        }
    }

    void keysComeFromTheKeychain()
    {
        MemoryUserDefaults defaults;
        MemorySecretStore secrets;
        // A key is handed on as it is stored, blanks included; the trimming seen with key files
        // belongs to their parsing, not to the keychain.
        secrets.write(QStringLiteral("openRouterApiKey"), QStringLiteral(" sk-or-spaced "));
        const int writes = secrets.writeCount();
        SettingsStore store(defaults, secrets, environment());
        QCOMPARE(store.openRouterApiKey(), QStringLiteral(" sk-or-spaced "));
        // Unlike ordinary settings, keys that were read are not written back, so a plain start
        // causes no write to the keychain.
        QCOMPARE(secrets.writeCount(), writes);
    }
};

QTEST_GUILESS_MAIN(TestSettingsStore)
#include "tst_SettingsStore.moc"
