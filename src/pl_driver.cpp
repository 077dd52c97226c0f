// The run driver: reads the source (and the target), derives the analysis
// geometry, analyses and recombines each channel, resynthesises it through
// the soft mask and writes the output file.
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ko_audio.h"
#include "ko_matrixOps.h"
#include "platform/process.h"
#include "platform/threads.h"
#include "platform/warmup.h"
#include "pl_synthesis.h"
#include "plomert.h"
#include "status.h"

namespace {

constexpr int kMfccCoeffs = 14;
constexpr int kMfccBands = 40;
constexpr double kMfccMinFreq = 0.0;
constexpr double kMfccMaxFreq = 8000.0;
// Windows beyond this many samples cannot be analysed (the transform size
// must stay an int power of two).
constexpr double kMaxWindowSamples = 1073741824.0;  // 2^30

size_t product(int a, int b) {
    return static_cast<size_t>(a) * static_cast<size_t>(b);
}

// Owns the FFT setup of the run.
struct FFTSetupOwner {
    FFTSetupD setup = nullptr;
    ~FFTSetupOwner() {
        if (setup != nullptr)
            vDSP_destroy_fftsetupD(setup);
    }
};

// Makes sure the component folder exists; a folder that cannot be made shows
// up as a failing write.
void ensureComponentFolder() {
    struct stat st;
    if (stat(componentOutPath, &st) != 0)
        mkdir(componentOutPath, 0700);
}

std::string componentFileName(const char* pattern, int component, int channel) {
    char name[64];
    std::snprintf(name, sizeof name, pattern, static_cast<unsigned>(component),
                  static_cast<unsigned>(channel));
    return std::string(componentOutPath) + name;
}

int checkGeometry(const pl_Geometry& g, int numSamples, const char* what) {
    if (g.numFrames < 1) {
        long long needed = std::max<long long>(
            static_cast<long long>(g.FFTSize),
            static_cast<long long>(g.hopSize) *
                (static_cast<long long>(std::round(1.0 / (1.0 - overlapFactor))) + 1));
        printf("Error: %s too short for the analysis window (%d samples, at least %lld needed).\n",
               what, numSamples, needed);
        return kStatusFailure;
    }
    return kStatusOk;
}

struct MemoryNeed {
    uint64_t held;    // bytes the run holds already (the signals)
    uint64_t future;  // bytes it will still allocate
};

uint64_t megabytes(uint64_t bytes) {
    return (bytes + (uint64_t{1} << 20) - 1) >> 20;
}

int refuseMemory(uint64_t needed, uint64_t available, const char* more) {
    printf("Error: not enough memory for this run (about %llu MB%s needed, %llu MB available).\n",
           static_cast<unsigned long long>(megabytes(needed)), more,
           static_cast<unsigned long long>(megabytes(available)));
    return kStatusFailure;
}

// Refuses a run that clearly cannot fit in memory, and lowers the thread
// count so that every worker's stack, arena and BLAS buffer fit in a
// limited address space. Results do not depend on the thread count.
int fitThreadsToMemory(const MemoryNeed& need) {
    const pf_MemoryLimits limits = pf_memoryLimits();
    const uint64_t total = need.held + need.future;
    if (limits.physical != 0 && total > limits.physical) {
        return refuseMemory(total, limits.physical, "");
    }
    if (limits.addressSpaceLimited) {
        // The main thread needs its own BLAS buffer too.
        const uint64_t base = need.future + kPerThreadAddressSpace;
        if (limits.addressSpaceLeft < base) {
            return refuseMemory(base, limits.addressSpaceLeft, " more");
        }
        const uint64_t workers = (limits.addressSpaceLeft - base) / kPerThreadAddressSpace;
        const int threads = static_cast<int>(
            std::min<uint64_t>(static_cast<uint64_t>(pf_threadCount()), workers + 1));
        pf_setThreadCount(threads);
    }
    return kStatusOk;
}

}  // namespace

uint64_t pl_runMemory(const pl_Geometry& g, int maxFrames, int maxComponents, int numChannels,
                      int numSamples) {
    const uint64_t bins = static_cast<uint64_t>(g.numBins);
    const uint64_t frames = static_cast<uint64_t>(std::max(maxFrames, 0));
    const uint64_t comps = static_cast<uint64_t>(maxComponents);
    const uint64_t samples = static_cast<uint64_t>(numSamples);
    uint64_t doubles = bins * frames;                         // one magnitude spectrogram at a time
    doubles += 4 * comps * (bins + frames);                   // factors and their work copies
    doubles += static_cast<uint64_t>(numChannels) * samples;  // output signals
    doubles += pl_renderScratch(g.FFTSize, pf_threadCount());
    return sizeof(double) * doubles + 2 * 2 * samples;  // and the writer's 16-bit copy
}

int pl_numFrames(int numSamples, int hopSize, double overlapFactor) {
    double frames =
        static_cast<double>(numSamples / hopSize) - std::round(1.0 / (1.0 - overlapFactor));
    int numFrames = static_cast<int>(frames);
    // Keep every frame inside the signal, whatever the rounding of tiny hops.
    int fftSize = FFTSize;
    if (numFrames >= 1 && static_cast<long long>(numFrames - 1) * hopSize + fftSize > numSamples) {
        numFrames = numSamples >= fftSize ? (numSamples - fftSize) / hopSize + 1 : 0;
    }
    return numFrames;
}

pl_Geometry pl_computeGeometry(float windowLength, double overlapFactor, double sampleRate,
                               int numSamples) {
    pl_Geometry g{};
    double windowSamples = std::round(static_cast<double>(windowLength) * sampleRate);
    if (!(windowSamples >= 2.0) || windowSamples > kMaxWindowSamples) {
        g.windowSamples = std::isnan(windowSamples) || windowSamples < 2.0 ? 0 : -1;
        return g;
    }
    g.windowSamples = static_cast<int>(windowSamples);
    g.FFTSize =
        static_cast<int>(std::exp2(std::ceil(std::log2(static_cast<double>(g.windowSamples)))));
    g.hopSize = static_cast<int>(std::round((1.0 - overlapFactor) * g.FFTSize));
    g.numBins = g.FFTSize / 2 + 1;
    g.fftOrder = static_cast<int>(std::log2(static_cast<double>(g.FFTSize)));
    if (g.hopSize >= 1) {
        int saved = FFTSize;
        FFTSize = g.FFTSize;
        g.numFrames = pl_numFrames(numSamples, g.hopSize, overlapFactor);
        FFTSize = saved;
    }
    return g;
}

void pl_scramble(int k, uint64_t* basisIndex, uint64_t* activationIndex) {
    for (int i = 0; i < k; ++i)
        basisIndex[i] = static_cast<uint64_t>(i);
    ko_randperm(k, activationIndex);
}

int pl_run() {
    pf_useOwnThreadsOnly();
    pf_installCleanExits();
    pf_warmUpLibraries();
    // ---- Reading the inputs ----
    printf("Reading source file: %s...", soundFilePath);
    double* sourceRaw[2] = {nullptr, nullptr};
    int numSamples = 0;
    AudioStreamBasicDescription sourceDescription{};
    if (int status = ko_wavreadOSX_Seek(soundFilePath, &sourceRaw[0], &sourceRaw[1], &numSamples,
                                        &sourceDescription, 0.0f, 0);
        status != 0) {
        return status;
    }
    SignalBuffer sourceSignal[2] = {SignalBuffer(sourceRaw[0]), SignalBuffer(sourceRaw[1])};
    puts("done.");
    ko_wavreadWarnings();

    int numChannels = static_cast<int>(sourceDescription.mChannelsPerFrame);
    AudioStreamBasicDescription outputDescription = sourceDescription;
    if (numChannels > 2) {
        printf("Warning: source has %d channels; only the first two are processed.\n", numChannels);
        numChannels = 2;
        uint32_t bytesPerSample = sourceDescription.mBitsPerChannel / 8;
        outputDescription.mChannelsPerFrame = 2;
        outputDescription.mBytesPerFrame = 2 * bytesPerSample;
        outputDescription.mBytesPerPacket = 2 * bytesPerSample;
    }

    pl_Geometry g =
        pl_computeGeometry(windowLength, overlapFactor, sourceDescription.mSampleRate, numSamples);
    if (g.windowSamples < 2) {
        if (g.windowSamples == 0)
            puts("Error: analysis window too short (option -w must give at least 2 samples).");
        else
            puts("Error: analysis window too long (option -w).");
        return kStatusFailure;
    }
    FFTSize = g.FFTSize;
    if (g.hopSize < 1) {
        puts("Error: hop size rounds to 0; use a longer window (-w) or a smaller overlap (-v).");
        return kStatusFailure;
    }

    // Cross-synthesis reads its target here.
    const bool xsynth = myOperation == opXsynth;
    SignalBuffer targetSignal[2];
    int targetSamples = 0;
    if (xsynth) {
        printf("Reading target file: %s...", targetFilePath);
        double* targetRaw[2] = {nullptr, nullptr};
        AudioStreamBasicDescription targetDescription{};
        if (int status = ko_wavreadOSX_Seek(targetFilePath, &targetRaw[0], &targetRaw[1],
                                            &targetSamples, &targetDescription, 0.0f, 0);
            status != 0) {
            return status;
        }
        targetSignal[0].reset(targetRaw[0]);
        targetSignal[1].reset(targetRaw[1]);
        puts("done.");
        ko_wavreadWarnings();
        if (!(targetDescription.mSampleRate == sourceDescription.mSampleRate)) {
            printf("Error: sampling rate of source and target signal have to be the same.");
            return kStatusFailure;
        }
        if (numChannels == 2 && targetDescription.mChannelsPerFrame < 2) {
            puts("Warning: target is mono; its channel is used for both source channels.");
            targetSignal[1].reset(static_cast<double*>(
                std::malloc(sizeof(double) * static_cast<size_t>(targetSamples))));
            if (!targetSignal[1]) {
                puts("Error: out of memory.");
                return kStatusFailure;
            }
            std::memcpy(targetSignal[1].get(), targetSignal[0].get(),
                        sizeof(double) * static_cast<size_t>(targetSamples));
        }
    }

    if (int status = checkGeometry(g, numSamples, "source"); status != 0)
        return status;
    const int numBins = g.numBins;
    const int hopSize = g.hopSize;
    const int numFrames = g.numFrames;

    int targetFrames = 0;
    if (xsynth) {
        targetFrames = pl_numFrames(targetSamples, hopSize, overlapFactor);
        pl_Geometry tg = g;
        tg.numFrames = targetFrames;
        if (int status = checkGeometry(tg, targetSamples, "target"); status != 0)
            return status;
    }

    MemoryNeed need;
    need.held = sizeof(double) * (static_cast<uint64_t>(numSamples) * (sourceSignal[1] ? 2 : 1) +
                                  static_cast<uint64_t>(targetSamples) * (targetSignal[1] ? 2 : 1));
    need.future = pl_runMemory(g, std::max(numFrames, targetFrames), std::max(k, kTarget),
                               numChannels, numSamples);
    if (int status = fitThreadsToMemory(need); status != 0)
        return status;

    FFTSetupOwner fft;
    fft.setup = vDSP_create_fftsetupD(static_cast<vDSP_Length>(g.fftOrder), kFFTRadix2);
    if (fft.setup == nullptr) {
        puts("Error: could not set up the Fourier transform.");
        return kStatusFailure;
    }
    // Cross-synthesis: the MFCC tables, once per run.
    std::vector<double> filterbank, dctMatrix;
    if (xsynth) {
        filterbank.resize(product(kMfccBands, numBins));
        dctMatrix.resize(product(kMfccCoeffs, kMfccBands));
        ko_initMFCC(kMfccCoeffs, kMfccBands, sourceDescription.mSampleRate, numBins, kMfccMinFreq,
                    kMfccMaxFreq, filterbank.data(), dctMatrix.data());
    }

    AudioStreamBasicDescription componentDescription = sourceDescription;
    componentDescription.mChannelsPerFrame = 1;
    componentDescription.mBytesPerFrame = 2;
    componentDescription.mBytesPerPacket = 2;

    // The channel's signal stays until its resynthesis: every frame's
    // spectrum is recomputed from it rather than stored.
    std::unique_ptr<double[]> output[2];
    for (int c = 0; c < numChannels; ++c) {
        const int channel = c + 1;
        const double* signal = sourceSignal[c].get();
        puts("---");
        printf("Analyzing source sound (channel %u) with k=%u...", static_cast<unsigned>(channel),
               static_cast<unsigned>(k));
        std::vector<double> W(product(numBins, k));
        std::vector<double> H(product(k, numFrames));
        pl_analyzeSignal(signal, fft.setup, numFrames, hopSize, k, W.data(), H.data());
        puts("done.");

        std::vector<double> targetW;
        if (xsynth) {
            printf("Analyzing target sound (channel %u) with k=%u...",
                   static_cast<unsigned>(channel), static_cast<unsigned>(kTarget));
            targetW.resize(product(numBins, kTarget));
            std::vector<double> targetH(product(kTarget, targetFrames));
            pl_analyzeSignal(targetSignal[c].get(), fft.setup, targetFrames, hopSize, kTarget,
                             targetW.data(), targetH.data());
            targetSignal[c].reset();
            puts("done.");
        }

        // Renders a plan of count entries into out (numSamples values).
        auto render = [&](double* out, const double* basis, int basisColumns,
                          const uint64_t* basisIndex, const uint64_t* activationIndex, int count) {
            pl_clear(out, static_cast<size_t>(numSamples));
            pl_renderPlan(fft.setup, signal, g.FFTSize, numFrames, hopSize, W.data(), H.data(), k,
                          basis, basisColumns, basisIndex, activationIndex, count, out);
            return out;
        };
        // One buffer serves every component file of the channel.
        std::unique_ptr<double[]> component;
        if (separateInputComponents || separateOutputComponents)
            component = std::make_unique_for_overwrite<double[]>(static_cast<size_t>(numSamples));
        auto writeComponent = [&](double* rendered, const char* pattern, int index) {
            ensureComponentFolder();
            std::string path = componentFileName(pattern, index, channel);
            return ko_wavwriteOSX(path.c_str(), rendered, nullptr, numSamples,
                                  componentDescription);
        };

        if (separateInputComponents) {
            for (int i = 0; i < k; ++i) {
                const uint64_t own = static_cast<uint64_t>(i);
                if (int status = writeComponent(render(component.get(), W.data(), k, &own, &own, 1),
                                                "comp%u_chan%u.wav", i + 1);
                    status != 0) {
                    return status;
                }
            }
        }

        puts("---");
        printf("Performing operation: ");
        std::vector<uint64_t> basisIndex(static_cast<size_t>(k));
        std::vector<uint64_t> activationIndex(static_cast<size_t>(k));
        const double* basis = W.data();
        int basisColumns = k;
        switch (myOperation) {
            case opScramble:
                printf("scramble...");
                pl_scramble(k, basisIndex.data(), activationIndex.data());
                break;
            case opConstrainedScramble:
                printf("constrained scramble...");
                pl_constrainedScramble(k, numBins, W.data(), constrainedScrambleFactor,
                                       basisIndex.data(), activationIndex.data());
                break;
            case opInverseRank:
                printf("rank...");
                pl_rank(numBins, numFrames, k, W.data(), H.data(), basisIndex.data(),
                        activationIndex.data(), myOperation);
                break;
            case opXsynth:
                printf("cross-synthesis...");
                if (int status =
                        pl_xsynth(numBins, k, kTarget, W.data(), targetW.data(), basisIndex.data(),
                                  activationIndex.data(), filterbank.data(), dctMatrix.data(),
                                  kMfccCoeffs, kMfccBands, injectiveXsynth);
                    status != 0) {
                    return status;
                }
                basis = targetW.data();
                basisColumns = kTarget;
                break;
            default:
                printf("Wrong operation specified.");
                return kStatusFailure;
        }
        puts("done.");
        puts("---");
        printf("Synthesizing output sound (channel %u)...", static_cast<unsigned>(channel));

        if (separateOutputComponents) {
            for (int i = 0; i < k; ++i) {
                if (int status = writeComponent(render(component.get(), basis, basisColumns,
                                                       &basisIndex[i], &activationIndex[i], 1),
                                                "output_comp%u_chan%u.wav", i + 1);
                    status != 0) {
                    return status;
                }
            }
        }
        component.reset();
        output[c] = std::make_unique_for_overwrite<double[]>(static_cast<size_t>(numSamples));
        render(output[c].get(), basis, basisColumns, basisIndex.data(), activationIndex.data(), k);
        sourceSignal[c].reset();
        puts("done.");
    }

    vDSP_destroy_fftsetupD(fft.setup);
    fft.setup = nullptr;
    puts("---");
    printf("Writing output to: %s...", outFilePath);
    if (int status = ko_wavwriteOSX(outFilePath, output[0].get(),
                                    numChannels > 1 ? output[1].get() : nullptr, numSamples,
                                    outputDescription);
        status != 0) {
        return status;
    }
    puts("done.");
    return kStatusOk;
}
