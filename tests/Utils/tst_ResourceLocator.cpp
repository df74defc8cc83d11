#include "Platform/AppPaths.h"
#include "TestSupport.h"
#include "Utils/Log.h"
#include "Utils/ResourceLocator.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

// A temporary tree with an installed prefix (prefix/share/dictra) and a checkout with its
// resources (checkout/resources).
class TestResourceLocator : public QObject
{
    Q_OBJECT

private:
    static void create(const QString &path)
    {
        QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
    }

private Q_SLOTS:
    void lookupOrder_data()
    {
        QTest::addColumn<QStringList>("files"); // relative to the tree
        QTest::addColumn<QString>("subdirectory");
        QTest::addColumn<QString>("expected"); // relative to the tree; empty: not found
        QTest::addColumn<QString>("logPrefix"); // empty: no line
        const QString bundle = QStringLiteral("prefix/share/dictra/");
        const QString dev = QStringLiteral("checkout/resources/");
        const QString found = QStringLiteral("[ResourceLocator] Found via Bundle.main: ");
        const QString topLevel = QStringLiteral("[ResourceLocator] Found via Bundle.main (no subdir): ");

        QTest::addRow("installed, in its subfolder")
            << QStringList { bundle + "audio/beg.WAV", bundle + "beg.WAV", dev + "audio/beg.WAV" }
            << QStringLiteral("audio") << bundle + "audio/beg.WAV" << found;
        QTest::addRow("installed, top level only")
            << QStringList { bundle + "beg.WAV", dev + "audio/beg.WAV" } << QStringLiteral("audio")
            << bundle + "beg.WAV" << topLevel;
        QTest::addRow("installed, no subfolder asked")
            << QStringList { bundle + "beg.WAV" } << QString() << bundle + "beg.WAV" << found;
        QTest::addRow("development, in its subfolder")
            << QStringList { dev + "audio/beg.WAV", dev + "beg.WAV" } << QStringLiteral("audio")
            << dev + "audio/beg.WAV" << QString();
        QTest::addRow("development, top level")
            << QStringList { dev + "beg.WAV" } << QStringLiteral("audio") << dev + "beg.WAV" << QString();
        QTest::addRow("nowhere") << QStringList { QStringLiteral("checkout/beg.WAV") }
                                 << QStringLiteral("audio") << QString() << QString();
        QTest::addRow("a folder is not a file")
            << QStringList { bundle + "beg.WAV/x" } << QString() << QString() << QString();
    }
    void lookupOrder()
    {
        QFETCH(QStringList, files);
        QFETCH(QString, subdirectory);
        QFETCH(QString, expected);
        QFETCH(QString, logPrefix);
        QTemporaryDir tree;
        for (const QString &file : std::as_const(files))
            create(tree.filePath(file));
        const ResourceLocator::Roots roots { tree.filePath(QStringLiteral("prefix/share/dictra")),
            tree.filePath(QStringLiteral("checkout/resources")) };

        QStringList lines;
        Log::setSink([&](const QString &line) { lines << line; });
        const QString path
            = ResourceLocator::path(QStringLiteral("beg"), QStringLiteral("WAV"), subdirectory, roots);
        Log::setSink({});

        QCOMPARE(path, expected.isEmpty() ? QString() : tree.filePath(expected));
        QCOMPARE(lines, logPrefix.isEmpty() ? QStringList() : QStringList { logPrefix + path });
    }

    // The build tree names the checkout it was configured from: the built program finds that
    // checkout's resources, wherever the build folder sits.
    void buildTreeFindsTheCheckout()
    {
        const QString checkout
            = AppPaths::developmentSourceDirFor(QStringLiteral(DICTRA_BINARY_DIR "/bin/dictra"));
        QCOMPARE(
            QFileInfo(checkout).canonicalFilePath(), QFileInfo(TestSupport::sourceDir()).canonicalFilePath());
    }

    // The program copy that tests start, and the tests that run as a development run, see a
    // checkout that holds the real checkout's resources and nothing else: a developer's own
    // ".env" beside the sources reaches no test.
    void testsSeeTheResourcesAlone()
    {
        const QString checkout = AppPaths::developmentSourceDirFor(QStringLiteral(DICTRA_TEST_PROGRAM));
        QVERIFY(!checkout.isEmpty());
        QCOMPARE(
            QDir(checkout).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
            QStringList { QStringLiteral("resources") });
        QCOMPARE(QFileInfo(checkout + QStringLiteral("/resources")).canonicalFilePath(),
            QFileInfo(TestSupport::sourceDir() + QStringLiteral("/resources")).canonicalFilePath());
    }

    // A build folder dropped straight into a shared folder (/tmp/build) must not take that
    // folder's "resources" or ".env" for its own: nothing is guessed from the folders around the
    // executable, and a marker that names no absolute, existing folder means no checkout.
    void nothingIsTakenFromAroundTheBuild_data()
    {
        QTest::addColumn<QByteArray>("marker"); // "-": no marker file
        QTest::addRow("no marker") << QByteArray("-");
        QTest::addRow("empty marker") << QByteArray("");
        QTest::addRow("relative path") << QByteArray("..\n");
        QTest::addRow("missing folder") << QByteArray("/nonexistent/checkout\n");
    }
    void nothingIsTakenFromAroundTheBuild()
    {
        QFETCH(QByteArray, marker);
        QTemporaryDir shared;
        create(shared.filePath(QStringLiteral("build/bin/dictra")));
        create(shared.filePath(QStringLiteral("resources/environment.json")));
        create(shared.filePath(QStringLiteral("build/resources/environment.json")));
        if (marker != "-") {
            QFile file(shared.filePath(QStringLiteral("build/bin/.dictra-build-tree")));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(marker);
        }
        QCOMPARE(AppPaths::developmentSourceDirFor(shared.filePath(QStringLiteral("build/bin/dictra"))),
            QString());
        const ResourceLocator::Roots roots { shared.filePath(QStringLiteral("build/share/dictra")),
            QString() };
        QCOMPARE(
            ResourceLocator::path(QStringLiteral("environment"), QStringLiteral("json"), QString(), roots),
            QString());
    }
};

QTEST_GUILESS_MAIN(TestResourceLocator)
#include "tst_ResourceLocator.moc"
