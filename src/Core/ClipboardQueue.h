#pragma once

#include <QObject>

#include <QCoroTask>

#include <utility>

// One ordering for everything that borrows the user's clipboard and gives it back (a paste, the
// selection probe): whoever holds the turn owns the clipboard until it releases it, so no two
// of them save or restore in between each other.
class ClipboardQueue : public QObject
{
    Q_OBJECT
public:
    // A held turn; releasing it (or destroying it) lets the next caller in.
    class Turn
    {
    public:
        Turn() = default;
        explicit Turn(ClipboardQueue *queue)
            : m_queue(queue)
        { }
        Turn(Turn &&other) noexcept
            : m_queue(std::exchange(other.m_queue, nullptr))
        { }
        Turn &operator=(Turn &&other) noexcept
        {
            if (this != &other) {
                release();
                m_queue = std::exchange(other.m_queue, nullptr);
            }
            return *this;
        }
        Turn(const Turn &) = delete;
        Turn &operator=(const Turn &) = delete;
        ~Turn() { release(); }
        void release()
        {
            if (auto *queue = std::exchange(m_queue, nullptr))
                queue->finishTurn();
        }
        bool isHeld() const { return m_queue != nullptr; }

    private:
        ClipboardQueue *m_queue = nullptr;
    };

    using QObject::QObject;

    // Waits until every earlier caller has released its turn.
    QCoro::Task<Turn> acquire();

Q_SIGNALS:
    void turnFinished();

private:
    void finishTurn();

    quint64 m_issued = 0;
    quint64 m_serving = 0;
    bool m_held = false;
};
