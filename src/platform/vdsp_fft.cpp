// Real radix-2 FFT of the vector facade on FFTW3, with the packed split layout
// and the factor 2 of the forward transform.
#include <fftw3.h>

#include <cassert>
#include <cstddef>
#include <vector>

#include "platform/vdsp.h"

// One r2c and one c2r plan per size 2^1 .. 2^maxLog2n, made once. Plans are
// only executed through the new-array interface on per-thread scratch, so a
// setup is shared by threads without locking.
struct OpaqueFFTSetupD {
    vDSP_Length maxLog2n = 0;
    std::vector<fftw_plan> forward;  // index k - 1 for 2^k points
    std::vector<fftw_plan> inverse;
};

namespace {

constexpr vDSP_Length kMaxLog2n = 30;

// Scratch of one thread: N reals and N/2 + 1 complex values for the largest
// size used so far. fftw_malloc gives the alignment the plans were made with.
struct FFTScratch {
    double* real = nullptr;
    fftw_complex* spectrum = nullptr;
    size_t capacity = 0;  // in points

    FFTScratch() = default;
    FFTScratch(const FFTScratch&) = delete;
    FFTScratch& operator=(const FFTScratch&) = delete;
    ~FFTScratch() { release(); }

    void release() {
        fftw_free(real);
        fftw_free(spectrum);
        real = nullptr;
        spectrum = nullptr;
        capacity = 0;
    }

    bool reserve(size_t points) {
        if (points <= capacity) {
            return true;
        }
        release();
        real = fftw_alloc_real(points);
        spectrum = fftw_alloc_complex(points / 2 + 1);
        if (real == nullptr || spectrum == nullptr) {
            release();
            return false;
        }
        capacity = points;
        return true;
    }
};

FFTScratch& threadScratch() {
    thread_local FFTScratch scratch;
    return scratch;
}

inline std::ptrdiff_t at(size_t n, vDSP_Stride stride) {
    return static_cast<std::ptrdiff_t>(n) * static_cast<std::ptrdiff_t>(stride);
}

}  // namespace

FFTSetupD vDSP_create_fftsetupD(vDSP_Length Log2n, FFTRadix Radix) {
    if (Radix != kFFTRadix2 || Log2n == 0 || Log2n > kMaxLog2n) {
        return nullptr;
    }
    auto* setup = new OpaqueFFTSetupD;
    setup->maxLog2n = Log2n;
    const size_t maxPoints = size_t{1} << Log2n;
    double* real = fftw_alloc_real(maxPoints);
    fftw_complex* spectrum = fftw_alloc_complex(maxPoints / 2 + 1);
    bool ok = real != nullptr && spectrum != nullptr;
    // FFTW_ESTIMATE chooses plans without timing them, so every run executes
    // the same arithmetic and produces the same bytes.
    for (vDSP_Length k = 1; ok && k <= Log2n; ++k) {
        const int points = 1 << k;
        fftw_plan f = fftw_plan_dft_r2c_1d(points, real, spectrum, FFTW_ESTIMATE);
        fftw_plan b = fftw_plan_dft_c2r_1d(points, spectrum, real, FFTW_ESTIMATE);
        if (f != nullptr) {
            setup->forward.push_back(f);
        }
        if (b != nullptr) {
            setup->inverse.push_back(b);
        }
        ok = f != nullptr && b != nullptr;
    }
    fftw_free(real);
    fftw_free(spectrum);
    if (!ok) {
        vDSP_destroy_fftsetupD(setup);
        return nullptr;
    }
    return setup;
}

void vDSP_destroy_fftsetupD(FFTSetupD Setup) {
    if (Setup == nullptr) {
        return;
    }
    for (fftw_plan p : Setup->forward) {
        fftw_destroy_plan(p);
    }
    for (fftw_plan p : Setup->inverse) {
        fftw_destroy_plan(p);
    }
    delete Setup;
}

void vDSP_ctozD(const DSPDoubleComplex* C, vDSP_Stride IC, const DSPDoubleSplitComplex* Z,
                vDSP_Stride IZ, vDSP_Length N) {
    const auto* x = reinterpret_cast<const double*>(C);
    double* re = Z->realp;
    double* im = Z->imagp;
    for (vDSP_Length j = 0; j < N; ++j) {
        re[at(j, IZ)] = x[at(j, IC)];
        im[at(j, IZ)] = x[at(j, IC) + 1];
    }
}

void vDSP_ztocD(const DSPDoubleSplitComplex* Z, vDSP_Stride IZ, DSPDoubleComplex* C, vDSP_Stride IC,
                vDSP_Length N) {
    auto* x = reinterpret_cast<double*>(C);
    const double* re = Z->realp;
    const double* im = Z->imagp;
    for (vDSP_Length j = 0; j < N; ++j) {
        x[at(j, IC)] = re[at(j, IZ)];
        x[at(j, IC) + 1] = im[at(j, IZ)];
    }
}

void vDSP_fft_zripD(FFTSetupD Setup, const DSPDoubleSplitComplex* C, vDSP_Stride IC,
                    vDSP_Length Log2N, FFTDirection Direction) {
    assert(Setup != nullptr && Log2N >= 1 && Log2N <= Setup->maxLog2n);
    assert(Direction == kFFTDirection_Forward || Direction == kFFTDirection_Inverse);
    if (Setup == nullptr || Log2N < 1 || Log2N > Setup->maxLog2n) {
        return;
    }
    const size_t points = size_t{1} << Log2N;
    const size_t half = points / 2;
    FFTScratch& scratch = threadScratch();
    if (!scratch.reserve(size_t{1} << Setup->maxLog2n)) {
        return;
    }
    double* re = C->realp;
    double* im = C->imagp;
    double* x = scratch.real;
    fftw_complex* X = scratch.spectrum;

    if (Direction == kFFTDirection_Forward) {
        for (size_t j = 0; j < half; ++j) {
            x[2 * j] = re[at(j, IC)];
            x[2 * j + 1] = im[at(j, IC)];
        }
        fftw_execute_dft_r2c(Setup->forward[Log2N - 1], x, X);
        re[0] = 2.0 * X[0][0];
        im[0] = 2.0 * X[half][0];
        for (size_t j = 1; j < half; ++j) {
            re[at(j, IC)] = 2.0 * X[j][0];
            im[at(j, IC)] = 2.0 * X[j][1];
        }
    } else {
        X[0][0] = re[0];
        X[0][1] = 0.0;
        X[half][0] = im[0];
        X[half][1] = 0.0;
        for (size_t j = 1; j < half; ++j) {
            X[j][0] = re[at(j, IC)];
            X[j][1] = im[at(j, IC)];
        }
        fftw_execute_dft_c2r(Setup->inverse[Log2N - 1], X, x);
        for (size_t j = 0; j < half; ++j) {
            re[at(j, IC)] = x[2 * j];
            im[at(j, IC)] = x[2 * j + 1];
        }
    }
}
