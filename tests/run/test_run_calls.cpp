// The run called in the test's own process: pl_run with a console that
// keeps its text gives the executable's transcript, status and file bytes
// for the same words, and prints nothing on the process's own streams but
// the platform's reasons; its steps, called one after another, give the
// run's lines and bytes; the console itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ko_wavio.h"
#include "pf_pictureCanvas.h"
#include "pf_random.h"
#include "pf_threads.h"
#include "pl_analysis.h"
#include "pl_budget.h"
#include "pl_console.h"
#include "pl_driver.h"
#include "pl_geometry.h"
#include "pl_inputs.h"
#include "pl_output.h"
#include "pl_progress.h"
#include "pl_runPicture.h"
#include "pl_units.h"
#include "status.h"
#include "test_console.h"
#include "test_util.h"

namespace {

using testutil::CapturedConsole;
using testutil::TempDir;

// The sounds the runs read, made from formulas; the channels of a stereo
// file differ.
void writeFixtures(const std::string& dir) {
    // The numbers here are repeated by tests further down: 0.6 s at 22050 Hz gives the 13230
    // samples per channel they expect, and they rebuild the sound from the same four arguments to
    // compare sample values. A change here has to be made there too.
    testutil::writeWav16(dir + "/stereo.wav", 22050, 2, testutil::testSound(22050, 2, 0.6, 11));
    testutil::writeWav16(dir + "/mono.wav", 22050, 1, testutil::testSound(22050, 1, 0.5, 12));
    testutil::writeWav16(dir + "/target.wav", 22050, 2, testutil::testSound(22050, 2, 0.5, 13));
    // At 0.4 s this target holds 8820 samples, fewer than either source it could be set against,
    // so source and target frame counts differ.
    testutil::writeWav16(dir + "/target_mono.wav", 22050, 1,
                         testutil::testSound(22050, 1, 0.4, 14));
    // The sampling rate differs from the other fixtures' 22050 Hz, which is what the
    // TargetRateDiffers case needs to be refused.
    testutil::writeWav16(dir + "/rate44.wav", 44100, 1, testutil::testSound(44100, 1, 0.4, 15));
    const std::vector<int16_t> two = testutil::testSound(22050, 2, 0.5, 16);
    // The samples are interleaved, so two.size() / 2 is the number of frames and three values are
    // needed for each: 22050 values in two channels become 33075 in three.
    std::vector<int16_t> three(two.size() / 2 * 3);
    for (size_t f = 0; f < two.size() / 2; ++f) {
        three[3 * f] = two[2 * f];
        three[3 * f + 1] = two[2 * f + 1];
        // The third channel is a repeating staircase of 0, 900, 1800, 2700 and 3600, unlike the
        // two copied beside it.
        three[3 * f + 2] = static_cast<int16_t>(f % 5 * 900);
    }
    testutil::writeWav16(dir + "/three.wav", 22050, 3, three);
    // A data chunk that claims 2000 samples more than the file holds.
    const std::vector<int16_t> held = testutil::testSound(22050, 1, 0.5, 17);
    // The file is first built with a truthful header around 11025 samples; the size field is then
    // overwritten in the finished bytes, so the samples themselves stay as they were.
    std::string lying = testutil::wavBytes(1, 1, 22050, 16, testutil::pcm16Bytes(held));
    // The field counts bytes, two to a sample: 2 * (11025 + 2000) = 26050, which a reader turns
    // back into 13025 samples.
    const uint32_t claimed = static_cast<uint32_t>(2 * (held.size() + 2000));
    // Bytes 40 to 43 are the data chunk's size in a plain 44-byte WAV header, lowest byte first,
    // so 26050 (0x65C2) is stored as C2 65 00 00. The offset holds as long as wavBytes puts no
    // other chunk before the data.
    for (int i = 0; i < 4; ++i)
        lying[40 + i] = static_cast<char>((claimed >> (8 * i)) & 0xFF);
    testutil::writeFile(dir + "/lying.wav", lying);
    // Three bytes to a sample make 11025 samples, so the data length agrees with the 24-bit header
    // and the width is what the reader has to object to.
    testutil::writeFile(dir + "/bits24.wav",
                        testutil::wavBytes(1, 1, 22050, 24, std::string(3 * 11025, '\x01')));
}

// One command line and what it must lead to. File names in the words are relative, because both
// runs work inside their own fixture folder; the folders' names differ and would otherwise make
// the transcripts differ.
struct RunCase {
    const char* name;
    // Empty when the case needs no file from an earlier run.
    std::vector<std::string> setup;  // run by the executable in both folders first
    std::vector<std::string> args;
    int status;         // of the executable
    // Looked for as a substring, so a fragment is enough.
    const char* shows;  // a text the run prints (out or err)
};

// The table is built on the first call and handed out by reference, so the loop over it copies no
// rows.
const std::vector<RunCase>& runCases() {
    // Several rows depend on numbers set elsewhere. ShortfallWarned expects the 13025 and 11025
    // samples written into lying.wav, and KeepBeyondThePlansShapes asks for component 9 of a plan
    // its setup made with -k 3, hence the range 1-3. Rows that reuse a.npz or p.json write their
    // setup's sound to first.wav, so that out.wav comes from the run under test.
    static const std::vector<RunCase> cases = {
        {"ScrambleStereo", {}, {"-i", "stereo.wav", "-k", "5"}, 0, "Writing output to: ./out.wav"},
        {"ConstrainedScrambleMonoWithComponents",
         {},
         {"-i", "mono.wav", "-p", "cscr", "-f", "0.5", "-k", "4", "-s", "1", "-o", "m.wav"},
         0,
         "constrained scramble..."},
        {"RankLinked",
         {},
         {"-i", "stereo.wav", "-p", "rank", "-k", "5", "--stereo-link"},
         0,
         "(channels 1 and 2 linked)"},
        {"CrossSynthesisMonoTarget",
         {},
         {"-i", "stereo.wav", "-t", "target_mono.wav", "-p", "xsynth", "-k", "4", "-c", "3"},
         0,
         "Warning: target is mono"},
        {"TargetIgnored",
         {},
         {"-i", "mono.wav", "-t", "target.wav", "-k", "3"},
         0,
         "Warning: target sound file will be ignored."},
        {"InjectiveNeedsKAtMostC",
         {},
         {"-i", "mono.wav", "-t", "target.wav", "-p", "xsynth_inj", "-k", "5", "-c", "3"},
         255,
         "Error: injective mapping only possible if k <= c."},
        {"TargetRateDiffers",
         {},
         {"-i", "mono.wav", "-t", "rate44.wav", "-p", "xsynth", "-k", "3", "-c", "3"},
         255,
         "Error: sampling rate of source and target signal have to be the same."},
        {"VariationsPlanOutSeed",
         {},
         {"-i", "mono.wav", "-k", "3", "--variations", "3", "--plan-out", "p.json", "--seed", "7"},
         0,
         "Writing plans to: p.json"},
        {"RankDrawsNoVariations",
         {},
         {"-i", "mono.wav", "-k", "3", "-p", "rank", "--variations", "2"},
         0,
         "Warning: rank draws no plan"},
        {"AnalysisSaved",
         {},
         {"-i", "stereo.wav", "-k", "3", "--analysis", "a.npz"},
         0,
         "Writing analysis to: a.npz"},
        {"AnalysisLoadedForAnotherPlan",
         {"-i", "stereo.wav", "-k", "3", "--analysis", "a.npz", "-o", "first.wav"},
         {"-i", "stereo.wav", "-k", "3", "--analysis", "a.npz", "-p", "cscr"},
         0,
         "Reading analysis file: a.npz...done."},
        {"PlanReplayed",
         {"-i", "mono.wav", "-k", "3", "--plan-out", "p.json", "-o", "first.wav"},
         {"-i", "mono.wav", "--plan", "p.json", "--keep", "1-2"},
         0,
         "plan from p.json..."},
        {"EveryPairMuted",
         {},
         {"-i", "stereo.wav", "-k", "3", "--mute", "1-3"},
         0,
         "Warning: the plan has no pairs, so ./out.wav is silent."},
        {"PaddedAndNormalised",
         {},
         {"-i", "stereo.wav", "-k", "3", "--pad", "--ola-normalise", "--bits", "24"},
         0,
         "Writing output to"},
        {"MonoSourceLinked",
         {},
         {"-i", "mono.wav", "-k", "3", "--stereo-link"},
         0,
         "Warning: the source is mono; --stereo-link is ignored."},
        {"ThreeChannels", {}, {"-i", "three.wav", "-k", "3"}, 0, "Warning: source has 3 channels"},
        {"ShortfallWarned",
         {},
         {"-i", "lying.wav", "-k", "3"},
         0,
         "Warning: the data chunk claims 13025 samples but the file holds 11025."},
        {"MissingSource", {}, {"-i", "nothing.wav"}, 255, "...Couldn't open sound file.\n"},
        {"UnsupportedWidthHinted", {}, {"-i", "bits24.wav"}, 255, "Hint: the file holds 24-bit"},
        {"WindowTooShort",
         {},
         {"-i", "mono.wav", "-w", "0.00001"},
         255,
         "Error: analysis window too short"},
        {"OutputOverPlanFile",
         {},
         {"-i", "mono.wav", "--plan-out", "out.wav"},
         255,
         "Error: --plan-out out.wav is the same file as the output file (-o ./out.wav)."},
        {"OutputFolderMissing",
         {},
         {"-i", "mono.wav", "-k", "3", "-o", "missing/out.wav"},
         255,
         "Couldn't create sound file."},
        {"KeepBeyondThePlansShapes",
         {"-i", "mono.wav", "-k", "3", "--plan-out", "p.json", "-o", "first.wav"},
         {"-i", "mono.wav", "--plan", "p.json", "--keep", "9"},
         255,
         "Error: option --keep: component 9 is out of 1-3."},
    };
    return cases;
}

// pl_run in this process against the executable, case by case: the same
// status, transcript after the banner, standard error and files.
TEST(RunInProcess, GivesTheExecutablesTranscriptStatusAndBytes) {
    for (const RunCase& c : runCases()) {
        SCOPED_TRACE(c.name);
        // Two folders with the same starting files, one for each way of running, so that neither
        // run sees what the other wrote and the folders can be compared whole at the end.
        TempDir tool;
        TempDir here;
        writeFixtures(tool.path());
        writeFixtures(here.path());
        // The executable prepares both folders, so the in-process run starts from the same
        // analysis or plan file as its counterpart and a difference at the end comes from the run
        // itself.
        if (!c.setup.empty()) {
            ASSERT_EQ(testutil::runTool(c.setup, tool.path()).status, 0);
            ASSERT_EQ(testutil::runTool(c.setup, here.path()).status, 0);
        }
        const testutil::RunResult expected = testutil::runTool(c.args, tool.path());
        // Checked against the row first, so that two runs failing alike cannot pass for agreement.
        // A failed ASSERT leaves the whole test, and the cases after this one are then not run.
        ASSERT_EQ(expected.status, c.status) << expected.out;
        const testutil::InProcessRun got = testutil::runInProcess(c.args, here.path());
        // A process hands back just the low eight bits of its status, while pl_run returns a full
        // int: a return of -1 has to be masked to 255 before the two can be compared.
        EXPECT_EQ(got.status & 0xFF, expected.status);
        // The parser prints before the console exists, so its text is caught separately and put in
        // front to restore the executable's order. The banner is cut from the other side because
        // the in-process path doesn't print it.
        EXPECT_EQ(got.parsed + got.console.out, testutil::afterBanner(expected.out));
        // The platform's reasons are the only text besides the console's.
        EXPECT_EQ(got.console.err + got.leaked.err, expected.err);
        // The streams are caught at the descriptor, so a stray printf below pl_run would show up
        // here even though it bypasses the console.
        EXPECT_EQ(got.leaked.out, "");
        // The expected text may come from the parser or from either console stream, so the three
        // are searched together.
        const std::string printed = got.parsed + got.console.out + got.console.err;
        EXPECT_NE(printed.find(c.shows), std::string::npos) << printed;
        // The maps pair relative paths with bytes, so a file that is missing, extra or named
        // differently fails as surely as one with other contents. Fixtures and setup files are in
        // the maps too, which shows that both runs left them in the same state.
        EXPECT_EQ(testutil::filesUnder(here.path()), testutil::filesUnder(tool.path()));
    }
}

// Kept out of the table because it can be run only where a canvas is available; skipping here
// leaves the table's cases unaffected.
TEST(RunInProcess, APictureHasTheExecutablesBytes) {
    if (!pf_canvasAvailable())
        GTEST_SKIP() << "no drawing library";
    const std::vector<std::string> args = {"-i", "stereo.wav", "-k", "3", "--picture", "p.png"};
    TempDir tool;
    TempDir here;
    writeFixtures(tool.path());
    writeFixtures(here.path());
    const testutil::RunResult expected = testutil::runTool(args, tool.path());
    ASSERT_EQ(expected.status, 0);
    const testutil::InProcessRun got = testutil::runInProcess(args, here.path());
    EXPECT_EQ(got.status, 0);
    // Here got.parsed is left out, so the comparison also requires the parser to print nothing for
    // these words.
    EXPECT_EQ(got.console.out, testutil::afterBanner(expected.out));
    EXPECT_EQ(testutil::filesUnder(here.path()), testutil::filesUnder(tool.path()));
}

// Runs in one process keep apart when each has its generator: the second
// gives the first one's bytes, and the process-wide generator is untouched.
TEST(RunInProcess, RunsOnPrivateGeneratorsRepeatAndLeaveRandAlone) {
    TempDir first;
    TempDir second;
    writeFixtures(first.path());
    writeFixtures(second.path());
    // Seeding, reading one number and seeding again gives the value the next rand() must return.
    // If either run drew from the process-wide generator or reseeded it, the later call would give
    // another number.
    srand(4242);
    const int expectedNext = rand();
    srand(4242);
    const std::vector<std::string> args = {"-i", "stereo.wav", "-k", "4", "-p", "cscr"};
    const testutil::InProcessRun a = testutil::runInProcess(args, first.path());
    const testutil::InProcessRun b = testutil::runInProcess(args, second.path());
    // Taken before the other checks, so that nothing but the two runs lies between the second
    // srand and this draw.
    EXPECT_EQ(rand(), expectedNext);
    ASSERT_EQ(a.status, 0);
    ASSERT_EQ(b.status, 0);
    EXPECT_EQ(a.console.out, b.console.out);
    // Both runs start from a private generator seeded 1 inside runInProcess, so equal bytes mean
    // that the first run left no state behind that changes the second.
    EXPECT_EQ(testutil::readFile(first.file("out.wav")),
              testutil::readFile(second.file("out.wav")));
}

// The process-wide generator, handed to pl_run, is the one drawn from: a
// seeded run leaves it where the run's draws end, which a private one
// seeded alike reaches too.
TEST(RunInProcess, TheProcessWideGeneratorIsAHandleLikeAnyOther) {
    TempDir dir;
    writeFixtures(dir.path());
    const std::vector<std::string> words = {"plomert", "-i", "mono.wav", "-k",     "3",
                                            "--seed",  "9",  "-o",       "one.wav"};
    // The parser takes char* arguments, so they must point into strings that can be written to;
    // words is const and serves as the source of the copy.
    std::vector<std::string> copy = words;
    std::vector<char*> argv;
    for (std::string& w : copy)
        argv.push_back(w.data());
    // C and C++ programs are started with a null pointer at argv[argc], and the parser gets the
    // same. It isn't counted in the size passed along.
    argv.push_back(nullptr);
    // An ASSERT that fails inside the lambdas below leaves just that lambda, not the test.
    // Starting from -1 makes the check after the folder call fail when pl_run was never reached.
    int status = -1;
    int afterProcess = 0;
    int afterPrivate = 0;
    testutil::inFolder(dir.path(), [&] {
        // The parser fills process-wide settings, so values left by an earlier test must be
        // cleared before the words are read.
        pl_resetSettings();
        testutil::captureStandardStreams(
            [&] { ASSERT_EQ(pl_parseCommandLine(static_cast<int>(copy.size()), argv.data()), 0); });
        // One snapshot serves both runs, so they differ in nothing but the generator handed to
        // them.
        const pl_Settings s = pl_snapshotSettings();
        CapturedConsole quiet;
        const pl_Console console = quiet.console();
        status = pl_run(s, console, pf_processRandom());
        // Drawn straight after the run, since the value stands for the position at which the run's
        // draws ended.
        afterProcess = rand();
        pf_Random own;
        // The seed of 1 is deliberately not the 9 on the command line, and the process-wide
        // generator starts wherever earlier tests left it. The two end at the same place only if
        // --seed 9 sets whichever generator pl_run is given.
        pf_initPrivateRandom(own, 1);
        ASSERT_EQ(pl_run(s, console, own), 0);
        afterPrivate = pf_rand(own);
        pl_resetSettings();
    });
    EXPECT_EQ(status, 0);
    // Equal next values show that both generators were seeded alike and advanced by the same
    // draws.
    EXPECT_EQ(afterProcess, afterPrivate);
}

// ---- The steps --------------------------------------------------------------

// Settings from command-line words, parsed as the tool parses them; the
// words live as long as the object.
struct ParsedSettings {
    std::vector<std::string> words;
    pl_Settings settings{};

    explicit ParsedSettings(std::vector<std::string> args) : words(std::move(args)) {
        // Done before the pointers are collected: inserting at the front moves the strings and may
        // reallocate the vector, which would leave earlier data() pointers dangling.
        words.insert(words.begin(), "plomert");
        std::vector<char*> argv;
        for (std::string& w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        pl_resetSettings();
        int status = -1;
        testutil::captureStandardStreams(
            [&] { status = pl_parseCommandLine(static_cast<int>(words.size()), argv.data()); });
        // An EXPECT rather than an ASSERT, because ASSERT returns from the function and can't be
        // used in a constructor. After a refused command line the object is therefore still built,
        // with the failure recorded.
        EXPECT_EQ(status, 0);
        // The snapshot must come before the reset below, which clears the process-wide settings so
        // that the steps under test can work from this object alone.
        settings = pl_snapshotSettings();
        pl_resetSettings();
    }
};

TEST(RunSteps, ReadingSettlesTheGeometryAndReadsBothChannels) {
    TempDir dir;
    writeFixtures(dir.path());
    const std::string path = dir.file("stereo.wav");
    const ParsedSettings p({"-i", path});
    // The pl_Console made from this holds a pointer back to it, so the object must outlive the
    // calls that print through it.
    CapturedConsole c;
    pl_RunInputs in;
    ASSERT_EQ(pl_readInputs(p.settings, c.console(), &in), 0);
    EXPECT_EQ(c.out, "Reading source file: " + path + "...done.\n");
    EXPECT_EQ(c.err, "");
    // 0.08 s at 22050 Hz: 1764 samples, a transform of 2048, a hop of 512,
    // and 13230 / 512 - 4 frames.
    EXPECT_EQ(in.geometry.windowSamples, 1764);
    EXPECT_EQ(in.geometry.FFTSize, 2048);
    EXPECT_EQ(in.geometry.hopSize, 512);
    // A real transform of 2048 points has 2048 / 2 + 1 = 1025 distinct bins.
    EXPECT_EQ(in.geometry.numBins, 1025);
    // Whole-number division: 13230 / 512 is 25, and taking off 4 leaves 21 frames.
    EXPECT_EQ(in.geometry.numFrames, 13230 / 512 - 4);
    EXPECT_FALSE(in.xsynth);
    EXPECT_FALSE(in.linked);
    // These two stop the test on a mismatch, because the loop below reads up to sample 13229 of
    // both channels.
    ASSERT_EQ(in.source.numSamples, 13230);
    ASSERT_EQ(in.source.numChannels, 2);
    const std::vector<int16_t> samples = testutil::testSound(22050, 2, 0.6, 11);
    // The first and last samples are among the probes, so a read that is shifted by one or ends
    // early is noticed.
    for (int i : {0, 1, 777, 13229}) {
        // testSound interleaves its channels, so frame i has its left value at 2 * i and its right
        // at 2 * i + 1. Division by 32768, a power of two, is exact in a double, which is why the
        // values can be compared for equality.
        EXPECT_EQ(in.source.signal[0][i], samples[2 * i] / 32768.0) << i;
        EXPECT_EQ(in.source.signal[1][i], samples[2 * i + 1] / 32768.0) << i;
    }
    // A claimed count of 0 is how a file whose header agrees with its contents is told apart from
    // one with a shortfall.
    EXPECT_EQ(in.source.shortfall.claimed, 0u);
}

TEST(RunSteps, ReadingReturnsTheShortfallAndKeepsNone) {
    TempDir dir;
    writeFixtures(dir.path());
    const ParsedSettings p({"-i", dir.file("lying.wav")});
    CapturedConsole c;
    pl_RunInputs in;
    ASSERT_EQ(pl_readInputs(p.settings, c.console(), &in), 0);
    EXPECT_EQ(in.source.shortfall.claimed, 13025u);
    EXPECT_EQ(in.source.shortfall.held, 11025u);
    EXPECT_EQ(c.out, "Reading source file: " + dir.file("lying.wav") +
                         "...done.\nWarning: the data chunk claims 13025 samples but the file "
                         "holds 11025.\n");
    // Nothing waits for a later call to print it.
    EXPECT_EQ(testutil::captureStdout(ko_wavreadWarnings), "");
}

// A source of exactly one frame is read; one sample fewer has none.
TEST(RunSteps, ReadingRefusesASourceWithoutAFrame) {
    struct Case {
        int samples;
        int status;
        std::string after;  // what follows "done.\n"
    };
    // The two lengths lie on either side of the limit. With a hop of 512, 2560 / 512 - 4 gives 1
    // frame, while 2559 / 512 rounds down to 4 and leaves 0.
    const Case cases[] = {
        {2560, kStatusOk, ""},
        {2559, kStatusFailure,
         "Error: source too short for the analysis window (2559 samples, at least 2560 "
         "needed).\n"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.samples);
        TempDir dir;
        testutil::writeWav16(dir.file("s.wav"), 22050, 1,
                             std::vector<int16_t>(static_cast<size_t>(k.samples), 100));
        const ParsedSettings p({"-i", dir.file("s.wav")});
        CapturedConsole c;
        pl_RunInputs in;
        EXPECT_EQ(pl_readInputs(p.settings, c.console(), &in), k.status);
        // The "done." appears even in the refused case, as the file itself was read and its length
        // is judged afterwards.
        EXPECT_EQ(c.out, "Reading source file: " + dir.file("s.wav") + "...done.\n" + k.after);
        // The geometry is looked at only after success; nothing here relies on its contents after
        // a refusal.
        if (k.status == kStatusOk) {
            EXPECT_EQ(in.geometry.numFrames, 1);
        }
    }
}

TEST(RunSteps, ReadingAMonoTargetForAStereoSourceServesBothChannels) {
    TempDir dir;
    writeFixtures(dir.path());
    const ParsedSettings p({"-i", dir.file("stereo.wav"), "-t", dir.file("target_mono.wav"), "-p",
                            "xsynth", "-k", "3", "-c", "3"});
    CapturedConsole c;
    pl_RunInputs in;
    ASSERT_EQ(pl_readInputs(p.settings, c.console(), &in), 0);
    EXPECT_TRUE(in.xsynth);
    EXPECT_EQ(c.out, "Reading source file: " + dir.file("stereo.wav") +
                         "...done.\nReading target file: " + dir.file("target_mono.wav") +
                         "...done.\nWarning: target is mono; its channel is used for both "
                         "source channels.\n");
    ASSERT_EQ(in.target.numSamples, 8820);
    // The count keeps telling what the file held, although signal[1] is filled as well. Code that
    // needs the second channel's samples can't go by this number.
    EXPECT_EQ(in.target.numChannels, 1);
    // 8820 / 512 rounds down to 17, so the target has 13 frames against the stereo source's 21.
    EXPECT_EQ(in.targetFrames, 8820 / 512 - 4);
    // Stops the test before the comparison below would read through a null pointer.
    ASSERT_TRUE(in.target.signal[1]);
    // The mono target serves both channels: the same values in each.
    EXPECT_TRUE(std::equal(in.target.signal[0].get(), in.target.signal[0].get() + 8820,
                           in.target.signal[1].get()));
}

TEST(RunSteps, BudgetKeepsToTheThreadsChosen) {
    TempDir dir;
    writeFixtures(dir.path());
    struct Case {
        std::vector<std::string> args;
        int threads;  // 0: any count from 1 up
        bool paired;
    };
    // Pairing is expected in the last row alone: the others have a single thread, linked channels
    // or just one channel. That row asks pf_runThreads whether 2 threads can really be had, so the
    // expectation follows the machine the test runs on.
    const Case cases[] = {
        {{"-i", dir.file("stereo.wav"), "--threads", "1"}, 1, false},
        {{"-i", dir.file("stereo.wav"), "--threads", "2", "--stereo-link"}, 0, false},
        {{"-i", dir.file("mono.wav"), "--threads", "3"}, 0, false},
        // Two short channels are worth more threads together than one.
        {{"-i", dir.file("stereo.wav"), "--threads", "2"}, 2, pf_runThreads(2) == 2},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testutil::joinedArgs(k.args));
        const ParsedSettings p(k.args);
        CapturedConsole c;
        pl_RunInputs in;
        ASSERT_EQ(pl_readInputs(p.settings, c.console(), &in), 0);
        pl_RunThreads threads;
        ASSERT_EQ(pl_budgetInputs(p.settings, in, c.console(), &threads), 0);
        // The rows marked 0 leave the exact count to the budget and are held to the lower bound
        // below.
        if (k.threads != 0) {
            EXPECT_EQ(threads.threads, k.threads);
        }
        EXPECT_GE(threads.threads, 1);
        EXPECT_EQ(threads.pairChannels, k.paired);
        // The budget prints nothing unless it refuses.
        EXPECT_EQ(c.out, "Reading source file: " + k.args[1] + "...done.\n");
    }
}

TEST(RunSteps, TransformFollowsTheGeometryPaddingAndTarget) {
    TempDir dir;
    writeFixtures(dir.path());
    struct Case {
        std::vector<std::string> args;
        int padding;
        bool normalise;
        bool mfcc;
    };
    // --pad puts FFTSize - hop zeros before the source.
    const Case cases[] = {
        {{"-i", dir.file("mono.wav")}, 0, false, false},
        {{"-i", dir.file("mono.wav"), "--pad", "--ola-normalise"}, 2048 - 512, true, false},
        {{"-i", dir.file("mono.wav"), "-t", dir.file("target.wav"), "-p", "xsynth"},
         0,
         false,
         true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testutil::joinedArgs(k.args));
        const ParsedSettings p(k.args);
        CapturedConsole c;
        pl_RunInputs in;
        ASSERT_EQ(pl_readInputs(p.settings, c.console(), &in), 0);
        // Called for unpadded rows as well, where it must leave the samples in place. It comes
        // before the transform is set up, as in the run's own order, and the target is passed only
        // for cross synthesis.
        ASSERT_EQ(pl_padInputs(&in.source, in.xsynth ? &in.target : nullptr, c.console()), 0);
        pl_Transform transform;
        pl_MfccTables mfcc;
        ASSERT_EQ(pl_setUpTransform(p.settings, in, 2, c.console(), &transform, &mfcc), 0);
        EXPECT_NE(transform.setup, nullptr);
        EXPECT_EQ(transform.FFTSize, 2048);
        EXPECT_EQ(transform.hopSize, 512);
        EXPECT_EQ(transform.threads, 2);
        EXPECT_EQ(transform.padding, k.padding);
        EXPECT_EQ(transform.normalise, k.normalise);
        // The tables are filled only for the cross synthesis row: 40 rows of 1025 bins, 41000
        // values, and a 14 by 40 matrix that shares the 40. Otherwise they stay empty.
        EXPECT_EQ(mfcc.filterbank.size(), k.mfcc ? 40u * 1025u : 0u);
        EXPECT_EQ(mfcc.dctMatrix.size(), k.mfcc ? 14u * 40u : 0u);
        // The padding's zeros lead the samples.
        const std::vector<int16_t> samples = testutil::testSound(22050, 1, 0.5, 12);
        // Probes every 97th position of the padding, 16 of them for 1536 zeros; with no padding
        // the loop doesn't run.
        for (int i = 0; i < k.padding; i += 97)
            EXPECT_EQ(in.source.signal[0][i], 0.0);
        // The source's first sample must sit directly after the padding, at index 1536 in the
        // padded row and 0 in the others. The probe 5000 samples further on shows that the shift
        // stays the same inside the sound.
        EXPECT_EQ(in.source.signal[0][k.padding], samples[0] / 32768.0);
        EXPECT_EQ(in.source.signal[0][k.padding + 5000], samples[5000] / 32768.0);
    }
}

// The steps called one after another, and the unit stages, give the
// executable's lines and output bytes.
TEST(RunSteps, TheStepsInTurnGiveTheRunsLinesAndBytes) {
    const std::vector<std::vector<std::string>> runs = {
        {"-i", "stereo.wav", "-k", "4", "-o", "o.wav"},
        {"-i", "stereo.wav", "-k", "4", "-p", "cscr", "-f", "0.5", "--pad", "-o", "o.wav"},
        {"-i", "mono.wav", "-t", "target.wav", "-p", "xsynth", "-k", "3", "-c", "4", "-o", "o.wav"},
    };
    for (const std::vector<std::string>& args : runs) {
        SCOPED_TRACE(testutil::joinedArgs(args));
        TempDir tool;
        TempDir here;
        writeFixtures(tool.path());
        writeFixtures(here.path());
        const testutil::RunResult expected = testutil::runTool(args, tool.path());
        ASSERT_EQ(expected.status, 0);
        CapturedConsole c;
        testutil::inFolder(here.path(), [&] {
            const ParsedSettings p(args);
            // A reference into p, which is why p is a named object that lives to the end of the
            // lambda.
            const pl_Settings& s = p.settings;
            const pl_Console console = c.console();
            // One generator serves the planning of all units in turn, so a unit's draws start
            // where the previous unit's ended. Handling the units in another order, or giving each
            // its own generator, would change the output bytes.
            pf_Random random;
            pf_initPrivateRandom(random, 1);
            pl_RunInputs in;
            ASSERT_EQ(pl_readInputs(s, console, &in), 0);
            pl_Output writing;
            pl_prepareOutput(s, in.source, &writing);
            pl_RunThreads threads;
            ASSERT_EQ(pl_budgetInputs(s, in, console, &threads), 0);
            ASSERT_EQ(pl_padInputs(&in.source, in.xsynth ? &in.target : nullptr, console), 0);
            pl_Transform transform;
            pl_MfccTables mfcc;
            ASSERT_EQ(pl_setUpTransform(s, in, threads.threads, console, &transform, &mfcc), 0);
            // With progress switched off the captured text holds just the lines that the
            // executable's transcript is compared with.
            pl_ProgressMeter progress = pl_progressMeter(pl_Progress::never);
            pl_RunPicture picture;
            // The fields are filled by position, so a field added to or moved within pl_UnitRun
            // has to be matched here. The locals it is built from are declared before it and
            // outlive it.
            const pl_UnitRun run{s,
                                 console,
                                 transform,
                                 in.source,
                                 in.xsynth ? &in.target : nullptr,
                                 in.geometry.numFrames,
                                 in.targetFrames,
                                 mfcc,
                                 false,
                                 1,
                                 nullptr,
                                 &progress,
                                 &picture,
                                 writing,
                                 nullptr};
            // Declared outside the loop, so what one unit's analysis stores is still there when
            // the next unit is handled; the plan, in contrast, is new for each unit.
            pl_RunModels models;
            std::unique_ptr<double[]> output[2];
            // Each unit is analysed, planned and rendered before the next one starts, since
            // planning reads the models and rendering reads both models and plan. The rendered
            // channels collect in output and are written together after the loop.
            for (const pl_Unit& unit : pl_units(in.source.numChannels, in.linked)) {
                pl_analyzeUnit(run, unit, random, &models);
                pl_Plan plan;
                ASSERT_EQ(pl_planUnit(run, unit, models, 1, random, nullptr, true, &plan), 0);
                ASSERT_EQ(pl_renderUnit(run, unit, models, plan, 1, output), 0);
            }
            // From here on the test prints and writes what follows the units in a full run, so
            // these texts must match the executable's to the letter.
            pl_printLine(console, "---");
            pl_print(console, "Writing output to: %s...", s.outFilePath);
            ASSERT_EQ(ko_wavwrite(s.outFilePath, output[0].get(),
                                  in.source.numChannels > 1 ? output[1].get() : nullptr,
                                  in.source.numSamples, in.source.outputDescription, writing.file,
                                  nullptr, console),
                      0);
            pl_printLine(console, "done.");
        });
        // Compared after inFolder has returned. A failed ASSERT in the lambda leaves only the
        // lambda, so the former working folder is restored and these checks still run.
        EXPECT_EQ(c.out, testutil::afterBanner(expected.out));
        EXPECT_EQ(testutil::readFile(here.file("o.wav")), testutil::readFile(tool.file("o.wav")));
    }
}

// ---- The console ------------------------------------------------------------

TEST(Console, TextsArriveWholeOnTheirStreamsInOrder) {
    CapturedConsole c;
    const pl_Console console = c.console();
    const std::string path(3000, 'p');  // beyond the formatting's first buffer
    // The result is the length of the formatted text, not of the format: 21 characters before the
    // path, 3000 in it and 3 dots make 3024.
    EXPECT_EQ(pl_print(console, "Reading source file: %s...", path.c_str()),
              static_cast<int>(21 + 3000 + 3));
    pl_printErr(console, "Hint: %d-bit\n", 24);
    pl_printLine(console, "done.");
    EXPECT_EQ(pl_print(console, "%s", ""), 0);
    EXPECT_EQ(c.out, "Reading source file: " + path + "...done.\n");
    EXPECT_EQ(c.err, "Hint: 24-bit\n");
    // The hint falls between the two pieces of standard output, which shows that no text is held
    // back until its line is complete.
    EXPECT_EQ(c.both, "Reading source file: " + path + "...Hint: 24-bit\ndone.\n");
    EXPECT_EQ(c.writes, 4u);  // one each, the empty text too
}

TEST(Console, TheStandardConsoleIsStandardOutputAndError) {
    const pl_Console& console = pl_standardConsole();
    // Kept for a check after the capture, because gtest prints failures on standard output and a
    // message raised inside would land in the captured text.
    int printed = 0;
    const testutil::StandardStreams s = testutil::captureStandardStreams([&] {
        printed =
            pl_print(console, "Analyzing %s sound (channel %u) with k=%u...", "source", 1u, 30u);
        pl_printErr(console, "Hint: %s\n", "err");
        pl_printLine(console, "done.");
        // Calls the write function directly, without the formatting helpers: the length is given
        // explicitly, and the text must still follow the earlier lines in order.
        console.write(console.context, pl_ConsoleStream::out, "raw", 3);
    });
    EXPECT_EQ(printed,
              static_cast<int>(std::strlen("Analyzing source sound (channel 1) with k=30...")));
    EXPECT_EQ(s.out, "Analyzing source sound (channel 1) with k=30...done.\nraw");
    EXPECT_EQ(s.err, "Hint: err\n");
}

}  // namespace
