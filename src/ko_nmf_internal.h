// Internals of the factorisation, exposed for tests and benchmarks.
#pragma once

#include <cstddef>

// Block sizes of the fused updates. The H update runs over blocks of
// hFrames frames (one block per task), each walking the bins in chunks of
// about hBins (the bins split evenly); the W update runs over blocks of
// wBins bins, each walking the frames in chunks of about wFrames. They fix
// every summation order, so they must never depend on the thread count.
struct ko_NMFBlocks {
    size_t hFrames;
    size_t hBins;
    size_t wBins;
    size_t wFrames;
};
ko_NMFBlocks ko_defaultNMFBlocks();

// Fused updates: the same iterations as ko_klNMFUpdates_reference, with the
// model and ratio formed tile by tile and never stored whole. Spread over the
// OpenMP threads; the result does not depend on their number.
void ko_klNMFUpdates(const double* V, int numBins, int numFrames, int k, int iterations, double* W,
                     double* H, const ko_NMFBlocks& blocks);

// The same with V in frame blocks when frameBlock > 0: block f holds frames
// [f * frameBlock, ...) of every bin, bin after bin, so value (b, t) sits at
// f * frameBlock * numBins + b * width + t - f * frameBlock, width being the
// block's frame count (frameBlock, less for the last). Every product and
// quotient is the one of the row-major layout. 0 is row-major.
void ko_klNMFUpdates(const double* V, size_t frameBlock, int numBins, int numFrames, int k,
                     int iterations, double* W, double* H, const ko_NMFBlocks& blocks);
// ko_klNMF of V in frame blocks of the default H block width.
void ko_klNMFFrameBlocked(const double* V, int numBins, int numFrames, int k, int iterations,
                          double* W, double* H);

// The multiplicative updates alone, from the W and H given (no start values,
// no ordering): iterations x (H update, then W update with the new H).
// Straightforward whole-matrix version with a numBins x numFrames work matrix.
void ko_klNMFUpdates_reference(const double* V, int numBins, int numFrames, int k, int iterations,
                               double* W, double* H);
// ko_initNMF, the reference updates, then ordering: ko_klNMF as first written.
void ko_klNMF_reference(const double* V, int numBins, int numFrames, int k, int iterations,
                        double* W, double* H);
