/*
 * Renders plan entries into samples by handing the transform, the model's factors and the chosen
 * basis to the rendering kernel. The first function is the second one run on the transform's own
 * thread count, so the work is written once.
 */
#include "pl_render.h"

#include "ko_render.h"

void pl_renderPlan(const pl_Transform& transform, const double* signal, size_t numSamples,
                   const pl_Model& model, const pl_Basis& basis, const uint64_t* basisIndex,
                   const uint64_t* activationIndex, size_t count, double* out,
                   const ko_Progress* progress) {
    pl_renderPlanOn(transform.threads, transform, signal, numSamples, model, basis, basisIndex,
                    activationIndex, count, out, progress);
}

void pl_renderPlanOn(int threads, const pl_Transform& transform, const double* signal,
                     size_t numSamples, const pl_Model& model, const pl_Basis& basis,
                     const uint64_t* basisIndex, const uint64_t* activationIndex, size_t count,
                     double* out, const ko_Progress* progress) {
    // The overlap-add sums overlapping frames into out, so whatever the caller left there has to
    // be zeroed over all numSamples first.
    ko_clear(out, numSamples, threads);
    ko_renderPlan(
        transform.setup.get(), signal, transform.FFTSize, model.numFrames, transform.hopSize,
        model.W.data(), model.H.data(), model.k, basis.W, basis.columns, basisIndex,
        activationIndex, static_cast<int>(count), threads, out,
        ko_OverlapAdd{static_cast<size_t>(transform.padding), numSamples, transform.normalise},
        progress);
}
