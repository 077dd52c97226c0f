// Golden runs: the whole console transcript and a hash of every file the tool
// writes, for each operation, mono and stereo, component export and a short
// window, on sounds generated here. Any change to the arithmetic, the order
// of random draws or a console text shows up as a changed hash or line.
//
// The bytes are compared on every backend: against the table pinned for
// the product kernels in force (golden_backend.h), the AVX2 one where none
// was pinned. A backend that gives other bytes fails with its name and the
// files that differ; PLOMERT_GOLDEN_PRINT=1 prints the table to pin anew.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include "golden_backend.h"
#include "pf_vdsp.h"
#include "test_util.h"

namespace {

using testutil::fnv1a;
using testutil::readFile;
using testutil::runTool;
using testutil::TempDir;

// The sounds every case may use, all made from formulas.
void writeFixtures(const TempDir& dir) {
    // The hashes in goldenCases() depend on these bytes, so changing an argument of a call here
    // means pinning anew each case that reads that sound.
    testutil::writeWav16(dir.file("stereo.wav"), 22050, 2, testutil::testSound(22050, 2, 1.0, 1));
    testutil::writeWav16(dir.file("mono.wav"), 22050, 1, testutil::testSound(22050, 1, 1.0, 2));
    testutil::writeWav16(dir.file("target.wav"), 22050, 2, testutil::testSound(22050, 2, 0.8, 3));
    testutil::writeWav16(dir.file("target_mono.wav"), 22050, 1,
                         testutil::testSound(22050, 1, 1.2, 4));
    testutil::writeWav16(dir.file("stereo44.wav"), 44100, 2, testutil::testSound(44100, 2, 0.5, 5));
    std::vector<int16_t> two = testutil::testSound(22050, 2, 0.7, 6);
    // Two samples per frame become three: dividing by 2 gives the frame count, times 3 the new
    // length. Frame 1, for instance, takes two[2] and two[3] into three[3] and three[4], and its
    // third sample goes to three[5].
    std::vector<int16_t> three(two.size() / 2 * 3);
    for (size_t f = 0; f < two.size() / 2; ++f) {
        three[3 * f] = two[2 * f];
        three[3 * f + 1] = two[2 * f + 1];
        // A sawtooth that runs 0, 1000, up to 6000 and starts again every seven frames, well
        // within 16 bits. It is unlike the other two channels, so a tool that mixed it into the
        // output would change the hash of the ThreeChannels case.
        three[3 * f + 2] = static_cast<int16_t>(f % 7 * 1000);
    }
    testutil::writeWav16(dir.file("three.wav"), 22050, 3, three);
}

// Every file under root except the fixtures, by relative path.
std::map<std::string, uint64_t> writtenFiles(const std::string& root) {
    // Must name the same files that writeFixtures() creates. A fixture missing from this list
    // would be hashed as if the tool had written it, and each case would fail with "written, none
    // pinned".
    static const char* const kFixtures[] = {"stereo.wav",      "mono.wav",     "target.wav",
                                            "target_mono.wav", "stereo44.wav", "three.wav"};
    std::map<std::string, uint64_t> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        // The walk also yields directories such as component_out; they have no bytes to hash, and
        // the files inside them arrive as entries of their own.
        if (!entry.is_regular_file())
            continue;
        // The path relative to root drops the temporary directory's name, which leaves keys like
        // component_out/comp1_chan1.wav that can be pinned. Only a file directly under root can
        // match a fixture name.
        std::string rel = std::filesystem::relative(entry.path(), root).string();
        if (std::find(std::begin(kFixtures), std::end(kFixtures), rel) != std::end(kFixtures))
            continue;
        // Directory iteration has no fixed order; the map sorts by name, so comparisons and
        // printed tables come out the same each time.
        files[rel] = fnv1a(readFile(entry.path().string()));
    }
    return files;
}

struct GoldenCase {
    // Serves as the test's name and as the key into avx512Files(), so it must be unique among the
    // cases.
    const char* name;
    // File names here are relative to the temporary directory of the run, where writeFixtures()
    // puts the sounds.
    std::vector<std::string> args;
    int status;
    std::string transcript;                 // all of standard output
    // An empty map is a claim too: the run must leave no file besides the fixtures.
    std::map<std::string, uint64_t> files;  // with the AVX2 kernels
};

// The files the AVX-512 kernels write otherwise, by case. None today: the
// two kernel families round the products' last bits differently, and no
// 16-bit sample of these runs shows it (nor with BLIS's kernels before).
const std::map<std::string, std::map<std::string, uint64_t>>& avx512Files() {
    // Static because the function returns a reference to it. An entry needs to list only the files
    // whose hashes differ; pinnedFiles() takes the others from the case itself.
    static const std::map<std::string, std::map<std::string, uint64_t>> files = {};
    return files;
}

// The hashes pinned for `c` on table t.
std::map<std::string, uint64_t> pinnedFiles(const GoldenCase& c, golden::Table t) {
    // A copy, since the case is shared and const and the AVX-512 hashes are laid over it. The
    // overlay can replace or add a hash but not remove one, so a file pinned in the case is
    // expected on both tables.
    std::map<std::string, uint64_t> files = c.files;
    if (t == golden::Table::avx512) {
        const auto found = avx512Files().find(c.name);
        if (found != avx512Files().end())
            for (const auto& [name, hash] : found->second)
                files[name] = hash;
    }
    return files;
}

// What differs between the files written and those pinned, file by file.
std::string differences(const std::map<std::string, uint64_t>& written,
                        const std::map<std::string, uint64_t>& pinned) {
    // Apart from the name, a line takes 50 characters and the terminating null, which leaves room
    // for a name of 109; snprintf would cut a longer one short.
    char line[160];
    std::string text;
    // This pass finds pinned files that are missing or differ; the second one finds files that
    // were written without a pin. Together they give one line for each name in dispute, and an
    // empty text when the maps are equal.
    for (const auto& [name, hash] : pinned) {
        const auto got = written.find(name);
        if (got == written.end()) {
            text += "  " + name + ": not written\n";
        } else if (got->second != hash) {
            // The casts match %llx on platforms where uint64_t is unsigned long. Sixteen padded
            // digits give the same form as the literals in goldenCases(), so a hash can be
            // searched for there.
            std::snprintf(line, sizeof line, "  %s: 0x%016llx, pinned 0x%016llx\n", name.c_str(),
                          static_cast<unsigned long long>(got->second),
                          static_cast<unsigned long long>(hash));
            text += line;
        }
    }
    for (const auto& entry : written)
        if (pinned.count(entry.first) == 0)
            text += "  " + entry.first + ": written, none pinned\n";
    return text;
}

const std::string kBanner =
    "plomert 0.1 - sound transformation by non-negative matrix factorisation\n"
    "Written by the plomert developers.\n"
    "Splits a sound into spectral components and recombines them.\n";

// Builds the text for one channel from its number, counted from 1. The operation is the console
// wording, not the -p value: cscr prints as "constrained scramble", and both xsynth and xsynth_inj
// as "cross-synthesis". The target's component count is passed as text so that an empty string can
// mean there is no target.
std::string channel(int c, int k, const std::string& op, const std::string& target = "") {
    const std::string n = std::to_string(c);
    std::string s = "---\nAnalyzing source sound (channel " + n + ") with k=" + std::to_string(k) +
                    "...done.\n";
    if (!target.empty())
        s += "Analyzing target sound (channel " + n + ") with k=" + target + "...done.\n";
    // Each block runs through to synthesis, so joining two of them pins the order as well: channel
    // 1 is finished before the analysis of channel 2 begins.
    return s + "---\nPerforming operation: " + op +
           "...done.\n---\nSynthesizing output sound (channel " + n + ")...done.\n";
}

std::string reading(const std::string& source) {
    return kBanner + "Reading source file: " + source + "...done.\n";
}

// The default is the name as the console shows it when -o is absent, with "./" in front; the same
// file appears in the hash maps as plain out.wav.
std::string writing(const std::string& out = "./out.wav") {
    return "---\nWriting output to: " + out + "...done.\n";
}

std::vector<GoldenCase> goldenCases() {
    // Expected only where a stereo source meets a mono target. The mono source with the stereo
    // target.wav must run without a warning.
    const std::string warnTarget =
        "Warning: target is mono; its channel is used for both source "
        "channels.\n";
    // The first case passes neither -k nor -p, so it also pins the defaults, 30 components and
    // scramble. The last one asks for an injective mapping with k=5 and c=3, which breaks k <= c:
    // its transcript stops after the error without a newline, the status is 255 and no file may
    // appear. The injective case with k=6 and c=9 is the one that succeeds.
    return {
        {"ScrambleStereoDefaults",
         {"-i", "stereo.wav"},
         0,
         reading("stereo.wav") + channel(1, 30, "scramble") + channel(2, 30, "scramble") +
             writing(),
         {
             {"out.wav", 0xdd033fecfc57935eull},
         }},
        {"ScrambleMono",
         {"-i", "mono.wav", "-k", "12", "-o", "m.wav"},
         0,
         reading("mono.wav") + channel(1, 12, "scramble") + writing("m.wav"),
         {
             {"m.wav", 0xab7420b1a510901full},
         }},
        {"ConstrainedScrambleStereo",
         {"-i", "stereo.wav", "-p", "cscr", "-f", "0.5", "-k", "10"},
         0,
         reading("stereo.wav") + channel(1, 10, "constrained scramble") +
             channel(2, 10, "constrained scramble") + writing(),
         {
             {"out.wav", 0xe367fc0059175ef8ull},
         }},
        {"ConstrainedScrambleIdentityMono",
         {"-i", "mono.wav", "-p", "cscr", "-f", "0", "-k", "6"},
         0,
         reading("mono.wav") + channel(1, 6, "constrained scramble") + writing(),
         {
             {"out.wav", 0x11f4ef19e61efe0cull},
         }},
        {"InverseRankStereo",
         {"-i", "stereo.wav", "-p", "rank", "-k", "9"},
         0,
         reading("stereo.wav") + channel(1, 9, "rank") + channel(2, 9, "rank") + writing(),
         {
             {"out.wav", 0x87335d89190f8837ull},
         }},
        {"CrossSynthesisStereo",
         {"-i", "stereo.wav", "-t", "target.wav", "-p", "xsynth", "-k", "8", "-c", "5"},
         0,
         reading("stereo.wav") + "Reading target file: target.wav...done.\n" +
             channel(1, 8, "cross-synthesis", "5") + channel(2, 8, "cross-synthesis", "5") +
             writing(),
         {
             {"out.wav", 0xca6734563f630ebfull},
         }},
        {"CrossSynthesisInjectiveMonoTarget",
         {"-i", "stereo.wav", "-t", "target_mono.wav", "-p", "xsynth_inj", "-k", "6", "-c", "9"},
         0,
         reading("stereo.wav") + "Reading target file: target_mono.wav...done.\n" + warnTarget +
             channel(1, 6, "cross-synthesis", "9") + channel(2, 6, "cross-synthesis", "9") +
             writing(),
         {
             {"out.wav", 0x387f5d70e7b2c80full},
         }},
        {"CrossSynthesisMonoSource",
         {"-i", "mono.wav", "-t", "target.wav", "-p", "xsynth", "-k", "7", "-c", "7"},
         0,
         reading("mono.wav") + "Reading target file: target.wav...done.\n" +
             channel(1, 7, "cross-synthesis", "7") + writing(),
         {
             {"out.wav", 0x2a8613b49a27c629ull},
         }},
        {"ComponentsStereo",
         {"-i", "stereo.wav", "-k", "4", "-s", "1"},
         0,
         reading("stereo.wav") + channel(1, 4, "scramble") + channel(2, 4, "scramble") + writing(),
         {
             {"component_out/comp1_chan1.wav", 0x36e5415fc733255aull},
             {"component_out/comp1_chan2.wav", 0xfdd5a8fd106b1c4aull},
             {"component_out/comp2_chan1.wav", 0xd0a97d0e1a7ad7adull},
             {"component_out/comp2_chan2.wav", 0xcf7f6a214cccd488ull},
             {"component_out/comp3_chan1.wav", 0xb5f48e5ad945de54ull},
             {"component_out/comp3_chan2.wav", 0x94a3e93fb876c9caull},
             {"component_out/comp4_chan1.wav", 0x6f7106f4daf59fe0ull},
             {"component_out/comp4_chan2.wav", 0xc77fdbc5575eb127ull},
             {"component_out/output_comp1_chan1.wav", 0x8f18abbf1da5ebe9ull},
             {"component_out/output_comp1_chan2.wav", 0xa27f6979afcd4c9aull},
             {"component_out/output_comp2_chan1.wav", 0xe8c16036f3f6dd59ull},
             {"component_out/output_comp2_chan2.wav", 0x25095a6ab97ad875ull},
             {"component_out/output_comp3_chan1.wav", 0xd9fb4ef52298503full},
             {"component_out/output_comp3_chan2.wav", 0x653ce3b4de6d6d41ull},
             {"component_out/output_comp4_chan1.wav", 0x525bca9647f23406ull},
             {"component_out/output_comp4_chan2.wav", 0xeeffce7af4c64a5bull},
             {"out.wav", 0x428f6c66d11dbe80ull},
         }},
        {"ComponentsCrossSynthesisMono",
         {"-i", "mono.wav", "-t", "target.wav", "-p", "xsynth", "-k", "3", "-c", "4", "-s", "1"},
         0,
         reading("mono.wav") + "Reading target file: target.wav...done.\n" +
             channel(1, 3, "cross-synthesis", "4") + writing(),
         {
             {"component_out/comp1_chan1.wav", 0x81ce754035f20717ull},
             {"component_out/comp2_chan1.wav", 0x3eac47e7bfbe3484ull},
             {"component_out/comp3_chan1.wav", 0x6bc85afff2ac0ae8ull},
             {"component_out/output_comp1_chan1.wav", 0x95e4328b159f8010ull},
             {"component_out/output_comp2_chan1.wav", 0xe88bdfd92a07cb0dull},
             {"component_out/output_comp3_chan1.wav", 0xd91a19270d449bb8ull},
             {"out.wav", 0x041b980d0ff44017ull},
         }},
        {"ShortWindowHalfOverlap",
         {"-i", "stereo44.wav", "-w", "0.01", "-v", "0.5", "-k", "5"},
         0,
         reading("stereo44.wav") + channel(1, 5, "scramble") + channel(2, 5, "scramble") +
             writing(),
         {
             {"out.wav", 0x9b61161c07b139d5ull},
         }},
        {"OddHopRank",
         {"-i", "mono.wav", "-w", "0.03", "-v", "0.3", "-p", "rank", "-k", "5"},
         0,
         reading("mono.wav") + channel(1, 5, "rank") + writing(),
         {
             {"out.wav", 0x7e5283c17a0eac12ull},
         }},
        {"ThreeChannels",
         {"-i", "three.wav", "-k", "5", "-p", "cscr"},
         0,
         reading("three.wav") +
             "Warning: source has 3 channels; only the first two are processed.\n" +
             channel(1, 5, "constrained scramble") + channel(2, 5, "constrained scramble") +
             writing(),
         {
             {"out.wav", 0x7beaa16e993ed24eull},
         }},
        {"InjectiveNeedsMoreTargetComponents",
         {"-i", "mono.wav", "-t", "target.wav", "-p", "xsynth_inj", "-k", "5", "-c", "3"},
         255,
         reading("mono.wav") + "Reading target file: target.wav...done.\n" +
             "---\nAnalyzing source sound (channel 1) with k=5...done.\nAnalyzing target sound "
             "(channel 1) with k=3...done.\n---\nPerforming operation: cross-synthesis...Error: "
             "injective mapping only possible if k <= c.",
         {}},
    };
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// GoldenCase. Without it, failure messages would show the struct as raw bytes.
void PrintTo(const GoldenCase& c, std::ostream* os) {
    *os << c.name;
}

class Golden : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(Golden, TranscriptAndFileHashes) {
    const GoldenCase& c = GetParam();
    const golden::Table table = golden::currentTable();
    const std::map<std::string, uint64_t> pinned = pinnedFiles(c, table);
    // Only the presence of the variable counts, so even an empty value or 0 turns printing on.
    // Status, transcript and thread checks still run then; only the comparison with the pinned
    // hashes is skipped.
    const bool print = std::getenv("PLOMERT_GOLDEN_PRINT") != nullptr;
    // Holds the files of the one-thread run as the reference for the four-thread run. Being empty
    // also marks the first pass, so a case that writes nothing takes that branch twice and relies
    // on the pinned comparison alone.
    std::map<std::string, uint64_t> first;
    for (const char* threads : {"1", "4"}) {
        // Made anew for each thread count, so files left by the first run cannot stand in for ones
        // the second failed to write.
        TempDir dir;
        writeFixtures(dir);
        testutil::RunResult r =
            runTool(c.args, dir.path(), {std::string("OMP_NUM_THREADS=") + threads});
        // These checks are non-fatal, so a wrong status or transcript does not hide which files
        // differ.
        EXPECT_EQ(r.status, c.status) << "threads " << threads;
        EXPECT_EQ(r.out, c.transcript) << "threads " << threads;
        // Holds for the failing case too, whose error message is expected on standard output.
        EXPECT_EQ(r.err, "");
        std::map<std::string, uint64_t> files = writtenFiles(dir.path());
        if (first.empty()) {
            first = files;
            if (print) {
                std::printf("%s\n", c.name);
                // The lines have the form of the entries in goldenCases(), ready to paste there.
                for (const auto& [name, hash] : files)
                    std::printf("  {\"%s\", 0x%016llxull},\n", name.c_str(),
                                static_cast<unsigned long long>(hash));
                // Pushes the table out before the next run of the tool, even when standard output
                // is redirected and fully buffered.
                std::fflush(stdout);
            }
        } else {
            EXPECT_EQ(files, first) << "bytes differ between 1 and " << threads << " threads";
        }
        // Comparing whole maps also catches a missing or an extra file, not just a changed hash.
        if (!print && files != pinned) {
            ADD_FAILURE() << "the numeric backend \"" << pf_numericBackend() << "\" ("
                          << (golden::pinnedHere() ? "pinned" : "no table pinned for it")
                          << ") gives other bytes than those pinned for "
                          << golden::tableName(table) << ", on " << threads << " threads:\n"
                          << differences(files, pinned);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Runs, Golden, ::testing::ValuesIn(goldenCases()),
                         [](const testing::TestParamInfo<GoldenCase>& p) {
                             // GoogleTest accepts only letters, digits and underscores here and
                             // rejects duplicates. The name ends the full test name, as in
                             // Runs/Golden.TranscriptAndFileHashes/ScrambleMono, so one case can
                             // be picked with a filter.
                             return std::string(p.param.name);
                         });

}  // namespace
