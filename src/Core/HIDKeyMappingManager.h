#pragma once

#include <QList>
#include <QString>

#include <optional>

class ProcessRunner;
class UserDefaults;

// Puts the Fn/Globe -> F19 key mapping in force for the session through the system's
// key-mapping tool, saving the user's own mapping first and writing it back at quit. Where the
// tool does not exist (Linux) every run fails, the failure is logged and nothing changes.
class HIDKeyMappingManager
{
public:
    struct Mapping
    {
        quint64 HIDKeyboardModifierMappingSrc = 0;
        quint64 HIDKeyboardModifierMappingDst = 0;
        bool operator==(const Mapping &) const = default;
    };

    static inline const QString originalMappingsKey = QStringLiteral("dictra.hid.originalUserKeyMapping");
    static inline const QString originalWasNullKey
        = QStringLiteral("dictra.hid.originalUserKeyMappingWasNull");
    static inline const QString hidutilPath = QStringLiteral("/usr/bin/hidutil");
    static constexpr Mapping dictraMapping { 0xFF00000003ULL, 0x70000006EULL };

    HIDKeyMappingManager(UserDefaults &defaults, ProcessRunner &runner);

    void takeOverForAppSession();
    void restoreAfterAppSession();

    // The tool's text, one key per line; exposed for tests.
    static QList<Mapping> parseMappings(const QString &text);
    static std::optional<quint64> parseUInt64(const QString &line);

private:
    struct Current
    {
        bool failed = false; // the tool did not run successfully: nothing is known
        bool toolMissing = false; // it could not be started at all (it does not exist here)
        bool isNull = true;
        QList<Mapping> list;
    };
    Current readCurrentMappings();
    bool writeMappings(const QList<Mapping> &mappings);
    // Without `missing`, a tool that cannot be started is logged as a failure; with it, that is
    // only reported through it.
    std::optional<QString> runHidutil(const QStringList &arguments, bool *missing = nullptr);
    void storeOriginalMappings(const QList<Mapping> &mappings);
    QList<Mapping> loadOriginalMappings() const;
    bool hasStoredOriginal() const;

    UserDefaults &m_defaults;
    ProcessRunner &m_runner;
};
