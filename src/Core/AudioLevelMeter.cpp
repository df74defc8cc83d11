/*
 * Turns block loudness into a 0...1 meter level: pushRms() stores the value in a ring, updates the
 * peak from the ring's maximum, then scales the value by that peak.
 */
#include "AudioLevelMeter.h"

#include <algorithm>
#include <cmath>

float AudioLevelMeter::rms(const float *samples, int count)
{
    if (!samples || count <= 0)
        return 0.0f;
    double sum = 0;
    for (int i = 0; i < count; ++i)
        sum += double(samples[i]) * double(samples[i]);
    return float(std::sqrt(sum / count));
}

float AudioLevelMeter::push(const float *samples, int count)
{
    return pushRms(rms(samples, count));
}

float AudioLevelMeter::pushRms(float value)
{
    if (m_count < HistoryMax) {
        m_history[size_t((m_start + m_count) % HistoryMax)] = value;
        ++m_count;
    } else {
        m_history[size_t(m_start)] = value;
        m_start = (m_start + 1) % HistoryMax;
    }

    float maxRms = InitialPeak;
    if (m_count > 0) {
        maxRms = m_history[size_t(m_start)];
        for (int i = 1; i < m_count; ++i)
            maxRms = std::max(maxRms, m_history[size_t((m_start + i) % HistoryMax)]);
    }
    // A louder maximum is taken at once; otherwise the peak closes 5% of the gap per block.
    if (maxRms > m_recentPeak)
        m_recentPeak = maxRms;
    else
        m_recentPeak = m_recentPeak * 0.95f + maxRms * 0.05f;

    // The floor keeps near-silence from filling the meter. Half the peak gives 0.5^0.6 x 1.2,
    // about 0.79.
    const float peak = std::max(m_recentPeak, 0.002f);
    const float r = std::min(value / peak, 1.0f);
    return std::min(std::pow(r, 0.6f) * 1.2f, 1.0f);
}

void AudioLevelMeter::reset()
{
    m_start = 0;
    m_count = 0;
    m_recentPeak = InitialPeak;
}
