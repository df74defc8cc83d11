// Starts the built program as installed (resources under <prefix>/share/dictra) and looks at what
// it makes of its environment files: a ".env" is never read, a broken environment.json stops it.
#include "ProgramLaunch.h"
#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>

#include <unistd.h>

class TestDictraLaunchEnvironment : public QObject
{
    Q_OBJECT

    // The program as installed under `prefix`: <prefix>/bin/dictra (linked where the file system
    // allows) and an empty <prefix>/share/dictra for its resources.
    static void install(const QString &prefix)
    {
        QVERIFY(QDir().mkpath(prefix + QStringLiteral("/bin")));
        QVERIFY(QDir().mkpath(prefix + QStringLiteral("/share/dictra")));
        const QString copy = prefix + QStringLiteral("/bin/dictra");
        if (::link(QFile::encodeName(Program).constData(), QFile::encodeName(copy).constData()) != 0)
            QVERIFY(QFile::copy(Program, copy));
    }

private Q_SLOTS:
    // An installed program (resources under <prefix>/share/dictra) never reads a ".env" file,
    // wherever one lies.
    void installedRunReadsNoEnvFile()
    {
        QTemporaryDir tree(QStringLiteral(DICTRA_BINARY_DIR "/launch-XXXXXX"));
        QTemporaryDir home;
        const QString prefix = tree.path() + QStringLiteral("/prefix");
        const QString copy = prefix + QStringLiteral("/bin/dictra");
        install(prefix);
        if (QTest::currentTestFailed())
            return;
        QVERIFY(QFile::copy(TestSupport::sourceDir() + QStringLiteral("/resources/environment.json"),
            prefix + QStringLiteral("/share/dictra/environment.json")));
        const QByteArray env("ALIYUN_API_KEY=sk-planted\nOPENROUTER_API_KEY=sk-or-planted\n");
        const QStringList envFiles { tree.path() + QStringLiteral("/.env"), prefix + QStringLiteral("/.env"),
            home.path() + QStringLiteral("/.env") };
        for (const QString &path : envFiles) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(env);
        }

        QProcess dictra;
        QVERIFY2(startIn(dictra, home.path(), homeEnvironment(home.path()), copy),
            qPrintable(dictra.errorString()));
        VERIFY_RUN(writesItsHeader(dictra, home.path()), dictra);
        VERIFY_RUN(terminates(dictra, 60000), dictra);
        const QString log = logTextIn(home.path());
        QVERIFY2(!log.contains(QStringLiteral("Loaded API keys")), qPrintable(log));
        QVERIFY(!log.contains(QStringLiteral("sk-planted")));
        const QJsonObject settings
            = QJsonDocument::fromJson(readFile(home.path() + QStringLiteral("/.config/Dictra/defaults.json")))
                  .object();
        QVERIFY(!settings.isEmpty());
        QVERIFY(!settings.contains(QStringLiteral("envLoaded")));
    }

    // A broken environment file stops the program before the log or the settings exist. The
    // program is linked into a temporary prefix (<prefix>/bin/dictra) whose
    // share/dictra/environment.json is the broken one; outside the build tree it reads no other.
    void brokenEnvironmentStops_data()
    {
        QTest::addColumn<QByteArray>("content"); // empty: no file
        QTest::addColumn<QString>("message");
        QTest::addRow("missing file") << QByteArray() << QStringLiteral("Missing Resources/environment.json");
        QTest::addRow("not JSON") << QByteArray("{\"prod\": ")
                                  << QStringLiteral("Failed to load Resources/environment.json: ");
        QTest::addRow("no prod entry") << QByteArray(
            "{\"dev\": {\"name\": \"dev\", \"apiBaseURL\": \"https://dev.invalid\", \"updateFeedURL\": \"\", "
            "\"updateDownloadBaseURL\": \"\", \"atsExceptionDomains\": []}}")
                                       << QStringLiteral(
                                              "Missing environment 'prod' in Resources/environment.json");
    }

    void brokenEnvironmentStops()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, message);
        QTemporaryDir tree(QStringLiteral(DICTRA_BINARY_DIR "/launch-XXXXXX"));
        QTemporaryDir home;
        const QString prefix = tree.path() + QStringLiteral("/prefix");
        const QString copy = prefix + QStringLiteral("/bin/dictra");
        install(prefix);
        if (QTest::currentTestFailed())
            return;
        if (!content.isEmpty()) {
            QFile file(prefix + QStringLiteral("/share/dictra/environment.json"));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(content);
        }

        QProcess dictra;
        QVERIFY2(startIn(dictra, home.path(), homeEnvironment(home.path()), copy),
            qPrintable(dictra.errorString()));
        QVERIFY(dictra.waitForFinished(90000));
        QCOMPARE(dictra.exitStatus(), QProcess::NormalExit);
        QVERIFY(dictra.exitCode() != 0);
        const QStringList lines = QString::fromUtf8(dictra.readAllStandardError()).split(QLatin1Char('\n'));
        const bool found = std::any_of(lines.cbegin(), lines.cend(), [&](const QString &line) {
            return message.endsWith(QStringLiteral(": "))
                ? line.startsWith(message) && line.size() > message.size()
                : line == message;
        });
        QVERIFY2(found, qPrintable(lines.join(QLatin1Char('\n'))));
        QVERIFY(!QFileInfo::exists(home.path() + QStringLiteral("/.local/share/FreeWordlune/logs")));
        QVERIFY(!QFileInfo::exists(home.path() + QStringLiteral("/.config/Dictra/defaults.json")));
    }
};

QTEST_GUILESS_MAIN(TestDictraLaunchEnvironment)
#include "tst_DictraLaunchEnvironment.moc"
