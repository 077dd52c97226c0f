// The files of a run, through the real executable: two outputs that are one
// file, and an output over an input of another kind, are refused before
// anything is read, with one line naming both and nothing written; the
// long options' outputs must have a folder to be written in; inputs that
// are not regular files are refused without blocking; every written file
// goes through a symbolic link, takes a name of up to 255 bytes, and a
// failure's reason follows the tool's message on standard error.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "pf_files.h"
#include "pl_clash.h"
#include "pl_planfile.h"
#include "pl_settings.h"
#include "test_run.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;
using testutil::afterBanner;
using testutil::ChildSetup;
using testutil::Outcome;
using testutil::readFile;
using testutil::TempDir;
using testutil::writeFile;

// Everything below the folder: each name with its kind and bytes (a link
// with where it points), so that a refused run can be seen to change
// nothing at all.
std::map<std::string, std::string> tree(const std::string& dir) {
    std::map<std::string, std::string> found;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::end(it); it.increment(ec)) {
        const fs::path p = it->path();
        const std::string name = fs::relative(p, dir).string();
        if (fs::is_symlink(fs::symlink_status(p)))
            found[name] = "link to " + fs::read_symlink(p).string();
        else if (fs::is_directory(p))
            found[name] = "folder";
        else if (fs::is_regular_file(p))
            found[name] = "file " + readFile(p.string());
        else
            found[name] = "other";
    }
    return found;
}

// 0.3 s of mono at 8 kHz: the least the default window analyses is 1280
// frames, and -k 2 keeps a run short.
void writeSource(const std::string& path) {
    testutil::writeWav16(path, 8000, 1, testutil::testSound(8000, 1, 0.3));
}

std::vector<std::string> plus(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// ---- Clashes -------------------------------------------------------------------

struct Clash {
    const char* name;
    std::function<void(const TempDir&)> setup;  // besides in.wav
    std::vector<std::string> args;              // after -i in.wav -k 2
    std::string message;                        // the one line
};
void PrintTo(const Clash& c, std::ostream* os) {
    *os << c.name;
}

void nothing(const TempDir&) {}
void previousOutput(const TempDir& dir) {
    writeFile(dir.file("out.wav"), "previous output");
}
void planFile(const TempDir& dir) {
    writeFile(dir.file("p.json"), "{}");
}
// A plan file of `variations` variations of in.wav, as a run writes it
// (its sound files go, in a folder of their own).
void realPlanFile(const TempDir& dir, int variations) {
    const std::string name = "p" + std::to_string(variations) + ".json";
    fs::create_directory(dir.file("made"));
    const Outcome o =
        testutil::run({"-i", "in.wav", "-k", "2", "--variations", std::to_string(variations),
                       "--plan-out", name, "-o", "made/x.wav"},
                      dir.path());
    ASSERT_EQ(o.status, 0) << o.out;
    fs::remove_all(dir.file("made"));
}

const Clash kClashes[] = {
    {"OutputAndPlanOut",
     nothing,
     {"-o", "out.wav", "--plan-out", "out.wav"},
     "Error: --plan-out out.wav is the output file (-o out.wav)."},
    {"OutputAndPicture",
     nothing,
     {"-o", "p.png", "--picture", "p.png"},
     "Error: --picture p.png is the output file (-o p.png)."},
    {"DefaultOutputAndPlanOut",
     nothing,
     {"--plan-out", "./out.wav"},
     "Error: --plan-out ./out.wav is the output file (-o ./out.wav)."},
    // A missing analysis file is saved: two outputs.
    {"AnalysisSavedAndOutput",
     nothing,
     {"--analysis", "out.wav", "-o", "out.wav"},
     "Error: --analysis out.wav is the output file (-o out.wav)."},
    // An existing one is loaded: the output would replace it.
    {"AnalysisLoadedAndOutput",
     previousOutput,
     {"--analysis", "out.wav", "-o", "out.wav"},
     "Error: -o out.wav is the analysis file to load (--analysis out.wav)."},
    {"AnalysisAndPlanOut",
     nothing,
     {"--analysis", "a.npz", "--plan-out", "a.npz"},
     "Error: --plan-out a.npz is the analysis file (--analysis a.npz)."},
    {"VariationAndPlanOut",
     nothing,
     {"-o", "o.wav", "--variations", "3", "--plan-out", "o_2.wav"},
     "Error: --plan-out o_2.wav is the output file of variation 2 (-o o.wav)."},
    {"VariationOfAPlanFileAndPlanOut",
     planFile,
     {"-o", "o.wav", "--plan", "p.json", "--plan-out", "o_7.wav"},
     "Error: --plan-out o_7.wav is the output file of variation 7 (-o o.wav)."},
    {"VariationOfARealPlanFileAndPlanOut",
     [](const TempDir& dir) { realPlanFile(dir, 3); },
     {"-o", "o.wav", "--plan", "p3.json", "--plan-out", "o_3.wav"},
     "Error: --plan-out o_3.wav is the output file of variation 3 (-o o.wav)."},
    {"ChosenVariationAndPlanOut",
     nothing,
     {"-o", "o.wav", "--variations", "3", "--variation", "2", "--plan-out", "o_2.wav"},
     "Error: --plan-out o_2.wav is the output file of variation 2 (-o o.wav)."},
    {"SummaryAndOutput",
     nothing,
     {"-o", "out.wav", "--summary", "out.wav"},
     "Error: --summary out.wav is the output file (-o out.wav)."},
    {"SummaryAndPlanOut",
     nothing,
     {"--plan-out", "s.json", "--summary", "s.json"},
     "Error: --summary s.json is the plan file (--plan-out s.json)."},
    {"SummaryAndPlan",
     planFile,
     {"--plan", "p.json", "--summary", "p.json"},
     "Error: --summary p.json is the plan file to replay (--plan p.json)."},
    {"ComponentOfTheFormatAndOutput",
     nothing,
     {"-s", "1", "--format", "flac", "-o", "component_out/comp1_chan1.flac"},
     "Error: -o component_out/comp1_chan1.flac is the same file as a component file of -s "
     "(./component_out/comp1_chan1.flac)."},
    {"InputComponentAndOutput",
     nothing,
     {"-s", "1", "-o", "component_out/comp2_chan1.wav"},
     "Error: -o component_out/comp2_chan1.wav is the same file as a component file of -s "
     "(./component_out/comp2_chan1.wav)."},
    {"OutputComponentAndPlanOut",
     nothing,
     {"-s", "1", "--components", "parts", "--plan-out", "parts/output_comp2_chan2.wav"},
     "Error: --plan-out parts/output_comp2_chan2.wav is a component file of -s "
     "(parts/output_comp2_chan2.wav)."},
    {"VariationComponentAndPlanOut",
     nothing,
     {"-s", "1", "--components", "parts", "--variations", "2", "--plan-out",
      "parts/output_comp1_chan1_2.wav"},
     "Error: --plan-out parts/output_comp1_chan1_2.wav is a component file of -s "
     "(parts/output_comp1_chan1_2.wav)."},
    {"PlanOutAndPlan",
     planFile,
     {"--plan", "p.json", "--plan-out", "p.json"},
     "Error: --plan-out p.json is the plan file to replay (--plan p.json)."},
    {"OutputAndPlan",
     planFile,
     {"--plan", "p.json", "-o", "p.json"},
     "Error: -o p.json is the plan file to replay (--plan p.json)."},
    {"PictureAndSource",
     [](const TempDir& dir) { writeSource(dir.file("in.png")); },
     {"-i", "in.png", "--picture", "in.png"},
     "Error: --picture in.png is the source (-i in.png)."},
    {"PlanOutAndTarget",
     [](const TempDir& dir) { writeSource(dir.file("t.wav")); },
     {"-p", "xsynth", "-t", "t.wav", "-c", "2", "--plan-out", "t.wav"},
     "Error: --plan-out t.wav is the target (-t t.wav)."},
    // An ignored target is still the user's sound.
    {"PlanOutAndIgnoredTarget",
     [](const TempDir& dir) { writeSource(dir.file("t.wav")); },
     {"-t", "t.wav", "--plan-out", "t.wav"},
     "Warning: target sound file will be ignored.\n"
     "Error: --plan-out t.wav is the target (-t t.wav)."},
    {"HardLink",
     [](const TempDir& dir) {
         previousOutput(dir);
         fs::create_hard_link(dir.file("out.wav"), dir.file("hard.json"));
     },
     {"-o", "out.wav", "--plan-out", "hard.json"},
     "Error: --plan-out hard.json is the same file as the output file (-o out.wav)."},
    {"SymbolicLink",
     [](const TempDir& dir) {
         writeFile(dir.file("out.png"), "previous picture");
         fs::create_symlink("out.png", dir.file("link.png"));
     },
     {"-o", "out.png", "--picture", "link.png"},
     "Error: --picture link.png is the same file as the output file (-o out.png)."},
    // A link to nothing is written through: its target is the file.
    {"DanglingLink",
     [](const TempDir& dir) { fs::create_symlink("new.json", dir.file("l.json")); },
     {"-o", "new.json", "--plan-out", "l.json"},
     "Error: --plan-out l.json is the same file as the output file (-o new.json)."},
    {"DotSlash",
     nothing,
     {"-o", "./x.wav", "--plan-out", "x.wav"},
     "Error: --plan-out x.wav is the same file as the output file (-o ./x.wav)."},
    {"DotDot",
     [](const TempDir& dir) { fs::create_directory(dir.file("d")); },
     {"-o", "d/../x.wav", "--plan-out", "x.wav"},
     "Error: --plan-out x.wav is the same file as the output file (-o d/../x.wav)."},
    {"FolderReachedTwoWays",
     [](const TempDir& dir) {
         fs::create_directory(dir.file("d"));
         fs::create_directory_symlink("d", dir.file("e"));
     },
     {"-o", "d/x.wav", "--plan-out", "e/x.wav"},
     "Error: --plan-out e/x.wav is the same file as the output file (-o d/x.wav)."},
    {"DoubleSlash",
     nothing,
     {"-o", "x.wav", "--analysis", ".//x.wav"},
     "Error: --analysis .//x.wav is the same file as the output file (-o x.wav)."},
    // A component file that is a link to the output.
    {"ComponentLinkedToTheOutput",
     [](const TempDir& dir) {
         previousOutput(dir);
         fs::create_directory(dir.file("component_out"));
         fs::create_symlink("../out.wav", dir.file("component_out/output_comp1_chan1.wav"));
     },
     {"-s", "1", "-o", "out.wav"},
     "Error: -o out.wav is the same file as a component file of -s "
     "(./component_out/output_comp1_chan1.wav)."},
};

class ClashTable : public ::testing::TestWithParam<Clash> {};

// One line, status 255, and not a byte of the folder changed (no component
// folder made, no temporary, no output).
TEST_P(ClashTable, RefusedBeforeAnythingIsRead) {
    const Clash& c = GetParam();
    TempDir dir;
    if (c.args[0] != "-i")
        writeSource(dir.file("in.wav"));
    c.setup(dir);
    const auto before = tree(dir.path());
    const std::vector<std::string> args =
        c.args[0] == "-i" ? plus(c.args, {"-k", "2"}) : plus({"-i", "in.wav", "-k", "2"}, c.args);
    const Outcome o = testutil::run(args, dir.path());
    ASSERT_FALSE(o.hung);
    EXPECT_EQ(o.status, 255);
    EXPECT_EQ(afterBanner(o.out), c.message + "\n");
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(tree(dir.path()), before);
}

INSTANTIATE_TEST_SUITE_P(Clash, ClashTable, ::testing::ValuesIn(kClashes),
                         [](const auto& p) { return std::string(p.param.name); });

// The pairs that may be one file, and those that only look alike, run to
// their end.
struct Allowed {
    const char* name;
    std::function<void(const TempDir&)> setup;
    std::vector<std::string> args;  // after -i in.wav -k 2
    std::vector<std::string> written;
};
void PrintTo(const Allowed& c, std::ostream* os) {
    *os << c.name;
}

const Allowed kAllowed[] = {
    // The base tool reads its source whole before it writes.
    {"OutputOverTheSource", nothing, {"-o", "in.wav"}, {"in.wav"}},
    {"ComponentOverTheSource",
     [](const TempDir& dir) {
         fs::create_directory(dir.file("component_out"));
         writeSource(dir.file("component_out/comp1_chan1.wav"));
     },
     {"-i", "component_out/comp1_chan1.wav", "-s", "1", "-o", "out.wav"},
     {"out.wav", "component_out/comp1_chan1.wav", "component_out/output_comp2_chan1.wav"}},
    {"OutputInTheComponentFolder",
     nothing,
     {"-s", "1", "-o", "component_out/out.wav"},
     {"component_out/out.wav", "component_out/comp2_chan1.wav"}},
    {"LastVariationAndPicture",
     nothing,
     {"-o", "o.wav", "--variations", "3", "--picture", "o_3.png"},
     {"o_1.wav", "o_3.wav", "o_3.png"}},
    {"VariationComponentAndOutput",
     nothing,
     {"-s", "1", "--components", "parts", "--variations", "2", "-o",
      "parts/output_comp1_chan1_2.wav"},
     {"parts/output_comp1_chan1_2_1.wav", "parts/output_comp1_chan1_2_2.wav",
      "parts/output_comp1_chan1_2.wav"}},
    // A single run's output components have no variation's number.
    {"ComponentOfAnotherVariationCount",
     nothing,
     {"-s", "1", "-o", "component_out/output_comp1_chan1_2.wav"},
     {"component_out/output_comp1_chan1_2.wav", "component_out/output_comp1_chan1.wav"}},
    {"ComponentBeyondK",
     nothing,
     {"-s", "1", "-o", "component_out/comp3_chan1.wav"},
     {"component_out/comp3_chan1.wav", "component_out/comp2_chan1.wav"}},
    {"PlanOutBesideThePlan", nothing, {"--plan-out", "p.json", "-o", "p.wav"}, {"p.json", "p.wav"}},
    // Only the chosen variation's file is written.
    {"OtherVariationAndPlanOut",
     nothing,
     {"-o", "o.wav", "--variations", "3", "--variation", "2", "--plan-out", "o_3.wav"},
     {"o_2.wav", "o_3.wav"}},
    // A plan file read before the run tells how many variations it holds.
    {"VariationBeyondARealPlanFile",
     [](const TempDir& dir) { realPlanFile(dir, 1); },
     {"--plan", "p1.json", "-o", "o.wav", "--plan-out", "o_3.wav"},
     {"o.wav", "o_3.wav"}},
    {"ComponentOfAnotherFormat",
     nothing,
     {"-s", "1", "--format", "flac", "-o", "component_out/comp1_chan1.wav"},
     {"component_out/comp1_chan1.wav", "component_out/comp1_chan1.flac"}},
};

class ClashAllowed : public ::testing::TestWithParam<Allowed> {};

TEST_P(ClashAllowed, RunsToItsEnd) {
    const Allowed& c = GetParam();
    TempDir dir;
    writeSource(dir.file("in.wav"));
    c.setup(dir);
    const std::vector<std::string> args =
        c.args[0] == "-i" ? plus(c.args, {"-k", "2"}) : plus({"-i", "in.wav", "-k", "2"}, c.args);
    const Outcome o = testutil::run(args, dir.path());
    EXPECT_EQ(o.status, 0) << o.out;
    for (const std::string& name : c.written)
        EXPECT_TRUE(testutil::fileExists(dir.file(name))) << name;
}

INSTANTIATE_TEST_SUITE_P(Clash, ClashAllowed, ::testing::ValuesIn(kAllowed),
                         [](const auto& p) { return std::string(p.param.name); });

// An analysis saved by one run is loaded by the next while its output goes
// elsewhere.
TEST(ClashAllowedAnalysis, LoadedWhileTheOutputDiffers) {
    TempDir dir;
    writeSource(dir.file("in.wav"));
    Outcome o = testutil::run({"-i", "in.wav", "-k", "2", "--analysis", "a.npz", "-o", "a.wav"},
                              dir.path());
    ASSERT_EQ(o.status, 0) << o.out;
    o = testutil::run({"-i", "in.wav", "-k", "2", "--analysis", "a.npz", "-o", "b.wav"},
                      dir.path());
    EXPECT_EQ(o.status, 0) << o.out;
    EXPECT_NE(o.out.find("Reading analysis file: a.npz...done."), std::string::npos) << o.out;
    EXPECT_EQ(readFile(dir.file("a.wav")), readFile(dir.file("b.wav")));
}

// ---- Where the long options' outputs go --------------------------------------

struct Unwritable {
    const char* name;
    std::function<void(const TempDir&)> setup;
    std::vector<std::string> args;  // after -i in.wav -k 2
    std::string message;
};
void PrintTo(const Unwritable& c, std::ostream* os) {
    *os << c.name;
}

const Unwritable kUnwritable[] = {
    {"PlanOutInAMissingFolder",
     nothing,
     {"--plan-out", "missing/p.json"},
     "Error: --plan-out missing/p.json cannot be written (No such file or directory)."},
    {"PictureInAMissingFolder",
     nothing,
     {"--picture", "/missing-folder/p.png"},
     "Error: --picture /missing-folder/p.png cannot be written (No such file or directory)."},
    {"AnalysisInAMissingFolder",
     nothing,
     {"--analysis", "missing/a.npz"},
     "Error: --analysis missing/a.npz cannot be written (No such file or directory)."},
    {"PictureIsAFolder",
     [](const TempDir& dir) { fs::create_directory(dir.file("d.png")); },
     {"--picture", "d.png"},
     "Error: --picture d.png cannot be written (Is a directory)."},
    {"PlanOutIsAFifo",
     [](const TempDir& dir) { ::mkfifo(dir.file("p.json").c_str(), 0600); },
     {"--plan-out", "p.json"},
     "Error: --plan-out p.json cannot be written (not a regular file)."},
    {"PlanOutUnderAFile",
     previousOutput,
     {"--plan-out", "out.wav/p.json"},
     "Error: --plan-out out.wav/p.json cannot be written (Not a directory)."},
    {"ComponentsInAMissingFolder",
     nothing,
     {"-s", "1", "--components", "missing/parts"},
     "Error: --components missing/parts cannot be written in (No such file or directory)."},
    {"ComponentsIsAFile",
     previousOutput,
     {"-s", "1", "--components", "out.wav"},
     "Error: --components out.wav cannot be written in (Not a directory)."},
    // One byte past the longest name a folder holds.
    {"PlanOutNameOf256Bytes",
     nothing,
     {"--plan-out", std::string(251, 'p') + ".json"},
     "Error: --plan-out " + std::string(251, 'p') +
         ".json cannot be written (File name too long)."},
};

class ClashUnwritable : public ::testing::TestWithParam<Unwritable> {};

TEST_P(ClashUnwritable, RefusedBeforeTheSourceIsRead) {
    const Unwritable& c = GetParam();
    TempDir dir;
    writeSource(dir.file("in.wav"));
    c.setup(dir);
    const auto before = tree(dir.path());
    const Outcome o = testutil::run(plus({"-i", "in.wav", "-k", "2"}, c.args), dir.path());
    ASSERT_FALSE(o.hung);
    EXPECT_EQ(o.status, 255);
    EXPECT_EQ(afterBanner(o.out), c.message + "\n");
    EXPECT_EQ(tree(dir.path()), before);
}

INSTANTIATE_TEST_SUITE_P(Clash, ClashUnwritable, ::testing::ValuesIn(kUnwritable),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(ClashUnwritableFolder, AFolderWeMayNotWriteIn) {
    if (::geteuid() == 0)
        GTEST_SKIP() << "root may write anywhere";
    TempDir dir;
    writeSource(dir.file("in.wav"));
    fs::create_directory(dir.file("ro"));
    fs::permissions(dir.file("ro"), fs::perms::owner_read | fs::perms::owner_exec);
    Outcome o = testutil::run({"-i", "in.wav", "-k", "2", "--plan-out", "ro/p.json"}, dir.path());
    EXPECT_EQ(o.status, 255);
    EXPECT_EQ(afterBanner(o.out),
              "Error: --plan-out ro/p.json cannot be written (Permission denied).\n");
    o = testutil::run({"-i", "in.wav", "-k", "2", "-s", "1", "--components", "ro/parts"},
                      dir.path());
    EXPECT_EQ(afterBanner(o.out),
              "Error: --components ro/parts cannot be written in (Permission denied).\n");
    fs::permissions(dir.file("ro"), fs::perms::owner_all);
    EXPECT_TRUE(fs::is_empty(dir.file("ro")));
    EXPECT_FALSE(testutil::fileExists(dir.file("out.wav")));
}

// A file we may not write is not replaced, though its folder would let
// the rename through: as a plain create, the write is refused.
TEST(ClashUnwritableFolder, AReadOnlyFileIsKept) {
    if (::geteuid() == 0)
        GTEST_SKIP() << "root may write anywhere";
    TempDir dir;
    writeSource(dir.file("in.wav"));
    for (const char* name : {"ro.wav", "ro.json"}) {
        writeFile(dir.file(name), "kept");
        fs::permissions(dir.file(name), fs::perms::owner_read);
    }
    Outcome o = testutil::run({"-i", "in.wav", "-k", "2", "--plan-out", "ro.json"}, dir.path());
    EXPECT_EQ(o.status, 255);
    EXPECT_EQ(afterBanner(o.out),
              "Error: --plan-out ro.json cannot be written (Permission denied).\n");
    o = testutil::run({"-i", "in.wav", "-k", "2", "-o", "ro.wav"}, dir.path());
    EXPECT_EQ(o.status, 255);
    const std::string tail = "Writing output to: ro.wav...Couldn't create sound file.\n";
    ASSERT_GE(o.out.size(), tail.size());
    EXPECT_EQ(o.out.substr(o.out.size() - tail.size()), tail);
    EXPECT_EQ(o.err, "plomert: ro.wav: Permission denied\n");
    EXPECT_EQ(readFile(dir.file("ro.wav")), "kept");
    EXPECT_EQ(readFile(dir.file("ro.json")), "kept");
    EXPECT_EQ(testutil::listing(dir.path()),
              (std::set<std::string>{"in.wav", "ro.json", "ro.wav"}));
}

// --components does nothing without -s, and is not looked at.
TEST(ClashUnwritableFolder, ComponentsWithoutSIsNotChecked) {
    TempDir dir;
    writeSource(dir.file("in.wav"));
    const Outcome o =
        testutil::run({"-i", "in.wav", "-k", "2", "--components", "missing/parts"}, dir.path());
    EXPECT_EQ(o.status, 0) << o.out;
}

// -o keeps the base tool's failure, message and place: after the channels,
// with the reason on standard error.
TEST(ClashUnwritableFolder, OutputFailsInItsOwnPlaceWithTheReason) {
    TempDir dir;
    writeSource(dir.file("in.wav"));
    const Outcome o =
        testutil::run({"-i", "in.wav", "-k", "2", "-o", "missing/out.wav"}, dir.path());
    EXPECT_EQ(o.status, 255);
    const std::string out = afterBanner(o.out);
    EXPECT_EQ(out.rfind("Reading source file: in.wav...done.\n---\nAnalyzing", 0), 0u) << out;
    const std::string tail =
        "---\nWriting output to: missing/out.wav...Couldn't create sound file.\n";
    ASSERT_GE(out.size(), tail.size());
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
    EXPECT_EQ(o.err, "plomert: missing/out.wav: No such file or directory\n");
}

// ---- Inputs that are not regular files ----------------------------------------

struct NotRegular {
    const char* option;
    const char* reading;  // the progress text
    const char* what;     // in the error line
};

// A FIFO without a writer would block an open() for reading for ever; the
// run must end by itself long before the deadline.
TEST(ClashInputs, FifosAreRefusedWithoutBlocking) {
    for (const NotRegular c :
         {NotRegular{"--plan", "Reading plan file", "plan file"},
          NotRegular{"--analysis", "Reading analysis file", "analysis file"}}) {
        SCOPED_TRACE(c.option);
        TempDir dir;
        writeSource(dir.file("in.wav"));
        ASSERT_EQ(::mkfifo(dir.file("f").c_str(), 0600), 0);
        ChildSetup setup;
        setup.deadline = std::chrono::seconds(60);
        const Outcome o =
            testutil::run({"-i", "in.wav", "-k", "2", c.option, "f"}, dir.path(), setup);
        ASSERT_FALSE(o.hung) << "the run waited on the FIFO";
        EXPECT_EQ(o.status, 255);
        EXPECT_EQ(afterBanner(o.out), std::string("Reading source file: in.wav...done.\n") +
                                          c.reading + ": f...Error: " + c.what +
                                          " f: it cannot be read.\n");
        EXPECT_EQ(o.err, "plomert: f: not a regular file\n");
        EXPECT_EQ(testutil::listing(dir.path()), (std::set<std::string>{"f", "in.wav"}));
    }
}

TEST(ClashInputs, AFolderOrAMissingPlanGivesItsReason) {
    TempDir dir;
    writeSource(dir.file("in.wav"));
    fs::create_directory(dir.file("d"));
    Outcome o = testutil::run({"-i", "in.wav", "-k", "2", "--plan", "d"}, dir.path());
    EXPECT_EQ(o.status, 255);
    EXPECT_EQ(o.err, "plomert: d: Is a directory\n");
    o = testutil::run({"-i", "in.wav", "-k", "2", "--plan", "none.json"}, dir.path());
    EXPECT_EQ(o.err, "plomert: none.json: No such file or directory\n");
}

// ---- Names and links -------------------------------------------------------------

// The longest name a Linux folder holds, 255 bytes, for every file a run
// writes (the temporary beside it must not be longer).
TEST(ClashNames, NamesOf255BytesAreWritten) {
    TempDir dir;
    writeSource(dir.file("in.wav"));
    const std::string sound = std::string(251, 's') + ".wav";
    const std::string plan = std::string(250, 'p') + ".json";
    const std::string analysis = std::string(251, 'a') + ".npz";
    const std::string picture = std::string(251, 'i') + ".png";
    const Outcome o = testutil::run({"-i", "in.wav", "-k", "2", "-o", sound, "--plan-out", plan,
                                     "--analysis", analysis, "--picture", picture},
                                    dir.path());
    ASSERT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_EQ(testutil::listing(dir.path()),
              (std::set<std::string>{"in.wav", sound, plan, analysis, picture}));
    EXPECT_TRUE(testutil::readWav(dir.file(sound)).ok);
}

// 256 bytes: -o fails where the base tool's writer fails, with the reason.
TEST(ClashNames, AnOutputNameOf256BytesFailsWithItsReason) {
    TempDir dir;
    writeSource(dir.file("in.wav"));
    const std::string sound = std::string(252, 's') + ".wav";
    const Outcome o = testutil::run({"-i", "in.wav", "-k", "2", "-o", sound}, dir.path());
    EXPECT_EQ(o.status, 255);
    EXPECT_NE(o.out.find("...Couldn't create sound file.\n"), std::string::npos);
    EXPECT_EQ(o.err, "plomert: " + sound + ": File name too long\n");
    EXPECT_EQ(testutil::listing(dir.path()), std::set<std::string>{"in.wav"});
}

// Every file goes through a link in its name, as -o always did: the link
// stays, the file it leads to (in another folder, relative to the link's,
// or not there yet) gets the bytes.
TEST(ClashNames, EveryFileIsWrittenThroughALink) {
    TempDir dir;
    writeSource(dir.file("in.wav"));
    fs::create_directory(dir.file("real"));
    fs::create_directory(dir.file("links"));
    for (const char* name : {"out.wav", "p.json", "p.png"})
        writeFile(dir.file(std::string("real/") + name), "old");
    for (const char* name : {"out.wav", "p.json", "p.png", "a.npz"})
        fs::create_symlink(std::string("../real/") + name, dir.file(std::string("links/") + name));
    const Outcome o =
        testutil::run({"-i", "in.wav", "-k", "2", "-o", "links/out.wav", "--plan-out",
                       "links/p.json", "--picture", "links/p.png", "--analysis", "links/a.npz"},
                      dir.path());
    ASSERT_EQ(o.status, 0) << o.out << o.err;
    for (const char* name : {"out.wav", "p.json", "p.png", "a.npz"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir.file(std::string("links/") + name))));
        const std::string bytes = readFile(dir.file(std::string("real/") + name));
        EXPECT_GT(bytes.size(), 100u);
    }
    EXPECT_TRUE(testutil::readWav(dir.file("real/out.wav")).ok);
    EXPECT_EQ(readFile(dir.file("real/p.json")).rfind("{", 0), 0u);
    EXPECT_EQ(testutil::listing(dir.file("links")),
              (std::set<std::string>{"a.npz", "out.wav", "p.json", "p.png"}));
    EXPECT_EQ(testutil::listing(dir.file("real")),
              (std::set<std::string>{"a.npz", "out.wav", "p.json", "p.png"}));
}

// ---- Plan files: a key given twice ----------------------------------------------

// A plan of two variations of one linked unit, in the shape the tool
// writes; each case gives one key twice somewhere.
std::string planText(const std::string& top, const std::string& settings, const std::string& second,
                     const std::string& plan) {
    return "{\"plomert_plan\": 1, " + top +
           "\"tool\": \"plomert 0.1\", "
           "\"source\": {\"path\": \"in.wav\", \"frames\": 22050, \"rate\": 22050.0, "
           "\"channels\": 2}, \"target\": null, "
           "\"settings\": {" +
           settings +
           "\"k\": 4, \"c\": 3, \"f\": 0.8, \"w\": 0.08, \"v\": 0.75, "
           "\"operation\": \"scr\", \"seed\": 1, \"stereo_link\": true, \"pad\": false, "
           "\"ola_normalise\": false}, "
           "\"variations\": ["
           "{\"variation\": 1, \"output\": \"o_1.wav\", \"generator\": \"process\", "
           "\"seed\": 1, \"plans\": [{\"channels\": [1, 2], \"basis\": \"source\", "
           "\"pairs\": [[1, 2], [2, 1]]}]}, "
           "{\"variation\": 2, \"output\": \"o_2.wav\", \"generator\": \"private\", " +
           second + "\"seed\": 7, \"plans\": [{\"channels\": [1, 2], " + plan +
           "\"basis\": \"source\", \"pairs\": [[3, 3]]}]}]}";
}

TEST(ClashPlanKeys, AKeyGivenTwiceIsRefusedWithItsPlace) {
    pl_PlanFile file;
    std::string why;
    const std::string plain = planText("", "", "", "");
    ASSERT_TRUE(pl_parsePlanFile(plain.data(), plain.size(), &file, &why)) << why;
    struct Case {
        std::string text;
        std::string why;
    };
    for (const Case& c : {
             Case{planText("\"tool\": \"other\", ", "", "", ""),
                  "\"tool\" is given twice in the document"},
             // The same value twice is refused too: the file is not what
             // the tool writes.
             Case{planText("", "\"k\": 4, ", "", ""), "\"k\" is given twice in settings"},
             Case{planText("", "", "\"seed\": 1, ", ""),
                  "\"seed\" is given twice in variations[1]"},
             Case{planText("", "", "", "\"basis\": \"target\", "),
                  "\"basis\" is given twice in variations[1].plans[0]"},
             // Keys are shown as JSON writes them, and shortened.
             Case{planText("\"a\\nb\": 1, \"a\\nb\": 2, ", "", "", ""),
                  "\"a\\nb\" is given twice in the document"},
             Case{planText(
                      "\"" + std::string(50, 'x') + "\": 1, \"" + std::string(50, 'x') + "\": 1, ",
                      "", "", ""),
                  "\"" + std::string(40, 'x') + "...\" is given twice in the document"},
         }) {
        EXPECT_FALSE(pl_parsePlanFile(c.text.data(), c.text.size(), &file, &why)) << c.text;
        EXPECT_EQ(why, c.why);
    }
    // Equal keys in different objects are no repetition (and a key the
    // reader does not know is passed over).
    const std::string apart = planText("\"seed\": 1, ", "", "", "");
    EXPECT_TRUE(pl_parsePlanFile(apart.data(), apart.size(), &file, &why)) << why;
}

TEST(ClashPlanKeys, ARunRefusesIt) {
    TempDir dir;
    writeSource(dir.file("in.wav"));
    ASSERT_EQ(testutil::run({"-i", "in.wav", "-k", "2", "--plan-out", "p.json"}, dir.path()).status,
              0);
    std::string plan = readFile(dir.file("p.json"));
    const size_t at = plan.find("\"k\": 2,");
    ASSERT_NE(at, std::string::npos);
    plan.insert(at, "\"k\": 2, ");
    writeFile(dir.file("twice.json"), plan);
    const Outcome o =
        testutil::run({"-i", "in.wav", "-k", "2", "--plan", "twice.json"}, dir.path());
    EXPECT_EQ(o.status, 255);
    EXPECT_EQ(afterBanner(o.out),
              "Reading source file: in.wav...done.\nReading plan file: twice.json...Error: plan "
              "file twice.json: \"k\" is given twice in settings.\n");
}

// ---- The written name of a path ------------------------------------------------

TEST(ClashPaths, OneFileHasOneWrittenName) {
    TempDir dir;
    fs::create_directory(dir.file("d"));
    fs::create_directory_symlink("d", dir.file("e"));
    writeFile(dir.file("d/x"), "x");
    fs::create_symlink("d/x", dir.file("lx"));
    fs::create_symlink("lx", dir.file("llx"));
    fs::create_symlink("missing/y", dir.file("ly"));
    fs::create_symlink("loop2", dir.file("loop1"));
    fs::create_symlink("loop1", dir.file("loop2"));
    const std::string real = fs::canonical(dir.path()).string();
    const std::string root = dir.path() + "/";
    struct Case {
        std::string path;
        std::string written;
    };
    for (const Case& c :
         {Case{root + "d/x", real + "/d/x"}, Case{root + "./d/x", real + "/d/x"},
          Case{root + "d//x", real + "/d/x"}, Case{root + "e/x", real + "/d/x"},
          Case{root + "d/../d/x", real + "/d/x"}, Case{root + "llx", real + "/d/x"},
          Case{root + "d/new", real + "/d/new"}, Case{root + "ly", real + "/missing/y"},
          Case{root + "missing/../d/x", real + "/d/x"},
          Case{root + "nope/deeper/z", real + "/nope/deeper/z"}}) {
        std::string written;
        EXPECT_EQ(pf_writtenPath(c.path.c_str(), &written), 0) << c.path;
        EXPECT_EQ(written, c.written) << c.path;
    }
    std::string written;
    EXPECT_EQ(pf_writtenPath((root + "loop1").c_str(), &written), ELOOP);
    // Hard links: two written names, one file.
    fs::create_hard_link(dir.file("d/x"), dir.file("hx"));
    EXPECT_TRUE(
        pf_sameFile(pf_identify((root + "hx").c_str()), pf_identify((root + "lx").c_str())));
    EXPECT_FALSE(
        pf_sameFile(pf_identify((root + "hx").c_str()), pf_identify((root + "d/new").c_str())));
}

}  // namespace
