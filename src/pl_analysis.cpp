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

void pl_analyzeChannel(const pl_Transform& transform, const double* signal, int numFrames, int k,
                       pf_Random& rng, pl_Model* model, const pl_AnalysisWatch& watch) {
    const int numBins = transform.FFTSize / 2 + 1;
    *model = pl_makeModel(numBins, numFrames, k, transform.FFTSize, transform.hopSize);
    // Every value is written by the threads that compute it, which also
    // spreads the first touch of its pages. Laid out in the factorisation's
    // blocks of frames, each of its tiles of V is one stretch of memory.
    const size_t frameBlock = ko_defaultNMFBlocks().hFrames;
    std::unique_ptr<double[]> V = std::make_unique_for_overwrite<double[]>(
        static_cast<size_t>(numBins) * static_cast<size_t>(numFrames));
    ko_magnitudeSpectrogram(transform.setup.get(), signal, transform.FFTSize, numFrames,
                            transform.hopSize, frameBlock, transform.threads, V.get());
    ko_klNMF(V.get(), frameBlock, numBins, numFrames, k, kNmfIterations, transform.threads, rng,
             model->W.data(), model->H.data(), watch.progress);
    if (watch.spectrogram != nullptr)
        pl_picturePanelAddSpectrogram(*watch.spectrogram, V.get(), frameBlock);
}
