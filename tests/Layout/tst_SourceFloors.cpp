/*
 * Checks the include directions of the real checkout and, on small made-up trees, checks the
 * checker. The floor table in CONTRIBUTING.md is parsed once into a layout before the other tests
 * run, and both tests use that same layout. For each header and source under src/, the checker
 * finds its floor, resolves its quoted includes to files that exist, and compares the two floors
 * by their position in the table. Violations come back as sorted text lines, so an empty list
 * means the rule holds and a failing test can print them as they are.
 */
#include "TestSupport.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;

// src/ is built in floors (CONTRIBUTING.md, "How the sources are laid out"): a file includes
// headers of its own floor and of the floors below it, never of one above, and the App floor
// keeps its sources in the rooms the table names. The floors, their folders and the rooms are
// read from that table, so the rule checked is the rule written.
namespace {

struct Floor
{
    QString name;
    QStringList paths; // from the checkout: folders, or single files (src/main.cpp)
};

// The order of the floors carries the rule: a floor's index is its rank, so a smaller index means
// a higher floor.
struct Layout
{
    QList<Floor> floors; // from the top floor down
    QStringList rooms; // of the App floor
};

// A file that can't be opened, or one without the table, gives an empty layout; initTestCase turns
// that into a failure.
Layout readLayout(const QString &contributing)
{
    Layout layout;
    QFile file(contributing);
    if (!file.open(QIODevice::ReadOnly))
        return layout;
    static const QRegularExpression quoted(u"`([^`]+)`"_s);
    // Only a backticked word directly followed by a space and an opening parenthesis counts as a
    // room, so other backticked names in the same cell are not taken for one.
    static const QRegularExpression room(u"`(\\w+)` \\("_s);
    bool inTable = false;
    for (const QString &line : QString::fromUtf8(file.readAll()).split(u'\n')) {
        if (line.startsWith("| Floor |"_L1)) {
            inTable = true;
            continue;
        }
        // Lines before the header row are passed over, and so is the dashed row beneath it.
        if (!inTable || line.startsWith("|---"_L1))
            continue;
        // The first line without a leading bar ends the table, so later tables in the document
        // can't add floors.
        if (!line.startsWith(u'|'))
            break;
        // The leading bar makes the first piece empty: "| App | `src/App` | text |" splits into
        // "", " App ", " `src/App` ", " text " and "". The name is therefore at index 1, the paths
        // at 2 and the rooms at 3, which is why four pieces are needed.
        const QStringList cells = line.split(u'|');
        if (cells.size() < 4)
            break;
        Floor floor { cells.at(1).trimmed(), {} };
        for (const auto &match : quoted.globalMatch(cells.at(2)))
            floor.paths << match.captured(1);
        if (floor.name == "App"_L1) {
            for (const auto &match : room.globalMatch(cells.at(3)))
                layout.rooms << match.captured(1);
        }
        layout.floors << floor;
    }
    return layout;
}

// The floor a file of the checkout is on, counted from the top; -1 for none.
qsizetype floorOf(const Layout &layout, const QString &path)
{
    for (qsizetype i = 0; i < layout.floors.size(); ++i) {
        for (const QString &place : layout.floors.at(i).paths) {
            if (path == place || path.startsWith(place + u'/'))
                return i;
        }
    }
    return -1;
}

// What breaks the floors in the sources of a checkout: an include that points up, a file on no
// floor, an App source in no room. One line each, sorted.
QStringList findings(const QString &root, const Layout &layout)
{
    const QDir checkout(root);
    // Where a quoted include is looked for after the includer's own folder, as the build has
    // it: src/, and the UI module's folders.
    QStringList includeDirs { u"src"_s, u"src/UI"_s };
    // Only the direct subfolders of src/UI are added. A tree without src/UI gives an empty list,
    // as in several of the small trees below.
    for (const QString &folder :
        QDir(checkout.filePath(u"src/UI"_s)).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        includeDirs << u"src/UI/"_s + folder;
    // Includes in angle brackets don't match. The multiline option lets ^ match at the start of
    // each line rather than only at the start of the text.
    static const QRegularExpression include(
        u"^\\s*#\\s*include\\s*\"([^\"]+)\""_s, QRegularExpression::MultilineOption);

    QStringList out;
    QDirIterator files(
        checkout.filePath(u"src"_s), { u"*.h"_s, u"*.cpp"_s }, QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        // Paths are made relative to the checkout because the table's places are written that way,
        // such as src/Core.
        const QString file = checkout.relativeFilePath(files.next());
        const qsizetype from = floorOf(layout, file);
        // Without a floor there is no rank to compare with, so the includes of such a file are not
        // looked at.
        if (from < 0) {
            out << file + u" is on no floor"_s;
            continue;
        }
        const QString &floor = layout.floors.at(from).name;
        if (floor == "App"_L1) {
            const QStringList parts = file.split(u'/');
            // src/App/Dictation/AppState.h splits into four parts with the room at index 2, while
            // src/App/Loose.h has three and so lies in no room. The file's includes are still
            // checked afterwards.
            if (parts.size() < 4 || !layout.rooms.contains(parts.at(2)))
                out << file + u" is in no room of the App floor"_s;
        }
        QFile source(checkout.filePath(file));
        if (!source.open(QIODevice::ReadOnly)) {
            out << file + u" cannot be read"_s;
            continue;
        }
        const QString text = QString::fromUtf8(source.readAll());
        for (const auto &match : include.globalMatch(text)) {
            const QString name = match.captured(1);
            QString target;
            // The first existing file wins, so the order matters. For Pill.h included from
            // src/App/Windows/Coordinator.cpp, the candidates are src/App/Windows/Pill.h,
            // src/Pill.h, src/UI/Pill.h and then src/UI/Overlay/Pill.h or its sibling folders.
            // Cleaning the path folds any "..", which the prefix test in floorOf relies on.
            for (const QString &dir : QStringList { QFileInfo(file).path() } + includeDirs) {
                const QString candidate = QDir::cleanPath(dir + u'/' + name);
                if (QFileInfo(checkout.filePath(candidate)).isFile()) {
                    target = candidate;
                    break;
                }
            }
            // An include found in none of the folders, such as a system header in quotes, gets -1
            // and is ignored.
            const qsizetype to = target.isEmpty() ? -1 : floorOf(layout, target);
            // Ranks count from the top, so a smaller target index is an include that points up.
            // Equal indexes pass: files of one floor may include each other.
            if (to >= 0 && to < from)
                out << u"%1 includes %2, on the %3 floor above %4"_s.arg(
                    file, name, layout.floors.at(to).name, floor);
        }
    }
    // The directory iterator promises no order; sorting makes the result comparable with a fixed
    // list.
    out.sort();
    return out;
}

} // namespace

class tst_SourceFloors : public QObject
{
    Q_OBJECT

    Layout m_layout;

private Q_SLOTS:
    void initTestCase()
    {
        m_layout = readLayout(TestSupport::sourceDir() + u"/CONTRIBUTING.md"_s);
        // A failure here keeps the other tests from running, so a missing table is reported once
        // instead of as a finding for every source.
        QVERIFY2(m_layout.floors.size() >= 2 && !m_layout.rooms.isEmpty(),
            "CONTRIBUTING.md has no table of floors with the App rooms");
    }

    void theSourcesKeepTheirFloors()
    {
        const QStringList found = findings(TestSupport::sourceDir(), m_layout);
        QVERIFY2(found.isEmpty(), qPrintable(found.join(u'\n')));
    }

    // The check itself, on small trees: each file with the headers it includes.
    void aBrokenFloorIsFound_data()
    {
        QTest::addColumn<QStringList>("tree"); // "path: include, include"
        QTest::addColumn<QStringList>("expected");
        QTest::addRow("down and level")
            << QStringList { u"src/Core/Recorder.cpp: Core/Recorder.h, Platform/Clock.h, Utils/Log.h"_s,
                   u"src/Core/Recorder.h"_s, u"src/Platform/Clock.h: Utils/Log.h"_s, u"src/Utils/Log.h"_s }
            << QStringList {};
        // Client.h is found beside its includer, and xcb/xcb.h is nowhere in the tree, so it must
        // be ignored.
        QTest::addRow("own folder by name") << QStringList {
            u"src/Services/LLM/Client.cpp: Client.h, xcb/xcb.h"_s, u"src/Services/LLM/Client.h"_s
        } << QStringList {};
        // Covers the single-file place src/main.cpp, two App rooms that include each other, and
        // Strings.h reached from src/UI/Overlay through the src/UI include folder.
        QTest::addRow("the program wires every floor")
            << QStringList { u"src/main.cpp: Shell/Application.h"_s,
                   u"src/Shell/Application.h: UI/Strings.h, App/Dictation/AppState.h"_s,
                   u"src/UI/Strings.h: Overlay/Pill.h"_s, u"src/UI/Overlay/Pill.h: Strings.h"_s,
                   u"src/App/Dictation/AppState.h: App/Account/Session.h, Services/Client.h"_s,
                   u"src/App/Account/Session.h: App/Dictation/AppState.h"_s, u"src/Services/Client.h"_s }
            << QStringList {};
        QTest::addRow("Core up to App")
            << QStringList { u"src/Core/Paste.cpp: Utils/Log.h, App/Dictation/AppState.h"_s,
                   u"src/App/Dictation/AppState.h"_s, u"src/Utils/Log.h"_s }
            << QStringList {
                   u"src/Core/Paste.cpp includes App/Dictation/AppState.h, on the App floor above Core"_s
               };
        // The expected lines are in sorted order, not in the order of the tree.
        QTest::addRow("Utils up to Platform, Platform up to Core")
            << QStringList { u"src/Utils/Log.cpp: Platform/Clock.h"_s, u"src/Platform/Clock.h"_s,
                   u"src/Platform/Linux/Keys.cpp: Core/KeyListener.h"_s, u"src/Core/KeyListener.h"_s }
            << QStringList {
                   u"src/Platform/Linux/Keys.cpp includes Core/KeyListener.h, on the Core floor above Platform"_s,
                   u"src/Utils/Log.cpp includes Platform/Clock.h, on the Platform floor above Utils"_s
               };
        QTest::addRow("App up to a UI folder by name") << QStringList {
            u"src/App/Windows/Coordinator.cpp: Pill.h"_s, u"src/UI/Overlay/Pill.h"_s
        } << QStringList { u"src/App/Windows/Coordinator.cpp includes Pill.h, on the UI floor above App"_s };
        QTest::addRow("UI up to the Shell")
            << QStringList { u"src/UI/Main/Window.cpp: Shell/Application.h"_s, u"src/Shell/Application.h"_s }
            << QStringList {
                   u"src/UI/Main/Window.cpp includes Shell/Application.h, on the Shell floor above UI"_s
               };
        // Reply stands in the table as a room, so src/App/Reply/Flow.h is the one file here that
        // must not be reported.
        QTest::addRow("outside the floors and rooms")
            << QStringList { u"src/Tools/Helper.cpp"_s, u"src/App/Stray/Helper.h"_s, u"src/App/Loose.h"_s,
                   u"src/App/Reply/Flow.h"_s }
            << QStringList { u"src/App/Loose.h is in no room of the App floor"_s,
                   u"src/App/Stray/Helper.h is in no room of the App floor"_s,
                   u"src/Tools/Helper.cpp is on no floor"_s };
    }
    void aBrokenFloorIsFound()
    {
        QFETCH(QStringList, tree);
        QFETCH(QStringList, expected);
        QTemporaryDir root;
        QVERIFY(root.isValid());
        for (const QString &entry : std::as_const(tree)) {
            const QString path = entry.section(u": "_s, 0, 0);
            QByteArray text;
            // An entry without ": " has an empty second section; skipping empty parts then leaves
            // no names, and the file is written empty.
            for (const QString &name : entry.section(u": "_s, 1).split(u", "_s, Qt::SkipEmptyParts))
                text += "#include \"" + name.toUtf8() + "\"\n";
            // Opening a file for writing doesn't create its folders, so they have to exist first.
            QVERIFY(QDir(root.path()).mkpath(QFileInfo(path).path()));
            QFile file(root.filePath(path));
            QVERIFY(file.open(QIODevice::WriteOnly));
            QCOMPARE(file.write(text), text.size());
        }
        // Each file was closed, and so flushed, when its loop pass ended. The layout is the one
        // read from CONTRIBUTING.md, so renaming a floor or room there can require changes to the
        // rows above.
        QCOMPARE(findings(root.path(), m_layout), expected);
    }
};

QTEST_APPLESS_MAIN(tst_SourceFloors)
#include "tst_SourceFloors.moc"
