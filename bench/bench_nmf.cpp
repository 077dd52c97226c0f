// KL factorisation throughput at the analysis sizes (2049 bins, k = 30).
// Counters: GFLOPS counts 4 products of 2 * bins * frames * k flops per
// iteration; s_per_100 is the time of 100 iterations.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>
#include <vector>

#include "ko_matrixOps.h"
#include "ko_nmf_internal.h"

namespace {

constexpr int kBins = 2049;
constexpr int kComponents = 30;

std::vector<double> spectrogram(int numFrames) {
    std::mt19937 gen(1234);
    std::uniform_real_distribution<double> dist(0.0, 1.0);
    std::vector<double> v(static_cast<size_t>(kBins) * static_cast<size_t>(numFrames));
    for (double& x : v)
        x = dist(gen);
    return v;
}

void setCounters(benchmark::State& state, int numFrames, int iterations) {
    const double flopsPerIteration =
        4.0 * 2.0 * kBins * static_cast<double>(numFrames) * kComponents;
    state.counters["GFLOPS"] = benchmark::Counter(flopsPerIteration * iterations * 1e-9,
                                                  benchmark::Counter::kIsIterationInvariantRate);
    state.counters["s_per_100"] =
        benchmark::Counter(iterations / 100.0, benchmark::Counter::kIsIterationInvariantRate |
                                                   benchmark::Counter::kInvert);
}

using Factorisation = void (*)(const double*, int, int, int, int, double*, double*);

void runFactorisation(benchmark::State& state, Factorisation f) {
    const int numFrames = static_cast<int>(state.range(0));
    const int iterations = static_cast<int>(state.range(1));
    const std::vector<double> V = spectrogram(numFrames);
    std::vector<double> W(static_cast<size_t>(kBins) * kComponents);
    std::vector<double> H(static_cast<size_t>(kComponents) * static_cast<size_t>(numFrames));
    for (auto _ : state) {
        srand(1);
        f(V.data(), kBins, numFrames, kComponents, iterations, W.data(), H.data());
        benchmark::DoNotOptimize(W.data());
        benchmark::DoNotOptimize(H.data());
    }
    setCounters(state, numFrames, iterations);
}

void BM_klNMF(benchmark::State& state) {
    runFactorisation(state, ko_klNMF);
}
void BM_klNMF_reference(benchmark::State& state) {
    runFactorisation(state, ko_klNMF_reference);
}

// {numFrames, iterations}
BENCHMARK(BM_klNMF)
    ->Args({426, 20})
    ->Args({2579, 10})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_klNMF_reference)
    ->Args({426, 20})
    ->Args({2579, 10})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
