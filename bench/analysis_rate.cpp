// Times the factorisation of channel 1 of a sound file with the tool's
// defaults (80 ms window, 75 % overlap, k = 30, 100 iterations) and prints
// the flop rate it achieved, counting four products of 2 numBins numFrames k
// flops per iteration. Usage: analysis_rate FILE
// Prints: "analysis_seconds X analysis_gflops Y numFrames T threads N".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "ko_matrixOps.h"
#include "ko_nmf.h"
#include "ko_render.h"
#include "ko_magnitudes.h"
#include "ko_wavio.h"
#include "pl_analysis.h"
#include "pl_geometry.h"
#include "pf_threads.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: analysis_rate FILE\n");
        return 2;
    }
    double* ch[2] = {nullptr, nullptr};
    int numSamples = 0;
    AudioStreamBasicDescription d{};
    if (ko_wavreadOSX_Seek(argv[1], &ch[0], &ch[1], &numSamples, &d, 0.0f, 0) != 0)
        return 1;
    std::unique_ptr<double, void (*)(void*)> keep[2] = {{ch[0], std::free}, {ch[1], std::free}};
    pl_Geometry g = pl_computeGeometry(0.08f, 0.75, d.mSampleRate, numSamples);
    pf_FFTSetup setup = vDSP_create_fftsetupD(static_cast<pf_Length>(g.fftOrder), kFFTRadix2);
    const int kk = 30;
    const int threads = pf_threadCount();
    std::vector<double> V(static_cast<size_t>(g.numBins) * g.numFrames);
    std::vector<double> W(static_cast<size_t>(g.numBins) * kk),
        H(static_cast<size_t>(kk) * g.numFrames);
    // As the tool lays it out: in the factorisation's blocks of frames.
    const size_t frameBlock = ko_defaultNMFBlocks().hFrames;
    ko_magnitudeSpectrogram(setup, ch[0], g.FFTSize, g.numFrames, g.hopSize, frameBlock, threads,
                            V.data());
    const auto start = std::chrono::steady_clock::now();
    ko_klNMF(V.data(), frameBlock, g.numBins, g.numFrames, kk, kNmfIterations, threads,
             pf_processRandom(), W.data(), H.data());
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double flops =
        4.0 * 2.0 * g.numBins * static_cast<double>(g.numFrames) * kk * kNmfIterations;
    std::printf("analysis_seconds %.3f analysis_gflops %.2f numFrames %d threads %d\n", secs,
                flops / secs * 1e-9, g.numFrames, pf_threadCount());
    vDSP_destroy_fftsetupD(setup);
    return 0;
}
