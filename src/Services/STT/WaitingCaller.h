#pragma once

#include "Utils/Error.h"

#include <QObject>

#include <coroutine>
#include <memory>
#include <optional>
#include <variant>

// A suspended caller waiting for one result: resumed at most once, with a value or an Error,
// always from the event loop of the thread that made it (never inside the code that resolves
// it). Shared: whoever holds it may resolve it; later resolutions are ignored.
template <typename T> class WaitingCaller
{
public:
    WaitingCaller()
        : m_context(new QObject)
    { }
    ~WaitingCaller() { m_context.release()->deleteLater(); }
    WaitingCaller(const WaitingCaller &) = delete;
    WaitingCaller &operator=(const WaitingCaller &) = delete;

    bool isResolved() const { return m_result.has_value(); }

    void resolve(T value) { settle(std::move(value)); }
    void fail(const Error &error) { settle(error); }

    // co_await *caller: the value, or the Error thrown.
    auto operator co_await()
    {
        struct Awaiter
        {
            WaitingCaller *self;
            bool await_ready() const { return self->m_result.has_value(); }
            void await_suspend(std::coroutine_handle<> handle) { self->m_handle = handle; }
            T await_resume()
            {
                if (auto *error = std::get_if<Error>(&*self->m_result))
                    throw *error;
                return std::get<T>(std::move(*self->m_result));
            }
        };
        return Awaiter { this };
    }

private:
    void settle(std::variant<T, Error> result)
    {
        if (m_result)
            return;
        m_result = std::move(result);
        if (!m_handle)
            return;
        const std::coroutine_handle<> handle = std::exchange(m_handle, nullptr);
        QMetaObject::invokeMethod(
            m_context.get(), [handle] { handle.resume(); }, Qt::QueuedConnection);
    }

    std::unique_ptr<QObject> m_context;
    std::optional<std::variant<T, Error>> m_result;
    std::coroutine_handle<> m_handle;
};
