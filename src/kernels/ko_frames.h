// One frame of the short-time Fourier transform and of its inverse. Frames
// of N points (a power of two) give N / 2 + 1 bins; the window is the square
// root of the full Blackman window, applied at analysis and at synthesis.
#pragma once

#include <vector>

#include "pf_vdsp.h"

// window (N) = square root of the full Blackman window; window[0] = 0.
void ko_sqrtBlackmanWindow(double* window, int N);

// What one thread needs for frames of N points: the windowed frame and its
// packed pair, and the transform's own buffers. Each thread of a team makes
// its own when the team starts (memory a worker allocates itself is faster
// to it: bench/NOTES.md); a failed allocation takes operator new's failure
// path, the tool's out-of-memory handler, so no transform runs without it.
struct ko_FrameScratch {
    std::vector<double> frame;  // 2N: the frame, then the packed pair
    pf_FFTScratch fft;
};
ko_FrameScratch ko_makeFrameScratch(pf_FFTSetup setup, int N);

// real/imag (N/2 + 1 each) = plain DFT of window * x[0 .. N-1], unnormalised;
// the imaginary parts of bins 0 and N/2 are 0.
void ko_frameSpectrum(pf_FFTSetup setup, const double* window, const double* x, int N,
                      ko_FrameScratch& scratch, double* real, double* imag);
// out (N, overwritten) = window * inverse DFT (scaled by 1/N) of one
// spectrum of N/2 + 1 bins; the imaginary parts of bins 0 and N/2 are not
// read. Overlap-adding these terms at hop N/4 gives 1.68 x the signal.
void ko_frameInverse(pf_FFTSetup setup, const double* window, const double* real,
                     const double* imag, int N, ko_FrameScratch& scratch, double* out);
