/*
 * Copies of a token share one State, whose flag answers polling and whose signal reaches listeners
 * through their own event loops.
 */
#include "CancelToken.h"

#include "Error.h"

CancelToken::CancelToken()
    : d(std::make_shared<State>())
{ }

void CancelToken::cancel() const
{
    // The exchange lets only the first cancel emit.
    if (!d->cancelled.exchange(true))
        Q_EMIT d->fired();
}

bool CancelToken::isCancelled() const
{
    return d->cancelled.load();
}

void CancelToken::throwIfCancelled() const
{
    if (isCancelled())
        throw Error::cancelled();
}

QMetaObject::Connection CancelToken::onCancel(QObject *ctx, std::function<void()> fn) const
{
    // Cancel can race the connect below; the callback still runs only once.
    auto once = std::make_shared<std::atomic_bool>(false);
    auto call = [once, fn = std::move(fn)] {
        if (!once->exchange(true))
            fn();
    };
    auto connection = QObject::connect(d.get(), &State::fired, ctx, call, Qt::QueuedConnection);
    // Tested after connecting, because a signal emitted earlier reached no slot; if both paths
    // queue the call, the shared flag drops the second.
    if (isCancelled())
        QMetaObject::invokeMethod(ctx, call, Qt::QueuedConnection);
    return connection;
}
