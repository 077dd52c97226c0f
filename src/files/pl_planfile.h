// Plan files (--plan-out, --plan): the plans of a run as JSON, with what is
// needed to replay them: the tool, the source and target, every setting,
// and for each variation and unit (a channel, or both channels linked) the
// plan as pairs (basis, envelope) of component numbers counted from 1, as
// in the names of exported component files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "pl_console.h"
#include "pl_model.h"
#include "pl_settings.h"

inline constexpr int kPlanFileFormat = 1;
// A plan file holds at most this many variations.
inline constexpr int kMaxPlanVariations = 1000;
// A plan may repeat entries, up to this many.
inline constexpr size_t kMaxPlanPairs = 10000;
inline constexpr uint64_t kMaxPlanFileBytes = uint64_t{256} << 20;

struct pl_SoundFacts {
    std::string path;
    int64_t frames = 0;
    double rate = 0;
    int channels = 0;  // processed (source) or read (target): 1 or 2
};

struct pl_PlanSettings {
    int k = 0;
    int c = 0;
    double f = 0;
    double w = 0;  // -w, the float widened
    double v = 0;
    std::string operation;  // the -p value
    uint32_t seed = 1;
    bool stereoLink = false;
    bool pad = false;           // --pad
    bool olaNormalise = false;  // --ola-normalise
};

// One unit's plan: its channels (from 1) and the pairs, indices from 0.
struct pl_PlanRecord {
    std::vector<int> channels;
    pl_Plan plan;
};

struct pl_VariationRecord {
    int variation = 0;  // from 1
    std::string output;
    std::string generator;  // "process" (variation 1) or "private"
    uint32_t seed = 0;      // of that generator
    std::vector<pl_PlanRecord> plans;
};

struct pl_PlanFile {
    std::string tool;
    pl_SoundFacts source;
    bool hasTarget = false;
    pl_SoundFacts target;
    pl_PlanSettings settings;
    std::vector<pl_VariationRecord> variations;
};

// The JSON text of a plan file.
std::string pl_planFileText(const pl_PlanFile& file);

// Parses size bytes of text into *file, checking types and ranges; false
// with *why for malformed JSON (or JSON nested deeper, or holding more
// values, than any plan file) and for a document that is not a plan file.
[[nodiscard]] bool pl_parsePlanFile(const char* text, size_t size, pl_PlanFile* file,
                                    std::string* why);

// Empty when file may be replayed by the run described by run (a plan file
// of the run without variations): the same k, channels, link, padding,
// window, overlap, operation (and -f, -c where they count), source and target
// frames and rates, the same seed when seeded, as many variations as
// wanted (when more than 1), plans for the run's units, pairs inside
// 1 .. k (1 .. c for the target's shapes) and a target for the target's
// shapes. Else what is wrong.
std::string pl_planFileMismatch(const pl_PlanFile& file, const pl_PlanFile& run, bool seeded,
                                int wantedVariations);

// A plan file as read before the run starts: its settings serve the run
// (pl_takePlanSettings), and it is checked against the run once the
// inputs are read (pl_checkPlanFile).
struct pl_PlanFileRead {
    bool ok = false;
    std::string why;  // when not ok: why it cannot be read or parsed
    int reason = 0;   // why it cannot be opened (pf_openRegular), or 0
    pl_PlanFile file;
};

// Reads and parses the file without printing anything.
void pl_readPlanFile(const char* path, pl_PlanFileRead* read);

// The settings the file records, for each the command line did not give:
// k, c, the operation, -f, -w, -v and, when the file has them, --pad,
// --stereo-link, --ola-normalise and the target's path (for an operation
// that has a target and no -t). The seed is taken by the run. The paths
// point into read, which must outlive *settings.
void pl_takePlanSettings(const pl_PlanFileRead& read, pl_Settings* settings);

// Prints "Reading plan file: <path>...", then "done." when the file read
// fits the run described by run, else "Error: plan file <path>: <what>."
// and returns -1; on console (the reason the file could not be opened on
// standard error).
[[nodiscard]] int pl_checkPlanFile(const char* path, const pl_PlanFileRead& read,
                                   const pl_PlanFile& run, bool seeded, int wantedVariations,
                                   const pl_Console& console);

// Prints "---" and "Writing plans to: <path>...", writes the file and
// prints "done."; -1 after the error line when it cannot be written. On
// console (the reason on standard error).
[[nodiscard]] int pl_writePlanFile(const char* path, const pl_PlanFile& file,
                                   const pl_Console& console);
