// The stages a run applies to each unit of analysis. A unit is one channel,
// or both channels of a linked stereo source: it has one factorisation and,
// for each variation, one plan. The stages print the run's progress lines on
// its console.
#pragma once

#include <memory>
#include <vector>

#include "pf_random.h"
#include "pl_analysis.h"
#include "pl_console.h"
#include "pl_analysisfile.h"
#include "pl_inputs.h"
#include "pl_output.h"
#include "pl_plan.h"
#include "pl_progress.h"
#include "pl_runPicture.h"
#include "pl_settings.h"
#include "pl_summary.h"

struct pl_PairedChannels;
struct pl_Audition;

struct pl_Unit {
    int first;  // channel, from 0
    int count;  // 1, or 2 when linked
};

// Each channel its own unit, or both channels one linked unit.
std::vector<pl_Unit> pl_units(int numChannels, bool linked);

// What the unit stages share.
struct pl_UnitRun {
    const pl_Settings& settings;
    const pl_Console& console;  // every line the stages print
    const pl_Transform& transform;
    pl_Source& source;
    pl_Target* target;  // cross-synthesis only
    int numFrames;
    int targetFrames;
    const pl_MfccTables& mfcc;
    bool loaded;                 // the models come from an analysis file
    int variations;              // files the run writes
    const char* planFile;        // the plans come from this file (--plan), or null
    pl_ProgressMeter* progress;  // shown on a terminal (--progress)
    pl_RunPicture* picture;      // filled for --picture, from variation 1
    const pl_Output& writing;    // how the files are written
    // Both channels analysed at once (pl_pair.h) when not null: the first
    // unit's analysis makes both, and each unit prints its lines as ever.
    pl_PairedChannels* paired;
    // The files written and the time of each stage are logged here (when
    // not null); the warnings of a stage's files come from it.
    pl_RunLog* log = nullptr;
    // The audition page (--audition) gathers what it needs here, when not
    // null (pl_audition.h).
    pl_Audition* audition = nullptr;
};

// Analyses the unit's channels and then its target channels into models,
// drawing their start values from rng. With run.loaded the models are
// there already: takes the same draws and prints nothing (a picture still
// gets the source's spectrograms).
void pl_analyzeUnit(const pl_UnitRun& run, const pl_Unit& unit, pf_Random& rng,
                    pl_RunModels* models);

// Writes the input components of the unit's channels (-s).
[[nodiscard]] int pl_exportUnitInputs(const pl_UnitRun& run, const pl_Unit& unit,
                                      const pl_RunModels& models);

// Makes the unit's plan of a variation from rng, or takes `given` (from a
// plan file; variation 1 then still takes the draws its plan would take,
// so the next unit's analysis starts where it would). Prints the plan's
// progress line when announced; a plan that is not rendered is not.
[[nodiscard]] int pl_planUnit(const pl_UnitRun& run, const pl_Unit& unit,
                              const pl_RunModels& models, int variation, pf_Random& rng,
                              const pl_Plan* given, bool announced, pl_Plan* plan);

// Renders the plan into output[c] for each channel c of the unit (made
// when null), writing the output components first (-s); variation 1 is
// what the picture shows.
[[nodiscard]] int pl_renderUnit(const pl_UnitRun& run, const pl_Unit& unit,
                                const pl_RunModels& models, const pl_Plan& plan, int variation,
                                std::unique_ptr<double[]> (&output)[2]);
