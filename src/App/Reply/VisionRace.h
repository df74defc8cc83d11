#pragma once

#include "App/Reply/ReplyRules.h"
#include "Platform/Clock.h"
#include "Utils/CancelToken.h"

#include <QObject>

#include <QCoroTask>

#include <functional>
#include <memory>

// Runs a vision reading against a deadline on the clock: the reading gets a token of its own
// that the deadline and the caller's token both cancel. A reading cut off by the deadline ends
// with ReplyRules::visionTimeout(); one cut off by the caller with the cancellation.
template <class T>
QCoro::Task<T> raceVisionDeadline(
    Clock &clock, qint64 deadlineMs, CancelToken outer, std::function<QCoro::Task<T>(CancelToken)> start)
{
    CancelToken inner;
    auto timedOut = std::make_shared<bool>(false);
    auto context = std::make_unique<QObject>();
    TimerHandle timer = clock.schedule(deadlineMs, context.get(), [inner, timedOut] {
        *timedOut = true;
        inner.cancel();
    });
    const QMetaObject::Connection link = outer.onCancel(context.get(), [inner] { inner.cancel(); });
    std::optional<Error> failure;
    std::optional<T> value;
    try {
        value = co_await start(inner);
    } catch (const Error &error) {
        failure = error;
    }
    timer.cancel();
    QObject::disconnect(link);
    if (failure) {
        if (*timedOut && !outer.isCancelled() && failure->isCancelled())
            throw ReplyRules::visionTimeout();
        throw *failure;
    }
    co_return std::move(*value);
}
