// End-to-end runs of the real executable on small generated sound files.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>

#include "pl_geometry.h"
#include "test_util.h"

namespace {

using testutil::afterBanner;
using testutil::fileExists;
using testutil::readFile;
using testutil::readWav;
using testutil::runTool;
using testutil::TempDir;
using testutil::WavInfo;

// Builds the full text a successful run should print after its banner, so tests can compare whole
// outputs rather than search for fragments. The defaults stand for a run given neither -o nor
// another operation: a scramble written to ./out.wav. A caller that passes -k must pass the same k
// here.
std::string successTranscript(const std::string& input, int channels, int k,
                              const std::string& operation = "scramble",
                              const std::string& output = "./out.wav") {
    testutil::Transcript t;
    t.source = input;
    t.channels = channels;
    t.k = k;
    t.operation = operation;
    t.output = output;
    return t.text();
}

struct RateCase {
    uint32_t rate;
    uint16_t channels;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the same namespace as
// RateCase. Without it a failing case would be shown as raw bytes.
void PrintTo(const RateCase& c, std::ostream* os) {
    *os << c.rate << " Hz, " << c.channels << " channel(s)";
}

class E2eRates : public ::testing::TestWithParam<RateCase> {};

// Gives only -i, so the k of 30 and the out.wav checked below are the tool's defaults. The run's
// working folder is the temporary one, which is why relative names suffice on the command line.
TEST_P(E2eRates, DefaultRunPrintsItsStagesAndWritesTheSourceShape) {
    const RateCase& rc = GetParam();
    TempDir dir;
    std::vector<int16_t> source = testutil::testSound(rc.rate, rc.channels, 1.5);
    testutil::writeWav16(dir.file("in.wav"), rc.rate, rc.channels, source);

    testutil::RunResult r = runTool({"-i", "in.wav"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(afterBanner(r.out), successTranscript("in.wav", rc.channels, 30));

    WavInfo out = readWav(dir.file("out.wav"));
    ASSERT_TRUE(out.ok);
    EXPECT_EQ(out.formatTag, 1);
    EXPECT_EQ(out.rate, rc.rate);
    EXPECT_EQ(out.channels, rc.channels);
    EXPECT_EQ(out.bits, 16);
    // Both sizes count the values of all channels together, so this checks the length in frames
    // once the channel count is known to match.
    EXPECT_EQ(out.samples.size(), source.size());
    // A floor of 5 % of the source's RMS catches a file of the right shape that is silent or
    // nearly so, which the checks above would accept.
    EXPECT_GT(testutil::rms(out.samples), 0.05 * testutil::rms(source));
}

INSTANTIATE_TEST_SUITE_P(E2e, E2eRates,
                         ::testing::Values(RateCase{22050, 1}, RateCase{22050, 2},
                                           RateCase{44100, 1}, RateCase{44100, 2},
                                           RateCase{96000, 1}, RateCase{96000, 2}),
                         [](const testing::TestParamInfo<RateCase>& p) {
                             // Names each case by its values, such as 22050Hz2ch. GoogleTest needs
                             // these names to be unique and made of letters, digits and
                             // underscores, so a new field that tells cases apart must appear here
                             // too.
                             return std::to_string(p.param.rate) + "Hz" +
                                    std::to_string(p.param.channels) + "ch";
                         });

// A small stereo source shared by several tests.
std::string makeStereoSource(const TempDir& dir, const std::string& name = "in.wav",
                             double seconds = 1.0, uint32_t rate = 22050, unsigned seed = 1) {
    testutil::writeWav16(dir.file(name), rate, 2, testutil::testSound(rate, 2, seconds, seed));
    return name;
}

// Runs the tool as two separate processes with the same arguments except the output name, so state
// left over from one run, the clock or an unseeded random source would show up as differing bytes.
TEST(E2eRuns, RepeatByteForByte) {
    TempDir dir;
    makeStereoSource(dir);
    ASSERT_EQ(runTool({"-i", "in.wav", "-k", "8", "-o", "a.wav"}, dir.path()).status, 0);
    ASSERT_EQ(runTool({"-i", "in.wav", "-k", "8", "-o", "b.wav"}, dir.path()).status, 0);
    EXPECT_EQ(readFile(dir.file("a.wav")), readFile(dir.file("b.wav")));
}

TEST(E2eRuns, SameBytesWhateverTheThreadCount) {
    TempDir dir;
    makeStereoSource(dir);
    std::string reference;
    // The first count, 1, supplies the reference, and the runs with 2 and 7 threads are compared
    // with it. An odd count such as 7 splits the work unevenly, which would expose sums that
    // depend on how it was divided.
    for (const char* threads : {"1", "2", "7"}) {
        std::string out = std::string("t") + threads + ".wav";
        testutil::RunResult r = runTool({"-i", "in.wav", "-k", "6", "-o", out}, dir.path(),
                                        {std::string("OMP_NUM_THREADS=") + threads});
        ASSERT_EQ(r.status, 0) << r.out;
        std::string bytes = readFile(dir.file(out));
        if (reference.empty())
            reference = bytes;
        else
            EXPECT_EQ(bytes, reference) << "threads " << threads;
    }
}

// A run piped into a log shows each progress text as it is printed: the
// first analysis line arrives while the run is still analysing, and an
// interrupted run's log keeps it.
TEST(E2eRuns, ProgressReachesAPipeAsItIsPrinted) {
    TempDir dir;
    // Thirty seconds at 44100 Hz is 1323000 samples. Together with k=40 and a single thread this
    // keeps the analysis busy long enough for the signal below to land in the middle of it; a
    // shorter source could finish first and make the test fail.
    testutil::writeWav16(dir.file("in.wav"), 44100, 1, testutil::testSound(44100, 1, 30.0));
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        // From here the child's standard output is the pipe. The two original descriptors are then
        // surplus, and are closed so that the program started below holds the write end only as
        // its output.
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        // Leaves with _exit, not exit, so that the forked copy of the test program does not run
        // the parent's exit handlers or flush its buffered output a second time.
        if (chdir(dir.path().c_str()) != 0)
            _exit(127);
        setenv("OMP_NUM_THREADS", "1", 1);
        // Returns only on failure, in which case the child ends with 127 on the next line. The
        // list of arguments is variadic, so its end has to be a null of pointer type.
        execl(PLOMERT_EXE, PLOMERT_EXE, "-i", "in.wav", "-k", "40", static_cast<char*>(nullptr));
        _exit(127);
    }
    // The parent must give up its own write end, or read would never report end of file and the
    // draining loop below would block after the child is gone.
    close(fds[1]);
    // The text ends in the middle of a line, without "done." or a newline, so it can only arrive
    // this early if the tool flushes its output explicitly; a pipe is normally fully buffered.
    const std::string expected =
        "Reading source file: in.wav...done.\n---\nAnalyzing source sound (channel 1) with k=40...";
    std::string log;
    char buf[256];
    // A read may return any part of the text, so the search runs over everything gathered so far.
    // End of file or an error ends the loop too, and the checks below then report what had
    // arrived.
    while (log.find(expected) == std::string::npos) {
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0)
            break;
        log.append(buf, static_cast<size_t>(n));
    }
    kill(pid, SIGINT);
    // Collects whatever was still in the pipe until the child's end closes it, so that the exact
    // comparison below also sees anything printed after the expected text.
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
        log.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // The process must have died from the signal itself; a handler that caught SIGINT and then
    // exited with a status would fail here.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << log;
    EXPECT_EQ(testutil::afterBanner(log), expected);
    EXPECT_FALSE(fileExists(dir.file("out.wav")));
}

TEST(E2eRuns, ScanningStopsAtTheFirstNonOption) {
    TempDir dir;
    makeStereoSource(dir);
    // Options before "extra" count and those after it do not: k is 3, while -o x.wav is ignored
    // and the result goes to the default out.wav.
    testutil::RunResult r =
        runTool({"-i", "in.wav", "-k", "3", "extra", "-o", "x.wav"}, dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(fileExists(dir.file("out.wav")));
    EXPECT_FALSE(fileExists(dir.file("x.wav")));
}

TEST(E2eRuns, KTakesTheLeadingInteger) {
    TempDir dir;
    makeStereoSource(dir);
    testutil::RunResult r = runTool({"-i", "in.wav", "-k", "12abc"}, dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(afterBanner(r.out), successTranscript("in.wav", 2, 12));
}

TEST(E2eRuns, MissingOutputFolderFailsAfterAllChannels) {
    TempDir dir;
    makeStereoSource(dir);
    testutil::RunResult r =
        runTool({"-i", "in.wav", "-k", "3", "-o", "nowhere/out.wav"}, dir.path());
    EXPECT_EQ(r.status, 255);
    std::string expected = successTranscript("in.wav", 2, 3, "scramble", "nowhere/out.wav");
    // Only the last "done.", the one for writing the file, is replaced. Everything before it must
    // match a successful run, which shows that both channels were analysed and synthesized before
    // the output was opened.
    expected.replace(expected.rfind("done.\n"), 6, "Couldn't create sound file.\n");
    EXPECT_EQ(afterBanner(r.out), expected);
}

TEST(E2eRuns, MoreThanTwoChannelsGiveAStereoFileWithAWarning) {
    TempDir dir;
    const uint32_t rate = 22050;
    std::vector<int16_t> two = testutil::testSound(rate, 2, 1.0);
    // Two values per frame become three: 44100 values for one second of stereo are 22050 frames,
    // hence 66150 values here.
    std::vector<int16_t> three(two.size() / 2 * 3);
    for (size_t f = 0; f < two.size() / 2; ++f) {
        three[3 * f] = two[2 * f];
        three[3 * f + 1] = two[2 * f + 1];
        // A loud signal that flips sign at each frame. If it leaked into either output channel, or
        // changed the random choices, the comparison with the stereo run would fail.
        three[3 * f + 2] = static_cast<int16_t>(f % 2 ? 20000 : -20000);
    }
    testutil::writeWav16(dir.file("three.wav"), rate, 3, three);
    testutil::writeWav16(dir.file("two.wav"), rate, 2, two);
    testutil::RunResult r3 = runTool({"-i", "three.wav", "-k", "4", "-o", "o3.wav"}, dir.path());
    testutil::RunResult r2 = runTool({"-i", "two.wav", "-k", "4", "-o", "o2.wav"}, dir.path());
    ASSERT_EQ(r3.status, 0) << r3.out;
    EXPECT_NE(afterBanner(r3.out).find("done.\nWarning: "), std::string::npos) << r3.out;
    WavInfo out = readWav(dir.file("o3.wav"));
    ASSERT_TRUE(out.ok);
    EXPECT_EQ(out.channels, 2);
    // The third channel takes no part: the result is the stereo file's.
    EXPECT_EQ(out.samples, readWav(dir.file("o2.wav")).samples);
}

// ---- Geometry ----

TEST(E2eGeometry, WorkedExamples) {
    // The expected values are listed in the order window samples, FFT size, hop, bins, FFT order,
    // frames.
    struct Case {
        float window;
        double overlap;
        double rate;
        int samples;
        pl_Geometry expected;
    };
    // First row: 0.08 s x 44100 Hz = 3528 samples, the next power of two is 4096 = 2^12, a quarter
    // of it gives hop 1024, and 4096 / 2 + 1 = 2049 bins. 441000 / 1024 gives 430 whole hops, less
    // 4 is 426 frames. The number taken off fits 1 / (1 - overlap) rounded: 2.5 gives 3 at overlap
    // 0.6. In the row with overlap 0.625 it is 2.67, so 3, although FFT size / hop is only 2.
    const Case cases[] = {
        {0.08f, 0.75, 44100, 441000, {3528, 4096, 1024, 2049, 12, 426}},
        {0.08f, 0.75, 22050, 441000, {1764, 2048, 512, 1025, 11, 857}},
        {0.08f, 0.75, 96000, 960000, {7680, 8192, 2048, 4097, 13, 464}},
        {0.08f, 0.6, 44100, 441000, {3528, 4096, 1638, 2049, 12, 266}},
        {0.08f, 0.8, 44100, 441000, {3528, 4096, 819, 2049, 12, 533}},
        {0.08f, 0.0, 44100, 441000, {3528, 4096, 4096, 2049, 12, 106}},
        // An exact multiple of the hop still loses its frames.
        {0.08f, 0.75, 44100, 1024 * 100, {3528, 4096, 1024, 2049, 12, 96}},
        // Two samples is the shortest window: an FFT of size 2.
        {2.0f / 44100.0f, 0.5, 44100, 100, {2, 2, 1, 2, 1, 98}},
        // Hops whose fraction is .5 or more round up: 0.55 x 4096 = 2252.8
        // gives 2253 (441000 / 2253 = 195, less 2), 0.375 x 4 = 1.5 gives 2.
        {0.08f, 0.45, 44100, 441000, {3528, 4096, 2253, 2049, 12, 193}},
        {4.0f / 44100.0f, 0.625, 44100, 100, {4, 4, 2, 3, 2, 47}},
        // A fraction under .5 rounds down: 0.7 x 4096 = 2867.2.
        {0.08f, 0.3, 44100, 441000, {3528, 4096, 2867, 2049, 12, 152}},
    };
    for (const Case& c : cases) {
        pl_Geometry g = pl_computeGeometry(c.window, c.overlap, c.rate, c.samples);
        EXPECT_EQ(g.windowSamples, c.expected.windowSamples) << c.rate << " " << c.overlap;
        EXPECT_EQ(g.FFTSize, c.expected.FFTSize);
        EXPECT_EQ(g.hopSize, c.expected.hopSize);
        EXPECT_EQ(g.numBins, c.expected.numBins);
        EXPECT_EQ(g.fftOrder, c.expected.fftOrder);
        EXPECT_EQ(g.numFrames, c.expected.numFrames) << c.rate << " " << c.overlap;
    }
}

TEST(E2eGeometry, WindowsBeyondTwoToTheThirtySamplesAreTooLong) {
    // At a rate of 2^30 Hz a window of s seconds is s x 2^30 samples: 2^30
    // still transforms (FFT size 2^30), anything longer up to and past 2^31
    // samples is refused without overflowing an int.
    const double rate = 1073741824.0;
    struct Case {
        float seconds;
        int windowSamples;
        int FFTSize;
    };
    // 1.5 s is 1610612736 samples, which fits an int, but the next power of two, 2^31, does not.
    // 1.9999999f is stored as 2 - 2^-23 and gives 2^31 - 128, still within an int; 2.0f gives
    // 2^31, the first value beyond it. A refused window is marked by -1 samples and FFT size 0.
    const Case cases[] = {{1.0f, 1073741824, 1073741824},
                          {1.5f, -1, 0},
                          {1.9999999f, -1, 0},
                          {2.0f, -1, 0},
                          {1e9f, -1, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seconds);
        const pl_Geometry g = pl_computeGeometry(c.seconds, 0.75, rate, 100);
        EXPECT_EQ(g.windowSamples, c.windowSamples);
        EXPECT_EQ(g.FFTSize, c.FFTSize);
        if (c.windowSamples > 0) {
            EXPECT_EQ(g.fftOrder, 30);
            // A quarter of 2^30, from the overlap of 0.75.
            EXPECT_EQ(g.hopSize, 268435456);
        }
        int status = 0;
        // Capturing keeps the error text out of the test log. The source here has only 100
        // samples, yet the first case must pass, so this check judges the window alone and not
        // whether the source is long enough for it.
        testutil::captureStdout([&] { status = pl_checkWindow(g); });
        EXPECT_EQ(status == 0, c.windowSamples > 0);
    }
}

TEST(E2eGeometry, WindowIsWidenedFromSinglePrecision) {
    // 0.01f is 0.00999999977648258: at 250 Hz that is 2.4999999 samples, which
    // rounds to 2 (the double 0.01 would give 2.5 and round to 3).
    pl_Geometry g = pl_computeGeometry(0.01f, 0.75, 250.0, 1000);
    EXPECT_EQ(g.windowSamples, 2);
    EXPECT_EQ(g.FFTSize, 2);
}

// Runs that cannot be analysed stop before any analysis with one error line
// and status 255, and leave the output path alone.
struct RefusedCase {
    // Arguments added after -i in.wav, the length of the source, and the complete text expected
    // after the line that reports reading it.
    std::vector<std::string> extra;
    double seconds;
    std::string message;
};

void PrintTo(const RefusedCase& c, std::ostream* os) {
    *os << "-i in.wav" << testutil::joinedArgs(c.extra) << ", " << c.seconds << " s";
}

class E2eRefused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(E2eRefused, StopsBeforeAnalysis) {
    const RefusedCase& c = GetParam();
    TempDir dir;
    makeStereoSource(dir, "in.wav", c.seconds);
    // An earlier result under the default output name. If a refused run opened the file for
    // writing, even without storing anything, this content would be lost.
    testutil::writeFile(dir.file("out.wav"), "previous");
    std::vector<std::string> args = {"-i", "in.wav"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    testutil::RunResult r = runTool(args, dir.path());
    EXPECT_EQ(r.status, 255);
    // Comparing the whole output shows that the error is the only thing printed after reading: an
    // analysis line or a second message would fail.
    EXPECT_EQ(afterBanner(r.out), "Reading source file: in.wav...done.\n" + c.message);
    EXPECT_EQ(readFile(dir.file("out.wav")), "previous");
    EXPECT_FALSE(fileExists(dir.file("component_out")));
}

// Shared by the zero, negative and NaN windows and by 0.00001 s, which is 0.22 of a sample at
// 22050 Hz and rounds to 0.
const std::string kShortWindow =
    "Error: analysis window too short (option -w must give at least 2 samples).\n";

// The sources are at 22050 Hz. A window of 0.00009 s is 1.98 samples, so 2, and a hop of 2 x 0.2 =
// 0.4 rounds to 0. A window of 10 s is 220500 samples, so the FFT size is 262144 and the hop
// 65536; five hops make the 327680 samples asked for, just as 5 x 512 = 2560 for the default
// window.
INSTANTIATE_TEST_SUITE_P(
    E2e, E2eRefused,
    ::testing::Values(
        RefusedCase{{"-w", "0"}, 0.5, kShortWindow}, RefusedCase{{"-w", "-1"}, 0.5, kShortWindow},
        RefusedCase{{"-w", "nan"}, 0.5, kShortWindow},
        RefusedCase{{"-w", "0.00001", "-s", "1"}, 0.5, kShortWindow},
        RefusedCase{{"-w", "1e9"}, 0.5, "Error: analysis window too long (option -w).\n"},
        RefusedCase{{"-w", "inf"}, 0.5, "Error: analysis window too long (option -w).\n"},
        // FFT size 2 with 80 % overlap: the hop rounds to 0.
        RefusedCase{{"-w", "0.00009", "-v", "0.8"},
                    0.5,
                    "Error: hop size rounds to 0; use a longer window (-w) or a smaller "
                    "overlap (-v).\n"},
        // 0.1 s at 22050 Hz is 2205 samples: 4 hops of 512 minus 4 frames.
        RefusedCase{{},
                    0.1,
                    "Error: source too short for the analysis window (2205 samples, at least "
                    "2560 needed).\n"},
        RefusedCase{{"-w", "10"},
                    0.5,
                    "Error: source too short for the analysis window (11025 samples, at least "
                    "327680 needed).\n"}));

TEST(E2eRuns, TwoSampleWindowRuns) {
    TempDir dir;
    testutil::writeWav16(dir.file("in.wav"), 8000, 1, testutil::testSound(8000, 1, 0.05));
    // round(0.00025 * 8000) = 2 samples: FFT size 2, hop 1.
    testutil::RunResult r =
        runTool({"-i", "in.wav", "-w", "0.00025", "-v", "0.5", "-k", "1"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.out;
    // 0.05 s at 8000 Hz is 400 mono samples; the output keeps that length even with the shortest
    // window.
    EXPECT_EQ(readWav(dir.file("out.wav")).samples.size(), 400u);
}

// ---- Component export ----

TEST(E2eComponents, EveryComponentOfEveryChannelIsWritten) {
    TempDir dir;
    makeStereoSource(dir);
    testutil::RunResult r = runTool({"-i", "in.wav", "-k", "3", "-s", "1"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.out;
    // The transcript equals that of a run without -s, so exporting components must print nothing
    // of its own when it succeeds.
    EXPECT_EQ(afterBanner(r.out), successTranscript("in.wav", 2, 3));
    size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.file("component_out"))) {
        (void)entry;
        ++count;
    }
    // 2 channels x 3 components x 2 kinds of file. Counting the entries catches stray files, which
    // the loop below, looking only for the names it expects, would miss.
    EXPECT_EQ(count, 12u);
    struct stat st;
    ASSERT_EQ(stat(dir.file("component_out").c_str(), &st), 0);
    // Group and others must have no access. A umask can only remove permission bits, so this holds
    // whatever umask the tests run under.
    EXPECT_EQ(st.st_mode & 0077, 0u);  // made with mode 0700
    for (int c = 1; c <= 2; ++c) {
        for (int i = 1; i <= 3; ++i) {
            for (const char* prefix : {"comp", "output_comp"}) {
                std::string name =
                    dir.file("component_out/" + std::string(prefix) + std::to_string(i) + "_chan" +
                             std::to_string(c) + ".wav");
                WavInfo w = readWav(name);
                ASSERT_TRUE(w.ok) << name;
                EXPECT_EQ(w.channels, 1);
                EXPECT_EQ(w.rate, 22050u);
                EXPECT_EQ(w.samples.size(), 22050u);
            }
        }
    }
}

// With k = 1 the only possible order of the components is the one they already have, so each
// output component must equal its input byte for byte, header and level included.
TEST(E2eComponents, SingleComponentScrambleExportsItsInputUnchanged) {
    TempDir dir;
    makeStereoSource(dir);
    ASSERT_EQ(runTool({"-i", "in.wav", "-k", "1", "-s", "1"}, dir.path()).status, 0);
    for (const char* chan : {"1", "2"}) {
        std::string in =
            readFile(dir.file(std::string("component_out/comp1_chan") + chan + ".wav"));
        std::string out =
            readFile(dir.file(std::string("component_out/output_comp1_chan") + chan + ".wav"));
        // Two empty strings would compare equal, so this keeps the next check from passing on
        // files with no content.
        EXPECT_FALSE(in.empty());
        EXPECT_EQ(in, out);
    }
}

TEST(E2eComponents, TrailingSWithoutArgumentExportsNothing) {
    TempDir dir;
    makeStereoSource(dir);
    // With no value after it, -s is treated as if it had not been given: the run succeeds and
    // makes no folder, rather than stopping with a usage error.
    testutil::RunResult r = runTool({"-i", "in.wav", "-k", "2", "-s"}, dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(fileExists(dir.file("component_out")));
}

TEST(E2eComponents, AFileInPlaceOfTheFolderFailsTheFirstWrite) {
    TempDir dir;
    makeStereoSource(dir);
    // A plain file under the folder's name means that no component file can be created below that
    // path.
    testutil::writeFile(dir.file("component_out"), "not a folder");
    testutil::RunResult r = runTool({"-i", "in.wav", "-k", "2", "-s", "1"}, dir.path());
    EXPECT_EQ(r.status, 255);
    // The failure comes straight after the first channel's analysis, since the input components
    // are written before that channel is synthesized. The run ends there, without touching channel
    // 2 or writing out.wav.
    EXPECT_EQ(afterBanner(r.out),
              "Reading source file: in.wav...done.\n---\nAnalyzing source sound (channel 1) "
              "with k=2...done.\nCouldn't create sound file.\n");
    EXPECT_FALSE(fileExists(dir.file("out.wav")));
}

}  // namespace
