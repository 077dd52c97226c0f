// Many runs at once: the thread count never changes a byte, the channels of
// a stereo run analysed at the same time give the models and draws of one
// after the other, component folders keep runs in one folder apart, and a
// batch through GNU parallel gives every file the bytes of its run alone.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "pf_random.h"
#include "pf_threads.h"
#include "pl_analysis.h"
#include "pl_budget.h"
#include "pl_geometry.h"
#include "pl_pair.h"
#include "pl_plan.h"
#include "test_util.h"

namespace {

using testutil::fileExists;
using testutil::readFile;
using testutil::runTool;
using testutil::TempDir;

// Every file under folder, by name, with its bytes.
std::map<std::string, std::string> filesIn(const std::string& folder) {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        files[entry.path().filename().string()] = readFile(entry.path().string());
    return files;
}

struct ThreadsCase {
    const char* name;
    uint32_t rate;
    double seconds;
    std::vector<std::string> args;
};
void PrintTo(const ThreadsCase& c, std::ostream* os) {
    *os << c.name;
}

class BatchThreads : public ::testing::TestWithParam<ThreadsCase> {};

// --threads and OMP_NUM_THREADS choose how many threads run, never what they
// compute: the same transcript and bytes for every count.
TEST_P(BatchThreads, SameBytesForEveryThreadCount) {
    const ThreadsCase& c = GetParam();
    TempDir dir;
    testutil::writeWav16(dir.file("in.wav"), c.rate, 2, testutil::testSound(c.rate, 2, c.seconds));
    struct Run {
        std::vector<std::string> threads;
        std::vector<std::string> env;
    };
    const Run runs[] = {{{}, {}},
                        {{"--threads", "1"}, {}},
                        {{"--threads", "2"}, {}},
                        {{"--threads", "5"}, {}},
                        {{"--threads", "0"}, {"OMP_NUM_THREADS=3"}},
                        {{"--threads", "64"}, {"OMP_NUM_THREADS=64"}}};
    std::string reference, transcript;
    for (const Run& run : runs) {
        std::vector<std::string> args = {"-i", "in.wav", "-o", "out.wav"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.insert(args.end(), run.threads.begin(), run.threads.end());
        SCOPED_TRACE(testutil::joinedArgs(args) + testutil::joinedArgs(run.env));
        const testutil::RunResult r = runTool(args, dir.path(), run.env);
        ASSERT_EQ(r.status, 0) << r.out;
        const std::string bytes = readFile(dir.file("out.wav"));
        if (reference.empty()) {
            reference = bytes;
            transcript = r.out;
            continue;
        }
        EXPECT_EQ(bytes, reference);
        EXPECT_EQ(r.out, transcript);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Batch, BatchThreads,
    ::testing::Values(
        // Short: from two threads on, both channels analysed at once.
        ThreadsCase{"ShortStereo", 44100, 1.5, {"-k", "8"}},
        // Many blocks of every kind.
        ThreadsCase{"LongStereo", 8000, 6.0, {"-k", "16", "-w", "0.01"}},
        ThreadsCase{"CrossSynthesis", 22050, 1.0, {"-k", "6", "-t", "in.wav", "-p", "xsynth"}}),
    [](const testing::TestParamInfo<ThreadsCase>& p) { return std::string(p.param.name); });

// The automatic count wakes only the threads a run's work repays; a count
// the user sets is kept up to the blocks there are.
TEST(BatchThreadCount, AutomaticCountWakesOnlyUsefulThreads) {
    struct Case {
        double seconds;
        int k;
        int automatic, chosen;
    };
    // 44.1 kHz, the default window: 2049 bins, a hop of 1024 samples.
    const Case cases[] = {
        {0.2, 1, 1, 1},    // below the size worth sharing at all
        {1.0, 30, 2, 15},  // 2049 x 39 x 30 multiply-adds: 1.1 times 2^21
        {3.0, 30, 4, 15},  // 2049 x 125 x 30: 3.7 times 2^21
        {60.0, 30, 15, 15},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.seconds << " s, k " << c.k);
        const int samples = static_cast<int>(c.seconds * 44100);
        const pl_Geometry g = pl_computeGeometry(0.08f, 0.75, 44100.0, samples);
        const pl_Budget budget{0, g.numFrames, c.k, 2, samples};
        EXPECT_EQ(pl_workThreads(g, budget, 15, false), c.automatic);
        EXPECT_EQ(pl_workThreads(g, budget, 15, true), c.chosen);
        EXPECT_EQ(pl_workThreads(g, budget, 1, false), 1);
    }
}

// Every draw a plan takes, counted through a generator that replays
// recorded values, is the count known before the model is.
TEST(BatchStereo, PlanDrawsAreKnownBeforehand) {
    std::vector<int> values(2000);
    for (size_t i = 0; i < values.size(); ++i)
        values[i] = static_cast<int>((i * 2654435761u) % 2147483647u);
    for (operation op : {opScramble, opConstrainedScramble, opInverseRank}) {
        for (int k : {1, 2, 7, 30}) {
            for (double f : {0.0, 0.3, 0.5, 0.8, 1.0}) {
                SCOPED_TRACE(testing::Message() << "op " << op << ", k " << k << ", f " << f);
                pl_Model m = pl_makeModel(33, 20, k, 64, 16);
                for (size_t i = 0; i < m.W.size(); ++i)
                    m.W[i] = 1.0 + static_cast<double>((i * 7) % 13);
                for (size_t i = 0; i < m.H.size(); ++i)
                    m.H[i] = 1.0 + static_cast<double>((i * 5) % 11);
                pf_Random replay;
                pf_initReplayRandom(replay, values.data(), values.size());
                pl_Plan plan;
                const pl_PlanRequest request{op, false, f, &m, &m, nullptr};
                testutil::captureStdout([&] { ASSERT_EQ(pl_makePlan(request, replay, &plan), 0); });
                EXPECT_EQ(replay.replayed, pl_planDraws(op, k, f));
            }
        }
    }
}

// Two channels (with their targets) analysed at once, each on its own team,
// give the models and plans of one channel after the other, and leave the
// generator where that leaves it.
TEST(BatchStereo, ChannelsAnalysedAtOnceAsOneAfterTheOther) {
    const pl_Geometry g = pl_computeGeometry(0.08f, 0.75, 22050.0, 22050);
    pl_Transform transform;
    ASSERT_EQ(pl_makeTransform(g, 5, &transform), 0);
    std::vector<double> signals[4];
    for (int i = 0; i < 2; ++i) {
        const std::vector<int16_t> pcm = testutil::testSound(22050, 2, 1.0, 3 + i);
        for (int c = 0; c < 2; ++c) {
            signals[2 * i + c].resize(22050);
            for (size_t t = 0; t < 22050; ++t)
                signals[2 * i + c][t] = pcm[2 * t + c] / 32768.0;
        }
    }
    const int k = 30, kTarget = 9;  // enough work for a team of threads
    for (bool withTarget : {false, true}) {
        SCOPED_TRACE(withTarget ? "with target" : "alone");
        const operation op = withTarget ? opXsynth : opScramble;
        pl_MfccTables mfcc;
        pl_buildMfccTables(22050.0, g.numBins, &mfcc);
        pf_Random one, two;
        pf_initPrivateRandom(one, 77);
        pf_initPrivateRandom(two, 77);
        pl_Model source[2], target[2];
        pl_Plan serialPlans[2];
        testutil::captureStdout([&] {
            for (int c = 0; c < 2; ++c) {
                pl_analyzeChannel(transform, signals[c].data(), g.numFrames, k, one, &source[c]);
                if (withTarget)
                    pl_analyzeChannel(transform, signals[2 + c].data(), g.numFrames, kTarget, one,
                                      &target[c]);
                const pl_PlanRequest request{op, false, 0.8, &source[c], &target[c], &mfcc};
                ASSERT_EQ(pl_makePlan(request, one, &serialPlans[c]), 0);
            }
        });
        const pl_PairRequest pair{
            transform,
            {signals[0].data(), signals[1].data()},
            g.numFrames,
            k,
            {withTarget ? signals[2].data() : nullptr, withTarget ? signals[3].data() : nullptr},
            g.numFrames,
            kTarget,
            pl_planDraws(op, k, 0.8),
            {}};
        pl_PairedChannels paired;
        pl_analyzePair(pair, two, &paired);
        for (int c = 0; c < 2; ++c) {
            SCOPED_TRACE(c);
            EXPECT_EQ(paired.source[c].W, source[c].W);
            EXPECT_EQ(paired.source[c].H, source[c].H);
            EXPECT_EQ(paired.target[c].W, target[c].W);
            EXPECT_EQ(paired.target[c].H, target[c].H);
            pf_Random replay;
            pl_replayFirstPlan(paired, &replay);
            pl_Plan plan;
            const pl_PlanRequest request{op,   false, 0.8, &paired.source[c], &paired.target[c],
                                         &mfcc};
            testutil::captureStdout([&] {
                ASSERT_EQ(pl_makePlan(request, c == 0 && !withTarget ? replay : two, &plan), 0);
            });
            EXPECT_EQ(plan.basisIndex, serialPlans[c].basisIndex);
            EXPECT_EQ(plan.activationIndex, serialPlans[c].activationIndex);
        }
        EXPECT_EQ(pf_rand(one), pf_rand(two));
    }
}

// Both channels at once where one channel's factorisation is worth fewer
// threads than the run has, or on two threads (a channel each); a count the
// user chose is kept whole.
TEST(BatchStereo, ChannelsPairWhenOneCannotUseTheThreads) {
    struct Case {
        double seconds;
        int channels, available;
        bool chosen;
        int threads;
        bool paired;
    };
    const Case cases[] = {
        {1.0, 2, 15, false, 3, true},  // 2049 x 2 x 39 x 30: 2.3 times 2^21
        {1.0, 2, 15, true, 15, true},
        {3.0, 2, 15, false, 8, true},  // 7.3 times 2^21 for both
        {3.0, 2, 6, false, 6, true},
        {10.0, 2, 15, false, 15, true},  // 13 threads' worth a channel
        {10.0, 2, 12, false, 12, false},
        {1.0, 1, 15, false, 2, false},  // mono: nothing to pair
        {1.0, 2, 1, false, 1, false},
        {60.0, 2, 15, false, 15, false},  // one channel is worth them all
        // Two threads: a channel each, whatever the length; three: one
        // channel at a time on all of them.
        {60.0, 2, 2, false, 2, true},
        {60.0, 2, 2, true, 2, true},
        {600.0, 2, 2, false, 2, true},
        {60.0, 2, 3, false, 3, false},
        {60.0, 1, 2, false, 2, false},
        {1.0, 2, 2, false, 2, true},  // both channels' work is worth both
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.seconds << " s, " << c.channels << " channels, "
                                        << c.available << (c.chosen ? " chosen" : " available"));
        const int samples = static_cast<int>(c.seconds * 44100);
        const pl_Geometry g = pl_computeGeometry(0.08f, 0.75, 44100.0, samples);
        const pl_Budget budget{0, g.numFrames, 30, c.channels, samples};
        const pl_ThreadPlan plan = pl_planThreads(g, budget, c.available, c.chosen);
        EXPECT_EQ(plan.threads, c.threads);
        EXPECT_EQ(plan.pairChannels, c.paired);
        // Linked channels are one analysis: never two at once.
        const pl_ThreadPlan linked = pl_planThreads(g, budget, c.available, c.chosen, false);
        EXPECT_FALSE(linked.pairChannels);
        EXPECT_EQ(linked.threads, pl_workThreads(g, budget, c.available, c.chosen));
    }
}

TEST(BatchComponents, GoToTheFolderNamed) {
    TempDir dir;
    testutil::writeWav16(dir.file("in.wav"), 22050, 2, testutil::testSound(22050, 2, 0.5));
    ASSERT_EQ(runTool({"-i", "in.wav", "-k", "3", "-s", "1", "-o", "a.wav"}, dir.path()).status, 0);
    const std::map<std::string, std::string> expected = filesIn(dir.file("component_out"));
    ASSERT_EQ(expected.size(), 12u);
    std::filesystem::remove_all(dir.file("component_out"));

    // Made with mode 0700 when missing, with or without a final slash.
    for (const char* folder : {"parts", "more/"}) {
        SCOPED_TRACE(folder);
        const testutil::RunResult r =
            runTool({"-i", "in.wav", "-k", "3", "-s", "1", "-o", "b.wav", "--components", folder},
                    dir.path());
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(filesIn(dir.file(folder)), expected);
        struct stat st;
        ASSERT_EQ(stat(dir.file(folder).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        EXPECT_FALSE(fileExists(dir.file("component_out")));
        EXPECT_EQ(readFile(dir.file("b.wav")), readFile(dir.file("a.wav")));
    }

    // A folder that exists keeps its mode and its other files.
    std::filesystem::create_directory(dir.file("kept"));
    chmod(dir.file("kept").c_str(), 0755);
    testutil::writeFile(dir.file("kept/notes.txt"), "mine");
    ASSERT_EQ(runTool({"-i", "in.wav", "-k", "3", "-s", "1", "--components", dir.file("kept")},
                      dir.path())
                  .status,
              0);
    std::map<std::string, std::string> withNotes = expected;
    withNotes["notes.txt"] = "mine";
    EXPECT_EQ(filesIn(dir.file("kept")), withNotes);
    struct stat st;
    ASSERT_EQ(stat(dir.file("kept").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST(BatchComponents, WithoutExportNoFolderIsMade) {
    TempDir dir;
    testutil::writeWav16(dir.file("in.wav"), 22050, 1, testutil::testSound(22050, 1, 0.5));
    ASSERT_EQ(runTool({"-i", "in.wav", "-k", "2", "--components", "parts"}, dir.path()).status, 0);
    EXPECT_FALSE(fileExists(dir.file("parts")));
    EXPECT_FALSE(fileExists(dir.file("component_out")));
}

// The README's recipe: one run per file through GNU parallel, each with its
// own output and component folder, gives every file the bytes of a run on
// its own.
TEST(BatchParallel, EveryOutputEqualsItsSerialRun) {
    if (!fileExists("/usr/bin/parallel"))
        GTEST_SKIP() << "GNU parallel is not installed";
    TempDir dir;
    std::filesystem::create_directories(dir.file("in"));
    const int kFiles = 6;
    for (int i = 0; i < kFiles; ++i) {
        testutil::writeWav16(dir.file("in/take" + std::to_string(i) + ".wav"), 22050,
                             i % 2 == 0 ? 2 : 1,
                             testutil::testSound(22050, i % 2 == 0 ? 2 : 1, 0.4 + 0.1 * i,
                                                 static_cast<unsigned>(i + 1)));
    }
    std::filesystem::create_directories(dir.file("serial"));
    for (int i = 0; i < kFiles; ++i) {
        const std::string name = "take" + std::to_string(i);
        ASSERT_EQ(runTool({"-i", "in/" + name + ".wav", "-o", "serial/" + name + ".wav", "-k", "4",
                           "-s", "1", "--components", "serial/" + name},
                          dir.path())
                      .status,
                  0);
    }
    for (const char* threads : {"1", "0"}) {
        SCOPED_TRACE(std::string("--threads ") + threads);
        const std::string out = std::string("batch") + threads;
        std::filesystem::create_directories(dir.file(out));
        const std::string command = "cd '" + dir.path() + "' && parallel --will-cite -j 3 '" +
                                    PLOMERT_EXE + "' --threads " + threads +
                                    " -k 4 -s 1 -i {} -o " + out + "/{/} --components " + out +
                                    "/{/.} '>' /dev/null ::: in/*.wav";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        for (int i = 0; i < kFiles; ++i) {
            const std::string name = "take" + std::to_string(i);
            SCOPED_TRACE(name);
            EXPECT_EQ(readFile(dir.file(out + "/" + name + ".wav")),
                      readFile(dir.file("serial/" + name + ".wav")));
            EXPECT_EQ(filesIn(dir.file(out + "/" + name)), filesIn(dir.file("serial/" + name)));
        }
    }
}

}  // namespace
