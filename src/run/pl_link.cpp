/*
 * Factorises two channels as one matrix and cuts the result back into one model per channel. Both
 * magnitude spectrograms go into a single V, the joint factorisation runs on it, and each model
 * then takes its half of the joint W and a copy of the whole H. Component i therefore has the same
 * envelope in both channels, which lets one plan made from pl_summedModel serve both.
 */
#include "pl_link.h"

#include <algorithm>
#include <memory>

#include "ko_nmf.h"
#include "ko_magnitudes.h"
#include "pl_picture.h"

void pl_analyzeLinked(const pl_Transform& transform, const double* const signals[2], int numFrames,
                      int k, pf_Random& rng, pl_Model models[2], const ko_Progress* progress,
                      pl_PicturePanel* const* panels) {
    const int numBins = transform.FFTSize / 2 + 1;
    const size_t bins = static_cast<size_t>(numBins);
    const size_t rows = 2 * bins;
    const size_t shapes = bins * static_cast<size_t>(k);
    // Laid out like a channel's V, in the factorisation's blocks of frames
    // with 2 numBins rows per block.
    const size_t frameBlock = ko_defaultNMFBlocks().hFrames;
    std::unique_ptr<double[]> V =
        std::make_unique_for_overwrite<double[]>(rows * static_cast<size_t>(numFrames));
    for (size_t c = 0; c < 2; ++c) {
        ko_magnitudeSpectrogramRows(transform.setup.get(), signals[c], transform.FFTSize, numFrames,
                                    transform.hopSize, frameBlock, rows, c * bins,
                                    transform.threads, V.get());
    }
    pl_Model joint = pl_makeModel(2 * numBins, numFrames, k, transform.FFTSize, transform.hopSize);
    ko_klNMF(V.get(), frameBlock, 2 * numBins, numFrames, k, kNmfIterations, transform.threads, rng,
             joint.W.data(), joint.H.data(), progress);
    // Within each block of frames a channel's bins are one stretch of rows.
    const size_t frames = static_cast<size_t>(numFrames);
    for (size_t c = 0; panels != nullptr && c < 2; ++c) {
        if (panels[c] == nullptr)
            continue;
        for (size_t first = 0; first < frames; first += frameBlock) {
            const size_t width = std::min(frameBlock, frames - first);
            // A block holds 2 numBins rows of width frames, so the offset uses the block's own
            // width: with 10 frames in blocks of 4, the last block starts at 8 * rows and its
            // second channel 2 * bins further on.
            pl_picturePanelAdd(*panels[c], V.get() + first * rows + c * bins * width, first, width);
        }
    }
    // Freed before the channel models are allocated, so V and they are never held together.
    V.reset();
    for (size_t c = 0; c < 2; ++c) {
        models[c] = pl_makeModel(numBins, numFrames, k, transform.FFTSize, transform.hopSize);
        // W is row-major, so each channel's half is one block of rows.
        std::copy_n(joint.W.data() + c * shapes, shapes, models[c].W.data());
        models[c].H = joint.H;
    }
}

// Starts from a copy of models[0], so count must be at least 1, and no W may be shorter than the
// first.
pl_Model pl_summedModel(const pl_Model* models, int count) {
    pl_Model sum = models[0];
    for (int c = 1; c < count; ++c) {
        const std::vector<double>& W = models[c].W;
        for (size_t i = 0; i < sum.W.size(); ++i)
            sum.W[i] += W[i];
    }
    return sum;
}
