// The run driver: reads the inputs, settles the geometry and the budget,
// then analyses, plans and renders each unit in turn (a channel, or both
// channels linked) and writes the output file; further variations plan
// and render again from the same analysis. Every stage takes its inputs
// and returns its outputs, and prints on the run's console; the run's
// generator is drawn from in the order source analysis, target analysis,
// plan, unit after unit, and variations 2 and on draw their plans from
// generators of their own.
#include "pl_driver.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <utility>
#include <vector>

#include "ko_wavio.h"
#include "pf_process.h"
#include "pf_soundFile.h"
#include "pf_threads.h"
#include "pf_vdsp.h"
#include "pf_warmup.h"
#include "pl_analysis.h"
#include "pl_analysisfile.h"
#include "pl_audition.h"
#include "pl_budget.h"
#include "pl_choice.h"
#include "pl_clash.h"
#include "pl_geometry.h"
#include "pl_inputs.h"
#include "pl_output.h"
#include "pl_pair.h"
#include "pl_plan.h"
#include "pl_planfile.h"
#include "pl_progress.h"
#include "pl_runPicture.h"
#include "pl_summary.h"
#include "pl_units.h"
#include "pl_variations.h"
#include "status.h"

namespace {

// What the steps before the analysis leave for it: the inputs as read
// and padded, how the files are written, the threads, the transform.
struct Prepared {
    pl_RunInputs in;
    pl_Output writing;  // from the source as read
    pl_RunThreads threads;
    pl_Transform transform;
    pl_MfccTables mfcc;
};

// The reading, budget and transform steps in turn; the padding is made
// once the budget allows it, and the team started for the threads allowed.
int prepare(const pl_Settings& s, const pl_Console& console, Prepared* p) {
    pl_RunInputs& in = p->in;
    if (int status = pl_readInputs(s, console, &in); status != 0)
        return status;
    pl_prepareOutput(s, in.source, &p->writing);
    if (int status = pl_budgetInputs(s, in, console, &p->threads); status != 0)
        return status;
    p->writing.file.threads = p->threads.threads;
    if (int status = pl_padInputs(&in.source, in.xsynth ? &in.target : nullptr, console);
        status != 0)
        return status;
    pf_warmUpTeam(p->threads.threads);
    return pl_setUpTransform(s, in, p->threads.threads, console, &p->transform, &p->mfcc);
}

// The run as a plan file records it, without variations.
pl_PlanFile describeRun(const pl_Settings& s, const pl_RunInputs& in) {
    pl_PlanFile d;
    d.tool = pl_versionText();
    d.source = {s.soundFilePath, in.source.numSamples, in.source.description.mSampleRate,
                in.source.numChannels};
    d.hasTarget = in.xsynth;
    if (in.xsynth) {
        d.target = {s.targetFilePath, in.target.numSamples, in.source.description.mSampleRate,
                    in.target.numChannels};
    }
    d.settings = {s.k,
                  s.kTarget,
                  s.constrainedScrambleFactor,
                  static_cast<double>(s.windowLength),
                  s.overlapFactor,
                  pl_operationArgument(s.myOperation, s.injectiveXsynth),
                  s.options.seed,
                  in.linked,
                  s.options.pad,
                  s.options.olaNormalise};
    return d;
}

// The new options as this run applies them.
struct Exploration {
    uint32_t seed = 1;
    int variations = 1;
    pl_PlanFile run;                     // this run, as a plan file records it
    const pl_PlanFile* given = nullptr;  // --plan
    bool loaded = false;
    bool save = false;
    pl_AnalysisMeta meta;
};

// Reads a plan file, seeds the run's generator, settles the variations,
// and loads an analysis file or prepares to save one.
int explore(const pl_Settings& s, const pl_RunInputs& in, const pl_PlanFileRead& planRead,
            const pl_Console& console, pf_Random& random, Exploration* x, pl_RunModels* models) {
    const pl_Options& o = s.options;
    x->run = describeRun(s, in);
    if (o.plan != nullptr) {
        if (int status =
                pl_checkPlanFile(o.plan, planRead, x->run, o.seeded, o.variations, console);
            status != 0) {
            return status;
        }
        x->given = &planRead.file;
    }
    // A plan file carries its run's seed; unseeded is srand(1).
    x->seed = o.seeded ? o.seed : o.plan != nullptr ? x->given->settings.seed : 1;
    x->run.settings.seed = x->seed;
    if (o.seeded || o.plan != nullptr)
        pf_seedRandom(random, x->seed);

    x->variations =
        o.plan != nullptr ? static_cast<int>(x->given->variations.size()) : o.variations;
    if (o.plan == nullptr && x->variations > 1 && !pl_operationDraws(s.myOperation)) {
        pl_print(console,
                 "Warning: %s draws no plan, so every variation would be the same; one file is "
                 "written.\n",
                 pl_operationName(s.myOperation));
        x->variations = 1;
    }

    if (o.analysis == nullptr)
        return kStatusOk;
    x->meta = pl_describeAnalysis(s, in, x->seed);
    x->loaded = pl_analysisExists(o.analysis);
    x->save = !x->loaded;
    if (x->loaded)
        return pl_loadAnalysis(o.analysis, x->meta, models, console);
    return kStatusOk;
}

// Names the channels of a record's plans that have no pair, or the whole
// file when none has one.
void warnOfSilence(const pl_VariationRecord& record, const pl_Console& console) {
    size_t silent = 0;
    for (const pl_PlanRecord& p : record.plans)
        silent += p.plan.basisIndex.empty() ? 1 : 0;
    if (silent == 0)
        return;
    if (silent == record.plans.size()) {
        pl_print(console, "Warning: the plan has no pairs, so %s is silent.\n",
                 record.output.c_str());
        return;
    }
    for (const pl_PlanRecord& p : record.plans) {
        if (!p.plan.basisIndex.empty())
            continue;
        pl_print(console, "Warning: the plan has no pairs for channel%s ",
                 p.channels.size() > 1 ? "s" : "");
        for (size_t i = 0; i < p.channels.size(); ++i)
            pl_print(console, "%s%d", i == 0 ? "" : " and ", p.channels[i]);
        pl_print(console, ", which %s silent in %s.\n", p.channels.size() > 1 ? "are" : "is",
                 record.output.c_str());
    }
}

int writeOutput(const pl_VariationRecord& record, std::unique_ptr<double[]> (&output)[2],
                const pl_Source& source, const ko_WriteOptions& options, pl_RunLog* log,
                const pl_Console& console) {
    const pl_StageScope stage(log, pl_Stage::writing);
    const std::string& path = record.output;
    pl_printLine(console, "---");
    pl_print(console, "Writing output to: %s...", path.c_str());
    pl_WrittenFile file;
    file.path = path;
    file.variation = record.variation;
    pl_prepareLog(log);
    if (int status = ko_wavwrite(
            path.c_str(), output[0].get(), source.numChannels > 1 ? output[1].get() : nullptr,
            source.numSamples, source.outputDescription, options, &file.result, console);
        status != 0) {
        return status;
    }
    pl_printLine(console, "done.");
    file.format = options.format;
    file.bits = options.bits;
    file.rate = source.outputDescription.mSampleRate;
    const size_t written = pl_loggedFiles(log);
    pl_logFile(log, std::move(file));
    pl_printWriteWarnings(log, written, console);
    warnOfSilence(record, console);
    return kStatusOk;
}

// The output written, its spectrograms taken for the audition page before
// the level step and its sound after it.
int writeAndAudition(const pl_UnitRun& run, const pl_VariationRecord& record,
                     std::unique_ptr<double[]> (&output)[2]) {
    const size_t numSamples = static_cast<size_t>(run.source.numSamples);
    pl_auditionOutputRendered(run.audition, record, run.transform, output, numSamples);
    if (int status =
            writeOutput(record, output, run.source, run.writing.file, run.log, run.console);
        status != 0) {
        return status;
    }
    return pl_auditionOutputWritten(run.audition, output, numSamples, run.console);
}

// Writes a file other than a sound file (write() returns the status) and
// logs it; what the log needs is made before the file is.
template <class Write>
int writeLogged(pl_RunLog* log, const char* path, pl_FileKind kind, Write&& write) {
    const pl_StageScope stage(log, pl_Stage::writing);
    pl_WrittenFile file;
    file.path = path;
    file.kind = kind;
    pl_prepareLog(log);
    const int status = write();
    if (status == kStatusOk)
        pl_logFile(log, std::move(file));
    return status;
}

// The plans of every variation rendered, unit by unit, and how they were
// drawn.
using Plans = std::vector<pl_VariationRecord>;

pl_VariationRecord describeVariation(const pl_Settings& s, const Exploration& x, int v) {
    pl_VariationRecord r;
    r.variation = v;
    r.output = pl_variationPath(s.outFilePath, v, x.variations);
    if (x.given != nullptr) {
        r.generator = x.given->variations[static_cast<size_t>(v - 1)].generator;
        r.seed = x.given->variations[static_cast<size_t>(v - 1)].seed;
    } else {
        r.generator = v == 1 ? "process" : "private";
        r.seed = v == 1 ? x.seed : pl_variationSeed(x.seed, v);
    }
    return r;
}

const pl_Plan* givenPlan(const Exploration& x, int v, size_t unit) {
    if (x.given == nullptr)
        return nullptr;
    return &x.given->variations[static_cast<size_t>(v - 1)].plans[unit].plan;
}

std::vector<int> channelsOf(const pl_Unit& unit) {
    std::vector<int> channels;
    for (int c = unit.first; c < unit.first + unit.count; ++c)
        channels.push_back(c + 1);
    return channels;
}

// Plans unit u of variation v, narrows the plan to the chosen components
// and renders it; a variation that is not rendered only takes its draws.
int planAndRender(const pl_UnitRun& run, const Exploration& x, const pl_Unit& unit, size_t u,
                  const pl_RunModels& models, int v, pf_Random& rng,
                  std::unique_ptr<double[]> (&output)[2], pl_VariationRecord* record) {
    const bool rendered = pl_rendersVariation(run.settings.options, v);
    record->plans.push_back({channelsOf(unit), pl_Plan{}});
    pl_Plan& plan = record->plans.back().plan;
    if (int status = pl_planUnit(run, unit, models, v, rng, givenPlan(x, v, u), rendered, &plan);
        status != 0) {
        return status;
    }
    if (!rendered)
        return kStatusOk;
    pl_narrowPlan(run.settings.options, &plan);
    return pl_renderUnit(run, unit, models, plan, v, output);
}

// Variation 1: each unit analysed (or its loaded analysis's draws taken),
// planned from the run's generator and rendered before the next
// unit is analysed, as a single run does; the analysis saved when asked
// for; then the file written. When another variation is chosen, its plans
// are still drawn, so the next unit's analysis starts where it would.
int firstVariation(const pl_UnitRun& run, const Exploration& x, const std::vector<pl_Unit>& units,
                   pf_Random& random, pl_RunModels* models, std::unique_ptr<double[]> (&output)[2],
                   Plans* plans) {
    const pl_Settings& s = run.settings;
    const bool rendered = pl_rendersVariation(s.options, 1);
    pl_VariationRecord record = describeVariation(s, x, 1);
    for (size_t u = 0; u < units.size(); ++u) {
        const pl_Unit& unit = units[u];
        pl_analyzeUnit(run, unit, random, models);
        if (int status = pl_exportUnitInputs(run, unit, *models); status != 0)
            return status;
        if (int status = pl_auditionUnit(run, unit, *models); status != 0)
            return status;
        // Both channels analysed at once: the first plan's draws were taken
        // before the second channel's start values, and are replayed.
        pf_Random replay;
        const bool replayed = run.paired != nullptr && u == 0 && !run.paired->planDraws.empty();
        if (replayed)
            pl_replayFirstPlan(*run.paired, &replay);
        if (int status = planAndRender(run, x, unit, u, *models, 1, replayed ? replay : random,
                                       output, &record);
            status != 0) {
            return status;
        }
        // A single run needs the signal no more once its channel is rendered.
        for (int c = unit.first; x.variations == 1 && c < unit.first + unit.count; ++c)
            run.source.signal[c].reset();
    }
    if (x.save) {
        if (int status = writeLogged(
                run.log, s.options.analysis, pl_FileKind::analysis,
                [&] { return pl_saveAnalysis(s.options.analysis, x.meta, *models, run.console); });
            status != 0) {
            return status;
        }
    }
    if (!rendered)
        return kStatusOk;
    plans->push_back(std::move(record));
    return writeAndAudition(run, plans->back(), output);
}

// Variation v >= 2: every unit planned from the variation's own generator
// and rendered, then the file written.
int laterVariation(const pl_UnitRun& run, const Exploration& x, const std::vector<pl_Unit>& units,
                   const pl_RunModels& models, int v, std::unique_ptr<double[]> (&output)[2],
                   Plans* plans) {
    pf_Random rng;
    pf_initPrivateRandom(rng, pl_variationSeed(x.seed, v));
    plans->push_back(describeVariation(run.settings, x, v));
    pl_VariationRecord& record = plans->back();
    for (size_t u = 0; u < units.size(); ++u) {
        if (int status = planAndRender(run, x, units[u], u, models, v, rng, output, &record);
            status != 0) {
            return status;
        }
    }
    return writeAndAudition(run, record, output);
}

// --plan: the file read before anything else, its settings taken where
// the command line gave none, and what they choose checked.
int takePlanFile(const pl_Console& console, pl_Settings* s, pl_PlanFileRead* read) {
    pl_readPlanFile(s->options.plan, read);
    pl_takePlanSettings(*read, s);
    if (int status = pl_checkTargetChoice(s->targetFilePath, s->myOperation, console); status != 0)
        return status;
    if (!read->ok)
        return kStatusOk;  // reported where the file is checked
    return pl_checkRenderChoice(s->options,
                                pl_operationNeedsTarget(s->myOperation) ? s->kTarget : s->k,
                                static_cast<int>(read->file.variations.size()), console);
}

// The plans of the rendered variations as a plan file records them: with
// --variation, the one chosen is the file's only variation.
pl_PlanFile recordedPlans(const Exploration& x, Plans&& plans) {
    pl_PlanFile record = x.run;
    record.variations = std::move(plans);
    if (record.variations.size() == 1)
        record.variations[0].variation = 1;
    return record;
}

}  // namespace

pl_AnalysisMeta pl_describeAnalysis(const pl_Settings& s, const pl_RunInputs& in, uint32_t seed) {
    pl_AnalysisMeta m;
    const pl_Source& source = in.source;
    // The samples as read, without the zeros of --pad.
    const size_t front = static_cast<size_t>(source.padding.front);
    const double* const signals[2] = {source.signal[0].get() + front,
                                      source.signal[1] ? source.signal[1].get() + front : nullptr};
    m.sourceHash =
        pl_signalHash(signals, source.numChannels, static_cast<size_t>(source.numSamples));
    m.sourceSamples = source.numSamples;
    m.sourceRate = source.description.mSampleRate;
    m.channels = source.numChannels;
    if (in.xsynth) {
        const size_t targetFront = static_cast<size_t>(in.target.padding.front);
        const double* const targets[2] = {
            in.target.signal[0].get() + targetFront,
            in.target.signal[1] ? in.target.signal[1].get() + targetFront : nullptr};
        m.targetHash = pl_signalHash(targets, in.target.numChannels,
                                     static_cast<size_t>(in.target.numSamples));
        m.targetSamples = in.target.numSamples;
        m.targetRate = source.description.mSampleRate;
        m.targetChannels = in.target.numChannels;
        m.c = s.kTarget;
        m.targetFrames = in.targetFrames;
    }
    m.k = s.k;
    m.window = static_cast<double>(s.windowLength);
    m.overlap = s.overlapFactor;
    m.fftSize = in.geometry.FFTSize;
    m.hopSize = in.geometry.hopSize;
    m.numFrames = in.geometry.numFrames;
    m.seed = seed;
    m.stereoLink = in.linked ? 1 : 0;
    m.pad = s.options.pad ? 1 : 0;
    std::snprintf(m.operation, sizeof m.operation, "%s",
                  pl_operationRow(s.myOperation, s.injectiveXsynth)->analysisName);
    m.factor = s.constrainedScrambleFactor;
    m.iterations = kNmfIterations;
    return m;
}

int pl_run(const pl_Settings& settings, const pl_Console& console, pf_Random& random) {
    pl_RunLog log;  // what was written and the time of each stage
    pl_Settings s = settings;
    pl_PlanFileRead planRead;
    if (s.options.plan != nullptr) {
        if (int status = takePlanFile(console, &s, &planRead); status != 0)
            return status;
        // Standard output takes one sound.
        if (pf_isStandardStream(s.outFilePath) && planRead.ok &&
            planRead.file.variations.size() > 1 && s.options.variation == 0) {
            pl_printLine(console,
                         "Error: -o - writes one sound; choose one of the variations with "
                         "--variation.");
            return kStatusFailure;
        }
    }
    // No output may overwrite another, or an input it was not meant for.
    if (int status = pl_checkRunFiles(
            pl_runFiles(s, s.options.plan != nullptr && planRead.ok ? &planRead.file : nullptr),
            console);
        status != 0)
        return status;
    // Libraries that abort on a failed allocation make their first ones
    // now, while memory is plentiful and before any file is made.
    pf_warmUpLibraries();
    if (int status = pl_checkPictureLibrary(s, console); status != 0)
        return status;
    // The transform is planned while the inputs are read, unless the run
    // is to keep to one thread; however the run ends, its planning thread
    // has ended too.
    struct PlanningAhead {
        ~PlanningAhead() { pf_waitForPlansAhead(); }
    } planningAhead;
    if (s.options.threads != 1 && pf_threadCount() > 1)
        pl_planTransformAhead(s.windowLength);
    pl_consoleRunBegins(console);
    Prepared p;
    pl_RunInputs& in = p.in;
    Exploration x;
    pl_RunModels models;
    {
        const pl_StageScope stage(&log, pl_Stage::reading);
        if (int status = prepare(s, console, &p); status != 0)
            return status;
        if (int status = explore(s, in, planRead, console, random, &x, &models); status != 0)
            return status;
    }

    pl_ProgressMeter progress = pl_progressMeter(s.options.progress);
    pl_RunPicture picture;
    pl_startPicture(s, in.source.description.mSampleRate, in.geometry, in.source.numChannels,
                    p.transform.threads, &picture);
    pl_Audition audition;  // an unfinished page goes with it
    if (int status =
            pl_startAudition(s, in, p.transform, s.options.variation != 0 ? 1 : x.variations, &log,
                             console, &audition);
        status != 0) {
        return status;
    }
    pl_UnitRun run{s,
                   console,
                   p.transform,
                   in.source,
                   in.xsynth ? &in.target : nullptr,
                   in.geometry.numFrames,
                   in.targetFrames,
                   p.mfcc,
                   x.loaded,
                   x.variations,
                   s.options.plan,
                   &progress,
                   &picture,
                   p.writing,
                   nullptr};
    const std::vector<pl_Unit> units = pl_units(in.source.numChannels, in.linked);
    // A loaded analysis has nothing to analyse at once.
    pl_PairedChannels paired;
    if (p.threads.pairChannels && !x.loaded && units.size() == 2)
        run.paired = &paired;
    run.log = &log;
    run.audition = &audition;
    std::unique_ptr<double[]> output[2];
    Plans plans;
    plans.reserve(static_cast<size_t>(x.variations));
    if (int status = firstVariation(run, x, units, random, &models, output, &plans); status != 0)
        return status;
    for (int v = 2; v <= x.variations; ++v) {
        if (!pl_rendersVariation(s.options, v))
            continue;
        if (int status = laterVariation(run, x, units, models, v, output, &plans); status != 0)
            return status;
    }
    pl_PlanFile record;
    if (s.options.planOut != nullptr || s.options.audition != nullptr)
        record = recordedPlans(x, std::move(plans));
    if (s.options.planOut != nullptr) {
        if (int status =
                writeLogged(&log, s.options.planOut, pl_FileKind::plan,
                            [&] { return pl_writePlanFile(s.options.planOut, record, console); });
            status != 0) {
            return status;
        }
    }
    if (s.options.picture != nullptr) {
        if (int status = writeLogged(&log, s.options.picture, pl_FileKind::picture,
                                     [&] { return pl_writeRunPicture(picture, console); });
            status != 0) {
            return status;
        }
    }
    if (int status = pl_writeAudition(&audition, {&s, &in, &record, x.loaded}, &log, console);
        status != 0) {
        return status;
    }
    if (s.options.summary == nullptr)
        return kStatusOk;
    pl_switchStage(&log, pl_Stage::other);
    const pl_SummaryFacts facts{
        &x.run, &s, x.variations, p.writing.file.format, s.options.analysis, x.loaded};
    return pl_writeSummary(s.options.summary, facts, log, console);
}
