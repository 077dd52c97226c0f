// The whole-matrix short-time Fourier transform, its overlap-add inverse and
// the soft-mask resynthesis, as first written: the tool streams frames
// instead, and tests hold it against these.
#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstddef>
#include <vector>

#include "ko_frames.h"
#include "ko_render.h"
#include "ref_stft.h"

namespace {

// Frames transformed between two passes over the row-major spectrogram.
constexpr size_t kBlockFrames = 16;

// A power of two has a single bit set, and N & (N - 1) clears the lowest one: 8 & 7 is 0, but 12 &
// 11 is 8. The bound rules out 0 and 1, which would pass the bit test. Only asserts use it, hence
// maybe_unused for builds without them.
[[maybe_unused]] bool isPowerOfTwo(int N) {
    return N >= 2 && (N & (N - 1)) == 0;
}

}  // namespace

void ref_STFT(pf_FFTSetup setup, const double* signal, int N, int numFrames, int hopSize,
              double* real, double* imag) {
    // Returns ahead of the assert, so with no frames the setup and sizes are not looked at.
    if (numFrames <= 0) {
        return;
    }
    assert(setup != nullptr && isPowerOfTwo(N) && hopSize > 0);
    const size_t length = static_cast<size_t>(N);
    const size_t half = length / 2;
    const size_t bins = half + 1;
    const size_t frames = static_cast<size_t>(numFrames);
    const size_t hop = static_cast<size_t>(hopSize);

    std::vector<double> window(length);
    ko_sqrtBlackmanWindow(window.data(), N);
    ko_FrameScratch scratch = ko_makeFrameScratch(setup, N);
    // Columns are gathered frame-major and stored a block at a time, so the
    // row-major output is written in runs instead of one value per row.
    std::vector<double> blockRe(kBlockFrames * bins);
    std::vector<double> blockIm(kBlockFrames * bins);

    for (size_t t0 = 0; t0 < frames; t0 += kBlockFrames) {
        // The last block may be short: 35 frames are handled as 16, 16 and 3.
        const size_t count = std::min(kBlockFrames, frames - t0);
        for (size_t j = 0; j < count; ++j) {
            // Frame t0 + j starts at its index times hop; for t0 = 16, j = 2 and a hop of 256 that
            // is sample 4608.
            ko_frameSpectrum(setup, window.data(), signal + (t0 + j) * hop, N, scratch,
                             blockRe.data() + j * bins, blockIm.data() + j * bins);
        }
        // Transposes the block: bin b of frame j moves from j * bins + b to column t0 + j of row
        // b.
        for (size_t b = 0; b < bins; ++b) {
            double* rowRe = real + b * frames + t0;
            double* rowIm = imag + b * frames + t0;
            for (size_t j = 0; j < count; ++j) {
                rowRe[j] = blockRe[j * bins + b];
                rowIm[j] = blockIm[j * bins + b];
            }
        }
    }
}

void ref_ISTFT(pf_FFTSetup setup, const double* real, const double* imag, int N, int numFrames,
               int hopSize, double* output) {
    if (numFrames <= 0) {
        return;
    }
    assert(setup != nullptr && isPowerOfTwo(N) && hopSize > 0);
    const size_t length = static_cast<size_t>(N);
    const size_t half = length / 2;
    const size_t bins = half + 1;
    const size_t frames = static_cast<size_t>(numFrames);
    const size_t hop = static_cast<size_t>(hopSize);

    std::vector<double> window(length);
    ko_sqrtBlackmanWindow(window.data(), N);
    std::vector<double> frame(length);
    ko_FrameScratch scratch = ko_makeFrameScratch(setup, N);
    std::vector<double> blockRe(kBlockFrames * bins);
    // Starts as zeros, and the loop over imaginary rows skips bins 0 and half, so those entries
    // stay zero in every block.
    std::vector<double> blockIm(kBlockFrames * bins);

    for (size_t t0 = 0; t0 < frames; t0 += kBlockFrames) {
        const size_t count = std::min(kBlockFrames, frames - t0);
        // The imaginary parts of the DC and Nyquist rows are never read.
        for (size_t b = 0; b < bins; ++b) {
            const double* rowRe = real + b * frames + t0;
            for (size_t j = 0; j < count; ++j) {
                blockRe[j * bins + b] = rowRe[j];
            }
        }
        // With N = 8, half is 4 and rows 1 to 3 are copied.
        for (size_t b = 1; b < half; ++b) {
            const double* rowIm = imag + b * frames + t0;
            for (size_t j = 0; j < count; ++j) {
                blockIm[j * bins + b] = rowIm[j];
            }
        }
        for (size_t j = 0; j < count; ++j) {
            ko_frameInverse(setup, window.data(), blockRe.data() + j * bins,
                            blockIm.data() + j * bins, N, scratch, frame.data());
            // Successive frames overlap when hop is less than N, so samples are added, not stored.
            // With N = 1024 and a hop of 256, sample 768 collects frames 0 to 3. The output must
            // hold (numFrames - 1) * hop + N values.
            double* out = output + (t0 + j) * hop;
            for (size_t n = 0; n < length; ++n) {
                out[n] = frame[n] + out[n];
            }
        }
    }
}

void ref_wienerResynth(const double* component, const double* model, const double* real,
                       const double* imag, int numBins, int numFrames, pf_FFTSetup setup, int N,
                       int hopSize, double* output) {
    if (numFrames <= 0 || numBins <= 0) {
        return;
    }
    assert(numBins == N / 2 + 1);
    const size_t count = static_cast<size_t>(numBins) * static_cast<size_t>(numFrames);

    std::vector<double> mask(count);
    std::vector<double> maskedRe(count);
    std::vector<double> maskedIm(count);

    // The floor keeps the division defined where the model is zero; a component of zero there
    // gives a mask of zero.
    vDSP_vsaddD(model, 1, &kMaskFloor, mask.data(), 1, count);
    // vDSP_vdivD takes the divisor first, so this is component over mask. A component of 3 in a
    // model of 4 gives a mask of about 0.75.
    vDSP_vdivD(mask.data(), 1, component, 1, mask.data(), 1, count);
    // The same real factor scales both parts, which changes a bin's magnitude but keeps the
    // source's phase.
    vDSP_vmulD(mask.data(), 1, real, 1, maskedRe.data(), 1, count);
    vDSP_vmulD(mask.data(), 1, imag, 1, maskedIm.data(), 1, count);

    // Adds to what output already holds, so calls for several components accumulate their sum.
    ref_ISTFT(setup, maskedRe.data(), maskedIm.data(), N, numFrames, hopSize, output);
}
