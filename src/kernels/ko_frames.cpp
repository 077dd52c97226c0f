// One frame of the short-time transform and of its inverse, for callers that
// stream frames instead of holding whole spectrograms.
#include <cmath>
#include <cstddef>

#include "ko_frames.h"

void ko_sqrtBlackmanWindow(double* window, int N) {
    // The Blackman window is exactly 0 at n = 0 and never negative, so every
    // root is a number.
    vDSP_blkman_windowD(window, static_cast<pf_Length>(N), 0);
    for (int n = 0; n < N; ++n)
        window[n] = std::sqrt(window[n]);
}

ko_FrameScratch ko_makeFrameScratch(pf_FFTSetup setup, int N) {
    return ko_FrameScratch{std::vector<double>(2 * static_cast<size_t>(N)),
                           pf_makeFFTScratch(setup)};
}

void ko_frameSpectrum(pf_FFTSetup setup, const double* window, const double* x, int N,
                      ko_FrameScratch& scratch, double* real, double* imag) {
    const size_t length = static_cast<size_t>(N);
    const size_t half = length / 2;
    double* frame = scratch.frame.data();
    pf_SplitComplex packed{frame + length, frame + length + half};
    vDSP_vmulD(window, 1, x, 1, frame, 1, length);
    vDSP_ctozD(reinterpret_cast<const pf_Complex*>(frame), 2, &packed, 1, half);
    pf_fftZripD(setup, scratch.fft, &packed, 1,
                static_cast<pf_Length>(std::log2(static_cast<double>(N))), kFFTDirection_Forward);
    // The halving undoes the factor 2 of the packed forward transform.
    real[0] = 0.5 * packed.realp[0];
    imag[0] = 0.0;
    for (size_t b = 1; b < half; ++b) {
        real[b] = 0.5 * packed.realp[b];
        imag[b] = 0.5 * packed.imagp[b];
    }
    real[half] = 0.5 * packed.imagp[0];
    imag[half] = 0.0;
}

void ko_frameInverse(pf_FFTSetup setup, const double* window, const double* real,
                     const double* imag, int N, ko_FrameScratch& scratch, double* out) {
    const size_t length = static_cast<size_t>(N);
    const size_t half = length / 2;
    double* frame = scratch.frame.data();
    pf_SplitComplex packed{frame + length, frame + length + half};
    // The imaginary parts of the DC and Nyquist bins are never read.
    packed.realp[0] = real[0];
    packed.imagp[0] = real[half];
    for (size_t b = 1; b < half; ++b) {
        packed.realp[b] = real[b];
        packed.imagp[b] = imag[b];
    }
    pf_fftZripD(setup, scratch.fft, &packed, 1,
                static_cast<pf_Length>(std::log2(static_cast<double>(N))), kFFTDirection_Inverse);
    vDSP_ztocD(&packed, 1, reinterpret_cast<pf_Complex*>(frame), 2, half);
    const double scale = 1.0 / static_cast<double>(N);
    vDSP_vsmulD(frame, 1, &scale, frame, 1, length);
    for (size_t n = 0; n < length; ++n)
        out[n] = window[n] * frame[n];
}
