// Soft-mask resynthesis of a recombination plan, streamed frame by frame on
// a team of threads: the model, the planned sum, the mask and the masked
// inverse are formed a block of frames at a time and overlap-added, so no
// spectrogram-sized buffer exists.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ko_progress.h"
#include "platform/vdsp.h"

// Added to the model before it divides: keeps the mask finite where the
// model vanishes.
inline constexpr double kMaskFloor = 0.1;

// Sets n values to 0 on a team of threads: a large fresh buffer costs more
// to clear (its pages are first touched here) than to fill.
void ko_clear(double* values, size_t n, int threads);

// Doubles of scratch ko_renderPlan takes for transforms of N points on the
// given number of threads.
uint64_t ko_renderScratch(int N, int threads);

// Adds into output the soft-mask resynthesis of a plan: the spectrogram sum
// over i < planSize of column basisIndex[i] of basis (numBins x
// basisColumns, numBins = N / 2 + 1) times row activationIndex[i] of H (k x
// numFrames), divided by (W * H + kMaskFloor) with W numBins x k, applied to
// the DFT of each windowed frame of signal (frame t at t * hopSize) and
// overlap-added through the same window. Equals the whole-matrix resynthesis
// up to the summation order of the products. A plan of one entry renders
// one component. The result does not depend on threads. progress (may be
// null) hears of the frames done, a group of frames at a time.
void ko_renderPlan(FFTSetupD setup, const double* signal, int N, int numFrames, int hopSize,
                   const double* W, const double* H, int k, const double* basis, int basisColumns,
                   const uint64_t* basisIndex, const uint64_t* activationIndex, int planSize,
                   int threads, double* output, const ko_Progress* progress = nullptr);
