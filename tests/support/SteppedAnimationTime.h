#pragma once

#include <QAnimationDriver>
#include <QCoreApplication>

#include <algorithm>

// The animations' time, moved on by the test while this lives, however few frames a busy
// machine draws meanwhile. Install it before the animations to follow start.
class SteppedAnimationTime : public QAnimationDriver
{
public:
    SteppedAnimationTime() { install(); }
    ~SteppedAnimationTime() override { uninstall(); }
    SteppedAnimationTime(const SteppedAnimationTime &) = delete;
    SteppedAnimationTime &operator=(const SteppedAnimationTime &) = delete;

    void step(qint64 ms)
    {
        // Qt takes up an animation that has just started from a queued call: it runs from here.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
        m_elapsed += ms;
        advance();
    }
    // Moves on by `ms` in frames of 20 ms, as a window that draws every frame would see it.
    void run(qint64 ms)
    {
        for (qint64 done = 0; done < ms; done += 20)
            step(std::min<qint64>(20, ms - done));
    }
    qint64 elapsed() const override { return m_elapsed; }

private:
    qint64 m_elapsed = 0;
};
