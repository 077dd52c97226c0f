// The machine's double-precision product rate at the factorisation's shapes,
// (2049 x 30) * (30 x T), with the single-threaded BLAS on one core and on
// every core at once (one independent product per thread), and once more on
// every core in the 256 x 32 tiles the factorisation multiplies, whose
// output stays in cache: what the cores reach when memory is not the limit.
// Usage: product_rate [T]
// Prints: "one_core_gflops X", "all_cores_gflops Y threads N" and
// "all_cores_tiled_gflops Z threads N".
#include <cblas.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "pf_threads.h"
#include "pf_vdsp.h"

namespace {

double seconds() {
    using clock = std::chrono::steady_clock;
    return std::chrono::duration<double>(clock::now().time_since_epoch()).count();
}

// GFLOPS of `threads` threads, each repeating its own (2049 x 30) * (30 x N)
// product for ~2 s, whole or in tiles of the output.
double rate(int threads, size_t M, size_t N, size_t K, bool tiled) {
    constexpr size_t kRows = 256, kCols = 32;
    double flops = 0.0, elapsed = 0.0;
#pragma omp parallel num_threads(threads) reduction(+ : flops)
    {
        std::vector<double> A(M * K, 0.5), B(K * N, 0.25), C(tiled ? kRows * kCols : M * N);
        auto once = [&] {
            if (!tiled) {
                vDSP_mmulD(A.data(), 1, B.data(), 1, C.data(), 1, M, N, K);
                return;
            }
            for (size_t c0 = 0; c0 < N; c0 += kCols) {
                const size_t cols = std::min(kCols, N - c0);
                for (size_t r0 = 0; r0 < M; r0 += kRows) {
                    const size_t rows = std::min(kRows, M - r0);
                    cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(rows),
                                static_cast<int>(cols), static_cast<int>(K), 1.0, A.data() + r0 * K,
                                static_cast<int>(K), B.data() + c0, static_cast<int>(N), 0.0,
                                C.data(), static_cast<int>(cols));
                }
            }
        };
        once();  // warm up
#pragma omp barrier
        const double start = seconds();
        int reps = 0;
        while (seconds() - start < 2.0) {
            once();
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
    const int all = omp_get_max_threads();  // OMP_NUM_THREADS, or every core
    std::printf("one_core_gflops %.2f\n", rate(1, 2049, T, 30, false));
    std::printf("all_cores_gflops %.2f threads %d\n", rate(all, 2049, T, 30, false), all);
    std::printf("all_cores_tiled_gflops %.2f threads %d\n", rate(all, 2049, T, 30, true), all);
    return 0;
}
