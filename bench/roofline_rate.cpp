// The factorisation's rate against its own products alone: both channels of
// a stereo file analysed with the tool's defaults (80 ms window, 75 %
// overlap, k = 30, 100 updates, the default blocks; both channels as one
// batch where one alone is worth fewer threads than the run has, as the
// tool pairs them), then the same multiply-adds as products alone, task by
// task on the same team, without the ratios and updates between them.
// The fraction of the two rates says how much of the machine's product
// rate the rest of the factorisation leaves. The products alone run on the
// product library in the tiles it runs fastest; the factorisation runs its
// own tile kernels, at VECTOR_LEVEL if given (0, 2 or 3, capped at what the
// processor runs). Threads: OMP_NUM_THREADS. ROOFLINE_ONLY=nmf or products
// runs one of the two alone (for a profiler). ROOFLINE_TWO_PASSES=1 keeps
// every team to two passes over V an iteration; ROOFLINE_ONE_PASS_GROUPS=N
// lets a team take one pass with at least N numerator groups a thread.
// Usage: roofline_rate FILE [VECTOR_LEVEL]
// Prints: "madds G nmf_seconds S nmf_gflops X products_seconds P
// products_gflops Y fraction F threads N paired 0|1 kernels NAME level L".
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ko_magnitudes.h"
#include "ko_nmf.h"
#include "ko_wavio.h"
#include "pl_analysis.h"
#include "pl_geometry.h"
#include "pf_products.h"
#include "pf_random.h"
#include "pf_threads.h"
#include "pf_vdsp.h"

namespace {

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// n split evenly into chunks of about `size`: the library's tiles.
struct Chunks {
    size_t n, count;
    size_t begin(size_t i) const { return i * n / count; }
    size_t width(size_t i) const { return begin(i + 1) - begin(i); }
};
Chunks chunksOf(size_t n, size_t size) {
    return Chunks{n, std::clamp<size_t>((n + size / 2) / size, 1, n)};
}

struct Member {
    size_t B, T, K;
    std::vector<double> W, H;
};

// The products of `iterations` updates of every member, task by task as the
// factorisation hands them out: H tasks (blocks of frames, each walking the
// bin chunks: model, then the numerator's share), then W tasks (blocks of
// bins, each walking the frame chunks: model, then the numerator's share).
void productsAlone(std::vector<Member>& members, int iterations, const ko_NMFBlocks& b,
                   int threads) {
    size_t tile = 0, num = 0, hTotal = 0, wTotal = 0;
    for (const Member& m : members) {
        const Chunks bins = chunksOf(m.B, b.hBins), frames = chunksOf(m.T, b.wFrames);
        tile = std::max(
            {tile, (m.B / bins.count + 1) * b.hFrames, b.wBins * (m.T / frames.count + 1)});
        num = std::max({num, m.K * b.hFrames, b.wBins * m.K});
        hTotal += (m.T + b.hFrames - 1) / b.hFrames;
        wTotal += (m.B + b.wBins - 1) / b.wBins;
    }
    auto memberOf = [&](size_t task, bool h) {
        size_t i = 0;
        for (;;) {
            const Member& m = members[i];
            const size_t n = h ? (m.T + b.hFrames - 1) / b.hFrames : (m.B + b.wBins - 1) / b.wBins;
            if (task < n || i + 1 == members.size())
                return std::make_pair(i, task);
            task -= n;
            ++i;
        }
    };
    pf_team(threads, [&] {
        pf_AlignedDoubles t = pf_allocAligned(tile), n = pf_allocAligned(num);
        for (int it = 0; it < iterations; ++it) {
            pf_forDynamic(hTotal, [&](size_t task) {
                const auto [i, own] = memberOf(task, true);
                Member& m = members[i];
                const Chunks bins = chunksOf(m.B, b.hBins);
                const size_t t0 = own * b.hFrames, tb = std::min(b.hFrames, m.T - t0);
                for (size_t c = 0; c < bins.count; ++c) {
                    const size_t b0 = bins.begin(c), bb = bins.width(c);
                    pf_gemm(false, false, bb, tb, m.K, 1.0, m.W.data() + b0 * m.K, m.K,
                            m.H.data() + t0, m.T, 0.0, t.get(), tb);
                    pf_gemm(true, false, m.K, tb, bb, 1.0, m.W.data() + b0 * m.K, m.K, t.get(), tb,
                            c == 0 ? 0.0 : 1.0, n.get(), tb);
                }
            });
            pf_forDynamic(wTotal, [&](size_t task) {
                const auto [i, own] = memberOf(task, false);
                Member& m = members[i];
                const Chunks frames = chunksOf(m.T, b.wFrames);
                const size_t b0 = own * b.wBins, bb = std::min(b.wBins, m.B - b0);
                for (size_t c = 0; c < frames.count; ++c) {
                    const size_t t0 = frames.begin(c), tc = frames.width(c);
                    pf_gemm(false, false, bb, tc, m.K, 1.0, m.W.data() + b0 * m.K, m.K,
                            m.H.data() + t0, m.T, 0.0, t.get(), tc);
                    pf_gemm(false, true, bb, m.K, tc, 1.0, t.get(), tc, m.H.data() + t0, m.T,
                            c == 0 ? 0.0 : 1.0, n.get(), m.K);
                }
            });
        }
    });
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: roofline_rate FILE [VECTOR_LEVEL]\n");
        return 2;
    }
    double* ch[2] = {nullptr, nullptr};
    int numSamples = 0;
    AudioStreamBasicDescription d{};
    if (ko_wavreadOSX_Seek(argv[1], &ch[0], &ch[1], &numSamples, &d, 0.0f, 0) != 0 ||
        ch[1] == nullptr)
        return 1;
    std::unique_ptr<double, void (*)(void*)> keep[2] = {{ch[0], std::free}, {ch[1], std::free}};
    const pl_Geometry g = pl_computeGeometry(0.08f, 0.75, d.mSampleRate, numSamples);
    pf_FFTSetup setup = vDSP_create_fftsetupD(static_cast<pf_Length>(g.fftOrder), kFFTRadix2);
    const int k = 30, threads = pf_threadCount();
    ko_NMFBlocks blocks = ko_defaultNMFBlocks();
    if (argc == 3)
        blocks.vectorLevel = std::atoi(argv[2]);
    if (const char* two = std::getenv("ROOFLINE_TWO_PASSES"); two && std::strcmp(two, "1") == 0) {
        blocks.onePassAlone = false;
        blocks.onePassGroups = 0;
    }
    if (const char* groups = std::getenv("ROOFLINE_ONE_PASS_GROUPS"))
        blocks.onePassGroups = static_cast<size_t>(std::atoi(groups));
    const size_t B = static_cast<size_t>(g.numBins), T = static_cast<size_t>(g.numFrames);
    std::vector<double> V[2] = {std::vector<double>(B * T), std::vector<double>(B * T)};
    std::vector<double> W[2], H[2];
    for (int c = 0; c < 2; ++c) {
        ko_magnitudeSpectrogram(setup, ch[c], g.FFTSize, g.numFrames, g.hopSize, blocks.hFrames,
                                threads, V[c].data());
        W[c].resize(B * k);
        H[c].resize(k * T);
        ko_initNMF(g.numBins, g.numFrames, k, W[c].data(), H[c].data(), pf_processRandom());
    }
    // As the tool pairs them (pl_planThreads): on two threads always.
    const bool paired = threads == 2 || ko_nmfUsefulThreads(g.numBins, g.numFrames, k) < threads;
    std::vector<Member> members;
    for (int c = 0; c < 2; ++c)
        members.push_back(Member{B, T, static_cast<size_t>(k), W[c], H[c]});
    pf_team(threads, [] {
        const double a[4] = {1, 2, 3, 4};
        double c[4];
        pf_gemm(false, false, 2, 2, 2, 1.0, a, 2, a, 2, 0.0, c, 2);
    });

    const char* only = std::getenv("ROOFLINE_ONLY");
    const bool runNmf = only == nullptr || std::string(only) != "products";
    const bool runProducts = only == nullptr || std::string(only) != "nmf";
    // The products alone in the tiles the library runs fastest here (bench/
    // library_rate.cpp): 512 x 32 for the H update, 32 x 512 for the W update.
    const ko_NMFBlocks libraryTiles{32, 512, 32, 512};
    double start = now();
    if (!runNmf) {
    } else if (paired) {
        ko_NMFProblem both[2];
        for (int c = 0; c < 2; ++c)
            both[c] = ko_NMFProblem{V[c].data(), blocks.hFrames, g.numBins,   g.numFrames,
                                    k,           W[c].data(),    H[c].data(), nullptr};
        ko_klNMFUpdatesBatch(both, 2, kNmfIterations, blocks, threads);
    } else {
        for (int c = 0; c < 2; ++c)
            ko_klNMFUpdates(V[c].data(), blocks.hFrames, g.numBins, g.numFrames, k, kNmfIterations,
                            W[c].data(), H[c].data(), blocks, threads);
    }
    const double nmfSeconds = now() - start;

    start = now();
    if (!runProducts) {
    } else if (paired) {
        productsAlone(members, kNmfIterations, libraryTiles, threads);
    } else {
        for (int c = 0; c < 2; ++c) {
            std::vector<Member> one(members.begin() + c, members.begin() + c + 1);
            productsAlone(one, kNmfIterations, libraryTiles, threads);
        }
    }
    const double productSeconds = now() - start;

    const double madds = 2.0 * 4.0 * static_cast<double>(B) * T * k * kNmfIterations;
    std::printf(
        "madds %.2f nmf_seconds %.3f nmf_gflops %.2f products_seconds %.3f products_gflops "
        "%.2f fraction %.2f threads %d paired %d kernels %s level %d\n",
        madds * 1e-9, nmfSeconds, 2.0 * madds / nmfSeconds * 1e-9, productSeconds,
        2.0 * madds / productSeconds * 1e-9, productSeconds / nmfSeconds, threads, paired ? 1 : 0,
        pf_productKernels().name.c_str(), ko_nmfVectorLevel(blocks.vectorLevel));
    vDSP_destroy_fftsetupD(setup);
    return 0;
}
