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
using testutil::WavInfo;

// Builds the console text of a successful run from its parameters. A test sets the fields that
// differ from the defaults and compares text() with the output after the banner, so the defaults
// for k and c must agree with the arguments the test passes or be overwritten.
struct Transcript {
    std::string source = "in.wav";
    std::string target;  // empty: no cross-synthesis
    int channels = 1;
    int k = 4;
    // Appears in the text only when a target is set, as the k of the target analysis.
    int c = 4;
    std::string operation = "scramble";
    // Inserted as it stands, so it must bring its own line break. It is ignored while target is
    // empty.
    std::string afterTargetRead;  // a warning line, if any

    // The files are read once at the start and the output is written once at the end; analysis,
    // operation and synthesis repeat for each channel. With a target, one channel takes 7 lines,
    // so a stereo run has 2 + 2 * 7 + 2 = 18 lines, plus any warning.
    std::string text() const {
        std::string s = "Reading source file: " + source + "...done.\n";
        if (!target.empty())
            s += "Reading target file: " + target + "...done.\n" + afterTargetRead;
        // Counts from 1 because the program's messages number channels that way.
        for (int ch = 1; ch <= channels; ++ch) {
            std::string n = std::to_string(ch);
            s += "---\nAnalyzing source sound (channel " + n + ") with k=" + std::to_string(k) +
                 "...done.\n";
            if (!target.empty())
                s += "Analyzing target sound (channel " + n + ") with k=" + std::to_string(c) +
                     "...done.\n";
            s += "---\nPerforming operation: " + operation +
                 "...done.\n---\nSynthesizing output sound (channel " + n + ")...done.\n";
        }
        return s + "---\nWriting output to: ./out.wav...done.\n";
    }
};

// Root mean square over all samples, with the channels of a stereo file taken together. Samples 3
// and -4 give sqrt(25 / 2), about 3.54.
double rms(const std::vector<int16_t>& samples) {
    double sum = 0.0;
    for (int16_t s : samples)
        sum += static_cast<double>(s) * s;
    // An empty list gives 0 instead of 0/0, so a check for a minimum level fails plainly rather
    // than on a NaN.
    return samples.empty() ? 0.0 : std::sqrt(sum / samples.size());
}

// Writes a generated 16-bit sound into the test's directory. The tests pass seed 3 for the source
// and 9 for the target.
void writeSound(const TempDir& dir, const std::string& name, uint32_t rate, uint16_t channels,
                double seconds, unsigned seed) {
    testutil::writeWav16(dir.file(name), rate, channels,
                         testutil::testSound(rate, channels, seconds, seed));
}

// option is the word given to -p and word is what the console prints for it. They differ: both
// xsynth and xsynth_inj print "cross-synthesis".
struct OperationCase {
    std::string option;
    std::string word;
    uint16_t channels;
};

class E2eOperations : public ::testing::TestWithParam<OperationCase> {};

// Checks console text, output shape and level, then runs the same command again and demands an
// identical file. An operation that draws random numbers must therefore draw the same ones in
// every run.
TEST_P(E2eOperations, RunsAndRepeats) {
    const OperationCase& oc = GetParam();
    TempDir dir;
    writeSound(dir, "in.wav", 22050, oc.channels, 1.0, 3);
    writeSound(dir, "t.wav", 22050, oc.channels, 1.3, 9);
    // k = 4 and c = 5 satisfy the k <= c rule of injective matching, so one argument list serves
    // all operations. The k here equals the default in Transcript.
    std::vector<std::string> args = {"-i", "in.wav", "-p", oc.option, "-k", "4", "-c", "5"};
    Transcript expected;
    expected.channels = oc.channels;
    expected.operation = oc.word;
    expected.c = 5;
    // A prefix test that matches both xsynth and xsynth_inj. The other operations get no -t, since
    // that would add a warning line to the console text.
    if (oc.option.rfind("xsynth", 0) == 0) {
        args.insert(args.end(), {"-t", "t.wav"});
        expected.target = "t.wav";
    }
    testutil::RunResult r = runTool(args, dir.path());
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(afterBanner(r.out), expected.text());
    WavInfo out = readWav(dir.file("out.wav"));
    ASSERT_TRUE(out.ok);
    EXPECT_EQ(out.channels, oc.channels);
    // The length follows the 1.0 s source, not the 1.3 s target: 22050 samples for mono and 44100
    // in total for stereo.
    EXPECT_EQ(out.samples.size(), 22050u * oc.channels);
    // On the 16-bit scale 10 is very quiet; the limit catches an output that has the right size
    // but holds next to nothing.
    EXPECT_GT(rms(out.samples), 10.0);

    // Must be read before the second run, which writes to the same path.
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
                             // GoogleTest requires unique names made of letters, digits and
                             // underscores. Each option occurs twice in the list, so the channel
                             // count is needed to tell them apart, as in "xsynth2ch".
                             return p.param.option + std::to_string(p.param.channels) + "ch";
                         });

// Both files are read before their rates are compared, so both "done" lines come first. The
// expected error text ends without a line break.
TEST(E2eXsynth, SampleRateMismatchStopsAfterReadingTheTarget) {
    TempDir dir;
    writeSound(dir, "in.wav", 44100, 1, 0.5, 3);
    writeSound(dir, "t.wav", 48000, 1, 0.5, 9);
    testutil::RunResult r =
        runTool({"-i", "in.wav", "-t", "t.wav", "-p", "xsynth", "-k", "3"}, dir.path());
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(afterBanner(r.out),
              "Reading source file: in.wav...done.\nReading target file: t.wav...done.\n"
              "Error: sampling rate of source and target signal have to be the same.");
    EXPECT_FALSE(fileExists(dir.file("out.wav")));
}

// none.wav is never created. The source is read first and reports success, and the failure then
// ends the line that the target read had begun.
TEST(E2eXsynth, UnreadableTargetGivesTheReadersMessage) {
    TempDir dir;
    writeSound(dir, "in.wav", 22050, 1, 0.5, 3);
    testutil::RunResult r =
        runTool({"-i", "in.wav", "-t", "none.wav", "-p", "xsynth", "-k", "3"}, dir.path());
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(afterBanner(r.out),
              "Reading source file: in.wav...done.\nReading target file: none.wav...Couldn't "
              "open sound file.\n");
}

// With k = 4 and c = 2 there are too few targets to give each source component its own.
TEST(E2eXsynth, InjectiveNeedsAsManyTargetComponents) {
    TempDir dir;
    writeSound(dir, "in.wav", 22050, 2, 0.5, 3);
    writeSound(dir, "t.wav", 22050, 2, 0.5, 9);
    // Stands in for the result of an earlier run; the check at the end shows that a refused run
    // leaves it untouched.
    testutil::writeFile(dir.file("out.wav"), "previous");
    testutil::RunResult r = runTool(
        {"-i", "in.wav", "-t", "t.wav", "-p", "xsynth_inj", "-k", "4", "-c", "2"}, dir.path());
    EXPECT_EQ(r.status, 255);
    // The sizes are compared only when the operation starts, after both analyses of channel 1. The
    // error therefore follows "cross-synthesis..." on the same line, and channel 2 is never begun.
    EXPECT_EQ(afterBanner(r.out),
              "Reading source file: in.wav...done.\nReading target file: t.wav...done.\n---\n"
              "Analyzing source sound (channel 1) with k=4...done.\n"
              "Analyzing target sound (channel 1) with k=2...done.\n---\n"
              "Performing operation: cross-synthesis...Error: injective mapping only possible "
              "if k <= c.");
    EXPECT_EQ(readFile(dir.file("out.wav")), "previous");

    // Nearest matching takes the same sizes.
    testutil::RunResult nearest =
        runTool({"-i", "in.wav", "-t", "t.wav", "-p", "xsynth", "-k", "4", "-c", "2"}, dir.path());
    // Four source components onto two targets must use some target more than once, which only the
    // injective form forbids.
    EXPECT_EQ(nearest.status, 0) << nearest.out;
}

// The second -p does not undo the injective choice made by the first. k = 3 with c = 2 makes this
// visible, because plain xsynth accepts such sizes.
TEST(E2eXsynth, LaterXsynthKeepsInjectiveMatching) {
    TempDir dir;
    writeSound(dir, "in.wav", 22050, 1, 0.5, 3);
    writeSound(dir, "t.wav", 22050, 1, 0.5, 9);
    testutil::RunResult r = runTool(
        {"-i", "in.wav", "-p", "xsynth_inj", "-p", "xsynth", "-t", "t.wav", "-k", "3", "-c", "2"},
        dir.path());
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.out.find("Error: injective mapping only possible if k <= c."), std::string::npos);
}

// The target analysis line is expected for both channels although the target has only one, and the
// warning comes right after the target is read.
TEST(E2eXsynth, MonoTargetDrivesBothChannels) {
    TempDir dir;
    writeSound(dir, "in.wav", 22050, 2, 1.0, 3);
    writeSound(dir, "t.wav", 22050, 1, 1.0, 9);
    testutil::RunResult r =
        runTool({"-i", "in.wav", "-t", "t.wav", "-p", "xsynth", "-k", "3", "-c", "3"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.out;
    Transcript expected;
    expected.target = "t.wav";
    expected.channels = 2;
    expected.k = 3;
    expected.c = 3;
    expected.operation = "cross-synthesis";
    expected.afterTargetRead =
        "Warning: target is mono; its channel is used for both source channels.\n";
    EXPECT_EQ(afterBanner(r.out), expected.text());
    // The channel count of the output follows the source.
    EXPECT_EQ(readWav(dir.file("out.wav")).channels, 2);
}

// Checks that the run succeeds and that the output stays mono like the source; the console text is
// not compared.
TEST(E2eXsynth, StereoTargetWithMonoSourceUsesItsFirstChannel) {
    TempDir dir;
    writeSound(dir, "in.wav", 22050, 1, 1.0, 3);
    writeSound(dir, "t.wav", 22050, 2, 1.0, 9);
    testutil::RunResult r =
        runTool({"-i", "in.wav", "-t", "t.wav", "-p", "xsynth", "-k", "3"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(readWav(dir.file("out.wav")).channels, 1);
}

// 0.1 s at 22050 Hz is 2205 samples. That is longer than the default 0.08 s window of 1764
// samples, yet below the 2560 that the message asks for. No analysis line may appear before the
// error.
TEST(E2eXsynth, TargetTooShortIsRefusedBeforeAnalysis) {
    TempDir dir;
    writeSound(dir, "in.wav", 22050, 1, 1.0, 3);
    writeSound(dir, "t.wav", 22050, 1, 0.1, 9);
    testutil::RunResult r =
        runTool({"-i", "in.wav", "-t", "t.wav", "-p", "xsynth", "-k", "3"}, dir.path());
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(afterBanner(r.out),
              "Reading source file: in.wav...done.\nReading target file: t.wav...done.\n"
              "Error: target too short for the analysis window (2205 samples, at least 2560 "
              "needed).\n");
}

// A 5 ms window at 44.1 kHz gives 129 bins: several mel bands hold no bin.
TEST(E2eXsynth, ShortWindowWithEmptyMelBandsStillMatches) {
    // 129 bins belong to a 256-point transform, so bins lie 44100 / 256, about 172 Hz, apart.
    // Narrow low bands can fall between two of them.
    TempDir dir;
    writeSound(dir, "in.wav", 44100, 1, 0.5, 3);
    writeSound(dir, "t.wav", 44100, 1, 0.5, 9);
    // k = 4 and c = 6 suit both kinds of matching.
    for (const char* op : {"xsynth", "xsynth_inj"}) {
        testutil::RunResult r =
            runTool({"-i", "in.wav", "-t", "t.wav", "-p", op, "-w", "0.005", "-k", "4", "-c", "6"},
                    dir.path());
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_GT(rms(readWav(dir.file("out.wav")).samples), 10.0) << op;
    }
}

// Digital silence makes centroids 0/0 and kurtoses 0/0: the plans must stay
// permutations and the run must end normally.
TEST(E2eSilence, OrderingOperationsSurviveSilence) {
    TempDir dir;
    const uint32_t rate = 22050;
    std::vector<int16_t> silent(rate, 0);
    std::vector<int16_t> half = testutil::testSound(rate, 1, 1.0, 5);
    // Mono, so the first rate / 2 = 11025 samples are exactly the first half second.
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
            // Converted to std::string because comparing the two char pointers would compare
            // addresses. Silence must come out as exact zeros, while half.wav is checked only for
            // its length.
            if (std::string(input) == "silent.wav") {
                EXPECT_EQ(rms(out.samples), 0.0);
            }
        }
    }
}

// The -s option consumes the next word, hence the "1" after it; without one, getopt would
// complain.
TEST(E2eComponents, CrossSynthesisExportsTargetShapes) {
    TempDir dir;
    writeSound(dir, "in.wav", 22050, 1, 1.0, 3);
    writeSound(dir, "t.wav", 22050, 1, 1.0, 9);
    testutil::RunResult r =
        runTool({"-i", "in.wav", "-t", "t.wav", "-p", "xsynth", "-k", "2", "-c", "3", "-s", "1"},
                dir.path());
    ASSERT_EQ(r.status, 0) << r.out;
    // File numbers start at 1, for the components as well as the channels.
    for (const char* name : {"comp1_chan1.wav", "comp2_chan1.wav", "output_comp1_chan1.wav",
                             "output_comp2_chan1.wav"}) {
        EXPECT_TRUE(readWav(dir.file(std::string("component_out/") + name)).ok) << name;
    }
    // There are c = 3 target components but only k = 2 source components; the count of exported
    // files follows k.
    EXPECT_FALSE(fileExists(dir.file("component_out/comp3_chan1.wav")));
}

}  // namespace
