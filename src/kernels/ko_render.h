// Soft-mask resynthesis of a recombination plan, streamed frame by frame on
// a team of threads: the model, the planned sum, the mask and the masked
// inverse are formed a block of frames at a time and overlap-added, so no
// spectrogram-sized buffer exists.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ko_progress.h"
#include "pf_vdsp.h"

// Added to the model before it divides: keeps the mask finite where the
// model vanishes.
inline constexpr double kMaskFloor = 0.1;

// Sets n values to 0 on a team of threads: a large fresh buffer costs more
// to clear (its pages are first touched here) than to fill.
void ko_clear(double* values, size_t n, int threads);

// Doubles of scratch ko_renderPlan takes for transforms of N points on the
// given number of threads.
uint64_t ko_renderScratch(int N, int threads);

// With normalise, where the summed squared windows over a sample fall below
// this fraction of their average (the window's squared sum over the hop),
// the sample is divided by that floor instead: at a frame train's unpadded
// ends and at small overlaps a masked frame's edges would otherwise be
// raised without bound.
inline constexpr double kOlaFloor = 0.1;

// Which samples of the overlap-add ko_renderPlan stores, and how. The whole
// overlap-add runs from 0 (frame t starts at t * hopSize) to (numFrames - 1)
// * hopSize + N; output[i] takes its sample first + i, for i < count (cut to
// that end). With normalise each stored sample is then divided by the sum of
// the squared windows of the frames over it (synthesis window times analysis
// window), or by kOlaFloor times their average where that sum is smaller.
struct ko_OverlapAdd {
    size_t first = 0;
    size_t count = SIZE_MAX;
    bool normalise = false;
};

// Adds into output the soft-mask resynthesis of a plan: the spectrogram sum
// over i < planSize of column basisIndex[i] of basis (numBins x
// basisColumns, numBins = N / 2 + 1) times row activationIndex[i] of H (k x
// numFrames), divided by (W * H + kMaskFloor) with W numBins x k, applied to
// the DFT of each windowed frame of signal (frame t at t * hopSize) and
// overlap-added through the same window, stored as overlapAdd says (with
// normalise the stored samples are divided after the adding: pass zeros).
// Equals the whole-matrix resynthesis up to the summation order of the
// products. A plan of one entry renders one component. The result does not
// depend on threads. progress (may be null) hears of the frames done, a
// group of frames at a time.
void ko_renderPlan(pf_FFTSetup setup, const double* signal, int N, int numFrames, int hopSize,
                   const double* W, const double* H, int k, const double* basis, int basisColumns,
                   const uint64_t* basisIndex, const uint64_t* activationIndex, int planSize,
                   int threads, double* output, const ko_OverlapAdd& overlapAdd = {},
                   const ko_Progress* progress = nullptr);

// Doubles of scratch ko_renderComponents takes for count components.
uint64_t ko_componentsScratch(int N, int threads, int count);
// Renders count components alone, component components[i] (column of W
// with row of H) into outputs[i] (cleared before): each the bytes
// ko_renderPlan gives for a plan of that one pair, in one pass over the
// frames, whose spectra and model are made once for all of them.
void ko_renderComponents(pf_FFTSetup setup, const double* signal, int N, int numFrames, int hopSize,
                         const double* W, const double* H, int k, const uint64_t* components,
                         int count, int threads, double* const* outputs,
                         const ko_OverlapAdd& overlapAdd = {});

// Receives the next count samples of component `component` (in order,
// from the first stored sample on), one array per half; false: no more of
// that component (it is rendered no further). Called on the team's
// threads, for each component on one thread at a time.
using ko_ComponentSink = bool (*)(void* context, size_t component, const double* const* halves,
                                  size_t count);
// Every component c < k rendered alone, the same samples ko_renderComponents
// stores for it (the same bits), handed to sink a stretch of frames at a
// time as they are complete: each half h (a channel: signals[h] through
// W[h], numBins x k, and H[h], k x numFrames) of component c as one more
// array of the call. Each frame's spectrum and model are made once for all
// components; no output-sized buffer exists. hopSize >= 1. progress (may be
// null) hears of the frames done.
void ko_streamComponents(pf_FFTSetup setup, int N, int numFrames, int hopSize, int halves,
                         const double* const* signals, const double* const* W,
                         const double* const* H, int k, int threads,
                         const ko_OverlapAdd& overlapAdd, ko_ComponentSink sink, void* context,
                         const ko_Progress* progress = nullptr);

// The sum of window[n - t * hopSize]^2 over the frames t < numFrames that
// cover sample n of an overlap-add (window of N points, hopSize >= 1),
// summed from the latest frame to the earliest.
double ko_windowSquareSum(const double* window, int N, int hopSize, int numFrames, size_t n);
