// STFT and overlap-add inverse of one 60 s channel at 44.1 kHz with the
// default geometry (N 4096, hop 1024).
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>
#include "ref_stft.h"

namespace {

// Times the forward transform, the inverse, and the two in turn, all on one shared Fixture of
// seeded noise. The benchmarks overwrite the same arrays, but the signal never changes after
// construction, so every forward run starts from the same input.
constexpr int kN = 4096;
constexpr int kHop = 1024;
constexpr size_t kSamples = 60 * 44100;
// Counts only frames that fit whole: (2646000 - 4096) / 1024 truncates to 2579, plus one gives
// 2580. The last 1008 samples fall in no frame.
constexpr int kFrames = static_cast<int>((kSamples - kN) / kHop) + 1;
constexpr size_t kCells = static_cast<size_t>(kN / 2 + 1) * kFrames;

struct SetupDeleter {
    void operator()(OpaqueFFTSetupD* s) const { vDSP_destroy_fftsetupD(s); }
};

struct Fixture {
    // 12 is log2 of kN (2^12 = 4096), so the two must change together.
    std::unique_ptr<OpaqueFFTSetupD, SetupDeleter> setup{vDSP_create_fftsetupD(12, kFFTRadix2)};
    std::vector<double> signal = std::vector<double>(kSamples);
    std::vector<double> real = std::vector<double>(kCells);
    std::vector<double> imag = std::vector<double>(kCells);
    std::vector<double> output = std::vector<double>(kSamples);

    Fixture() {
        std::mt19937 gen(1234);
        std::uniform_real_distribution<double> dist(-1.0, 1.0);
        for (double& x : signal) {
            x = dist(gen);
        }
        // Fills the spectra here so that BM_ISTFT has real input even when it runs first or alone.
        ref_STFT(setup.get(), signal.data(), kN, kFrames, kHop, real.data(), imag.data());
    }
};

Fixture& fixture() {
    // Built on the first call and kept until exit; callers fetch it before their loop, so the
    // setup is not timed.
    static Fixture f;
    return f;
}

void BM_STFT(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        ref_STFT(f.setup.get(), f.signal.data(), kN, kFrames, kHop, f.real.data(), f.imag.data());
        benchmark::DoNotOptimize(f.real.data());
        benchmark::ClobberMemory();
    }
}

void BM_ISTFT(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        ref_ISTFT(f.setup.get(), f.real.data(), f.imag.data(), kN, kFrames, kHop, f.output.data());
        benchmark::DoNotOptimize(f.output.data());
        benchmark::ClobberMemory();
    }
}

void BM_STFTThenISTFT(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        ref_STFT(f.setup.get(), f.signal.data(), kN, kFrames, kHop, f.real.data(), f.imag.data());
        ref_ISTFT(f.setup.get(), f.real.data(), f.imag.data(), kN, kFrames, kHop, f.output.data());
        benchmark::DoNotOptimize(f.output.data());
        benchmark::ClobberMemory();
    }
}

}  // namespace

BENCHMARK(BM_STFT)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ISTFT)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_STFTThenISTFT)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
