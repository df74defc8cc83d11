#pragma once

#include "Platform/Clock.h"
#include "Utils/CancelToken.h"
#include "Utils/Error.h"

#include <QObject>

#include <QCoroSignal>
#include <QCoroTask>

#include <memory>
#include <optional>

// Tells waiters that a job ended.
class ReplyJobSignal : public QObject
{
    Q_OBJECT
Q_SIGNALS:
    void changed();
};

// Background work started now and awaited later, maybe by a waiter that gives up first: its
// result or error stays with it, and its token stops it.
template <class T> struct ReplyJob
{
    ReplyJobSignal signal;
    CancelToken token;
    qint64 startedMs = 0; // when it began, on the flow's monotonic clock
    bool done = false;
    std::optional<T> value;
    std::optional<Error> error;

    void finish(std::optional<T> result, std::optional<Error> failure)
    {
        value = std::move(result);
        error = std::move(failure);
        done = true;
        Q_EMIT signal.changed();
    }
};

// Waits until the job ends, at most `ms` on the clock (a negative value: no limit), or until the
// token is cancelled; true when the job has ended. The job itself runs on either way.
template <class T>
QCoro::Task<bool> waitForJob(std::shared_ptr<ReplyJob<T>> job, Clock &clock, qint64 ms, CancelToken token)
{
    if (job->done)
        co_return true;
    auto timedOut = std::make_shared<bool>(false);
    auto context = std::make_unique<QObject>();
    ReplyJobSignal *signal = &job->signal;
    TimerHandle timer;
    if (ms >= 0)
        timer = clock.schedule(ms, context.get(), [timedOut, signal] {
            *timedOut = true;
            Q_EMIT signal->changed();
        });
    const QMetaObject::Connection link
        = token.onCancel(context.get(), [signal] { Q_EMIT signal->changed(); });
    while (!job->done && !*timedOut && !token.isCancelled())
        co_await qCoro(signal, &ReplyJobSignal::changed);
    timer.cancel();
    QObject::disconnect(link);
    co_return job->done;
}
