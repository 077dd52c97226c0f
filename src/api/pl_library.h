// The library's calls (include/plomert/plomert.h) over the run's steps: a
// handle holds a source (and a target) as read, the settings of its last
// analysis, the inputs as that analysis padded them, the transform, the
// models and its own generator; a plan holds one pl_Plan per unit and the
// components --keep and --mute choose. Nothing here is shared between
// handles.
#pragma once

#include <plomert/plomert.h>

#include <string>
#include <vector>

#include "pf_random.h"
#include "pl_analysis.h"
#include "pl_analysisfile.h"
#include "pl_apiConsole.h"
#include "pl_inputs.h"
#include "pl_model.h"
#include "pl_plan.h"
#include "pl_settings.h"
#include "pl_units.h"

// A sound as set or read, its channels as the tool reads them (at most two,
// the first kept for a mono sound), the name it was read from.
struct pl_ApiSound {
    bool set = false;
    SignalBuffer signal[2];
    int numSamples = 0;
    int numChannels = 0;  // processed: 1 or 2
    AudioStreamBasicDescription description{};
    AudioStreamBasicDescription outputDescription{};
    std::string name;  // as an analysis file's record names it
};

struct plomert_handle {
    pl_ApiConsole console;
    pl_ApiSound source;
    pl_ApiSound target;
    // The last analysis (or loaded one): valid when analysed.
    bool analysed = false;
    pl_Settings settings{};
    uint32_t seed = 1;
    pl_RunInputs in;
    pl_Transform transform;
    pl_MfccTables mfcc;
    pl_RunModels models;
    std::vector<pl_Unit> units;
    pl_AnalysisMeta meta;
    pf_Random random;  // this handle's own generator
};

struct plomert_plan {
    std::vector<pl_Plan> units;
    pl_Options choice;            // --keep and --mute
    mutable std::string message;  // of the last failing call on the plan
};
