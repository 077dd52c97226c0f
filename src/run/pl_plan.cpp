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

// Sizes both tables before ko_initMFCC fills them through raw pointers. They depend on sampleRate
// and numBins, so source and target can share them only if they agree in both.
void pl_buildMfccTables(double sampleRate, int numBins, pl_MfccTables* tables) {
    tables->filterbank.resize(static_cast<size_t>(pl_MfccTables::numBands) *
                              static_cast<size_t>(numBins));
    tables->dctMatrix.resize(static_cast<size_t>(pl_MfccTables::numCoeffs) *
                             static_cast<size_t>(pl_MfccTables::numBands));
    ko_initMFCC(pl_MfccTables::numCoeffs, pl_MfccTables::numBands, sampleRate, numBins,
                kMfccMinFreq, kMfccMaxFreq, tables->filterbank.data(), tables->dctMatrix.data());
}

// Leaves the shapes in order and permutes only the envelopes, which is enough to make every
// pairing possible.
void pl_scramble(int k, uint64_t* basisIndex, uint64_t* activationIndex, pf_Random& rng) {
    for (int i = 0; i < k; ++i)
        basisIndex[i] = static_cast<uint64_t>(i);
    ko_randperm(k, activationIndex, rng);
}

const char* pl_operationName(operation op) {
    const pl_OperationRow* row = pl_operationRow(op, false);
    return row != nullptr ? row->printedName : nullptr;
}

// Prints the operation's name, if it has one, and leaves the work to pl_buildPlan, which can be
// called directly to build without that line.
int pl_makePlan(const pl_PlanRequest& request, pf_Random& rng, pl_Plan* plan,
                const pl_Console& console) {
    if (const char* name = pl_operationName(request.op))
        pl_print(console, "%s...", name);
    return pl_buildPlan(request, rng, plan, console);
}

int pl_buildPlan(const pl_PlanRequest& request, pf_Random& rng, pl_Plan* plan,
                 const pl_Console& console) {
    const pl_PlanBuilder* builder = pl_planBuilder(request.op);
    if (builder == nullptr) {
        pl_print(console, "%s", "Wrong operation specified.");
        return kStatusFailure;
    }
    const size_t k = static_cast<size_t>(request.source->k);
    // The builders write through data() and do not resize, so both lists need their k entries
    // first.
    plan->basisIndex.assign(k, 0);
    plan->activationIndex.assign(k, 0);
    plan->targetBasis = false;
    if (int status = builder->build(request, rng, plan, console); status != 0)
        return status;
    // Set only after the builder succeeds: from here on basisIndex refers to the target's shapes,
    // and a failed plan keeps false.
    plan->targetBasis = pl_operationNeedsTarget(request.op);
    return kStatusOk;
}
