// Recombination plans: constrained scramble, inverse rank and the MFCC
// matching of cross-synthesis.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <string>
#include <vector>

#include "ko_descriptors.h"
#include "ko_matrixOps.h"
#include "pl_plan.h"
#include "pf_random.h"
#include "test_util.h"

namespace {

using Plan = std::vector<uint64_t>;
constexpr uint64_t kUnset = 999999;

bool isPermutation(const Plan& p) {
    Plan sorted = p;
    std::sort(sorted.begin(), sorted.end());
    for (size_t i = 0; i < sorted.size(); ++i) {
        if (sorted[i] != i) {
            return false;
        }
    }
    return true;
}

// numBins x k basis: column c is a Gaussian bump at bin centres[c] over a
// small floor, so every mel band has some energy.
std::vector<double> bumpBasis(int numBins, const std::vector<double>& centres, double floor = 1e-3,
                              double width = 4.0) {
    const size_t k = centres.size();
    std::vector<double> W(static_cast<size_t>(numBins) * k);
    for (size_t b = 0; b < static_cast<size_t>(numBins); ++b) {
        for (size_t c = 0; c < k; ++c) {
            const double d = (static_cast<double>(b) - centres[c]) / width;
            W[b * k + c] = floor + std::exp(-0.5 * d * d);
        }
    }
    return W;
}

// Components in the order given: order[0] gets the highest centroid.
std::vector<double> centresFor(const std::vector<size_t>& order, int numBins) {
    std::vector<double> centres(order.size());
    const double step = (numBins - 40.0) / static_cast<double>(order.size() + 1);
    for (size_t rank = 0; rank < order.size(); ++rank) {
        centres[order[rank]] = numBins - 20.0 - step * static_cast<double>(rank + 1);
    }
    return centres;
}

// A scrambled order of 0 .. k-1 (7 is coprime with every k used here).
std::vector<size_t> scrambledOrder(size_t k) {
    std::vector<size_t> order(k);
    for (size_t i = 0; i < k; ++i) {
        order[i] = (i * 7 + 3) % k;
    }
    return order;
}

// ---- Constrained scramble ----------------------------------------------

struct ScrambleCase {
    int k;
    double factor;
    size_t numFixed;
};

TEST(PlanConstrainedScramble, FixedCountAndDraws) {
    const std::vector<ScrambleCase> cases = {
        {30, 0.8, 6},  // 30 * 0.19999999999999996 = 5.999999999999998
        {5, 0.5, 3},   // 2.5 rounds away from zero
        {4, 0.875, 1}, {10, 0.0, 10}, {10, 1.0, 0}, {1, 0.5, 1}, {1, 1.0, 0}, {2, 1.0, 0},
    };
    const int numBins = 300;
    const unsigned seed = 12345;
    for (const ScrambleCase& c : cases) {
        SCOPED_TRACE("k " + std::to_string(c.k) + " factor " + std::to_string(c.factor));
        const std::vector<size_t> order = scrambledOrder(static_cast<size_t>(c.k));
        const std::vector<double> W = bumpBasis(numBins, centresFor(order, numBins));
        Plan basis(static_cast<size_t>(c.k), kUnset);
        Plan activation(static_cast<size_t>(c.k), kUnset);

        std::srand(seed);
        pl_constrainedScramble(c.k, numBins, W.data(), c.factor, basis.data(), activation.data(),
                               pf_processRandom());
        const int next = std::rand();

        // Expected: the permutation of the free part is the only draw.
        const size_t numFree = static_cast<size_t>(c.k) - c.numFixed;
        std::srand(seed);
        Plan perm(numFree);
        ko_randperm(static_cast<int>(numFree), perm.data(), pf_processRandom());
        EXPECT_EQ(std::rand(), next) << "random draws differ";
        std::srand(seed);
        for (size_t d = 1; d < numFree; ++d) {
            std::rand();
        }
        EXPECT_EQ(std::rand(), next) << "expected " << (numFree > 1 ? numFree - 1 : 0) << " draws";

        for (size_t i = 0; i < order.size(); ++i) {
            EXPECT_EQ(order[i], basis[i]) << "basis " << i;
        }
        for (size_t i = 0; i < c.numFixed; ++i) {
            EXPECT_EQ(basis[i], activation[i]) << "fixed " << i;
        }
        for (size_t j = 0; j < numFree; ++j) {
            EXPECT_EQ(basis[c.numFixed + perm[j]], activation[c.numFixed + j]) << "free " << j;
        }
        EXPECT_TRUE(isPermutation(activation));
    }
}

TEST(PlanConstrainedScramble, NaNCentroidGivesValidPlan) {
    const int numBins = 200;
    const int k = 6;
    std::vector<double> W = bumpBasis(numBins, {50, 150, 20, 90, 170, 120});
    for (size_t b = 0; b < static_cast<size_t>(numBins); ++b) {
        W[b * k + 3] = 0.0;  // silent shape: centroid 0/0
    }
    for (double factor : {0.0, 0.5, 1.0}) {
        SCOPED_TRACE(factor);
        Plan basis(k, kUnset);
        Plan activation(k, kUnset);
        std::srand(7);
        pl_constrainedScramble(k, numBins, W.data(), factor, basis.data(), activation.data(),
                               pf_processRandom());
        EXPECT_TRUE(isPermutation(basis));
        EXPECT_TRUE(isPermutation(activation));
        EXPECT_EQ((Plan{4, 1, 5, 0, 2, 3}), basis);
    }
}

// ---- Inverse rank -------------------------------------------------------

// k x numFrames activations: row c has spikes[c] unit spikes among zeros, so
// more spikes mean a lower kurtosis (below half the frames).
std::vector<double> spikeActivations(const std::vector<size_t>& spikes, int numFrames) {
    const size_t frames = static_cast<size_t>(numFrames);
    std::vector<double> H(spikes.size() * frames, 0.0);
    for (size_t c = 0; c < spikes.size(); ++c) {
        for (size_t s = 0; s < spikes[c]; ++s) {
            H[c * frames + (s * 3 + c) % frames] = 1.0;
        }
    }
    return H;
}

struct RankCase {
    std::string name;
    std::vector<double> centres;  // per component
    std::vector<size_t> spikes;   // per component
    Plan basis;
    Plan activation;
};

TEST(PlanRank, PairsFallingCentroidWithRisingKurtosis) {
    const std::vector<RankCase> cases = {
        {"one component", {40}, {3}, {0}, {0}},
        // Component 0 is brighter and peakier: the shapes swap envelopes.
        {"swap", {150, 40}, {1, 4}, {0, 1}, {1, 0}},
        // Brightest is least peaky at every rank: every shape keeps its own.
        {"identity", {30, 160, 90, 120, 60}, {1, 5, 3, 4, 2}, {1, 3, 2, 4, 0}, {1, 3, 2, 4, 0}},
        {"reversed", {30, 160, 90}, {3, 1, 2}, {1, 2, 0}, {0, 2, 1}},
    };
    const int numBins = 200;
    const int numFrames = 20;
    for (const RankCase& c : cases) {
        SCOPED_TRACE(c.name);
        const int k = static_cast<int>(c.centres.size());
        const std::vector<double> W = bumpBasis(numBins, c.centres);
        const std::vector<double> H = spikeActivations(c.spikes, numFrames);
        Plan basis(c.centres.size(), kUnset);
        Plan activation(c.centres.size(), kUnset);
        std::srand(99);
        pl_rank(numBins, numFrames, k, W.data(), H.data(), basis.data(), activation.data(),
                opInverseRank);
        const int next = std::rand();
        std::srand(99);
        EXPECT_EQ(std::rand(), next) << "inverse rank must not draw";
        EXPECT_EQ(c.basis, basis);
        EXPECT_EQ(c.activation, activation);
    }
}

TEST(PlanRank, NaNKeysGiveValidPlan) {
    const int numBins = 200;
    const int numFrames = 16;
    const int k = 4;
    std::vector<double> W = bumpBasis(numBins, {50, 150, 20, 90});
    for (size_t b = 0; b < static_cast<size_t>(numBins); ++b) {
        W[b * k + 1] = 0.0;  // centroid 0/0
    }
    std::vector<double> H = spikeActivations({2, 1, 3, 4}, numFrames);
    for (size_t t = 0; t < static_cast<size_t>(numFrames); ++t) {
        H[2 * static_cast<size_t>(numFrames) + t] = 0.25;  // kurtosis 0/0
    }
    Plan basis(k, kUnset);
    Plan activation(k, kUnset);
    pl_rank(numBins, numFrames, k, W.data(), H.data(), basis.data(), activation.data(),
            opInverseRank);
    EXPECT_TRUE(isPermutation(basis));
    EXPECT_TRUE(isPermutation(activation));
    EXPECT_EQ((Plan{3, 0, 2, 1}), basis);
    EXPECT_EQ((Plan{3, 0, 1, 2}), activation);
}

// ---- Cross-synthesis ----------------------------------------------------

constexpr int kBins = 2049;

struct MfccTables {
    std::vector<double> filterbank;
    std::vector<double> dct;
};

MfccTables tablesFor(int numBins) {
    MfccTables t{std::vector<double>(40u * static_cast<size_t>(numBins)),
                 std::vector<double>(14u * 40u)};
    ko_initMFCC(14, 40, 44100.0, numBins, 0.0, 8000.0, t.filterbank.data(), t.dct.data());
    return t;
}

struct XsynthResult {
    int status;
    Plan basis;
    Plan activation;
    std::string out;
};

// Runs the matching with standard output captured in a file.
XsynthResult runXsynth(const MfccTables& t, int numBins, const std::vector<double>& W, int k,
                       const std::vector<double>& targetW, int kTarget, bool injective) {
    XsynthResult r{0, Plan(static_cast<size_t>(k), kUnset), Plan(static_cast<size_t>(k), kUnset),
                   ""};
    r.out = testutil::captureStdout([&] {
        r.status =
            pl_xsynth(numBins, k, kTarget, W.data(), targetW.data(), r.basis.data(),
                      r.activation.data(), t.filterbank.data(), t.dct.data(), 14, 40, injective);
    });
    return r;
}

Plan identity(size_t n) {
    Plan p(n);
    std::iota(p.begin(), p.end(), 0);
    return p;
}

// Bumps spread over the bins below 8000 Hz (bin 743), well apart on the mel scale.
std::vector<double> spreadCentres(size_t n) {
    std::vector<double> centres(n);
    for (size_t i = 0; i < n; ++i) {
        centres[i] = 12.0 + std::pow(static_cast<double>(i) / static_cast<double>(n), 1.5) * 700.0;
    }
    return centres;
}

// Target columns in a scrambled order; source column i is target column
// match[i] scaled by a component's own gain, so that pair is at distance 0.
struct MatchFixture {
    std::vector<double> W;
    std::vector<double> targetW;
    Plan match;
};

MatchFixture proportionalFixture(size_t k, size_t kTarget) {
    const std::vector<double> targetCentres = spreadCentres(kTarget);
    MatchFixture f;
    f.targetW = bumpBasis(kBins, targetCentres);
    f.W.resize(static_cast<size_t>(kBins) * k);
    for (size_t i = 0; i < k; ++i) {
        f.match.push_back((i * 7 + 2) % kTarget);
    }
    for (size_t b = 0; b < static_cast<size_t>(kBins); ++b) {
        for (size_t i = 0; i < k; ++i) {
            f.W[b * k + i] =
                (0.5 + 0.3 * static_cast<double>(i)) * f.targetW[b * kTarget + f.match[i]];
        }
    }
    return f;
}

TEST(PlanXsynth, ProportionalShapesAreMatched) {
    const MfccTables t = tablesFor(kBins);
    struct Case {
        size_t k;
        size_t kTarget;
        bool injective;
    };
    const std::vector<Case> cases = {
        {8, 8, true}, {8, 8, false}, {20, 30, true}, {20, 30, false}, {5, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("k " + std::to_string(c.k) + " c " + std::to_string(c.kTarget) +
                     (c.injective ? " injective" : " nearest"));
        const MatchFixture f = proportionalFixture(c.k, c.kTarget);
        std::srand(5);
        const XsynthResult r = runXsynth(t, kBins, f.W, static_cast<int>(c.k), f.targetW,
                                         static_cast<int>(c.kTarget), c.injective);
        const int next = std::rand();
        std::srand(5);
        EXPECT_EQ(std::rand(), next) << "matching must not draw";
        EXPECT_EQ(0, r.status);
        EXPECT_EQ("", r.out);
        EXPECT_EQ(identity(c.k), r.activation);
        EXPECT_EQ(f.match, r.basis);
        if (c.injective) {
            Plan taken = r.basis;
            std::sort(taken.begin(), taken.end());
            EXPECT_EQ(taken.end(), std::adjacent_find(taken.begin(), taken.end()));
        }
    }
}

TEST(PlanXsynth, LevelIsIgnored) {
    // The source is target 0 a million times weaker; target 1 is another
    // shape at the source's level. Only the shape may count.
    const MfccTables t = tablesFor(kBins);
    std::vector<double> targetW = bumpBasis(kBins, {300, 330});
    std::vector<double> W = bumpBasis(kBins, {300});
    for (size_t b = 0; b < static_cast<size_t>(kBins); ++b) {
        targetW[b * 2 + 1] *= 1e-6;
        W[b] *= 1e-6;
    }
    for (bool injective : {false, true}) {
        SCOPED_TRACE(injective ? "injective" : "nearest");
        EXPECT_EQ((Plan{0}), runXsynth(t, kBins, W, 1, targetW, 2, injective).basis);
    }
}

TEST(PlanXsynth, InjectiveIsGreedyNotNearest) {
    // Source 0 and 1 are both nearest to target 0; source 1 sits on it, so the
    // closest pair (1, 0) goes first and source 0 falls back to target 1.
    const MfccTables t = tablesFor(kBins);
    const std::vector<double> targetW = bumpBasis(kBins, {100, 110, 600});
    const std::vector<double> W = bumpBasis(kBins, {102, 100});
    const XsynthResult nearest = runXsynth(t, kBins, W, 2, targetW, 3, false);
    EXPECT_EQ((Plan{0, 0}), nearest.basis);
    const XsynthResult injective = runXsynth(t, kBins, W, 2, targetW, 3, true);
    EXPECT_EQ(0, injective.status);
    EXPECT_EQ((Plan{1, 0}), injective.basis);
}

TEST(PlanXsynth, EqualDistancesTakeTheLowerIndex) {
    // Targets 1 and 3 are the same shape; both sources are that shape.
    const MfccTables t = tablesFor(kBins);
    const std::vector<double> targetW = bumpBasis(kBins, {500, 200, 60, 200});
    const std::vector<double> W = bumpBasis(kBins, {200, 200});
    EXPECT_EQ((Plan{1, 1}), runXsynth(t, kBins, W, 2, targetW, 4, false).basis);
    EXPECT_EQ((Plan{1, 3}), runXsynth(t, kBins, W, 2, targetW, 4, true).basis);
}

TEST(PlanXsynth, InjectiveTiesGoToTheLowerLinearIndex) {
    // Equal distances are taken in the order of their linear index i *
    // kTarget + j: the lower-numbered target for one source, the
    // lower-numbered source for one target.
    const MfccTables t = tablesFor(kBins);
    // One source, targets 1 and 3 alike: target 1.
    const std::vector<double> twoAlike = bumpBasis(kBins, {500, 200, 60, 200});
    EXPECT_EQ((Plan{1}), runXsynth(t, kBins, bumpBasis(kBins, {200}), 1, twoAlike, 4, true).basis);
    // Two alike sources, one target of their shape and one far away: source
    // 0 takes the shape, source 1 what is left.
    const std::vector<double> oneNear = bumpBasis(kBins, {200, 650});
    EXPECT_EQ((Plan{0, 1}),
              runXsynth(t, kBins, bumpBasis(kBins, {200, 200}), 2, oneNear, 2, true).basis);
}

TEST(PlanXsynth, InjectiveNeedsEnoughTargets) {
    const MfccTables t = tablesFor(kBins);
    const MatchFixture f = proportionalFixture(30, 20);
    const XsynthResult r = runXsynth(t, kBins, f.W, 30, f.targetW, 20, true);
    EXPECT_EQ(-1, r.status);
    EXPECT_EQ("Error: injective mapping only possible if k <= c.", r.out);
    EXPECT_EQ(identity(30), r.activation);
    EXPECT_EQ(Plan(30, kUnset), r.basis);

    // Nearest matching of the same sizes succeeds, reusing targets.
    const XsynthResult nearest = runXsynth(t, kBins, f.W, 30, f.targetW, 20, false);
    EXPECT_EQ(0, nearest.status);
    EXPECT_EQ("", nearest.out);
    EXPECT_EQ(f.match, nearest.basis);
}

TEST(PlanXsynth, EmptyBandsAndSilentShapesGiveValidPlans) {
    // 129 bins leave four mel bands without a bin; a silent column is zero in
    // every band. Distances must stay numbers and the plans valid.
    const int numBins = 129;
    const MfccTables t = tablesFor(numBins);
    std::vector<double> targetW = bumpBasis(numBins, {5, 12, 20, 30, 40}, 1e-3, 1.5);
    std::vector<double> W = bumpBasis(numBins, {30, 0, 12, 5}, 1e-3, 1.5);
    for (size_t b = 0; b < static_cast<size_t>(numBins); ++b) {
        targetW[b * 5 + 2] = 0.0;
        W[b * 4 + 1] = 0.0;
    }
    const Plan expected = {3, 2, 1, 0};
    for (bool injective : {false, true}) {
        SCOPED_TRACE(injective ? "injective" : "nearest");
        const XsynthResult r = runXsynth(t, numBins, W, 4, targetW, 5, injective);
        EXPECT_EQ(0, r.status);
        EXPECT_EQ(expected, r.basis);
    }
}

// ---- The dispatch over the table of builders ---------------------------

// Every row's -p value reaches its own builder through pl_makePlan, with
// the injective flag: on the fixture where nearest and one-to-one matching
// differ, each row gives the plan that only its builder gives.
TEST(PlanDispatch, EveryRowReachesItsBuilder) {
    pl_Model source = pl_makeModel(kBins, 6, 2, 4096, 1024);
    source.W = bumpBasis(kBins, {102, 100});
    // Row 0 peaky, row 1 flat: inverse rank pairs the brighter shape 0
    // with the flatter envelope 1.
    source.H = {0, 0, 9, 0, 0, 0, 1, 2, 1, 2, 1, 2};
    pl_Model target = pl_makeModel(kBins, 6, 3, 4096, 1024);
    target.W = bumpBasis(kBins, {100, 110, 600});
    pl_MfccTables mfcc;
    pl_buildMfccTables(44100.0, kBins, &mfcc);
    struct Expected {
        const char* argument;
        Plan basis;
        Plan activation;  // empty: a permutation drawn
    };
    const Expected expected[] = {
        {"scr", {0, 1}, {}},        {"cscr", {0, 1}, {}},           {"rank", {0, 1}, {1, 0}},
        {"xsynth", {0, 0}, {0, 1}}, {"xsynth_inj", {1, 0}, {0, 1}},
    };
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.argument);
        const pl_OperationRow* row = pl_findOperationRow(e.argument);
        ASSERT_NE(row, nullptr);
        const pl_PlanRequest request{row->op, row->injective, 0.0, &source, &target, &mfcc};
        pf_Random rng;
        pf_initPrivateRandom(rng, 3);
        pl_Plan plan;
        int status = -9;
        const std::string out =
            testutil::captureStdout([&] { status = pl_makePlan(request, rng, &plan); });
        EXPECT_EQ(status, 0);
        EXPECT_EQ(out, std::string(row->printedName) + "...");
        EXPECT_EQ(plan.basisIndex, e.basis);
        if (e.activation.empty())
            EXPECT_TRUE(isPermutation(plan.activationIndex));
        else
            EXPECT_EQ(plan.activationIndex, e.activation);
        EXPECT_EQ(plan.targetBasis, row->needsTarget);
        ASSERT_NE(pl_planBuilder(row->op), nullptr);
        EXPECT_EQ(pl_planBuilder(row->op)->op, row->op);
    }
}

}  // namespace
