// Factorisation: start values, KL and Euclidean updates, component ordering,
// the analysis stage.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "ko_matrixOps.h"
#include "ko_nmf.h"
#include "pl_analysis.h"
#include "pf_products.h"
#include "pf_random.h"
#include "pf_threads.h"
#include "ref_nmf.h"
#include "ref_stft.h"
#include "test_util.h"

namespace {

std::vector<double> randomNonNegative(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> dist(0.0, 2.0);
    std::vector<double> v(n);
    for (double& x : v)
        x = dist(gen);
    return v;
}

std::vector<double> product(const std::vector<double>& W, const std::vector<double>& H, int B,
                            int T, int K) {
    std::vector<double> m(static_cast<size_t>(B) * static_cast<size_t>(T), 0.0);
    for (int b = 0; b < B; ++b)
        for (int c = 0; c < K; ++c)
            for (int t = 0; t < T; ++t)
                m[static_cast<size_t>(b) * T + t] +=
                    W[static_cast<size_t>(b) * K + c] * H[static_cast<size_t>(c) * T + t];
    return m;
}

// Generalised KL divergence D(V || W H).
double klDivergence(const std::vector<double>& V, const std::vector<double>& model) {
    double d = 0.0;
    for (size_t i = 0; i < V.size(); ++i) {
        if (V[i] > 0.0)
            d += V[i] * std::log(V[i] / model[i]);
        d += model[i] - V[i];
    }
    return d;
}

double squaredError(const std::vector<double>& V, const std::vector<double>& model) {
    double d = 0.0;
    for (size_t i = 0; i < V.size(); ++i)
        d += (V[i] - model[i]) * (V[i] - model[i]);
    return d;
}

bool allFinite(const std::vector<double>& v) {
    for (double x : v)
        if (!std::isfinite(x))
            return false;
    return true;
}

TEST(NmfInit, DrawsWThenHInMemoryOrder) {
    const unsigned seed = 777;
    std::vector<double> W(6), H(8);
    srand(seed);
    ko_initNMF(3, 4, 2, W.data(), H.data(), pf_processRandom());
    EXPECT_TRUE(testutil::nextRandIsDraw(seed, 14));

    srand(seed);
    for (size_t i = 0; i < W.size(); ++i)
        EXPECT_EQ(W[i], rand() / 2147483647.0) << "W " << i;
    for (size_t i = 0; i < H.size(); ++i)
        EXPECT_EQ(H[i], rand() / 2147483647.0) << "H " << i;
}

TEST(NmfInit, FactorisationsDrawOnlyTheStartValues) {
    const unsigned seed = 4242;
    const std::vector<double> V = randomNonNegative(12, seed);
    std::vector<double> W(6), H(8);
    for (int iterations : {0, 1, 5}) {
        SCOPED_TRACE(testing::Message() << iterations << " iterations");
        srand(seed);
        ko_klNMF(V.data(), 0, 3, 4, 2, iterations, pf_threadCount(), pf_processRandom(), W.data(),
                 H.data());
        EXPECT_TRUE(testutil::nextRandIsDraw(seed, 14));
        srand(seed);
        ko_euclNMF(V.data(), 3, 4, 2, iterations, pf_processRandom(), W.data(), H.data());
        EXPECT_TRUE(testutil::nextRandIsDraw(seed, 14));
    }
}

TEST(NmfKl, DivergenceNeverIncreases) {
    const int B = 12, T = 15, K = 3;
    const unsigned seed = 2024;
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    const std::vector<double> V = randomNonNegative(static_cast<size_t>(B) * T, seed);
    std::vector<double> W(static_cast<size_t>(B) * K), H(static_cast<size_t>(K) * T);
    double previous = INFINITY;
    for (int iterations = 0; iterations <= 20; ++iterations) {
        srand(seed);
        ko_klNMF(V.data(), 0, B, T, K, iterations, pf_threadCount(), pf_processRandom(), W.data(),
                 H.data());
        const double d = klDivergence(V, product(W, H, B, T, K));
        ASSERT_TRUE(std::isfinite(d));
        EXPECT_LE(d, previous * (1.0 + 1e-12)) << "after " << iterations << " iterations";
        previous = d;
    }
}

TEST(NmfEucl, SquaredErrorNeverIncreases) {
    const int B = 10, T = 9, K = 2;
    const unsigned seed = 99;
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    const std::vector<double> V = randomNonNegative(static_cast<size_t>(B) * T, seed);
    std::vector<double> W(static_cast<size_t>(B) * K), H(static_cast<size_t>(K) * T);
    double first = 0.0;
    double previous = INFINITY;
    for (int iterations = 0; iterations <= 20; ++iterations) {
        srand(seed);
        ko_euclNMF(V.data(), B, T, K, iterations, pf_processRandom(), W.data(), H.data());
        const double d = squaredError(V, product(W, H, B, T, K));
        if (iterations == 0)
            first = d;
        EXPECT_LE(d, previous * (1.0 + 1e-12)) << "after " << iterations << " iterations";
        previous = d;
    }
    EXPECT_LT(previous, 0.5 * first);
}

TEST(NmfKl, ZeroSpectrogramGivesZeroFactors) {
    const int B = 5, T = 7, K = 3;
    const std::vector<double> V(static_cast<size_t>(B) * T, 0.0);
    std::vector<double> W(static_cast<size_t>(B) * K), H(static_cast<size_t>(K) * T);
    for (int iterations : {1, 3}) {
        srand(1);
        ko_klNMF(V.data(), 0, B, T, K, iterations, pf_threadCount(), pf_processRandom(), W.data(),
                 H.data());
        EXPECT_EQ(W, std::vector<double>(W.size(), 0.0));
        EXPECT_EQ(H, std::vector<double>(H.size(), 0.0));
    }
}

TEST(NmfKl, ZeroIterationsGiveOrderedStartValues) {
    const int B = 4, T = 6, K = 3;
    const std::vector<double> V = randomNonNegative(static_cast<size_t>(B) * T, 5);
    std::vector<double> W(static_cast<size_t>(B) * K), H(static_cast<size_t>(K) * T);
    std::vector<double> W0(W.size()), H0(H.size()), Wo(W.size()), Ho(H.size());
    srand(31);
    ko_initNMF(B, T, K, W0.data(), H0.data(), pf_processRandom());
    ko_sortByHRowEnergy(W0.data(), H0.data(), B, T, K, Wo.data(), Ho.data());
    for (int iterations : {0, -2}) {
        srand(31);
        ko_klNMF(V.data(), 0, B, T, K, iterations, pf_threadCount(), pf_processRandom(), W.data(),
                 H.data());
        EXPECT_EQ(W, Wo);
        EXPECT_EQ(H, Ho);
    }
}

TEST(NmfKl, SingleComponentKeepsStartValuesWithoutIterations) {
    const int B = 3, T = 5;
    const std::vector<double> V = randomNonNegative(static_cast<size_t>(B) * T, 8);
    std::vector<double> W(B), H(T), W0(B), H0(T);
    srand(17);
    ko_initNMF(B, T, 1, W0.data(), H0.data(), pf_processRandom());
    srand(17);
    ko_klNMF(V.data(), 0, B, T, 1, 0, pf_threadCount(), pf_processRandom(), W.data(), H.data());
    EXPECT_EQ(W, W0);
    EXPECT_EQ(H, H0);
}

using Updates = void (*)(const double*, int, int, int, int, double*, double*);

void fusedUpdates(const double* V, int B, int T, int K, int iterations, double* W, double* H) {
    ko_klNMFUpdates(V, 0, B, T, K, iterations, W, H, ko_NMFBlocks{3, 4, 2, 5}, pf_threadCount());
}

TEST(NmfKl, ZeroEntryStaysZero) {
    const Updates paths[] = {ref_klNMFUpdates, fusedUpdates};
    const int B = 6, T = 8, K = 3;
    const std::vector<double> V = randomNonNegative(static_cast<size_t>(B) * T, 3);
    for (Updates update : paths) {
        std::vector<double> W = randomNonNegative(static_cast<size_t>(B) * K, 4);
        std::vector<double> H = randomNonNegative(static_cast<size_t>(K) * T, 6);
        W[2 * K + 1] = 0.0;
        H[0 * T + 5] = 0.0;
        update(V.data(), B, T, K, 10, W.data(), H.data());
        EXPECT_EQ(W[2 * K + 1], 0.0);
        EXPECT_EQ(H[0 * T + 5], 0.0);
        EXPECT_TRUE(allFinite(W));
        EXPECT_TRUE(allFinite(H));
    }
}

// Largest |a - b| / |b| over all elements.
double maxRelativeDifference(const std::vector<double>& a, const std::vector<double>& b) {
    double m = 0.0;
    for (size_t i = 0; i < a.size(); ++i) {
        const double d = std::fabs(a[i] - b[i]);
        if (d > 0.0)
            m = std::fmax(m, d / std::fabs(b[i]));
    }
    return m;
}

TEST(NmfFused, MatchesReference) {
    const int B = 70, T = 90, K = 5;
    const unsigned seed = 606;
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    const std::vector<double> V = randomNonNegative(static_cast<size_t>(B) * T, seed);
    std::vector<double> W0(static_cast<size_t>(B) * K), H0(static_cast<size_t>(K) * T);
    srand(seed);
    ko_initNMF(B, T, K, W0.data(), H0.data(), pf_processRandom());
    std::vector<double> Wr = W0, Hr = H0;
    ref_klNMFUpdates(V.data(), B, T, K, 100, Wr.data(), Hr.data());

    // Ragged edges, one block per dimension, and the default blocks.
    const ko_NMFBlocks blockings[] = {{7, 13, 5, 11},
                                      {90, 70, 70, 90},
                                      {16, 24, 8, 20},
                                      {1, 1000, 1, 1000},
                                      ko_defaultNMFBlocks()};
    for (const ko_NMFBlocks& b : blockings) {
        SCOPED_TRACE(testing::Message() << "blocks " << b.hFrames << ", " << b.hBins << ", "
                                        << b.wBins << ", " << b.wFrames);
        std::vector<double> W = W0, H = H0;
        ko_klNMFUpdates(V.data(), 0, B, T, K, 100, W.data(), H.data(), b, pf_threadCount());
        EXPECT_LT(maxRelativeDifference(W, Wr), 1e-9);
        EXPECT_LT(maxRelativeDifference(H, Hr), 1e-9);
    }

    // The whole factorisation too: same draws, same ordering.
    std::vector<double> W(W0.size()), H(H0.size());
    srand(seed);
    ko_klNMF(V.data(), 0, B, T, K, 100, pf_threadCount(), pf_processRandom(), W.data(), H.data());
    srand(seed);
    ref_klNMF(V.data(), B, T, K, 100, pf_processRandom(), Wr.data(), Hr.data());
    EXPECT_LT(maxRelativeDifference(W, Wr), 1e-9);
    EXPECT_LT(maxRelativeDifference(H, Hr), 1e-9);
}

// At the analysis's own sizes (k = 30, more bins and frames than a block,
// the default blocks) on the product kernels in force: the tool's choice
// for this processor and environment, whichever set it is.
TEST(NmfFused, DefaultBlocksMatchReferenceOnTheKernelsInForce) {
    const int B = 600, T = 150, K = 30, iterations = 12;
    const std::vector<double> V = randomNonNegative(static_cast<size_t>(B) * T, 2121);
    std::vector<double> W0 = randomNonNegative(static_cast<size_t>(B) * K, 2122);
    std::vector<double> H0 = randomNonNegative(static_cast<size_t>(K) * T, 2123);
    std::vector<double> Wr = W0, Hr = H0;
    ref_klNMFUpdates(V.data(), B, T, K, iterations, Wr.data(), Hr.data());
    for (int threads : {1, 4}) {
        std::vector<double> W = W0, H = H0;
        ko_klNMFUpdates(V.data(), 0, B, T, K, iterations, W.data(), H.data(), ko_defaultNMFBlocks(),
                        threads);
        EXPECT_LT(maxRelativeDifference(W, Wr), 1e-9) << threads << " threads";
        EXPECT_LT(maxRelativeDifference(H, Hr), 1e-9) << threads << " threads";
    }
}

TEST(NmfFused, ThreadCountDoesNotChangeBits) {
    // Several blocks in both directions with the default sizes as well as
    // with small ones.
    const int B = 300, T = 500, K = 8;  // above the single-thread size
    const unsigned seed = 808;
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    const std::vector<double> V = randomNonNegative(static_cast<size_t>(B) * T, seed);
    // One thread makes one pass over V an iteration where the blocks allow
    // it (the default ones do), a team two.
    ko_NMFBlocks twoPasses = ko_defaultNMFBlocks();
    twoPasses.onePassAlone = false;
    const ko_NMFBlocks blockings[] = {
        ko_defaultNMFBlocks(), twoPasses, {9, 40, 7, 33}, {9, 40, 7, 33, 0, -1, true}};
    for (const ko_NMFBlocks& b : blockings) {
        std::vector<double> W1, H1;
        for (int threads : {1, 2, 7}) {
            SCOPED_TRACE(testing::Message() << threads << " threads, blocks " << b.hFrames
                                            << ", one pass alone " << b.onePassAlone);
            std::vector<double> W(static_cast<size_t>(B) * K), H(static_cast<size_t>(K) * T);
            srand(seed);
            ko_initNMF(B, T, K, W.data(), H.data(), pf_processRandom());
            ko_klNMFUpdates(V.data(), 0, B, T, K, 20, W.data(), H.data(), b, threads);
            if (threads == 1) {
                W1 = W;
                H1 = H;
                continue;
            }
            EXPECT_EQ(std::memcmp(W.data(), W1.data(), W.size() * sizeof(double)), 0);
            EXPECT_EQ(std::memcmp(H.data(), H1.data(), H.size() * sizeof(double)), 0);
        }
    }
}

TEST(NmfFused, SplitHUpdateGivesTheSameBits) {
    // The H update as one task per block and bin chunk against one task per
    // block: every product and sum the same, on any number of threads. The
    // last case has enough components for the shared denominators.
    struct Case {
        int B, T, K;
        ko_NMFBlocks blocks;
        size_t frameBlock;
    };
    ko_NMFBlocks d = ko_defaultNMFBlocks();
    d.splitFrames = 1024;
    const Case cases[] = {
        {300, 500, 8, {9, 40, 7, 33, 1000}, 0},
        {300, 301, 12, {32, 70, 32, 512, 1000}, 32},
        {1025, 200, 12, d, 32},
        {1025, 90, 70, d, 32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.B << " x " << c.T << ", k " << c.K);
        const unsigned seed = 1010;
        const std::vector<double> V = randomNonNegative(static_cast<size_t>(c.B) * c.T, seed);
        const std::vector<double> Vb =
            c.frameBlock == 0 ? V : testutil::frameBlocked(V, c.B, c.T, c.frameBlock);
        std::vector<double> W0(static_cast<size_t>(c.B) * c.K), H0(static_cast<size_t>(c.K) * c.T);
        srand(seed);
        ko_initNMF(c.B, c.T, c.K, W0.data(), H0.data(), pf_processRandom());
        ko_NMFBlocks whole = c.blocks;
        whole.splitFrames = 0;
        std::vector<double> Wr = W0, Hr = H0;
        ko_klNMFUpdates(Vb.data(), c.frameBlock, c.B, c.T, c.K, 12, Wr.data(), Hr.data(), whole, 1);
        for (int threads : {1, 3, 8}) {
            SCOPED_TRACE(testing::Message() << threads << " threads");
            std::vector<double> W = W0, H = H0;
            ko_klNMFUpdates(Vb.data(), c.frameBlock, c.B, c.T, c.K, 12, W.data(), H.data(),
                            c.blocks, threads);
            EXPECT_EQ(std::memcmp(W.data(), Wr.data(), W.size() * sizeof(double)), 0);
            EXPECT_EQ(std::memcmp(H.data(), Hr.data(), H.size() * sizeof(double)), 0);
        }
    }
}

TEST(NmfFused, BatchGivesEachMemberItsOwnBits) {
    // Members of different shapes, one with a split H update and one below
    // the single-thread size, updated at once: each ends bit for bit as its
    // own factorisation, on any team, and hears of its own iterations.
    struct Member {
        int B, T, K;
        size_t frameBlock;
    };
    const Member shapes[] = {
        {300, 125, 30, 32}, {300, 40, 7, 0}, {300, 9, 2, 32}, {300, 301, 12, 32}};
    const size_t count = std::size(shapes);
    ko_NMFBlocks blocks = ko_defaultNMFBlocks();
    blocks.splitFrames = 64;  // the second and third members split their H update
    ko_NMFBlocks twoPasses = blocks;
    twoPasses.onePassAlone = false;
    const int iterations = 9;
    std::vector<std::vector<double>> V(count), W0(count), H0(count), Wr(count), Hr(count);
    for (size_t i = 0; i < count; ++i) {
        const Member& m = shapes[i];
        const unsigned seed = 1200 + static_cast<unsigned>(i);
        const std::vector<double> rowMajor =
            randomNonNegative(static_cast<size_t>(m.B) * m.T, seed);
        V[i] =
            m.frameBlock == 0 ? rowMajor : testutil::frameBlocked(rowMajor, m.B, m.T, m.frameBlock);
        W0[i].resize(static_cast<size_t>(m.B) * m.K);
        H0[i].resize(static_cast<size_t>(m.K) * m.T);
        srand(seed);
        ko_initNMF(m.B, m.T, m.K, W0[i].data(), H0[i].data(), pf_processRandom());
        Wr[i] = W0[i];
        Hr[i] = H0[i];
        ko_klNMFUpdates(V[i].data(), m.frameBlock, m.B, m.T, m.K, iterations, Wr[i].data(),
                        Hr[i].data(), twoPasses, 1);
    }
    struct Heard {
        std::vector<size_t> done;
    };
    // On one thread the members that do not split make one pass over V an
    // iteration, beside the split ones in two (the same bits).
    for (auto [threads, batchBlocks] : {std::pair{1, blocks}, std::pair{3, blocks},
                                        std::pair{8, blocks}, std::pair{1, twoPasses}}) {
        SCOPED_TRACE(testing::Message()
                     << threads << " threads, one pass alone " << batchBlocks.onePassAlone);
        std::vector<std::vector<double>> W = W0, H = H0;
        std::vector<Heard> heard(count);
        std::vector<ko_Progress> progress(count);
        std::vector<ko_NMFProblem> problems(count);
        for (size_t i = 0; i < count; ++i) {
            const Member& m = shapes[i];
            progress[i] = ko_Progress{[](void* context, size_t done, size_t) {
                                          static_cast<Heard*>(context)->done.push_back(done);
                                      },
                                      &heard[i]};
            problems[i] = ko_NMFProblem{
                V[i].data(), m.frameBlock, m.B,         m.T,
                m.K,         W[i].data(),  H[i].data(), i == 1 ? nullptr : &progress[i]};
        }
        ko_klNMFUpdatesBatch(problems.data(), count, iterations, batchBlocks, threads);
        for (size_t i = 0; i < count; ++i) {
            SCOPED_TRACE(testing::Message() << "member " << i);
            EXPECT_EQ(std::memcmp(W[i].data(), Wr[i].data(), W[i].size() * sizeof(double)), 0);
            EXPECT_EQ(std::memcmp(H[i].data(), Hr[i].data(), H[i].size() * sizeof(double)), 0);
            std::vector<size_t> expected;
            for (size_t d = 1; i != 1 && d <= static_cast<size_t>(iterations); ++d)
                expected.push_back(d);
            EXPECT_EQ(heard[i].done, expected);
        }
    }
    // Members of one shape, as many as the threads: each on a thread of its
    // own (the channels of a stereo run on two threads), or on a team.
    const Member pairShape{300, 301, 12, 32};
    std::vector<double> pairV[2], pairW0[2], pairH0[2], pairWr[2], pairHr[2];
    for (size_t i = 0; i < 2; ++i) {
        const unsigned seed = 1300 + static_cast<unsigned>(i);
        const std::vector<double> rowMajor =
            randomNonNegative(static_cast<size_t>(pairShape.B) * pairShape.T, seed);
        pairV[i] =
            i == 0 ? testutil::frameBlocked(rowMajor, pairShape.B, pairShape.T, 32) : rowMajor;
        pairW0[i] = randomNonNegative(static_cast<size_t>(pairShape.B) * pairShape.K, seed + 10);
        pairH0[i] = randomNonNegative(static_cast<size_t>(pairShape.K) * pairShape.T, seed + 20);
        pairWr[i] = pairW0[i];
        pairHr[i] = pairH0[i];
        ko_klNMFUpdates(pairV[i].data(), i == 0 ? 32 : 0, pairShape.B, pairShape.T, pairShape.K,
                        iterations, pairWr[i].data(), pairHr[i].data(), twoPasses, 1);
    }
    // H blocks of 48 frames are no whole part of a numerator group: those
    // members take two passes, side by side too.
    ko_NMFBlocks ragged = blocks;
    ragged.hFrames = 48;
    for (auto [threads, pairBlocks] :
         {std::pair{2, blocks}, std::pair{3, blocks}, std::pair{2, ragged}}) {
        SCOPED_TRACE(testing::Message() << "a pair of one shape on " << threads
                                        << " threads, H blocks " << pairBlocks.hFrames);
        std::vector<double> W[2] = {pairW0[0], pairW0[1]}, H[2] = {pairH0[0], pairH0[1]};
        Heard heard[2];
        ko_Progress progress[2];
        ko_NMFProblem problems[2];
        for (size_t i = 0; i < 2; ++i) {
            progress[i] = ko_Progress{[](void* context, size_t done, size_t) {
                                          static_cast<Heard*>(context)->done.push_back(done);
                                      },
                                      &heard[i]};
            problems[i] = ko_NMFProblem{pairV[i].data(), i == 0 ? size_t{32} : size_t{0},
                                        pairShape.B,     pairShape.T,
                                        pairShape.K,     W[i].data(),
                                        H[i].data(),     &progress[i]};
        }
        ko_klNMFUpdatesBatch(problems, 2, iterations, pairBlocks, threads);
        std::vector<size_t> expected;
        for (size_t d = 1; d <= static_cast<size_t>(iterations); ++d)
            expected.push_back(d);
        for (size_t i = 0; i < 2; ++i) {
            SCOPED_TRACE(testing::Message() << "member " << i);
            EXPECT_EQ(std::memcmp(W[i].data(), pairWr[i].data(), W[i].size() * sizeof(double)), 0);
            EXPECT_EQ(std::memcmp(H[i].data(), pairHr[i].data(), H[i].size() * sizeof(double)), 0);
            EXPECT_EQ(heard[i].done, expected);
        }
    }

    // Members too small to share alone are worth a team together.
    const ko_NMFProblem small{nullptr, 0, 1025, 60, 10, nullptr, nullptr, nullptr};
    const ko_NMFProblem pair[2] = {small, small};
    EXPECT_EQ(ko_nmfBatchTeam(&small, 1, ko_defaultNMFBlocks(), 8), 1);
    EXPECT_EQ(ko_nmfBatchTeam(pair, 2, ko_defaultNMFBlocks(), 8), 8);
    EXPECT_EQ(ko_nmfBatchTeam(nullptr, 0, ko_defaultNMFBlocks(), 8), 1);
}

TEST(NmfFused, FrameBlockedLayoutGivesTheSameBits) {
    // Blocks of V that match the H blocks, that do not, and a ragged last
    // block; several threads, so tiles are split across workers.
    const int B = 300, T = 501, K = 6;
    const unsigned seed = 909;
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    const std::vector<double> V = randomNonNegative(static_cast<size_t>(B) * T, seed);
    std::vector<double> W0(static_cast<size_t>(B) * K), H0(static_cast<size_t>(K) * T);
    srand(seed);
    ko_initNMF(B, T, K, W0.data(), H0.data(), pf_processRandom());
    struct Case {
        ko_NMFBlocks blocks;
        size_t frameBlock;
        int threads;  // one: one pass over V an iteration
    };
    const Case cases[] = {{ko_defaultNMFBlocks(), 32, 3},
                          {{9, 40, 7, 33}, 32, 3},
                          {{9, 40, 7, 33}, 5, 3},
                          {ko_defaultNMFBlocks(), 32, 1},
                          {{9, 40, 7, 33, 0, -1, true}, 32, 1},
                          {{9, 40, 7, 33, 0, -1, true}, 5, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "frame block " << c.frameBlock << ", H blocks "
                                        << c.blocks.hFrames << ", " << c.threads << " threads");
        std::vector<double> Wr = W0, Hr = H0, Wb = W0, Hb = H0;
        ko_klNMFUpdates(V.data(), 0, B, T, K, 15, Wr.data(), Hr.data(), c.blocks, c.threads);
        const std::vector<double> blocked = testutil::frameBlocked(V, B, T, c.frameBlock);
        ko_klNMFUpdates(blocked.data(), c.frameBlock, B, T, K, 15, Wb.data(), Hb.data(), c.blocks,
                        c.threads);
        EXPECT_EQ(std::memcmp(Wb.data(), Wr.data(), Wr.size() * sizeof(double)), 0);
        EXPECT_EQ(std::memcmp(Hb.data(), Hr.data(), Hr.size() * sizeof(double)), 0);
    }

    // The whole blocked factorisation: same draws, same ordering.
    const size_t frameBlock = ko_defaultNMFBlocks().hFrames;
    const std::vector<double> blocked = testutil::frameBlocked(V, B, T, frameBlock);
    std::vector<double> W1(W0.size()), H1(H0.size()), W2(W0.size()), H2(H0.size());
    srand(seed);
    ko_klNMF(V.data(), 0, B, T, K, 10, pf_threadCount(), pf_processRandom(), W1.data(), H1.data());
    srand(seed);
    ko_klNMF(blocked.data(), frameBlock, B, T, K, 10, pf_threadCount(), pf_processRandom(),
             W2.data(), H2.data());
    EXPECT_EQ(W1, W2);
    EXPECT_EQ(H1, H2);
}

// The updates as defined, one value at a time: every model a chain of
// fused multiply-adds over the components, every numerator of H a chain
// over the bins, each in index order from zero; every numerator of W a
// chain over each group of `group` frames from zero, the groups' chains
// added in group order; the denominators plain sums in index order.
void definedUpdates(const std::vector<double>& V, int B, int T, int K, int iterations,
                    std::vector<double>& W, std::vector<double>& H, size_t group = 1024) {
    const size_t b_ = static_cast<size_t>(B), t_ = static_cast<size_t>(T),
                 k_ = static_cast<size_t>(K);
    std::vector<double> R(b_ * t_), num;
    auto ratios = [&] {
        for (size_t b = 0; b < b_; ++b)
            for (size_t t = 0; t < t_; ++t) {
                double m = 0.0;
                for (size_t c = 0; c < k_; ++c)
                    m = std::fma(W[b * k_ + c], H[c * t_ + t], m);
                R[b * t_ + t] = V[b * t_ + t] / (m + kNMFEpsilon);
            }
    };
    for (int it = 0; it < iterations; ++it) {
        ratios();
        for (size_t c = 0; c < k_; ++c) {
            double den = 0.0;
            for (size_t b = 0; b < b_; ++b)
                den += W[b * k_ + c];
            den += kNMFEpsilon;
            for (size_t t = 0; t < t_; ++t) {
                double n = 0.0;
                for (size_t b = 0; b < b_; ++b)
                    n = std::fma(W[b * k_ + c], R[b * t_ + t], n);
                H[c * t_ + t] = H[c * t_ + t] * (n / den);
            }
        }
        ratios();
        for (size_t c = 0; c < k_; ++c) {
            double den = 0.0;
            for (size_t t = 0; t < t_; ++t)
                den += H[c * t_ + t];
            den += kNMFEpsilon;
            for (size_t b = 0; b < b_; ++b) {
                double total = 0.0;
                for (size_t g0 = 0; g0 < t_; g0 += group) {
                    double n = 0.0;
                    for (size_t t = g0; t < std::min(t_, g0 + group); ++t)
                        n = std::fma(R[b * t_ + t], H[c * t_ + t], n);
                    total = g0 == 0 ? n : total + n;
                }
                W[b * k_ + c] = W[b * k_ + c] * (total / den);
            }
        }
    }
}

// The vector levels this processor runs, one lane at a time first.
std::vector<int> runnableLevels() {
    std::vector<int> levels{0};
    for (int level : {2, 3})
        if (ko_nmfVectorLevel(level) == level)
            levels.push_back(level);
    return levels;
}

TEST(NmfFused, EveryLevelAndBlockingGivesTheDefinedBits) {
    // Ragged everywhere: bins that fill no register block, frames that end
    // in part of a vector (13 past the last block of 32, 5 past one of 8),
    // components that fill no vector; V row-major and in blocks of 32 and
    // of 5 frames; blocks of every size down to one.
    struct Case {
        int B, T, K;
        size_t frameBlock;
        ko_NMFBlocks blocks;
    };
    const ko_NMFBlocks d = ko_defaultNMFBlocks();
    const Case cases[] = {
        {61, 77, 11, 32, d},
        {61, 77, 11, 0, {7, 13, 5, 11}},
        {29, 45, 3, 5, {9, 40, 7, 33}},
        {50, 37, 9, 32, {1, 1, 1, 1}},
        {13, 8, 1, 0, {90, 70, 70, 90}},
        // Tiles ending in every part of a vector of eight and of four: H
        // blocks of 10, 12 and 14 frames, W runs of 11, 13 and 15.
        {20, 100, 5, 0, {10, 7, 5, 11}},
        {20, 100, 5, 0, {12, 7, 5, 13}},
        {20, 100, 5, 0, {14, 7, 5, 15}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.B << " x " << c.T << ", k " << c.K << ", frame block "
                                        << c.frameBlock << ", H blocks " << c.blocks.hFrames);
        const std::vector<double> V =
            randomNonNegative(static_cast<size_t>(c.B) * c.T, static_cast<unsigned>(c.B));
        std::vector<double> W0 = randomNonNegative(static_cast<size_t>(c.B) * c.K, 31);
        std::vector<double> H0 = randomNonNegative(static_cast<size_t>(c.K) * c.T, 32);
        std::vector<double> Wd = W0, Hd = H0;
        definedUpdates(V, c.B, c.T, c.K, 3, Wd, Hd);
        const std::vector<double> Vb =
            c.frameBlock == 0 ? V : testutil::frameBlocked(V, c.B, c.T, c.frameBlock);
        for (int level : runnableLevels()) {
            for (int threads : {1, 3}) {
                // Two passes over V an iteration, and (on one thread) one.
                for (bool onePassAlone : {false, true}) {
                    SCOPED_TRACE(testing::Message() << "level " << level << ", " << threads
                                                    << " threads, one pass alone " << onePassAlone);
                    ko_NMFBlocks blocks = c.blocks;
                    blocks.vectorLevel = level;
                    blocks.onePassAlone = onePassAlone;
                    std::vector<double> W = W0, H = H0;
                    ko_klNMFUpdates(Vb.data(), c.frameBlock, c.B, c.T, c.K, 3, W.data(), H.data(),
                                    blocks, threads);
                    EXPECT_EQ(std::memcmp(W.data(), Wd.data(), W.size() * sizeof(double)), 0);
                    EXPECT_EQ(std::memcmp(H.data(), Hd.data(), H.size() * sizeof(double)), 0);
                }
            }
        }
    }
}

TEST(NmfFused, SharedScratchHoldsHTransposedInWholeVectors) {
    // H transposed, each frame's components padded to a multiple of 8;
    // with a split H update, every ratio of the input besides.
    ko_NMFBlocks d = ko_defaultNMFBlocks();
    d.onePassAlone = false;
    EXPECT_EQ(ko_nmfSharedScratch(2049, 1000, 30, d), 1000u * 32u);
    EXPECT_EQ(ko_nmfSharedScratch(2049, 1000, 32, d), 1000u * 32u);
    EXPECT_EQ(ko_nmfSharedScratch(2049, 1000, 33, d), 1000u * 40u);
    EXPECT_EQ(ko_nmfSharedScratch(2049, 1000, 1, d), 1000u * 8u);
    ko_NMFBlocks split = d;
    split.splitFrames = 1000;
    EXPECT_EQ(ko_nmfSharedScratch(2049, 1000, 30, split), 2049u * 1000u + 1000u * 32u);
    EXPECT_EQ(ko_nmfSharedScratch(2049, 1001, 30, split), 1001u * 32u);
    EXPECT_EQ(ko_nmfSharedScratch(0, 1000, 30, d), 0u);
    EXPECT_EQ(ko_nmfSharedScratch(2049, 1000, 0, d), 0u);
    // The default blocks take the one pass on a team of one thread: its
    // numerator (one group) or its numerator and the groups' total are
    // counted, except where the H update splits. A team's group sums are
    // taken only where they can be had: never counted.
    ko_NMFBlocks alone = ko_defaultNMFBlocks();
    alone.onePassGroups = 0;
    EXPECT_EQ(ko_nmfSharedScratch(2049, 1024, 30, alone), 1024u * 32u + 2049u * 32u);
    EXPECT_EQ(ko_nmfSharedScratch(2049, 1025, 30, alone), 1025u * 32u + 2u * 2049u * 32u);
    EXPECT_EQ(ko_nmfSharedScratch(2049, 1000, 30, alone), 1000u * 32u + 2049u * 32u);
    ko_NMFBlocks both = ko_defaultNMFBlocks();
    EXPECT_EQ(ko_nmfSharedScratch(2049, 1000, 30, both), 1000u * 32u + 2049u * 32u);
    EXPECT_EQ(ko_nmfSharedScratch(2049, 8 * 1024, 30, both), 8u * 1024u * 32u + 2u * 2049u * 32u);
    ko_NMFBlocks team = d;
    EXPECT_EQ(ko_nmfSharedScratch(2049, 8 * 1024, 30, team), 8u * 1024u * 32u);
    both.splitFrames = 1000;
    EXPECT_EQ(ko_nmfSharedScratch(2049, 1000, 30, both), 2049u * 1000u + 1000u * 32u);
    EXPECT_EQ(ko_nmfSharedScratch(2049, 1001, 30, both), 1001u * 32u + 2049u * 32u);
    // Groups that are not whole H blocks take two passes.
    ko_NMFBlocks ragged = ko_defaultNMFBlocks();
    ragged.hFrames = 48;
    EXPECT_EQ(ko_nmfSharedScratch(2049, 1000, 30, ragged), 1000u * 32u);
}

TEST(NmfFused, LevelsAreCappedAtTheProcessor) {
    const int widest = ko_nmfVectorLevel(-1);
    EXPECT_TRUE(widest == 0 || widest == 2 || widest == 3);
    EXPECT_EQ(ko_nmfVectorLevel(0), 0);
    EXPECT_EQ(ko_nmfVectorLevel(1), 0);
    EXPECT_EQ(ko_nmfVectorLevel(2), std::min(widest, 2));
    EXPECT_EQ(ko_nmfVectorLevel(3), widest);
    EXPECT_EQ(ko_nmfVectorLevel(9), widest);
}

// The vector level the processor's flags in /proc/cpuinfo allow (the
// kernel lists only what the operating system enables): 3 with AVX-512 F,
// DQ, BW and VL, 2 with AVX2 and FMA, else 0; -1 where there is no such file.
int levelFromCpuinfo() {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("flags", 0) != 0)
            continue;
        std::istringstream words(line.substr(line.find(':') + 1));
        std::set<std::string> flags{std::istream_iterator<std::string>(words),
                                    std::istream_iterator<std::string>()};
        auto has = [&](const char* f) { return flags.count(f) != 0; };
        if (has("avx512f") && has("avx512dq") && has("avx512bw") && has("avx512vl"))
            return 3;
        return has("avx2") && has("fma") ? 2 : 0;
    }
    return -1;
}

TEST(NmfFused, TilesRunTheWidestVectorsTheProcessorHas) {
    // The same bits on every level, so only the kernels' own label tells
    // which set runs: the widest the processor has, the one asked for
    // below it, none wider under a cap.
    const int expected = levelFromCpuinfo();
    if (expected < 0)
        GTEST_SKIP() << "no /proc/cpuinfo";
    EXPECT_EQ(pf_cpuVectorLevel(), expected);
    EXPECT_EQ(ko_nmfVectorLevel(-1), expected);
    EXPECT_EQ(ko_nmfTileLevel(-1), expected);
    struct Case {
        int asked, runs;
    };
    const Case cases[] = {{0, 0}, {1, 0}, {2, std::min(expected, 2)}, {3, expected}, {9, expected}};
    for (const Case& c : cases) {
        EXPECT_EQ(ko_nmfTileLevel(c.asked), c.runs) << "asked for " << c.asked;
        ko_NMFBlocks blocks = ko_defaultNMFBlocks();
        blocks.vectorLevel = c.asked;
        EXPECT_EQ(ko_nmfTileLevel(blocks.vectorLevel), ko_nmfVectorLevel(c.asked));
    }
    for (int cap : {0, 2}) {
        ko_nmfLimitVectorLevel(cap);
        EXPECT_EQ(ko_nmfTileLevel(-1), std::min(expected, cap)) << "capped at " << cap;
        EXPECT_EQ(ko_nmfTileLevel(3), std::min(expected, cap)) << "capped at " << cap;
    }
    ko_nmfLimitVectorLevel(3);
    EXPECT_EQ(ko_nmfTileLevel(-1), expected);
}

TEST(NmfFused, DefaultLevelAtTheAnalysisSizesGivesTheDefinedBits) {
    // k = 30 (four vectors of components, two lanes of padding), more bins
    // and frames than a block, the blocked layout of a run.
    const int B = 203, T = 100, K = 30;
    const std::vector<double> V = randomNonNegative(static_cast<size_t>(B) * T, 41);
    std::vector<double> W = randomNonNegative(static_cast<size_t>(B) * K, 42);
    std::vector<double> H = randomNonNegative(static_cast<size_t>(K) * T, 43);
    std::vector<double> Wd = W, Hd = H;
    definedUpdates(V, B, T, K, 2, Wd, Hd);
    const size_t frameBlock = ko_defaultNMFBlocks().hFrames;
    const std::vector<double> Vb = testutil::frameBlocked(V, B, T, frameBlock);
    const std::vector<double> W0 = W, H0 = H;
    ko_klNMFUpdates(Vb.data(), frameBlock, B, T, K, 2, W.data(), H.data(), ko_defaultNMFBlocks(),
                    4);
    EXPECT_EQ(std::memcmp(W.data(), Wd.data(), W.size() * sizeof(double)), 0);
    EXPECT_EQ(std::memcmp(H.data(), Hd.data(), H.size() * sizeof(double)), 0);
    // The same on one thread, in one pass over V an iteration.
    W = W0;
    H = H0;
    ko_klNMFUpdates(Vb.data(), frameBlock, B, T, K, 2, W.data(), H.data(), ko_defaultNMFBlocks(),
                    1);
    EXPECT_EQ(std::memcmp(W.data(), Wd.data(), W.size() * sizeof(double)), 0);
    EXPECT_EQ(std::memcmp(H.data(), Hd.data(), H.size() * sizeof(double)), 0);
}

TEST(NmfFused, OnePassKeepsEveryChunkInFrameOrder) {
    // One frame per block and small chunks: many blocks adding to each
    // chunk, so that a block adding at the wrong frame or to the wrong
    // group, a chunk applied twice or never, or an apply before the last
    // block, changes bits. Three numerator groups, the last one short;
    // several iterations, so that each round's sums start where the last
    // round's left them. One thread alone; a team in one pass (a group a
    // task) and in two.
    const int B = 96, T = 2200, K = 9, iterations = 4;
    const std::vector<double> V = randomNonNegative(static_cast<size_t>(B) * T, 51);
    const std::vector<double> W0 = randomNonNegative(static_cast<size_t>(B) * K, 52);
    const std::vector<double> H0 = randomNonNegative(static_cast<size_t>(K) * T, 53);
    std::vector<double> Wd = W0, Hd = H0;
    definedUpdates(V, B, T, K, iterations, Wd, Hd);
    struct Case {
        ko_NMFBlocks blocks;
        size_t frameBlock;
    };
    const Case cases[] = {{{1, 8, 8, 1, 0, -1, true, 1}, 0},
                          {{4, 5, 8, 3, 0, -1, true, 1}, 5},
                          {{32, 48, 48, 32, 0, -1, true, 1}, 32},
                          {{32, 48, 48, 40, 0, -1, true, 0}, 32}};
    for (const Case& c : cases) {
        const std::vector<double> Vb =
            c.frameBlock == 0 ? V : testutil::frameBlocked(V, B, T, c.frameBlock);
        for (int threads : {1, 3}) {
            SCOPED_TRACE(testing::Message()
                         << "H blocks " << c.blocks.hFrames << ", chunks " << c.blocks.hBins << ", "
                         << threads << " threads, one pass for teams of up to "
                         << c.blocks.onePassGroups << " a group");
            std::vector<double> W = W0, H = H0;
            ko_klNMFUpdates(Vb.data(), c.frameBlock, B, T, K, iterations, W.data(), H.data(),
                            c.blocks, threads);
            EXPECT_EQ(std::memcmp(W.data(), Wd.data(), W.size() * sizeof(double)), 0);
            EXPECT_EQ(std::memcmp(H.data(), Hd.data(), H.size() * sizeof(double)), 0);
        }
    }
}

TEST(NmfFused, NumeratorGroupsAreAtMost256OfAFixedSize) {
    // 1024 frames up to 256 groups of them; beyond, the least multiple of
    // 1024 that keeps 256 groups or fewer.
    const std::pair<size_t, size_t> cases[] = {
        {1, 1024},      {1024, 1024},         {1025, 1024},
        {262144, 1024}, {262145, 2048},       {524288, 2048},
        {524289, 3072}, {10 * 262144, 10240}, {10 * 262144 + 1, 11264}};
    for (auto [frames, group] : cases)
        EXPECT_EQ(ko_nmfNumeratorGroup(frames), group) << frames << " frames";
}

TEST(NmfSort, OrdersByRowEnergy) {
    struct Case {
        std::vector<double> H;  // rows of two frames
        std::vector<int> order;
    };
    const Case cases[] = {
        {{1, 0, 3, 0, 0, 2}, {1, 2, 0}},     // energies 1, 9, 4
        {{0, 2, 1, 1, 2, 0}, {0, 2, 1}},     // 4, 2, 4: equal energies keep index order
        {{0, 0, 0, 0, 0, 0}, {0, 1, 2}},     // all equal
        {{-3, 0, 1, 1, 0, 0.5}, {0, 1, 2}},  // sign plays no part
    };
    const int B = 2, T = 2, K = 3;
    // Column c of W is (10 + c, 20 + c).
    const std::vector<double> W = {10, 11, 12, 20, 21, 22};
    for (const Case& c : cases) {
        std::vector<double> Wo(W.size(), -1.0), Ho(c.H.size(), -1.0);
        const std::vector<double> Hin = c.H;
        ko_sortByHRowEnergy(W.data(), Hin.data(), B, T, K, Wo.data(), Ho.data());
        EXPECT_EQ(Hin, c.H);  // inputs unchanged
        for (int i = 0; i < K; ++i) {
            const int src = c.order[static_cast<size_t>(i)];
            SCOPED_TRACE(testing::Message() << "position " << i << " from " << src);
            for (int t = 0; t < T; ++t)
                EXPECT_EQ(Ho[i * T + t], c.H[src * T + t]);
            for (int b = 0; b < B; ++b)
                EXPECT_EQ(Wo[b * K + i], W[b * K + src]);
        }
    }
}

TEST(NmfSort, SingleComponentUnchanged) {
    const std::vector<double> W = {1, 2, 3}, H = {4, 5};
    std::vector<double> Wo(3), Ho(2);
    ko_sortByHRowEnergy(W.data(), H.data(), 3, 2, 1, Wo.data(), Ho.data());
    EXPECT_EQ(Wo, W);
    EXPECT_EQ(Ho, H);
}

// The analysis of a channel is the STFT, its magnitude and 100 ordered KL
// iterations, and draws exactly the start values.
TEST(NmfAnalyze, MatchesItsStages) {
    const int N = 64, hop = 16, frames = 9, K = 2, B = N / 2 + 1;
    const size_t numSamples = static_cast<size_t>((frames - 1) * hop + N);
    pl_Geometry g{};
    g.FFTSize = N;
    g.hopSize = hop;
    g.numBins = B;
    g.fftOrder = 6;
    pl_Transform transform;
    ASSERT_EQ(pl_makeTransform(g, 2, &transform), 0);

    std::vector<double> x(numSamples);
    for (size_t n = 0; n < numSamples; ++n)
        x[n] = 0.5 * std::sin(0.3 * static_cast<double>(n)) + 0.1 * std::cos(1.7 * n);

    pf_Random rng;
    pf_initPrivateRandom(rng, 55);
    pl_Model model;
    pl_analyzeChannel(transform, x.data(), frames, K, rng, &model);
    EXPECT_EQ(model.numBins, B);
    EXPECT_EQ(model.numFrames, frames);
    EXPECT_EQ(model.k, K);
    EXPECT_EQ(model.FFTSize, N);
    EXPECT_EQ(model.hopSize, hop);

    const size_t nV = static_cast<size_t>(B) * frames;
    std::vector<double> re(nV), im(nV), V(nV), W(static_cast<size_t>(B) * K), H(K * frames);
    ref_STFT(transform.setup.get(), x.data(), N, frames, hop, re.data(), im.data());
    for (size_t i = 0; i < nV; ++i)
        V[i] = std::sqrt(re[i] * re[i] + im[i] * im[i]);
    pf_Random same;
    pf_initPrivateRandom(same, 55);
    ko_klNMF(V.data(), 0, B, frames, K, kNmfIterations, 1, same, W.data(), H.data());
    EXPECT_EQ(model.W, W);
    EXPECT_EQ(model.H, H);
    // Both generators drew the same count.
    EXPECT_EQ(pf_rand(rng), pf_rand(same));
}

}  // namespace
