#pragma once

#include "Platform/InputInjector.h"

class X11Connection;

// Synthetic keys through the XTEST extension. Modifiers the user still holds are released
// first, so Ctrl+V does not arrive as Ctrl+Shift+V.
class X11InputInjector : public InputInjector
{
public:
    explicit X11InputInjector(X11Connection &connection);
    bool sendPaste(QString *error = nullptr) override;
    bool sendCopy(QString *error = nullptr) override;
    bool sendTerminalPaste(QString *error = nullptr) override;

private:
    bool sendControlChord(uint32_t keysym, int fallbackKeycode, bool withShift, QString *error);
    X11Connection &m_x;
};

class X11Permissions;
