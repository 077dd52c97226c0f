// KL factorisation throughput at the analysis sizes (2049 bins, k = 30),
// against the plain matrix product of the model shape on one and all cores.
// Counters: GFLOPS counts 4 products of 2 * bins * frames * k flops per
// factorisation iteration (2 * bins * frames * k for a product); s_per_100 is
// the time of 100 iterations. Thread argument 0 means every core.
#include <benchmark/benchmark.h>
#include <cblas.h>
#include <omp.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <vector>

#include "ko_matrixOps.h"
#include "ko_nmf.h"
#include "ref_nmf.h"

namespace {

constexpr int kBins = 2049;
constexpr int kComponents = 30;

std::vector<double> randomMatrix(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> dist(0.0, 1.0);
    std::vector<double> v(n);
    for (double& x : v)
        x = dist(gen);
    return v;
}

int threadsOf(int64_t arg) {
    return arg > 0 ? static_cast<int>(arg) : omp_get_num_procs();
}

double productFlops(int numFrames) {
    return 2.0 * kBins * static_cast<double>(numFrames) * kComponents;
}

void setCounters(benchmark::State& state, double flopsPerRun, double iterationsPerRun) {
    state.counters["GFLOPS"] =
        benchmark::Counter(flopsPerRun * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["s_per_100"] =
        benchmark::Counter(iterationsPerRun / 100.0, benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
}

using Factorisation = void (*)(const double*, int, int, int, int, int, double*, double*);

void fused(const double* V, int B, int T, int K, int iterations, int threads, double* W,
           double* H) {
    ko_klNMF(V, 0, B, T, K, iterations, threads, pf_processRandom(), W, H);
}
void reference(const double* V, int B, int T, int K, int iterations, int, double* W, double* H) {
    ref_klNMF(V, B, T, K, iterations, pf_processRandom(), W, H);
}

// Args: numFrames, iterations, threads.
void runFactorisation(benchmark::State& state, Factorisation f) {
    const int numFrames = static_cast<int>(state.range(0));
    const int iterations = static_cast<int>(state.range(1));
    const int threads = threadsOf(state.range(2));
    const std::vector<double> V =
        randomMatrix(static_cast<size_t>(kBins) * static_cast<size_t>(numFrames), 1234);
    std::vector<double> W(static_cast<size_t>(kBins) * kComponents);
    std::vector<double> H(static_cast<size_t>(kComponents) * static_cast<size_t>(numFrames));
    for (auto _ : state) {
        srand(1);
        f(V.data(), kBins, numFrames, kComponents, iterations, threads, W.data(), H.data());
        benchmark::DoNotOptimize(W.data());
        benchmark::DoNotOptimize(H.data());
    }
    state.counters["threads"] = threadsOf(state.range(2));
    setCounters(state, 4.0 * productFlops(numFrames) * iterations, iterations);
}

void BM_klNMF(benchmark::State& state) {
    runFactorisation(state, fused);
}
void BM_klNMF_reference(benchmark::State& state) {
    runFactorisation(state, reference);
}

// The model product W (2049 x 30) * H (30 x numFrames), BLAS on one thread;
// with several threads each takes a fixed slice of frames. s_per_100 is the
// time of 400 such products (what 100 iterations multiply).
// Args: numFrames, threads.
void BM_modelProduct(benchmark::State& state) {
    const int numFrames = static_cast<int>(state.range(0));
    const int threads = threadsOf(state.range(1));
    const size_t T = static_cast<size_t>(numFrames);
    const std::vector<double> W = randomMatrix(static_cast<size_t>(kBins) * kComponents, 1);
    const std::vector<double> H = randomMatrix(kComponents * T, 2);
    std::vector<double> M(static_cast<size_t>(kBins) * T);
    for (auto _ : state) {
#pragma omp parallel for schedule(static) num_threads(threads)
        for (int s = 0; s < threads; ++s) {
            const size_t t0 = T * static_cast<size_t>(s) / static_cast<size_t>(threads);
            const size_t t1 = T * static_cast<size_t>(s + 1) / static_cast<size_t>(threads);
            cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, kBins, static_cast<int>(t1 - t0),
                        kComponents, 1.0, W.data(), kComponents, H.data() + t0, numFrames, 0.0,
                        M.data() + t0, numFrames);
        }
        benchmark::DoNotOptimize(M.data());
    }
    state.counters["threads"] = threads;
    setCounters(state, productFlops(numFrames), 0.25);
}

// The same product in cache-sized pieces, as the factorisation forms its
// model: blocks of frames over the threads, each walked in bin chunks into a
// per-thread tile that is overwritten. Measures what the cores can multiply
// at this shape when the output need not go to memory.
// Args: numFrames, threads.
void BM_modelProductTiled(benchmark::State& state) {
    const int numFrames = static_cast<int>(state.range(0));
    const int threads = threadsOf(state.range(1));
    const ko_NMFBlocks blocks = ko_defaultNMFBlocks();
    const size_t T = static_cast<size_t>(numFrames);
    const size_t numBlocks = (T + blocks.hFrames - 1) / blocks.hFrames;
    const std::vector<double> W = randomMatrix(static_cast<size_t>(kBins) * kComponents, 1);
    const std::vector<double> H = randomMatrix(kComponents * T, 2);
    for (auto _ : state) {
#pragma omp parallel num_threads(threads)
        {
            std::vector<double> tile(blocks.hBins * blocks.hFrames);
#pragma omp for schedule(dynamic)
            for (size_t blk = 0; blk < numBlocks; ++blk) {
                const size_t t0 = blk * blocks.hFrames;
                const int n = static_cast<int>(std::min(blocks.hFrames, T - t0));
                for (size_t b0 = 0; b0 < static_cast<size_t>(kBins); b0 += blocks.hBins) {
                    const int m = static_cast<int>(std::min(blocks.hBins, kBins - b0));
                    cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, m, n, kComponents, 1.0,
                                W.data() + b0 * kComponents, kComponents, H.data() + t0, numFrames,
                                0.0, tile.data(), n);
                }
            }
            benchmark::DoNotOptimize(tile.data());
        }
    }
    state.counters["threads"] = threads;
    setCounters(state, productFlops(numFrames), 0.25);
}

// {numFrames, iterations, threads}: 426 frames is 10 s of sound at 44.1 kHz,
// 2579 a minute, 25800 the 600 s limit.
BENCHMARK(BM_klNMF)
    ->Args({426, 20, 1})
    ->Args({426, 20, 0})
    ->Args({2579, 10, 1})
    ->Args({2579, 40, 0})
    ->Args({25800, 2, 1})
    ->Args({25800, 10, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_klNMF_reference)
    ->Args({426, 20, 1})
    ->Args({2579, 10, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_modelProductTiled)
    ->Args({2579, 1})
    ->Args({25800, 1})
    ->Args({2579, 0})
    ->Args({25800, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_modelProduct)
    ->Args({426, 1})
    ->Args({2579, 1})
    ->Args({25800, 1})
    ->Args({426, 0})
    ->Args({2579, 0})
    ->Args({25800, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
