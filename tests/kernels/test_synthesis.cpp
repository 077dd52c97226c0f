// The frame-streaming analysis and resynthesis against the whole-matrix
// computation they replace.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "ko_matrixOps.h"
#include "ko_render.h"
#include "ko_magnitudes.h"
#include "ref_stft.h"
#include "test_util.h"

namespace {

constexpr unsigned kSeed = 4242;

struct Fixture {
    int N, hop, numFrames, numBins, k, targetColumns;
    std::vector<double> signal, W, H, targetW;
    pf_FFTSetup setup = nullptr;

    Fixture(int n, int hopSize, int frames, int components, int target)
        : N(n),
          hop(hopSize),
          numFrames(frames),
          numBins(n / 2 + 1),
          k(components),
          targetColumns(target) {
        std::mt19937 gen(kSeed);
        std::uniform_real_distribution<double> uni(-0.5, 0.5);
        std::uniform_real_distribution<double> pos(0.0, 1.0);
        signal.resize(static_cast<size_t>(numFrames - 1) * hop + N + 37);
        for (double& x : signal)
            x = uni(gen);
        W.resize(static_cast<size_t>(numBins) * k);
        H.resize(static_cast<size_t>(k) * numFrames);
        targetW.resize(static_cast<size_t>(numBins) * targetColumns);
        for (double& x : W)
            x = pos(gen);
        for (double& x : H)
            x = pos(gen);
        for (double& x : targetW)
            x = pos(gen);
        setup = vDSP_create_fftsetupD(static_cast<pf_Length>(std::log2(N)), kFFTRadix2);
    }
    ~Fixture() { vDSP_destroy_fftsetupD(setup); }

    size_t spectrogramSize() const { return static_cast<size_t>(numBins) * numFrames; }

    // The whole-matrix path: stored STFT, model, sum of outer products in
    // plan order, ko_wienerResynth.
    std::vector<double> reference(const double* basis, int basisColumns,
                                  const std::vector<uint64_t>& basisIndex,
                                  const std::vector<uint64_t>& activationIndex) const {
        const size_t count = spectrogramSize();
        std::vector<double> re(count), im(count), model(count), sum(count, 0.0), comp(count);
        ref_STFT(setup, signal.data(), N, numFrames, hop, re.data(), im.data());
        vDSP_mmulD(W.data(), 1, H.data(), 1, model.data(), 1, numBins, numFrames, k);
        for (size_t i = 0; i < basisIndex.size(); ++i) {
            ko_colRowOuterProd(basis, H.data(), numBins, basisColumns, numFrames, basisIndex[i],
                               activationIndex[i], comp.data());
            vDSP_vaddD(sum.data(), 1, comp.data(), 1, sum.data(), 1, count);
        }
        std::vector<double> out(signal.size(), 0.0);
        ref_wienerResynth(sum.data(), model.data(), re.data(), im.data(), numBins, numFrames, setup,
                          N, hop, out.data());
        return out;
    }

    std::vector<double> streamed(const double* basis, int basisColumns,
                                 const std::vector<uint64_t>& basisIndex,
                                 const std::vector<uint64_t>& activationIndex,
                                 int threads = 2) const {
        std::vector<double> out(signal.size(), 0.0);
        ko_renderPlan(setup, signal.data(), N, numFrames, hop, W.data(), H.data(), k, basis,
                      basisColumns, basisIndex.data(), activationIndex.data(),
                      static_cast<int>(basisIndex.size()), threads, out.data());
        return out;
    }
};

double maxAbsDiff(const std::vector<double>& a, const std::vector<double>& b) {
    double m = 0.0;
    for (size_t i = 0; i < a.size(); ++i)
        m = std::max(m, std::fabs(a[i] - b[i]));
    return m;
}

TEST(SynthesisStream, MagnitudeEqualsTheStoredTransformExactly) {
    SCOPED_TRACE(kSeed);
    Fixture f(256, 64, 70, 3, 1);  // 70 frames: two full blocks and a partial one
    const size_t count = f.spectrogramSize();
    std::vector<double> re(count), im(count), expected(count), V(count);
    ref_STFT(f.setup, f.signal.data(), f.N, f.numFrames, f.hop, re.data(), im.data());
    vDSP_vdistD(re.data(), 1, im.data(), 1, expected.data(), 1, count);
    ko_magnitudeSpectrogram(f.setup, f.signal.data(), f.N, f.numFrames, f.hop, 0, 2, V.data());
    EXPECT_EQ(std::memcmp(V.data(), expected.data(), count * sizeof(double)), 0);
}

TEST(SynthesisStream, BlockedMagnitudesAreTheSameValuesRelaidOut) {
    // Blocks of V narrower and wider than the transform's own frame blocks,
    // and a ragged last block.
    Fixture f(256, 64, 70, 3, 1);
    const size_t count = f.spectrogramSize();
    std::vector<double> V(count), blocked(count);
    ko_magnitudeSpectrogram(f.setup, f.signal.data(), f.N, f.numFrames, f.hop, 0, 2, V.data());
    for (size_t frameBlock : {size_t{1}, size_t{7}, size_t{32}, size_t{50}, size_t{70}}) {
        SCOPED_TRACE(frameBlock);
        ko_magnitudeSpectrogram(f.setup, f.signal.data(), f.N, f.numFrames, f.hop, frameBlock, 2,
                                blocked.data());
        EXPECT_EQ(blocked, testutil::frameBlocked(V, f.numBins, f.numFrames, frameBlock));
    }
}

struct PlanCase {
    const char* name;
    bool targetBasis;
    std::vector<uint64_t> basisIndex, activationIndex;
};

void PrintTo(const PlanCase& c, std::ostream* os) {
    *os << c.name;
}

class SynthesisPlans : public ::testing::TestWithParam<PlanCase> {};

// 1100 frames span several render groups; every output sample must agree
// with the whole-matrix computation far inside one 16-bit step.
TEST_P(SynthesisPlans, StreamedEqualsWholeMatrixWithinRounding) {
    const PlanCase& c = GetParam();
    Fixture f(64, 16, 1100, 5, 7);
    const double* basis = c.targetBasis ? f.targetW.data() : f.W.data();
    int columns = c.targetBasis ? f.targetColumns : f.k;
    std::vector<double> expected = f.reference(basis, columns, c.basisIndex, c.activationIndex);
    std::vector<double> got = f.streamed(basis, columns, c.basisIndex, c.activationIndex);
    double peak = 0.0;
    for (double x : expected)
        peak = std::max(peak, std::fabs(x));
    EXPECT_GT(peak, 0.01);
    EXPECT_LT(maxAbsDiff(expected, got), 1e-12);
}

INSTANTIATE_TEST_SUITE_P(
    Synthesis, SynthesisPlans,
    ::testing::Values(PlanCase{"identity", false, {0, 1, 2, 3, 4}, {0, 1, 2, 3, 4}},
                      PlanCase{"permutation", false, {0, 1, 2, 3, 4}, {3, 0, 4, 1, 2}},
                      PlanCase{"oneComponent", false, {2}, {2}},
                      PlanCase{"targetWithRepeats", true, {6, 6, 0, 3, 6}, {0, 1, 2, 3, 4}}),
    [](const testing::TestParamInfo<PlanCase>& p) { return std::string(p.param.name); });

// Hops that do not divide the transform size or the overlap-add spans: each
// output sample still takes exactly the frames that cover it.
TEST(SynthesisStream, StreamedEqualsWholeMatrixForAnyHop) {
    struct Geometry {
        int N, hop, frames;
    };
    const Geometry cases[] = {{64, 24, 700},  {64, 7, 1100}, {128, 48, 600},
                              {256, 100, 90}, {64, 64, 300}, {32, 31, 1030}};
    const std::vector<uint64_t> basis = {0, 1, 2, 3, 4}, activation = {3, 0, 4, 1, 2};
    for (const Geometry& g : cases) {
        SCOPED_TRACE(testing::Message() << "N " << g.N << " hop " << g.hop << " frames " << g.frames
                                        << " seed " << kSeed);
        Fixture f(g.N, g.hop, g.frames, 5, 1);
        std::vector<double> expected = f.reference(f.W.data(), f.k, basis, activation);
        std::vector<double> got = f.streamed(f.W.data(), f.k, basis, activation, 3);
        double peak = 0.0;
        for (double x : expected)
            peak = std::max(peak, std::fabs(x));
        EXPECT_GT(peak, 0.01);
        EXPECT_LT(maxAbsDiff(expected, got), 1e-12);
    }
}

// A zero hop stacks every frame on the first: the window sums (one hop of
// them) do not exist, so normalise leaves the samples as added.
TEST(SynthesisStream, AZeroHopIsNotNormalised) {
    Fixture f(64, 0, 9, 3, 1);
    const std::vector<uint64_t> plan = {0, 2}, activation = {1, 2};
    const std::vector<uint64_t> components = {0, 2};
    std::vector<double> added[2], alone[2][2];
    for (int normalise = 0; normalise < 2; ++normalise) {
        const ko_OverlapAdd stretch{0, SIZE_MAX, normalise == 1};
        added[normalise].assign(f.signal.size(), 0.0);
        ko_renderPlan(f.setup, f.signal.data(), f.N, f.numFrames, 0, f.W.data(), f.H.data(), f.k,
                      f.W.data(), f.k, plan.data(), activation.data(), 2, 2,
                      added[normalise].data(), stretch);
        double* outputs[2];
        for (int i = 0; i < 2; ++i) {
            alone[normalise][i].assign(f.signal.size(), 0.0);
            outputs[i] = alone[normalise][i].data();
        }
        ko_renderComponents(f.setup, f.signal.data(), f.N, f.numFrames, 0, f.W.data(), f.H.data(),
                            f.k, components.data(), 2, 2, outputs, stretch);
    }
    EXPECT_EQ(added[1], added[0]);
    EXPECT_EQ(alone[1][0], alone[0][0]);
    EXPECT_EQ(alone[1][1], alone[0][1]);
    double peak = 0.0;
    for (double x : added[0])
        peak = std::max(peak, std::fabs(x));
    EXPECT_GT(peak, 0.01);
}

TEST(SynthesisStream, SameBytesWhateverTheThreadCount) {
    Fixture f(64, 16, 700, 5, 1);
    std::vector<uint64_t> b = {0, 1, 2, 3, 4}, a = {4, 3, 2, 1, 0};
    std::vector<double> outputs[3];
    std::vector<double> mags[3];
    const int threads[3] = {1, 3, 7};
    for (int i = 0; i < 3; ++i) {
        outputs[i] = f.streamed(f.W.data(), f.k, b, a, threads[i]);
        mags[i].resize(f.spectrogramSize());
        ko_magnitudeSpectrogram(f.setup, f.signal.data(), f.N, f.numFrames, f.hop, 0, threads[i],
                                mags[i].data());
    }
    EXPECT_EQ(outputs[0], outputs[1]);
    EXPECT_EQ(outputs[0], outputs[2]);
    EXPECT_EQ(mags[0], mags[1]);
    EXPECT_EQ(mags[0], mags[2]);
}

// Components rendered together: each exactly what a plan of its one pair
// renders alone, whatever the threads, the batch, the stored stretch and
// the normalising.
TEST(SynthesisStream, ComponentsTogetherAreEachAloneExactly) {
    Fixture f(64, 16, 700, 5, 1);
    struct Case {
        std::vector<uint64_t> components;
        int threads;
        ko_OverlapAdd overlapAdd;
    };
    const size_t length = f.signal.size() - 37;
    for (const Case& c : {Case{{0, 1, 2, 3, 4}, 1, {}}, Case{{4, 2}, 3, {48, length - 100, true}},
                          Case{{3}, 7, {0, length, true}}, Case{{1, 0, 4}, 2, {10, 50, false}}}) {
        const size_t count = std::min(c.overlapAdd.count, f.signal.size());
        std::vector<std::vector<double>> together(c.components.size(), std::vector<double>(count));
        std::vector<double*> outputs;
        for (std::vector<double>& o : together)
            outputs.push_back(o.data());
        ko_renderComponents(f.setup, f.signal.data(), f.N, f.numFrames, f.hop, f.W.data(),
                            f.H.data(), f.k, c.components.data(),
                            static_cast<int>(c.components.size()), c.threads, outputs.data(),
                            c.overlapAdd);
        for (size_t i = 0; i < c.components.size(); ++i) {
            std::vector<double> alone(count, 0.0);
            const uint64_t index = c.components[i];
            ko_renderPlan(f.setup, f.signal.data(), f.N, f.numFrames, f.hop, f.W.data(), f.H.data(),
                          f.k, f.W.data(), f.k, &index, &index, 1, 2, alone.data(), c.overlapAdd);
            EXPECT_EQ(together[i], alone) << "component " << index;
        }
    }
}

}  // namespace

namespace {

// What a stream hands over, component by component.
struct Received {
    size_t halves = 1;
    std::vector<std::vector<double>> samples[2];
    std::vector<size_t> calls;
    size_t stopAfter = SIZE_MAX;  // calls of component `stopping` before it says no more
    size_t stopping = 0;
};

bool receive(void* context, size_t component, const double* const* halves, size_t count) {
    Received& r = *static_cast<Received*>(context);
    for (size_t h = 0; h < r.halves; ++h)
        r.samples[h][component].insert(r.samples[h][component].end(), halves[h], halves[h] + count);
    ++r.calls[component];
    return component != r.stopping || r.calls[component] < r.stopAfter;
}

}  // namespace

// Components streamed: each half of each component the samples a plan of
// that one pair renders alone through the half's own signal and factors,
// whatever the threads, the stored stretch, the normalising, a hop beyond
// the frame and a last group of fewer frames; a component that says no
// more hears nothing after, while the others beside it go on.
TEST(SynthesisStream, StreamedComponentsAreEachAloneExactly) {
    struct Case {
        int N, hop, frames;
        int halves, threads;
        ko_OverlapAdd overlapAdd;
        size_t stopAfter;  // calls component `stopping` takes; SIZE_MAX: all
        int k = 3;
        size_t stopping = 0;
    };
    // N = 4096 streams 128 frames at a time: 300 frames make groups of 128,
    // 128 and 44. On few threads a task takes several components (k / (3
    // threads), at most 6): 8 on one thread two a task, 20 six a task and a
    // last task of two, 13 on two threads two a task and a last one alone.
    for (const Case& c : {Case{4096, 1024, 300, 1, 1, {}, SIZE_MAX},
                          Case{4096, 1024, 300, 2, 3, {5000, 260000, true}, 2},
                          Case{4096, 1024, 129, 2, 7, {0, SIZE_MAX, true}, SIZE_MAX},
                          Case{4096, 5000, 130, 1, 2, {100, 500000, false}, SIZE_MAX},
                          Case{64, 16, 700, 2, 4, {48, 9000, true}, SIZE_MAX},
                          Case{4096, 1024, 300, 2, 1, {5000, 260000, true}, 1, 8, 3},
                          Case{4096, 1024, 300, 1, 1, {}, SIZE_MAX, 20},
                          Case{4096, 1024, 129, 2, 2, {0, SIZE_MAX, true}, 1, 13, 12}}) {
        SCOPED_TRACE(testing::Message()
                     << "N " << c.N << " hop " << c.hop << " frames " << c.frames << " halves "
                     << c.halves << " threads " << c.threads << " k " << c.k);
        const int k = c.k;
        Fixture one(c.N, c.hop, c.frames, k, 1);
        // The second half: the signal reversed and louder, the factors in
        // another order, so that one half's data used for the other shows.
        std::vector<double> signal2(one.signal.rbegin(), one.signal.rend());
        for (double& x : signal2)
            x *= 2.5;
        std::vector<double> W2(one.W.rbegin(), one.W.rend());
        std::vector<double> H2(one.H.rbegin(), one.H.rend());
        const double* signals[2] = {one.signal.data(), signal2.data()};
        const double* W[2] = {one.W.data(), W2.data()};
        const double* H[2] = {one.H.data(), H2.data()};

        Received r;
        r.halves = static_cast<size_t>(c.halves);
        for (auto& s : r.samples)
            s.resize(k);
        r.calls.assign(k, 0);
        r.stopAfter = c.stopAfter;
        r.stopping = c.stopping;
        ko_streamComponents(one.setup, c.N, c.frames, c.hop, c.halves, signals, W, H, k, c.threads,
                            c.overlapAdd, receive, &r);
        const size_t whole = static_cast<size_t>(c.frames - 1) * c.hop + c.N;
        const size_t first = std::min(c.overlapAdd.first, whole);
        const size_t stored = std::min(c.overlapAdd.count, whole - first);
        for (int h = 0; h < c.halves; ++h) {
            for (int i = 0; i < k; ++i) {
                std::vector<double> alone(stored, 0.0);
                const uint64_t index = static_cast<uint64_t>(i);
                ko_renderPlan(one.setup, signals[h], c.N, c.frames, c.hop, W[h], H[h], k, W[h], k,
                              &index, &index, 1, 2, alone.data(), c.overlapAdd);
                if (index == c.stopping && c.stopAfter != SIZE_MAX) {
                    // Stopped: what it heard is the start.
                    EXPECT_EQ(r.calls[index], c.stopAfter);
                    ASSERT_LT(r.samples[h][index].size(), stored);
                    alone.resize(r.samples[h][index].size());
                }
                EXPECT_EQ(r.samples[h][i], alone) << "half " << h << " component " << i;
            }
        }
    }
}
