// Per-channel analysis: STFT, magnitude spectrogram, ordered KL factorisation.
#include <cstddef>
#include <vector>

#include "ko_audio.h"
#include "ko_matrixOps.h"
#include "plomert.h"

namespace {
constexpr int kAnalysisIterations = 100;
}

void pl_analyze(SignalBuffer signal, FFTSetupD setup, int numFrames, int hopSize, double* real,
                double* imag, int k, double* W, double* H) {
    ko_STFT(setup, signal.get(), FFTSize, numFrames, hopSize, real, imag);
    // The caller reuses the slot for the output; the samples are not needed
    // again and the spectrogram below is the larger allocation.
    signal.reset();

    const int numBins = FFTSize / 2 + 1;
    const size_t count = numBins > 0 && numFrames > 0
                             ? static_cast<size_t>(numBins) * static_cast<size_t>(numFrames)
                             : 0;
    std::vector<double> V(count);
    vDSP_vdistD(real, 1, imag, 1, V.data(), 1, count);
    ko_klNMF(V.data(), numBins, numFrames, k, kAnalysisIterations, W, H);
}
