#include "AudioConverter.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numbers>

namespace {
// The low-pass keeps the speech band up to 7 kHz flat and is 60 dB down from 8 kHz, the limit
// of the 16 kHz output, on.
constexpr double PassEdgeHz = 7000.0;
constexpr double StopEdgeHz = 8000.0;
constexpr double StopAttenuationDb = 60.0;

// The zeroth-order modified Bessel function, for the Kaiser window.
double besselI0(double x)
{
    double sum = 1.0;
    double term = 1.0;
    for (int k = 1; k < 40; ++k) {
        term *= (x / (2.0 * k)) * (x / (2.0 * k));
        sum += term;
        if (term < 1e-12 * sum)
            break;
    }
    return sum;
}

// A Kaiser-windowed sinc low-pass for the given input rate, with unit gain at 0 Hz.
std::vector<float> designLowPass(double inputRate)
{
    const double transition = 2.0 * std::numbers::pi * (StopEdgeHz - PassEdgeHz) / inputRate;
    int count = int(std::ceil((StopAttenuationDb - 8.0) / (2.285 * transition))) + 1;
    count |= 1; // odd: a whole-sample delay
    const double beta = 0.1102 * (StopAttenuationDb - 8.7);
    const double cutoff = (PassEdgeHz + StopEdgeHz) / 2.0 / inputRate; // cycles per sample
    const double middle = (count - 1) / 2.0;
    std::vector<double> taps(static_cast<size_t>(count));
    double sum = 0;
    for (int n = 0; n < count; ++n) {
        const double t = n - middle;
        const double sinc
            = t == 0 ? 2.0 * cutoff : std::sin(2.0 * std::numbers::pi * cutoff * t) / (std::numbers::pi * t);
        const double r = t / middle;
        const double window = besselI0(beta * std::sqrt(std::max(0.0, 1.0 - r * r))) / besselI0(beta);
        taps[size_t(n)] = sinc * window;
        sum += taps[size_t(n)];
    }
    std::vector<float> result(taps.size());
    for (size_t n = 0; n < taps.size(); ++n)
        result[n] = float(taps[n] / sum);
    return result;
}
} // namespace

AudioConverter::AudioConverter(double inputRate, int channels)
    : m_inputRate(inputRate)
    , m_channels(channels)
    , m_step(inputRate > 0 ? inputRate / TargetRate : 1.0)
    , m_filtering(inputRate > TargetRate * 1.01)
{
    if (m_filtering && channels > 0) {
        m_taps = designLowPass(inputRate);
        m_window.assign(m_taps.size(), 0.0f);
    }
}

void AudioConverter::reset()
{
    m_next = 0;
    m_previous = 0;
    if (m_filtering)
        m_window.assign(m_taps.size(), 0.0f);
}

// The low-passed input sample at `index` of the current block (-1 is the previous block's
// last one): the window holds the taps-many samples before the block, then the block.
float AudioConverter::filteredAt(int index) const
{
    const size_t newest = size_t(index + int(m_taps.size()));
    const float *x = m_window.data() + newest;
    double sum = 0;
    for (size_t k = 0; k < m_taps.size(); ++k)
        sum += double(m_taps[k]) * double(*(x - k));
    return float(sum);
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
        m_mono[size_t(f)] = float(sum / m_channels);
    }
    if (m_filtering) {
        // Keep the taps-many samples before this block, then the block itself.
        const size_t history = m_taps.size();
        m_window.erase(m_window.begin(), m_window.end() - std::ptrdiff_t(history));
        m_window.insert(m_window.end(), m_mono.begin(), m_mono.end());
    }
    auto sampleAt
        = [this](int i) { return m_filtering ? filteredAt(i) : (i < 0 ? m_previous : m_mono[size_t(i)]); };

    // Linear interpolation at every output position inside this block; a position between the
    // previous block's last sample and this block's first one uses both.
    out.reserve(size_t(double(frames) / m_step) + 2);
    const double last = frames - 1;
    while (m_next <= last) {
        const double floorPos = std::floor(m_next);
        const int i = int(floorPos);
        const double frac = m_next - floorPos;
        const float a = sampleAt(i);
        if (frac > 0) {
            const float b = sampleAt(i + 1);
            out.push_back(float(a + frac * (b - a)));
        } else {
            out.push_back(a);
        }
        m_next += m_step;
    }
    m_next -= frames;
    m_previous = m_mono[size_t(frames - 1)];
}
