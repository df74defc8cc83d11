#pragma once

#include "Utils/Error.h"

#include <QTest>

#include <QCoroTask>

#include <memory>
#include <optional>

// Runs a task to its end in the test's event loop and hands back its value or its Error
// (QCoro::waitFor loses exceptions).
template <typename T> struct TaskOutcome
{
    std::optional<T> value;
    std::optional<Error> error;
    bool finished = false;
};

namespace TaskOutcomeDetail {
template <typename T> QCoro::Task<> capture(QCoro::Task<T> task, TaskOutcome<T> &outcome)
{
    try {
        outcome.value = co_await std::move(task);
    } catch (const Error &error) {
        outcome.error = error;
    }
    outcome.finished = true;
}

template <typename T> QCoro::Task<> capture(QCoro::Task<T> task, std::shared_ptr<TaskOutcome<T>> outcome)
{
    co_await capture(std::move(task), *outcome);
}

inline QCoro::Task<> captureVoid(QCoro::Task<> task, std::shared_ptr<TaskOutcome<bool>> outcome)
{
    try {
        co_await std::move(task);
        outcome->value = true;
    } catch (const Error &error) {
        outcome->error = error;
    }
    outcome->finished = true;
}
} // namespace TaskOutcomeDetail

// A task started now whose end the test looks at later (while it moves a virtual clock).
template <typename T> struct StartedTask
{
    std::shared_ptr<TaskOutcome<T>> outcome = std::make_shared<TaskOutcome<T>>();
    QCoro::Task<> runner;
    bool finished() const { return outcome->finished; }
};

template <typename T> StartedTask<T> startTask(QCoro::Task<T> task)
{
    StartedTask<T> started;
    started.runner = TaskOutcomeDetail::capture(std::move(task), started.outcome);
    return started;
}

// A void task; its outcome's value is true once it ended without an error.
inline StartedTask<bool> startVoidTask(QCoro::Task<> task)
{
    StartedTask<bool> started;
    started.runner = TaskOutcomeDetail::captureVoid(std::move(task), started.outcome);
    return started;
}

template <typename T> TaskOutcome<T> outcomeOf(QCoro::Task<T> task, int timeoutMs = 60'000)
{
    TaskOutcome<T> outcome;
    auto runner = TaskOutcomeDetail::capture(std::move(task), outcome);
    if (!outcome.finished)
        // An unfinished outcome (no value, no error) fails the caller's checks.
        (void)QTest::qWaitFor([&] { return outcome.finished; }, timeoutMs);
    return outcome;
}
