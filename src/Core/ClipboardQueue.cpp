#include "ClipboardQueue.h"

#include <QCoroSignal>

ClipboardQueue &ClipboardQueue::shared()
{
    static ClipboardQueue instance;
    return instance;
}

QCoro::Task<ClipboardQueue::Turn> ClipboardQueue::acquire()
{
    const quint64 ticket = m_issued++;
    while (ticket != m_serving || m_held)
        co_await qCoro(this, &ClipboardQueue::turnFinished);
    m_held = true;
    co_return Turn(this);
}

void ClipboardQueue::finishTurn()
{
    m_held = false;
    ++m_serving;
    Q_EMIT turnFinished();
}
