/*
 * Turns microphone levels into moving bar heights in two separate steps. A new level only shifts
 * the smoothed level and the bars' targets; the bars themselves move in timer frames, which run
 * while the meter is active. The random source and the clock are passed in, so both the jitter and
 * the timing can be controlled from outside.
 */
#include "LevelMeterModel.h"

#include <QRandomGenerator>

#include <algorithm>

LevelMeterModel::LevelMeterModel(QObject *parent)
    : LevelMeterModel([] { return QRandomGenerator::global()->generateDouble(); }, Clock::system(), parent)
{ }

LevelMeterModel::LevelMeterModel(RandomSource random, Clock &clock, QObject *parent)
    : QObject(parent)
    , m_random(std::move(random))
    , m_clock(clock)
{
    // Each bar draws its own speeds once and keeps them, so bars move unevenly. All are fractions
    // below 1, so a step cannot overshoot its target.
    for (int i = 0; i < barCount; ++i) {
        m_riseSpeeds[i] = uniform(0.45, 0.75);
        m_fallSpeeds[i] = uniform(0.10, 0.20);
    }
}

LevelMeterModel::~LevelMeterModel()
{
    m_frame.cancel();
}

double LevelMeterModel::uniform(double low, double high) const
{
    // The clamp keeps the result within the bounds even if the source strays; a draw of 0.5
    // between 0.45 and 0.75 gives 0.6.
    return low + (high - low) * std::clamp(m_random(), 0.0, 1.0);
}

void LevelMeterModel::setLevel(float level)
{
    // A repeated level returns here, so it neither smooths further nor draws new jitter.
    if (m_level == level)
        return;
    m_level = level;
    if (m_active)
        updateTargets(level);
    Q_EMIT levelChanged();
}

void LevelMeterModel::setActive(bool active)
{
    if (m_active == active)
        return;
    m_active = active;
    // Cancelling before scheduling keeps a single chain of frames.
    m_frame.cancel();
    if (m_active)
        scheduleFrame();
    Q_EMIT activeChanged();
}

void LevelMeterModel::scheduleFrame()
{
    // Each frame schedules the next; one that finds the meter inactive ends the chain by returning
    // first.
    m_frame = m_clock.schedule(frameMs, this, [this] {
        if (!m_active)
            return;
        animate();
        scheduleFrame();
    });
}

QList<qreal> LevelMeterModel::bars() const
{
    return QList<qreal>(m_barCurrents.begin(), m_barCurrents.end());
}

void LevelMeterModel::updateTargets(double level)
{
    // From 0, a level of 1 lifts the smoothed level to 0.6; a following 0 lowers it only to 0.48.
    const double k = level > m_currentLevel ? 0.6 : 0.2;
    m_currentLevel += (level - m_currentLevel) * k;
    for (int i = 0; i < barCount; ++i) {
        const double jitter = uniform(-0.1, 0.4);
        const double target = m_currentLevel * weights[i] * (1 + jitter);
        // Jitter scales a target by 0.9 to 1.4, so a loud middle bar can pass 1 and is cut back.
        m_barTargets[i] = std::max(0.0, std::min(target, 1.0));
    }
}

void LevelMeterModel::animate()
{
    bool moved = false;
    for (int i = 0; i < barCount; ++i) {
        const double speed = m_barTargets[i] > m_barCurrents[i] ? m_riseSpeeds[i] : m_fallSpeeds[i];
        const double next = m_barCurrents[i] + (m_barTargets[i] - m_barCurrents[i]) * speed;
        // Bars at rest send no signal, though the frames go on.
        moved = moved || next != m_barCurrents[i];
        m_barCurrents[i] = next;
    }
    if (moved)
        Q_EMIT barsChanged();
}
