#pragma once

#include "Platform/KeyEventSource.h"

#include <QList>

// Feeds scripted events to the listener and records what it decided and asked for.
class FakeKeyEventSource : public KeyEventSource
{
public:
    QString name() const override { return QStringLiteral("fake"); }
    bool start(Handler handler) override;
    void stop() override;
    bool isRunning() const override { return bool(m_handler); }
    void reenable() override { ++reenableCount; }
    void setSwallowableKeys(const QSet<int64_t> &keyCodes) override { swallowable = keyCodes; }

    // Delivers one event; returns whether the listener passed it on.
    bool send(const KeyEvent &event);

    bool failStart = false;
    int startCount = 0;
    int reenableCount = 0;
    QSet<int64_t> swallowable;

private:
    Handler m_handler;
};
