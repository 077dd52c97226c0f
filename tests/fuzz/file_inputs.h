// How a fuzz input is fed to the readers of plan files and analysis
// archives; shared by their fuzzers and the replay of their corpora in the
// test suite.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "pl_analysisfile.h"
#include "pl_planfile.h"

// The runs the plan seeds were written for: a stereo source of 22050
// frames at 22050 Hz with -k 4, scrambled, linked or cross-synthesised
// with a mono target of 17640 frames and -c 3.
inline pl_PlanFile fuzzPlanRun(bool linked, bool target) {
    pl_PlanFile run;
    run.tool = "plomert 0.1";
    run.source = {"in.wav", 22050, 22050.0, 2};
    run.hasTarget = target;
    if (target)
        run.target = {"t.wav", 17640, 22050.0, 1};
    run.settings.k = 4;
    run.settings.c = 3;
    run.settings.f = 0.8;
    run.settings.w = static_cast<double>(0.08f);
    run.settings.v = 0.75;
    run.settings.operation = target ? "xsynth" : "scr";
    run.settings.stereoLink = linked;
    return run;
}

// Parses the input as a plan file; when it parses, checks it against every
// run above and writes it back. True when it parses and some run may
// replay it.
inline bool fuzzPlanInput(const uint8_t* data, size_t size) {
    pl_PlanFile file;
    std::string why;
    if (!pl_parsePlanFile(reinterpret_cast<const char*>(data), size, &file, &why))
        return false;
    bool replayable = false;
    for (bool linked : {false, true}) {
        for (bool target : {false, true}) {
            const pl_PlanFile run = fuzzPlanRun(linked, target);
            replayable = pl_planFileMismatch(file, run, false, 1).empty() || replayable;
            static_cast<void>(pl_planFileMismatch(file, run, true, 3));
        }
    }
    static_cast<void>(pl_planFileText(file));
    return replayable;
}

// Reads the input as an analysis archive in memory (its own meta taken as
// the run's, then checked against itself once read), and as a bare .npy
// header. True when the archive reads.
inline bool fuzzAnalysisInput(const uint8_t* data, size_t size) {
    pl_NpyHeader header;
    std::string why;
    static_cast<void>(pl_parseNpyHeader(data, size, &header, &why));
    const pl_ByteSource source{data, -1, size};
    pl_AnalysisMeta meta;
    pl_RunModels models;
    if (!pl_readAnalysis(source, nullptr, &meta, &models, &why))
        return false;
    const pl_AnalysisMeta expected = meta;
    return pl_readAnalysis(source, &expected, &meta, &models, &why);
}
