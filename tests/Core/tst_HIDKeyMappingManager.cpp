/*
 * Exercises the code that maps Fn/Globe to F19 through hidutil for an app session and later puts
 * the user's own mapping back. Nothing real is touched: a scripted FakeProcessRunner supplies the
 * tool's answers and records its calls, and MemoryUserDefaults holds what is saved between
 * takeover and restore. The parsing tests feed text straight to the static parsers, while the
 * session tests check the commands sent, the saved keys and the log lines. Script entries must
 * stand in the order the manager runs the tool: read, set, read back for a takeover; set, read
 * back for a restore.
 */
#include "Core/HIDKeyMappingManager.h"
#include "Platform/ProcessRunner.h"
#include "Platform/UserDefaults.h"
#include "Utils/Log.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

using Mapping = HIDKeyMappingManager::Mapping;

namespace {
// A run that started, ended and returned 0. The empty default output suits the --set steps, whose
// result is judged by the read that follows.
ProcessRunner::Result ok(const QByteArray &out = {})
{
    ProcessRunner::Result r;
    r.started = r.finished = true;
    r.exitCode = 0;
    r.standardOutput = out;
    return r;
}
// Started and finished stay true here, so this is a tool that ran and returned 1, which the
// manager reports differently from a tool that could not be launched.
ProcessRunner::Result failed(const QByteArray &err)
{
    ProcessRunner::Result r;
    r.started = r.finished = true;
    r.exitCode = 1;
    r.standardError = err;
    return r;
}
// Destination comes before source here, and both are decimal: 30064771182 is 0x70000006E and
// 1095216660483 is 0xFF00000003. The next sample has the source first and uses hex, so the parser
// meets both orders and both bases.
const QByteArray fnToF19 = "(\n    {\n        HIDKeyboardModifierMappingDst = 30064771182;\n        "
                           "HIDKeyboardModifierMappingSrc = 1095216660483;\n    }\n)\n";
const QByteArray capsToEsc = "(\n    {\n        HIDKeyboardModifierMappingSrc = 0x700000039;\n        "
                             "HIDKeyboardModifierMappingDst = 0x700000029;\n    }\n)\n";
const QByteArray capsToEscAndFnToF19
    = "(\n {\n HIDKeyboardModifierMappingSrc = 0x700000039;\n HIDKeyboardModifierMappingDst = 0x700000029;\n "
      "},\n {\n HIDKeyboardModifierMappingSrc = 1095216660483;\n HIDKeyboardModifierMappingDst = "
      "30064771182;\n }\n)\n";
} // namespace

class tst_HIDKeyMappingManager : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test runs this before each test function and each data row, so log checks see only the
    // lines of the current case.
    void init()
    {
        m_log.clear();
        Log::setSink([this](const QString &line) { m_log.append(line); });
    }
    // The sink captures this and writes to m_log, so it is removed after each case rather than
    // left pointing at the test object.
    void cleanup() { Log::setSink({}); }

    void parseUInt64_data()
    {
        QTest::addColumn<QString>("line");
        // Signed, so that -1 can mean an empty result; the parsed values used here fit well within
        // qint64.
        QTest::addColumn<qint64>("expected"); // -1: nothing
        QTest::addRow("decimal") << "HIDKeyboardModifierMappingSrc = 1095216660483;" << qint64(1095216660483);
        QTest::addRow("hex lower") << "Src = 0x70000006e;" << qint64(0x70000006E);
        QTest::addRow("hex upper prefix") << "Src = 0X70000006E" << qint64(0x70000006E);
        QTest::addRow("last number wins") << "Src = 0xFF 5" << qint64(5);
        QTest::addRow("plus sign") << "Dst=+42," << qint64(42);
        QTest::addRow("no number") << "HIDKeyboardModifierMappingSrc = ;" << qint64(-1);
        QTest::addRow("bare 0x is no number") << "Src = 0x;" << qint64(-1);
        // Tabs do not split the line into pieces, so the 7 is not found although it looks
        // separate; the colon row below shows the same for JSON text.
        QTest::addRow("tab is no separator") << "Src\t=\t7" << qint64(-1);
        QTest::addRow("colon is no separator")
            << "{\"HIDKeyboardModifierMappingSrc\":1095216660483," << qint64(-1);
    }
    void parseUInt64()
    {
        QFETCH(QString, line);
        QFETCH(qint64, expected);
        // No row expects 0, so if the parser wrongly returns nothing, the fallback of 0 below
        // still fails the comparison.
        const auto value = HIDKeyMappingManager::parseUInt64(line);
        if (expected < 0)
            QVERIFY(!value);
        else
            QCOMPARE(qint64(value.value_or(0)), expected);
    }

    void parseMappingsEitherOrder()
    {
        QCOMPARE(HIDKeyMappingManager::parseMappings(QString::fromUtf8(fnToF19)),
            QList<Mapping> { HIDKeyMappingManager::dictraMapping });
        // The list keeps the order of the text: the caps entry, written first, must be at index 0.
        const auto two = HIDKeyMappingManager::parseMappings(QString::fromUtf8(capsToEscAndFnToF19));
        QCOMPARE(two.size(), 2);
        QCOMPARE(two.at(0), (Mapping { 0x700000039, 0x700000029 }));
    }

    void takeOverWithoutUserMappingThenRestore()
    {
        MemoryUserDefaults defaults;
        FakeProcessRunner tool;
        // Answers for the first read, the --set and the read back. The last must show the Fn entry
        // for the takeover to count as applied.
        tool.script = { ok("(null)\n"), ok(), ok(fnToF19) };
        HIDKeyMappingManager manager(defaults, tool);
        manager.takeOverForAppSession();

        QCOMPARE(tool.calls.size(), 3);
        QCOMPARE(tool.calls.at(0).program, QStringLiteral("/usr/bin/hidutil"));
        QCOMPARE(tool.calls.at(0).arguments, (QStringList { "property", "--get", "UserKeyMapping" }));
        QCOMPARE(tool.calls.at(1).arguments.mid(0, 2), (QStringList { "property", "--set" }));
        const QJsonObject set = QJsonDocument::fromJson(tool.calls.at(1).arguments.at(2).toUtf8()).object();
        // Comparing parsed objects rather than strings leaves key order and spacing free to
        // change.
        QCOMPARE(set,
            QJsonDocument::fromJson(
                R"({"UserKeyMapping":[{"HIDKeyboardModifierMappingSrc":1095216660483,"HIDKeyboardModifierMappingDst":30064771182}]})")
                .object());
        // Having had no mapping is saved as a flag of its own, with no list beside it, so restore
        // knows to write an empty list.
        QCOMPARE(defaults.boolean(HIDKeyMappingManager::originalWasNullKey), std::optional<bool>(true));
        QVERIFY(!defaults.contains(HIDKeyMappingManager::originalMappingsKey));
        QVERIFY(m_log.contains("[HIDKeyMapping] Applied Fn/Globe -> F19 mapping"));

        tool.calls.clear();
        // After an empty list is set, a read back of "(null)" counts as a match, and only then is
        // the saved flag dropped.
        tool.script = { ok(), ok("(null)") };
        manager.restoreAfterAppSession();
        QCOMPARE(QJsonDocument::fromJson(tool.calls.at(0).arguments.at(2).toUtf8()).object(),
            QJsonDocument::fromJson(R"({"UserKeyMapping":[]})").object());
        QVERIFY(!defaults.contains(HIDKeyMappingManager::originalWasNullKey));
        QVERIFY(m_log.contains("[HIDKeyMapping] Restored original UserKeyMapping"));
    }

    void userMappingKeptAndRestoredAfterCrash()
    {
        MemoryUserDefaults defaults;
        FakeProcessRunner tool;
        HIDKeyMappingManager manager(defaults, tool);
        // First run saves caps->esc; a crash leaves it saved.
        tool.script = { ok(capsToEsc), ok(), ok(capsToEscAndFnToF19) };
        manager.takeOverForAppSession();
        const QString saved = defaults.string(HIDKeyMappingManager::originalMappingsKey).value_or(QString());
        QVERIFY(!saved.isEmpty());
        // The relaunch reads the mapping with Fn in force: it must not become the user's own.
        tool.script = { ok(capsToEscAndFnToF19), ok(), ok(capsToEscAndFnToF19) };
        manager.takeOverForAppSession();
        QCOMPARE(defaults.string(HIDKeyMappingManager::originalMappingsKey).value_or(QString()), saved);
        // Calls were not cleared between the two takeovers: the first made calls 0 to 2, the
        // second read at 3 and set at 4.
        const QJsonObject set = QJsonDocument::fromJson(tool.calls.at(4).arguments.at(2).toUtf8()).object();
        QCOMPARE(set.value("UserKeyMapping").toArray().size(), 2); // exactly one Fn entry

        tool.calls.clear();
        tool.script = { ok(), ok(capsToEsc) };
        manager.restoreAfterAppSession();
        QCOMPARE(QJsonDocument::fromJson(tool.calls.at(0).arguments.at(2).toUtf8())
                     .object()
                     .value("UserKeyMapping")
                     .toArray()
                     .size(),
            1);
        QVERIFY(!defaults.contains(HIDKeyMappingManager::originalMappingsKey));
    }

    void failedReadBackKeepsTheSavedCopy()
    {
        // Seeding the flag stands in for an earlier takeover that found no user mapping, so
        // restore can be run by itself.
        MemoryUserDefaults defaults({ { HIDKeyMappingManager::originalWasNullKey, true } });
        FakeProcessRunner tool;
        // Both runs succeed, but the read back still shows Fn to F19 instead of no mapping. Exit
        // codes alone therefore do not prove a restore, and the flag must stay so that a later
        // attempt still knows the original state.
        tool.script = { ok(), ok(fnToF19) };
        HIDKeyMappingManager manager(defaults, tool);
        manager.restoreAfterAppSession();
        QVERIFY(defaults.contains(HIDKeyMappingManager::originalWasNullKey));
        QVERIFY(m_log.contains("[HIDKeyMapping] Failed to restore original UserKeyMapping"));
    }

    void failingToolSavesAndWritesNothing_data()
    {
        QTest::addColumn<bool>("launches");
        QTest::addRow("tool missing") << false;
        QTest::addRow("tool fails") << true;
    }
    void failingToolSavesAndWritesNothing()
    {
        QFETCH(bool, launches);
        MemoryUserDefaults defaults;
        FakeProcessRunner tool;
        // With the script left empty, the fake runner acts as a tool that cannot be launched.
        if (launches)
            tool.script = { failed("boom\n") };
        HIDKeyMappingManager manager(defaults, tool);
        manager.takeOverForAppSession();
        QCOMPARE(tool.calls.size(), 1); // only the read; no --set
        // Without a successful read the user's mapping is unknown, so nothing may be stored as the
        // original.
        QVERIFY(defaults.writes().isEmpty());
        // A tool that fails is an error; one that this system does not have is said plainly, once.
        if (launches)
            QCOMPARE(m_log,
                QStringList({ QStringLiteral("[HIDKeyMapping] hidutil failed: boom"),
                    QStringLiteral("[HIDKeyMapping] Failed to apply Fn/Globe -> F19 mapping") }));
        else
            QCOMPARE(m_log,
                QStringList { QStringLiteral("[HIDKeyMapping] No /usr/bin/hidutil on this system; the "
                                             "keyboard's own mapping stays") });

        tool.calls.clear();
        // Even after a failed takeover the restore may be called; with no saved key it must not
        // send an empty list, which would wipe a mapping the user has.
        manager.restoreAfterAppSession(); // nothing saved: no run, no log line
        QVERIFY(tool.calls.isEmpty());
    }

private:
    QStringList m_log;
};

// Needs no GUI application object. The moc include after it is required because the Q_OBJECT class
// is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(tst_HIDKeyMappingManager)
#include "tst_HIDKeyMappingManager.moc"
