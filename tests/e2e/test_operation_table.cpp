// Every row of the operation table, end to end through the executable: the
// -p value runs, prints its name, records its names in the plan and the
// analysis files, replays from its plan file, varies when it draws, and
// needs a target when it says so; and the help, the picture's title and the
// draw counts follow the row.
#include <gtest/gtest.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "pl_analysisfile.h"
#include "pl_operationTable.h"
#include "pl_plan.h"
#include "pl_runPicture.h"
#include "pl_variations.h"
#include "test_util.h"

// How gtest names a row (found by argument-dependent lookup).
static void PrintTo(const pl_OperationRow& row, std::ostream* os) {
    *os << "-p " << row.argument;
}

namespace {

using Json = nlohmann::ordered_json;
using testutil::afterBanner;
using testutil::fileExists;
using testutil::readFile;
using testutil::RunResult;
using testutil::runTool;
using testutil::TempDir;

constexpr uint32_t kRate = 22050;
constexpr int kVariations = 3;

class OperationRows : public ::testing::TestWithParam<pl_OperationRow> {};

std::string rowName(const ::testing::TestParamInfo<pl_OperationRow>& info) {
    return info.param.argument;
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

std::vector<std::string> plus(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Stereo source (channels of different notes) and a stereo target.
void writeSounds(const TempDir& dir) {
    testutil::writeWav16(dir.file("st.wav"), kRate, 2, testutil::testSound(kRate, 2, 0.6, 1));
    testutil::writeWav16(dir.file("t.wav"), kRate, 2, testutil::testSound(kRate, 2, 0.5, 3));
}

// The -t and -c a row needs: 9 target shapes for 8 source components, so
// one-to-one matching is possible.
std::vector<std::string> targetArgs(const pl_OperationRow& row) {
    if (!row.needsTarget)
        return {};
    return {"-t", "t.wav", "-c", "9"};
}

// The files a run of the row writes to -o name: one per variation when it
// draws, else name itself.
std::vector<std::string> outputNames(const pl_OperationRow& row, const std::string& stem) {
    if (!row.draws)
        return {stem + ".wav"};
    std::vector<std::string> names;
    for (int v = 1; v <= kVariations; ++v)
        names.push_back(stem + "_" + std::to_string(v) + ".wav");
    return names;
}

TEST_P(OperationRows, RunsRecordsAndReplays) {
    const pl_OperationRow& row = GetParam();
    TempDir dir;
    writeSounds(dir);
    const std::vector<std::string> args =
        plus({"-i", "st.wav", "-o", "v.wav", "-p", row.argument, "-k", "8", "-f", "0.5", "--seed",
              "5", "--variations", std::to_string(kVariations), "--plan-out", "p.json",
              "--analysis", "a.npz"},
             targetArgs(row));
    const RunResult r = runTool(args, dir.path());
    ASSERT_EQ(r.status, 0) << testutil::joinedArgs(args) << "\n" << r.out;

    // Its printed name, once per channel and rendered variation.
    const int rendered = row.draws ? kVariations : 1;
    EXPECT_EQ(count(r.out, ": " + std::string(row.printedName) + "...done.\n"),
              static_cast<size_t>(2 * rendered))
        << r.out;
    const std::string noDraws = "Warning: " + std::string(row.printedName) +
                                " draws no plan, so every variation would be the same; one file "
                                "is written.\n";
    EXPECT_EQ(count(r.out, noDraws), row.draws ? 0u : 1u) << r.out;

    // One file per variation when it draws, and they differ (8 shapes, 4
    // of them free under -f 0.5).
    const std::vector<std::string> names = outputNames(row, "v");
    for (const std::string& name : names)
        EXPECT_TRUE(fileExists(dir.file(name))) << name;
    EXPECT_EQ(fileExists(dir.file("v.wav")), !row.draws);
    if (row.draws) {
        EXPECT_NE(readFile(dir.file(names[0])), readFile(dir.file(names[1])));
    }

    // The plan file records the -p value, the analysis its analysis name.
    const Json plan = Json::parse(readFile(dir.file("p.json")));
    EXPECT_EQ(plan["settings"]["operation"], row.argument);
    EXPECT_EQ(plan["variations"].size(), static_cast<size_t>(rendered));
    EXPECT_EQ(plan["target"].is_null(), !row.needsTarget);
    const std::string archive = readFile(dir.file("a.npz"));
    const pl_ByteSource source{reinterpret_cast<const uint8_t*>(archive.data()), -1,
                               archive.size()};
    pl_AnalysisMeta meta;
    pl_RunModels models;
    std::string why;
    ASSERT_TRUE(pl_readAnalysis(source, nullptr, &meta, &models, &why)) << why;
    EXPECT_STREQ(meta.operation, row.analysisName);
    EXPECT_EQ(meta.targetChannels, row.needsTarget ? 2 : 0);

    // The plan file alone (no -p, no -t) and the saved analysis give the
    // same files: the file names the operation, variant included.
    const RunResult replay = runTool(
        {"-i", "st.wav", "-o", "r.wav", "--plan", "p.json", "--analysis", "a.npz"}, dir.path());
    ASSERT_EQ(replay.status, 0) << replay.out;
    const std::vector<std::string> replayed = outputNames(row, "r");
    for (size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(readFile(dir.file(replayed[i])), readFile(dir.file(names[i]))) << names[i];
}

// A row that needs a target refuses to run without one; any other row
// warns that a target is ignored.
TEST_P(OperationRows, TargetAsTheRowSays) {
    const pl_OperationRow& row = GetParam();
    TempDir dir;
    const std::string runsOn = "Reading source file: missing.wav...Couldn't open sound file.\n";
    const RunResult without = runTool({"-i", "missing.wav", "-p", row.argument}, dir.path());
    EXPECT_EQ(without.status, 255);
    EXPECT_EQ(afterBanner(without.out), row.needsTarget
                                            ? std::string("Error: ") + row.printedName +
                                                  " requires a target sound file (option -t).\n"
                                            : runsOn);
    const RunResult with =
        runTool({"-i", "missing.wav", "-t", "t.wav", "-p", row.argument}, dir.path());
    EXPECT_EQ(with.status, 255);
    EXPECT_EQ(afterBanner(with.out),
              row.needsTarget ? runsOn : "Warning: target sound file will be ignored.\n" + runsOn);
}

// The help lists the row under -p, its values lined up at the fifth tab.
TEST_P(OperationRows, HelpListsIt) {
    const pl_OperationRow& row = GetParam();
    TempDir dir;
    const RunResult r = runTool({"-h", "x"}, dir.path());
    const std::string tabs = std::strlen(row.argument) < 8 ? "\t\t" : "\t";
    const std::string line = "\n\t\t\t" + std::string(row.argument) + tabs + row.help;
    EXPECT_EQ(count(r.out, line + "\n") + count(r.out, line + " (default)\n"), 1u) << r.out;
}

// The picture's title: the row's label, the target and c, or f, where they
// count.
TEST_P(OperationRows, PictureTitleNamesIt) {
    const pl_OperationRow& row = GetParam();
    pl_Settings s{};
    s.soundFilePath = "dir/in.wav";
    s.targetFilePath = "dir/t.wav";
    s.myOperation = row.op;
    s.injectiveXsynth = row.injective;
    s.k = 7;
    s.kTarget = 9;
    s.constrainedScrambleFactor = 0.25;
    s.windowLength = 0.08f;
    s.overlapFactor = 0.75;
    std::string expected = "in.wav: " + std::string(row.pictureLabel);
    if (row.needsTarget)
        expected += " with t.wav, c=9";
    if (row.usesFactor)
        expected += ", f=0.25";
    EXPECT_EQ(pl_pictureTitle(s), expected + ", k=7, window 0.08 s, overlap 0.75");
}

// A row draws exactly when its builder counts draws for some k and f, and
// the variations follow the row.
TEST_P(OperationRows, DrawsAsTheRowSays) {
    const pl_OperationRow& row = GetParam();
    bool drew = false;
    for (int k : {1, 2, 7, 30})
        for (double f : {0.0, 0.5, 1.0})
            drew = drew || pl_planDraws(row.op, k, f) > 0;
    EXPECT_EQ(drew, row.draws);
    EXPECT_EQ(pl_operationDraws(row.op), row.draws);
    EXPECT_EQ(pl_planDraws(row.op, 0, 0.5), 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, OperationRows, ::testing::ValuesIn(kOperations), rowName);

// The rows as the tool shows them: the -p values and their enumerators,
// the printed names of the transcripts, the picture's labels and the names
// analysis files record (the one-to-one variant records its plain name).
TEST(OperationTable, ValuesSelectTheirEnumeratorsAndNames) {
    struct Expected {
        const char* argument;
        operation op;
        bool injective;
        const char* printedName;
        const char* pictureLabel;
        const char* analysisName;
    };
    const Expected expected[] = {
        {"scr", opScramble, false, "scramble", "scramble", "scr"},
        {"cscr", opConstrainedScramble, false, "constrained scramble", "constrained scramble",
         "cscr"},
        {"rank", opInverseRank, false, "rank", "inverse rank", "rank"},
        {"xsynth", opXsynth, false, "cross-synthesis", "cross-synthesis", "xsynth"},
        {"xsynth_inj", opXsynth, true, "cross-synthesis", "injective cross-synthesis", "xsynth"},
    };
    ASSERT_EQ(std::size(kOperations), std::size(expected));
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.argument);
        const pl_OperationRow* row = pl_findOperationRow(e.argument);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->op, e.op);
        EXPECT_EQ(row->injective, e.injective);
        EXPECT_EQ(pl_operationRow(e.op, e.injective), row);
        EXPECT_STREQ(pl_operationArgument(e.op, e.injective), e.argument);
        EXPECT_STREQ(row->printedName, e.printedName);
        EXPECT_STREQ(row->pictureLabel, e.pictureLabel);
        EXPECT_STREQ(row->analysisName, e.analysisName);
    }
    EXPECT_EQ(pl_findOperationRow("XSYNTH"), nullptr);
    EXPECT_EQ(pl_findOperationRow("xsynth_in"), nullptr);
    EXPECT_EQ(pl_findOperationRow(""), nullptr);
    // The injective flag outlives a later -p: it selects the variant only
    // for the operation that has one.
    EXPECT_STREQ(pl_operationArgument(opScramble, true), "scr");
}

}  // namespace
