// Times the factorisation of channel 1 of a sound file with the tool's
// defaults (80 ms window, 75 % overlap, k = 30, 100 iterations) and prints
// the flop rate it achieved, counting four products of 2 numBins numFrames k
// flops per iteration. Usage: analysis_rate FILE
// Prints: "analysis_seconds X analysis_gflops Y numFrames T threads N".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "ko_audio.h"
#include "ko_matrixOps.h"
#include "ko_nmf_internal.h"
#include "pl_synthesis.h"
#include "platform/threads.h"
#include "plomert.h"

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
    SignalBuffer keep[2] = {SignalBuffer(ch[0]), SignalBuffer(ch[1])};
    pl_Geometry g = pl_computeGeometry(0.08f, 0.75, d.mSampleRate, numSamples);
    FFTSize = g.FFTSize;
    pf_useOwnThreadsOnly();
    FFTSetupD setup = vDSP_create_fftsetupD(static_cast<vDSP_Length>(g.fftOrder), kFFTRadix2);
    const int kk = 30;
    std::vector<double> V(static_cast<size_t>(g.numBins) * g.numFrames);
    std::vector<double> W(static_cast<size_t>(g.numBins) * kk),
        H(static_cast<size_t>(kk) * g.numFrames);
    // As the tool lays it out: in the factorisation's blocks of frames.
    pl_magnitudeSpectrogramBlocked(setup, ch[0], g.FFTSize, g.numFrames, g.hopSize,
                                   ko_defaultNMFBlocks().hFrames, V.data());
    const auto start = std::chrono::steady_clock::now();
    ko_klNMFFrameBlocked(V.data(), g.numBins, g.numFrames, kk, kNmfIterations, W.data(), H.data());
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double flops =
        4.0 * 2.0 * g.numBins * static_cast<double>(g.numFrames) * kk * kNmfIterations;
    std::printf("analysis_seconds %.3f analysis_gflops %.2f numFrames %d threads %d\n", secs,
                flops / secs * 1e-9, g.numFrames, pf_threadCount());
    vDSP_destroy_fftsetupD(setup);
    return 0;
}
