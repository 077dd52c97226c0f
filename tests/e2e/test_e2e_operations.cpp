// End-to-end runs of every recombination, including cross-synthesis with
// its target file.
#include <gtest/gtest.h>

#include <cmath>

#include "test_util.h"

namespace {

using testutil::afterBanner;
using testutil::fileExists;
using testutil::readFile;
using testutil::readWav;
using testutil::runTool;
using testutil::TempDir;
using testutil::Transcript;
using testutil::WavInfo;

// The name is taken relative to the temporary directory, which is also where runTool is started,
// so the tests can pass bare file names on the command line. Source and target get different seeds
// (3 and 9) so that the tool is not handed the same sound twice.
void writeSound(const TempDir& dir, const std::string& name, uint32_t rate, uint16_t channels,
                double seconds, unsigned seed) {
    testutil::writeWav16(dir.file(name), rate, channels,
                         testutil::testSound(rate, channels, seconds, seed));
}

// Pairs the argument given to -p with the wording the transcript uses for it. The two are kept
// apart because xsynth and xsynth_inj both print "cross-synthesis".
struct OperationCase {
    std::string option;
    std::string word;
    uint16_t channels;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the same
// namespace as OperationCase. Without it a failing case would be shown as raw bytes.
void PrintTo(const OperationCase& c, std::ostream* os) {
    *os << "-p " << c.option << ", " << c.channels << " channel(s)";
}

class E2eOperations : public ::testing::TestWithParam<OperationCase> {};

TEST_P(E2eOperations, RunsAndRepeats) {
    const OperationCase& oc = GetParam();
    TempDir dir;
    writeSound(dir, "in.wav", 22050, oc.channels, 1.0, 3);
    // Written for every case, though only the cross-synthesis ones name it in their arguments. At
    // 1.3 s it is longer than the 1.0 s source, so the length check below also shows that the
    // output takes its length from the source.
    writeSound(dir, "t.wav", 22050, oc.channels, 1.3, 9);
    // With k=4 and c=5 the injective mapping is allowed, since it needs k <= c; swapping the sizes
    // would turn the xsynth_inj cases into refusals.
    std::vector<std::string> args = {"-i", "in.wav", "-p", oc.option, "-k", "4", "-c", "5"};
    Transcript expected;
    expected.k = 4;
    expected.c = 4;
    expected.channels = oc.channels;
    expected.operation = oc.word;
    expected.c = 5;
    // rfind with start position 0 can match only at the beginning, so this is a prefix test that
    // accepts both xsynth and xsynth_inj.
    if (oc.option.rfind("xsynth", 0) == 0) {
        args.insert(args.end(), {"-t", "t.wav"});
        expected.target = "t.wav";
    }
    testutil::RunResult r = runTool(args, dir.path());
    // Fatal on purpose: the steps after it read out.wav, which means nothing if the run failed.
    // The tool's output is attached to explain the failure.
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(afterBanner(r.out), expected.text());
    WavInfo out = readWav(dir.file("out.wav"));
    ASSERT_TRUE(out.ok);
    EXPECT_EQ(out.channels, oc.channels);
    // The count covers all channels together: one second at 22050 Hz gives 22050 samples for mono
    // and 44100 for stereo.
    EXPECT_EQ(out.samples.size(), 22050u * oc.channels);
    // A file of the right length could still be silent, so a minimum level is required as well.
    EXPECT_GT(testutil::rms(out.samples), 10.0);

    // The bytes must be saved before the second run, which writes to the same out.wav. Equal bytes
    // mean that even the scrambling operations have to give the same result for the same
    // arguments.
    std::string first = readFile(dir.file("out.wav"));
    ASSERT_EQ(runTool(args, dir.path()).status, 0);
    EXPECT_EQ(readFile(dir.file("out.wav")), first);
}

INSTANTIATE_TEST_SUITE_P(E2e, E2eOperations,
                         ::testing::Values(OperationCase{"scr", "scramble", 1},
                                           OperationCase{"scr", "scramble", 2},
                                           OperationCase{"cscr", "constrained scramble", 1},
                                           OperationCase{"cscr", "constrained scramble", 2},
                                           OperationCase{"rank", "rank", 1},
                                           OperationCase{"rank", "rank", 2},
                                           OperationCase{"xsynth", "cross-synthesis", 1},
                                           OperationCase{"xsynth", "cross-synthesis", 2},
                                           OperationCase{"xsynth_inj", "cross-synthesis", 1},
                                           OperationCase{"xsynth_inj", "cross-synthesis", 2}),
                         [](const testing::TestParamInfo<OperationCase>& p) {
                             // Builds names such as "xsynth_inj2ch". Test names must be unique and
                             // cannot hold spaces or hyphens, which rules out the transcript word;
                             // option plus channel count is unique as long as no pair is listed
                             // twice.
                             return p.param.option + std::to_string(p.param.channels) + "ch";
                         });

// Cross-synthesis runs that are refused: one status, the reader's or the
// operation's message where it belongs in the transcript, and the old output
// left as it was.
struct XsynthRefusal {
    // Also becomes the test's name suffix, so it must be unique within the list and made of
    // characters valid in an identifier.
    const char* name;
    uint32_t sourceRate;
    // Used for the target file too, so source and target always agree in channel count in these
    // cases.
    uint16_t sourceChannels;
    uint32_t targetRate;  // 0: no target file
    double targetSeconds;
    std::vector<std::string> args;  // after -i in.wav -t t.wav
    std::string transcript;         // after the banner
};

void PrintTo(const XsynthRefusal& c, std::ostream* os) {
    *os << c.name;
}

class E2eXsynthRefused : public ::testing::TestWithParam<XsynthRefusal> {};

TEST_P(E2eXsynthRefused, StopsWithItsMessage) {
    const XsynthRefusal& c = GetParam();
    TempDir dir;
    writeSound(dir, "in.wav", c.sourceRate, c.sourceChannels, 0.5, 3);
    // The arguments still name t.wav when it is not written, which is how the unreadable-target
    // case makes the reader fail.
    if (c.targetRate != 0)
        writeSound(dir, "t.wav", c.targetRate, c.sourceChannels, c.targetSeconds, 9);
    // A marker rather than a real sound: if a refused run opened out.wav for writing, even without
    // finishing, the text would no longer match.
    testutil::writeFile(dir.file("out.wav"), "previous");
    std::vector<std::string> args = {"-i", "in.wav", "-t", "t.wav"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    testutil::RunResult r = runTool(args, dir.path());
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(afterBanner(r.out), c.transcript);
    EXPECT_EQ(readFile(dir.file("out.wav")), "previous");
    EXPECT_FALSE(fileExists(dir.file("component_out")));
}

const std::string kReadBoth =
    "Reading source file: in.wav...done.\nReading target file: t.wav...done.\n";
// Analysis stops at channel 1 even for a stereo source, because the refusal comes before channel 2
// is reached; the same text therefore serves the mono and the stereo case. The target's "k=2" is
// the value of -c, and 4 <= 2 fails.
const std::string kInjectiveRefused =
    "---\nAnalyzing source sound (channel 1) with k=4...done.\n"
    "Analyzing target sound (channel 1) with k=2...done.\n---\n"
    "Performing operation: cross-synthesis...Error: injective mapping only possible if k <= c.";

// Each transcript ends where its run stops, so it also fixes the order of the checks: the rate
// mismatch and the short target are reported only after both files are read, the injective refusal
// only after both analyses. For the short target, 0.1 s at 22050 Hz is 2205 samples, below the
// 2560 needed.
INSTANTIATE_TEST_SUITE_P(
    E2e, E2eXsynthRefused,
    ::testing::Values(
        XsynthRefusal{
            "SampleRateMismatch",
            44100,
            1,
            48000,
            0.5,
            {"-p", "xsynth", "-k", "3"},
            kReadBoth + "Error: sampling rate of source and target signal have to be the same."},
        XsynthRefusal{"UnreadableTarget",
                      22050,
                      1,
                      0,
                      0.0,
                      {"-p", "xsynth", "-k", "3"},
                      "Reading source file: in.wav...done.\nReading target file: t.wav...Couldn't "
                      "open sound file.\n"},
        XsynthRefusal{"InjectiveNeedsAsManyTargetComponents",
                      22050,
                      2,
                      22050,
                      0.5,
                      {"-p", "xsynth_inj", "-k", "4", "-c", "2"},
                      kReadBoth + kInjectiveRefused},
        // A later -p xsynth keeps the injective matching asked for before.
        XsynthRefusal{"LaterXsynthKeepsInjective",
                      22050,
                      1,
                      22050,
                      0.5,
                      {"-p", "xsynth_inj", "-p", "xsynth", "-k", "4", "-c", "2"},
                      kReadBoth + kInjectiveRefused},
        XsynthRefusal{"TargetTooShort",
                      22050,
                      1,
                      22050,
                      0.1,
                      {"-p", "xsynth", "-k", "3"},
                      kReadBoth + "Error: target too short for the analysis window (2205 "
                                  "samples, at least 2560 needed).\n"}),
    [](const testing::TestParamInfo<XsynthRefusal>& p) { return std::string(p.param.name); });

// Uses k=4 and c=2, the sizes refused above for xsynth_inj. With four source components and two
// target ones, some target component has to serve more than one source component, which plain
// xsynth permits.
TEST(E2eXsynth, NearestMatchingTakesSizesInjectiveRefuses) {
    TempDir dir;
    writeSound(dir, "in.wav", 22050, 2, 0.5, 3);
    writeSound(dir, "t.wav", 22050, 2, 0.5, 9);
    testutil::RunResult nearest =
        runTool({"-i", "in.wav", "-t", "t.wav", "-p", "xsynth", "-k", "4", "-c", "2"}, dir.path());
    EXPECT_EQ(nearest.status, 0) << nearest.out;
}

TEST(E2eXsynth, MonoTargetDrivesBothChannels) {
    TempDir dir;
    writeSound(dir, "in.wav", 22050, 2, 1.0, 3);
    writeSound(dir, "t.wav", 22050, 1, 1.0, 9);
    testutil::RunResult r =
        runTool({"-i", "in.wav", "-t", "t.wav", "-p", "xsynth", "-k", "3", "-c", "3"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.out;
    Transcript expected;
    expected.k = 4;
    expected.c = 4;
    expected.target = "t.wav";
    expected.channels = 2;
    expected.k = 3;
    expected.c = 3;
    expected.operation = "cross-synthesis";
    // The warning is expected right after the target has been read and does not stop the run, so
    // the status stays 0 and the output keeps the source's two channels.
    expected.afterTargetRead =
        "Warning: target is mono; its channel is used for both source channels.\n";
    EXPECT_EQ(afterBanner(r.out), expected.text());
    EXPECT_EQ(readWav(dir.file("out.wav")).channels, 2);
}

TEST(E2eXsynth, StereoTargetWithMonoSourceUsesItsFirstChannel) {
    TempDir dir;
    writeSound(dir, "in.wav", 22050, 1, 1.0, 3);
    writeSound(dir, "t.wav", 22050, 2, 1.0, 9);
    testutil::RunResult r =
        runTool({"-i", "in.wav", "-t", "t.wav", "-p", "xsynth", "-k", "3"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.out;
    // The output follows the source's channel count, not the target's.
    EXPECT_EQ(readWav(dir.file("out.wav")).channels, 1);
}

// A 5 ms window at 44.1 kHz gives 129 bins: several mel bands hold no bin.
TEST(E2eXsynth, ShortWindowWithEmptyMelBandsStillMatches) {
    // The window is 0.005 * 44100 = 220.5 samples; 129 bins correspond to a transform of 256
    // points, as 256 / 2 + 1 = 129.
    TempDir dir;
    writeSound(dir, "in.wav", 44100, 1, 0.5, 3);
    writeSound(dir, "t.wav", 44100, 1, 0.5, 9);
    // Both matchings run on the same files, and k=4 with c=6 satisfies the injective condition.
    // Each pass overwrites out.wav, so the level has to be checked inside the loop.
    for (const char* op : {"xsynth", "xsynth_inj"}) {
        testutil::RunResult r =
            runTool({"-i", "in.wav", "-t", "t.wav", "-p", op, "-w", "0.005", "-k", "4", "-c", "6"},
                    dir.path());
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_GT(testutil::rms(readWav(dir.file("out.wav")).samples), 10.0) << op;
    }
}

// Digital silence makes centroids 0/0 and kurtoses 0/0: the plans must stay
// permutations and the run must end normally.
TEST(E2eSilence, OrderingOperationsSurviveSilence) {
    // 0/0 gives NaN, which compares false with everything, so ordering by such keys with a plain
    // less-than is not well defined.
    TempDir dir;
    const uint32_t rate = 22050;
    std::vector<int16_t> silent(rate, 0);
    std::vector<int16_t> half = testutil::testSound(rate, 1, 1.0, 5);
    // Clears the first 11025 of 22050 samples, so this input mixes silent and sounding stretches,
    // while silent.wav has no signal anywhere.
    std::fill(half.begin(), half.begin() + rate / 2, 0);
    testutil::writeWav16(dir.file("silent.wav"), rate, 1, silent);
    testutil::writeWav16(dir.file("half.wav"), rate, 1, half);
    for (const char* input : {"silent.wav", "half.wav"}) {
        for (const char* op : {"cscr", "rank", "scr"}) {
            testutil::RunResult r = runTool({"-i", input, "-p", op, "-k", "5"}, dir.path());
            ASSERT_EQ(r.status, 0) << input << " " << op << "\n" << r.out;
            WavInfo out = readWav(dir.file("out.wav"));
            ASSERT_TRUE(out.ok);
            EXPECT_EQ(out.samples.size(), static_cast<size_t>(rate));
            // Exact comparison with 0.0 is sound here because the level of all-zero samples is
            // exactly zero. The half-silent input is left out since it carries real signal.
            if (std::string(input) == "silent.wav") {
                EXPECT_EQ(testutil::rms(out.samples), 0.0);
            }
        }
    }
}

// k=2 and c=3 differ so that the number of exported files tells which count governs the export.
TEST(E2eComponents, CrossSynthesisExportsTargetShapes) {
    TempDir dir;
    writeSound(dir, "in.wav", 22050, 1, 1.0, 3);
    writeSound(dir, "t.wav", 22050, 1, 1.0, 9);
    testutil::RunResult r =
        runTool({"-i", "in.wav", "-t", "t.wav", "-p", "xsynth", "-k", "2", "-c", "3", "-s", "1"},
                dir.path());
    ASSERT_EQ(r.status, 0) << r.out;
    for (const char* name : {"comp1_chan1.wav", "comp2_chan1.wav", "output_comp1_chan1.wav",
                             "output_comp2_chan1.wav"}) {
        EXPECT_TRUE(readWav(dir.file(std::string("component_out/") + name)).ok) << name;
    }
    // A third file would mean that components were exported by the target's count of three instead
    // of the source's two.
    EXPECT_FALSE(fileExists(dir.file("component_out/comp3_chan1.wav")));
}

}  // namespace
