// Both channels of a stereo run analysed at the same time, for runs where
// one channel's factorisation cannot use all the threads: the updates of
// both sources hand out their tasks on one team, then those of both
// targets. The start values are
// drawn in the order of a run that analyses one channel after the other
// (first channel's source and target, the first channel's plan, second
// channel's source and target), the first plan's draws recorded in between
// for that plan to replay, so models, plans and draws are all as they
// would be.
#pragma once

#include <cstddef>
#include <vector>

#include "pf_random.h"
#include "pl_analysis.h"
#include "pl_model.h"

struct pl_PairRequest {
    const pl_Transform& transform;  // its threads are shared out between the channels
    const double* source[2];
    int numFrames;
    int k;
    const double* target[2];  // both null without a target
    int targetFrames;
    int kTarget;
    size_t firstPlanDraws;            // the draws the first channel's plan takes
    pl_AnalysisWatch sourceWatch[2];  // what watches each source analysis
};

struct pl_PairedChannels {
    pl_Model source[2];
    pl_Model target[2];          // cross-synthesis only
    std::vector<int> planDraws;  // the first channel's plan's draws, in order
};

// Draws every start value and the first plan's draws from rng in that
// order, then factorises both channels at once.
void pl_analyzePair(const pl_PairRequest& request, pf_Random& rng, pl_PairedChannels* paired);

// A generator that hands out the recorded draws of the first channel's plan.
void pl_replayFirstPlan(const pl_PairedChannels& paired, pf_Random* rng);
