/*
 * Keeps the log of a run and turns it into a JSON summary. While the run goes on, pl_switchStage
 * charges elapsed time to stages and pl_logFile collects the files written; pl_printWriteWarnings
 * reads a stretch of that list back for warnings. At the end pl_writeSummary has pl_summaryText
 * join the log with the run's settings and writes the text to a file. The logging functions accept
 * a null log, so callers need no test of their own.
 */
#include "pl_summary.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <utility>

#include "pf_files.h"
#include "pf_temporary.h"
#include "pf_vdsp.h"
#include "pl_output.h"
#include "status.h"

namespace {

using Json = nlohmann::ordered_json;

// Indexed by the stage's numeric value, like log.seconds, so the order must follow pl_Stage, with
// "other" at 0.
constexpr const char* kStageNames[kStageCount] = {"other",    "reading",   "analysis",
                                                  "planning", "rendering", "writing"};

const char* kindName(pl_FileKind kind) {
    switch (kind) {
        case pl_FileKind::output:
            return "output";
        case pl_FileKind::inputComponent:
            return "input_component";
        case pl_FileKind::outputComponent:
            return "output_component";
        case pl_FileKind::plan:
            return "plan";
        case pl_FileKind::analysis:
            return "analysis";
        case pl_FileKind::picture:
            return "picture";
    }
    return "";
}

const char* levelName(pl_Level level) {
    switch (level) {
        case pl_Level::source:
            return "source";
        case pl_Level::none:
            return "none";
        case pl_Level::peak:
            break;
    }
    // Reached by peak through its break, and by a value outside the enumeration.
    return "peak";
}

bool isSound(pl_FileKind kind) {
    return kind == pl_FileKind::output || kind == pl_FileKind::inputComponent ||
           kind == pl_FileKind::outputComponent;
}

// A level in dB of full scale; null for silence.
Json dbfs(double level) {
    // Full scale 1.0 gives 0 dB and 0.5 gives about -6.02. Zero, negative and NaN levels fail the
    // test and give null, so the logarithm never sees them.
    return level > 0.0 ? Json(20.0 * std::log10(level)) : Json(nullptr);
}

Json soundFacts(const pl_SoundFacts& f) {
    return Json{{"path", f.path}, {"frames", f.frames}, {"rate", f.rate}, {"channels", f.channels}};
}

Json fileEntry(const pl_WrittenFile& f, pl_Level level) {
    Json j{{"path", f.path}, {"kind", kindName(f.kind)}};
    // Input components carry no variation; the next test gives both component kinds their channel
    // and component.
    if (f.kind == pl_FileKind::output || f.kind == pl_FileKind::outputComponent)
        j["variation"] = f.variation;
    if (f.kind == pl_FileKind::inputComponent || f.kind == pl_FileKind::outputComponent) {
        j["channel"] = f.channel;
        j["component"] = f.component;
    }
    // Files that are not sounds stop here, as the fields below come from a sound's write result.
    if (!isSound(f.kind)) {
        j["format"] = f.kind == pl_FileKind::plan       ? "json"
                      : f.kind == pl_FileKind::analysis ? "npz"
                                                        : "png";
        return j;
    }
    const ko_WriteResult& r = f.result;
    j["format"] = pl_formatExtension(f.format);
    j["bits"] = f.bits;
    j["rate"] = f.rate;
    j["channels"] = r.channels;
    j["frames"] = r.frames;
    j["rms_dbfs"] = dbfs(r.rms);
    j["peak_dbfs"] = dbfs(r.peak);
    j["gain"] = r.gain;
    // The same conversion serves a factor: a gain of 2 is about 6.02 dB, a gain of 0 is null.
    j["gain_db"] = dbfs(r.gain);
    j["clipped"] = r.clipped;
    if (level == pl_Level::source)
        j["held_below_source_db"] = r.heldBelowDb;
    return j;
}

}  // namespace

// Returns the stage being left, so a caller can enter a stage and later pass the returned value
// back to resume the old one. Without a log there is nothing to resume and next comes back.
pl_Stage pl_switchStage(pl_RunLog* log, pl_Stage next) {
    if (log == nullptr)
        return next;
    // One reading closes the old stage and opens the new one, so no time is lost between them.
    const auto now = std::chrono::steady_clock::now();
    log->seconds[static_cast<size_t>(log->stage)] +=
        std::chrono::duration<double>(now - log->since).count();
    log->since = now;
    return std::exchange(log->stage, next);
}

// Taken before a group of writes, this count is the index of the group's first file and serves as
// from in pl_printWriteWarnings.
size_t pl_loggedFiles(const pl_RunLog* log) {
    return log != nullptr ? log->files.size() : 0;
}

// Makes room for at least one more file, so the next pl_logFile need not grow the vector. A full
// list goes from capacity 0 to 16, then to at least 32; doubling keeps regrowth rare.
void pl_prepareLog(pl_RunLog* log) {
    if (log != nullptr && log->files.size() == log->files.capacity())
        log->files.reserve(std::max<size_t>(16, 2 * log->files.capacity()));
}

void pl_logFile(pl_RunLog* log, pl_WrittenFile file) {
    if (log != nullptr)
        log->files.push_back(std::move(file));
}

void pl_printWriteWarnings(const pl_RunLog* log, size_t from, const pl_Console& console) {
    if (log == nullptr)
        return;
    ko_WriteTally tally;
    for (size_t i = from; i < log->files.size(); ++i) {
        // Plans, analyses and pictures are skipped: only sounds have a write result to tally.
        if (isSound(log->files[i].kind))
            ko_tallyWrite(&tally, log->files[i].path.c_str(), log->files[i].result);
    }
    ko_wavwriteWarnings(tally, console);
}

std::string pl_summaryText(const pl_SummaryFacts& facts, const pl_RunLog& log) {
    const pl_PlanFile& run = *facts.run;
    const pl_Options& o = facts.settings->options;
    const pl_PlanSettings& s = run.settings;
    // The ordered type keeps keys as inserted, so the order of the assignments below is the order
    // in the text.
    Json j;
    j["plomert_summary"] = kSummaryFormat;
    j["tool"] = run.tool;
    j["numeric_backend"] = pf_numericBackend();
    j["source"] = soundFacts(run.source);
    j["target"] = run.hasTarget ? soundFacts(run.target) : Json(nullptr);
    // Most values come from the run's plan record; variations and format come from facts, and
    // bits, level and dither from the options.
    j["settings"] = Json{{"k", s.k},
                         {"c", s.c},
                         {"f", s.f},
                         {"w", s.w},
                         {"v", s.v},
                         {"operation", s.operation},
                         {"seed", s.seed},
                         {"stereo_link", s.stereoLink},
                         {"pad", s.pad},
                         {"ola_normalise", s.olaNormalise},
                         {"variations", facts.variations},
                         {"format", pl_formatExtension(facts.format)},
                         {"bits", o.bits},
                         {"level", levelName(o.level)},
                         {"dither", o.dither}};
    j["seed"] = s.seed;
    // Both branches are made Json, so a null path becomes a JSON null and is never read as a
    // string.
    j["plan"] = Json{{"read", o.plan != nullptr ? Json(o.plan) : Json(nullptr)},
                     {"written", o.planOut != nullptr ? Json(o.planOut) : Json(nullptr)}};
    j["analysis"] =
        facts.analysis != nullptr
            ? Json{{"path", facts.analysis}, {"use", facts.analysisLoaded ? "loaded" : "saved"}}
            : Json(nullptr);
    Json files = Json::array();
    for (const pl_WrittenFile& f : log.files)
        files.push_back(fileEntry(f, o.level));
    j["files"] = std::move(files);
    Json stages = Json::object();
    double total = 0.0;
    // Starts at 1 to put "other" after the named stages. With 1 s reading, 4 s analysis and 0.5 s
    // other, total is 5.5. Time since the last pl_switchStage is not yet in log.seconds and is not
    // counted.
    for (size_t i = 1; i < kStageCount; ++i) {
        stages[kStageNames[i]] = log.seconds[i];
        total += log.seconds[i];
    }
    stages["other"] = log.seconds[0];
    stages["total"] = total + log.seconds[0];
    j["stages"] = std::move(stages);
    return j.dump(2) + "\n";
}

int pl_writeSummary(const char* path, const pl_SummaryFacts& facts, const pl_RunLog& log,
                    const pl_Console& console) {
    pl_printLine(console, "---");
    pl_print(console, "Writing summary to: %s...", path);
    const std::string text = pl_summaryText(facts, log);
    // Only points into text, which must outlive the write.
    const pf_Bytes bytes{text.data(), text.size()};
    if (int reason = pf_writeWholeFile(path, &bytes, 1); reason != 0) {
        pl_print(console, "Error: could not write summary %s.\n", path);
        pf_reportFileError(path, reason);
        return kStatusFailure;
    }
    pl_printLine(console, "done.");
    return kStatusOk;
}
