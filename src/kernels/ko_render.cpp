// Streamed soft-mask resynthesis.
//
// Frames are rendered in groups; inside a group, blocks of frames are handed
// out to the team, each block forming its model and planned sum by two
// products and masking and inverting its frames. Then the group is
// overlap-added, split over output samples: each sample adds its frames in
// frame order, so neither the split nor the number of threads changes any
// rounding.
#include "ko_render.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "ko_frames.h"
#include "ko_magnitudes.h"
#include "pf_threads.h"

namespace {

// Frames rendered between two overlap-add passes: at most 512, and at most
// about 16 MB of rendered frames, which stay in the shared cache.
size_t groupFrames(size_t N) {
    const size_t block = ko_frameBlock(N / 2 + 1);
    const size_t frames = std::min<size_t>(512, (size_t{1} << 21) / N) / block * block;
    return std::max(block, frames);
}

// Scratch of one thread.
struct BlockScratch {
    ko_FrameScratch frame;
    std::vector<double> re, im;  // numBins
    std::vector<double> hBlock;  // rows x block
    std::vector<double> model;   // numBins x block
    std::vector<double> sum;     // numBins x block
};

// Output samples each overlap-add task owns.
constexpr size_t kSpan = 4096;

// The summed squared windows over the samples of an overlap-add, for
// normalising it. From sample N - 1 up to the last frame's start every
// sample has all the frames a longer train would give it, so the sum
// repeats with the hop: one hop of it, summed in the same order as
// ko_windowSquareSum, serves every sample there.
struct WindowSums {
    double floor;
    size_t inside0, inside1;
    std::vector<double> period;  // hop values from inside0 on
};

WindowSums windowSums(const double* window, size_t length, size_t hop, size_t frames) {
    double total = 0.0;
    for (size_t n = 0; n < length; ++n)
        total += window[n] * window[n];
    WindowSums sums{kOlaFloor * total / static_cast<double>(hop), length - 1,
                    (frames - 1) * hop + 1, std::vector<double>(hop)};
    for (size_t r = 0; r < hop && sums.inside0 + r < sums.inside1; ++r) {
        sums.period[r] = ko_windowSquareSum(window, static_cast<int>(length), static_cast<int>(hop),
                                            static_cast<int>(frames), sums.inside0 + r);
    }
    return sums;
}

// What every rendering sets up alike: the stored stretch [first, stop) of
// the whole overlap-add (whole samples, as ko_OverlapAdd says), the
// window, and with normalise its summed squares.
struct Stretch {
    size_t whole, first, stop;
    std::vector<double> window;
    bool normalise;
    WindowSums sums;
};

Stretch stretchOf(int N, size_t frames, size_t hop, const ko_OverlapAdd& overlapAdd) {
    const size_t length = static_cast<size_t>(N);
    Stretch st{};
    st.whole = (frames - 1) * hop + length;
    st.first = std::min(overlapAdd.first, st.whole);
    st.stop = st.whole - st.first > overlapAdd.count ? st.first + overlapAdd.count : st.whole;
    st.window.resize(length);
    ko_sqrtBlackmanWindow(st.window.data(), N);
    st.normalise = overlapAdd.normalise && hop > 0;
    if (st.normalise)
        st.sums = windowSums(st.window.data(), length, hop, frames);
    return st;
}

}  // namespace

double ko_windowSquareSum(const double* window, int N, int hopSize, int numFrames, size_t n) {
    const size_t length = static_cast<size_t>(N);
    const size_t hop = static_cast<size_t>(hopSize);
    const size_t frames = static_cast<size_t>(numFrames);
    if (frames == 0)
        return 0.0;
    // Frames t with t * hop <= n < t * hop + length.
    const size_t earliest = n >= length ? (n - length) / hop + 1 : 0;
    double sum = 0.0;
    for (size_t t = std::min(frames - 1, n / hop) + 1; t-- > earliest;) {
        const double w = window[n - t * hop];
        sum += w * w;
    }
    return sum;
}

void ko_clear(double* values, size_t n, int threads) {
    constexpr size_t kChunk = size_t{1} << 16;
    const size_t chunks = (n + kChunk - 1) / kChunk;
    pf_parallelFor(threads, chunks, [&](size_t c) {
        std::fill_n(values + c * kChunk, std::min(kChunk, n - c * kChunk), 0.0);
    });
}

uint64_t ko_renderScratch(int N, int threads) {
    const uint64_t length = static_cast<uint64_t>(N);
    const uint64_t numBins = length / 2 + 1;
    const uint64_t block = ko_frameBlock(numBins);
    const uint64_t perThread = 3 * numBins * block + 4 * length + 2 * numBins;
    return groupFrames(length) * length + static_cast<uint64_t>(threads) * perThread;
}

void ko_renderPlan(pf_FFTSetup setup, const double* signal, int N, int numFrames, int hopSize,
                   const double* W, const double* H, int k, const double* basis, int basisColumns,
                   const uint64_t* basisIndex, const uint64_t* activationIndex, int planSize,
                   int threads, double* output, const ko_OverlapAdd& overlapAdd,
                   const ko_Progress* progress) {
    if (numFrames <= 0 || planSize <= 0)
        return;
    const size_t length = static_cast<size_t>(N);
    const size_t frames = static_cast<size_t>(numFrames);
    const size_t hop = static_cast<size_t>(hopSize);
    const size_t numBins = length / 2 + 1;
    const size_t kk = static_cast<size_t>(k);
    const size_t plan = static_cast<size_t>(planSize);

    // The stored stretch of the overlap-add, in its own samples.
    const Stretch st = stretchOf(N, frames, hop, overlapAdd);
    const size_t first = st.first, stop = st.stop;
    const std::vector<double>& window = st.window;
    const bool normalise = st.normalise;
    const WindowSums& sums = st.sums;

    const size_t kBlockFrames = ko_frameBlock(numBins);
    const size_t kGroupFrames = groupFrames(length);

    // The planned basis columns side by side: numBins x planSize.
    std::vector<double> planBasis(numBins * plan);
    for (size_t b = 0; b < numBins; ++b) {
        for (size_t i = 0; i < plan; ++i) {
            planBasis[b * plan + i] =
                basis[b * static_cast<size_t>(basisColumns) + static_cast<size_t>(basisIndex[i])];
        }
    }

    // Every frame is written before it is read: no need to clear.
    std::unique_ptr<double[]> rendered =
        std::make_unique_for_overwrite<double[]>(std::min(kGroupFrames, frames) * length);

    pf_team(threads, [&] {
        // Each thread makes its own scratch (see ko_FrameScratch).
        BlockScratch s{ko_makeFrameScratch(setup, N),
                       std::vector<double>(numBins),
                       std::vector<double>(numBins),
                       std::vector<double>(std::max(kk, plan) * kBlockFrames),
                       std::vector<double>(numBins * kBlockFrames),
                       std::vector<double>(numBins * kBlockFrames)};
        for (size_t g0 = 0; g0 < frames; g0 += kGroupFrames) {
            const size_t groupWidth = std::min(kGroupFrames, frames - g0);
            const size_t numBlocks = (groupWidth + kBlockFrames - 1) / kBlockFrames;
            pf_forDynamic(numBlocks, [&](size_t block) {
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
                    ko_frameSpectrum(setup, window.data(), signal + t * hop, N, s.frame,
                                     s.re.data(), s.im.data());
                    for (size_t b = 0; b < numBins; ++b) {
                        double m = s.model[b * width + j] + kMaskFloor;
                        m = s.sum[b * width + j] / m;
                        s.re[b] = m * s.re[b];
                        s.im[b] = m * s.im[b];
                    }
                    ko_frameInverse(setup, window.data(), s.re.data(), s.im.data(), N, s.frame,
                                    rendered.get() + (t - g0) * length);
                }
            });
            const size_t begin = g0 * hop;
            const size_t from = std::max(begin, first);
            const size_t end = std::min((g0 + groupWidth - 1) * hop + length, stop);
            const size_t numSpans = end > from ? (end - from + kSpan - 1) / kSpan : 0;
            pf_forStatic(numSpans, [&](size_t span) {
                const size_t p0 = from + span * kSpan;
                const size_t p1 = std::min(end, p0 + kSpan);
                // Frames j of the group with j * hop < p1 - begin and
                // j * hop + length > p0 - begin.
                size_t j0 = 0, j1 = groupWidth;  // a zero hop stacks every frame
                if (hop > 0) {
                    j0 = p0 - begin >= length ? (p0 - begin - length) / hop + 1 : 0;
                    j1 = std::min(groupWidth, (p1 - begin + hop - 1) / hop);
                }
                for (size_t j = j0; j < j1; ++j) {
                    const size_t frameStart = begin + j * hop;
                    const size_t n0 = std::max(p0, frameStart),
                                 n1 = std::min(p1, frameStart + length);
                    double* out = output + (n0 - first);
                    const double* frame = rendered.get() + j * length + (n0 - frameStart);
                    for (size_t n = 0; n < n1 - n0; ++n)
                        out[n] = frame[n] + out[n];
                }
            });
            // After the barrier that ends the overlap-add: the first thread
            // reports while the others start the next group.
            if (progress != nullptr && pf_teamThread() == 0)
                progress->report(progress->context, g0 + groupWidth, frames);
        }
        if (!normalise)
            return;
        // Every frame is added: divide each stored sample by its sum.
        const size_t numSpans = (stop - first + kSpan - 1) / kSpan;
        pf_forStatic(numSpans, [&](size_t span) {
            const size_t n1 = std::min(stop, first + (span + 1) * kSpan);
            for (size_t n = first + span * kSpan; n < n1; ++n) {
                const double sum =
                    n >= sums.inside0 && n < sums.inside1
                        ? sums.period[(n - sums.inside0) % hop]
                        : ko_windowSquareSum(window.data(), N, hopSize, numFrames, n);
                output[n - first] = output[n - first] / std::max(sum, sums.floor);
            }
        });
    });
}

uint64_t ko_componentsScratch(int N, int threads, int count) {
    const uint64_t length = static_cast<uint64_t>(N);
    const uint64_t numBins = length / 2 + 1;
    const uint64_t block = ko_frameBlock(numBins);
    const uint64_t perThread = 3 * numBins * block + 4 * length + 4 * numBins;
    return static_cast<uint64_t>(count) * (groupFrames(length) * length + numBins) +
           static_cast<uint64_t>(threads) * perThread;
}

void ko_renderComponents(pf_FFTSetup setup, const double* signal, int N, int numFrames, int hopSize,
                         const double* W, const double* H, int k, const uint64_t* components,
                         int count, int threads, double* const* outputs,
                         const ko_OverlapAdd& overlapAdd) {
    if (numFrames <= 0 || count <= 0)
        return;
    const size_t length = static_cast<size_t>(N);
    const size_t frames = static_cast<size_t>(numFrames);
    const size_t hop = static_cast<size_t>(hopSize);
    const size_t numBins = length / 2 + 1;
    const size_t kk = static_cast<size_t>(k);
    const size_t n = static_cast<size_t>(count);

    const Stretch st = stretchOf(N, frames, hop, overlapAdd);
    const size_t first = st.first, stop = st.stop;
    const std::vector<double>& window = st.window;
    const bool normalise = st.normalise;
    const WindowSums& sums = st.sums;

    const size_t kBlockFrames = ko_frameBlock(numBins);
    const size_t kGroupFrames = groupFrames(length);

    // Each component's shape as its own column (numBins x 1).
    std::vector<double> shapes(numBins * n);
    for (size_t i = 0; i < n; ++i) {
        for (size_t b = 0; b < numBins; ++b)
            shapes[i * numBins + b] = W[b * kk + static_cast<size_t>(components[i])];
    }
    const size_t groupSize = std::min(kGroupFrames, frames) * length;
    std::unique_ptr<double[]> rendered = std::make_unique_for_overwrite<double[]>(n * groupSize);

    pf_team(threads, [&] {
        // As ko_renderPlan's, with the frame's spectrum kept beside.
        BlockScratch s{ko_makeFrameScratch(setup, N),
                       std::vector<double>(numBins),
                       std::vector<double>(numBins),
                       std::vector<double>(std::max<size_t>(kk, 1) * kBlockFrames),
                       std::vector<double>(numBins * kBlockFrames),
                       std::vector<double>(numBins * kBlockFrames)};
        std::vector<double> re(numBins), im(numBins);
        for (size_t g0 = 0; g0 < frames; g0 += kGroupFrames) {
            const size_t groupWidth = std::min(kGroupFrames, frames - g0);
            const size_t numBlocks = (groupWidth + kBlockFrames - 1) / kBlockFrames;
            pf_forDynamic(numBlocks, [&](size_t block) {
                const size_t t0 = g0 + block * kBlockFrames;
                const size_t width = std::min(kBlockFrames, g0 + groupWidth - t0);
                // The model once, by the product ko_renderPlan makes. A
                // plan of one pair's product has one term: the pair's
                // product, rounded once, as here.
                for (size_t c = 0; c < kk; ++c)
                    std::copy_n(H + c * frames + t0, width, s.hBlock.data() + c * width);
                vDSP_mmulD(W, 1, s.hBlock.data(), 1, s.model.data(), 1, numBins, width, kk);
                for (size_t j = 0; j < width; ++j) {
                    const size_t t = t0 + j;
                    ko_frameSpectrum(setup, window.data(), signal + t * hop, N, s.frame, re.data(),
                                     im.data());
                    for (size_t i = 0; i < n; ++i) {
                        const double* shape = shapes.data() + i * numBins;
                        const double h = H[static_cast<size_t>(components[i]) * frames + t];
                        for (size_t b = 0; b < numBins; ++b) {
                            const double m = (shape[b] * h) / (s.model[b * width + j] + kMaskFloor);
                            s.re[b] = m * re[b];
                            s.im[b] = m * im[b];
                        }
                        ko_frameInverse(setup, window.data(), s.re.data(), s.im.data(), N, s.frame,
                                        rendered.get() + i * groupSize + (t - g0) * length);
                    }
                }
            });
            const size_t begin = g0 * hop;
            const size_t from = std::max(begin, first);
            const size_t end = std::min((g0 + groupWidth - 1) * hop + length, stop);
            const size_t numSpans = end > from ? (end - from + kSpan - 1) / kSpan : 0;
            pf_forStatic(numSpans * n, [&](size_t task) {
                const size_t i = task / numSpans;
                const size_t span = task % numSpans;
                const size_t p0 = from + span * kSpan;
                const size_t p1 = std::min(end, p0 + kSpan);
                size_t j0 = 0, j1 = groupWidth;
                if (hop > 0) {
                    j0 = p0 - begin >= length ? (p0 - begin - length) / hop + 1 : 0;
                    j1 = std::min(groupWidth, (p1 - begin + hop - 1) / hop);
                }
                for (size_t j = j0; j < j1; ++j) {
                    const size_t frameStart = begin + j * hop;
                    const size_t n0 = std::max(p0, frameStart),
                                 n1 = std::min(p1, frameStart + length);
                    double* out = outputs[i] + (n0 - first);
                    const double* frame =
                        rendered.get() + i * groupSize + j * length + (n0 - frameStart);
                    for (size_t q = 0; q < n1 - n0; ++q)
                        out[q] = frame[q] + out[q];
                }
            });
        }
        if (!normalise)
            return;
        const size_t numSpans = (stop - first + kSpan - 1) / kSpan;
        pf_forStatic(numSpans * n, [&](size_t task) {
            const size_t i = task / numSpans;
            const size_t span = task % numSpans;
            const size_t n1 = std::min(stop, first + (span + 1) * kSpan);
            for (size_t q = first + span * kSpan; q < n1; ++q) {
                const double sum =
                    q >= sums.inside0 && q < sums.inside1
                        ? sums.period[(q - sums.inside0) % hop]
                        : ko_windowSquareSum(window.data(), N, hopSize, numFrames, q);
                outputs[i][q - first] = outputs[i][q - first] / std::max(sum, sums.floor);
            }
        });
    });
}

namespace {

// The loops of a streamed component's frame, built for AVX2 and AVX-512
// too where the processor has them: each product and sum rounded on its
// own (never fused into one multiply-add), so the same roundings as the
// plain build.
#if defined(__clang__)
#define KO_UNFUSED  // clang fuses only within one expression
#else
#define KO_UNFUSED __attribute__((optimize("fp-contract=off")))
#endif
__attribute__((target_clones("arch=x86-64-v4", "avx2", "default"))) void maskSpectrum(
    const double* shape, double a, const double* divisor, const double* re, const double* im,
    size_t numBins, double* X) {
    for (size_t b = 0; b < numBins; ++b) {
        const double m = (shape[b] * a) / divisor[b];
        X[2 * b] = m * re[b];
        X[2 * b + 1] = m * im[b];
    }
}
KO_UNFUSED __attribute__((target_clones("arch=x86-64-v4", "avx2", "default"))) void addWindowed(
    const double* window, const double* x, double scale, size_t n, double* out) {
    for (size_t i = 0; i < n; ++i) {
        const double windowed = window[i] * (x[i] * scale);
        out[i] = windowed + out[i];
    }
}

// Samples [from, end) of an overlap-add at out, each divided by its sum of
// squared windows as ko_renderPlan divides it.
void divideBySums(const WindowSums& sums, const double* window, int N, int hopSize, int numFrames,
                  size_t from, size_t end, double* out) {
    const size_t hop = static_cast<size_t>(hopSize);
    size_t r = from >= sums.inside0 ? (from - sums.inside0) % hop : 0;
    for (size_t q = from; q < end; ++q) {
        const bool inside = q >= sums.inside0 && q < sums.inside1;
        const double sum =
            inside ? sums.period[r] : ko_windowSquareSum(window, N, hopSize, numFrames, q);
        out[q - from] = out[q - from] / std::max(sum, sums.floor);
        if (q >= sums.inside0 && ++r == hop)
            r = 0;
    }
}

// Frames a stream renders between two hand-overs: a whole number of
// ko_renderPlan's blocks, about 4 MB of frames.
size_t streamBlock(size_t N) {
    return ko_frameBlock(N / 2 + 1);
}
size_t streamFrames(size_t N) {
    const size_t block = streamBlock(N);
    return std::max(block, (size_t{1} << 19) / N / block * block);
}
// Samples of a component's buffer: a group's frames and, for a hop beyond
// the frame, the silence up to the next group's start.
size_t streamSpan(size_t N, size_t hop) {
    return (streamFrames(N) - 1) * hop + std::max(N, hop);
}

// Components a task renders frame by frame together, so that each frame's
// spectrum comes from the shared cache once for all of them (a third less
// time on one thread, measured); few threads only, as each thread needs
// about three tasks a group for the load to even out.
size_t streamComponentsATask(size_t k, int threads) {
    const size_t perThread = k / (3 * static_cast<size_t>(std::max(threads, 1)));
    return std::clamp<size_t>(perThread, 1, 6);
}

}  // namespace

void ko_streamComponents(pf_FFTSetup setup, int N, int numFrames, int hopSize, int halves,
                         const double* const* signals, const double* const* W,
                         const double* const* H, int k, int threads,
                         const ko_OverlapAdd& overlapAdd, ko_ComponentSink sink, void* context,
                         const ko_Progress* progress) {
    if (numFrames <= 0 || k <= 0 || hopSize <= 0)
        return;
    const size_t length = static_cast<size_t>(N);
    const size_t half = length / 2;
    const size_t frames = static_cast<size_t>(numFrames);
    const size_t hop = static_cast<size_t>(hopSize);
    const size_t numBins = half + 1;
    const size_t kk = static_cast<size_t>(k);
    const size_t numHalves = static_cast<size_t>(halves);
    const pf_Length log2n = static_cast<pf_Length>(std::log2(static_cast<double>(N)));

    const Stretch st = stretchOf(N, frames, hop, overlapAdd);
    const size_t whole = st.whole, first = st.first, stop = st.stop;
    const std::vector<double>& window = st.window;
    const bool normalise = st.normalise;
    const WindowSums& sums = st.sums;

    const size_t kGroupFrames = streamFrames(length);
    const size_t kBlockFrames = streamBlock(length);
    const size_t span = streamSpan(length, hop);
    const double scale = 1.0 / static_cast<double>(N);

    // Per half: each component's shape as its own column, and a group's
    // spectra and mask divisors, frame after frame, in two slots: while
    // the components render one group from its slot, threads that come
    // free fill the other with the next group's (written before they are
    // read: not cleared, as the first touch of fresh memory is slow).
    const size_t numGroups = (frames + kGroupFrames - 1) / kGroupFrames;
    const size_t numSlots = numGroups > 1 ? 2 : 1;
    using Buffer = std::unique_ptr<double[]>;
    std::vector<Buffer> shapes(numHalves), re(numSlots * numHalves), im(numSlots * numHalves),
        divisor(numSlots * numHalves);
    for (size_t h = 0; h < numHalves; ++h) {
        shapes[h] = std::make_unique_for_overwrite<double[]>(numBins * kk);
        for (size_t i = 0; i < kk; ++i) {
            for (size_t b = 0; b < numBins; ++b)
                shapes[h][i * numBins + b] = W[h][b * kk + i];
        }
    }
    for (size_t q = 0; q < numSlots * numHalves; ++q) {
        re[q] = std::make_unique_for_overwrite<double[]>(kGroupFrames * numBins);
        im[q] = std::make_unique_for_overwrite<double[]>(kGroupFrames * numBins);
        divisor[q] = std::make_unique_for_overwrite<double[]>(kGroupFrames * numBins);
    }
    // Each component's overlap-add from the group's first frame on, one
    // buffer per half: component i, half h at (i * halves + h) * span;
    // cleared by the thread that renders the component's first group.
    const Buffer sound = std::make_unique_for_overwrite<double[]>(kk * numHalves * span);
    std::vector<char> wanted(kk, 1);
    const size_t componentsATask = streamComponentsATask(kk, threads);
    const size_t numBlocksOfComponents = (kk + componentsATask - 1) / componentsATask;
    pf_team(threads, [&] {
        ko_FrameScratch frame = ko_makeFrameScratch(setup, N);
        std::vector<double> hBlock(kk * kBlockFrames), model(numBins * kBlockFrames);
        // Group g's model + floor by blocks of frames, as ko_renderPlan
        // forms it (the same blocks, so the same products), and each
        // frame's spectrum, as tasks: their count, and task `task`.
        auto spectraTasks = [&](size_t g) {
            const size_t width = std::min(kGroupFrames, frames - g * kGroupFrames);
            return numHalves * ((width + kBlockFrames - 1) / kBlockFrames + width);
        };
        auto spectraTask = [&](size_t g, size_t task) {
            const size_t g0 = g * kGroupFrames;
            const size_t width = std::min(kGroupFrames, frames - g0);
            const size_t numBlocks = (width + kBlockFrames - 1) / kBlockFrames;
            const size_t h = task % numHalves;
            const size_t item = task / numHalves;
            const size_t q = (g % numSlots) * numHalves + h;
            if (item >= numBlocks) {
                const size_t j = item - numBlocks;
                ko_frameSpectrum(setup, window.data(), signals[h] + (g0 + j) * hop, N, frame,
                                 re[q].get() + j * numBins, im[q].get() + j * numBins);
                return;
            }
            const size_t t0 = g0 + item * kBlockFrames;
            const size_t blockWidth = std::min(kBlockFrames, g0 + width - t0);
            for (size_t c = 0; c < kk; ++c)
                std::copy_n(H[h] + c * frames + t0, blockWidth, hBlock.data() + c * blockWidth);
            vDSP_mmulD(W[h], 1, hBlock.data(), 1, model.data(), 1, numBins, blockWidth, kk);
            for (size_t j = 0; j < blockWidth; ++j) {
                double* d = divisor[q].get() + (t0 - g0 + j) * numBins;
                for (size_t b = 0; b < numBins; ++b)
                    d[b] = model[b * blockWidth + j] + kMaskFloor;
            }
        };
        pf_forDynamic(spectraTasks(0), [&](size_t task) { spectraTask(0, task); });
        for (size_t g = 0; g < numGroups; ++g) {
            const size_t g0 = g * kGroupFrames;
            const size_t groupWidth = std::min(kGroupFrames, frames - g0);
            const size_t slot = (g % numSlots) * numHalves;
            const size_t following = g + 1 < numGroups ? spectraTasks(g + 1) : 0;
            // The group's samples from begin on; those before next are
            // complete.
            const size_t begin = g0 * hop;
            const bool last = g0 + groupWidth == frames;
            const size_t next = last ? whole : (g0 + groupWidth) * hop;
            const size_t from = std::max(begin, first);
            const size_t end = std::min(next, stop);
            // One task per few components (streamComponentsATask), handed
            // out as threads come free: a thread held up (on a loaded
            // machine) holds up no fixed part of the components (measured
            // faster than a fixed share of several components per thread).
            // A task goes frame by frame, each frame through each of its
            // components in turn. The next group's spectra come after, as
            // the short tasks that fill the loop's end.
            pf_forDynamic(numBlocksOfComponents + following, [&](size_t task) {
                if (task >= numBlocksOfComponents) {
                    spectraTask(g + 1, task - numBlocksOfComponents);
                    return;
                }
                const size_t i0 = task * componentsATask;
                const size_t i1 = std::min(kk, i0 + componentsATask);
                double* X = frame.fft.spectrum.get();
                const double* x = frame.fft.real.get();
                for (size_t h = 0; h < numHalves; ++h) {
                    if (g0 == 0) {
                        for (size_t i = i0; i < i1; ++i) {
                            double* out = sound.get() + (i * numHalves + h) * span;
                            std::fill(out, out + span, 0.0);
                        }
                    }
                    for (size_t j = 0; j < groupWidth; ++j) {
                        const size_t at = j * numBins;
                        for (size_t i = i0; i < i1; ++i) {
                            if (!wanted[i])
                                continue;
                            const double* shape = shapes[h].get() + i * numBins;
                            double* out = sound.get() + (i * numHalves + h) * span;
                            const double a = H[h][i * frames + g0 + j];
                            maskSpectrum(shape, a, divisor[slot + h].get() + at,
                                         re[slot + h].get() + at, im[slot + h].get() + at, numBins,
                                         X);
                            X[1] = 0.0;
                            X[2 * half + 1] = 0.0;
                            pf_fftInverseInScratch(setup, frame.fft, log2n);
                            addWindowed(window.data(), x, scale, length, out + j * hop);
                        }
                    }
                }
                for (size_t i = i0; i < i1; ++i) {
                    if (!wanted[i])
                        continue;
                    const double* chunks[2] = {nullptr, nullptr};
                    for (size_t h = 0; h < numHalves; ++h) {
                        double* out = sound.get() + (i * numHalves + h) * span;
                        if (normalise)
                            divideBySums(sums, window.data(), N, hopSize, numFrames, from, end,
                                         out + (from - begin));
                        chunks[h] = out + (from - begin);
                    }
                    if (end > from && !sink(context, i, chunks, end - from)) {
                        wanted[i] = 0;
                        continue;
                    }
                    // What the group's later frames added moves to the front.
                    for (size_t h = 0; h < numHalves && !last; ++h) {
                        double* out = sound.get() + (i * numHalves + h) * span;
                        const size_t groupEnd = (g0 + groupWidth - 1) * hop + length;
                        const size_t kept = groupEnd > next ? groupEnd - next : 0;
                        std::copy_n(out + (next - begin), kept, out);
                        std::fill(out + kept, out + span, 0.0);
                    }
                }
            });
            if (progress != nullptr && pf_teamThread() == 0)
                progress->report(progress->context, g0 + groupWidth, frames);
        }
    });
}
