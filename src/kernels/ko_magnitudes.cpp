// Magnitude spectrogram, streamed: each task transforms a block of frames
// and writes its magnitudes straight into the requested layout.
#include "ko_magnitudes.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "ko_frames.h"
#include "pf_threads.h"

size_t ko_frameBlock(size_t numBins) {
    return std::clamp<size_t>((size_t{1} << 18) / numBins, 1, 32);
}

namespace {

struct MagnitudeScratch {
    ko_FrameScratch frame;
    std::vector<double> re, im, mag;
};

}  // namespace

void ko_magnitudeSpectrogram(pf_FFTSetup setup, const double* signal, int N, int numFrames,
                             int hopSize, size_t frameBlock, int threads, double* V) {
    const size_t numBins = static_cast<size_t>(N) / 2 + 1;
    ko_magnitudeSpectrogramRows(setup, signal, N, numFrames, hopSize, frameBlock, numBins, 0,
                                threads, V);
}

void ko_magnitudeSpectrogramRows(pf_FFTSetup setup, const double* signal, int N, int numFrames,
                                 int hopSize, size_t frameBlock, size_t rows, size_t firstRow,
                                 int threads, double* V) {
    if (numFrames <= 0)
        return;
    const size_t frames = static_cast<size_t>(numFrames);
    const size_t numBins = static_cast<size_t>(N) / 2 + 1;
    std::vector<double> window(static_cast<size_t>(N));
    ko_sqrtBlackmanWindow(window.data(), N);
    const size_t kBlockFrames = ko_frameBlock(numBins);
    const size_t numBlocks = (frames + kBlockFrames - 1) / kBlockFrames;

    // The whole team even where there are fewer blocks than threads: a
    // smaller team would make the runtime end the threads it leaves out,
    // and the next full team start them again.
    pf_team(threads, [&] {
        // Each thread that gets a block makes its own scratch (see
        // ko_FrameScratch).
        std::optional<MagnitudeScratch> scratch;
        // Handed out as threads come free: a thread that loses its core
        // holds up no share of its own (each block writes only its part).
        pf_forDynamic(numBlocks, [&](size_t block) {
            if (!scratch)
                scratch.emplace(MagnitudeScratch{
                    ko_makeFrameScratch(setup, N), std::vector<double>(numBins),
                    std::vector<double>(numBins), std::vector<double>(numBins * kBlockFrames)});
            MagnitudeScratch& s = *scratch;
            const size_t t0 = block * kBlockFrames;
            const size_t width = std::min(kBlockFrames, frames - t0);
            for (size_t j = 0; j < width; ++j) {
                const size_t t = t0 + j;
                ko_frameSpectrum(setup, window.data(), signal + t * static_cast<size_t>(hopSize), N,
                                 s.frame, s.re.data(), s.im.data());
                vDSP_vdistD(s.re.data(), 1, s.im.data(), 1, s.mag.data() + j * numBins, 1, numBins);
            }
            if (frameBlock == 0) {
                for (size_t b = 0; b < numBins; ++b) {
                    double* row = V + (firstRow + b) * frames + t0;
                    for (size_t j = 0; j < width; ++j)
                        row[j] = s.mag[j * numBins + b];
                }
                return;
            }
            // Each run of frames inside one block of V lands bin after bin.
            for (size_t j0 = 0; j0 < width;) {
                const size_t first = (t0 + j0) / frameBlock * frameBlock;
                const size_t blockWidth = std::min(frameBlock, frames - first);
                const size_t run = std::min(width, first + blockWidth - t0) - j0;
                double* base = V + first * rows + (t0 + j0 - first);
                for (size_t b = 0; b < numBins; ++b) {
                    double* row = base + (firstRow + b) * blockWidth;
                    for (size_t j = 0; j < run; ++j)
                        row[j] = s.mag[(j0 + j) * numBins + b];
                }
                j0 += run;
            }
        });
    });
}
