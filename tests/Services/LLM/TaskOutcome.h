#pragma once

#include "Utils/Error.h"

#include <QTest>

#include <QCoroTask>

#include <optional>

// Runs a task to its end in the test's event loop and hands back its value or its Error
// (QCoro::waitFor loses exceptions).
template<typename T>
struct TaskOutcome
{
    std::optional<T> value;
    std::optional<Error> error;
    bool finished = false;
};

namespace TaskOutcomeDetail {
template<typename T>
QCoro::Task<> capture(QCoro::Task<T> task, TaskOutcome<T> &outcome)
{
    try {
        outcome.value = co_await std::move(task);
    } catch (const Error &error) {
        outcome.error = error;
    }
    outcome.finished = true;
}
} // namespace TaskOutcomeDetail

template<typename T>
TaskOutcome<T> outcomeOf(QCoro::Task<T> task, int timeoutMs = 60'000)
{
    TaskOutcome<T> outcome;
    auto runner = TaskOutcomeDetail::capture(std::move(task), outcome);
    if (!outcome.finished)
        // An unfinished outcome (no value, no error) fails the caller's checks.
        (void)QTest::qWaitFor([&] { return outcome.finished; }, timeoutMs);
    return outcome;
}
