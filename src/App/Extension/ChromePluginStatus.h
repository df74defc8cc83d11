#pragma once

#include "Core/SettingsTypes.h"

#include <QObject>
#include <QString>

// The installation state of the companion browser extension.
class ChromePluginStatus
{
    Q_GADGET
public:
    enum Kind { connected, versionMismatch, unknown, notConnected, directoryMissing };
    Q_ENUM(Kind)

    static ChromePluginStatus makeConnected(const QString &version) { return { connected, version, {}, {} }; }
    static ChromePluginStatus makeVersionMismatch(const QString &current, const QString &expected)
    {
        return { versionMismatch, {}, current, expected };
    }
    static ChromePluginStatus make(Kind kind) { return { kind, {}, {}, {} }; }

    Kind kind = unknown;
    QString version; // connected
    QString current; // versionMismatch: the client's
    QString expected; // versionMismatch: the local copy's

    // "connected(1.0.0)", "versionMismatch(current=…, expected=…)", or the case name.
    QString logText() const;

    bool operator==(const ChromePluginStatus &other) const
    {
        return kind == other.kind && version == other.version && current == other.current
            && expected == other.expected;
    }
};

// How the badge shows a status: its text in the UI language, a symbol name and a palette
// colour name. The versions carried by a status are never shown.
struct ChromePluginBadge
{
    QString title;
    QString symbol;
    QString color; // "success", "systemOrange" or "textHint"

    static ChromePluginBadge forStatus(ChromePluginStatus::Kind kind, AppLanguage language);
};
