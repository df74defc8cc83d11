#pragma once

#include <vector>

// Turns captured blocks (any rate, any channel count, interleaved float) into 16 kHz mono float
// as one continuous stream: the resampling position and filter state carry over from block to
// block, so every input sample is used exactly once and the output keeps 16000 samples per
// second however the blocks are cut. A higher input rate is low-passed first: what lies above
// 8 kHz, which 16 kHz cannot carry, comes out at least 60 dB down instead of folding back into
// the speech band.
class AudioConverter
{
public:
    static constexpr double TargetRate = 16000.0;

    AudioConverter(double inputRate, int channels);

    // False when the input format cannot be converted (no rate or no channels).
    bool isValid() const { return m_inputRate > 0 && m_channels > 0; }
    double inputRate() const { return m_inputRate; }
    int channels() const { return m_channels; }

    // Converts `frames` interleaved frames and replaces `out` with the 16 kHz mono samples
    // they complete. Depending on where the block starts this is one sample more or less than
    // frames x 16000 / rate.
    void convert(const float *interleaved, int frames, std::vector<float> &out);
    // Starts a new stream: forgets the position and the filter history.
    void reset();

private:
    float filteredAt(int index) const;

    double m_inputRate;
    int m_channels;
    double m_step; // input samples per output sample
    bool m_filtering; // a low-pass runs before the rate is lowered
    std::vector<float> m_taps; // the low-pass: a linear-phase FIR
    std::vector<float> m_window; // the last taps-many input samples, then the current block
    double m_next = 0; // position of the next output sample, relative to the block start
    float m_previous = 0; // the last mono sample of the previous block
    std::vector<float> m_mono;
};
