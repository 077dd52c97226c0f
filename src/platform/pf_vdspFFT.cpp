// Real radix-2 FFT of the vector facade on FFTW3, with the packed split layout
// and the factor 2 of the forward transform.
#include <fftw3.h>
#include <sys/resource.h>

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "pf_vdsp.h"

// One r2c and one c2r plan per size 2^1 .. 2^maxLog2n. The largest size is
// planned at once (a run uses only its own, and planning every size costs
// a short run dearly: bench/NOTES.md); a smaller size is planned on its
// first use, under the lock. Plans are only executed through the new-array interface on the
// caller's scratch, so a setup is shared by threads without locking once
// its plans exist.
struct OpaqueFFTSetupD {
    pf_Length maxLog2n = 0;
    std::vector<fftw_plan> forward;  // index k - 1 for 2^k points; null until planned
    std::vector<fftw_plan> inverse;
    std::mutex planning;
};

namespace {

constexpr pf_Length kMaxLog2n = 30;

inline std::ptrdiff_t at(size_t n, pf_Stride stride) {
    return static_cast<std::ptrdiff_t>(n) * static_cast<std::ptrdiff_t>(stride);
}

// Buffers for transforms of up to 2^k points.
pf_FFTScratch scratchFor(pf_Length k) {
    const size_t points = size_t{1} << k;
    return pf_FFTScratch{pf_allocAligned(points), pf_allocAligned(2 * (points / 2 + 1))};
}

// The forward and inverse plans of 2^k points on the given aligned buffers
// (FFTW_ESTIMATE chooses plans without timing them and without touching the
// buffers, so every run executes the same arithmetic and produces the same
// bytes). The planner is not called from another thread meanwhile.
// FFTW's planner is one for the process and not safe to call from two
// threads at once: setups made on two threads take turns at it.
std::mutex& plannerLock() {
    static std::mutex lock;
    return lock;
}

void destroyPlan(fftw_plan plan) {
    std::lock_guard<std::mutex> guard(plannerLock());
    fftw_destroy_plan(plan);
}

void planPoints(pf_Length k, double* real, fftw_complex* spectrum, fftw_plan* forward,
                fftw_plan* inverse) {
    std::lock_guard<std::mutex> guard(plannerLock());
    const int points = 1 << k;
    *forward = fftw_plan_dft_r2c_1d(points, real, spectrum, FFTW_ESTIMATE);
    *inverse = fftw_plan_dft_c2r_1d(points, spectrum, real, FFTW_ESTIMATE);
}

// Plans size 2^k of setup; the caller holds the setup's lock or is its only
// user.
bool planSize(pf_FFTSetup setup, pf_Length k, double* real, fftw_complex* spectrum) {
    planPoints(k, real, spectrum, &setup->forward[k - 1], &setup->inverse[k - 1]);
    return setup->forward[k - 1] != nullptr && setup->inverse[k - 1] != nullptr;
}

// One size planned on a thread of its own while the caller goes on
// (pf_planFFTAhead), taken by the next setup of that size. The planner is
// never called from two threads at once: a setup waits for the worker
// before planning anything.
struct PlannedAhead {
    std::mutex lock;
    std::thread worker;
    pf_Length log2n = 0;
    fftw_plan forward = nullptr;
    fftw_plan inverse = nullptr;
    // At exit, a worker still planning is waited for.
    ~PlannedAhead() {
        if (worker.joinable())
            worker.join();
    }
};

PlannedAhead& plannedAhead() {
    static PlannedAhead ahead;
    return ahead;
}

// Moves the plans of size 2^k made ahead into setup, once the worker is
// done; plans of another size are destroyed. False when none were made.
bool takePlannedAhead(pf_FFTSetup setup, pf_Length k) {
    PlannedAhead& ahead = plannedAhead();
    std::lock_guard<std::mutex> guard(ahead.lock);
    if (ahead.worker.joinable())
        ahead.worker.join();
    const bool taken = ahead.log2n == k && ahead.forward != nullptr && ahead.inverse != nullptr;
    if (taken) {
        setup->forward[k - 1] = ahead.forward;
        setup->inverse[k - 1] = ahead.inverse;
    } else {
        if (ahead.forward != nullptr)
            destroyPlan(ahead.forward);
        if (ahead.inverse != nullptr)
            destroyPlan(ahead.inverse);
    }
    ahead.forward = ahead.inverse = nullptr;
    ahead.log2n = 0;
    return taken;
}

}  // namespace

void pf_planFFTAhead(pf_Length Log2n) {
    if (Log2n == 0 || Log2n > kMaxLog2n)
        return;
    // Under an address-space limit the thread's stack and malloc arena (72
    // MB reserved) are worth more to the reading than the planning time the
    // thread saves (bench/NOTES.md).
    rlimit rl{};
    if (getrlimit(RLIMIT_AS, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
        return;
    PlannedAhead& ahead = plannedAhead();
    std::lock_guard<std::mutex> guard(ahead.lock);
    if (ahead.worker.joinable() || ahead.log2n != 0)
        return;
    ahead.log2n = Log2n;
    try {
        ahead.worker = std::thread([&ahead, Log2n] {
            // On buffers aligned like every scratch, as a setup plans.
            pf_FFTScratch planning = scratchFor(Log2n);
            planPoints(Log2n, planning.real.get(),
                       reinterpret_cast<fftw_complex*>(planning.spectrum.get()), &ahead.forward,
                       &ahead.inverse);
        });
    } catch (const std::system_error&) {
        // No thread to spare: the setup plans the size itself.
        ahead.log2n = 0;
    }
}

void pf_waitForPlansAhead() {
    PlannedAhead& ahead = plannedAhead();
    std::lock_guard<std::mutex> guard(ahead.lock);
    if (ahead.worker.joinable())
        ahead.worker.join();
}

pf_FFTSetup vDSP_create_fftsetupD(pf_Length Log2n, pf_FFTRadix Radix) {
    if (Radix != kFFTRadix2 || Log2n == 0 || Log2n > kMaxLog2n) {
        return nullptr;
    }
    auto* setup = new OpaqueFFTSetupD;
    setup->maxLog2n = Log2n;
    setup->forward.assign(Log2n, nullptr);
    setup->inverse.assign(Log2n, nullptr);
    if (takePlannedAhead(setup, Log2n))
        return setup;
    // Plans are made on buffers aligned like every scratch, so that they
    // may run on any of them.
    pf_FFTScratch planning = pf_makeFFTScratch(setup);
    if (!planSize(setup, Log2n, planning.real.get(),
                  reinterpret_cast<fftw_complex*>(planning.spectrum.get()))) {
        vDSP_destroy_fftsetupD(setup);
        return nullptr;
    }
    return setup;
}

void vDSP_destroy_fftsetupD(pf_FFTSetup Setup) {
    if (Setup == nullptr) {
        return;
    }
    for (fftw_plan p : Setup->forward) {
        if (p != nullptr)
            destroyPlan(p);
    }
    for (fftw_plan p : Setup->inverse) {
        if (p != nullptr)
            destroyPlan(p);
    }
    delete Setup;
}

void vDSP_ctozD(const pf_Complex* C, pf_Stride IC, const pf_SplitComplex* Z, pf_Stride IZ,
                pf_Length N) {
    const auto* x = reinterpret_cast<const double*>(C);
    double* re = Z->realp;
    double* im = Z->imagp;
    for (pf_Length j = 0; j < N; ++j) {
        re[at(j, IZ)] = x[at(j, IC)];
        im[at(j, IZ)] = x[at(j, IC) + 1];
    }
}

void vDSP_ztocD(const pf_SplitComplex* Z, pf_Stride IZ, pf_Complex* C, pf_Stride IC, pf_Length N) {
    auto* x = reinterpret_cast<double*>(C);
    const double* re = Z->realp;
    const double* im = Z->imagp;
    for (pf_Length j = 0; j < N; ++j) {
        x[at(j, IC)] = re[at(j, IZ)];
        x[at(j, IC) + 1] = im[at(j, IZ)];
    }
}

void pf_AlignedFree::operator()(double* p) const {
    ::operator delete[](p, std::align_val_t{64});
}

void pf_OptionalFree::operator()(double* p) const {
    std::free(p);
}

pf_OptionalDoubles pf_tryAllocAligned(size_t n) {
    void* p = nullptr;
    if (n > SIZE_MAX / sizeof(double) ||
        posix_memalign(&p, 64, std::max<size_t>(n, 1) * sizeof(double)) != 0)
        return pf_OptionalDoubles();
    return pf_OptionalDoubles(static_cast<double*>(p));
}

pf_AlignedDoubles pf_allocAligned(size_t n) {
    return pf_AlignedDoubles(
        static_cast<double*>(::operator new[](n * sizeof(double), std::align_val_t{64})));
}

pf_FFTScratch pf_makeFFTScratch(pf_FFTSetup Setup) {
    return scratchFor(Setup->maxLog2n);
}

void vDSP_fft_zripD(pf_FFTSetup Setup, const pf_SplitComplex* C, pf_Stride IC, pf_Length Log2N,
                    pf_FFTDirection Direction) {
    pf_FFTScratch scratch = pf_makeFFTScratch(Setup);
    pf_fftZripD(Setup, scratch, C, IC, Log2N, Direction);
}

void pf_fftZripD(pf_FFTSetup Setup, pf_FFTScratch& scratch, const pf_SplitComplex* C, pf_Stride IC,
                 pf_Length Log2N, pf_FFTDirection Direction) {
    assert(Setup != nullptr && Log2N >= 1 && Log2N <= Setup->maxLog2n);
    assert(Direction == kFFTDirection_Forward || Direction == kFFTDirection_Inverse);
    const size_t points = size_t{1} << Log2N;
    const size_t half = points / 2;
    double* re = C->realp;
    double* im = C->imagp;
    double* x = scratch.real.get();
    auto* X = reinterpret_cast<fftw_complex*>(scratch.spectrum.get());
    if (Log2N < Setup->maxLog2n) {
        // FFTW plans every power of two; a size it cannot plan is a broken
        // library, never a value to carry on with.
        std::lock_guard<std::mutex> lock(Setup->planning);
        if (Setup->forward[Log2N - 1] == nullptr && !planSize(Setup, Log2N, x, X))
            std::abort();
    }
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

void pf_fftInverseInScratch(pf_FFTSetup Setup, pf_FFTScratch& scratch, pf_Length Log2N) {
    assert(Setup != nullptr && Log2N >= 1 && Log2N <= Setup->maxLog2n);
    double* x = scratch.real.get();
    auto* X = reinterpret_cast<fftw_complex*>(scratch.spectrum.get());
    if (Log2N < Setup->maxLog2n) {
        std::lock_guard<std::mutex> lock(Setup->planning);
        if (Setup->forward[Log2N - 1] == nullptr && !planSize(Setup, Log2N, x, X))
            std::abort();
    }
    fftw_execute_dft_c2r(Setup->inverse[Log2N - 1], X, x);
}
