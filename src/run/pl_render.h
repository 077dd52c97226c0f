// Rendering a plan of a channel into a signal.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ko_progress.h"
#include "pl_analysis.h"
#include "pl_model.h"

// The shapes a plan's basisIndex counts: the source's W or the target's.
struct pl_Basis {
    const double* W;  // numBins x columns
    int columns;
};

// out (numSamples, overwritten) = the soft-mask resynthesis of count plan
// entries (column basisIndex[i] of basis times row activationIndex[i] of
// the model's H), masked against the model's W * H and applied to the
// transform of signal, the channel the model was analysed from. A plan of
// one entry renders one component. With a padded transform, signal holds
// transform.padding zeros before its numSamples samples and out leaves them
// out; with normalise the overlap-add is divided by its window sums.
// progress (may be null) hears of the frames rendered.
void pl_renderPlan(const pl_Transform& transform, const double* signal, size_t numSamples,
                   const pl_Model& model, const pl_Basis& basis, const uint64_t* basisIndex,
                   const uint64_t* activationIndex, size_t count, double* out,
                   const ko_Progress* progress = nullptr);
// pl_renderPlan on `threads` of the run's threads (1: on the calling
// thread alone, so that several renders can run at once); the same values.
void pl_renderPlanOn(int threads, const pl_Transform& transform, const double* signal,
                     size_t numSamples, const pl_Model& model, const pl_Basis& basis,
                     const uint64_t* basisIndex, const uint64_t* activationIndex, size_t count,
                     double* out, const ko_Progress* progress = nullptr);
