#include "TestSupport.h"
#include "Utils/Log.h"
#include "Utils/ResourceLocator.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

// A temporary tree with an installed prefix (prefix/share/dictra) and a checkout whose
// program sits at checkout/build/bin/dictra, next to checkout/resources.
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
        create(tree.filePath(QStringLiteral("checkout/build/bin/dictra")));
        const ResourceLocator::Roots roots { tree.filePath(QStringLiteral("prefix/share/dictra")),
            tree.filePath(QStringLiteral("checkout/build/bin/dictra")) };

        QStringList lines;
        Log::setSink([&](const QString &line) { lines << line; });
        const QString path
            = ResourceLocator::path(QStringLiteral("beg"), QStringLiteral("WAV"), subdirectory, roots);
        Log::setSink({});

        QCOMPARE(path, expected.isEmpty() ? QString() : tree.filePath(expected));
        QCOMPARE(lines, logPrefix.isEmpty() ? QStringList() : QStringList { logPrefix + path });
    }

    // The program may be started through a link; the checkout is found from where it really is.
    void developmentFolderFollowsLinks()
    {
        QTemporaryDir tree;
        create(tree.filePath(QStringLiteral("checkout/build/bin/dictra")));
        create(tree.filePath(QStringLiteral("checkout/resources/environment.json")));
        QVERIFY(QDir().mkpath(tree.filePath(QStringLiteral("elsewhere"))));
        QVERIFY(QFile::link(tree.filePath(QStringLiteral("checkout/build/bin/dictra")),
            tree.filePath(QStringLiteral("elsewhere/dictra"))));
        const ResourceLocator::Roots roots { QString(), tree.filePath(QStringLiteral("elsewhere/dictra")) };
        QCOMPARE(
            ResourceLocator::path(QStringLiteral("environment"), QStringLiteral("json"), QString(), roots),
            QFileInfo(tree.filePath(QStringLiteral("checkout/resources/environment.json")))
                .canonicalFilePath());
    }

    // The built program finds the checkout's resources.
    void buildTreeFindsTheCheckout()
    {
        if (QFileInfo(QStringLiteral(DICTRA_BINARY_DIR "/..")).canonicalFilePath()
            != QFileInfo(TestSupport::sourceDir()).canonicalFilePath())
            QSKIP("the build folder is not directly inside the checkout");
        const QString dir
            = ResourceLocator::developmentResourceDir(QStringLiteral(DICTRA_BINARY_DIR "/bin/dictra"));
        QCOMPARE(QFileInfo(dir).canonicalFilePath(),
            QFileInfo(TestSupport::sourceDir() + QStringLiteral("/resources")).canonicalFilePath());
    }
};

QTEST_GUILESS_MAIN(TestResourceLocator)
#include "tst_ResourceLocator.moc"
