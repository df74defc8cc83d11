#pragma once

#include <QString>

// Synthetic key presses into the focused application.
class InputInjector
{
public:
    virtual ~InputInjector() = default;

    // Ctrl+V and Ctrl+C, with the modifiers the user still holds released first. False (and the
    // reason) when the keys could not be sent.
    virtual bool sendPaste(QString *error = nullptr) = 0;
    virtual bool sendCopy(QString *error = nullptr) = 0;
    // Ctrl+Shift+V, the paste of terminal emulators (Ctrl+V would insert a control character).
    virtual bool sendTerminalPaste(QString *error = nullptr) = 0;
};
