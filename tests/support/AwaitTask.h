#pragma once

#include <QEventLoop>

#include <exception>
#include <optional>
#include <type_traits>

#include <QCoroTask>

// Runs a task to its end in a nested event loop and gives its result, rethrowing what it
// threw. (QCoro::waitFor never returns when the task throws.)
namespace TestSupport {
namespace detail {
template <typename T>
QCoro::Task<> drive(QCoro::Task<T> task,
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> *result, std::exception_ptr *error,
    bool *done, QEventLoop *loop)
{
    try {
        if constexpr (std::is_void_v<T>) {
            co_await task;
            *result = true;
        } else {
            *result = co_await task;
        }
    } catch (...) {
        *error = std::current_exception();
    }
    *done = true;
    loop->quit();
}
} // namespace detail

template <typename T> T awaitTask(QCoro::Task<T> task)
{
    QEventLoop loop;
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> result;
    std::exception_ptr error;
    bool done = false;
    auto driver = detail::drive<T>(std::move(task), &result, &error, &done, &loop);
    if (!done)
        loop.exec();
    if (error)
        std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>)
        return std::move(*result);
}
} // namespace TestSupport
