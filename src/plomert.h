// The tool's own layer: settings, command line, run driver, analysis and the
// recombination plans.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "platform/vdsp.h"

enum operation { opScramble, opConstrainedScramble, opInverseRank, opXsynth };

// ---- Settings (written only while the command line is parsed; FFTSize is
// set once by the run driver before any analysis) --------------------------
extern const char* soundFilePath;
extern const char* targetFilePath;
extern const char* outFilePath;
extern const char* componentOutPath;
extern operation myOperation;
extern bool injectiveXsynth;
extern int k;
extern int kTarget;
extern double constrainedScrambleFactor;
extern double overlapFactor;
extern float windowLength;
extern int FFTSize;
extern bool separateInputComponents;
extern bool separateOutputComponents;

// ---- Command line ---------------------------------------------------------
// Restores every setting to its default and restarts option scanning; the
// tool parses once per process, harnesses that parse repeatedly call this
// in between.
void pl_resetSettings();
void pl_printInfo();
void pl_displayHelp();
// 0: the run may start; -1: error (message printed); -2: help printed.
[[nodiscard]] int pl_parseCommandLine(int argc, char* const argv[]);

// ---- Run driver -----------------------------------------------------------
struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
// A malloc'd channel signal, as the sound-file reader delivers it.
using SignalBuffer = std::unique_ptr<double[], FreeDeleter>;

// Analysis geometry derived from the settings and the source.
struct pl_Geometry {
    int windowSamples;
    int FFTSize;
    int hopSize;
    int numBins;
    int fftOrder;
    int numFrames;
};
// Geometry of a source of numSamples frames at sampleRate. windowSamples is 0
// for a window under 2 samples (or not a number) and -1 for one too long to
// transform; the other fields are then 0. numFrames may come out 0 or
// negative, and hopSize 0; the driver rejects both.
pl_Geometry pl_computeGeometry(float windowLength, double overlapFactor, double sampleRate,
                               int numSamples);
// Frames of a signal of numSamples at the given hop (source or target).
int pl_numFrames(int numSamples, int hopSize, double overlapFactor);

// Bytes a run of this geometry still allocates once its signals are read:
// the largest magnitude spectrogram, the factors, the output signals, the
// render scratch and the writer's samples.
uint64_t pl_runMemory(const pl_Geometry& g, int maxFrames, int maxComponents, int numChannels,
                      int numSamples);

// The whole run after a successful parse; returns the process status.
[[nodiscard]] int pl_run();

// Iterations of every factorisation of a run.
inline constexpr int kNmfIterations = 100;

// STFT of the channel into real/imag (numBins x numFrames), then the ordered
// KL factorisation of its magnitude into W (numBins x k) and H (k x
// numFrames), 100 iterations. Takes over the signal and frees it right after
// the STFT. numBins comes from the FFTSize setting.
void pl_analyze(SignalBuffer signal, FFTSetupD setup, int numFrames, int hopSize, double* real,
                double* imag, int k, double* W, double* H);

// ---- Recombination plans (k entries each) ---------------------------------
void pl_scramble(int k, uint64_t* basisIndex, uint64_t* activationIndex);
void pl_constrainedScramble(int k, int numBins, const double* W, double factor,
                            uint64_t* basisIndex, uint64_t* activationIndex);
void pl_rank(int numBins, int numFrames, int k, const double* W, const double* H,
             uint64_t* basisIndex, uint64_t* activationIndex, operation op);
// 0, or -1 (message printed) when an injective matching needs k > kTarget.
[[nodiscard]] int pl_xsynth(int numBins, int k, int kTarget, const double* W, const double* targetW,
                            uint64_t* basisIndex, uint64_t* activationIndex,
                            const double* filterbank, const double* dctMatrix, int numCoeffs,
                            int numBands, bool injective);
