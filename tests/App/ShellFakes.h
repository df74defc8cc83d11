/*
 * Turns the calls an application shell makes while starting and quitting into lines of text that a
 * test can compare. Commands append their name, and some add an argument; plain queries, such as
 * the language or whether a policy exists, answer from public fields and leave no line. A test
 * sets those fields first, hands the same journal to the fakes it needs, runs the code under test
 * and then reads the entries. The fakes keep a reference to the journal, so it has to outlive
 * them.
 */
#pragma once

// Recording fakes for the application delegate's collaborators. All of them write into one
// journal, so a test sees the steps of launch and quit in the order they happened.

#include "App/Process/LaunchSteps.h"
#include "App/Windows/FloatingWindows.h"
#include "Platform/DesktopApplication.h"
#include "Platform/StatusItem.h"
#include "Utils/Log.h"

#include <QGuiApplication>
#include <QStringList>
#include <QWindow>

struct Journal
{
    QStringList entries;
    void add(const QString &entry) { entries.append(entry); }
    // Log lines land in the journal too, as "log: <line>".
    void captureLog()
    {
        // The sink holds a pointer to this journal, so the object must stay where it is, neither
        // copied from nor moved, while capture is on.
        Log::setSink([this](const QString &line) { entries.append(QStringLiteral("log: ") + line); });
    }
    // Replaces the sink before the entries are destroyed; otherwise a later log line would be
    // appended to a journal that no longer exists.
    ~Journal() { Log::setSink({}); }
};

class RecordingServices : public LaunchSteps
{
public:
    explicit RecordingServices(Journal &journal)
        : m_journal(journal)
    { }
    void startLogger() override { m_journal.add(QStringLiteral("startLogger")); }
    void takeOverKeyMapping() override { m_journal.add(QStringLiteral("takeOverKeyMapping")); }
    void restoreKeyMapping() override { m_journal.add(QStringLiteral("restoreKeyMapping")); }
    void startBrowserBridge() override { m_journal.add(QStringLiteral("startBrowserBridge")); }
    void stopBrowserBridge() override { m_journal.add(QStringLiteral("stopBrowserBridge")); }
    void startExtensionManager() override { m_journal.add(QStringLiteral("startExtensionManager")); }
    void stopExtensionManager() override { m_journal.add(QStringLiteral("stopExtensionManager")); }
    void startKeyListener() override { m_journal.add(QStringLiteral("startKeyListener")); }
    void stopKeyListener() override { m_journal.add(QStringLiteral("stopKeyListener")); }
    // Both records the question and answers it, so a test can check when it was asked as well as
    // what followed from the answer in keepAlive.
    bool bluetoothKeepAlive() override
    {
        m_journal.add(QStringLiteral("bluetoothKeepAlive"));
        return keepAlive;
    }
    void warmUpAudio() override { m_journal.add(QStringLiteral("warmUpAudio")); }
    void teardownAudioEngine() override { m_journal.add(QStringLiteral("teardownAudioEngine")); }
    void detectLanguageIfNeeded() override { m_journal.add(QStringLiteral("detectLanguageIfNeeded")); }
    // Leaves no entry, so a list of expected steps does not depend on how often the language is
    // read.
    AppLanguage appLanguage() override { return language; }
    void saveUnsavedRecords() override { m_journal.add(QStringLiteral("saveUnsavedRecords")); }

    bool keepAlive = false;
    AppLanguage language = AppLanguage::en;

private:
    Journal &m_journal;
};

// Windows are the test's own QWindows; everything else is recorded.
class RecordingDesktop : public DesktopApplication
{
public:
    explicit RecordingDesktop(Journal &journal)
        : m_journal(journal)
    { }
    bool hasActivationPolicy() const override { return hasPolicy; }
    ActivationPolicy activationPolicy() const override { return policy; }
    void setActivationPolicy(ActivationPolicy value) override
    {
        // The entry carries the enum's integer value, not its name. The value is then stored, so
        // activationPolicy() reads back what was last set.
        m_journal.add(QStringLiteral("setActivationPolicy ") + QString::number(int(value)));
        policy = value;
    }
    void activate() override { m_journal.add(QStringLiteral("activate")); }
    // Really shows the window after recording it, so a test can also check visibility. The title
    // is read first, so window must not be null, and windows are told apart in the journal by
    // title alone.
    void bringForward(QWindow *window) override
    {
        m_journal.add(QStringLiteral("bringForward ") + window->title());
        window->show();
    }
    QList<QWindow *> windows() const override { return QGuiApplication::topLevelWindows(); }
    // A failed attempt is recorded too, which lets a test follow a fallback: with "a.png" in
    // brokenIcons, setIcon("a.png") adds "setIcon a.png" and returns false, and the next path
    // tried adds its own line.
    bool setIcon(const QString &path) override
    {
        m_journal.add(QStringLiteral("setIcon ") + path);
        return !brokenIcons.contains(path);
    }
    void setQuitOnLastWindowClosed(bool quit) override
    {
        m_journal.add(QStringLiteral("setQuitOnLastWindowClosed ") + (quit ? u"true" : u"false"));
    }
    void setKeepWindowsReachable(bool keep) override
    {
        m_journal.add(QStringLiteral("setKeepWindowsReachable ") + (keep ? u"true" : u"false"));
    }
    // Just leaves a line; the test's own application keeps running.
    void quit() override { m_journal.add(QStringLiteral("quit")); }

    ActivationPolicy policy = ActivationPolicy::prohibited;
    bool hasPolicy = true;
    QStringList brokenIcons; // files that make no image

private:
    Journal &m_journal;
};

class RecordingStatusItem : public StatusItem
{
public:
    explicit RecordingStatusItem(Journal &journal)
        : m_journal(journal)
    { }
    bool isAvailable() const override { return available; }
    // The journal gets the bare call name. The content goes into the fields, where each call
    // replaces what the one before left.
    void show(
        const QString &shownSymbol, const QString &shownDescription, const QList<Entry> &shownMenu) override
    {
        m_journal.add(QStringLiteral("statusItem.show"));
        symbol = shownSymbol;
        description = shownDescription;
        menu = shownMenu;
    }
    // Keeps the last symbol, description and menu, so choose() still finds entries after the item
    // is hidden.
    void hide() override { m_journal.add(QStringLiteral("statusItem.hide")); }

    // Chooses the menu entry with this title; false when there is none.
    bool choose(const QString &title) const
    {
        // An entry with the right title but no action is passed over and the search goes on, so
        // among equal titles the first one that can act is chosen.
        for (const Entry &entry : menu) {
            if (entry.title == title && entry.action) {
                entry.action();
                return true;
            }
        }
        return false;
    }

    bool available = true;
    QString symbol;
    QString description;
    QList<Entry> menu;

private:
    Journal &m_journal;
};

// Creates no windows and observes nothing; it shows just whether and when these steps were asked
// for.
class RecordingFloatingWindows : public FloatingWindows
{
public:
    explicit RecordingFloatingWindows(Journal &journal)
        : m_journal(journal)
    { }
    void createOverlayController() override { m_journal.add(QStringLiteral("createOverlayController")); }
    void startObserving() override { m_journal.add(QStringLiteral("startObserving")); }
    void setupPasteTargetPromptObserver() override
    {
        m_journal.add(QStringLiteral("setupPasteTargetPromptObserver"));
    }
    void setupEscMonitor() override { m_journal.add(QStringLiteral("setupEscMonitor")); }
    void stopObserving() override { m_journal.add(QStringLiteral("stopObserving")); }

private:
    Journal &m_journal;
};
