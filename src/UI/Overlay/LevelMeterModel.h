#pragma once

#include "Platform/Clock.h"

#include <QList>
#include <QObject>
#include <QtQml/qqmlregistration.h>

#include <array>
#include <functional>

// The nine-bar level meter: smooths the microphone level (fast up, slow down), gives each bar a
// jittered target weighted towards the middle, and eases every bar towards its target 60 times
// a second while the meter is on screen. The view draws `bars`.
class LevelMeterModel : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(float level READ level WRITE setLevel NOTIFY levelChanged)
    Q_PROPERTY(bool active READ isActive WRITE setActive NOTIFY activeChanged)
    Q_PROPERTY(QList<qreal> bars READ bars NOTIFY barsChanged)

public:
    static constexpr int barCount = 9;
    static constexpr qint64 frameMs = 16; // about 60 frames a second
    static constexpr std::array<double, barCount> weights { 0, 0.4375, 0.75, 0.9375, 1, 0.9375, 0.75, 0.4375,
        0 };

    // A uniform number in [0, 1].
    using RandomSource = std::function<double()>;

    explicit LevelMeterModel(QObject *parent = nullptr);
    LevelMeterModel(RandomSource random, Clock &clock, QObject *parent = nullptr);
    ~LevelMeterModel() override;

    float level() const { return m_level; }
    // A new level moves the targets once the meter is on screen; the first level does not.
    void setLevel(float level);
    bool isActive() const { return m_active; }
    // On screen: the frame timer runs; off screen: it is gone.
    void setActive(bool active);
    QList<qreal> bars() const;

    // One smoothing step and fresh targets for a level.
    void updateTargets(double level);
    // One frame: every bar moves part of the way to its target.
    void animate();

    double currentLevel() const { return m_currentLevel; }
    const std::array<double, barCount> &barTargets() const { return m_barTargets; }
    const std::array<double, barCount> &barCurrents() const { return m_barCurrents; }
    const std::array<double, barCount> &riseSpeeds() const { return m_riseSpeeds; }
    const std::array<double, barCount> &fallSpeeds() const { return m_fallSpeeds; }

Q_SIGNALS:
    void levelChanged();
    void activeChanged();
    void barsChanged();

private:
    double uniform(double low, double high) const;
    void scheduleFrame();

    RandomSource m_random;
    Clock &m_clock;
    TimerHandle m_frame;
    float m_level = 0;
    bool m_active = false;
    double m_currentLevel = 0;
    std::array<double, barCount> m_barTargets {};
    std::array<double, barCount> m_barCurrents {};
    std::array<double, barCount> m_riseSpeeds {};
    std::array<double, barCount> m_fallSpeeds {};
};
