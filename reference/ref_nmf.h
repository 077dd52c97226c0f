// Whole-matrix Kullback-Leibler factorisation, V row-major (numBins x
// numFrames), W numBins x k, H k x numFrames.
#pragma once

#include "pf_random.h"

// The multiplicative updates alone, from the W and H given (no start values,
// no ordering): iterations x (H update, then W update with the new H), with
// a numBins x numFrames work matrix.
void ref_klNMFUpdates(const double* V, int numBins, int numFrames, int k, int iterations, double* W,
                      double* H);
// Start values, the updates above, then ordering by H-row energy.
void ref_klNMF(const double* V, int numBins, int numFrames, int k, int iterations, pf_Random& rng,
               double* W, double* H);
