// The machine's double-precision product rate at the factorisation's shapes,
// (2049 x 30) * (30 x T), with the single-threaded BLAS on one core and on
// every core at once (one independent product per thread).
// Usage: product_rate [T]   Prints: "one_core_gflops X" and "all_cores_gflops Y threads N".
#include <omp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/threads.h"
#include "platform/vdsp.h"

namespace {

double seconds() {
    using clock = std::chrono::steady_clock;
    return std::chrono::duration<double>(clock::now().time_since_epoch()).count();
}

// GFLOPS of `threads` threads each repeating its own product for ~2 s.
double rate(int threads, size_t M, size_t N, size_t K) {
    double flops = 0.0, elapsed = 0.0;
#pragma omp parallel num_threads(threads) reduction(+ : flops)
    {
        std::vector<double> A(M * K, 0.5), B(K * N, 0.25), C(M * N);
        vDSP_mmulD(A.data(), 1, B.data(), 1, C.data(), 1, M, N, K);  // warm up
#pragma omp barrier
        const double start = seconds();
        int reps = 0;
        while (seconds() - start < 2.0) {
            vDSP_mmulD(A.data(), 1, B.data(), 1, C.data(), 1, M, N, K);
            ++reps;
        }
        const double mine = seconds() - start;
        flops += 2.0 * M * N * K * reps;
#pragma omp critical
        if (mine > elapsed)
            elapsed = mine;
    }
    return flops / elapsed * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
    const size_t T = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 2579;
    pf_useOwnThreadsOnly();
    const int all = omp_get_max_threads();
    std::printf("one_core_gflops %.2f\n", rate(1, 2049, T, 30));
    std::printf("all_cores_gflops %.2f threads %d\n", rate(all, 2049, T, 30), all);
    return 0;
}
