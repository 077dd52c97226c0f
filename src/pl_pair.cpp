/*
 * Analyses both channels of a source, and of a target if there is one. Everything that takes the
 * random generator runs first, one channel after the other, and only then do the channels finish
 * concurrently, so thread timing cannot alter the draws.
 */
#include "pl_pair.h"

#include "platform/threads.h"

void pl_analyzePair(const pl_PairRequest& r, pf_Random& rng, pl_PairedChannels* paired) {
    const bool withTarget = r.target[0] != nullptr;
    for (int c = 0; c < 2; ++c) {
        pl_startChannel(r.transform, r.numFrames, r.k, rng, &paired->source[c]);
        if (withTarget)
            pl_startChannel(r.transform, r.targetFrames, r.kTarget, rng, &paired->target[c]);
        // Taken between the two channels' starts; moving it would shift channel 1's draws.
        for (size_t i = 0; c == 0 && i < r.firstPlanDraws; ++i)
            paired->planDraws.push_back(pf_rand(rng));
    }
    const int threads = r.transform.threads;
    // Five threads split into 3 and 2; a single thread still gives each channel 1.
    const int share[2] = {(threads + 1) / 2, threads / 2 > 0 ? threads / 2 : 1};
    auto channel = [&](int c) {
        pl_finishChannel(r.transform, r.source[c], share[c], &paired->source[c], r.sourceWatch[c]);
        if (withTarget)
            pl_finishChannel(r.transform, r.target[c], share[c], &paired->target[c]);
    };
    pf_concurrently([&] { channel(0); }, [&] { channel(1); });
}

void pl_replayFirstPlan(const pl_PairedChannels& paired, pf_Random* rng) {
    pf_initReplayRandom(*rng, paired.planDraws.data(), paired.planDraws.size());
}
