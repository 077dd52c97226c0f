/*
 * Analyses two channels together while using the generator as a one-after-the-other run would.
 * Everything random happens first, in pl_startChannel and the recorded plan draws;
 * pl_finishChannels is not given the generator and so can work on both channels at once.
 */
#include "pl_pair.h"

void pl_analyzePair(const pl_PairRequest& r, pf_Random& rng, pl_PairedChannels* paired) {
    const bool withTarget = r.target[0] != nullptr;
    for (int c = 0; c < 2; ++c) {
        pl_startChannel(r.transform, r.numFrames, r.k, rng, &paired->source[c]);
        if (withTarget)
            pl_startChannel(r.transform, r.targetFrames, r.kTarget, rng, &paired->target[c]);
        // Runs for the first channel only and appends, so planDraws must be empty on entry.
        for (size_t i = 0; c == 0 && i < r.firstPlanDraws; ++i)
            paired->planDraws.push_back(pf_rand(rng));
    }
    // The sources of both channels, then both targets: never more than two
    // spectrograms at once.
    pl_Model* const sources[2] = {&paired->source[0], &paired->source[1]};
    pl_finishChannels(r.transform, r.source, sources, r.sourceWatch, 2);
    if (withTarget) {
        pl_Model* const targets[2] = {&paired->target[0], &paired->target[1]};
        const pl_AnalysisWatch unwatched[2] = {};
        pl_finishChannels(r.transform, r.target, targets, unwatched, 2);
    }
}

// The plan must take no more draws than were recorded.
void pl_replayFirstPlan(const pl_PairedChannels& paired, pf_Random* rng) {
    pf_initReplayRandom(*rng, paired.planDraws.data(), paired.planDraws.size());
}
