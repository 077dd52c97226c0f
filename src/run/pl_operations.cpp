// Recombination plans built from the channel's own descriptors: constrained
// scramble, inverse rank, and the MFCC matching of cross-synthesis; and the
// table of every operation's builder.

#include <cassert>
#include <climits>
#include <iterator>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "ko_descriptors.h"
#include "ko_matrixOps.h"
#include "pf_vdsp.h"
#include "pl_plan.h"
#include "status.h"

namespace {

// centroids[c] = centroid of column c of W (numBins x k).
std::vector<double> columnCentroids(int numBins, int k, const double* W) {
    std::vector<double> centroids(static_cast<size_t>(k));
    std::vector<double> column(static_cast<size_t>(numBins));
    for (size_t c = 0; c < centroids.size(); ++c) {
        ko_getCol(W, numBins, k, c, column.data());
        centroids[c] = ko_spectralCentroid(column.data(), numBins);
    }
    return centroids;
}

// index[i] = i, then sorted by keys (order 1 rising, -1 falling). Equal keys
// keep index order and NaN keys go last, so the result is a permutation.
void sortedIndices(const std::vector<double>& keys, uint64_t* index, int order) {
    // The sort rearranges the indices it is given and leaves the keys alone, so they must hold 0
    // .. n-1 beforehand.
    for (size_t i = 0; i < keys.size(); ++i) {
        index[i] = i;
    }
    vDSP_vsortiD(keys.data(), index, nullptr, keys.size(), order);
}

// round(k * (1 - factor)) held in 0 .. k, also for a factor outside 0 .. 1 or
// NaN, where the unsigned conversion would be undefined.
size_t fixedCount(int k, double factor) {
    // Halves round away from zero: k = 10 with factor 0.25 gives 7.5, so 8 components stay fixed
    // and 2 are free.
    const double fixed = std::round(k * (1.0 - factor));
    // Written as a negated comparison so that NaN, which compares false with everything, also ends
    // here.
    if (!(fixed > 0.0)) {
        return 0;
    }
    if (fixed >= static_cast<double>(k)) {
        return static_cast<size_t>(k);
    }
    return static_cast<size_t>(fixed);
}

}  // namespace

// Lets a caller learn how many values a plan will take from the generator without building it. The
// test of k comes before the call because the counting functions convert k to an unsigned size.
size_t pl_planDraws(operation op, int k, double factor) {
    const pl_PlanBuilder* builder = pl_planBuilder(op);
    return builder != nullptr && k > 0 ? builder->draws(k, factor) : 0;
}

// Orders the components by falling centroid, lets the brightest keep their own envelopes and
// shuffles the envelopes of the rest among themselves. With k = 5 and factor 0.4, three stay
// fixed: basisIndex 4 1 0 3 2 and perm 1 0 give activationIndex 4 1 0 2 3.
void pl_constrainedScramble(int k, int numBins, const double* W, double factor,
                            uint64_t* basisIndex, uint64_t* activationIndex, pf_Random& rng) {
    if (k <= 0) {
        return;
    }
    const size_t count = static_cast<size_t>(k);
    const std::vector<double> centroids = columnCentroids(numBins, k, W);
    sortedIndices(centroids, basisIndex, -1);
    for (size_t i = 0; i < count; ++i) {
        activationIndex[i] = basisIndex[i];
    }

    const size_t numFixed = fixedCount(k, factor);
    const size_t numFree = count - numFixed;
    std::vector<uint64_t> perm(numFree);
    // constrainedScrambleDraws predicts the draws taken here from the same fixedCount, so a change
    // to the split or to the shuffle must be made there too.
    ko_randperm(static_cast<int>(numFree), perm.data(), rng);
    for (size_t j = 0; j < numFree; ++j) {
        activationIndex[numFixed + j] = basisIndex[numFixed + perm[j]];
    }
}

// Sorts the shapes by centroid and the envelopes by kurtosis, each on its own, and pairs them by
// position in the two lists. For inverse rank, kurtoses 5, 2, 9 give activationIndex 1 0 2, so the
// brightest shape gets envelope 1. Nothing is random here.
void pl_rank(int numBins, int numFrames, int k, const double* W, const double* H,
             uint64_t* basisIndex, uint64_t* activationIndex, operation op) {
    if (k <= 0) {
        return;
    }
    const std::vector<double> centroids = columnCentroids(numBins, k, W);
    std::vector<double> kurtoses(static_cast<size_t>(k));
    std::vector<double> row(numFrames > 0 ? static_cast<size_t>(numFrames) : 0);
    for (size_t c = 0; c < kurtoses.size(); ++c) {
        ko_getRow(H, numFrames, c, row.data());
        kurtoses[c] = ko_kurtosis(row.data(), numFrames);
    }
    sortedIndices(centroids, basisIndex, -1);
    // Inverse rank pairs the brightest shape with the least peaky envelope;
    // any other operation pairs them rank for rank in the same direction.
    sortedIndices(kurtoses, activationIndex, op == opInverseRank ? 1 : -1);
}

// Keeps every source envelope in its place and chooses a target shape for it by MFCC distance, so
// basisIndex holds columns of targetW, not of W. Without injective each source takes its nearest
// target; with it no target is used twice. Returns -1 only when an injective mapping has too few
// targets.
int pl_xsynth(int numBins, int k, int kTarget, const double* W, const double* targetW,
              uint64_t* basisIndex, uint64_t* activationIndex, const double* filterbank,
              const double* dctMatrix, int numCoeffs, int numBands, bool injective,
              const pl_Console& console) {
    const size_t sources = k > 0 ? static_cast<size_t>(k) : 0;
    const size_t targets = kTarget > 0 ? static_cast<size_t>(kTarget) : 0;
    for (size_t i = 0; i < sources; ++i) {
        activationIndex[i] = i;
    }

    const size_t coeffs = numCoeffs > 0 ? static_cast<size_t>(numCoeffs) : 0;
    std::vector<double> sourceMFCC(coeffs * sources);
    std::vector<double> targetMFCC(coeffs * targets);
    ko_MFCC(W, filterbank, dctMatrix, numBins, k, numCoeffs, numBands, sourceMFCC.data());
    ko_MFCC(targetW, filterbank, dctMatrix, numBins, kTarget, numCoeffs, numBands,
            targetMFCC.data());

    // Coefficient 0 only carries the overall level; the shapes are compared
    // on rows 1 .. numCoeffs-1.
    const int reducedRows = numCoeffs > 1 ? numCoeffs - 1 : 0;
    // The MFCC matrices are row-major with one column per component, so skipping one row means
    // skipping as many values as there are components. With no coefficients the matrix is empty
    // and the pointer must not move.
    const double* sourceReduced = sourceMFCC.data() + (coeffs > 0 ? sources : 0);
    const double* targetReduced = targetMFCC.data() + (coeffs > 0 ? targets : 0);

    std::vector<double> D(sources * targets);
    std::vector<double> sourceCol(static_cast<size_t>(reducedRows));
    std::vector<double> targetCol(static_cast<size_t>(reducedRows));
    for (size_t i = 0; i < sources; ++i) {
        ko_getCol(sourceReduced, reducedRows, k, i, sourceCol.data());
        for (size_t j = 0; j < targets; ++j) {
            ko_getCol(targetReduced, reducedRows, kTarget, j, targetCol.data());
            // Negated so that the largest value marks the nearest pair: distances 3 and 1 become
            // -3 and -1, and both the maximum search and the falling sort below prefer -1.
            D[i * targets + j] = -ko_euclDist(sourceCol.data(), targetCol.data(), reducedRows);
        }
    }

    // Each source chooses independently here, so several may share one target and k may exceed
    // kTarget.
    if (!injective) {
        std::vector<double> row(targets);
        for (size_t i = 0; i < sources; ++i) {
            ko_getRow(D.data(), kTarget, i, row.data());
            double best = 0.0;
            pf_Length where = 0;
            vDSP_maxviD(row.data(), 1, &best, &where, targets);
            // An index outside the row falls back to 0, so a later lookup stays within the
            // target's shapes whenever it has any.
            basisIndex[i] = where < targets ? where : 0;
        }
        return 0;
    }

    if (k > kTarget) {
        pl_print(console, "%s", "Error: injective mapping only possible if k <= c.");
        return -1;
    }

    const size_t pairs = sources * targets;
    // The pair number is narrowed to int for ko_ind2sub, so all of them have to fit.
    assert(pairs <= static_cast<size_t>(INT_MAX));
    std::vector<uint64_t> order(pairs);
    for (size_t n = 0; n < pairs; ++n) {
        order[n] = n;
    }
    // Lists the pairs from nearest to farthest. A pair number is i * kTarget + j, as in D: with
    // kTarget = 4, number 6 is source 1 with target 2.
    vDSP_vsortiD(D.data(), order.data(), nullptr, pairs, -1);

    std::vector<unsigned char> sourceTaken(sources, 0);
    std::vector<unsigned char> targetTaken(targets, 0);
    size_t matched = 0;
    // Greedy matching: a pair counts only while both its sides are free. If source 0 is 1 and 3
    // away from targets 0 and 1, and source 1 is 2 and 5 away, source 0 takes target 0 and source
    // 1 is left with target 1. The total distance is thus not minimised. As k <= kTarget, a free
    // target remains for each source.
    for (size_t n = 0; n < pairs && matched < sources; ++n) {
        int i = 0;
        int j = 0;
        ko_ind2sub(k, kTarget, static_cast<int>(order[n]), &i, &j);
        if (sourceTaken[static_cast<size_t>(i)] == 0 && targetTaken[static_cast<size_t>(j)] == 0) {
            sourceTaken[static_cast<size_t>(i)] = 1;
            targetTaken[static_cast<size_t>(j)] = 1;
            basisIndex[i] = static_cast<uint64_t>(j);
            ++matched;
        }
    }
    return 0;
}

// ---- The builders, one row per operation ----------------------------------

namespace {

int buildScramble(const pl_PlanRequest& r, pf_Random& rng, pl_Plan* plan, const pl_Console&) {
    pl_scramble(r.source->k, plan->basisIndex.data(), plan->activationIndex.data(), rng);
    return kStatusOk;
}

int buildConstrainedScramble(const pl_PlanRequest& r, pf_Random& rng, pl_Plan* plan,
                             const pl_Console&) {
    const pl_Model& m = *r.source;
    pl_constrainedScramble(m.k, m.numBins, m.W.data(), r.factor, plan->basisIndex.data(),
                           plan->activationIndex.data(), rng);
    return kStatusOk;
}

int buildInverseRank(const pl_PlanRequest& r, pf_Random&, pl_Plan* plan, const pl_Console&) {
    const pl_Model& m = *r.source;
    pl_rank(m.numBins, m.numFrames, m.k, m.W.data(), m.H.data(), plan->basisIndex.data(),
            plan->activationIndex.data(), r.op);
    return kStatusOk;
}

// The one builder here that can fail, and the one that reads r.target and r.mfcc, so both must be
// set for this operation.
int buildXsynth(const pl_PlanRequest& r, pf_Random&, pl_Plan* plan, const pl_Console& console) {
    const pl_Model& m = *r.source;
    const pl_Model& t = *r.target;
    return pl_xsynth(m.numBins, m.k, t.k, m.W.data(), t.W.data(), plan->basisIndex.data(),
                     plan->activationIndex.data(), r.mfcc->filterbank.data(),
                     r.mfcc->dctMatrix.data(), pl_MfccTables::numCoeffs, pl_MfccTables::numBands,
                     r.injective, console);
}

// A permutation of n takes n - 1 draws (ko_randperm).
size_t permutationDraws(size_t n) {
    // Zero is tested because n - 1 would wrap around in an unsigned type.
    return n > 0 ? n - 1 : 0;
}

size_t scrambleDraws(int k, double) {
    return permutationDraws(static_cast<size_t>(k));
}

// fixedCount never exceeds k, so the subtraction cannot wrap. With k = 10 and factor 0.25, 8 are
// fixed, 2 are free and one draw is taken.
size_t constrainedScrambleDraws(int k, double factor) {
    return permutationDraws(static_cast<size_t>(k) - fixedCount(k, factor));
}

size_t noDraws(int, double) {
    return 0;
}

// Looked up by enumerator value, so the order of rows matters. The draws function of a row must
// return exactly what its build function takes from the generator, since recorded draws are
// replayed to a plan by that count.
constexpr pl_PlanBuilder kPlanBuilders[] = {
    {opScramble, buildScramble, scrambleDraws},
    {opConstrainedScramble, buildConstrainedScramble, constrainedScrambleDraws},
    {opInverseRank, buildInverseRank, noDraws},
    {opXsynth, buildXsynth, noDraws},
};

// One builder per operation of the table of names, in enumerator order.
constexpr bool coversEveryOperation() {
    if (std::size(kPlanBuilders) != kOperationCount)
        return false;
    for (size_t i = 0; i < std::size(kPlanBuilders); ++i) {
        if (static_cast<size_t>(kPlanBuilders[i].op) != i)
            return false;
    }
    return true;
}
static_assert(coversEveryOperation(), "every operation needs one builder row, in enum order");

}  // namespace

// The unsigned conversion turns a negative value into a huge one, so a single comparison rejects
// values on both sides of the table.
const pl_PlanBuilder* pl_planBuilder(operation op) {
    const size_t i = static_cast<size_t>(op);
    return i < std::size(kPlanBuilders) ? &kPlanBuilders[i] : nullptr;
}
