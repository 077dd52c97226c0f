// Plain-loop references for the matrix product and the real FFT: slow, with
// nothing to go wrong, so tests can hold the fast versions against them.
#include <cassert>
#include <cmath>
#include <cstddef>
#include <numbers>
#include <vector>

#include "ref_vdsp.h"

void ref_mmulD(const double* A, const double* B, double* C, pf_Length M, pf_Length N, pf_Length P) {
    const size_t m = M;
    const size_t n = N;
    const size_t p = P;
    for (size_t i = 0; i < m; ++i) {
        for (size_t j = 0; j < n; ++j) {
            double sum = 0.0;
            for (size_t q = 0; q < p; ++q) {
                sum += A[i * p + q] * B[q * n + j];
            }
            C[i * n + j] = sum;
        }
    }
}

void ref_fft_zripD(const pf_SplitComplex* C, pf_Length Log2N, pf_FFTDirection Direction) {
    assert(Log2N >= 1 && Log2N < 31);
    assert(Direction == kFFTDirection_Forward || Direction == kFFTDirection_Inverse);
    const size_t points = size_t{1} << Log2N;
    const size_t half = points / 2;
    double* re = C->realp;
    double* im = C->imagp;

    // Twiddles e^(2 pi i m / N) for every residue m, computed once in long
    // double; the exponent j*n is reduced modulo N so large products lose
    // nothing.
    std::vector<long double> cosTable(points);
    std::vector<long double> sinTable(points);
    const long double step =
        2.0L * std::numbers::pi_v<long double> / static_cast<long double>(points);
    for (size_t m = 0; m < points; ++m) {
        cosTable[m] = std::cos(step * static_cast<long double>(m));
        sinTable[m] = std::sin(step * static_cast<long double>(m));
    }

    if (Direction == kFFTDirection_Forward) {
        std::vector<double> x(points);
        for (size_t j = 0; j < half; ++j) {
            x[2 * j] = re[j];
            x[2 * j + 1] = im[j];
        }
        std::vector<long double> outRe(half + 1);
        std::vector<long double> outIm(half + 1);
        for (size_t j = 0; j <= half; ++j) {
            long double sr = 0.0L;
            long double si = 0.0L;
            for (size_t n = 0; n < points; ++n) {
                const size_t m = (j * n) % points;
                sr += x[n] * cosTable[m];
                si -= x[n] * sinTable[m];
            }
            outRe[j] = sr;
            outIm[j] = si;
        }
        re[0] = static_cast<double>(2.0L * outRe[0]);
        im[0] = static_cast<double>(2.0L * outRe[half]);
        for (size_t j = 1; j < half; ++j) {
            re[j] = static_cast<double>(2.0L * outRe[j]);
            im[j] = static_cast<double>(2.0L * outIm[j]);
        }
        return;
    }

    // y[n] = Y[0] + (-1)^n Y[N/2] + 2 sum_{0<k<N/2} Re(Y[k] e^(2 pi i k n / N))
    std::vector<double> y(points);
    for (size_t n = 0; n < points; ++n) {
        long double sum = static_cast<long double>(re[0]);
        sum += (n % 2 == 0 ? 1.0L : -1.0L) * static_cast<long double>(im[0]);
        for (size_t k = 1; k < half; ++k) {
            const size_t m = (k * n) % points;
            sum += 2.0L * (re[k] * cosTable[m] - im[k] * sinTable[m]);
        }
        y[n] = static_cast<double>(sum);
    }
    for (size_t j = 0; j < half; ++j) {
        re[j] = y[2 * j];
        im[j] = y[2 * j + 1];
    }
}
