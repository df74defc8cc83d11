/*
 * Hands AppEnvironment::load small JSON files and checks which of its two results comes back, a
 * configuration or a message in a string. The helpers build the input as text: a complete entry, a
 * map of named entries, and an entry with a field cut out. The failure table pairs such content
 * with the expected message, and one test body writes it to a temporary file and loads it. The
 * remaining tests cover paths that cannot be read, the choice of the right entry and the file
 * shipped with the program.
 */
#include "Core/AppEnvironment.h"
#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

namespace {
// The host differs from field to field, so a value read into the wrong field shows. No value
// contains a comma, which without() relies on.
const QByteArray Entry(
    "{\"name\": \"x\", \"apiBaseURL\": \"https://x.invalid\", \"updateFeedURL\": \"https://f.invalid\", "
    "\"updateDownloadBaseURL\": \"https://d.invalid\", \"atsExceptionDomains\": [\"a.invalid\"]}");
// The bodies go in as raw text, so an entry can also be something other than an object, such as
// "\"x\"".
QByteArray file(std::initializer_list<std::pair<const char *, QByteArray>> entries)
{
    QByteArray out = "{";
    for (const auto &[name, body] : entries) {
        // The text is longer than its opening brace once an entry is in it, so the comma goes
        // between entries and not before the first.
        if (out.size() > 1)
            out += ',';
        out += '"' + QByteArray(name) + "\": " + body;
    }
    return out + '}';
}
// Works on the text, not on parsed JSON: without("name") cuts from the quote before name through
// the comma after its value and leaves the other four fields.
QByteArray without(const char *field)
{
    QByteArray entry = Entry;
    const qsizetype at = entry.indexOf(QByteArray(QByteArray("\"") + field + '"'));
    const qsizetype end = entry.indexOf(',', at);
    return entry.remove(at, (end < 0 ? entry.indexOf('}', at) : end + 1) - at);
}
} // namespace

class TestAppEnvironment : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void failures_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("message"); // ends in ": ": followed by the reason
        const QString failed = QStringLiteral("Failed to load Resources/environment.json: ");
        QTest::addRow("not JSON") << QByteArray("{\"prod\": {") << failed;
        QTest::addRow("empty file") << QByteArray("") << failed;
        QTest::addRow("a list, not a map") << QByteArray("[]") << failed;
        QTest::addRow("prod lacks atsExceptionDomains")
            << file({ { "prod", without("atsExceptionDomains") } }) << failed;
        QTest::addRow("prod lacks apiBaseURL") << file({ { "prod", without("apiBaseURL") } }) << failed;
        // The entry is copied first because replace changes the array it is called on.
        QTest::addRow("prod field of the wrong type")
            << file({ { "prod", QByteArray(Entry).replace("\"https://x.invalid\"", "42") } }) << failed;
        // Here prod is complete, so the failure shows that the entries which were not asked for
        // are checked as well.
        QTest::addRow("extra dev entry lacks a field")
            << file({ { "prod", Entry }, { "dev", without("name") } }) << failed;
        QTest::addRow("entry that is not an object")
            << file({ { "prod", Entry }, { "dev", "\"x\"" } }) << failed;
        QTest::addRow("no prod entry")
            << file({ { "dev", Entry } })
            << QStringLiteral("Missing environment 'prod' in Resources/environment.json");
        QTest::addRow("empty map") << QByteArray(
            "{}") << QStringLiteral("Missing environment 'prod' in Resources/environment.json");
    }
    void failures()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, message);
        QTemporaryDir dir;
        const QString path = dir.path() + QStringLiteral("/environment.json");
        QFile out(path);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(content);
        // The load below opens the file by its path, so the content must have left this object's
        // buffer by then.
        out.close();

        const auto result = AppEnvironment::load(path, QStringLiteral("prod"));
        // get_if gives null if a configuration came back, which fails the check below instead of
        // throwing.
        const QString *error = std::get_if<QString>(&result);
        QVERIFY(error);
        if (message.endsWith(QStringLiteral(": "))) {
            QVERIFY2(error->startsWith(message) && error->size() > message.size(), qPrintable(*error));
        } else {
            QCOMPARE(*error, message);
        }
        // The launch test looks for these messages line by line in the error output, so a reason
        // may not break the line.
        QVERIFY(!error->contains(QLatin1Char('\n')));
    }

    void missingOrUnreadableFile()
    {
        // A null path counts as a missing file, while a path that exists but cannot be read gives
        // the load error with a reason.
        auto result = AppEnvironment::load(QString(), QStringLiteral("prod"));
        QCOMPARE(std::get<QString>(result), QStringLiteral("Missing Resources/environment.json"));
        QTemporaryDir dir; // a folder cannot be read as the file
        result = AppEnvironment::load(dir.path(), QStringLiteral("prod"));
        QVERIFY(std::get<QString>(result).startsWith(
            QStringLiteral("Failed to load Resources/environment.json: ")));
    }

    void readsTheNamedEntry()
    {
        QTemporaryDir dir;
        const QString path = dir.path() + QStringLiteral("/environment.json");
        QFile out(path);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(
            file({ { "dev", QByteArray(Entry).replace("x.invalid", "dev.invalid") }, { "prod", Entry } }));
        out.close();
        const auto result = AppEnvironment::load(path, QStringLiteral("prod"));
        const auto &config = std::get<AppEnvironment::EnvironmentConfig>(result);
        QCOMPARE(config.apiBaseURL, QStringLiteral("https://x.invalid"));
        QCOMPARE(config.name, QStringLiteral("x"));
        QCOMPARE(config.atsExceptionDomains, QStringList { QStringLiteral("a.invalid") });
    }

    // The shipped file loads, and its backend is a placeholder that cannot resolve.
    void shippedFileLoads()
    {
        const auto result = AppEnvironment::load(
            TestSupport::sourceDir() + QStringLiteral("/resources/environment.json"), QStringLiteral("prod"));
        const auto *config = std::get_if<AppEnvironment::EnvironmentConfig>(&result);
        QVERIFY(config);
        QVERIFY(QUrl(config->apiBaseURL).host().endsWith(QStringLiteral(".invalid")));
    }
};

QTEST_GUILESS_MAIN(TestAppEnvironment)
#include "tst_AppEnvironment.moc"
