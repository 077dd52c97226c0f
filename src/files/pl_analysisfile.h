// Saved factorisations (--analysis): every channel's W and H, and the
// target's W after cross-synthesis, in a NumPy archive with a record of
// everything they were analysed from, so that a later run loads them
// instead of analysing again, and refuses them when they do not match it.
//
// Members: meta (one record, see pl_AnalysisMeta), W_<c> (numBins x k),
// H_<c> (k x numFrames) and targetW_<c> (numBins x c) for each channel c
// from 1, as little-endian doubles in C order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "pl_console.h"
#include "pl_model.h"
#include "pl_npz.h"

inline constexpr int64_t kAnalysisFormat = 1;

// Every factorisation of a run: channel c renders with source[c], and after
// cross-synthesis with the shapes of target[c].
struct pl_RunModels {
    pl_Model source[2];
    pl_Model target[2];
};

// What a run's factorisations depend on: the archive's meta record.
struct pl_AnalysisMeta {
    int64_t format = kAnalysisFormat;
    uint64_t sourceHash = 0;  // pl_signalHash of the processed channels
    int64_t sourceSamples = 0;
    double sourceRate = 0;
    int64_t channels = 0;  // processed: 1 or 2
    uint64_t targetHash = 0;
    int64_t targetSamples = 0;
    double targetRate = 0;
    int64_t targetChannels = 0;  // read from the target file; 0: no target
    int64_t k = 0;
    int64_t c = 0;       // 0 without a target
    double window = 0;   // -w, the float widened
    double overlap = 0;  // -v
    int64_t pad = 0;     // --pad
    int64_t fftSize = 0;
    int64_t hopSize = 0;
    int64_t numFrames = 0;
    int64_t targetFrames = 0;
    uint64_t seed = 1;  // of the analysing run: a loading run may have another
    int64_t stereoLink = 0;
    // The analysing run's operation (its row's analysisName: "scr", "cscr",
    // "rank" or "xsynth") and -f, for the record: any plan may use the
    // analysis.
    char operation[10] = {};
    double factor = 0;
    int64_t iterations = 0;
};

// FNV-1a over the 64-bit patterns of count signals of numSamples doubles,
// one after the other.
uint64_t pl_signalHash(const double* const* signals, int count, size_t numSamples);

// Empty when meta (from a file) may serve the run described by expected:
// the same samples, rates and channels, -k, -w, -v, --pad, --stereo-link
// and iterations, the same target and -c when there is one (the seed, the
// operation and -f may differ). Else what differs first, in the terms of
// the command line.
std::string pl_analysisMismatch(const pl_AnalysisMeta& meta, const pl_AnalysisMeta& expected);

// Reads an archive: *meta, then every model the meta calls for, shapes and
// sizes checked against the members before anything is allocated, values
// checked to be finite, non-negative and at most 1e100. With expected set,
// a meta that does not match it is refused before any model is read.
// False with *why.
[[nodiscard]] bool pl_readAnalysis(const pl_ByteSource& source, const pl_AnalysisMeta* expected,
                                   pl_AnalysisMeta* meta, pl_RunModels* models, std::string* why);

// Whether --analysis path loads (something is there, which is refused
// unless it is an archive that fits) rather than saves (nothing is there).
bool pl_analysisExists(const char* path);

// Prints "Reading analysis file: <path>...", loads the file's models for
// the run described by expected and prints "done."; -1 after
// "Error: analysis file <path>: <what>." when it cannot be read, is not a
// sound archive of this tool or does not match. On console (the reason the
// file could not be opened on standard error).
[[nodiscard]] int pl_loadAnalysis(const char* path, const pl_AnalysisMeta& expected,
                                  pl_RunModels* models, const pl_Console& console);

// Prints "---" and "Writing analysis to: <path>...", writes meta and the models of
// meta.channels channels (the target's when meta.targetChannels > 0) and
// prints "done."; -1 after the error line when the file cannot be written.
// On console (the reason on standard error).
[[nodiscard]] int pl_saveAnalysis(const char* path, const pl_AnalysisMeta& meta,
                                  const pl_RunModels& models, const pl_Console& console);
