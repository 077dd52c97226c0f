// Padding and window-sum normalisation: the stored stretch and the division
// of the overlap-add, the padding of the inputs, and whole runs of an
// identity plan on sounds with hard edges and on a steady one.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ko_frames.h"
#include "ko_render.h"
#include "pf_vdsp.h"
#include "pl_geometry.h"
#include "pl_inputs.h"
#include "test_measure.h"
#include "test_run.h"
#include "golden_backend.h"
#include "test_util.h"

namespace {

using testutil::fnv1a;
using testutil::readWav;
using testutil::runTool;
using testutil::TempDir;

constexpr unsigned kSeed = 1515;

// ---- The overlap-add -------------------------------------------------------

// A frame train of N points at a hop over a noise signal, with a model of
// three components. Huge factors make the mask of the whole plan 1 to
// within 1e-13, so a normalised render gives the signal back.
struct OlaFixture {
    int N, hop, frames;
    size_t whole;  // samples the overlap-add spans
    std::vector<double> signal, W, H, window;
    pf_FFTSetup setup;

    OlaFixture(int n, int hopSize, int numFrames, double scale)
        : N(n),
          hop(hopSize),
          frames(numFrames),
          whole(static_cast<size_t>(numFrames - 1) * hopSize + n),
          window(n) {
        std::mt19937 gen(kSeed);
        std::uniform_real_distribution<double> uni(-0.5, 0.5), pos(1.0, 2.0);
        signal.resize(whole);
        for (double& x : signal)
            x = uni(gen);
        W.resize(static_cast<size_t>(N / 2 + 1) * 3);
        H.resize(3 * static_cast<size_t>(frames));
        for (double& x : W)
            x = scale * pos(gen);
        for (double& x : H)
            x = scale * pos(gen);
        ko_sqrtBlackmanWindow(window.data(), N);
        setup = vDSP_create_fftsetupD(static_cast<pf_Length>(std::log2(N)), kFFTRadix2);
    }
    ~OlaFixture() { vDSP_destroy_fftsetupD(setup); }
    OlaFixture(const OlaFixture&) = delete;
    OlaFixture& operator=(const OlaFixture&) = delete;

    // The plan renders every component with its own envelope, or (mixed)
    // component 0's envelope on two shapes.
    std::vector<double> render(const ko_OverlapAdd& o, size_t size, int threads,
                               bool mixed = false) const {
        const std::vector<uint64_t> basis =
            mixed ? std::vector<uint64_t>{2, 1} : std::vector<uint64_t>{0, 1, 2};
        const std::vector<uint64_t> activation =
            mixed ? std::vector<uint64_t>{0, 0} : std::vector<uint64_t>{0, 1, 2};
        std::vector<double> out(size, 0.0);
        ko_renderPlan(setup, signal.data(), N, frames, hop, W.data(), H.data(), 3, W.data(), 3,
                      basis.data(), activation.data(), static_cast<int>(basis.size()), threads,
                      out.data(), o);
        return out;
    }

    double floor() const {
        double total = 0.0;
        for (double w : window)
            total += w * w;
        return kOlaFloor * total / hop;
    }
};

// Overlaps 0.75, 0.5, about 0.6 (a hop that divides nothing), 0.25 and 0.
const int kHops[] = {16, 32, 26, 48, 64};

TEST(EdgesOverlapAdd, WindowSquareSumCountsTheFramesOverASample) {
    for (int hop : kHops) {
        SCOPED_TRACE(hop);
        OlaFixture f(64, hop, 9, 1.0);
        for (size_t n = 0; n < f.whole + 3; ++n) {
            double expected = 0.0;
            for (int t = 0; t < f.frames; ++t) {
                const size_t start = static_cast<size_t>(t) * hop;
                if (start <= n && n < start + 64)
                    expected += f.window[n - start] * f.window[n - start];
            }
            ASSERT_NEAR(ko_windowSquareSum(f.window.data(), 64, hop, f.frames, n), expected, 1e-14)
                << n;
        }
    }
}

// Inside the frame train every sample comes back at unit gain whatever the
// overlap, as long as its windows sum above the floor; below it (only with
// no overlap, near the frame boundaries, where the windows vanish) the
// sample keeps the fraction sum / floor.
TEST(EdgesOverlapAdd, NormalisedIdentityGivesTheSignalBackAtAnyOverlap) {
    for (int hop : kHops) {
        SCOPED_TRACE(hop);
        OlaFixture f(64, hop, 20, 1e6);
        const std::vector<double> out = f.render({0, SIZE_MAX, true}, f.whole, 2);
        size_t floored = 0;
        for (size_t n = 63; n <= static_cast<size_t>(f.frames - 1) * hop; ++n) {
            const double sum = ko_windowSquareSum(f.window.data(), 64, hop, f.frames, n);
            const double gain = sum >= f.floor() ? 1.0 : sum / f.floor();
            floored += sum < f.floor();
            ASSERT_NEAR(out[n], gain * f.signal[n], 1e-9) << n;
        }
        EXPECT_EQ(floored > 0, hop == 64) << floored;
    }
}

TEST(EdgesOverlapAdd, NormalisedIsThePlainSumDividedByTheFlooredWindowSums) {
    for (int hop : kHops) {
        SCOPED_TRACE(hop);
        OlaFixture f(64, hop, 40, 1.0);
        const std::vector<double> plain = f.render({}, f.whole, 2, true);
        const std::vector<double> normalised = f.render({0, SIZE_MAX, true}, f.whole, 2, true);
        for (size_t n = 0; n < f.whole; ++n) {
            const double sum = ko_windowSquareSum(f.window.data(), 64, hop, f.frames, n);
            ASSERT_EQ(normalised[n], plain[n] / std::max(sum, f.floor())) << n;
        }
    }
}

// A stored stretch holds exactly those samples of the whole overlap-add,
// plain or normalised, on any number of threads.
TEST(EdgesOverlapAdd, StoredStretchIsASliceOfTheWhole) {
    // 1100 frames of 64 at hop 26: several render groups and overlap-add spans.
    OlaFixture f(64, 26, 1100, 1.0);
    struct Stretch {
        size_t first, count;
    };
    const Stretch stretches[] = {
        {0, f.whole}, {37, 100}, {38, f.whole - 38 - 40}, {5000, 9000}, {f.whole - 5, 1000}};
    for (bool normalise : {false, true}) {
        const std::vector<double> whole = f.render({0, SIZE_MAX, normalise}, f.whole, 1, true);
        for (const Stretch& s : stretches) {
            const size_t stored = std::min(s.count, f.whole - s.first);
            for (int threads : {1, 3}) {
                SCOPED_TRACE(::testing::Message()
                             << normalise << " " << s.first << " " << s.count << " " << threads);
                // One sample more than is stored: it must stay untouched.
                std::vector<double> got =
                    f.render({s.first, s.count, normalise}, stored + 1, threads, true);
                EXPECT_EQ(got.back(), 0.0);
                got.pop_back();
                const std::vector<double> expected(whole.begin() + s.first,
                                                   whole.begin() + s.first + stored);
                EXPECT_EQ(got, expected);
            }
        }
    }
}

// ---- Padding ---------------------------------------------------------------

pl_Geometry geometry(int N, int hop) {
    pl_Geometry g{};
    g.FFTSize = N;
    g.hopSize = hop;
    return g;
}

// Every sample of the source gets every frame an endless frame train would
// give it, and the extended signal ends on a whole frame.
TEST(EdgesPadding, EverySourceSampleLiesAtFullWeight) {
    struct Case {
        int N, hop, samples;
    };
    const Case cases[] = {{64, 16, 1000}, {64, 26, 1000}, {64, 32, 640}, {64, 48, 999},
                          {64, 64, 1000}, {64, 64, 64},   {64, 16, 64},  {2048, 512, 20947}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.N << " " << c.hop << " " << c.samples);
        pl_Padding p{};
        ASSERT_EQ(pl_padding(c.samples, geometry(c.N, c.hop), "source", &p), 0);
        EXPECT_EQ(p.front, c.N - c.hop);
        EXPECT_GE(p.back, p.front);
        EXPECT_LT(p.back, p.front + c.hop);
        const long long extended = static_cast<long long>(p.front) + c.samples + p.back;
        EXPECT_EQ(static_cast<long long>(p.numFrames - 1) * c.hop + c.N, extended);
        std::vector<double> window(static_cast<size_t>(c.N));
        ko_sqrtBlackmanWindow(window.data(), c.N);
        for (int n = 0; n < c.samples; ++n) {
            const size_t at = static_cast<size_t>(p.front + n);
            double endless = 0.0;  // latest frame first, as the render sums
            for (size_t offset = at % c.hop; offset < static_cast<size_t>(c.N); offset += c.hop)
                endless += window[offset] * window[offset];
            ASSERT_EQ(ko_windowSquareSum(window.data(), c.N, c.hop, p.numFrames, at), endless) << n;
        }
    }
}

TEST(EdgesPadding, AnExtendedSignalBeyondAnIntIsRefused) {
    pl_Padding p{};
    int status = 0;
    const std::string out = testutil::captureStdout(
        [&] { status = pl_padding(INT_MAX - 100, geometry(4096, 1024), "target", &p); });
    EXPECT_EQ(status, -1);
    // 3072 zeros in front, 3072 + 101 behind.
    EXPECT_EQ(out,
              "Error: target too long to pad (option --pad; 2147489792 samples padded, at "
              "most 2147483647).\n");
}

SignalBuffer signalOf(const std::vector<double>& values) {
    SignalBuffer s(static_cast<double*>(std::malloc(sizeof(double) * values.size())));
    std::memcpy(s.get(), values.data(), sizeof(double) * values.size());
    return s;
}

std::vector<double> valuesOf(const SignalBuffer& s, size_t n) {
    return std::vector<double>(s.get(), s.get() + n);
}

TEST(EdgesPadding, InputsAreExtendedByZerosInPlace) {
    pl_Source source;
    source.numChannels = 2;
    source.numSamples = 4;
    source.signal[0] = signalOf({1, 2, 3, 4});
    source.signal[1] = signalOf({5, 6, 7, 8});
    source.padding = {3, 5, 0};
    pl_Target target;
    target.numSamples = 2;
    target.signal[0] = signalOf({9, 10});
    target.signal[1] = signalOf({11, 12});
    target.padding = {3, 4, 0};
    ASSERT_EQ(pl_padInputs(&source, &target), 0);
    using V = std::vector<double>;
    EXPECT_EQ(valuesOf(source.signal[0], 12), (V{0, 0, 0, 1, 2, 3, 4, 0, 0, 0, 0, 0}));
    EXPECT_EQ(valuesOf(source.signal[1], 12), (V{0, 0, 0, 5, 6, 7, 8, 0, 0, 0, 0, 0}));
    EXPECT_EQ(valuesOf(target.signal[0], 9), (V{0, 0, 0, 9, 10, 0, 0, 0, 0}));
    EXPECT_EQ(valuesOf(target.signal[1], 9), (V{0, 0, 0, 11, 12, 0, 0, 0, 0}));
}

TEST(EdgesPadding, NoPaddingLeavesTheSignalsAlone) {
    pl_Source source;
    source.numChannels = 1;
    source.numSamples = 3;
    source.signal[0] = signalOf({1, 2, 3});
    const double* before = source.signal[0].get();
    ASSERT_EQ(pl_padInputs(&source, nullptr), 0);
    EXPECT_EQ(source.signal[0].get(), before);
    EXPECT_EQ(valuesOf(source.signal[0], 3), (std::vector<double>{1, 2, 3}));
}

// ---- Whole runs ------------------------------------------------------------

constexpr uint32_t kRate = 22050;
constexpr int kN = 2048;  // the default 80 ms window at 22050 Hz

std::vector<int16_t> fixture(const std::string& name) {
    return name == "clicks" ? testutil::clickTrain(kRate, 0.95) : testutil::steadyChord(kRate, 1.0);
}

// The default runs' hashes were taken from the tool before --pad and
// --ola-normalise existed, with the AVX2 product kernels the golden runs
// are pinned on (the AVX-512 ones give other bytes in some).

struct IdentityCase {
    const char* sound;
    const char* overlap;
    int hop;
    uint64_t defaultHash;  // of the output without the options
};

void PrintTo(const IdentityCase& c, std::ostream* os) {
    *os << c.sound << " -v " << c.overlap;
}

class EdgesIdentity : public ::testing::TestWithParam<IdentityCase> {};

std::string edgeText(const testutil::EdgeLevels& e) {
    char text[96];
    std::snprintf(text, sizeof text, "%.2f / %.2f / %.2f dB", e.first10, e.from20to40, e.last30);
    return text;
}

// Tolerances. Against the soft mask the test computes from the exact
// spectrogram: the factorisation's model moves the mask only in bins near
// its floor (measured: at most 5 steps, error -45 to -78 dB); the margin is
// about twice that and 10 dB. Against the source: the soft mask itself
// takes away what lies near its floor, most on the clicks' broadband decay
// (measured -25 dB error there, -34 dB on the chord), while the level stays
// within 0.2 dB everywhere.
constexpr int kMaxSteps = 12;
constexpr double kMaskErrorDb = -35.0;
constexpr double kSourceErrorDb = -20.0;
constexpr double kLevelDb = 0.5;

// An identity plan (every shape keeps its own envelope) with --pad and
// --ola-normalise gives the source back through the soft mask, first and
// last 20 ms included; without the options the run is the base tool's.
TEST_P(EdgesIdentity, PaddedNormalisedRunIsTheSourceThroughTheSoftMask) {
    const IdentityCase& c = GetParam();
    const std::vector<int16_t> source = fixture(c.sound);
    TempDir dir;
    testutil::writeWav16(dir.file("in.wav"), kRate, 1, source);
    const std::vector<std::string> identity = {"-i", "in.wav", "-p", "cscr",
                                               "-f", "0",      "-v", c.overlap};

    std::vector<std::string> args = identity;
    args.insert(args.end(), {"-o", "before.wav"});
    testutil::RunResult r = runTool(args, dir.path());
    ASSERT_EQ(r.status, 0) << r.out;
    if (golden::currentTable() == golden::Table::avx2 && golden::pinnedHere()) {
        EXPECT_EQ(fnv1a(testutil::readFile(dir.file("before.wav"))), c.defaultHash);
    }
    const std::vector<int16_t> before = readWav(dir.file("before.wav")).samples;

    args = identity;
    args.insert(args.end(), {"-o", "after.wav", "--pad", "--ola-normalise"});
    r = runTool(args, dir.path());
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(testutil::afterBanner(r.out),
              "Reading source file: in.wav...done.\n---\nAnalyzing source sound (channel 1) with "
              "k=30...done.\n---\nPerforming operation: constrained scramble...done.\n---\n"
              "Synthesizing output sound (channel 1)...done.\n---\nWriting output to: "
              "after.wav...done.\n");
    const std::vector<int16_t> after = readWav(dir.file("after.wav")).samples;
    ASSERT_EQ(after.size(), source.size());

    const size_t n = source.size(), edge = testutil::samplesIn(20, kRate);
    const std::vector<int16_t> masked =
        testutil::fileSamples(testutil::softMaskIdentity(source, kN, c.hop));
    EXPECT_LE(testutil::maxStepDifference(after, masked), kMaxSteps);
    struct Stretch {
        const char* name;
        size_t begin, end;
    };
    for (const Stretch& s : {Stretch{"whole", 0, n}, Stretch{"first 20 ms", 0, edge},
                             Stretch{"last 20 ms", n - edge, n}}) {
        SCOPED_TRACE(s.name);
        EXPECT_LE(testutil::errorDb(after, masked, s.begin, s.end), kMaskErrorDb);
        EXPECT_LE(testutil::errorDb(after, source, s.begin, s.end), kSourceErrorDb);
        EXPECT_NEAR(testutil::levelDb(after, source, s.begin, s.end), 0.0, kLevelDb);
    }
    const testutil::EdgeLevels edges = testutil::edgeLevels(after, source, kRate);
    for (double level : {edges.first10, edges.from20to40, edges.last30})
        EXPECT_NEAR(level, 0.0, kLevelDb);

    // The frame-rate wobble over the middle half, in 5 ms windows.
    const size_t window = testutil::samplesIn(5, kRate);
    const double rippleBefore = testutil::rippleDb(before, source, window, n / 4, 3 * n / 4);
    const double rippleAfter = testutil::rippleDb(after, source, window, n / 4, 3 * n / 4);
    if (std::string(c.sound) == "chord") {
        EXPECT_LE(rippleAfter, 0.1);
        if (c.hop == kN / 2) {
            EXPECT_GE(rippleBefore, 3.0);
        }
    }
    // The measurements, for the record (a click train has no steady level to
    // wobble).
    std::printf("%s -v %s: edges (first 10 / 20-40 / last 30 ms) before %s, after %s", c.sound,
                c.overlap, edgeText(testutil::edgeLevels(before, source, kRate)).c_str(),
                edgeText(edges).c_str());
    if (std::string(c.sound) == "chord")
        std::printf("; ripple before %.2f dB, after %.2f dB", rippleBefore, rippleAfter);
    std::printf("\n");
}

INSTANTIATE_TEST_SUITE_P(
    Runs, EdgesIdentity,
    ::testing::Values(IdentityCase{"clicks", "0.75", 512, 0xd793b7d2048c2b3cull},
                      IdentityCase{"clicks", "0.5", 1024, 0x7a74be367e3d1670ull},
                      IdentityCase{"chord", "0.75", 512, 0xc65c5920770c646bull},
                      IdentityCase{"chord", "0.5", 1024, 0x4345c281dfe2758bull}),
    [](const testing::TestParamInfo<IdentityCase>& p) {
        return std::string(p.param.sound) + (p.param.hop == kN / 4 ? "Overlap75" : "Overlap50");
    });

// What each option does alone, on the chord: --pad keeps the overlap-add's
// own gain (1.68 at overlap 0.75) up to both ends; --ola-normalise brings the
// middle to the source's level without a ripple but leaves the ends as they
// were, the last ones uncovered.
TEST(EdgesOptions, EachOptionAlone) {
    const std::vector<int16_t> source = fixture("chord");
    const size_t n = source.size();
    TempDir dir;
    testutil::writeWav16(dir.file("in.wav"), kRate, 1, source);
    const std::vector<std::string> identity = {"-i", "in.wav", "-p", "cscr", "-f", "0"};

    std::vector<std::string> args = identity;
    args.insert(args.end(), {"-v", "0.75", "--pad"});
    ASSERT_EQ(runTool(args, dir.path()).status, 0);
    std::vector<int16_t> out = readWav(dir.file("out.wav")).samples;
    const double gain = 20.0 * std::log10(1.68);
    const testutil::EdgeLevels padded = testutil::edgeLevels(out, source, kRate);
    for (double level : {padded.first10, padded.from20to40, padded.last30})
        EXPECT_NEAR(level, gain, kLevelDb);

    args = identity;
    args.insert(args.end(), {"-v", "0.5", "--ola-normalise"});
    ASSERT_EQ(runTool(args, dir.path()).status, 0);
    out = readWav(dir.file("out.wav")).samples;
    EXPECT_NEAR(testutil::levelDb(out, source, n / 4, 3 * n / 4), 0.0, 0.1);
    EXPECT_LE(testutil::rippleDb(out, source, testutil::samplesIn(5, kRate), n / 4, 3 * n / 4),
              0.1);
    const testutil::EdgeLevels normalised = testutil::edgeLevels(out, source, kRate);
    EXPECT_LT(normalised.first10, -10.0);
    EXPECT_EQ(normalised.last30, -INFINITY);
}

// Component files are padded and cut like the output: with an identity plan
// they add up to it. Every file is the same on one thread and on four.
TEST(EdgesOptions, ComponentsArePaddedAndThreadCountsAgree) {
    std::vector<std::string> files = {"out.wav"};
    for (int c = 1; c <= 2; ++c) {
        for (int i = 1; i <= 4; ++i) {
            for (const char* prefix : {"comp", "output_comp"})
                files.push_back("component_out/" + std::string(prefix) + std::to_string(i) +
                                "_chan" + std::to_string(c) + ".wav");
        }
    }
    std::vector<std::string> first;
    for (const char* threads : {"1", "4"}) {
        SCOPED_TRACE(threads);
        TempDir dir;
        testutil::writeWav16(dir.file("in.wav"), kRate, 2, testutil::testSound(kRate, 2, 1.0, 7));
        testutil::RunResult r = runTool({"-i", "in.wav", "-p", "cscr", "-f", "0", "-k", "4", "-s",
                                         "1", "--pad", "--ola-normalise"},
                                        dir.path(), {std::string("OMP_NUM_THREADS=") + threads});
        ASSERT_EQ(r.status, 0) << r.out;
        std::vector<std::string> bytes;
        for (const std::string& name : files)
            bytes.push_back(testutil::readFile(dir.file(name)));
        if (first.empty())
            first = bytes;
        else
            EXPECT_TRUE(bytes == first);
    }
    const testutil::WavInfo out = testutil::parseWav(first[0]);
    ASSERT_EQ(out.samples.size(), 2 * static_cast<size_t>(kRate));
    for (size_t c = 0; c < 2; ++c) {
        for (size_t from : {size_t{1}, size_t{2}}) {  // input components, then output ones
            std::vector<int> sum(kRate, 0);
            for (size_t i = 0; i < 4; ++i) {
                const testutil::WavInfo part =
                    testutil::parseWav(first[1 + 8 * c + 2 * i + from - 1]);
                ASSERT_EQ(part.samples.size(), static_cast<size_t>(kRate));
                for (size_t t = 0; t < kRate; ++t)
                    sum[t] += part.samples[t];
            }
            int most = 0;
            for (size_t t = 0; t < kRate; ++t)
                most = std::max(most, std::abs(sum[t] - out.samples[2 * t + c]));
            // Each file truncates on its own: at most a step each.
            EXPECT_LE(most, 5) << "channel " << c + 1 << (from == 1 ? " input" : " output");
        }
    }
}

// Padding does not make a short input long enough: the checks take the
// source and the target as given.
TEST(EdgesOptions, TooShortInputsAreRefusedAsWithoutPadding) {
    TempDir dir;
    testutil::writeWav16(dir.file("short.wav"), kRate, 1, testutil::testSound(kRate, 1, 0.1, 3));
    testutil::writeWav16(dir.file("in.wav"), kRate, 1, fixture("chord"));
    struct Case {
        std::vector<std::string> args;
        std::string what;
    };
    const Case cases[] = {
        {{"-i", "short.wav"}, "Reading source file: short.wav...done.\nError: source"},
        {{"-i", "in.wav", "-t", "short.wav", "-p", "xsynth"},
         "Reading source file: in.wav...done.\nReading target file: "
         "short.wav...done.\nError: target"}};
    for (const Case& c : cases) {
        std::vector<std::string> padded = c.args;
        padded.push_back("--pad");
        testutil::RunResult plain = runTool(c.args, dir.path());
        testutil::RunResult r = runTool(padded, dir.path());
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, plain.out);
        EXPECT_EQ(testutil::afterBanner(r.out),
                  c.what +
                      " too short for the analysis window (2205 samples, at least 2560 "
                      "needed).\n");
        EXPECT_FALSE(testutil::fileExists(dir.file("out.wav")));
    }
}

// Cross-synthesis pads the target too and keeps the source's length.
TEST(EdgesOptions, CrossSynthesisRunsPadded) {
    TempDir dir;
    testutil::writeWav16(dir.file("in.wav"), kRate, 1, fixture("clicks"));
    testutil::writeWav16(dir.file("target.wav"), kRate, 1, fixture("chord"));
    const std::vector<std::string> args = {"-i",     "in.wav", "-t", "target.wav", "-p",
                                           "xsynth", "-k",     "6",  "-c",         "6"};
    testutil::RunResult plain = runTool(args, dir.path());
    ASSERT_EQ(plain.status, 0) << plain.out;
    const std::string unpadded = testutil::readFile(dir.file("out.wav"));
    std::vector<std::string> padded = args;
    padded.insert(padded.end(), {"--pad", "--ola-normalise"});
    testutil::RunResult r = runTool(padded, dir.path());
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, plain.out);
    const testutil::WavInfo out = readWav(dir.file("out.wav"));
    EXPECT_EQ(out.samples.size(), fixture("clicks").size());
    EXPECT_NE(testutil::readFile(dir.file("out.wav")), unpadded);
}

// The allocations the padding adds, each failing in turn: the run stops
// with one error line and status 255, and the previous output stays.
TEST(EdgesOptions, AFailedPaddingAllocationStopsCleanly) {
    TempDir dir;
    testutil::writeWav16(dir.file("in.wav"), kRate, 2, testutil::testSound(kRate, 2, 0.5, 9));
    // The tool's own allocation calls (the C++ library's are not counted),
    // by call number, with the place each returns to.
    auto trace = [&](const std::vector<std::string>& args, const std::vector<std::string>& fault) {
        TempDir scratch;
        testutil::ChildSetup setup;
        setup.env = {"LD_PRELOAD=" PLOMERT_FAULT_LIB,
                     "FAULT_REPORT=" + scratch.file("report"),
                     "FAULT_CALLER=plomert",
                     "FAULT_TRACE=1",
                     "OMP_NUM_THREADS=2",
                     "ASAN_OPTIONS=verify_asan_link_order=0"};
        setup.env.insert(setup.env.end(), fault.begin(), fault.end());
        testutil::writeFile(dir.file("out.wav"), "previous");
        const testutil::Outcome o = testutil::run(args, dir.path(), setup);
        std::map<unsigned long, std::string> calls;
        std::istringstream in(testutil::readFile(scratch.file("report")));
        std::string family, place;
        unsigned long n = 0;
        while (in >> family) {
            if (family == "alloc" && in >> n && in.peek() == ' ' && in >> place)
                calls[n] = place;
            in.ignore(1 << 20, '\n');
        }
        return std::make_pair(o, calls);
    };
    const std::vector<std::string> plain = {"-i", "in.wav", "-k", "3"};
    std::vector<std::string> padded = plain;
    padded.push_back("--pad");
    std::set<std::string> before;
    for (const auto& [n, place] : trace(plain, {}).second)
        before.insert(place);
    const auto [outcome, calls] = trace(padded, {});
    ASSERT_EQ(outcome.status, 0) << outcome.out;
    std::vector<unsigned long> added;
    for (const auto& [n, place] : calls) {
        if (before.count(place) == 0)
            added.push_back(n);
    }
    EXPECT_EQ(added.size(), 2u);  // one a channel
    for (unsigned long n : added) {
        SCOPED_TRACE(n);
        const testutil::Outcome o =
            trace(padded, {"FAULT_FAMILY=alloc", "FAULT_CALL=" + std::to_string(n)}).first;
        EXPECT_EQ(o.status, 255);
        EXPECT_EQ(testutil::afterBanner(o.out),
                  "Reading source file: in.wav...done.\nError: out of memory.\n");
        EXPECT_EQ(testutil::readFile(dir.file("out.wav")), "previous");
        EXPECT_TRUE(testutil::temporaries(dir.path()).empty());
    }
}

}  // namespace
