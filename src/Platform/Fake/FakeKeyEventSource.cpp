/*
 * Keeps the handler given at start and calls it directly for each scripted event until stopped.
 */
#include "FakeKeyEventSource.h"

bool FakeKeyEventSource::start(Handler handler)
{
    if (failStart)
        return false;
    ++startCount;
    m_handler = std::move(handler);
    return true;
}

void FakeKeyEventSource::stop()
{
    m_handler = nullptr;
}

bool FakeKeyEventSource::send(const KeyEvent &event)
{
    // With no handler set, the event counts as passed on.
    return m_handler ? m_handler(event) : true;
}
