// The rate of streaming every component of a stereo model alone (the
// audition page's component sounds), the sink doing nothing: 2049 bins
// (FFT 4096, hop 1024), k = 30, random signals and factors, on the threads
// OMP_NUM_THREADS gives. Usage: stream_rate [FRAMES] [REPEATS]
// (default 2584 frames, 60 s at 44.1 kHz; 5 repeats). Prints the fastest
// and the median seconds and the nanoseconds a component frame.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "ko_render.h"
#include "pf_threads.h"
#include "pf_vdsp.h"

namespace {

// Reads the last sample handed over, as a writer would read them all.
bool ignore(void*, size_t, const double* const* halves, size_t count) {
    volatile double last = count > 0 ? halves[0][count - 1] : 0.0;
    (void)last;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const int N = 4096, hop = 1024, k = 30;
    const int frames = argc > 1 ? std::atoi(argv[1]) : 2584;
    const int repeats = argc > 2 ? std::atoi(argv[2]) : 5;
    const size_t bins = N / 2 + 1;
    const size_t samples = static_cast<size_t>(frames - 1) * hop + N;
    std::mt19937 gen(1);
    std::uniform_real_distribution<double> u(0.01, 1.0);
    std::vector<double> signal[2], W[2], H[2];
    for (int h = 0; h < 2; ++h) {
        signal[h].resize(samples);
        for (double& x : signal[h])
            x = u(gen) - 0.5;
        W[h].resize(bins * k);
        for (double& x : W[h])
            x = u(gen);
        H[h].resize(static_cast<size_t>(k) * frames);
        for (double& x : H[h])
            x = u(gen);
    }
    const double* signals[2] = {signal[0].data(), signal[1].data()};
    const double* Ws[2] = {W[0].data(), W[1].data()};
    const double* Hs[2] = {H[0].data(), H[1].data()};
    pf_FFTSetup setup = vDSP_create_fftsetupD(static_cast<pf_Length>(std::log2(N)), kFFTRadix2);
    const int threads = pf_threadCount();
    std::vector<double> seconds;
    for (int r = 0; r < repeats; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        ko_streamComponents(setup, N, frames, hop, 2, signals, Ws, Hs, k, threads,
                            ko_OverlapAdd{0, samples, false}, ignore, nullptr);
        seconds.push_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    vDSP_destroy_fftsetupD(setup);
    std::sort(seconds.begin(), seconds.end());
    const double median = seconds[seconds.size() / 2];
    std::printf("threads %d fastest %.4f median %.4f ns_a_component_frame %.1f\n", threads,
                seconds[0], median, seconds[0] * 1e9 * threads / (2.0 * k * frames));
    return 0;
}
