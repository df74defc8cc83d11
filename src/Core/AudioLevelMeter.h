#pragma once

#include <array>

// The input level of the meters: each block's RMS scaled by a slowly following peak of the
// last 60 blocks, so speech fills the meter whatever the microphone's gain.
class AudioLevelMeter
{
public:
    static constexpr int HistoryMax = 60;
    static constexpr float InitialPeak = 0.001f;

    // The RMS of the samples; 0 for no samples.
    static float rms(const float *samples, int count);

    // Takes one block's samples and returns its level, 0...1.
    float push(const float *samples, int count);
    // Takes one block's RMS and returns its level.
    float pushRms(float rms);

    // Forgets the history (a new recording).
    void reset();

    float recentPeak() const { return m_recentPeak; }
    int historySize() const { return m_count; }

private:
    std::array<float, HistoryMax> m_history {};
    int m_start = 0;
    int m_count = 0;
    float m_recentPeak = InitialPeak;
};
