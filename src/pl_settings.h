// The settings of a run. The command line writes the process-wide settings
// (pl_globals.h); the run driver takes one snapshot of them (pl_Settings)
// and from then on reads only the snapshot.
#pragma once

enum operation { opScramble, opConstrainedScramble, opInverseRank, opXsynth };

// Every setting of a run, by value. The paths point into the command line,
// which outlives the run.
struct pl_Settings {
    const char* soundFilePath;
    const char* targetFilePath;
    const char* outFilePath;
    const char* componentOutPath;
    operation myOperation;
    bool injectiveXsynth;
    int k;
    int kTarget;
    double constrainedScrambleFactor;
    double overlapFactor;
    float windowLength;  // seconds, widened to double at every use
    bool separateInputComponents;
    bool separateOutputComponents;
};

// The process-wide settings as they stand.
pl_Settings pl_snapshotSettings();
// Restores every process-wide setting to its default and restarts option
// scanning; the tool parses once per process, harnesses that parse
// repeatedly call this in between.
void pl_resetSettings();
