#include "AudioConverter.h"

#include <cmath>
#include <numbers>

namespace {
// Low-pass corner below the 8 kHz limit of the 16 kHz output, so the rate reduction does not
// fold the upper band back into speech.
constexpr double CutoffHz = 7200.0;
} // namespace

AudioConverter::AudioConverter(double inputRate, int channels)
    : m_inputRate(inputRate)
    , m_channels(channels)
    , m_step(inputRate > 0 ? inputRate / TargetRate : 1.0)
    , m_filtering(inputRate > TargetRate * 1.01)
{
    if (m_filtering) {
        // Eighth-order Butterworth as four sections (bilinear transform): about 45 dB down
        // an octave above the corner.
        const double k = std::tan(std::numbers::pi * CutoffHz / inputRate);
        const double qs[4] = { 0.50979558, 0.60134489, 0.89997622, 2.56291545 };
        for (int i = 0; i < 4; ++i) {
            const double norm = 1.0 / (1.0 + k / qs[i] + k * k);
            Biquad &s = m_sections[i];
            s.b0 = k * k * norm;
            s.b1 = 2.0 * s.b0;
            s.b2 = s.b0;
            s.a1 = 2.0 * (k * k - 1.0) * norm;
            s.a2 = (1.0 - k / qs[i] + k * k) * norm;
        }
    }
}

void AudioConverter::reset()
{
    m_next = 0;
    m_previous = 0;
    for (Biquad &s : m_sections)
        s.z1 = s.z2 = 0;
}

void AudioConverter::convert(const float *interleaved, int frames, std::vector<float> &out)
{
    out.clear();
    if (!isValid() || frames <= 0 || !interleaved)
        return;

    m_mono.resize(size_t(frames));
    for (int f = 0; f < frames; ++f) {
        const float *frame = interleaved + size_t(f) * size_t(m_channels);
        double sum = 0;
        for (int c = 0; c < m_channels; ++c)
            sum += frame[c];
        double v = sum / m_channels;
        if (m_filtering)
            for (Biquad &section : m_sections)
                v = section.process(v);
        m_mono[size_t(f)] = float(v);
    }

    // Linear interpolation at every output position inside this block; a position between the
    // previous block's last sample and this block's first one uses both.
    out.reserve(size_t(double(frames) / m_step) + 2);
    const double last = frames - 1;
    while (m_next <= last) {
        const double floorPos = std::floor(m_next);
        const int i = int(floorPos);
        const double frac = m_next - floorPos;
        const float a = i < 0 ? m_previous : m_mono[size_t(i)];
        if (frac > 0) {
            const float b = m_mono[size_t(i + 1)];
            out.push_back(float(a + frac * (b - a)));
        } else {
            out.push_back(a);
        }
        m_next += m_step;
    }
    m_next -= frames;
    m_previous = m_mono[size_t(frames - 1)];
}
