/*
 * Hands out numbered tickets in call order; each release wakes all waiters, and only the next
 * number goes on.
 */
#include "ClipboardQueue.h"

#include <QCoroSignal>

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
