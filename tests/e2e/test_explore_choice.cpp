// End-to-end runs of the exploring loop: a saved analysis serving other
// plans, plan files that stand alone, one chosen variation, and the
// components --keep and --mute choose.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <nlohmann/json.hpp>
#include <set>

#include "test_run.h"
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

// All three test files share this rate. Its half, 11025 Hz, lies well above the highest partial
// made below, 1.5 * 3136 = 4704 Hz.
constexpr uint32_t kRate = 22050;

// Two channels that share nothing: channel 1 the test sound's low notes,
// channel 2 high partials at half the level over brighter noise.
std::vector<int16_t> distinctStereo(double seconds) {
    // The low channel also sets the length: the output has one frame for each of its samples, so
    // both channels end together.
    const std::vector<int16_t> low = testutil::testSound(kRate, 1, seconds, 1);
    std::vector<int16_t> out(low.size() * 2);
    // A fixed seed gives each test the same noise, so the sound does not vary from run to run.
    std::mt19937 gen(11);
    std::uniform_real_distribution<double> noise(-1.0, 1.0);
    const double notes[] = {1760.0, 2349.3, 3136.0};
    for (size_t f = 0; f < low.size(); ++f) {
        const double t = static_cast<double>(f) / kRate;
        // The decay restarts every 0.2 s and has fallen to exp(-1.8), about 0.17, when the next
        // note strikes.
        const double env = std::exp(-9.0 * std::fmod(t, 0.2));
        // The note changes on the same 0.2 s grid as the envelope: at t = 0.45, t * 5 = 2.25 is
        // cut to 2, which picks 3136 Hz.
        const double base = notes[static_cast<size_t>(t * 5.0) % 3];
        const double v =
            0.15 * env *
                (std::sin(2.0 * M_PI * base * t) + 0.5 * std::sin(2.0 * M_PI * 1.5 * base * t)) +
            0.03 * noise(gen);
        out[2 * f] = low[f];
        // No clamp is needed: the sum stays within 0.15 * 1.5 + 0.03 = 0.255, about 8356 of the
        // 32767 that fit.
        out[2 * f + 1] = static_cast<int16_t>(std::lround(v * 32767.0));
    }
    return out;
}

// st.wav: stereo, its channels differ; mono.wav; t.wav: a stereo target.
void writeSounds(const TempDir& dir) {
    // At five notes a second, 0.6 s is just long enough for each of the three high notes to sound
    // once.
    testutil::writeWav16(dir.file("st.wav"), kRate, 2, distinctStereo(0.6));
    testutil::writeWav16(dir.file("mono.wav"), kRate, 1, testutil::testSound(kRate, 1, 0.5, 2));
    testutil::writeWav16(dir.file("t.wav"), kRate, 2, testutil::testSound(kRate, 2, 0.5, 3));
}

// The first list is taken by value, so a test can extend one shared list of arguments several
// times without changing it.
std::vector<std::string> plus(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Runs the tool in the test's own directory and expects success. A failure is recorded with the
// arguments and the output, but the caller goes on: a fatal ASSERT cannot be used in a function
// that returns a value.
RunResult mustRun(const TempDir& dir, const std::vector<std::string>& args) {
    RunResult r = runTool(args, dir.path());
    EXPECT_EQ(r.status, 0) << testutil::joinedArgs(args) << "\n" << r.out;
    return r;
}

// Counts occurrences, overlapping ones too, because the search resumes one character after each
// hit: "aa" is found twice in "aaa".
size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// "name_<v>.wav" for "name.wav".
std::string variationFile(const std::string& name, int v) {
    // Only the last dot counts as the start of the extension: "b.wav" with 2 becomes "b_2.wav".
    return name.substr(0, name.rfind('.')) + "_" + std::to_string(v) + ".wav";
}

// Returns the whole contents of variations 1 to count, in order, so comparing two results compares
// every file byte for byte and also checks that the variations were not swapped.
std::vector<std::string> variationFiles(const TempDir& dir, const std::string& name, int count) {
    std::vector<std::string> files;
    for (int v = 1; v <= count; ++v)
        files.push_back(readFile(dir.file(variationFile(name, v))));
    return files;
}

// Malformed text makes the parser throw, which fails the test that asked for it.
Json readJson(const TempDir& dir, const std::string& name) {
    return Json::parse(readFile(dir.file(name)));
}

using Pairs = std::vector<std::pair<int, int>>;

// Turns a plan's [shape, envelope] entries into comparable pairs, both numbered from 1, in the
// order of the file. The plan must have a "pairs" key, since a lookup in a const Json cannot add
// one.
Pairs pairsOf(const Json& plan) {
    Pairs pairs;
    for (const Json& p : plan["pairs"])
        pairs.emplace_back(p[0].get<int>(), p[1].get<int>());
    return pairs;
}

// Channels count from 0 here, unlike in the tool's messages: with two channels, c = 1 takes
// samples 1, 3, 5 and so on.
std::vector<double> channelOf(const std::vector<int16_t>& interleaved, int channels, int c) {
    std::vector<double> out;
    for (size_t i = static_cast<size_t>(c); i < interleaved.size();
         i += static_cast<size_t>(channels))
        out.push_back(interleaved[i]);
    return out;
}

// ---- Reading W back from an archive, independently of the tool ----

uint32_t le(const std::string& b, size_t at, int bytes) {
    // Reads a little-endian number by starting at its last byte: for the bytes 34 12 (hex), v is
    // first 0x12, then 0x1234. At most four bytes fit the result.
    uint32_t v = 0;
    // The cast to uint8_t matters where char is signed: a byte of 0x80 or more would otherwise be
    // sign-extended and set all the higher bits.
    for (int i = bytes - 1; i >= 0; --i)
        v = (v << 8) | static_cast<uint8_t>(b[at + static_cast<size_t>(i)]);
    return v;
}

// The doubles of a stored member "<name>.npy" (a version 1.0 header).
std::vector<double> npzArray(const std::string& archive, const std::string& name) {
    const std::string member = name + ".npy";
    // Walks the archive from one local file header to the next by their signature. It needs no
    // directory, but relies on the sizes being written in these headers and on members stored
    // uncompressed.
    for (size_t at = archive.find("PK\x03\x04"); at != std::string::npos;
         at = archive.find("PK\x03\x04", at + 4)) {
        const uint32_t size = le(archive, at + 18, 4);
        const uint32_t nameLength = le(archive, at + 26, 2);
        const uint32_t extra = le(archive, at + 28, 2);
        // Compares the entry's full name, so a name that is merely a prefix of the wanted one, or
        // longer than it, does not match.
        if (archive.compare(at + 30, nameLength, member) != 0)
            continue;
        // The member's data follows the 30 fixed bytes of the header, the name and the extra
        // field, whose length may differ from entry to entry.
        const size_t npy = at + 30 + nameLength + extra;
        const size_t header = le(archive, npy + 8, 2);
        const size_t data = npy + 10 + header;
        // Ten bytes (magic, version and header length) and the text header come before the
        // numbers. With size 176 and header 118, (176 - 128) / 8 = 6 doubles remain.
        std::vector<double> values((size - 10 - header) / sizeof(double));
        // The bytes are copied because the data may start at any offset in the string, where
        // reading it through a double pointer could be misaligned. The values must be doubles in
        // the machine's own byte order.
        std::memcpy(values.data(), archive.data() + data, values.size() * sizeof(double));
        return values;
    }
    // A missing member fails the test without stopping it; the empty result gives the caller zero
    // rows.
    ADD_FAILURE() << "no member " << member;
    return {};
}

// Shapes (from 1) by falling centroid of their column of W (rows x k): the
// centroid's order is that of the bin index weighted by the shape.
std::vector<int> byFallingCentroid(const std::vector<double>& W, int k) {
    // W is stored row by row, so shape j of bin b is at b * k + j. With k = 2 and W = {1,0, 0,1,
    // 0,1} there are 3 rows; column 0 has centroid 0, column 1 has (1 + 2) / 2 = 1.5, and the
    // result is {2, 1}.
    const size_t rows = W.size() / static_cast<size_t>(k);
    std::vector<double> centroid(static_cast<size_t>(k));
    for (int j = 0; j < k; ++j) {
        double weighted = 0.0;
        double total = 0.0;
        for (size_t b = 0; b < rows; ++b) {
            const double w = W[b * static_cast<size_t>(k) + static_cast<size_t>(j)];
            weighted += static_cast<double>(b) * w;
            total += w;
        }
        centroid[static_cast<size_t>(j)] = weighted / total;
    }
    std::vector<int> order(static_cast<size_t>(k));
    for (int j = 0; j < k; ++j)
        order[static_cast<size_t>(j)] = j;
    // Sorts the indices rather than the centroids, and stably, so shapes with equal centroids stay
    // in rising order.
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
        return centroid[static_cast<size_t>(a)] > centroid[static_cast<size_t>(b)];
    });
    // The sort needs indices from 0 to look up centroids; plan files number shapes from 1, so the
    // shift comes last.
    for (int& j : order)
        ++j;
    return order;
}

// ---- A saved analysis serves every plan ----

TEST(ExploreReuse, StereoAnalysisServesAnotherOperationSeedAndVariations) {
    TempDir dir;
    writeSounds(dir);
    const int k = 6;
    // No a.npz exists yet, so this run analyses the sound and writes it. The next run names the
    // same file and must load it instead, which its output is then checked for.
    mustRun(dir, {"-i", "st.wav", "-k", "6", "--analysis", "a.npz", "-o", "a.wav"});
    const RunResult load =
        mustRun(dir, {"-i", "st.wav", "-k", "6", "--analysis", "a.npz", "-p", "cscr", "-f", "0.5",
                      "--seed", "7", "--variations", "3", "-o", "b.wav", "--plan-out", "b.json"});
    EXPECT_EQ(count(load.out, "Reading analysis file: a.npz...done.\n"), 1u) << load.out;
    EXPECT_EQ(count(load.out, "Analyzing"), 0u) << load.out;
    // Three variations of two channels make six scrambles.
    EXPECT_EQ(count(load.out, "constrained scramble...done."), 6u) << load.out;

    // The same factors through the plans the loading run recorded: the
    // plan file alone brings -k, -p, -f and the seed.
    mustRun(dir, {"-i", "st.wav", "--analysis", "a.npz", "--plan", "b.json", "-o", "c.wav"});
    EXPECT_EQ(variationFiles(dir, "c.wav", 3), variationFiles(dir, "b.wav", 3));
    const std::vector<std::string> b = variationFiles(dir, "b.wav", 3);
    // Only three identical files would fail. Two may be alike by chance, since three free
    // envelopes have just 3! = 6 orders per channel.
    EXPECT_TRUE(b[0] != b[1] || b[1] != b[2]) << "the variations differ";
    EXPECT_NE(b[0], readFile(dir.file("a.wav")));

    // Each channel's constrained scramble, from its own saved shapes: the
    // round(6 * 0.5) = 3 shapes of highest centroid keep their envelopes,
    // the other three are permuted among themselves.
    const std::string archive = readFile(dir.file("a.npz"));
    const Json plans = readJson(dir, "b.json");
    ASSERT_EQ(plans["variations"].size(), 3u);
    std::vector<int> orders[2];
    // The order is worked out from the saved W of each channel, not from the tool's output, so the
    // plans are checked against a separate calculation.
    for (int c = 0; c < 2; ++c)
        orders[c] = byFallingCentroid(npzArray(archive, "W_" + std::to_string(c + 1)), k);
    // If both orders were equal, a plan drawn for channel 2 from channel 1's shapes would pass the
    // checks below unnoticed.
    EXPECT_NE(orders[0], orders[1]) << "the channels' shapes differ";
    for (const Json& variation : plans["variations"]) {
        for (int c = 0; c < 2; ++c) {
            SCOPED_TRACE("variation " + variation["variation"].dump() + ", channel " +
                         std::to_string(c + 1));
            const Pairs pairs = pairsOf(variation["plans"][c]);
            ASSERT_EQ(pairs.size(), static_cast<size_t>(k));
            std::set<int> freeShapes;
            std::set<int> freeEnvelopes;
            for (size_t i = 0; i < pairs.size(); ++i) {
                // A constrained plan lists its pairs by falling centroid, so position i must hold
                // the i-th brightest shape.
                EXPECT_EQ(pairs[i].first, orders[c][i]);
                if (i < 3) {
                    EXPECT_EQ(pairs[i].second, pairs[i].first);
                } else {
                    freeShapes.insert(pairs[i].first);
                    freeEnvelopes.insert(pairs[i].second);
                }
            }
            // The three free shapes are distinct, so equal sets mean that each of their envelopes
            // is used exactly once. A free shape may still have drawn its own envelope.
            EXPECT_EQ(freeEnvelopes, freeShapes);
        }
    }
}

TEST(ExploreReuse, MonoAnalysisServesAnotherSeed) {
    TempDir dir;
    writeSounds(dir);
    mustRun(dir, {"-i", "mono.wav", "-k", "6", "--analysis", "m.npz", "--plan-out", "a.json"});
    const RunResult load = mustRun(dir, {"-i", "mono.wav", "-k", "6", "--analysis", "m.npz",
                                         "--seed", "5", "-o", "b.wav", "--plan-out", "b.json"});
    // The archive was written under the default seed; another seed must not cause a new analysis.
    EXPECT_EQ(count(load.out, "Analyzing"), 0u) << load.out;
    const Pairs first = pairsOf(readJson(dir, "a.json")["variations"][0]["plans"][0]);
    const Pairs other = pairsOf(readJson(dir, "b.json")["variations"][0]["plans"][0]);
    EXPECT_NE(other, first) << "another seed, another permutation";
    std::set<int> envelopes;
    for (size_t i = 0; i < other.size(); ++i) {
        // An unconstrained plan lists its shapes in rising order, so only the envelopes show the
        // permutation.
        EXPECT_EQ(other[i].first, static_cast<int>(i) + 1);
        envelopes.insert(other[i].second);
    }
    // Six pairs and six different values leave no envelope repeated or dropped.
    EXPECT_EQ(envelopes, (std::set<int>{1, 2, 3, 4, 5, 6}));
    // The saved factors, not those seed 5 would analyse.
    mustRun(dir, {"-i", "mono.wav", "-k", "6", "--seed", "5", "-o", "fresh.wav"});
    // Both runs use seed 5 and differ only in where their factors come from, so equal files would
    // mean that the archive was not used.
    EXPECT_NE(readFile(dir.file("b.wav")), readFile(dir.file("fresh.wav")));
    // Neither -k nor --seed is given: the plan supplies them, while the archive supplies the
    // factors.
    mustRun(dir, {"-i", "mono.wav", "--analysis", "m.npz", "--plan", "b.json", "-o", "c.wav"});
    EXPECT_EQ(readFile(dir.file("c.wav")), readFile(dir.file("b.wav")));
}

// ---- Plan files stand alone ----

struct AloneCase {
    const char* name;
    std::vector<std::string> args;  // the recording run's, after -i st.wav
    // Must agree with --variations in args. It also selects the file names: 1 means the plain
    // output name, more means numbered files.
    int variations;
    // Looked for in the replay, whose command line has none of these settings, so finding it shows
    // that they came from the plan file.
    const char* analysisLine;
};

class ExplorePlanAlone : public ::testing::TestWithParam<AloneCase> {};

TEST_P(ExplorePlanAlone, TheFileBringsItsSettings) {
    const AloneCase& c = GetParam();
    TempDir dir;
    writeSounds(dir);
    // Records a plan with the case's settings; the replay below gets only the source and that
    // plan.
    const RunResult first =
        mustRun(dir, plus(plus({"-i", "st.wav"}, c.args), {"-o", "a.wav", "--plan-out", "p.json"}));
    const RunResult replay = mustRun(dir, {"-i", "st.wav", "--plan", "p.json", "-o", "b.wav"});
    EXPECT_NE(replay.out.find(c.analysisLine), std::string::npos) << replay.out;
    // Settings taken from the file must be as good as given ones, without a complaint about what
    // the command line lacks.
    EXPECT_EQ(count(replay.out, "Warning"), 0u) << replay.out;
    if (c.variations == 1) {
        EXPECT_EQ(readFile(dir.file("b.wav")), readFile(dir.file("a.wav")));
    } else {
        EXPECT_EQ(variationFiles(dir, "b.wav", c.variations),
                  variationFiles(dir, "a.wav", c.variations));
    }
    // Giving what the file holds changes nothing.
    mustRun(dir, plus(plus({"-i", "st.wav"}, c.args), {"--plan", "p.json", "-o", "d.wav"}));
    if (c.variations == 1) {
        EXPECT_EQ(readFile(dir.file("d.wav")), readFile(dir.file("a.wav")));
    }
}

// Each expected line names the last analysis of its kind, with a component count that differs from
// case to case. For cross-synthesis the line is the target's, so its k=4 comes from -c and not
// from -k 3. The test names must be plain alphanumeric, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(
    Explore, ExplorePlanAlone,
    ::testing::Values(AloneCase{"EverySetting",
                                {"-k", "5", "-p", "cscr", "-f", "0.3", "-w", "0.04", "-v", "0.5",
                                 "--pad", "--ola-normalise", "--seed", "9", "--variations", "2"},
                                2,
                                "Analyzing source sound (channel 2) with k=5...done."},
                      AloneCase{
                          "Linked",
                          {"--stereo-link", "-k", "3", "--seed", "4", "--variations", "2"},
                          2,
                          "Analyzing source sound (channels 1 and 2 linked) with k=3...done."},
                      AloneCase{"CrossSynthesisTarget",
                                {"-p", "xsynth_inj", "-t", "t.wav", "-k", "3", "-c", "4"},
                                1,
                                "Analyzing target sound (channel 2) with k=4...done."}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(ExplorePlanAloneTarget, AGivenTargetIsIgnoredOnlyWhenThePlanHasNone) {
    TempDir dir;
    writeSounds(dir);
    // The first plan is for an operation without a target, the second for one that needs it; both
    // replays below are then given the same -t.
    mustRun(dir, {"-i", "st.wav", "-k", "3", "--plan-out", "s.json", "-o", "s.wav"});
    mustRun(dir, {"-i", "st.wav", "-p", "xsynth", "-t", "t.wav", "-k", "3", "-c", "2", "--plan-out",
                  "x.json", "-o", "x.wav"});
    const RunResult scr =
        mustRun(dir, {"-i", "st.wav", "-t", "t.wav", "--plan", "s.json", "-o", "s2.wav"});
    // rfind with position 0 can match only at the very start, which makes this a prefix test: the
    // warning must be the first thing after the banner, ahead of reading the source.
    EXPECT_EQ(afterBanner(scr.out).rfind("Warning: target sound file will be ignored.\n"
                                         "Reading source file: st.wav...done.\n",
                                         0),
              0u)
        << scr.out;
    const RunResult xs =
        mustRun(dir, {"-i", "st.wav", "-t", "t.wav", "--plan", "x.json", "-o", "x2.wav"});
    EXPECT_EQ(count(xs.out, "Warning"), 0u) << xs.out;
    // The target's path is given on the replay and used, so the output equals the recorded run's.
    EXPECT_EQ(readFile(dir.file("x2.wav")), readFile(dir.file("x.wav")));
    // The ignored target must not change the sound either.
    EXPECT_EQ(readFile(dir.file("s2.wav")), readFile(dir.file("s.wav")));
}

// ---- One variation ----

// On one thread a stereo source's channels are analysed one after the
// other, the first channel's plan drawn in between: variation 1's plans
// must be drawn even when it is not rendered, or when it is replayed.
class ExploreVariation : public ::testing::TestWithParam<const char*> {};

TEST_P(ExploreVariation, OneVariationIsTheFullRunsFileUnderItsName) {
    TempDir dir;
    writeSounds(dir);
    const std::string threads = GetParam();
    // The reference run: all four variations and their plans, against which each partial run and
    // each replay below is compared.
    mustRun(dir, {"-i", "st.wav", "-k", "4", "--variations", "4", "-o", "f.wav", "--plan-out",
                  "f.json", "--threads", threads});
    const Json full = readJson(dir, "f.json");
    for (int v = 1; v <= 4; ++v) {
        SCOPED_TRACE(v);
        // Each partial run has its own base name, so a file left by an earlier pass cannot satisfy
        // or spoil the checks of a later one.
        const std::string only = "g" + std::to_string(v) + ".wav";
        const RunResult r =
            mustRun(dir, {"-i", "st.wav", "-k", "4", "--variations", "4", "--variation",
                          std::to_string(v), "-o", only, "--threads", threads});
        // The number stays in the name although one file is written: variation 3 of g3.wav is
        // g3_3.wav.
        EXPECT_EQ(readFile(dir.file(variationFile(only, v))),
                  readFile(dir.file(variationFile("f.wav", v))));
        for (int other = 1; other <= 4; ++other) {
            if (other != v) {
                EXPECT_FALSE(fileExists(dir.file(variationFile(only, other))));
            }
        }
        EXPECT_EQ(count(r.out, "Writing output to:"), 1u) << r.out;
        // Two, because the chosen variation is performed once per channel.
        EXPECT_EQ(count(r.out, "Performing operation (variation " + std::to_string(v) + ")"), 2u)
            << r.out;
        // The same count without the number: together with the check above it rules out work on
        // any other variation.
        EXPECT_EQ(count(r.out, "Performing operation"), 2u) << r.out;
    }
    // The whole plan file replayed; one variation of it, recorded as a plan
    // of its own.
    mustRun(dir, {"-i", "st.wav", "--plan", "f.json", "-o", "e.wav", "--threads", threads});
    EXPECT_EQ(variationFiles(dir, "e.wav", 4), variationFiles(dir, "f.wav", 4));
    mustRun(dir, {"-i", "st.wav", "--plan", "f.json", "--variation", "3", "-o", "h.wav",
                  "--plan-out", "h.json", "--threads", threads});
    EXPECT_EQ(readFile(dir.file("h_3.wav")), readFile(dir.file("f_3.wav")));
    EXPECT_FALSE(fileExists(dir.file("h_1.wav")));
    // The recorded file holds one variation, numbered afresh from 1, while its output name keeps
    // the 3 it was rendered under. Its plans are those at index 2 of the full file, as indices
    // start at 0.
    const Json one = readJson(dir, "h.json");
    ASSERT_EQ(one["variations"].size(), 1u);
    EXPECT_EQ(one["variations"][0]["variation"], 1);
    EXPECT_EQ(one["variations"][0]["output"], "h_3.wav");
    EXPECT_EQ(one["variations"][0]["plans"], full["variations"][2]["plans"]);
    // As h.json holds a single variation, replaying it writes j.wav without a number, yet the
    // sound is still that of variation 3.
    mustRun(dir, {"-i", "st.wav", "--plan", "h.json", "-o", "j.wav", "--threads", threads});
    EXPECT_EQ(readFile(dir.file("j.wav")), readFile(dir.file("f_3.wav")));
}

// The parameter is a const char*, so it is made a std::string before the comparison; comparing the
// pointers would not compare the text.
INSTANTIATE_TEST_SUITE_P(Explore, ExploreVariation, ::testing::Values("1", "0"), [](const auto& p) {
    return std::string(p.param) == "1" ? "OneThread" : "AnyThreads";
});

TEST(ExploreVariationFiles, ComponentsOfTheChosenVariationOnly) {
    TempDir dir;
    writeSounds(dir);
    mustRun(dir, {"-i", "st.wav", "-k", "3", "--variations", "3", "-s", "1", "--components", "all",
                  "-o", "f.wav"});
    mustRun(dir, {"-i", "st.wav", "-k", "3", "--variations", "3", "--variation", "2", "-s", "1",
                  "--components", "two", "-o", "g.wav", "--picture", "g.png"});
    // Twelve names: for each of 2 channels and 3 components, the component itself, which has no
    // variation number, and its output in variation 2.
    std::set<std::string> expected;
    for (int c = 1; c <= 2; ++c) {
        for (int i = 1; i <= 3; ++i) {
            const std::string suffix = std::to_string(i) + "_chan" + std::to_string(c);
            expected.insert("comp" + suffix + ".wav");
            expected.insert("output_comp" + suffix + "_2.wav");
        }
    }
    // Comparing whole sets also catches extra files, such as an output of variation 1 or 3.
    EXPECT_EQ(testutil::listing(dir.file("two")), expected);
    for (const std::string& name : expected)
        EXPECT_EQ(readFile(dir.file("two/" + name)), readFile(dir.file("all/" + name))) << name;
    EXPECT_TRUE(fileExists(dir.file("g.png")));
}

// ---- Choosing components ----

struct ChoiceCase {
    const char* name;
    // Appended both to a fresh run and to a replay, so they must make sense with and without -k on
    // the command line.
    std::vector<std::string> options;
    std::set<int> kept;  // the shapes left, worked out by hand
};

class ExploreChoice : public ::testing::TestWithParam<ChoiceCase> {};

// Every plan of the full run with only the pairs whose shape is kept.
Json narrowed(Json plans, const std::set<int>& kept) {
    // The plans were passed by value, so they are edited in place here and the caller's copy stays
    // whole.
    for (Json& variation : plans["variations"]) {
        for (Json& plan : variation["plans"]) {
            // Starts as an explicit array: a default Json is null and would stay null if no pair
            // were kept, where the plan needs an empty list.
            Json pairs = Json::array();
            for (const Json& pair : plan["pairs"]) {
                // Only the shape, the first number, decides. With kept = {1, 3}, the pairs [1,4],
                // [2,2], [3,1] become [1,4], [3,1]; order and envelopes are untouched.
                if (kept.count(pair[0].get<int>()) != 0)
                    pairs.push_back(pair);
            }
            plan["pairs"] = pairs;
        }
    }
    return plans;
}

TEST_P(ExploreChoice, NarrowsEveryPlanAsAHandMadeOne) {
    const ChoiceCase& c = GetParam();
    TempDir dir;
    writeSounds(dir);
    const std::vector<std::string> run = {"-i", "st.wav", "-k", "6", "--variations", "2"};
    mustRun(dir, plus(run, {"-o", "f.wav", "--plan-out", "f.json"}));
    // The reference is made without --keep or --mute: the full plan is cut down here and replayed,
    // and both ways of using the options must give the same sound.
    const Json hand = narrowed(readJson(dir, "f.json"), c.kept);
    testutil::writeFile(dir.file("hand.json"), hand.dump(2));
    mustRun(dir, {"-i", "st.wav", "--plan", "hand.json", "-o", "h.wav"});

    // A fresh plan, narrowed; and the full plan replayed, narrowed.
    mustRun(dir, plus(plus(run, c.options), {"-o", "n.wav", "--plan-out", "n.json"}));
    mustRun(dir, plus({"-i", "st.wav", "--plan", "f.json", "-o", "r.wav"}, c.options));
    const Json recorded = readJson(dir, "n.json");
    for (int v = 0; v < 2; ++v) {
        for (int ch = 0; ch < 2; ++ch) {
            // Equal pairs show that narrowing happens after the permutation is drawn: the shapes
            // that remain keep the envelopes they had in the full plan.
            EXPECT_EQ(pairsOf(recorded["variations"][v]["plans"][ch]),
                      pairsOf(hand["variations"][v]["plans"][ch]))
                << "variation " << v + 1 << ", channel " << ch + 1;
        }
    }
    EXPECT_EQ(variationFiles(dir, "n.wav", 2), variationFiles(dir, "h.wav", 2));
    EXPECT_EQ(variationFiles(dir, "r.wav", 2), variationFiles(dir, "h.wav", 2));
    // Guards against a test that proves nothing, as it would if the options had no audible effect.
    EXPECT_NE(variationFiles(dir, "n.wav", 2), variationFiles(dir, "f.wav", 2));
}

// A muted number is taken out of the kept ones, so 1-4 without 3 leaves {1, 2, 4}. Repeated
// options add up, and --keep=2 tries the joined spelling. 6-6 is a range of one, at the top of -k
// 6.
INSTANTIATE_TEST_SUITE_P(
    Explore, ExploreChoice,
    ::testing::Values(ChoiceCase{"KeepRanges", {"--keep", "1-3,5"}, {1, 2, 3, 5}},
                      ChoiceCase{"Mute", {"--mute", "2,4"}, {1, 3, 5, 6}},
                      ChoiceCase{"KeepThenMute", {"--keep", "1-4", "--mute", "3"}, {1, 2, 4}},
                      ChoiceCase{"KeepTwice", {"--keep", "6", "--keep=2"}, {2, 6}},
                      ChoiceCase{"LastShape", {"--keep", "6-6"}, {6}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(ExploreChoiceTarget, CrossSynthesisNumbersTheTargetsShapes) {
    TempDir dir;
    writeSounds(dir);
    // Source and target have different counts, 4 and 3, so that the two numberings cannot be
    // confused.
    const std::vector<std::string> run = {"-i",    "st.wav", "-p", "xsynth", "-t",
                                          "t.wav", "-k",     "4",  "-c",     "3"};
    mustRun(dir, plus(run, {"-o", "f.wav", "--plan-out", "f.json"}));
    mustRun(dir, plus(run, {"--mute", "3", "-o", "n.wav", "--plan-out", "n.json"}));
    // Muting 3 of the target's three shapes leaves {1, 2}.
    const Json hand = narrowed(readJson(dir, "f.json"), {1, 2});
    const Json recorded = readJson(dir, "n.json");
    for (int ch = 0; ch < 2; ++ch) {
        EXPECT_EQ(pairsOf(recorded["variations"][0]["plans"][ch]),
                  pairsOf(hand["variations"][0]["plans"][ch]));
    }
    testutil::writeFile(dir.file("hand.json"), hand.dump(2));
    mustRun(dir, {"-i", "st.wav", "--plan", "hand.json", "-o", "h.wav"});
    EXPECT_EQ(readFile(dir.file("n.wav")), readFile(dir.file("h.wav")));
}

// ---- Silence ----

TEST(ExploreSilence, AChannelOrAWholeOutputWithoutPairsWarns) {
    TempDir dir;
    writeSounds(dir);
    mustRun(dir, {"-i", "st.wav", "-k", "4", "--plan-out", "f.json", "-o", "f.wav"});
    Json plan = readJson(dir, "f.json");
    // Index 1 is channel 2. Its list is emptied but the plan itself stays, so the file still
    // describes two channels.
    plan["variations"][0]["plans"][1]["pairs"] = Json::array();
    testutil::writeFile(dir.file("e.json"), plan.dump());
    const RunResult one = mustRun(dir, {"-i", "st.wav", "--plan", "e.json", "-o", "e.wav"});
    // The warning must directly follow the line for the written file: silence is reported but does
    // not fail the run.
    EXPECT_NE(one.out.find("Writing output to: e.wav...done.\n"
                           "Warning: the plan has no pairs for channel 2, which is silent in "
                           "e.wav.\n"),
              std::string::npos)
        << one.out;
    const std::vector<int16_t> samples = readWav(dir.file("e.wav")).samples;
    const std::vector<double> left = channelOf(samples, 2, 0);
    const std::vector<double> right = channelOf(samples, 2, 1);
    EXPECT_TRUE(std::all_of(right.begin(), right.end(), [](double x) { return x == 0.0; }));
    // At least one sample of the other channel must sound, or the check above would also pass for
    // a wholly silent file.
    EXPECT_FALSE(std::all_of(left.begin(), left.end(), [](double x) { return x == 0.0; }));

    struct Case {
        std::vector<std::string> args;
        std::string file;
    };
    // Three ways to end up without pairs: muting every shape of a stereo source, keeping and
    // muting the same shape, and muting all in a linked analysis.
    const Case whole[] = {
        {{"-i", "st.wav", "-k", "4", "--mute", "1-4", "-o", "m.wav"}, "m.wav"},
        {{"-i", "mono.wav", "-k", "4", "--keep", "2", "--mute", "2", "-o", "o.wav"}, "o.wav"},
        {{"-i", "st.wav", "--stereo-link", "-k", "4", "--mute", "1-4", "-o", "l.wav"}, "l.wav"},
    };
    for (const Case& c : whole) {
        const RunResult r = mustRun(dir, c.args);
        EXPECT_EQ(count(r.out, "Warning: the plan has no pairs, so " + c.file + " is silent.\n"),
                  1u)
            << r.out;
        // Just one warning in all, so a fully silent stereo file is not also reported channel by
        // channel.
        EXPECT_EQ(count(r.out, "Warning"), 1u) << r.out;
        const std::vector<int16_t> s = readWav(dir.file(c.file)).samples;
        EXPECT_TRUE(std::all_of(s.begin(), s.end(), [](int16_t x) { return x == 0; }));
    }
}

// ---- Refusals before anything is read ----

struct RefusedChoice {
    const char* name;
    // Placed after a source that does not exist, so an accepted case still ends in an error, but a
    // later one.
    std::vector<std::string> args;
    std::string message;  // empty: accepted, the run goes on to the missing source
};

// GoogleTest finds this through the type's namespace and prints the case's name in place of its
// raw bytes.
void PrintTo(const RefusedChoice& c, std::ostream* os) {
    *os << c.name;
}

// Must stay above the table, which copies it: objects in one file are initialised in order of
// definition.
const std::string kBadList =
    "Error: option --keep takes component numbers from 1 to 1000 and ranges such as 1-5,9.\n";

// Most limits are tried from both sides, such as --keep 6 and 7 with -k 6. The limit for
// components is -c in cross-synthesis and -k otherwise, from the command line or the plan. rank
// has one variation even when 3 are asked for. For a range that goes too far, the message names
// its top: 1,7-9 reports 9.
const RefusedChoice kRefusedChoices[] = {
    {"VariationBeyond",
     {"--variations", "2", "--variation", "3"},
     "Error: option --variation: variation 3 is out of 1-2.\n"},
    {"VariationLast", {"--variations", "2", "--variation", "2"}, ""},
    {"VariationWithoutVariations",
     {"--variation", "2"},
     "Error: option --variation: variation 2 is out of 1-1.\n"},
    {"VariationOne", {"--variation", "1"}, ""},
    {"VariationOfRank",
     {"-p", "rank", "--variations", "3", "--variation", "2"},
     "Error: option --variation: variation 2 is out of 1-1.\n"},
    {"VariationZero",
     {"--variation", "0"},
     "Error: option --variation takes a whole number from 1 to 1000.\n"},
    {"VariationOfThePlan",
     {"--plan", "f.json", "--variation", "4"},
     "Error: option --variation: variation 4 is out of 1-3.\n"},
    {"VariationOfThePlanLast", {"--plan", "f.json", "--variation", "3"}, ""},
    {"KeepBeyondK",
     {"-k", "6", "--keep", "7"},
     "Error: option --keep: component 7 is out of 1-6.\n"},
    {"KeepLastOfK", {"-k", "6", "--keep", "6"}, ""},
    {"MuteBeyondK",
     {"-k", "6", "--mute", "1,7-9"},
     "Error: option --mute: component 9 is out of 1-6.\n"},
    {"KeepBeyondC",
     {"-p", "xsynth", "-t", "t.wav", "-k", "4", "-c", "3", "--keep", "4"},
     "Error: option --keep: component 4 is out of 1-3.\n"},
    {"KeepLastOfC", {"-p", "xsynth", "-t", "t.wav", "-k", "4", "-c", "3", "--keep", "3"}, ""},
    {"KeepBeyondThePlansK",
     {"--plan", "f.json", "--keep", "5"},
     "Error: option --keep: component 5 is out of 1-4.\n"},
    {"KeepThePlansLast", {"--plan", "f.json", "--keep", "4"}, ""},
    {"KeepBeyondThePlansC",
     {"--plan", "x.json", "--keep", "4"},
     "Error: option --keep: component 4 is out of 1-3.\n"},
    {"KeepThePlansLastOfC", {"--plan", "x.json", "--keep", "3"}, ""},
    {"KeepThousand", {"-k", "1000", "--keep", "1000"}, ""},
    {"ListZero", {"--keep", "0"}, kBadList},
    {"ListThousandAndOne", {"--keep", "1001"}, kBadList},
    {"ListFalling", {"--keep", "3-1"}, kBadList},
    {"ListEmptyItem", {"--keep", "1,,2"}, kBadList},
    {"ListOpenRange", {"--keep", "1-"}, kBadList},
    {"ListTrailingComma", {"--keep", "2,"}, kBadList},
    {"ListLetters", {"--keep", "a"}, kBadList},
    {"ListEmpty", {"--keep", ""}, kBadList},
    {"ListBlank", {"--keep", "1 2"}, kBadList},
    {"ListSign", {"--keep", "-3"}, kBadList},
    {"MuteList",
     {"--mute", "x"},
     "Error: option --mute takes component numbers from 1 to 1000 and ranges such as 1-5,9.\n"},
};

class ExploreChoiceRefused : public ::testing::TestWithParam<RefusedChoice> {};

TEST_P(ExploreChoiceRefused, OneLineBeforeAnythingIsRead) {
    const RefusedChoice& c = GetParam();
    TempDir dir;
    writeSounds(dir);
    // Plan files for the cases that use one: three variations of -k 4, and
    // a cross-synthesis of -k 4 with -c 3.
    mustRun(dir, {"-i", "st.wav", "-k", "4", "--variations", "3", "--plan-out", "f.json", "-o",
                  "f.wav"});
    mustRun(dir, {"-i", "st.wav", "-p", "xsynth", "-t", "t.wav", "-k", "4", "-c", "3", "--plan-out",
                  "x.json", "-o", "x.wav"});
    // Taken after the plans are made and before the tested run, so any file that run adds or
    // removes will show.
    const std::set<std::string> before = testutil::listing(dir.path());
    const RunResult r = runTool(plus({"-i", "missing.wav"}, c.args), dir.path());
    // Both outcomes have this status, since an accepted case fails on the missing source; the
    // output below tells them apart.
    EXPECT_EQ(r.status, 255);
    if (c.message.empty()) {
        // Reaching the source file means that the options were accepted.
        EXPECT_EQ(afterBanner(r.out).rfind("Reading source file: missing.wav...", 0), 0u) << r.out;
    } else {
        // The whole output is compared, so a refusal prints this one line and nothing else.
        EXPECT_EQ(afterBanner(r.out), c.message);
    }
    EXPECT_EQ(testutil::listing(dir.path()), before);
}

INSTANTIATE_TEST_SUITE_P(Explore, ExploreChoiceRefused, ::testing::ValuesIn(kRefusedChoices),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
