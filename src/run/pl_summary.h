// What a run did, for its warnings and its summary (--summary): every file
// it wrote with what the writer reports of it, and the wall time spent in
// each stage. The summary itself is a JSON file written last.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "ko_wavio.h"
#include "pl_console.h"
#include "pl_planfile.h"
#include "pl_settings.h"

inline constexpr int kSummaryFormat = 1;

enum class pl_FileKind { output, inputComponent, outputComponent, plan, analysis, picture };

struct pl_WrittenFile {
    std::string path;  // as the run names it
    pl_FileKind kind = pl_FileKind::output;
    int variation = 0;  // output and output components: from 1
    int channel = 0;    // components: the source channel, from 1
    int component = 0;  // components: from 1
    // Sound files only (output and components):
    ko_FileFormat format = ko_FileFormat::wav;
    int bits = 16;
    double rate = 0.0;
    ko_WriteResult result;
};

// The stages a run's time is divided into; other is everything else
// (setting up, the threads' start).
enum class pl_Stage { other, reading, analysis, planning, rendering, writing };
inline constexpr size_t kStageCount = 6;

struct pl_RunLog {
    std::vector<pl_WrittenFile> files;
    double seconds[kStageCount] = {};
    pl_Stage stage = pl_Stage::other;
    std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
};

// Charges the time since the last switch to the current stage and makes
// next the current one; returns the one it was. Nothing when log is null.
pl_Stage pl_switchStage(pl_RunLog* log, pl_Stage next);

// The run is in stage while this lives, then back in the stage before.
class pl_StageScope {
public:
    pl_StageScope(pl_RunLog* log, pl_Stage stage)
        : log_(log), before_(pl_switchStage(log, stage)) {}
    ~pl_StageScope() { pl_switchStage(log_, before_); }
    pl_StageScope(const pl_StageScope&) = delete;
    pl_StageScope& operator=(const pl_StageScope&) = delete;

private:
    pl_RunLog* log_;
    pl_Stage before_;
};

// Files logged so far (0 when log is null): where a stage's files begin.
size_t pl_loggedFiles(const pl_RunLog* log);
// Makes room for one more file before it is written, so that logging it
// once it is published allocates nothing (a failure then would fail a run
// whose file has replaced the old one).
void pl_prepareLog(pl_RunLog* log);
// Adds a file to the log (when not null), after pl_prepareLog.
void pl_logFile(pl_RunLog* log, pl_WrittenFile file);
// Prints the warnings of the sound files logged from index `from` on, as
// ko_wavwriteWarnings words them, on console: one line for what they
// clipped, one for those the peak rule held below the source's level.
void pl_printWriteWarnings(const pl_RunLog* log, size_t from, const pl_Console& console);

// What a summary tells besides the files and times.
struct pl_SummaryFacts {
    const pl_PlanFile* run;  // source, target and settings as a plan file records them
    const pl_Settings* settings;
    int variations = 1;  // files the run wrote
    ko_FileFormat format = ko_FileFormat::wav;
    const char* analysis = nullptr;  // --analysis
    bool analysisLoaded = false;     // loaded, else saved
};

// The summary's JSON text: the tool and numeric backend, the source, target
// and settings, the seed, the plan and analysis files read or written, every
// file written (sound files with their container, width, rate, channels,
// frames, RMS and peak in dBFS of the samples written, the level step's
// gain, clipped values), and the seconds of each stage.
std::string pl_summaryText(const pl_SummaryFacts& facts, const pl_RunLog& log);

// Writes the summary to path (through a temporary renamed into place) with
// its progress lines on console; on failure one "Error: ..." line and
// kStatusFailure.
[[nodiscard]] int pl_writeSummary(const char* path, const pl_SummaryFacts& facts,
                                  const pl_RunLog& log, const pl_Console& console);
