#pragma once

#include "Utils/InstanceSlot.h"

#include <QString>

// What the desktop lets the program do with other applications.
class Permissions
{
public:
    virtual ~Permissions() = default;
    // Global keys, synthetic keys and the selection of other applications.
    virtual bool accessibilityTrusted() = 0;
    // Reading other applications' windows.
    virtual bool screenRecordingGranted() = 0;
    // Asks the window system for the windows on screen, as a capture would; false with the
    // reason when it refuses.
    virtual bool probeWindowList(QString *error) = 0;
};

// Opens a pane of the desktop's settings by the anchor the views use ("Privacy_ScreenCapture",
// "Privacy_Accessibility", "Network"): a fixed table of settings tools, started without a
// shell. Nothing happens when the desktop has none.
class SystemSettingsOpener : public InstanceSlot<SystemSettingsOpener>
{
public:
    virtual ~SystemSettingsOpener() = default;
    // Whether this desktop has a page for the anchor (its tool found on the PATH).
    virtual bool canOpen(const QString &anchor) = 0;
    // False when there is no page for it or its tool could not be started.
    virtual bool open(const QString &anchor) = 0;
};
