// The run driver: reads the inputs, settles the geometry and the budget,
// then analyses, plans and renders each channel in turn and writes the
// output file. Every stage takes its inputs and returns its outputs; the
// generator is drawn from in the order source analysis, target analysis,
// plan, channel after channel.
#include "pl_driver.h"

#include <algorithm>
#include <cstdio>
#include <memory>

#include "ko_wavio.h"
#include "platform/process.h"
#include "platform/threads.h"
#include "platform/warmup.h"
#include "pl_analysis.h"
#include "pl_budget.h"
#include "pl_components.h"
#include "pl_geometry.h"
#include "pl_inputs.h"
#include "pl_output.h"
#include "pl_plan.h"
#include "pl_progress.h"
#include "pl_render.h"
#include "pl_runPicture.h"
#include "status.h"

namespace {

// Everything a channel's stages share.
struct RunContext {
    const pl_Settings& settings;
    const pl_Geometry& geometry;
    const pl_Source& source;
    pl_Target* target;  // cross-synthesis only
    int targetFrames;
    const pl_Transform& transform;
    const pl_MfccTables& mfcc;
    pf_Random& rng;
    const pl_Output& writing;
    pl_ProgressMeter* progress;  // shown on a terminal (--progress)
    pl_RunPicture* picture;      // filled for --picture
};

// Columns a progress text took (printf's count).
size_t columnsOf(int printed) {
    return printed > 0 ? static_cast<size_t>(printed) : 0;
}

// Analyses channel c, exports its input components, makes its plan, exports
// its output components and renders it into *output.
int runChannel(const RunContext& run, int c, std::unique_ptr<double[]>* output) {
    const pl_Settings& s = run.settings;
    const int channel = c + 1;
    const double* signal = run.source.signal[c].get();
    const size_t numSamples = static_cast<size_t>(run.source.numSamples);

    puts("---");
    const int analyzing = printf("Analyzing source sound (channel %u) with k=%u...",
                                 static_cast<unsigned>(channel), static_cast<unsigned>(s.k));
    pl_progressBegin(run.progress, columnsOf(analyzing), 1);
    pl_Model model;
    pl_analyzeChannel(run.transform, signal, run.geometry.numFrames, s.k, run.rng, &model,
                      {pl_progressNextPart(run.progress), pl_pictureSourcePanel(run.picture, c)});
    pl_progressEnd(run.progress);
    puts("done.");

    pl_Model targetModel;
    if (run.target != nullptr) {
        const int analyzingTarget =
            printf("Analyzing target sound (channel %u) with k=%u...",
                   static_cast<unsigned>(channel), static_cast<unsigned>(s.kTarget));
        pl_progressBegin(run.progress, columnsOf(analyzingTarget), 1);
        pl_analyzeChannel(run.transform, run.target->signal[c].get(), run.targetFrames, s.kTarget,
                          run.rng, &targetModel, {pl_progressNextPart(run.progress), nullptr});
        run.target->signal[c].reset();
        pl_progressEnd(run.progress);
        puts("done.");
    }

    // One buffer serves every component file of the channel.
    std::unique_ptr<double[]> component;
    if (s.separateInputComponents || s.separateOutputComponents)
        component = std::make_unique_for_overwrite<double[]>(numSamples);
    const pl_ComponentTarget files{s.componentOutPath,
                                   pl_componentDescription(run.source.description), channel,
                                   component.get(), run.writing.component[c]};
    if (s.separateInputComponents) {
        // Unannounced: its progress stands on the empty line after "done.".
        pl_progressBegin(run.progress, 0, static_cast<size_t>(model.k));
        if (int status = pl_exportInputComponents(run.transform, signal, numSamples, model, files,
                                                  run.progress);
            status != 0) {
            return status;
        }
        pl_progressEnd(run.progress);
        ko_wavwriteWarnings();
    }

    puts("---");
    printf("Performing operation: ");
    pl_Plan plan;
    const pl_PlanRequest request{s.myOperation, s.injectiveXsynth, s.constrainedScrambleFactor,
                                 &model,        &targetModel,      &run.mfcc};
    if (int status = pl_makePlan(request, run.rng, &plan); status != 0)
        return status;
    puts("done.");
    const pl_Basis basis = plan.targetBasis ? pl_Basis{targetModel.W.data(), targetModel.k}
                                            : pl_Basis{model.W.data(), model.k};

    puts("---");
    const int synthesizing =
        printf("Synthesizing output sound (channel %u)...", static_cast<unsigned>(channel));
    // Every component file and the output: one part of the progress each.
    pl_progressBegin(run.progress, columnsOf(synthesizing),
                     (s.separateOutputComponents ? plan.basisIndex.size() : 0) + 1);
    if (s.separateOutputComponents) {
        if (int status = pl_exportOutputComponents(run.transform, signal, numSamples, model, basis,
                                                   plan, files, run.progress);
            status != 0) {
            return status;
        }
    }
    component.reset();
    *output = std::make_unique_for_overwrite<double[]>(numSamples);
    pl_renderPlan(run.transform, signal, numSamples, model, basis, plan.basisIndex.data(),
                  plan.activationIndex.data(), plan.basisIndex.size(), output->get(),
                  pl_progressNextPart(run.progress));
    pl_progressEnd(run.progress);
    pl_pictureOutput(run.picture, c, run.transform, output->get(), numSamples);
    pl_pictureKeep(run.picture, c, &model, &targetModel, plan);
    puts("done.");
    ko_wavwriteWarnings();
    return kStatusOk;
}

int writeOutput(const char* path, std::unique_ptr<double[]> (&output)[2], const pl_Source& source,
                const ko_WriteOptions& options) {
    puts("---");
    printf("Writing output to: %s...", path);
    if (int status =
            ko_wavwrite(path, output[0].get(), source.numChannels > 1 ? output[1].get() : nullptr,
                        source.numSamples, source.outputDescription, options);
        status != 0) {
        return status;
    }
    puts("done.");
    ko_wavwriteWarnings();
    return kStatusOk;
}

}  // namespace

int pl_run(const pl_Settings& s) {
    pf_installCleanExits();
    // Libraries that abort on a failed allocation make their first ones
    // now, while memory is plentiful and before any file is made.
    pf_warmUpLibraries();
    // Each progress text reaches a pipe or a log as it is printed, and an
    // interrupted run's log keeps what was printed.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    pl_Source source;
    if (int status = pl_readSource(s.soundFilePath, pl_readOptions(s.options), &source);
        status != 0) {
        return status;
    }
    pl_Output writing;
    pl_prepareOutput(s.options, source, &writing);
    pl_Geometry g = pl_computeGeometry(s.windowLength, s.overlapFactor,
                                       source.description.mSampleRate, source.numSamples);
    if (int status = pl_checkWindow(g); status != 0)
        return status;

    const bool xsynth = s.myOperation == opXsynth;
    pl_Target target;
    if (xsynth) {
        if (int status =
                pl_readTarget(s.targetFilePath, pl_readOptions(s.options), source, &target);
            status != 0) {
            return status;
        }
    }
    if (int status = pl_checkFrames(g.numFrames, g, s.overlapFactor, source.numSamples, "source");
        status != 0) {
        return status;
    }
    int targetFrames =
        xsynth ? pl_numFrames(target.numSamples, g.hopSize, s.overlapFactor, g.FFTSize) : 0;
    if (xsynth) {
        if (int status =
                pl_checkFrames(targetFrames, g, s.overlapFactor, target.numSamples, "target");
            status != 0) {
            return status;
        }
    }
    // --pad: the checks above take the inputs as given; the analysis and the
    // resynthesis take them extended by zeros.
    if (s.options.pad) {
        if (int status = pl_planPadding(g, &source, xsynth ? &target : nullptr); status != 0)
            return status;
        g.numFrames = source.padding.numFrames;
        targetFrames = target.padding.numFrames;
    }

    const pl_Budget budget{sizeof(double) * (pl_paddedLength(source.numSamples, source.padding) *
                                                 static_cast<uint64_t>(source.signal[1] ? 2 : 1) +
                                             pl_paddedLength(target.numSamples, target.padding) *
                                                 static_cast<uint64_t>(target.signal[1] ? 2 : 1)),
                           std::max(g.numFrames, targetFrames), std::max(s.k, s.kTarget),
                           source.numChannels, source.numSamples};
    int threads = 1;
    if (int status = pl_budgetRun(g, budget, pf_threadCount(), &threads); status != 0)
        return status;
    if (int status = pl_padInputs(&source, xsynth ? &target : nullptr); status != 0)
        return status;
    pf_warmUpTeam(threads);

    pl_Transform transform;
    if (int status = pl_makeTransform(g, threads, &transform); status != 0)
        return status;
    transform.padding = source.padding.front;
    transform.normalise = s.options.olaNormalise;
    pl_MfccTables mfcc;
    if (xsynth)
        pl_buildMfccTables(source.description.mSampleRate, g.numBins, &mfcc);

    pl_ProgressMeter progress = pl_progressMeter(s.options.progress);
    pl_RunPicture picture;
    pl_startPicture(s, source.description.mSampleRate, g, source.numChannels, &picture);
    const RunContext run{s,
                         g,
                         source,
                         xsynth ? &target : nullptr,
                         targetFrames,
                         transform,
                         mfcc,
                         pf_processRandom(),
                         writing,
                         &progress,
                         &picture};
    std::unique_ptr<double[]> output[2];
    for (int c = 0; c < source.numChannels; ++c) {
        if (int status = runChannel(run, c, &output[c]); status != 0)
            return status;
        // The signal is not needed again once its channel is rendered.
        source.signal[c].reset();
    }
    if (int status = writeOutput(s.outFilePath, output, source, writing.file); status != 0)
        return status;
    return pl_writeRunPicture(picture);
}
