// The product libraries compared at the factorisation's tiles, outside the
// tool: built once against OpenBLAS (library_rate_openblas) and once against
// BLIS (library_rate_blis), each thread repeating its own products of the
// four shapes of one H and one W task at the default blocks (models with
// k = 30 inner, numerators with 512 bins or frames inner), for ~1 s each.
// The kernel set is the library's: choose one with OPENBLAS_CORETYPE or
// BLIS_ARCH_TYPE in the benchmark's command. Usage: library_rate THREADS
// Prints one line per shape and one for the four in turn: GFLOPS per
// thread, and µs per call.
#include <cblas.h>
#include <omp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#ifdef LIBRARY_RATE_OPENBLAS
#include <openblas_config.h>
#endif

namespace {

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct Shape {
    const char* name;
    bool transA, transB;
    int m, n, k;
};

constexpr Shape kShapes[] = {
    {"H model   512 x 32 x 30", false, false, 512, 32, 30},
    {"H numer.  30 x 32 x 512 (A^T)", true, false, 30, 32, 512},
    {"W model   32 x 512 x 30", false, false, 32, 512, 30},
    {"W numer.  32 x 30 x 512 (B^T)", false, true, 32, 30, 512},
    {"short     32 x 125 x 30", false, false, 32, 125, 30},
};

}  // namespace

int main(int argc, char** argv) {
    const int threads = argc > 1 ? std::atoi(argv[1]) : 1;
#ifdef LIBRARY_RATE_OPENBLAS
    std::printf("OpenBLAS, %s kernels, %d threads\n", openblas_get_corename(), threads);
#else
    std::printf("BLIS, %d threads\n", threads);
#endif
    for (int s = -1; s < static_cast<int>(std::size(kShapes)); ++s) {
        double flops = 0.0, calls = 0.0, elapsed = 0.0;
#pragma omp parallel num_threads(threads) reduction(+ : flops, calls)
        {
            // The library runs each product on this thread alone.
            omp_set_num_threads(1);
            std::vector<double> A(512 * 512, 0.5), B(512 * 512, 0.25), C(512 * 512);
            auto run = [&](const Shape& q) {
                cblas_dgemm(CblasRowMajor, q.transA ? CblasTrans : CblasNoTrans,
                            q.transB ? CblasTrans : CblasNoTrans, q.m, q.n, q.k, 1.0, A.data(),
                            q.transA ? q.m : q.k, B.data(), q.transB ? q.k : q.n, 0.0, C.data(),
                            q.n);
                return 2.0 * q.m * q.n * q.k;
            };
            run(kShapes[0]);
#pragma omp barrier
            const double start = now();
            double f = 0.0, c = 0.0;
            while (now() - start < 1.0) {
                for (int r = 0; r < 20; ++r) {
                    if (s < 0) {
                        for (int z = 0; z < 4; ++z)
                            f += run(kShapes[z]);
                        c += 4;
                    } else {
                        f += run(kShapes[s]);
                        c += 1;
                    }
                }
            }
            const double mine = now() - start;
            flops += f;
            calls += c;
#pragma omp critical
            if (mine > elapsed)
                elapsed = mine;
        }
        std::printf("%-32s %7.1f GFLOPS per thread %8.2f us per call\n",
                    s < 0 ? "the four in turn" : kShapes[s].name, flops / elapsed * 1e-9 / threads,
                    elapsed / (calls / threads) * 1e6);
    }
    return 0;
}
