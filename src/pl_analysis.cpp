#include "pl_analysis.h"

#include <cstdio>

#include "ko_nmf.h"
#include "ko_spectrogram.h"
#include "pl_picture.h"
#include "status.h"

int pl_makeTransform(const pl_Geometry& g, int threads, pl_Transform* transform) {
    transform->setup.reset(vDSP_create_fftsetupD(static_cast<vDSP_Length>(g.fftOrder), kFFTRadix2));
    if (!transform->setup) {
        puts("Error: could not set up the Fourier transform.");
        return kStatusFailure;
    }
    transform->FFTSize = g.FFTSize;
    transform->hopSize = g.hopSize;
    transform->threads = threads;
    return kStatusOk;
}

void pl_startChannel(const pl_Transform& transform, int numFrames, int k, pf_Random& rng,
                     pl_Model* model) {
    const int numBins = transform.FFTSize / 2 + 1;
    *model = pl_makeModel(numBins, numFrames, k, transform.FFTSize, transform.hopSize);
    ko_initNMF(numBins, numFrames, k, model->W.data(), model->H.data(), rng);
}

void pl_finishChannel(const pl_Transform& transform, const double* signal, int threads,
                      pl_Model* model, const pl_AnalysisWatch& watch) {
    const int numBins = model->numBins, numFrames = model->numFrames, k = model->k;
    // Every value is written by the threads that compute it, which also
    // spreads the first touch of its pages. Laid out in the factorisation's
    // blocks of frames, each of its tiles of V is one stretch of memory.
    const ko_NMFBlocks blocks = ko_defaultNMFBlocks();
    const size_t frameBlock = blocks.hFrames;
    std::unique_ptr<double[]> V = std::make_unique_for_overwrite<double[]>(
        static_cast<size_t>(numBins) * static_cast<size_t>(numFrames));
    ko_magnitudeSpectrogram(transform.setup.get(), signal, transform.FFTSize, numFrames,
                            transform.hopSize, frameBlock, threads, V.get());
    ko_klNMFUpdates(V.get(), frameBlock, numBins, numFrames, k, kNmfIterations, model->W.data(),
                    model->H.data(), blocks, threads, watch.progress);
    ko_orderByHRowEnergy(numBins, numFrames, k, model->W.data(), model->H.data());
    if (watch.spectrogram != nullptr)
        pl_picturePanelAddSpectrogram(*watch.spectrogram, V.get(), frameBlock);
}

void pl_analyzeChannel(const pl_Transform& transform, const double* signal, int numFrames, int k,
                       pf_Random& rng, pl_Model* model, const pl_AnalysisWatch& watch) {
    pl_startChannel(transform, numFrames, k, rng, model);
    pl_finishChannel(transform, signal, transform.threads, model, watch);
}
