// Frame-streaming analysis and resynthesis for the run driver.
//
// Instead of keeping the complex STFT and several spectrogram-sized buffers
// per channel, the driver keeps the channel signal and recomputes each
// frame's spectrum when it needs it: the magnitude spectrogram for the
// factorisation, and at resynthesis the model, the recombined sum, the mask
// and the masked inverse, a block of frames at a time. The per-frame
// arithmetic is that of ko_STFT, ko_wienerResynth and ko_ISTFT, so results
// equal the whole-matrix computation up to the summation order of the matrix
// products.
//
// Frames are spread over threads in fixed blocks; each frame's values depend
// only on its own block, and every output sample adds its frames in frame
// order, so the output is the same whatever the number of threads.
#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstddef>
#include <memory>
#include <vector>

#include "ko_audio.h"
#include "ko_matrixOps.h"
#include "ko_nmf_internal.h"
#include "pl_synthesis.h"
#include "plomert.h"

namespace {

// Frames per block of the matrix products: 32, fewer for very long
// windows so a block stays small. It depends only on the transform size,
// so block boundaries (and every rounding) never depend on the thread count.
size_t blockFrames(size_t numBins) {
    return std::clamp<size_t>((size_t{1} << 18) / numBins, 1, 32);
}
// Frames rendered between two overlap-add passes: at most 512, and at most
// about 16 MB of rendered frames, which stay in the shared cache.
size_t groupFrames(size_t N) {
    const size_t block = blockFrames(N / 2 + 1);
    const size_t frames = std::min<size_t>(512, (size_t{1} << 21) / N) / block * block;
    return std::max(block, frames);
}

size_t product(size_t a, size_t b) {
    return a * b;
}

// Scratch of one thread for one block.
struct BlockScratch {
    std::vector<double> re, im;  // numBins x block spectra, bin-major per frame
    std::vector<double> frame;   // N
    std::vector<double> packed;  // N: split pair
    std::vector<double> hBlock;  // rows x block
    std::vector<double> model;   // numBins x block
    std::vector<double> sum;     // numBins x block
    std::vector<double> mask;    // numBins
};

}  // namespace

void pl_clear(double* values, size_t n) {
    constexpr size_t kChunk = size_t{1} << 16;
    const size_t chunks = (n + kChunk - 1) / kChunk;
#pragma omp parallel for schedule(static)
    for (size_t c = 0; c < chunks; ++c)
        std::fill_n(values + c * kChunk, std::min(kChunk, n - c * kChunk), 0.0);
}

uint64_t pl_renderScratch(int N, int threads) {
    const uint64_t length = static_cast<uint64_t>(N);
    const uint64_t numBins = length / 2 + 1;
    const uint64_t block = blockFrames(numBins);
    const uint64_t perThread = 3 * numBins * block + 4 * length + 2 * numBins;
    return groupFrames(length) * length + static_cast<uint64_t>(threads) * perThread;
}

namespace {

void magnitudes(FFTSetupD setup, const double* signal, int N, int numFrames, int hopSize,
                size_t frameBlock, double* V) {
    if (numFrames <= 0)
        return;
    const size_t frames = static_cast<size_t>(numFrames);
    const size_t numBins = static_cast<size_t>(N) / 2 + 1;
    std::vector<double> window(static_cast<size_t>(N));
    ko_sqrtBlackmanWindow(window.data(), N);
    const size_t kBlockFrames = blockFrames(numBins);
    const size_t numBlocks = (frames + kBlockFrames - 1) / kBlockFrames;

#pragma omp parallel
    {
        std::vector<double> scratch(2 * static_cast<size_t>(N));
        std::vector<double> re(numBins), im(numBins), mag(numBins * kBlockFrames);
#pragma omp for schedule(static)
        for (size_t block = 0; block < numBlocks; ++block) {
            const size_t t0 = block * kBlockFrames;
            const size_t width = std::min(kBlockFrames, frames - t0);
            for (size_t j = 0; j < width; ++j) {
                const size_t t = t0 + j;
                ko_frameSpectrum(setup, window.data(), signal + t * static_cast<size_t>(hopSize), N,
                                 scratch.data(), re.data(), im.data());
                vDSP_vdistD(re.data(), 1, im.data(), 1, mag.data() + j * numBins, 1, numBins);
            }
            if (frameBlock == 0) {
                for (size_t b = 0; b < numBins; ++b) {
                    double* row = V + b * frames + t0;
                    for (size_t j = 0; j < width; ++j)
                        row[j] = mag[j * numBins + b];
                }
                continue;
            }
            // Each run of frames inside one block of V lands bin after bin.
            for (size_t j0 = 0; j0 < width;) {
                const size_t first = (t0 + j0) / frameBlock * frameBlock;
                const size_t blockWidth = std::min(frameBlock, frames - first);
                const size_t run = std::min(width, first + blockWidth - t0) - j0;
                double* base = V + first * numBins + (t0 + j0 - first);
                for (size_t b = 0; b < numBins; ++b) {
                    double* row = base + b * blockWidth;
                    for (size_t j = 0; j < run; ++j)
                        row[j] = mag[(j0 + j) * numBins + b];
                }
                j0 += run;
            }
        }
    }
}

}  // namespace

void pl_magnitudeSpectrogram(FFTSetupD setup, const double* signal, int N, int numFrames,
                             int hopSize, double* V) {
    magnitudes(setup, signal, N, numFrames, hopSize, 0, V);
}

void pl_magnitudeSpectrogramBlocked(FFTSetupD setup, const double* signal, int N, int numFrames,
                                    int hopSize, size_t frameBlock, double* V) {
    magnitudes(setup, signal, N, numFrames, hopSize, frameBlock, V);
}

void pl_renderPlan(FFTSetupD setup, const double* signal, int N, int numFrames, int hopSize,
                   const double* W, const double* H, int k, const double* basis, int basisColumns,
                   const uint64_t* basisIndex, const uint64_t* activationIndex, int planSize,
                   double* output) {
    if (numFrames <= 0 || planSize <= 0)
        return;
    const size_t length = static_cast<size_t>(N);
    const size_t frames = static_cast<size_t>(numFrames);
    const size_t hop = static_cast<size_t>(hopSize);
    const size_t numBins = length / 2 + 1;
    const size_t kk = static_cast<size_t>(k);
    const size_t plan = static_cast<size_t>(planSize);

    const size_t kBlockFrames = blockFrames(numBins);
    const size_t kGroupFrames = groupFrames(length);
    std::vector<double> window(length);
    ko_sqrtBlackmanWindow(window.data(), N);

    // The planned basis columns side by side: numBins x planSize.
    std::vector<double> planBasis(product(numBins, plan));
    for (size_t b = 0; b < numBins; ++b) {
        for (size_t i = 0; i < plan; ++i) {
            planBasis[b * plan + i] =
                basis[b * static_cast<size_t>(basisColumns) + static_cast<size_t>(basisIndex[i])];
        }
    }

    // Every frame is written before it is read: no need to clear.
    std::unique_ptr<double[]> rendered(new double[product(std::min(kGroupFrames, frames), length)]);
    const double modelFloor = 0.1;
    // Output samples each overlap-add task owns.
    const size_t kSpan = 4096;

#pragma omp parallel
    {
        BlockScratch s;
        s.re.resize(numBins);
        s.im.resize(numBins);
        s.frame.resize(length);
        s.packed.resize(2 * length);
        s.hBlock.resize(std::max(kk, plan) * kBlockFrames);
        s.model.resize(numBins * kBlockFrames);
        s.sum.resize(numBins * kBlockFrames);
        s.mask.resize(numBins);
        for (size_t g0 = 0; g0 < frames; g0 += kGroupFrames) {
            const size_t groupWidth = std::min(kGroupFrames, frames - g0);
            const size_t numBlocks = (groupWidth + kBlockFrames - 1) / kBlockFrames;
#pragma omp for schedule(dynamic)
            for (size_t block = 0; block < numBlocks; ++block) {
                const size_t t0 = g0 + block * kBlockFrames;
                const size_t width = std::min(kBlockFrames, g0 + groupWidth - t0);
                // Model W * H and planned sum over this block's frames.
                for (size_t c = 0; c < kk; ++c)
                    std::copy_n(H + c * frames + t0, width, s.hBlock.data() + c * width);
                vDSP_mmulD(W, 1, s.hBlock.data(), 1, s.model.data(), 1, numBins, width, kk);
                for (size_t i = 0; i < plan; ++i)
                    std::copy_n(H + static_cast<size_t>(activationIndex[i]) * frames + t0, width,
                                s.hBlock.data() + i * width);
                vDSP_mmulD(planBasis.data(), 1, s.hBlock.data(), 1, s.sum.data(), 1, numBins, width,
                           plan);

                for (size_t j = 0; j < width; ++j) {
                    const size_t t = t0 + j;
                    ko_frameSpectrum(setup, window.data(), signal + t * hop, N, s.packed.data(),
                                     s.re.data(), s.im.data());
                    for (size_t b = 0; b < numBins; ++b) {
                        double m = s.model[b * width + j] + modelFloor;
                        m = s.sum[b * width + j] / m;
                        s.re[b] = m * s.re[b];
                        s.im[b] = m * s.im[b];
                    }
                    ko_frameInverse(setup, window.data(), s.re.data(), s.im.data(), N,
                                    s.packed.data(), rendered.get() + (t - g0) * length);
                }
            }
            // Overlap-add: each output sample takes its frames in frame order,
            // so splitting the samples among threads changes no rounding.
            const size_t begin = g0 * hop;
            const size_t end = (g0 + groupWidth - 1) * hop + length;
            const size_t numSpans = (end - begin + kSpan - 1) / kSpan;
#pragma omp for schedule(static)
            for (size_t span = 0; span < numSpans; ++span) {
                const size_t p0 = begin + span * kSpan;
                const size_t p1 = std::min(end, p0 + kSpan);
                // Frames j of the group with j * hop < p1 - begin and
                // j * hop + length > p0 - begin.
                size_t first = 0, last = groupWidth;  // a zero hop stacks every frame
                if (hop > 0) {
                    first = p0 - begin >= length ? (p0 - begin - length) / hop + 1 : 0;
                    last = std::min(groupWidth, (p1 - begin + hop - 1) / hop);
                }
                for (size_t j = first; j < last; ++j) {
                    const size_t frameStart = begin + j * hop;
                    const size_t n0 = std::max(p0, frameStart),
                                 n1 = std::min(p1, frameStart + length);
                    double* out = output + n0;
                    const double* frame = rendered.get() + j * length + (n0 - frameStart);
                    for (size_t n = 0; n < n1 - n0; ++n)
                        out[n] = frame[n] + out[n];
                }
            }
        }
    }
}

void pl_analyzeSignal(const double* signal, FFTSetupD setup, int numFrames, int hopSize, int k,
                      double* W, double* H) {
    const int numBins = FFTSize / 2 + 1;
    // Every value is written by the threads that compute it, which also
    // spreads the first touch of its pages.
    std::unique_ptr<double[]> V = std::make_unique_for_overwrite<double[]>(
        product(static_cast<size_t>(numBins), static_cast<size_t>(numFrames)));
    // Laid out in the factorisation's blocks of frames, each of its tiles of
    // V is one stretch of memory.
    pl_magnitudeSpectrogramBlocked(setup, signal, FFTSize, numFrames, hopSize,
                                   ko_defaultNMFBlocks().hFrames, V.get());
    ko_klNMFFrameBlocked(V.get(), numBins, numFrames, k, kNmfIterations, W, H);
}
