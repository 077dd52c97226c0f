// --picture through the real executable: the PNG decodes at the documented
// size, the run's other output is untouched, the shapes of a two-tone
// source peak at the tones' rows, the bytes do not depend on the thread
// count; and the picture's temporary goes with a failure or a signal.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <numbers>
#include <string>
#include <vector>

#include "pl_picture.h"
#include "pf_process.h"
#include "pf_temporary.h"
#include "test_picture_util.h"
#include "test_util.h"

namespace {

using testutil::afterBanner;
using testutil::Decoded;
using testutil::decodePng;
using testutil::readFile;
using testutil::runTool;
using testutil::TempDir;

// Names in the folder, sorted.
std::vector<std::string> filesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

const std::string kPictureLines = "---\nWriting picture to: p.png...done.\n";

struct SizeCase {
    const char* name;
    uint16_t channels;
    std::vector<std::string> options;
    int shapes;  // strips of the basis in use
};

void PrintTo(const SizeCase& c, std::ostream* os) {
    *os << c.name;
}

class RunPicture : public ::testing::TestWithParam<SizeCase> {};

TEST_P(RunPicture, DecodesAtTheDocumentedSizeAndChangesNothingElse) {
    const SizeCase& sc = GetParam();
    TempDir dir;
    testutil::writeWav16(dir.file("in.wav"), 22050, sc.channels,
                         testutil::testSound(22050, sc.channels, 1.0));
    testutil::writeWav16(dir.file("t.wav"), 22050, 1, testutil::testSound(22050, 1, 1.0, 3));
    std::vector<std::string> args{"-i", "in.wav"};
    args.insert(args.end(), sc.options.begin(), sc.options.end());
    const testutil::RunResult plain = runTool(args, dir.path());
    ASSERT_EQ(plain.status, 0) << plain.out;
    const std::string output = readFile(dir.file("out.wav"));

    args.insert(args.end(), {"--picture", "p.png"});
    const testutil::RunResult drawn = runTool(args, dir.path());
    ASSERT_EQ(drawn.status, 0) << drawn.out;
    EXPECT_EQ(drawn.out, plain.out + kPictureLines);
    EXPECT_EQ(drawn.err, "");
    EXPECT_EQ(readFile(dir.file("out.wav")), output);
    const Decoded d = decodePng(dir.file("p.png"));
    EXPECT_EQ(d.width, 1600);
    ASSERT_EQ(d.height, 36 + 588 * sc.channels);
    // The strips of the shapes panel, told apart by their dark separators:
    // the target's after cross-synthesis.
    for (int row = 0; row < sc.channels; ++row) {
        const pl_PictureRect shapes = pl_pictureRowLayout(static_cast<size_t>(row)).shapes;
        int strips = 1;
        for (int x = shapes.x; x < shapes.x + shapes.width; ++x)
            strips += d.at(x, shapes.y + shapes.height / 2) == 0x34303c ? 1 : 0;
        EXPECT_EQ(strips, sc.shapes) << "row " << row;
    }
    // No temporary is left beside the picture.
    EXPECT_EQ(filesIn(dir.path()),
              (std::vector<std::string>{"in.wav", "out.wav", "p.png", "t.wav"}));
}

INSTANTIATE_TEST_SUITE_P(
    Runs, RunPicture,
    ::testing::Values(SizeCase{"mono", 1, {"-k", "5"}, 5}, SizeCase{"stereo", 2, {"-k", "5"}, 5},
                      SizeCase{"inverseRank", 2, {"-k", "4", "-p", "rank"}, 4},
                      SizeCase{"padded", 1, {"-k", "4", "--pad", "--ola-normalise"}, 4},
                      SizeCase{"crossSynthesis", 2, {"-t", "t.wav", "-p", "xsynth", "-c", "3"}, 3}),
    [](const ::testing::TestParamInfo<SizeCase>& param) { return std::string(param.param.name); });

// Two steady tones, one over the first 60 % of a second, the other over the
// last 60 %, at 16 kHz; a 1024-point transform puts them on bins 32 and 192.
constexpr uint32_t kRate = 16000;
constexpr double kToneA = 500.0, kToneB = 3000.0;

std::vector<int16_t> twoTones() {
    std::vector<int16_t> x(kRate);
    for (size_t i = 0; i < x.size(); ++i) {
        const double t = static_cast<double>(i) / kRate;
        double v = 0.0;
        if (t < 0.6)
            v += 0.4 * std::sin(2.0 * std::numbers::pi * kToneA * t);
        if (t >= 0.4)
            v += 0.4 * std::sin(2.0 * std::numbers::pi * kToneB * t);
        x[i] = static_cast<int16_t>(std::lround(v * 32767.0));
    }
    return x;
}

TEST(RunPictureTones, TwoShapesPeakAtTheTonesRows) {
    TempDir dir;
    testutil::writeWav16(dir.file("tones.wav"), kRate, 1, twoTones());
    const testutil::RunResult r =
        runTool({"-i", "tones.wav", "-k", "2", "-w", "0.064", "--picture", "p.png"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.out;
    const Decoded d = decodePng(dir.file("p.png"));
    ASSERT_EQ(d.width, 1600);
    const pl_PictureRect shapes = pl_pictureRowLayout(0).shapes;
    const int P = pl_pictureAxisRows(1);
    const int rowA = shapes.y + testutil::pictureRowOf(kToneA, kRate, 1024, P);
    const int rowB = shapes.y + testutil::pictureRowOf(kToneB, kRate, 1024, P);
    std::vector<int> found = testutil::stripPeaks(d, shapes, 2, {rowA, rowB});
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<int>{rowB, rowA}));
}

TEST(RunPictureTones, SameBytesWhateverTheThreadCount) {
    TempDir dir;
    testutil::writeWav16(dir.file("in.wav"), 22050, 2, testutil::testSound(22050, 2, 2.0));
    std::string first;
    for (const char* threads : {"1", "3"}) {
        const testutil::RunResult r =
            runTool({"-i", "in.wav", "-k", "4", "--picture", "p.png"}, dir.path(),
                    {std::string("OMP_NUM_THREADS=") + threads});
        ASSERT_EQ(r.status, 0) << r.out;
        const std::string bytes = readFile(dir.file("p.png"));
        if (first.empty())
            first = bytes;
        EXPECT_EQ(bytes, first) << threads << " threads";
    }
}

// A picture that cannot be written where it is named is refused before
// anything is read; one that fails as it is written (tests/test_faults.cpp)
// ends the run after the output.
TEST(RunPictureTones, UnwritablePictureIsRefusedBeforeTheRun) {
    TempDir dir;
    testutil::writeWav16(dir.file("in.wav"), 22050, 1, testutil::testSound(22050, 1, 1.0));
    const testutil::RunResult r =
        runTool({"-i", "in.wav", "-k", "3", "--picture", "missing/p.png"}, dir.path());
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(afterBanner(r.out),
              "Error: --picture missing/p.png cannot be written (No such file or directory).\n");
    EXPECT_EQ(filesIn(dir.path()), (std::vector<std::string>{"in.wav"}));
}

// ---- The picture's temporary ------------------------------------------------
// Every new file (sound, plan, analysis, picture) is written this way.
TEST(PictureTemporary, PublishedOrDiscardedNeverLeftBehind) {
    TempDir dir;
    const std::string target = dir.file("p.png");
    pf_NewFile file;
    ASSERT_EQ(pf_createNewFile(target.c_str(), &file), 0);
    ASSERT_EQ(pf_writeNewFile(&file, "new", 3), 0);
    // Up to kTemporarySlots at a time (two writers in one process each
    // have theirs); then EBUSY, and nothing made.
    std::vector<pf_NewFile> others(kTemporarySlots - 1);
    for (size_t i = 0; i < others.size(); ++i)
        ASSERT_EQ(pf_createNewFile(dir.file("q" + std::to_string(i) + ".png").c_str(), &others[i]),
                  0);
    pf_NewFile second;
    EXPECT_EQ(pf_createNewFile(dir.file("q.png").c_str(), &second), EBUSY);
    ASSERT_EQ(filesIn(dir.path()).size(), static_cast<size_t>(kTemporarySlots));
    for (pf_NewFile& other : others)
        pf_discardNewFile(&other);
    ASSERT_EQ(filesIn(dir.path()).size(), 1u);
    EXPECT_EQ(filesIn(dir.path())[0].rfind(kTemporaryPrefix, 0), 0u) << filesIn(dir.path())[0];
    ASSERT_EQ(pf_publishNewFile(&file), 0);
    EXPECT_FALSE(file.pending);
    EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{"p.png"});
    EXPECT_EQ(readFile(target), "new");

    ASSERT_EQ(pf_createNewFile(target.c_str(), &file), 0);
    ASSERT_EQ(pf_writeNewFile(&file, "other", 5), 0);
    pf_discardNewFile(&file);
    EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{"p.png"});
    EXPECT_EQ(readFile(target), "new");
    // A rename that fails removes the temporary too: here the name has
    // become a folder that is not empty.
    const std::string later = dir.file("later.png");
    ASSERT_EQ(pf_createNewFile(later.c_str(), &file), 0);
    std::filesystem::create_directory(later);
    testutil::writeFile(later + "/inside", "x");
    EXPECT_NE(pf_publishNewFile(&file), 0);
    EXPECT_EQ(filesIn(dir.path()), (std::vector<std::string>{"later.png", "p.png"}));
    EXPECT_EQ(pf_createNewFile(dir.file("missing/p.png").c_str(), &file), ENOENT);
    EXPECT_FALSE(file.pending);
}

TEST(PictureTemporary, TerminatingSignalCrashOrExitRemovesIt) {
    // 0: the process exits instead.
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGABRT, 0}) {
        TempDir dir;
        const std::string target = dir.file("p.png");
        const pid_t pid = fork();
        if (pid == 0) {
            pf_installCleanExits();
            pf_NewFile file;
            if (pf_createNewFile(target.c_str(), &file) != 0)
                _exit(3);
            if (sig == 0)
                exit(5);
            raise(sig);
            _exit(4);
        }
        int wstatus = 0;
        waitpid(pid, &wstatus, 0);
        if (sig == 0) {
            ASSERT_TRUE(WIFEXITED(wstatus));
            EXPECT_EQ(WEXITSTATUS(wstatus), 5);
        } else {
            ASSERT_TRUE(WIFSIGNALED(wstatus)) << "signal " << sig;
            EXPECT_EQ(WTERMSIG(wstatus), sig);
        }
        EXPECT_TRUE(filesIn(dir.path()).empty()) << "signal " << sig;
    }
}

}  // namespace
