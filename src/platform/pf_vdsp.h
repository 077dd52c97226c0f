// Vector, matrix and FFT primitives on arrays of doubles: the one facade the
// kernels call for numeric work.
//
// Every array operand of the vDSP_ routines is followed by its stride (in
// elements). Counts are unsigned 64-bit. Element-wise results may overwrite
// an input; matrix operands are row-major and never overlap. Products sit on
// CBLAS (OpenBLAS, one thread per product: pf_products.h), transforms on
// FFTW; plain-loop versions for tests live in the reference library. The
// routines at the end are not on the tool's path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

using pf_Length = uint64_t;
using pf_Stride = int64_t;

// A complex vector held as two real arrays.
struct pf_SplitComplex {
    double* realp;
    double* imagp;
};

// One interleaved complex value; a real array of 2N doubles reads as N of them.
struct pf_Complex {
    double real;
    double imag;
};

// Twiddle tables and plans for real transforms of up to 2^log2n points.
struct OpaqueFFTSetupD;
using pf_FFTSetup = OpaqueFFTSetupD*;

using pf_FFTRadix = int;
inline constexpr pf_FFTRadix kFFTRadix2 = 0;

using pf_FFTDirection = int;
inline constexpr pf_FFTDirection kFFTDirection_Forward = 1;
inline constexpr pf_FFTDirection kFFTDirection_Inverse = -1;

// C[n] = A[n] * B[n]
void vDSP_vmulD(const double* A, pf_Stride IA, const double* B, pf_Stride IB, double* C,
                pf_Stride IC, pf_Length N);
// C[n] = A[n] * *s
void vDSP_vsmulD(const double* A, pf_Stride IA, const double* s, double* C, pf_Stride IC,
                 pf_Length N);
// C[n] = A[n] / *s
void vDSP_vsdivD(const double* A, pf_Stride IA, const double* s, double* C, pf_Stride IC,
                 pf_Length N);
// C[n] = sqrt(A[n]^2 + B[n]^2)
void vDSP_vdistD(const double* A, pf_Stride IA, const double* B, pf_Stride IB, double* C,
                 pf_Stride IC, pf_Length N);
// C[n] = *s
void vDSP_vfillD(const double* s, double* C, pf_Stride IC, pf_Length N);
// C[n] = *a + n * *b
void vDSP_vrampD(const double* a, const double* b, double* C, pf_Stride IC, pf_Length N);

// *C = sum of A[n]^2 (0 for N = 0)
void vDSP_svesqD(const double* A, pf_Stride IA, double* C, pf_Length N);
// *C = sum of A[n] / N
void vDSP_meanvD(const double* A, pf_Stride IA, double* C, pf_Length N);
// *C = max of |A[n]| (0 for N = 0)
void vDSP_maxmgvD(const double* A, pf_Stride IA, double* C, pf_Length N);
// *C = max of A[n], *I = lowest n holding it (as an element index times IA).
// A NaN never wins against a number.
void vDSP_maxviD(const double* A, pf_Stride IA, double* C, pf_Length* I, pf_Length N);

// Reorders I (filled by the caller with indices into C) so that C[I[0]],
// C[I[1]], ... ascend for Order 1 and descend for Order -1. Stable: equal keys
// keep the order they had in I. NaN keys go after every number in both
// orders. C is unchanged; List_of_Lengths is unused and may be null.
void vDSP_vsortiD(const double* C, pf_Length* I, pf_Length* List_of_Lengths, pf_Length N,
                  int Order);

// C (M x N) = A (M x P) * B (P x N), all row-major.
void vDSP_mmulD(const double* A, pf_Stride IA, const double* B, pf_Stride IB, double* C,
                pf_Stride IC, pf_Length M, pf_Length N, pf_Length P);
// C (m x n, row stride ldc) = alpha op(A) op(B) + beta C, all row-major:
// op(A) is m x kk (A, or the transpose of A when transA), op(B) is kk x n.
// With beta = 0 what C held is never read. Sizes must fit an int (the
// BLAS's own type). Safe to call from several threads at once; each product
// runs on the calling thread alone, with the kernel set pf_products.h chose.
void pf_gemm(bool transA, bool transB, size_t m, size_t n, size_t kk, double alpha, const double* A,
             size_t lda, const double* B, size_t ldb, double beta, double* C, size_t ldc);

// Copies N rows of M values: row j from A + j*TA to C + j*TC.
void vDSP_mmovD(const double* A, double* C, pf_Length M, pf_Length N, pf_Length TA, pf_Length TC);

// C[n] = 0.42 - 0.5 cos(2 pi n / N) + 0.08 cos(4 pi n / N), n = 0 .. N-1, for
// Flag 0 (the full window). C[0] is exactly 0 and no value is negative.
void vDSP_blkman_windowD(double* C, pf_Length N, int Flag);

// Setup for real radix-2 transforms of 2^k points, 1 <= k <= Log2n. Returns
// null when it cannot be made. One setup may be used by several threads at
// once, each on its own data.
pf_FFTSetup vDSP_create_fftsetupD(pf_Length Log2n, pf_FFTRadix Radix);
void vDSP_destroy_fftsetupD(pf_FFTSetup Setup);
// Starts planning transforms of 2^Log2n points on a thread of its own, for
// the next setup of that size to take (planning takes time the caller can
// spend reading its input). A setup of another size
// discards them; the plans are those the setup would make itself. Does
// nothing when a thread cannot be started or planning ahead has begun.
void pf_planFFTAhead(pf_Length Log2n);
// Waits until planning ahead, if begun, is done (its plans stay for the next
// setup of their size): no thread of it outlives the caller's work.
void pf_waitForPlansAhead();

// With x the doubles of C: Z.realp[j*IZ] = x[j*IC], Z.imagp[j*IZ] = x[j*IC + 1]
// for j < N. IC counts doubles: 2 for a plain real array of 2N values.
void vDSP_ctozD(const pf_Complex* C, pf_Stride IC, const pf_SplitComplex* Z, pf_Stride IZ,
                pf_Length N);
// The reverse of vDSP_ctozD.
void vDSP_ztocD(const pf_SplitComplex* Z, pf_Stride IZ, pf_Complex* C, pf_Stride IC, pf_Length N);

// Names the numeric backends as this process runs them: the BLAS version and
// the kernel set it picked for this CPU, the FFT library's version, and
// whether the wider-vector clones run. Two runs whose backends carry the same
// name round alike, so their output bytes agree.
const char* pf_numericBackend();

struct pf_AlignedFree {
    void operator()(double* p) const;
};
using pf_AlignedDoubles = std::unique_ptr<double[], pf_AlignedFree>;
// n uninitialised doubles on a 64-byte boundary. A failed allocation takes
// operator new's failure path (the tool's out-of-memory handler).
pf_AlignedDoubles pf_allocAligned(size_t n);

struct pf_OptionalFree {
    void operator()(double* p) const;
};
using pf_OptionalDoubles = std::unique_ptr<double[], pf_OptionalFree>;
// The same for memory a caller can do without: null where it cannot be had
// (an address-space limit, say), never the out-of-memory handler.
pf_OptionalDoubles pf_tryAllocAligned(size_t n);

// What one thread needs to run transforms on a setup: the FFT library's
// aligned buffers for the setup's largest size. Made before a thread's
// transforms (and never by a transform), through operator new, so a
// transform can neither allocate nor fail.
struct pf_FFTScratch {
    pf_AlignedDoubles real;      // 2^Log2n reals
    pf_AlignedDoubles spectrum;  // 2^(Log2n - 1) + 1 complex values, interleaved
};
pf_FFTScratch pf_makeFFTScratch(pf_FFTSetup Setup);
// In-place real FFT of N = 2^Log2N points on the packed pair C (N/2 values in
// each array), on the caller's scratch, which one thread uses at a time.
// Forward: C holds x packed by vDSP_ctozD; afterwards realp[0] = 2 X[0],
//   imagp[0] = 2 X[N/2], realp[j] + i imagp[j] = 2 X[j] for 0 < j < N/2, with
//   X[j] = sum_n x[n] e^(-2 pi i j n / N). Note the factor 2.
// Inverse: C holds Y as realp[0] = Y[0], imagp[0] = Y[N/2], realp[j] + i
//   imagp[j] = Y[j]; afterwards C holds, packed as x, y[n] = sum over all N
//   bins of Y[j] e^(2 pi i j n / N) with Y[N-j] = conj(Y[j]): y = N x when Y =
//   X. Not scaled.
void pf_fftZripD(pf_FFTSetup Setup, pf_FFTScratch& scratch, const pf_SplitComplex* C, pf_Stride IC,
                 pf_Length Log2N, pf_FFTDirection Direction);

// The inverse of pf_fftZripD on the scratch's own arrays, without the
// packing: scratch.spectrum holds Y[0 .. N/2] interleaved (the imaginary
// parts of bins 0 and N/2 must be 0) and is overwritten; afterwards
// scratch.real holds y, N values, as pf_fftZripD's inverse gives them for
// the same Y (the same bits).
void pf_fftInverseInScratch(pf_FFTSetup Setup, pf_FFTScratch& scratch, pf_Length Log2N);

// ---- Not on the tool's path ----------------------------------------------
// The rest of the routine set, for other callers of the facade (ko_euclNMF,
// the reference versions, the tests): the tool's kernels fuse these
// element-wise steps and products into their own loops, and run every
// transform on a scratch of their own.

// C[n] = A[n] + B[n]
void vDSP_vaddD(const double* A, pf_Stride IA, const double* B, pf_Stride IB, double* C,
                pf_Stride IC, pf_Length N);
// C[n] = A[n] / B[n]. Note the order: the divisor B comes first.
void vDSP_vdivD(const double* B, pf_Stride IB, const double* A, pf_Stride IA, double* C,
                pf_Stride IC, pf_Length N);
// C[n] = A[n] + *s
void vDSP_vsaddD(const double* A, pf_Stride IA, const double* s, double* C, pf_Stride IC,
                 pf_Length N);
// C (M x N) = transpose of A (N x M).
void vDSP_mtransD(const double* A, pf_Stride IA, double* C, pf_Stride IC, pf_Length M, pf_Length N);
// pf_fftZripD on a scratch of its own, made for the call.
void vDSP_fft_zripD(pf_FFTSetup Setup, const pf_SplitComplex* C, pf_Stride IC, pf_Length Log2N,
                    pf_FFTDirection Direction);
