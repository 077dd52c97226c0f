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
