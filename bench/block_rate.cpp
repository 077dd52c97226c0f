// The factorisation's rate with given block sizes, for choosing them: 2049
// bins, k = 30, random V and start values, `iterations` updates on the
// threads OMP_NUM_THREADS gives. Usage:
//   block_rate FRAMES HFRAMES HBINS WBINS WFRAMES [ITERATIONS]
// Prints "gflops X seconds Y" (four products of 2 bins frames k flops per
// iteration).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "ko_nmf.h"
#include "pf_threads.h"

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr, "usage: block_rate FRAMES HFRAMES HBINS WBINS WFRAMES [ITERATIONS]\n");
        return 2;
    }
    const int bins = 2049, k = 30, frames = std::atoi(argv[1]);
    const ko_NMFBlocks blocks{
        std::strtoul(argv[2], nullptr, 10), std::strtoul(argv[3], nullptr, 10),
        std::strtoul(argv[4], nullptr, 10), std::strtoul(argv[5], nullptr, 10), 0};
    const int iterations = argc > 6 ? std::atoi(argv[6]) : 20;
    std::mt19937 gen(1);
    std::uniform_real_distribution<double> u(0.01, 1.0);
    std::vector<double> V(static_cast<size_t>(bins) * frames), W(static_cast<size_t>(bins) * k),
        H(static_cast<size_t>(k) * frames);
    for (double& x : V)
        x = u(gen);
    for (double& x : W)
        x = u(gen);
    for (double& x : H)
        x = u(gen);
    const int threads = pf_threadCount();
    ko_klNMFUpdates(V.data(), 0, bins, frames, k, 1, W.data(), H.data(), blocks, threads);
    const auto start = std::chrono::steady_clock::now();
    ko_klNMFUpdates(V.data(), 0, bins, frames, k, iterations, W.data(), H.data(), blocks, threads);
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double flops = 8.0 * bins * static_cast<double>(frames) * k * iterations;
    std::printf("gflops %.2f seconds %.3f\n", flops / secs * 1e-9, secs);
    return 0;
}
