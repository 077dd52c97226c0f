// Internals of the factorisation, exposed for tests and benchmarks.
#pragma once

#include <cstddef>

// The multiplicative updates alone, from the W and H given (no start values,
// no ordering): iterations x (H update, then W update with the new H).
// Straightforward whole-matrix version with a numBins x numFrames work matrix.
void ko_klNMFUpdates_reference(const double* V, int numBins, int numFrames, int k, int iterations,
                               double* W, double* H);
// ko_initNMF, the reference updates, then ordering: ko_klNMF as first written.
void ko_klNMF_reference(const double* V, int numBins, int numFrames, int k, int iterations,
                        double* W, double* H);
