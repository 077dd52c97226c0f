/*
 * Turns channel signals into factorised models using one shared transform. pl_setUpTransform
 * prepares that transform first; pl_startChannel then sizes a model and draws its start values,
 * and pl_finishChannels computes the spectrograms, runs the updates as one batch and orders the
 * components. Random numbers are consumed only in the start step, so the order of those calls
 * fixes which channel gets which draws.
 */
#include "pl_analysis.h"

#include <cstdio>
#include <vector>

#include "ko_nmf.h"
#include "ko_magnitudes.h"
#include "pl_picture.h"
#include "status.h"

int pl_makeTransform(const pl_Geometry& g, int threads, pl_Transform* transform,
                     const pl_Console& console) {
    // The setup is replaced before the check, so after a failure the transform holds none, while
    // its other fields keep their earlier values.
    transform->setup.reset(vDSP_create_fftsetupD(static_cast<pf_Length>(g.fftOrder), kFFTRadix2));
    if (!transform->setup) {
        pl_printLine(console, "Error: could not set up the Fourier transform.");
        return kStatusFailure;
    }
    transform->FFTSize = g.FFTSize;
    transform->hopSize = g.hopSize;
    transform->threads = threads;
    return kStatusOk;
}

int pl_setUpTransform(const pl_Settings& s, const pl_RunInputs& in, int threads,
                      const pl_Console& console, pl_Transform* transform, pl_MfccTables* mfcc) {
    if (int status = pl_makeTransform(in.geometry, threads, transform, console); status != 0)
        return status;
    transform->padding = in.source.padding.front;
    transform->normalise = s.options.olaNormalise;
    // The MFCC tables are left untouched unless the run is a cross-synthesis.
    if (in.xsynth)
        pl_buildMfccTables(in.source.description.mSampleRate, in.geometry.numBins, mfcc);
    return kStatusOk;
}

void pl_planTransformAhead(float windowLength) {
    // Only the window check and fftOrder are used here, so the overlap of 0.5 and the sample count
    // of 0 are placeholders. A window that cannot be used gives windowSamples of 0 or -1, and
    // nothing is planned.
    const pl_Geometry g = pl_computeGeometry(windowLength, 0.5, 44100.0, 0);
    if (g.windowSamples > 0)
        pf_planFFTAhead(static_cast<pf_Length>(g.fftOrder));
}

void pl_startChannel(const pl_Transform& transform, int numFrames, int k, pf_Random& rng,
                     pl_Model* model) {
    // A real signal of N points has N/2 + 1 distinct bins: an FFTSize of 2048 gives 1025.
    const int numBins = transform.FFTSize / 2 + 1;
    *model = pl_makeModel(numBins, numFrames, k, transform.FFTSize, transform.hopSize);
    ko_initNMF(numBins, numFrames, k, model->W.data(), model->H.data(), rng);
}

void pl_finishChannels(const pl_Transform& transform, const double* const* signals,
                       pl_Model* const* models, const pl_AnalysisWatch* watches, size_t count) {
    // Every value is written by the threads that compute it, which also
    // spreads the first touch of its pages. Laid out in the factorisation's
    // blocks of frames, each of its tiles of V is one stretch of memory.
    const ko_NMFBlocks blocks = ko_defaultNMFBlocks();
    // The spectrogram, the updates and the picture must all be given this same block size, since
    // it determines where each value of V lies.
    const size_t frameBlock = blocks.hFrames;
    std::vector<std::unique_ptr<double[]>> V(count);
    std::vector<ko_NMFProblem> problems(count);
    for (size_t i = 0; i < count; ++i) {
        pl_Model& model = *models[i];
        V[i] = std::make_unique_for_overwrite<double[]>(static_cast<size_t>(model.numBins) *
                                                        static_cast<size_t>(model.numFrames));
        ko_magnitudeSpectrogram(transform.setup.get(), signals[i], transform.FFTSize,
                                model.numFrames, transform.hopSize, frameBlock, transform.threads,
                                V[i].get());
        // The problem holds bare pointers into V and the model, so neither may be resized or freed
        // before the batch returns.
        problems[i] =
            ko_NMFProblem{V[i].get(), frameBlock,     model.numBins,  model.numFrames,
                          model.k,    model.W.data(), model.H.data(), watches[i].progress};
    }
    ko_klNMFUpdatesBatch(problems.data(), count, kNmfIterations, blocks, transform.threads);
    for (size_t i = 0; i < count; ++i) {
        pl_Model& model = *models[i];
        // Ordering has to wait for the updates, which are what settle the row energies of H.
        ko_orderByHRowEnergy(model.numBins, model.numFrames, model.k, model.W.data(),
                             model.H.data());
        if (watches[i].spectrogram != nullptr)
            pl_picturePanelAddSpectrogram(*watches[i].spectrogram, V[i].get(), frameBlock);
    }
}

void pl_analyzeChannel(const pl_Transform& transform, const double* signal, int numFrames, int k,
                       pf_Random& rng, pl_Model* model, const pl_AnalysisWatch& watch) {
    pl_startChannel(transform, numFrames, k, rng, model);
    // A batch of one: the addresses of the parameters serve as arrays of length 1.
    pl_finishChannels(transform, &signal, &model, &watch, 1);
}
