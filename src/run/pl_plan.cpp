// The plan of a channel: the dispatch over the operations, the scramble and
// the MFCC tables of cross-synthesis.
#include <cstdio>

#include "ko_descriptors.h"
#include "ko_matrixOps.h"
#include "pl_plan.h"
#include "status.h"

namespace {

constexpr double kMfccMinFreq = 0.0;
constexpr double kMfccMaxFreq = 8000.0;

}  // namespace

void pl_buildMfccTables(double sampleRate, int numBins, pl_MfccTables* tables) {
    tables->filterbank.resize(static_cast<size_t>(pl_MfccTables::numBands) *
                              static_cast<size_t>(numBins));
    tables->dctMatrix.resize(static_cast<size_t>(pl_MfccTables::numCoeffs) *
                             static_cast<size_t>(pl_MfccTables::numBands));
    ko_initMFCC(pl_MfccTables::numCoeffs, pl_MfccTables::numBands, sampleRate, numBins,
                kMfccMinFreq, kMfccMaxFreq, tables->filterbank.data(), tables->dctMatrix.data());
}

void pl_scramble(int k, uint64_t* basisIndex, uint64_t* activationIndex, pf_Random& rng) {
    for (int i = 0; i < k; ++i)
        basisIndex[i] = static_cast<uint64_t>(i);
    ko_randperm(k, activationIndex, rng);
}

const char* pl_operationName(operation op) {
    switch (op) {
        case opScramble:
            return "scramble";
        case opConstrainedScramble:
            return "constrained scramble";
        case opInverseRank:
            return "rank";
        case opXsynth:
            return "cross-synthesis";
    }
    return nullptr;
}

int pl_makePlan(const pl_PlanRequest& request, pf_Random& rng, pl_Plan* plan,
                const pl_Console& console) {
    if (const char* name = pl_operationName(request.op))
        pl_print(console, "%s...", name);
    return pl_buildPlan(request, rng, plan, console);
}

int pl_buildPlan(const pl_PlanRequest& request, pf_Random& rng, pl_Plan* plan,
                 const pl_Console& console) {
    const pl_Model& m = *request.source;
    if (pl_operationName(request.op) == nullptr) {
        pl_print(console, "%s", "Wrong operation specified.");
        return kStatusFailure;
    }
    const size_t k = static_cast<size_t>(m.k);
    plan->basisIndex.assign(k, 0);
    plan->activationIndex.assign(k, 0);
    plan->targetBasis = false;
    uint64_t* basis = plan->basisIndex.data();
    uint64_t* activation = plan->activationIndex.data();
    switch (request.op) {
        case opScramble:
            pl_scramble(m.k, basis, activation, rng);
            break;
        case opConstrainedScramble:
            pl_constrainedScramble(m.k, m.numBins, m.W.data(), request.factor, basis, activation,
                                   rng);
            break;
        case opInverseRank:
            pl_rank(m.numBins, m.numFrames, m.k, m.W.data(), m.H.data(), basis, activation,
                    request.op);
            break;
        case opXsynth: {
            const pl_Model& t = *request.target;
            if (int status = pl_xsynth(m.numBins, m.k, t.k, m.W.data(), t.W.data(), basis,
                                       activation, request.mfcc->filterbank.data(),
                                       request.mfcc->dctMatrix.data(), pl_MfccTables::numCoeffs,
                                       pl_MfccTables::numBands, request.injective, console);
                status != 0) {
                return status;
            }
            plan->targetBasis = true;
            break;
        }
    }
    return kStatusOk;
}
