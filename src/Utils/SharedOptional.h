#pragma once

#include <QSharedData>
#include <QSharedDataPointer>

#include <optional>
#include <utility>

// An optional value that takes one pointer in its record: the value lives in a block of its own,
// which copies share and a change copies first. For the fields most records leave absent: a list
// of thousands of records then holds one pointer for each instead of the value's whole size.
// Reads and writes as std::optional does, and converts to and from it.
template <typename T> class SharedOptional
{
public:
    using value_type = T;

    SharedOptional() = default;
    SharedOptional(std::nullopt_t) { }
    SharedOptional(const T &value)
        : m_d(new Block(value))
    { }
    SharedOptional(T &&value)
        : m_d(new Block(std::move(value)))
    { }
    SharedOptional(const std::optional<T> &value)
    {
        if (value)
            m_d = new Block(*value);
    }
    SharedOptional(std::optional<T> &&value)
    {
        if (value)
            m_d = new Block(std::move(*value));
    }

    operator std::optional<T>() const { return m_d ? std::optional<T>(m_d->value) : std::nullopt; }

    bool has_value() const { return bool(m_d); }
    explicit operator bool() const { return has_value(); }
    const T &operator*() const { return m_d->value; }
    const T *operator->() const { return &m_d->value; }
    T &operator*() { return m_d->value; }
    T *operator->() { return &m_d->value; }
    const T &value() const
    {
        if (!m_d)
            throw std::bad_optional_access();
        return m_d->value;
    }
    template <typename U> T value_or(U &&fallback) const
    {
        return m_d ? m_d->value : T(std::forward<U>(fallback));
    }
    void reset() { m_d.reset(); }
    template <typename... Args> T &emplace(Args &&...args)
    {
        m_d = new Block(T(std::forward<Args>(args)...));
        return m_d->value;
    }

    friend bool operator==(const SharedOptional &a, const SharedOptional &b)
    {
        if (a.has_value() != b.has_value())
            return false;
        return !a.has_value() || a.m_d.constData() == b.m_d.constData() || *a == *b;
    }
    friend bool operator==(const SharedOptional &a, const std::optional<T> &b)
    {
        if (a.has_value() != b.has_value())
            return false;
        return !a.has_value() || *a == *b;
    }
    friend bool operator==(const SharedOptional &a, const T &b) { return a.has_value() && *a == b; }
    friend bool operator==(const SharedOptional &a, std::nullopt_t) { return !a.has_value(); }

private:
    struct Block : QSharedData
    {
        explicit Block(const T &v)
            : value(v)
        { }
        explicit Block(T &&v)
            : value(std::move(v))
        { }
        T value;
    };
    QSharedDataPointer<Block> m_d;
};
