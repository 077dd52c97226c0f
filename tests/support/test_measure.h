// Sounds with known edges and a known level, and measurements of an output
// against its source: the level of a stretch, of the edges and of the whole
// file, the error left after the source is taken away, and the ripple of the
// gain. For the tests of what the resynthesis does to edges and level.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <vector>

#include "ko_frames.h"
#include "ko_render.h"
#include "ref_stft.h"

namespace testutil {

// ---- Sounds ---------------------------------------------------------------

// A train of clicks every 0.1 s from sample 0: each click three partials
// (700, 1900, 4100 Hz) starting at their crest and decaying with a 15 ms time
// constant, each click 0.9 times the one before, the first at 0.5 of full
// scale. A length that is not a whole number of periods ends inside a
// click's decay.
inline std::vector<int16_t> clickTrain(uint32_t rate, double seconds) {
    const size_t frames = static_cast<size_t>(seconds * rate);
    const size_t period = rate / 10;
    std::vector<int16_t> out(frames);
    for (size_t n = 0; n < frames; ++n) {
        const double t = static_cast<double>(n % period) / rate;
        const double amplitude = 0.5 * std::pow(0.9, static_cast<double>(n / period));
        const double v = (std::cos(2.0 * M_PI * 700.0 * t) + std::cos(2.0 * M_PI * 1900.0 * t) +
                          std::cos(2.0 * M_PI * 4100.0 * t)) /
                         3.0;
        out[n] = static_cast<int16_t>(std::lround(32767.0 * amplitude * std::exp(-t / 0.015) * v));
    }
    return out;
}

// A steady chord of four partials (220, 277.18, 329.63, 440 Hz) at 0.12 of
// full scale each, at full level from the first sample to the last.
inline std::vector<int16_t> steadyChord(uint32_t rate, double seconds) {
    const size_t frames = static_cast<size_t>(seconds * rate);
    const double partials[] = {220.0, 277.18, 329.63, 440.0};
    std::vector<int16_t> out(frames);
    for (size_t n = 0; n < frames; ++n) {
        const double t = static_cast<double>(n) / rate;
        double v = 0.0;
        for (double f : partials)
            v += 0.12 * std::cos(2.0 * M_PI * f * t);
        out[n] = static_cast<int16_t>(std::lround(32767.0 * v));
    }
    return out;
}

// ---- Measurements -----------------------------------------------------------

// Sum of squares of samples [begin, end).
inline double energy(const std::vector<int16_t>& x, size_t begin, size_t end) {
    double sum = 0.0;
    for (size_t n = begin; n < end; ++n)
        sum += static_cast<double>(x[n]) * x[n];
    return sum;
}

// 20 log10 of a ratio of amplitudes; -inf for digital silence over the source.
inline double ratioDb(double outEnergy, double sourceEnergy) {
    if (outEnergy == 0.0)
        return -std::numeric_limits<double>::infinity();
    return 10.0 * std::log10(outEnergy / sourceEnergy);
}

// The level of out against source over samples [begin, end), in dB (RMS
// against RMS).
inline double levelDb(const std::vector<int16_t>& out, const std::vector<int16_t>& source,
                      size_t begin, size_t end) {
    return ratioDb(energy(out, begin, end), energy(source, begin, end));
}

// The level of the whole of out against the whole source, in dB.
inline double levelDb(const std::vector<int16_t>& out, const std::vector<int16_t>& source) {
    return levelDb(out, source, 0, std::min(out.size(), source.size()));
}

// What is left of out once the source is taken away, over [begin, end), in
// dB against the source there: -40 means an error 40 dB below the source.
inline double errorDb(const std::vector<int16_t>& out, const std::vector<int16_t>& source,
                      size_t begin, size_t end) {
    double sum = 0.0;
    for (size_t n = begin; n < end; ++n) {
        const double d = static_cast<double>(out[n]) - source[n];
        sum += d * d;
    }
    return ratioDb(sum, energy(source, begin, end));
}

// Samples in `ms` milliseconds at `rate`.
inline size_t samplesIn(double ms, uint32_t rate) {
    return static_cast<size_t>(std::lround(ms * 1e-3 * rate));
}

// The edges of a file, in dB against the source: its first 10 ms, its 20 to
// 40 ms, its last 30 ms.
struct EdgeLevels {
    double first10;
    double from20to40;
    double last30;
};

inline EdgeLevels edgeLevels(const std::vector<int16_t>& out, const std::vector<int16_t>& source,
                             uint32_t rate) {
    const size_t n = std::min(out.size(), source.size());
    return {levelDb(out, source, 0, samplesIn(10, rate)),
            levelDb(out, source, samplesIn(20, rate), samplesIn(40, rate)),
            levelDb(out, source, n - samplesIn(30, rate), n)};
}

// Peak-to-peak swing in dB of the gain of out against source, measured as
// the level over consecutive windows of `window` samples within [begin,
// end). On a steady sound the frame-rate wobble of an overlap-add shows up
// here.
inline double rippleDb(const std::vector<int16_t>& out, const std::vector<int16_t>& source,
                       size_t window, size_t begin, size_t end) {
    double low = std::numeric_limits<double>::infinity();
    double high = -low;
    for (size_t w = begin; w + window <= end; w += window) {
        const double level = levelDb(out, source, w, w + window);
        low = std::min(low, level);
        high = std::max(high, level);
    }
    return high - low;
}

// ---- Expected outputs ------------------------------------------------------

// The source (16-bit samples, mono) seen through the soft mask of its own
// exact magnitude spectrogram, V / (V + kMaskFloor): frames of N points at
// hopSize over the source extended by N - hopSize zeros in front and as many
// behind as end it on a whole frame, the whole-matrix resynthesis, each
// sample divided by the squared windows summed over it (floored at
// kOlaFloor of their average), cut back to the source. In file units (full
// scale 1), before the writer's scaling and truncation. An identity plan
// gives this when its factorisation models V exactly.
inline std::vector<double> softMaskIdentity(const std::vector<int16_t>& source, int N,
                                            int hopSize) {
    const size_t length = static_cast<size_t>(N), hop = static_cast<size_t>(hopSize);
    const size_t front = length - hop, samples = source.size();
    size_t frames = 1;
    while (frames * hop < front + samples)  // until a frame starts in the last hop
        ++frames;
    std::vector<double> x((frames - 1) * hop + length, 0.0);
    for (size_t n = 0; n < samples; ++n)
        x[front + n] = source[n] / 32768.0;
    pf_FFTSetup setup = vDSP_create_fftsetupD(static_cast<pf_Length>(std::log2(N)), kFFTRadix2);
    const size_t count = (length / 2 + 1) * frames;
    std::vector<double> re(count), im(count), V(count), y(x.size(), 0.0);
    ref_STFT(setup, x.data(), N, static_cast<int>(frames), hopSize, re.data(), im.data());
    for (size_t i = 0; i < count; ++i)
        V[i] = std::hypot(re[i], im[i]);
    ref_wienerResynth(V.data(), V.data(), re.data(), im.data(), N / 2 + 1, static_cast<int>(frames),
                      setup, N, hopSize, y.data());
    vDSP_destroy_fftsetupD(setup);
    std::vector<double> window(length);
    ko_sqrtBlackmanWindow(window.data(), N);
    double total = 0.0;
    for (double w : window)
        total += w * w;
    std::vector<double> out(samples);
    for (size_t n = 0; n < samples; ++n) {
        double sum = 0.0;
        for (size_t t = 0; t < frames; ++t) {
            if (t * hop <= front + n && front + n < t * hop + length)
                sum += window[front + n - t * hop] * window[front + n - t * hop];
        }
        out[n] = y[front + n] / std::max(sum, kOlaFloor * total / static_cast<double>(hop));
    }
    return out;
}

// The 16-bit samples the writer makes of values that stay below full scale:
// x * 32768 truncated toward zero.
inline std::vector<int16_t> fileSamples(const std::vector<double>& x) {
    std::vector<int16_t> out(x.size());
    for (size_t n = 0; n < x.size(); ++n)
        out[n] = static_cast<int16_t>(x[n] * 32768.0);
    return out;
}

// The largest difference between two sets of samples, in steps of the last
// bit.
inline int maxStepDifference(const std::vector<int16_t>& a, const std::vector<int16_t>& b) {
    int most = 0;
    for (size_t n = 0; n < std::min(a.size(), b.size()); ++n)
        most = std::max(most, std::abs(static_cast<int>(a[n]) - static_cast<int>(b[n])));
    return most;
}

}  // namespace testutil
