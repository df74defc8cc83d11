#pragma once

#include <QObject>

#include <functional>
#include <memory>

// A cancellation flag shared by copies: cancel() from any thread; waits, replies and loops
// that were handed the token stop. Default-constructed tokens can be cancelled too.
class CancelToken
{
public:
    CancelToken();

    void cancel() const;
    bool isCancelled() const;
    // Throws Error::cancelled() once cancelled.
    void throwIfCancelled() const;

    // Runs fn on ctx's thread when the token is cancelled (at once, queued, if it already is).
    // Disconnect the returned connection to stop listening.
    QMetaObject::Connection onCancel(QObject *ctx, std::function<void()> fn) const;

    class State;

private:
    std::shared_ptr<State> d;
};

class CancelToken::State : public QObject
{
    Q_OBJECT
public:
    std::atomic_bool cancelled { false };
Q_SIGNALS:
    void fired();
};
