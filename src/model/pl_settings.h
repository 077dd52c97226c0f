// The settings of a run. The command line writes the process-wide settings
// (pl_globals.h); the run driver takes one snapshot of them (pl_Settings)
// and from then on reads only the snapshot.
#pragma once

#include <bitset>

#include "pl_operationTable.h"

// "plomert <version>", as --version prints it and files record it.
const char* pl_versionText();

enum class pl_Progress { automatic, always, never };
enum class pl_Level { peak, source, none };
// automatic: from the output file's extension.
enum class pl_Format { wav, flac, aiff, caf, automatic };

// The folder of -s's files; --components names another.
inline constexpr const char* kComponentFolder = "./component_out/";

// The largest component number an option or a plan file may name.
inline constexpr int kMaxComponentNumber = 1000;
// Component numbers chosen by --keep or --mute; bit n is component n.
using pl_ComponentSet = std::bitset<kMaxComponentNumber + 1>;

// Which base settings the command line gave: a plan file supplies the
// others.
struct pl_Given {
    bool k = false;
    bool c = false;
    bool operation = false;
    bool factor = false;
    bool window = false;
    bool overlap = false;
};

// The options beyond the base set (GNU long options). Their defaults, from
// the option table (pl_defaultSettings), leave every run exactly as the
// base tool makes it; a value-initialised record holds zeros.
struct pl_Options {
    bool seeded = false;               // --seed given
    unsigned seed{};                   // --seed
    int variations{};                  // --variations
    const char* planOut = nullptr;     // --plan-out
    const char* plan = nullptr;        // --plan
    const char* analysis = nullptr;    // --analysis
    bool stereoLink{};                 // --stereo-link
    int threads{};                     // --threads (0: automatic)
    const char* components = nullptr;  // --components
    pl_Progress progress{};            // --progress
    const char* picture = nullptr;     // --picture
    bool anyPcm{};                     // --any-pcm
    int bits{};                        // --bits
    bool pad{};                        // --pad
    bool olaNormalise{};               // --ola-normalise
    pl_Level level{};                  // --level
    bool dither{};                     // --dither
    int variation{};                   // --variation (0: every one)
    bool keepGiven = false;            // --keep
    pl_ComponentSet keep;              // --keep
    pl_ComponentSet mute;              // --mute
    pl_Given given;                    // base options on the command line
    pl_Format format{};                // --format
    const char* summary = nullptr;     // --summary
    const char* audition = nullptr;    // --audition
    // The command line as given, program name first (the audition page
    // shows it); none when the run was not started from one.
    int argumentCount = 0;
    const char* const* arguments = nullptr;
};

// Every setting of a run, by value. The paths point into the command line,
// which outlives the run. Defaults: pl_defaultSettings (pl_optionTable.h).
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
    pl_Options options;
};
