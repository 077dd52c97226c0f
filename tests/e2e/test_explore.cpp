// End-to-end runs of the options that explore one analysis: seeds,
// variations, plan files, saved factorisations and linked stereo.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>

#include "pl_geometry.h"
#include "test_util.h"

namespace {

using Json = nlohmann::ordered_json;
using testutil::afterBanner;
using testutil::fileExists;
using testutil::readFile;
using testutil::readWav;
using testutil::RunResult;
using testutil::runTool;
using testutil::TempDir;

constexpr uint32_t kRate = 22050;

// The length of st.wav. The numpy test derives the expected array shapes from it, 0.6 * 22050 =
// 13230 sample frames, so both have to use this constant.
constexpr double kSeconds = 0.6;
// The length of the sources for refused runs: 0.3 * 22050 = 6615 frames, a number that the
// OtherSource message in the plan table spells out.
constexpr double kRefusedSeconds = 0.3;

// st.wav (stereo), mono.wav, t.wav (a stereo target), tm.wav (a mono one).
void writeSounds(const TempDir& dir) {
    // The targets are deliberately unequal in length to the source: 0.5 s and 0.7 s against 0.6 s.
    // The last argument differs for each call, so the files do not share one sound.
    testutil::writeWav16(dir.file("st.wav"), kRate, 2, testutil::testSound(kRate, 2, kSeconds, 1));
    testutil::writeWav16(dir.file("mono.wav"), kRate, 1, testutil::testSound(kRate, 1, 0.5, 2));
    testutil::writeWav16(dir.file("t.wav"), kRate, 2, testutil::testSound(kRate, 2, 0.5, 3));
    testutil::writeWav16(dir.file("tm.wav"), kRate, 1, testutil::testSound(kRate, 1, 0.7, 4));
}

// Works on a copy of the first list, so one base list can serve several runs in a test.
std::vector<std::string> plus(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Records a failed status without ending the test, as a function that returns a value cannot use
// ASSERT. The failure message holds the arguments and the tool's whole output.
RunResult mustRun(const TempDir& dir, const std::vector<std::string>& args) {
    RunResult r = runTool(args, dir.path());
    EXPECT_EQ(r.status, 0) << testutil::joinedArgs(args) << "\n" << r.out;
    return r;
}

// The sounds, and the plan file and analysis of a run on st.wav with -k 4,
// made once for the tables of refused files; each case copies them.
void copyRefusalBase(const TempDir& dir) {
    // The lambda runs on the first call only, and the static pointer keeps the folder until the
    // program ends. The order inside matters: st.wav is replaced by the shorter sound before the
    // run, so that p.json and a.npz belong to the file the cases will use.
    static const std::unique_ptr<TempDir> base = [] {
        auto b = std::make_unique<TempDir>();
        writeSounds(*b);
        // Shorter sources than the other tests': these runs are refused.
        testutil::writeWav16(b->file("st.wav"), kRate, 2,
                             testutil::testSound(kRate, 2, kRefusedSeconds, 1));
        testutil::writeWav16(b->file("other.wav"), kRate, 2,
                             testutil::testSound(kRate, 2, kRefusedSeconds, 7));
        mustRun(*b, {"-i", "st.wav", "-k", "4", "--plan-out", "p.json", "--analysis", "a.npz"});
        // The refused runs are checked for leaving no out.wav, which would mean nothing if the
        // copied folder brought one along.
        std::filesystem::remove(b->file("out.wav"));
        return b;
    }();
    // The base folder holds plain files only, as its run wrote no components. Each case works on
    // its own copies and may damage them.
    for (const auto& e : std::filesystem::directory_iterator(base->path()))
        std::filesystem::copy_file(e.path(), dir.file(e.path().filename().string()));
}

// The output files of a run of `variations` variations written to -o name.
std::vector<std::string> outputs(const TempDir& dir, const std::string& name, int variations) {
    // Returns the contents, not the names, so two calls can be compared as whole vectors.
    std::vector<std::string> files;
    // A single variation keeps the name as given; numbers are added only from two variations on.
    if (variations == 1)
        return {readFile(dir.file(name))};
    // The number goes before the extension: "sub/v.wav" with two variations reads sub/v_1.wav and
    // sub/v_2.wav.
    const std::string stem = name.substr(0, name.rfind('.'));
    for (int v = 1; v <= variations; ++v)
        files.push_back(readFile(dir.file(stem + "_" + std::to_string(v) + ".wav")));
    return files;
}

// The search resumes one character after each hit, so overlapping hits count as well: "aa" occurs
// twice in "aaa".
size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// ---- Seeds ----

TEST(ExploreSeed, OneIsTheDefaultAndOthersDiffer) {
    TempDir dir;
    writeSounds(dir);
    const std::vector<std::string> base = {"-i", "st.wav", "-k", "4"};
    // This run and the next write the same file name, so their outputs can be compared whole, with
    // no name to replace. The bytes read afterwards are those of the run with --seed 1.
    const RunResult plain = mustRun(dir, plus(base, {"-o", "d.wav"}));
    const RunResult one = mustRun(dir, plus(base, {"-o", "d.wav", "--seed", "1"}));
    EXPECT_EQ(one.out, plain.out) << "--seed 1 prints what the default run prints";
    const std::string d = readFile(dir.file("d.wav"));
    mustRun(dir, plus(base, {"-o", "s2.wav", "--seed", "2"}));
    // 4294967295 is 2^32 - 1, the largest 32-bit seed. It is also given in the --seed=value form,
    // so both ways of writing the option are covered.
    mustRun(dir, plus(base, {"-o", "smax.wav", "--seed=4294967295"}));
    EXPECT_NE(readFile(dir.file("s2.wav")), d);
    EXPECT_NE(readFile(dir.file("smax.wav")), d);
    EXPECT_NE(readFile(dir.file("smax.wav")), readFile(dir.file("s2.wav")));
}

// ---- Variations ----

class ExploreVariations : public ::testing::TestWithParam<const char*> {};

// Runs once for a stereo and once for a mono source. The first variation must equal a run without
// --variations, so asking for more files does not change the one a user already has.
TEST_P(ExploreVariations, FiveDistinctFilesTheFirstTheSingleRun) {
    TempDir dir;
    writeSounds(dir);
    // A path with a folder shows that the number is put into the file name while the folder part
    // stays.
    std::filesystem::create_directory(dir.file("sub"));
    const std::string source = GetParam();
    const int channels = source == "st.wav" ? 2 : 1;
    const std::vector<std::string> base = {"-i", source, "-k", "6"};
    mustRun(dir, plus(base, {"-o", "single.wav"}));
    const RunResult r = mustRun(dir, plus(base, {"-o", "sub/v.wav", "--variations", "5"}));

    // With several variations, nothing is written under the unnumbered name.
    EXPECT_FALSE(fileExists(dir.file("sub/v.wav")));
    const std::vector<std::string> files = outputs(dir, "sub/v.wav", 5);
    EXPECT_EQ(files[0], readFile(dir.file("single.wav")));
    // A set drops duplicates, so five entries mean that no two variations are equal.
    EXPECT_EQ(std::set<std::string>(files.begin(), files.end()).size(), 5u);
    for (const std::string& f : files)
        EXPECT_EQ(testutil::parseWav(f).channels, channels);
    // Each variation prints its operation line once per channel but its writing line once, since
    // both channels go into one file.
    for (int v = 1; v <= 5; ++v) {
        const std::string n = std::to_string(v);
        EXPECT_EQ(count(r.out, "Performing operation (variation " + n + "): scramble...done.\n"),
                  static_cast<size_t>(channels));
        EXPECT_EQ(count(r.out, "Writing output to: sub/v_" + n + ".wav...done.\n"), 1u);
    }
    // The analysis runs once per channel, not once per variation: two lines for stereo, although
    // five files were written.
    EXPECT_EQ(count(r.out, "Analyzing source sound"), static_cast<size_t>(channels));
}

// The lambda gives the cases readable names. It cannot return the file names, as googletest allows
// no dot in a test name.
INSTANTIATE_TEST_SUITE_P(Explore, ExploreVariations, ::testing::Values("st.wav", "mono.wav"),
                         [](const auto& p) {
                             return std::string(p.param) == "st.wav" ? "Stereo" : "Mono";
                         });

TEST(ExploreVariationsComponents, InputsOnceOutputsPerVariation) {
    TempDir dir;
    writeSounds(dir);
    mustRun(dir, {"-i", "st.wav", "-k", "2", "-s", "1", "-o", "single.wav"});
    std::map<std::string, std::string> single;
    // Keeps the single run's components by file name, for comparison after the folder is gone.
    for (const auto& e : std::filesystem::directory_iterator(dir.file("component_out")))
        single[e.path().filename().string()] = readFile(e.path().string());
    // Removed so that the listing below shows the files of the second run alone.
    std::filesystem::remove_all(dir.file("component_out"));

    mustRun(dir, {"-i", "st.wav", "-k", "2", "-s", "1", "-o", "v.wav", "--variations", "2"});
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.file("component_out")))
        names.insert(e.path().filename().string());
    std::set<std::string> expected;
    // Two components in two channels give four inputs, which do not depend on the variation and
    // keep their plain names, and four outputs in two variations each: twelve names in all.
    for (const char* comp : {"1", "2"}) {
        for (const char* chan : {"1", "2"}) {
            const std::string in = std::string("comp") + comp + "_chan" + chan + ".wav";
            expected.insert(in);
            EXPECT_EQ(readFile(dir.file("component_out/" + in)), single[in]) << in;
            const std::string out = std::string("output_comp") + comp + "_chan" + chan;
            expected.insert(out + "_1.wav");
            expected.insert(out + "_2.wav");
            // The first variation's output component equals the unnumbered one of the single run.
            // A name missing from the map would yield an empty string and so fail the comparison.
            EXPECT_EQ(readFile(dir.file("component_out/" + out + "_1.wav")), single[out + ".wav"])
                << out;
        }
    }
    // Comparing whole sets also catches a file that should not be there, such as a numbered input.
    EXPECT_EQ(names, expected);
}

TEST(ExploreVariationsComponents, OperationsWithoutDrawsWarnAndWriteOneFile) {
    TempDir dir;
    writeSounds(dir);
    struct Case {
        std::vector<std::string> args;
        std::string word;
    };
    // The second field is the operation's name as the warning prints it, which need not be the
    // word given to -p.
    const Case cases[] = {
        {{"-p", "rank"}, "rank"},
        {{"-p", "xsynth", "-t", "t.wav", "-c", "3"}, "cross-synthesis"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        const std::vector<std::string> base = plus({"-i", "st.wav", "-k", "3"}, c.args);
        const RunResult single = mustRun(dir, plus(base, {"-o", "one.wav"}));
        const RunResult r = mustRun(dir, plus(base, {"-o", "v.wav", "--variations", "4"}));
        const std::string warning = "Warning: " + c.word +
                                    " draws no plan, so every variation would be the same; one "
                                    "file is written.\n";
        // The four requested variations shrink to one file, which keeps the plain name, has the
        // bytes of an ordinary run and comes with a single warning.
        EXPECT_EQ(count(r.out, warning), 1u) << r.out;
        EXPECT_EQ(readFile(dir.file("v.wav")), readFile(dir.file("one.wav")));
        EXPECT_FALSE(fileExists(dir.file("v_1.wav")));
    }
}

// ---- Plan files ----

struct ReplayCase {
    const char* name;
    // Has to start with -i and the source file, because the test compares the path stored in the
    // plan with args[1].
    std::vector<std::string> args;
    // Has to agree with --variations in args, or be 1 without it: it decides which files are
    // compared and how many variations the plan must hold.
    int variations;
};

class ExplorePlanReplay : public ::testing::TestWithParam<ReplayCase> {};

// Writes a plan in one run and renders from it in a second with the same options. Equal bytes show
// that the plan file holds all that the random draws decided.
TEST_P(ExplorePlanReplay, PlanFileReproducesTheBytes) {
    const ReplayCase& c = GetParam();
    TempDir dir;
    writeSounds(dir);
    mustRun(dir, plus(c.args, {"-o", "a.wav", "--plan-out", "p.json"}));
    // The replay takes the seed from the file: no --seed here.
    std::vector<std::string> replay;
    // Drops --seed together with its value: the inner increment skips the option, the loop's own
    // the number. From "-k 3 --seed 7 --variations 2" the replay keeps "-k 3 --variations 2".
    for (size_t i = 0; i < c.args.size(); ++i) {
        if (c.args[i] == "--seed")
            ++i;
        else
            replay.push_back(c.args[i]);
    }
    const RunResult r = mustRun(dir, plus(replay, {"-o", "b.wav", "--plan", "p.json"}));
    // Confirms that the plan was really read; a replay that ignored it could still give equal
    // bytes at the default seed.
    EXPECT_NE(r.out.find("Reading plan file: p.json...done.\n"), std::string::npos) << r.out;
    EXPECT_EQ(outputs(dir, "b.wav", c.variations), outputs(dir, "a.wav", c.variations));

    const Json plan = Json::parse(readFile(dir.file("p.json")));
    EXPECT_EQ(plan["variations"].size(), static_cast<size_t>(c.variations));
    EXPECT_EQ(plan["tool"], "plomert 0.1");
    // The plan names its source the way the command line did, relative to the run's folder.
    EXPECT_EQ(plan["source"]["path"], c.args[1]);
}

INSTANTIATE_TEST_SUITE_P(
    Explore, ExplorePlanReplay,
    ::testing::Values(
        ReplayCase{"ScrambleStereo", {"-i", "st.wav", "-k", "4"}, 1},
        ReplayCase{"ScrambleVariations", {"-i", "st.wav", "-k", "4", "--variations", "3"}, 3},
        ReplayCase{"Seeded", {"-i", "st.wav", "-k", "3", "--seed", "7", "--variations", "2"}, 2},
        ReplayCase{"ConstrainedMono",
                   {"-i", "mono.wav", "-p", "cscr", "-f", "0.5", "-k", "5", "--variations", "2"},
                   2},
        ReplayCase{"RankStereo", {"-i", "st.wav", "-p", "rank", "-k", "4"}, 1},
        ReplayCase{"CrossSynthesis",
                   {"-i", "st.wav", "-p", "xsynth", "-t", "t.wav", "-k", "4", "-c", "3"},
                   1},
        ReplayCase{"InjectiveMonoTarget",
                   {"-i", "st.wav", "-p", "xsynth_inj", "-t", "tm.wav", "-k", "3", "-c", "4"},
                   1},
        ReplayCase{"Linked", {"-i", "st.wav", "--stereo-link", "-k", "4", "--variations", "2"}, 2},
        ReplayCase{"PaddedNormalised",
                   {"-i", "st.wav", "-k", "4", "--pad", "--ola-normalise", "--variations", "2"},
                   2},
        // The first run saves the analysis, the replay loads it.
        ReplayCase{"LoadedAnalysis",
                   {"-i", "st.wav", "-k", "4", "--analysis", "a.npz", "--variations", "2"},
                   2},
        ReplayCase{
            "LinkedConstrained", {"-i", "st.wav", "--stereo-link", "-p", "cscr", "-k", "4"}, 1},
        ReplayCase{
            "LinkedCrossSynthesis",
            {"-i", "st.wav", "--stereo-link", "-p", "xsynth", "-t", "t.wav", "-k", "4", "-c", "3"},
            1}),
    [](const auto& p) { return std::string(p.param.name); });

// Cuts a plan down to one pair per channel and renders it. The result must be the very component
// that a full run exports for that pair, so a plan can be edited by hand with a predictable
// outcome.
TEST(ExplorePlanEdit, OneEntryEqualsItsExportedComponent) {
    TempDir dir;
    writeSounds(dir);
    // Writes the components and the plan from one run, so the numbering of the pairs and of the
    // files belongs together.
    mustRun(dir, {"-i", "st.wav", "-k", "4", "-s", "1", "--plan-out", "p.json"});
    Json plan = Json::parse(readFile(dir.file("p.json")));
    // Entry 3 of each channel's plan alone.
    for (Json& p : plan["variations"][0]["plans"])
        p["pairs"] = Json::array({p["pairs"][2]});
    testutil::writeFile(dir.file("e.json"), plan.dump());
    mustRun(dir, {"-i", "st.wav", "-k", "4", "--plan", "e.json", "-o", "e.wav"});

    const std::vector<int16_t> both = readWav(dir.file("e.wav")).samples;
    for (int c = 0; c < 2; ++c) {
        const std::vector<int16_t> component =
            readWav(dir.file("component_out/output_comp3_chan" + std::to_string(c + 1) + ".wav"))
                .samples;
        // The component file has one channel and the output two, so the output holds twice as many
        // samples. The check also ends the test before files of unrelated lengths are compared.
        ASSERT_EQ(component.size() * 2, both.size());
        std::vector<int16_t> channel;
        // Picks one channel out of the interleaved samples: c = 0 takes the even indices, c = 1
        // the odd ones.
        for (size_t i = c; i < both.size(); i += 2)
            channel.push_back(both[i]);
        // Neither file reached full scale, so neither was scaled down.
        EXPECT_LT(*std::max_element(channel.begin(), channel.end()), 32000);
        EXPECT_EQ(channel, component) << "channel " << c + 1;
    }
}

// A case spoils the plan file in one of two ways, or leaves it intact. With both edit and text
// null, the file is good and the refusal comes from the options in extra.
struct RefusedPlan {
    const char* name;
    void (*edit)(Json& plan);  // null: the text below replaces the file
    const char* text;
    // Appended to a command line that already has -i, -k 4, -s 1, --plan and --plan-out.
    std::vector<std::string> extra;
    // The part between "plan file p.json: " and the full stop; the test adds both.
    std::string message;
};

// googletest finds this function by the argument's type and prints the case's name with it.
// Without it a failure would show the struct as raw bytes.
void PrintTo(const RefusedPlan& c, std::ostream* os) {
    *os << c.name;
}

// Messages on the layout quote the JSON path, counted from 0, while those on the run's limits name
// variation and channel, counted from 1: plans[1] is channel 2. Component numbers are checked
// twice, against 1-1000 while reading and against the run's k, so 0 and 5 give different messages.
// The byte of a syntax error also counts from 1: the first text has 19 bytes, and the error is
// reported at byte 20, just past its end.
const RefusedPlan kRefusedPlans[] = {
    {"MalformedJson", nullptr, "{\"plomert_plan\": 1,", {}, "malformed JSON at byte 20"},
    {"NotAnObject", nullptr, "[1, 2]", {}, "not a plan file (the document is not an object)"},
    {"Empty", nullptr, "", {}, "malformed JSON at byte 1"},
    {"DeepNesting",
     nullptr,
     "[[[[[[[[[[[[1]]]]]]]]]]]]",
     {},
     "JSON nested deeper than any plan file"},
    {"OtherFormat",
     [](Json& p) { p["plomert_plan"] = 2; },
     nullptr,
     {},
     "a plan file of format 2, not 1"},
    {"BasisOutOfRange",
     [](Json& p) { p["variations"][0]["plans"][1]["pairs"][0][0] = 5; },
     nullptr,
     {},
     "variation 1, channel 2: basis 5 is out of 1-4"},
    {"EnvelopeOutOfRange",
     [](Json& p) { p["variations"][0]["plans"][0]["pairs"][3][1] = 9; },
     nullptr,
     {},
     "variation 1, channel 1: envelope 9 is out of 1-4"},
    {"ComponentZero",
     [](Json& p) { p["variations"][0]["plans"][0]["pairs"][0][1] = 0; },
     nullptr,
     {},
     "variations[0].plans[0].pairs holds a component number out of 1-1000"},
    {"NotAPair",
     [](Json& p) { p["variations"][0]["plans"][0]["pairs"][0] = Json::array({1}); },
     nullptr,
     {},
     "variations[0].plans[0].pairs holds something other than pairs of whole numbers"},
    {"TargetBasisWithoutTarget",
     [](Json& p) { p["variations"][0]["plans"][0]["basis"] = "target"; },
     nullptr,
     {},
     "variation 1, channel 1 uses the target's shapes, but there is no target (-t)"},
    {"ChannelCount",
     [](Json& p) {
         // Changes the channel count and removes a plan, so the file agrees with itself and only
         // the source contradicts it. The next case removes the plan alone and gets another
         // message.
         p["source"]["channels"] = 1;
         p["variations"][0]["plans"].erase(1);
     },
     nullptr,
     {},
     "made for 1 channel(s), the source has 2"},
    {"OnePlanMissing",
     [](Json& p) { p["variations"][0]["plans"].erase(1); },
     nullptr,
     {},
     "variation 1 holds 1 plan(s), this run needs 2"},
    {"OtherK",
     [](Json& p) { p["settings"]["k"] = 5; },
     nullptr,
     {},
     "made with k=5, this run has k=4"},
    {"OtherOperation",
     [](Json& p) { p["settings"]["operation"] = "rank"; },
     nullptr,
     {"-p", "scr"},
     "made with -p rank, this run has -p scr"},
    {"OtherWindow", nullptr, nullptr, {"-w", "0.04"}, "made with -w 0.08, this run has -w 0.04"},
    {"OtherSource",
     [](Json& p) { p["source"]["frames"] = 1000; },
     nullptr,
     {},
     "made for a source of 1000 frames at 22050 Hz, this one has 6615 at 22050 Hz"},
    {"MissingSetting",
     [](Json& p) { p["settings"].erase("k"); },
     nullptr,
     {},
     "settings.k is missing"},
    {"OtherSeed", nullptr, nullptr, {"--seed", "5"}, "made with --seed 1, this run has --seed 5"},
    {"OtherVariationCount",
     nullptr,
     nullptr,
     {"--variations", "2"},
     "it holds 1 variation(s), --variations asks for 2"},
    {"Linked", nullptr, nullptr, {"--stereo-link"}, "made without --stereo-link, this run has it"},
    {"Padded", nullptr, nullptr, {"--pad"}, "made without --pad, this run has it"},
};

class ExplorePlanRefused : public ::testing::TestWithParam<RefusedPlan> {};

// A plan that does not fit must stop the run before it does any work. The transcript ends with the
// error on the line that names the plan, with no line of an analysis.
TEST_P(ExplorePlanRefused, OneLineAndNothingWritten) {
    const RefusedPlan& c = GetParam();
    TempDir dir;
    copyRefusalBase(dir);
    // A given text replaces the file and wins over an edit. Texts are needed for documents that
    // are not valid JSON, which an edit of the parsed plan could not produce.
    if (c.text != nullptr) {
        testutil::writeFile(dir.file("p.json"), c.text);
    } else if (c.edit != nullptr) {
        Json plan = Json::parse(readFile(dir.file("p.json")));
        c.edit(plan);
        testutil::writeFile(dir.file("p.json"), plan.dump(2));
    }
    // Asks for components and a second plan file as well, so that each kind of output had a chance
    // to appear and its absence below means something.
    const RunResult r = runTool(
        plus({"-i", "st.wav", "-k", "4", "-s", "1", "--plan", "p.json", "--plan-out", "q.json"},
             c.extra),
        dir.path());
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(afterBanner(r.out),
              "Reading source file: st.wav...done.\n"
              "Reading plan file: p.json...Error: plan file p.json: " +
                  c.message + ".\n");
    EXPECT_FALSE(fileExists(dir.file("out.wav")));
    EXPECT_FALSE(fileExists(dir.file("q.json")));
    EXPECT_FALSE(fileExists(dir.file("component_out")));
}

INSTANTIATE_TEST_SUITE_P(Explore, ExplorePlanRefused, ::testing::ValuesIn(kRefusedPlans),
                         [](const auto& p) { return std::string(p.param.name); });

// A file that does not exist gets the same form of message, and the same status, as one with wrong
// contents.
TEST(ExplorePlanRefusedFile, MissingFile) {
    TempDir dir;
    copyRefusalBase(dir);
    const RunResult r = runTool({"-i", "st.wav", "--plan", "none.json"}, dir.path());
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(afterBanner(r.out),
              "Reading source file: st.wav...done.\n"
              "Reading plan file: none.json...Error: plan file none.json: it "
              "cannot be read.\n");
    EXPECT_FALSE(fileExists(dir.file("out.wav")));
}

// ---- Saved factorisations ----

struct SavedCase {
    const char* name;
    std::vector<std::string> args;
    // Has to match --variations in args, as outputs() reads that many files.
    int variations;
};

class ExploreAnalysisFile : public ::testing::TestWithParam<SavedCase> {};

// Three runs with the same options: without the file, one that writes it and one that reads it.
// All three must give the same sound, so neither saving nor loading changes a value.
TEST_P(ExploreAnalysisFile, SaveThenLoadGivesTheSameBytesWithoutAnalysing) {
    const SavedCase& c = GetParam();
    TempDir dir;
    writeSounds(dir);
    mustRun(dir, plus(c.args, {"-o", "plain.wav"}));
    // The option serves both ways: the archive does not exist yet, so this run analyses and writes
    // it, and the later run with the same option finds it and loads it.
    const RunResult save = mustRun(dir, plus(c.args, {"-o", "a.wav", "--analysis", "a.npz"}));
    EXPECT_EQ(count(save.out, "---\nWriting analysis to: a.npz...done.\n"), 1u) << save.out;
    // Kept to show that the loading run does not write the archive again.
    const std::string archive = readFile(dir.file("a.npz"));
    const RunResult load = mustRun(dir, plus(c.args, {"-o", "b.wav", "--analysis", "a.npz"}));
    EXPECT_EQ(count(load.out, "Reading analysis file: a.npz...done.\n"), 1u) << load.out;
    // No analysis line at all, for the source or for the target: both come from the archive.
    EXPECT_EQ(count(load.out, "Analyzing"), 0u) << load.out;
    EXPECT_EQ(count(load.out, "Writing analysis"), 0u) << load.out;
    EXPECT_EQ(readFile(dir.file("a.npz")), archive) << "a loading run leaves the file alone";
    EXPECT_EQ(outputs(dir, "a.wav", c.variations), outputs(dir, "plain.wav", c.variations));
    EXPECT_EQ(outputs(dir, "b.wav", c.variations), outputs(dir, "a.wav", c.variations));
}

INSTANTIATE_TEST_SUITE_P(
    Explore, ExploreAnalysisFile,
    ::testing::Values(
        SavedCase{"Stereo", {"-i", "st.wav", "-k", "4"}, 1},
        SavedCase{"MonoConstrainedVariations",
                  {"-i", "mono.wav", "-p", "cscr", "-k", "5", "--variations", "3"},
                  3},
        SavedCase{
            "CrossSynthesisSeeded",
            {"-i", "st.wav", "-p", "xsynth", "-t", "t.wav", "-k", "4", "-c", "3", "--seed", "9"},
            1},
        SavedCase{"Linked", {"-i", "st.wav", "--stereo-link", "-k", "4", "--variations", "2"}, 2},
        SavedCase{"PaddedCrossSynthesis",
                  {"-i", "st.wav", "--pad", "-p", "xsynth", "-t", "tm.wav", "-k", "3", "-c", "2"},
                  1},
        SavedCase{
            "LinkedMonoTarget",
            {"-i", "st.wav", "--stereo-link", "-p", "xsynth", "-t", "tm.wav", "-k", "4", "-c", "3"},
            1}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(ExploreAnalysisReuse, MonoAnalysisServesEveryOperation) {
    TempDir dir;
    writeSounds(dir);
    // This run uses the default operation. Its archive has to serve the others too, as the factors
    // of a source do not depend on what is done with them afterwards.
    mustRun(dir, {"-i", "mono.wav", "-k", "4", "--analysis", "m.npz"});
    for (const char* op : {"rank", "cscr", "scr"}) {
        SCOPED_TRACE(op);
        mustRun(dir, {"-i", "mono.wav", "-k", "4", "-p", op, "-o", "plain.wav"});
        const RunResult r = mustRun(
            dir, {"-i", "mono.wav", "-k", "4", "-p", op, "-o", "load.wav", "--analysis", "m.npz"});
        // Equal bytes alone would not prove that the archive was used, since a fresh analysis
        // gives them too; the missing line does.
        EXPECT_EQ(count(r.out, "Analyzing"), 0u);
        EXPECT_EQ(readFile(dir.file("load.wav")), readFile(dir.file("plain.wav")));
    }
}

struct RefusedArchive {
    const char* name;
    // The first entry has to be the source file, as the test builds the expected reading line from
    // args[0].
    std::vector<std::string> args;  // the loading run's, after -i
    // Null leaves the archive intact, so that the refusal comes from the options or the source.
    void (*damage)(const TempDir& dir);
    std::string message;
};

void PrintTo(const RefusedArchive& c, std::ostream* os) {
    *os << c.name;
}

// A ZIP archive keeps its directory and end record at the end of the file, so the first half alone
// cannot be opened.
void truncateArchive(const TempDir& dir) {
    const std::string bytes = readFile(dir.file("a.npz"));
    testutil::writeFile(dir.file("a.npz"), bytes.substr(0, bytes.size() / 2));
}

// Flips one bit and keeps the length, so the archive's structure still reads well and only the
// checksum can tell. The table expects the byte in the middle to lie in H_1; other sizes of the
// arrays, through the sound's length, the window or -k, could move it into another entry.
void flipValueByte(const TempDir& dir) {
    std::string bytes = readFile(dir.file("a.npz"));
    bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x10);
    testutil::writeFile(dir.file("a.npz"), bytes);
}

// Each case differs from the saved run in one respect. other.wav has the rate, channels and length
// of st.wav, so only its samples can give it away; mono.wav already fails at the channel count. A
// smaller k is refused like a larger one, and nothing is cut down to fit.
const RefusedArchive kRefusedArchives[] = {
    {"OtherSamples",
     {"other.wav", "-k", "4"},
     nullptr,
     "made from another source (its samples differ)"},
    {"OtherLength",
     {"mono.wav", "-k", "4"},
     nullptr,
     "made from a source of 2 channel(s), this one has 1"},
    {"OtherK", {"st.wav", "-k", "5"}, nullptr, "made with -k 4, this run has -k 5"},
    {"FewerK", {"st.wav", "-k", "3"}, nullptr, "made with -k 4, this run has -k 3"},
    {"OtherWindow",
     {"st.wav", "-k", "4", "-w", "0.04"},
     nullptr,
     "made with -w 0.08, this run has -w 0.04"},
    {"OtherOverlap",
     {"st.wav", "-k", "4", "-v", "0.5"},
     nullptr,
     "made with -v 0.75, this run has -v 0.5"},
    {"Linked",
     {"st.wav", "-k", "4", "--stereo-link"},
     nullptr,
     "made without --stereo-link, this run has it"},
    {"Padded", {"st.wav", "-k", "4", "--pad"}, nullptr, "made without --pad, this run has it"},
    {"WithTarget",
     {"st.wav", "-k", "4", "-p", "xsynth", "-t", "t.wav"},
     nullptr,
     "the analysis has no target"},
    {"Truncated",
     {"st.wav", "-k", "4"},
     truncateArchive,
     "not a ZIP archive (no end record where it belongs)"},
    {"FlippedByte", {"st.wav", "-k", "4"}, flipValueByte, "a checksum that does not match (H_1)"},
    {"Empty",
     {"st.wav", "-k", "4"},
     [](const TempDir& dir) { testutil::writeFile(dir.file("a.npz"), ""); },
     "not a ZIP archive (no end record where it belongs)"},
    {"Folder",
     {"st.wav", "-k", "4"},
     [](const TempDir& dir) {
         // The file has to go first, as a folder cannot be created under a name that a file holds.
         std::filesystem::remove(dir.file("a.npz"));
         std::filesystem::create_directory(dir.file("a.npz"));
     },
     "it cannot be read"},
};

class ExploreAnalysisRefused : public ::testing::TestWithParam<RefusedArchive> {};

// A refused archive must stop the run without being replaced by a new analysis, although the same
// option writes the file when it is missing.
TEST_P(ExploreAnalysisRefused, OneLineAndNothingWritten) {
    const RefusedArchive& c = GetParam();
    TempDir dir;
    copyRefusalBase(dir);
    if (c.damage != nullptr)
        c.damage(dir);
    // Determined after the damage was done. A folder has no bytes to compare, so the check at the
    // end is left out for it.
    const bool folder = std::filesystem::is_directory(dir.file("a.npz"));
    const std::string before = folder ? "" : readFile(dir.file("a.npz"));
    const RunResult r =
        runTool(plus(plus({"-i"}, c.args), {"-s", "1", "--analysis", "a.npz", "--plan-out", "q"}),
                dir.path());
    EXPECT_EQ(r.status, 255);
    std::string expected = "Reading source file: " + c.args[0] + "...done.\n";
    // The target is read before the analysis file, so a run with -t prints one more finished line
    // ahead of the error.
    if (std::find(c.args.begin(), c.args.end(), "-t") != c.args.end())
        expected += "Reading target file: t.wav...done.\n";
    expected += "Reading analysis file: a.npz...Error: analysis file a.npz: " + c.message + ".\n";
    EXPECT_EQ(afterBanner(r.out), expected);
    EXPECT_FALSE(fileExists(dir.file("out.wav")));
    EXPECT_FALSE(fileExists(dir.file("q")));
    EXPECT_FALSE(fileExists(dir.file("component_out")));
    if (!folder) {
        // The user's archive, even a damaged one, keeps its bytes.
        EXPECT_EQ(readFile(dir.file("a.npz")), before);
    }
}

INSTANTIATE_TEST_SUITE_P(Explore, ExploreAnalysisRefused, ::testing::ValuesIn(kRefusedArchives),
                         [](const auto& p) { return std::string(p.param.name); });

// A Python that imports numpy, or empty.
std::string numpyPython() {
    // Tries the fixed system path before whatever python3 the PATH finds, and returns the first
    // one that can import numpy. The exit status of the import decides, and its messages are
    // discarded.
    for (const char* python : {"/usr/bin/python3", "python3"}) {
        const std::string command = std::string(python) + " -c 'import numpy' >/dev/null 2>&1";
        if (std::system(command.c_str()) == 0)
            return python;
    }
    return std::string();
}

// Returns what the command writes to standard output. A command that cannot be started gives an
// empty string, and its exit status is not reported, so a caller has to judge by the text.
std::string commandOutput(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return out;
    char buffer[512];
    // fgets returns at most 511 characters at a time, so a longer line arrives in pieces that are
    // joined here.
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr)
        out += buffer;
    pclose(pipe);
    return out;
}

TEST(ExploreAnalysisNumpy, NumpyLoadsTheArchiveAndItsArraysLoadBack) {
    const std::string python = numpyPython();
    // A machine without numpy skips the test instead of failing it.
    if (python.empty())
        GTEST_SKIP() << "no Python with numpy (python3-numpy)";
    TempDir dir;
    writeSounds(dir);
    const std::vector<std::string> args = {"-i",    "st.wav", "-p", "xsynth", "-t",
                                           "t.wav", "-k",     "4",  "-c",     "3"};
    mustRun(dir, plus(args, {"-o", "a.wav", "--analysis", "a.npz"}));
    const std::string script = dir.file("show.py");
    // The script prints name, type and shape of each array and then the settings in meta. It saves
    // the arrays twice: once unchanged, and once with the columns of W_1 in reverse order. Loading
    // with allow_pickle=False shows that the archive holds plain arrays and no Python objects.
    testutil::writeFile(
        script,
        "import sys, numpy as np\n"
        "a = np.load(sys.argv[1], allow_pickle=False)\n"
        "for n in a.files:\n"
        "    print(n, a[n].dtype.str if n != 'meta' else 'record', a[n].shape)\n"
        "m = a['meta']\n"
        "print(int(m['k']), int(m['c']), int(m['channels']), int(m['frames']),\n"
        "      int(m['fft_size']), int(m['seed']), m['operation'].item().decode())\n"
        "d = {n: a[n] for n in a.files}\n"
        "np.savez(sys.argv[2], **d)\n"
        "d['W_1'] = d['W_1'][:, ::-1].copy()\n"
        "np.savez(sys.argv[3], **d)\n");
    // The order follows sys.argv in the script: the archive to read, the unchanged copy, the
    // edited copy.
    const std::string shown = commandOutput(python + " " + script + " " + dir.file("a.npz") + " " +
                                            dir.file("resaved.npz") + " " + dir.file("edited.npz"));
    // The run gives neither -w nor -v, so the defaults of 0.08 s and 0.75 are passed here. Length
    // and rate are those of st.wav; a change to either has to reach this call.
    const pl_Geometry g =
        pl_computeGeometry(0.08f, 0.75, kRate, static_cast<int>(kRate * kSeconds));
    const std::string bins = std::to_string(g.numBins);
    // "<f8" is numpy's name for little-endian 64-bit floats. W has one column per component and H
    // one row, so the source has 4 and the target, from -c 3, has 3. The target is stored by its W
    // alone. In the last line, frames means analysis frames, not samples.
    EXPECT_EQ(shown,
              "meta record ()\n"
              "W_1 <f8 (" +
                  bins +
                  ", 4)\n"
                  "H_1 <f8 (4, " +
                  std::to_string(g.numFrames) +
                  ")\n"
                  "W_2 <f8 (" +
                  bins +
                  ", 4)\n"
                  "H_2 <f8 (4, " +
                  std::to_string(g.numFrames) +
                  ")\n"
                  "targetW_1 <f8 (" +
                  bins +
                  ", 3)\n"
                  "targetW_2 <f8 (" +
                  bins +
                  ", 3)\n"
                  "4 3 2 " +
                  std::to_string(g.numFrames) + " " + std::to_string(g.FFTSize) + " 1 xsynth\n");

    // numpy's own archive of the same arrays loads and renders the same;
    // an edited one renders otherwise, so the loaded values are what count.
    mustRun(dir, plus(args, {"-o", "re.wav", "--analysis", "resaved.npz"}));
    EXPECT_EQ(readFile(dir.file("re.wav")), readFile(dir.file("a.wav")));
    const RunResult edited = mustRun(dir, plus(args, {"-o", "ed.wav", "--analysis", "edited.npz"}));
    EXPECT_EQ(count(edited.out, "Analyzing"), 0u);
    // The columns of W_1 no longer belong to the rows of H_1, which has to be audible in the
    // result. Together with the missing analysis line, this shows that the render uses the loaded
    // numbers.
    EXPECT_NE(readFile(dir.file("ed.wav")), readFile(dir.file("a.wav")));
}

// ---- Linked stereo ----

// Speech-like harmonics on a varying pitch with a syllable envelope, mostly
// left, and a decaying chord, mostly right.
void writePannedMix(const std::string& path, double seconds) {
    const size_t n = static_cast<size_t>(seconds * kRate);
    std::vector<double> left(n), right(n);
    double phase = 0.0;
    double peak = 0.0;
    for (size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / kRate;
        // Adds up the phase step by step, so the pitch can swing between 120 and 160 Hz without
        // jumps in the wave. Computing it as frequency times t would distort the pitch as t grows.
        phase += 2.0 * M_PI * (140.0 + 20.0 * std::sin(2.0 * M_PI * 1.3 * t)) / kRate;
        double voice = 0.0;
        // Eleven harmonics, each weaker in proportion to its number. The highest reaches 11 * 160
        // = 1760 Hz, far below half the sampling rate.
        for (int h = 1; h < 12; ++h)
            voice += std::sin(h * phase) / h;
        // Three swells a second between 0 and 1; squaring makes the gaps between them longer.
        voice *= std::pow(0.5 + 0.5 * std::sin(2.0 * M_PI * 3.0 * t), 2.0);
        double chord = 0.0;
        for (double f : {261.6, 329.6, 392.0})
            chord += std::sin(2.0 * M_PI * f * t) / 3.0;
        // Falls from 1 to about 0.22 within a second and then starts again, as fmod restarts the
        // time at each full second.
        chord *= std::exp(-1.5 * std::fmod(t, 1.0));
        // Both parts are in both channels, in opposite proportions. The channels are therefore
        // partly correlated, which is what the linked analysis has to preserve.
        left[i] = 0.9 * voice + 0.35 * chord;
        right[i] = 0.35 * voice + 0.9 * chord;
        // One peak for both channels: scaling each by its own would change the balance of the mix.
        peak = std::max({peak, std::fabs(left[i]), std::fabs(right[i])});
    }
    std::vector<int16_t> samples(2 * n);
    for (size_t i = 0; i < n; ++i) {
        // The largest sample becomes 27000, which leaves room below 32767.
        samples[2 * i] = static_cast<int16_t>(std::lround(left[i] / peak * 27000.0));
        samples[2 * i + 1] = static_cast<int16_t>(std::lround(right[i] / peak * 27000.0));
    }
    testutil::writeWav16(path, kRate, 2, samples);
}

// The Pearson correlation of the two channels, from -1 to 1. It ignores level and offset, so the
// scaling of an output file does not affect it.
double channelCorrelation(const std::vector<int16_t>& interleaved) {
    double sl = 0, sr = 0, sll = 0, srr = 0, slr = 0;
    const size_t n = interleaved.size() / 2;
    for (size_t i = 0; i < n; ++i) {
        const double l = interleaved[2 * i], r = interleaved[2 * i + 1];
        sl += l;
        sr += r;
        sll += l * l;
        srr += r * r;
        slr += l * r;
    }
    // This is n times the covariance, and the terms under the root are n times the variances, so n
    // cancels in the quotient.
    const double cov = slr - sl * sr / n;
    return cov / std::sqrt((sll - sl * sl / n) * (srr - sr * sr / n));
}

TEST(ExploreLink, KeepsTheCorrelationOfAPannedMix) {
    TempDir dir;
    writePannedMix(dir.file("pan.wav"), 2.0);
    const double source = channelCorrelation(readWav(dir.file("pan.wav")).samples);
    double unlinkedOff = 0.0;
    // The scramble depends on the seed, so three are tried. The linked run has to come close each
    // time, the unlinked ones need to miss only on average.
    for (const char* seed : {"1", "2", "3"}) {
        mustRun(dir, {"-i", "pan.wav", "-k", "12", "--seed", seed, "-o", "u.wav"});
        mustRun(dir, {"-i", "pan.wav", "-k", "12", "--seed", seed, "-o", "l.wav", "--stereo-link"});
        const double linked = channelCorrelation(readWav(dir.file("l.wav")).samples);
        const double unlinked = channelCorrelation(readWav(dir.file("u.wav")).samples);
        EXPECT_LT(std::fabs(linked - source), 0.1)
            << "seed " << seed << ": source " << source << ", linked " << linked;
        // Adds a third of each distance, so that the sum after three seeds is their mean.
        unlinkedOff += std::fabs(unlinked - source) / 3.0;
    }
    // Shows that the test can tell the two apart: if unlinked runs kept the correlation as well,
    // the bound on the linked ones would prove nothing.
    EXPECT_GT(unlinkedOff, 0.1) << "source " << source;
}

// Linked channels share one analysis and one drawn plan, so each of these lines appears once,
// while the synthesis still runs per channel.
TEST(ExploreLink, PrintsOneAnalysisAndOnePlan) {
    TempDir dir;
    writeSounds(dir);
    const RunResult r = mustRun(dir, {"-i", "st.wav", "-k", "4", "--stereo-link"});
    EXPECT_EQ(afterBanner(r.out),
              "Reading source file: st.wav...done.\n"
              "---\nAnalyzing source sound (channels 1 and 2 linked) with k=4...done.\n"
              "---\nPerforming operation: scramble...done.\n"
              "---\nSynthesizing output sound (channel 1)...done.\n"
              "---\nSynthesizing output sound (channel 2)...done.\n"
              "---\nWriting output to: ./out.wav...done.\n");
}

TEST(ExploreLink, MonoSourceWarnsAndRunsAsUsual) {
    TempDir dir;
    writeSounds(dir);
    const RunResult plain = mustRun(dir, {"-i", "mono.wav", "-k", "4", "-o", "p.wav"});
    const RunResult r = mustRun(dir, {"-i", "mono.wav", "-k", "4", "-o", "l.wav", "--stereo-link"});
    // The expected transcript is built from the ordinary run: the warning goes in right after the
    // first line, and then the output name is exchanged.
    std::string expected = afterBanner(plain.out);
    const std::string first = "Reading source file: mono.wav...done.\n";
    expected.insert(first.size(), "Warning: the source is mono; --stereo-link is ignored.\n");
    size_t at = expected.find("p.wav");
    // "p.wav" and "l.wav" both have five characters. The source's name does not contain "p.wav",
    // so the first hit is the output file.
    expected.replace(at, 5, "l.wav");
    EXPECT_EQ(afterBanner(r.out), expected);
    EXPECT_EQ(readFile(dir.file("l.wav")), readFile(dir.file("p.wav")));
}

TEST(ExploreLink, SameBytesAtAnyThreadCount) {
    TempDir dir;
    writeSounds(dir);
    // One case for a source alone and one with a target, as the target is analysed in linked form
    // too.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-i", "st.wav", "-k", "5", "--stereo-link"},
          std::vector<std::string>{"-i", "st.wav", "-k", "4", "--stereo-link", "-p", "xsynth", "-t",
                                   "t.wav", "-c", "3"}}) {
        std::string reference;
        for (const char* threads : {"1", "3"}) {
            // Calls runTool directly, because mustRun takes no environment.
            const RunResult r = runTool(plus(args, {"-o", "th.wav"}), dir.path(),
                                        {std::string("OMP_NUM_THREADS=") + threads});
            // A fatal check, since a failed run could leave no file, or the one from the run
            // before, to be compared.
            ASSERT_EQ(r.status, 0) << r.out;
            const std::string bytes = readFile(dir.file("th.wav"));
            // The run with one thread sets the reference, and the one with three has to match it.
            // The string is new for each argument list, so the two cases are not compared with
            // each other.
            if (reference.empty())
                reference = bytes;
            else
                EXPECT_EQ(bytes, reference) << testutil::joinedArgs(args) << ", " << threads;
        }
    }
}

}  // namespace
