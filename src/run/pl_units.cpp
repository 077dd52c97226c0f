/*
 * Takes each unit through analysis, the export of input components, planning and rendering,
 * handing its factors on in a pl_RunModels and its index pairs in a pl_Plan. Analysis and planning
 * draw from one generator in turn, so a loaded analysis or a given plan must still use up the
 * draws it replaces, or later results would change. Units have to be analysed in channel order:
 * with run.paired set, the unit at channel 0 fills the results that both units then move out.
 * Target samples are released once they are factorised. Exporting, planning and rendering return
 * the first non-zero status they meet.
 */
#include "pl_units.h"

#include <cstdio>
#include <string>
#include <utility>

#include "ko_nmf.h"
#include "ko_magnitudes.h"
#include "pl_audition.h"
#include "pl_choice.h"
#include "pl_components.h"
#include "pl_link.h"
#include "pl_pair.h"
#include "pl_picture.h"
#include "pl_render.h"
#include "status.h"

namespace {

// Matches the %u conversions of the progress lines. A negative n would wrap to a huge value, so
// callers pass k and channel numbers counted from 1.
unsigned number(int n) {
    return static_cast<unsigned>(n);
}

// Columns a progress text took (pl_print's count).
size_t columnsOf(int printed) {
    // Cast directly, a negative count such as -1 would become the largest size_t; it counts as no
    // columns instead.
    return printed > 0 ? static_cast<size_t>(printed) : 0;
}

// Prints "(channel 1)" or "(channels 1 and 2 linked)", as the progress
// lines name what they analyse, and starts its progress stage.
void startAnalyzing(const pl_UnitRun& run, const char* what, const pl_Unit& unit, int k) {
    // The text has no newline: endAnalyzing completes the line later. Channels are stored from 0
    // and shown from 1, so the unit {1, 1} prints as channel 2.
    const int printed =
        unit.count == 2
            ? pl_print(run.console, "Analyzing %s sound (channels 1 and 2 linked) with k=%u...",
                       what, number(k))
            : pl_print(run.console, "Analyzing %s sound (channel %u) with k=%u...", what,
                       number(unit.first + 1), number(k));
    // One part, because one factorisation follows under each such line, even when it covers two
    // linked channels.
    pl_progressBegin(run.progress, columnsOf(printed), 1);
}

void endAnalyzing(const pl_UnitRun& run) {
    // The meter ends before the text is printed, so that "done." closes the line startAnalyzing
    // opened and not one still showing progress.
    pl_progressEnd(run.progress);
    pl_printLine(run.console, "done.");
}

// The panel channel c's source spectrogram is pooled into by its analysis:
// the picture's, else the audition page's (which copies the picture's when
// both are made); null for neither.
pl_PicturePanel* sourcePanel(const pl_UnitRun& run, int c) {
    if (pl_PicturePanel* panel = pl_pictureSourcePanel(run.picture, c); panel != nullptr)
        return panel;
    return pl_auditionSourcePanel(run.audition, c);
}

// A loaded analysis has no spectrogram: the picture's is made here.
void pictureLoadedSource(const pl_UnitRun& run, int c) {
    pl_PicturePanel* panel = sourcePanel(run, c);
    // Nothing else here uses the spectrogram, so without a panel to fill it is not computed.
    if (panel == nullptr)
        return;
    // A real transform of N points has N / 2 + 1 distinct bins, so 2048 gives 1025. Both sizes are
    // widened before they are multiplied, which keeps the product out of int.
    const size_t numBins = static_cast<size_t>(run.transform.FFTSize) / 2 + 1;
    std::vector<double> V(numBins * static_cast<size_t>(run.numFrames));
    ko_magnitudeSpectrogram(run.transform.setup.get(), run.source.signal[c].get(),
                            run.transform.FFTSize, run.numFrames, run.transform.hopSize, 0,
                            run.transform.threads, V.data());
    pl_picturePanelAddSpectrogram(*panel, V.data(), 0);
}

// A linked unit's target is linked too when it is stereo; a mono target
// is analysed once and serves both channels.
bool targetLinked(const pl_UnitRun& run, const pl_Unit& unit) {
    // Reads run.target, so a caller must know that there is one. The unit is tested first, as a
    // stereo target of separate channels is not linked.
    return unit.count == 2 && run.target->numChannels == 2;
}

// Leaves the unit's target models filled and its target samples freed. With a loaded analysis it
// only moves rng on and touches neither.
void analyzeTarget(const pl_UnitRun& run, const pl_Unit& unit, pf_Random& rng,
                   pl_RunModels* models) {
    const pl_Settings& s = run.settings;
    const int numBins = run.transform.FFTSize / 2 + 1;
    const bool linked = targetLinked(run, unit);
    if (run.loaded) {
        // Linked channels are factorised as one matrix with both channels' bins, 2050 rows for
        // 1025 bins, so twice the start values have to be passed over. A wrong count here would
        // shift every draw that follows.
        ko_skipInitNMF(numBins * (linked ? 2 : 1), run.targetFrames, s.kTarget, rng);
        return;
    }
    // Under a linked source a mono target is announced as channel 1 alone, since only one channel
    // is analysed.
    const pl_Unit shown{unit.first, linked ? 2 : 1};
    startAnalyzing(run, "target", shown, s.kTarget);
    pl_Target& t = *run.target;
    const ko_Progress* progress = pl_progressNextPart(run.progress);
    if (run.paired != nullptr) {
        // Already computed by analyzePair during the first unit's source stage. The move empties
        // the slot, so it can be taken once only.
        models->target[unit.first] = std::move(run.paired->target[unit.first]);
    } else if (linked) {
        const double* const signals[2] = {t.signal[0].get(), t.signal[1].get()};
        pl_analyzeLinked(run.transform, signals, run.targetFrames, s.kTarget, rng, models->target,
                         progress);
    } else {
        pl_analyzeChannel(run.transform, t.signal[unit.first].get(), run.targetFrames, s.kTarget,
                          rng, &models->target[unit.first], {progress, nullptr});
        // Reached by a linked source with a mono target. The copy lets pl_renderUnit look up
        // models.target[c] for either channel without knowing that the target was mono.
        if (unit.count == 2)
            models->target[1] = models->target[0];
    }
    // The factors replace the samples from here on. Paired channels lose nothing by this: both
    // targets were read by analyzePair before the first unit got here.
    for (int c = unit.first; c < unit.first + unit.count; ++c)
        t.signal[c].reset();
    endAnalyzing(run);
}

// Both channels' analyses, and their targets', at once: the draws in the
// order of one channel after the other, the first channel's progress shown.
void analyzePair(const pl_UnitRun& run, pf_Random& rng, const ko_Progress* progress) {
    const pl_Settings& s = run.settings;
    const pl_Target* t = run.target;
    // With one channel after the other, the first channel's plan is drawn between the two
    // analyses. The request therefore carries the number of draws that plan takes, so that the
    // second channel can start at the right place in the sequence. A run without a target passes
    // null signals, and the second channel has no progress because only one line is on show.
    const pl_PairRequest request{
        run.transform,
        {run.source.signal[0].get(), run.source.signal[1].get()},
        run.numFrames,
        s.k,
        {t != nullptr ? t->signal[0].get() : nullptr, t != nullptr ? t->signal[1].get() : nullptr},
        run.targetFrames,
        s.kTarget,
        pl_planDraws(s.myOperation, s.k, s.constrainedScrambleFactor),
        {{progress, sourcePanel(run, 0)}, {nullptr, sourcePanel(run, 1)}}};
    // The results wait in run.paired until each unit's turn in pl_analyzeUnit and analyzeTarget.
    pl_analyzePair(request, rng, run.paired);
}

}  // namespace

// Linking has an effect on exactly two channels. Stereo gives {0, 2} when linked and {0, 1}, {1,
// 1} when not; mono gives {0, 1} either way.
std::vector<pl_Unit> pl_units(int numChannels, bool linked) {
    if (linked && numChannels == 2)
        return {pl_Unit{0, 2}};
    std::vector<pl_Unit> units;
    for (int c = 0; c < numChannels; ++c)
        units.push_back(pl_Unit{c, 1});
    return units;
}

void pl_analyzeUnit(const pl_UnitRun& run, const pl_Unit& unit, pf_Random& rng,
                    pl_RunModels* models) {
    // The scope's destructor charges the time to analysis and returns to the stage before,
    // whichever way the function is left.
    const pl_StageScope stage(run.log, pl_Stage::analysis);
    const pl_Settings& s = run.settings;
    const int numBins = run.transform.FFTSize / 2 + 1;
    if (run.loaded) {
        // Passes over the source's start values before the target's, the order in which a real
        // analysis draws them, so that the plan drawn next is the same in both cases.
        ko_skipInitNMF(numBins * unit.count, run.numFrames, s.k, rng);
        for (int c = unit.first; c < unit.first + unit.count; ++c)
            pictureLoadedSource(run, c);
    } else {
        pl_printLine(run.console, "---");
        startAnalyzing(run, "source", unit, s.k);
        const ko_Progress* progress = pl_progressNextPart(run.progress);
        if (run.paired != nullptr) {
            // Both channels while the first one's line is shown.
            if (unit.first == 0)
                analyzePair(run, rng, progress);
            // The unit of channel 1 finds its model ready from the call for channel 0.
            models->source[unit.first] = std::move(run.paired->source[unit.first]);
        } else if (unit.count == 2) {
            const double* const signals[2] = {run.source.signal[0].get(),
                                              run.source.signal[1].get()};
            pl_PicturePanel* const panels[2] = {sourcePanel(run, 0), sourcePanel(run, 1)};
            // The whole models->source array is handed over, because one factorisation yields the
            // models of both channels.
            pl_analyzeLinked(run.transform, signals, run.numFrames, s.k, rng, models->source,
                             progress, panels);
        } else {
            pl_analyzeChannel(run.transform, run.source.signal[unit.first].get(), run.numFrames,
                              s.k, rng, &models->source[unit.first],
                              {progress, sourcePanel(run, unit.first)});
        }
        endAnalyzing(run);
    }
    // Also called for a loaded analysis, where the target's draws still have to be passed over.
    if (run.target != nullptr)
        analyzeTarget(run, unit, rng, models);
}

int pl_exportUnitInputs(const pl_UnitRun& run, const pl_Unit& unit, const pl_RunModels& models) {
    const pl_Settings& s = run.settings;
    if (!s.separateInputComponents)
        return kStatusOk;
    const pl_StageScope stage(run.log, pl_Stage::rendering);
    const size_t numSamples = static_cast<size_t>(run.source.numSamples);
    // One channel's length, used for both channels in turn. It is not zeroed, so the export must
    // fill it before reading it.
    std::unique_ptr<double[]> buffer = std::make_unique_for_overwrite<double[]>(numSamples);
    const std::string folder = pl_componentFolder(s);
    for (int c = unit.first; c < unit.first + unit.count; ++c) {
        // The 0 stands where output components pass their variation: input components come from
        // the analysis, which all variations share.
        const pl_ComponentTarget files{folder.c_str(),
                                       pl_componentDescription(run.source.description),
                                       c + 1,
                                       buffer.get(),
                                       0,
                                       run.writing.component[c],
                                       run.log,
                                       &run.console};
        // Taken before the export, so that the warnings printed below cover this channel's files
        // and not those of the channel before.
        const size_t written = pl_loggedFiles(run.log);
        // Unannounced: its progress stands on the empty line after "done.".
        pl_progressBegin(run.progress, 0, static_cast<size_t>(models.source[c].k));
        if (int status =
                pl_exportInputComponents(run.transform, run.source.signal[c].get(), numSamples,
                                         models.source[c], files, run.progress);
            status != 0) {
            return status;
        }
        pl_progressEnd(run.progress);
        pl_printWriteWarnings(run.log, written, run.console);
    }
    return kStatusOk;
}

int pl_planUnit(const pl_UnitRun& run, const pl_Unit& unit, const pl_RunModels& models,
                int variation, pf_Random& rng, const pl_Plan* given, bool announced,
                pl_Plan* plan) {
    const pl_StageScope stage(run.log, pl_Stage::planning);
    const pl_Settings& s = run.settings;
    if (announced) {
        pl_printLine(run.console, "---");
        if (run.variations > 1)
            pl_print(run.console, "Performing operation (variation %d): ", variation);
        else
            pl_print(run.console, "%s", "Performing operation: ");
    }
    // A linked plan is made from the shapes both channels hold.
    pl_Model summed;
    pl_Model summedTarget;
    // Both start at the unit's first channel and move to the sums when linked. The sums are
    // declared outside the branch because the request keeps pointers to them until the plan is
    // made.
    const pl_Model* source = &models.source[unit.first];
    const pl_Model* target = &models.target[unit.first];
    if (unit.count == 2) {
        summed = pl_summedModel(models.source, 2);
        source = &summed;
        // A mono target was analysed once, so its first model is used as it stands.
        if (run.target != nullptr && targetLinked(run, unit)) {
            summedTarget = pl_summedModel(models.target, 2);
            target = &summedTarget;
        }
    }
    const pl_PlanRequest request{
        s.myOperation, s.injectiveXsynth, s.constrainedScrambleFactor, source, target, &run.mfcc};
    if (given != nullptr) {
        if (announced)
            pl_print(run.console, "plan from %s...", run.planFile);
        // The plan built here is thrown away; only its draws matter. Later variations have
        // generators of their own that no analysis reads from, so they have nothing to keep in
        // step. A request that cannot be planned fails here even though a plan was given.
        if (variation == 1) {
            pl_Plan drawn;
            if (int status = pl_buildPlan(request, rng, &drawn, run.console); status != 0)
                return status;
        }
        *plan = *given;
    } else if (int status = announced ? pl_makePlan(request, rng, plan, run.console)
                                      : pl_buildPlan(request, rng, plan, run.console);
               status != 0) {
        // The progress line stays without its "done." when planning fails.
        return status;
    }
    if (announced)
        pl_printLine(run.console, "done.");
    return kStatusOk;
}

int pl_renderUnit(const pl_UnitRun& run, const pl_Unit& unit, const pl_RunModels& models,
                  const pl_Plan& plan, int variation, std::unique_ptr<double[]> (&output)[2]) {
    const pl_StageScope stage(run.log, pl_Stage::rendering);
    const pl_Settings& s = run.settings;
    const size_t numSamples = static_cast<size_t>(run.source.numSamples);
    for (int c = unit.first; c < unit.first + unit.count; ++c) {
        const double* signal = run.source.signal[c].get();
        const pl_Model& model = models.source[c];
        const size_t written = pl_loggedFiles(run.log);
        pl_printLine(run.console, "---");
        const int printed =
            run.variations > 1
                ? pl_print(run.console, "Synthesizing output sound (channel %u, variation %d)...",
                           number(c + 1), variation)
                : pl_print(run.console, "Synthesizing output sound (channel %u)...", number(c + 1));
        // Every component file and the output: one part of the progress each.
        pl_progressBegin(run.progress, columnsOf(printed),
                         (s.separateOutputComponents ? plan.basisIndex.size() : 0) + 1);
        // Cross-synthesis takes the shapes from the target and keeps the source's envelopes. The
        // shape count travels with the pointer, since the target may have been analysed with
        // another k than the source.
        const pl_Basis basis = plan.targetBasis
                                   ? pl_Basis{models.target[c].W.data(), models.target[c].k}
                                   : pl_Basis{model.W.data(), model.k};
        if (s.separateOutputComponents) {
            std::unique_ptr<double[]> buffer = std::make_unique_for_overwrite<double[]>(numSamples);
            const std::string folder = pl_componentFolder(s);
            // A run of one variation passes 0, a run of three passes 1, 2 and 3.
            const pl_ComponentTarget files{folder.c_str(),
                                           pl_componentDescription(run.source.description),
                                           c + 1,
                                           buffer.get(),
                                           run.variations > 1 ? variation : 0,
                                           run.writing.component[c],
                                           run.log,
                                           &run.console};
            if (int status = pl_exportOutputComponents(run.transform, signal, numSamples, model,
                                                       basis, plan, files, run.progress);
                status != 0) {
                return status;
            }
        }
        // Made for the first variation and overwritten by the next, so the caller must be done
        // with one variation's samples before it renders another.
        if (!output[c])
            output[c] = std::make_unique_for_overwrite<double[]>(numSamples);
        // The index arrays run in parallel: entry i joins shape basisIndex[i] to envelope
        // activationIndex[i]. The count comes from the first array, so the second must be at least
        // as long.
        pl_renderPlan(run.transform, signal, numSamples, model, basis, plan.basisIndex.data(),
                      plan.activationIndex.data(), plan.basisIndex.size(), output[c].get(),
                      pl_progressNextPart(run.progress));
        pl_progressEnd(run.progress);
        // Asks for the picture's own panel and not for sourcePanel, which may return the audition
        // page's. The output has to be taken now, before the next variation overwrites it.
        if (variation == pl_picturedVariation(s.options) &&
            pl_pictureSourcePanel(run.picture, c) != nullptr) {
            pl_pictureOutput(run.picture, c, run.transform, output[c].get(), numSamples);
            // The picture takes its factors away; later variations need them.
            pl_Model kept = model;
            pl_pictureKeep(run.picture, c, &kept, &models.target[c], plan);
        }
        pl_printLine(run.console, "done.");
        // Printed after "done." so that the warnings do not break into the progress line.
        pl_printWriteWarnings(run.log, written, run.console);
    }
    return kStatusOk;
}
