// Plain-loop versions of the facade's matrix product and real FFT, with the
// same contracts: slow, with nothing to go wrong, so tests can hold the fast
// versions against them.
#pragma once

#include "pf_vdsp.h"

// C (M x N) = A (M x P) * B (P x N), all row-major, by the triple loop.
void ref_mmulD(const double* A, const double* B, double* C, pf_Length M, pf_Length N, pf_Length P);
// Direct O(N^2) DFT in long double with the packing and scaling of
// vDSP_fft_zripD.
void ref_fft_zripD(const pf_SplitComplex* C, pf_Length Log2N, pf_FFTDirection Direction);
