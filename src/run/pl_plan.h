// Making recombination plans (pl_Plan, pl_model.h): the operations, and the
// tables cross-synthesis compares shapes with.
#pragma once

#include <cstdint>
#include <vector>

#include "pf_random.h"
#include "pl_console.h"
#include "pl_model.h"
#include "pl_settings.h"

// The tables that cross-synthesis compares shapes with, built once per run.
struct pl_MfccTables {
    static constexpr int numCoeffs = 14;
    static constexpr int numBands = 40;
    std::vector<double> filterbank;  // numBands x numBins
    std::vector<double> dctMatrix;   // numCoeffs x numBands
};
// Mel bands from 0 to 8000 Hz (or half the rate) over numBins bins.
void pl_buildMfccTables(double sampleRate, int numBins, pl_MfccTables* tables);

// ---- The operations (k entries of basisIndex and activationIndex each) ----

// basisIndex = 0 .. k-1; activationIndex = a random permutation (k - 1
// draws for k >= 2).
void pl_scramble(int k, uint64_t* basisIndex, uint64_t* activationIndex, pf_Random& rng);

// basisIndex = the components by falling centroid of their W column (equal
// centroids in index order, NaN last). The first round(k (1 - factor))
// keep their own envelope; the envelopes of the others are permuted among
// them (one permutation of the free count, drawn from rng).
void pl_constrainedScramble(int k, int numBins, const double* W, double factor,
                            uint64_t* basisIndex, uint64_t* activationIndex, pf_Random& rng);

// The draws the plan of `op` takes for k components, whatever the model
// (its builder's count): those of the permutation of scramble (k) or of
// constrained scramble (its free count); none for the others.
size_t pl_planDraws(operation op, int k, double factor);

// basisIndex = components by falling centroid of their W column;
// activationIndex = components by rising kurtosis of their H row (by falling
// kurtosis for any op but opInverseRank). No draws.
void pl_rank(int numBins, int numFrames, int k, const double* W, const double* H,
             uint64_t* basisIndex, uint64_t* activationIndex, operation op);

// activationIndex[i] = i; basisIndex[i] = the column of targetW (numBins x
// kTarget) nearest to column i of W in Euclidean distance of MFCC 1 ..
// numCoeffs-1. Nearest matching takes the lowest-numbered of equally near
// columns; injective matching pairs greedily from the closest pair overall
// (equal distances in linear index order, source-major) and needs k <=
// kTarget: otherwise it prints its message (no line end) on console and
// returns -1 with basisIndex unfilled. No draws.
[[nodiscard]] int pl_xsynth(int numBins, int k, int kTarget, const double* W, const double* targetW,
                            uint64_t* basisIndex, uint64_t* activationIndex,
                            const double* filterbank, const double* dctMatrix, int numCoeffs,
                            int numBands, bool injective,
                            const pl_Console& console = pl_standardConsole());

// ---- Making a channel's plan ----

struct pl_PlanRequest {
    operation op;
    bool injective;             // cross-synthesis: one-to-one matching
    double factor;              // constrained scramble
    const pl_Model* source;     // the channel's own model
    const pl_Model* target;     // cross-synthesis: the target's model
    const pl_MfccTables* mfcc;  // cross-synthesis
};

// What makes the plan of one operation: its row beside the operation's row
// of names (pl_operationTable.h), in pl_operations.cpp.
struct pl_PlanBuilder {
    operation op;
    // Fills the k pairs of *plan (sized, zero) from the request; 0, or -1
    // after its message (no line end).
    int (*build)(const pl_PlanRequest& request, pf_Random& rng, pl_Plan* plan,
                 const pl_Console& console);
    // The draws build takes for k >= 1 components, whatever the model.
    size_t (*draws)(int k, double factor);
};

// The builder of op; null for a value without a row.
const pl_PlanBuilder* pl_planBuilder(operation op);

// The printed name of an operation ("scramble", ...), null for none.
const char* pl_operationName(operation op);

// Prints the operation's name and "..." (no line end) on console and builds
// its plan from the request, drawing from rng. Returns 0, or -1 after the
// operation's message (an impossible injective matching, an unknown
// operation).
[[nodiscard]] int pl_makePlan(const pl_PlanRequest& request, pf_Random& rng, pl_Plan* plan,
                              const pl_Console& console = pl_standardConsole());
// The same without the name: only a failure prints its message.
[[nodiscard]] int pl_buildPlan(const pl_PlanRequest& request, pf_Random& rng, pl_Plan* plan,
                               const pl_Console& console = pl_standardConsole());
