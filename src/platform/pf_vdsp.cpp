// Element-wise, reduction, sort, matrix and window routines of the vector
// facade. The FFT lives in pf_vdspFFT.cpp.
#include "pf_vdsp.h"

#include <algorithm>
#include <cassert>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <string>

namespace {

// Element n of a strided operand; the product is formed in 64 bits.
inline std::ptrdiff_t at(pf_Length n, pf_Stride stride) {
    return static_cast<std::ptrdiff_t>(n) * static_cast<std::ptrdiff_t>(stride);
}

}  // namespace

void vDSP_vaddD(const double* A, pf_Stride IA, const double* B, pf_Stride IB, double* C,
                pf_Stride IC, pf_Length N) {
    for (pf_Length n = 0; n < N; ++n) {
        C[at(n, IC)] = A[at(n, IA)] + B[at(n, IB)];
    }
}

void vDSP_vmulD(const double* A, pf_Stride IA, const double* B, pf_Stride IB, double* C,
                pf_Stride IC, pf_Length N) {
    for (pf_Length n = 0; n < N; ++n) {
        C[at(n, IC)] = A[at(n, IA)] * B[at(n, IB)];
    }
}

void vDSP_vdivD(const double* B, pf_Stride IB, const double* A, pf_Stride IA, double* C,
                pf_Stride IC, pf_Length N) {
    for (pf_Length n = 0; n < N; ++n) {
        C[at(n, IC)] = A[at(n, IA)] / B[at(n, IB)];
    }
}

void vDSP_vsaddD(const double* A, pf_Stride IA, const double* s, double* C, pf_Stride IC,
                 pf_Length N) {
    const double v = *s;
    for (pf_Length n = 0; n < N; ++n) {
        C[at(n, IC)] = A[at(n, IA)] + v;
    }
}

void vDSP_vsmulD(const double* A, pf_Stride IA, const double* s, double* C, pf_Stride IC,
                 pf_Length N) {
    const double v = *s;
    for (pf_Length n = 0; n < N; ++n) {
        C[at(n, IC)] = A[at(n, IA)] * v;
    }
}

void vDSP_vsdivD(const double* A, pf_Stride IA, const double* s, double* C, pf_Stride IC,
                 pf_Length N) {
    // A true division, not a multiplication by 1/s, so results are exact
    // wherever the quotient is representable.
    const double v = *s;
    for (pf_Length n = 0; n < N; ++n) {
        C[at(n, IC)] = A[at(n, IA)] / v;
    }
}

void vDSP_vdistD(const double* A, pf_Stride IA, const double* B, pf_Stride IB, double* C,
                 pf_Stride IC, pf_Length N) {
    for (pf_Length n = 0; n < N; ++n) {
        const double a = A[at(n, IA)];
        const double b = B[at(n, IB)];
        C[at(n, IC)] = std::sqrt(a * a + b * b);
    }
}

void vDSP_vfillD(const double* s, double* C, pf_Stride IC, pf_Length N) {
    const double v = *s;
    for (pf_Length n = 0; n < N; ++n) {
        C[at(n, IC)] = v;
    }
}

void vDSP_vrampD(const double* a, const double* b, double* C, pf_Stride IC, pf_Length N) {
    // a + n*b rather than a running sum, so late elements carry no drift.
    const double start = *a;
    const double step = *b;
    for (pf_Length n = 0; n < N; ++n) {
        C[at(n, IC)] = start + static_cast<double>(n) * step;
    }
}

void vDSP_svesqD(const double* A, pf_Stride IA, double* C, pf_Length N) {
    double sum = 0.0;
    for (pf_Length n = 0; n < N; ++n) {
        const double a = A[at(n, IA)];
        sum += a * a;
    }
    *C = sum;
}

void vDSP_meanvD(const double* A, pf_Stride IA, double* C, pf_Length N) {
    // An empty vector has mean 0 rather than 0/0.
    if (N == 0) {
        *C = 0.0;
        return;
    }
    double sum = 0.0;
    for (pf_Length n = 0; n < N; ++n) {
        sum += A[at(n, IA)];
    }
    *C = sum / static_cast<double>(N);
}

void vDSP_maxmgvD(const double* A, pf_Stride IA, double* C, pf_Length N) {
    double best = 0.0;
    for (pf_Length n = 0; n < N; ++n) {
        const double a = std::fabs(A[at(n, IA)]);
        if (a > best) {  // false for NaN
            best = a;
        }
    }
    *C = best;
}

void vDSP_maxviD(const double* A, pf_Stride IA, double* C, pf_Length* I, pf_Length N) {
    if (N == 0) {
        *C = -std::numeric_limits<double>::infinity();
        *I = 0;
        return;
    }
    // Start from the first number so that a leading NaN cannot win; strict >
    // keeps the first of equal maxima.
    pf_Length first = 0;
    while (first < N && std::isnan(A[at(first, IA)])) {
        ++first;
    }
    if (first == N) {
        *C = A[0];
        *I = 0;
        return;
    }
    double best = A[at(first, IA)];
    pf_Length bestIndex = first;
    for (pf_Length n = first + 1; n < N; ++n) {
        const double a = A[at(n, IA)];
        if (a > best) {
            best = a;
            bestIndex = n;
        }
    }
    *C = best;
    *I = static_cast<pf_Length>(at(bestIndex, IA));
}

void vDSP_vsortiD(const double* C, pf_Length* I, pf_Length* List_of_Lengths, pf_Length N,
                  int Order) {
    (void)List_of_Lengths;
    assert(Order == 1 || Order == -1);
    // NaN keys form one equivalence class placed after every number, which
    // keeps the comparison a strict weak order in both directions.
    if (Order >= 0) {
        std::stable_sort(I, I + N, [C](pf_Length x, pf_Length y) {
            const double a = C[x];
            const double b = C[y];
            if (std::isnan(a)) {
                return false;
            }
            return std::isnan(b) || a < b;
        });
    } else {
        std::stable_sort(I, I + N, [C](pf_Length x, pf_Length y) {
            const double a = C[x];
            const double b = C[y];
            if (std::isnan(a)) {
                return false;
            }
            return std::isnan(b) || a > b;
        });
    }
}

void vDSP_mmulD(const double* A, pf_Stride IA, const double* B, pf_Stride IB, double* C,
                pf_Stride IC, pf_Length M, pf_Length N, pf_Length P) {
    assert(IA == 1 && IB == 1 && IC == 1);
    (void)IA;
    (void)IB;
    (void)IC;
    if (M == 0 || N == 0) {
        return;
    }
    if (P == 0) {
        std::fill(C, C + static_cast<size_t>(M) * static_cast<size_t>(N), 0.0);
        return;
    }

    pf_gemm(false, false, M, N, P, 1.0, A, P, B, N, 0.0, C, N);
}

void vDSP_mtransD(const double* A, pf_Stride IA, double* C, pf_Stride IC, pf_Length M,
                  pf_Length N) {
    // Tiles keep both the row reads and the column writes inside the cache
    // for the tall spectrogram matrices.
    constexpr pf_Length kTile = 32;
    for (pf_Length i0 = 0; i0 < M; i0 += kTile) {
        const pf_Length i1 = std::min(M, i0 + kTile);
        for (pf_Length j0 = 0; j0 < N; j0 += kTile) {
            const pf_Length j1 = std::min(N, j0 + kTile);
            for (pf_Length i = i0; i < i1; ++i) {
                for (pf_Length j = j0; j < j1; ++j) {
                    C[at(i * N + j, IC)] = A[at(j * M + i, IA)];
                }
            }
        }
    }
}

void vDSP_mmovD(const double* A, double* C, pf_Length M, pf_Length N, pf_Length TA, pf_Length TC) {
    if (M == 0) {
        return;
    }
    const size_t rowBytes = static_cast<size_t>(M) * sizeof(double);
    for (pf_Length j = 0; j < N; ++j) {
        std::memcpy(C + static_cast<size_t>(j) * static_cast<size_t>(TC),
                    A + static_cast<size_t>(j) * static_cast<size_t>(TA), rowBytes);
    }
}

void vDSP_blkman_windowD(double* C, pf_Length N, int Flag) {
    assert(Flag == 0);
    (void)Flag;
    if (N == 0) {
        return;
    }
    // 0.42 + 0.08 is exactly 0.5, so summing these two first makes n = 0 come
    // out as exactly 0; the clamp catches rounding just below 0 near the ends.
    const double twoPi = 2.0 * std::numbers::pi;
    const double length = static_cast<double>(N);
    for (pf_Length n = 0; n < N; ++n) {
        const double x = static_cast<double>(n);
        const double value =
            (0.42 + 0.08 * std::cos(2.0 * twoPi * x / length)) - 0.5 * std::cos(twoPi * x / length);
        C[n] = std::max(0.0, value);
    }
}
