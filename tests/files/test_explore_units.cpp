// The units behind the exploring options: the stacked spectrogram of a
// linked analysis, skipped start values, variation names and seeds, .npy
// headers, the archive's container, and plan files.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "ko_nmf.h"
#include "ko_magnitudes.h"
#include "pf_vdsp.h"
#include "pl_analysisfile.h"
#include "pl_npz.h"
#include "pl_planfile.h"
#include "pl_variations.h"
#include "test_util.h"

namespace {

using testutil::readFile;
using testutil::TempDir;

// ---- The stacked spectrogram ----

TEST(ExploreStacked, TwoSignalsFillTheirOwnRowsInEitherLayout) {
    constexpr int kN = 64;
    constexpr int kHop = 16;
    constexpr int kFrames = 45;
    constexpr size_t kBins = kN / 2 + 1;
    // The 6 is the base-2 logarithm of kN (2^6 = 64), so the two have to change together.
    pf_FFTSetup setup = vDSP_create_fftsetupD(6, kFFTRadix2);
    ASSERT_NE(setup, nullptr);
    // A fixed seed gives the engine the same sequence on each run, so a failure can be repeated.
    std::mt19937 gen(11);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<double> signals[2];
    for (auto& s : signals) {
        // That is 45 * 16 + 64 = 784 samples. The last frame starts at 44 * 16 = 704 and ends at
        // 768, so no frame reads past the signal.
        s.resize(kFrames * kHop + kN);
        for (double& x : s)
            x = u(gen);
    }
    // The reference: each signal's row-major spectrogram, one under the other.
    std::vector<double> rows(2 * kBins * kFrames);
    // The second signal starts 33 * 45 = 1485 doubles into the reference, right after the last row
    // of the first.
    for (size_t c = 0; c < 2; ++c) {
        ko_magnitudeSpectrogram(setup, signals[c].data(), kN, kFrames, kHop, 0, 1,
                                rows.data() + c * kBins * kFrames);
    }
    // Block 0 stands for plain row-major order. Neither 7 nor 32 divides 45 frames, so both end in
    // a short block, of 3 and 13 frames.
    for (size_t frameBlock : {size_t{0}, size_t{7}, size_t{32}}) {
        for (int threads : {1, 3}) {
            // A magnitude is never negative, so a cell that neither call fills keeps its -1 and
            // fails the comparison.
            std::vector<double> V(rows.size(), -1.0);
            for (size_t c = 0; c < 2; ++c) {
                // Both calls write into the same V. They pass the full height of 66 rows and their
                // own first row, 0 or 33, so a call that strays into the other's rows spoils the
                // result.
                ko_magnitudeSpectrogramRows(setup, signals[c].data(), kN, kFrames, kHop, frameBlock,
                                            2 * kBins, c * kBins, threads, V.data());
            }
            const std::vector<double> expected =
                frameBlock == 0 ? rows
                                : testutil::frameBlocked(rows, 2 * kBins, kFrames, frameBlock);
            // The comparison is exact, with no tolerance: the block size and the thread count may
            // change the order of the work but not one bit of the result.
            EXPECT_EQ(V, expected) << "frame block " << frameBlock << ", " << threads << " threads";
        }
    }
    // The setup is shared by the calls above, so it goes last. EXPECT_EQ does not leave the test,
    // so a mismatch still reaches this line.
    vDSP_destroy_fftsetupD(setup);
}

// Skipping has to move the generator on exactly as far as filling W and H would, or whatever is
// drawn afterwards would depend on whether the start values were made.
TEST(ExploreSkip, TakesTheDrawsOfTheStartValues) {
    srand(5);
    ko_skipInitNMF(7, 11, 3, pf_processRandom());
    // The 7 x 3 matrix W takes 21 draws and the 3 x 11 matrix H takes 33, so 54 in all.
    EXPECT_TRUE(testutil::nextRandIsDraw(5, 7 * 3 + 3 * 11));
    // The same rule for a private generator: one copy skips, an equally seeded one really fills W
    // (4 * 2) and H (2 * 5), and their next draws must agree.
    pf_Random own;
    pf_initPrivateRandom(own, 9);
    ko_skipInitNMF(4, 5, 2, own);
    pf_Random fresh;
    pf_initPrivateRandom(fresh, 9);
    std::vector<double> W(8), H(10);
    ko_initNMF(4, 5, 2, W.data(), H.data(), fresh);
    EXPECT_EQ(pf_rand(own), pf_rand(fresh));
}

// ---- Variations ----

TEST(ExploreVariationNames, SuffixBeforeTheExtension) {
    struct Case {
        const char* path;
        int variation;
        int count;
        const char* expected;
    };
    // A count of 1 leaves the path alone. Otherwise the number goes before the last dot of the
    // file name, but a dot in a directory ("a.b/c") or at the start of the name (".hidden") begins
    // no extension, and the suffix then goes at the end.
    const Case cases[] = {
        {"dir/name.wav", 2, 5, "dir/name_2.wav"},
        {"dir/name.wav", 1, 1, "dir/name.wav"},
        {"./out.wav", 10, 10, "./out_10.wav"},
        {"noext", 3, 4, "noext_3"},
        {"a.b/c", 1, 2, "a.b/c_1"},
        {".hidden", 2, 2, ".hidden_2"},
        {"x.tar.wav", 4, 4, "x.tar_4.wav"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(pl_variationPath(c.path, c.variation, c.count), c.expected) << c.path;
}

// The formula is written out here a second time, so a change to pl_variationSeed that would give
// existing seeds other results fails the test.
TEST(ExploreVariationSeeds, TheDocumentedMixOfSeedAndNumber) {
    auto mix = [](uint32_t seed, int v) {
        // The seed fills the upper 32 bits and the number the lower ones: seed 1 with variation 2
        // gives 0x0000000100000002 before the constant is added. The seed is widened first because
        // shifting a 32-bit value by 32 is undefined.
        uint64_t z = (uint64_t{seed} << 32 | static_cast<uint32_t>(v)) + 0x9e3779b97f4a7c15ull;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return static_cast<uint32_t>((z ^ (z >> 31)) >> 32);
    };
    std::set<uint32_t> seen;
    for (uint32_t seed : {0u, 1u, 2u, 4294967295u}) {
        for (int v = 2; v <= 50; ++v) {
            EXPECT_EQ(pl_variationSeed(seed, v), mix(seed, v));
            seen.insert(pl_variationSeed(seed, v));
        }
    }
    // Four seeds times the 49 numbers from 2 to 50 make 196 seeds, all different. Results cut to
    // 32 bits can collide in general, so this holds for these inputs and not as a guarantee.
    EXPECT_EQ(seen.size(), 4u * 49u);
    // The two scrambles count as drawing random numbers, while inverse rank and xsynth do not.
    EXPECT_TRUE(pl_operationDraws(opScramble));
    EXPECT_TRUE(pl_operationDraws(opConstrainedScramble));
    EXPECT_FALSE(pl_operationDraws(opInverseRank));
    EXPECT_FALSE(pl_operationDraws(opXsynth));
}

// ---- .npy headers ----

std::string npy(const std::string& dict) {
    // Builds a version 1.0 file start around any dictionary text, valid or not: six magic bytes,
    // two version bytes and a two-byte little-endian length, so the dictionary begins at byte 10.
    std::string s = "\x93NUMPY";
    s += '\x01';
    // Appended as a char, because a string literal holding only a zero byte would count as empty
    // and add nothing.
    s += '\x00';
    testutil::putLE(s, dict.size(), 2);
    return s + dict;
}

TEST(ExploreNpy, HeadersAsNumpyWritesThem) {
    // numpy 1.24 writes these bytes for np.zeros((2049, 30)).
    const std::string written = pl_npyHeader(kNpyDoubles, {2049, 30});
    const std::string dict = "{'descr': '<f8', 'fortran_order': False, 'shape': (2049, 30), }";
    // The 10 bytes before the dictionary and 118 for dictionary, spaces and newline make 128, a
    // multiple of 64. The extra -1 leaves room for the newline.
    EXPECT_EQ(written, npy(dict + std::string(118 - dict.size() - 1, ' ') + "\n"));
    EXPECT_EQ(written.size() % 64, 0u);

    struct Case {
        std::vector<uint64_t> shape;
        std::string descr;
    };
    // The shapes cover a scalar with no dimensions, a single dimension, an empty array and a large
    // one. The descr is passed as Python text, so a plain type carries its own quotes and a
    // structured one is a list.
    for (const Case& c : {Case{{}, "[('a', '<i8'), ('b', '|S10')]"}, Case{{7}, "'<f8'"},
                          Case{{0, 3}, "'<f8'"}, Case{{1000000, 1000}, "'<u8'"}}) {
        const std::string h = pl_npyHeader(c.descr, c.shape);
        pl_NpyHeader parsed;
        std::string why;
        ASSERT_TRUE(
            pl_parseNpyHeader(reinterpret_cast<const uint8_t*>(h.data()), h.size(), &parsed, &why))
            << why << ": " << h;
        EXPECT_EQ(parsed.descr, c.descr);
        EXPECT_EQ(parsed.shape, c.shape);
        EXPECT_FALSE(parsed.fortranOrder);
        // The data starts right behind the header, and here the header is the whole buffer.
        EXPECT_EQ(parsed.dataOffset, h.size());
    }
}

TEST(ExploreNpy, MalformedHeadersAreRefused) {
    const std::string good = "{'descr': '<f8', 'fortran_order': False, 'shape': (2, 3), }   \n";
    // The unchanged header must pass first; otherwise the refusals below could come from something
    // other than the damage in each case.
    ASSERT_TRUE([&] {
        const std::string h = npy(good);
        pl_NpyHeader p;
        std::string why;
        return pl_parseNpyHeader(reinterpret_cast<const uint8_t*>(h.data()), h.size(), &p, &why);
    }());
    std::string version2 = npy(good);
    // Byte 6 is the major version.
    version2[6] = '\x02';
    std::string longer = npy(good);
    // Byte 8 is the low byte of the dictionary length. The real length is 63, and 0x7f claims 127,
    // which is 64 bytes more than the buffer holds.
    longer[8] = '\x7f';
    // The parser takes only numpy's own spelling: keys in another order or a missing comma before
    // the closing brace are refused, though Python would read them. So are three dimensions. The
    // huge shape would need about 2.4e19 bytes of doubles, more than 64 bits can count.
    const std::string cases[] = {
        "",
        "\x93NUMPX\x01\x00\x00\x00",
        version2,
        longer,
        npy("{'descr': '<f8', 'fortran_order': False, 'shape': (2, 3), }"),
        npy("{'descr': '<f8', 'fortran_order': False, 'shape': (2, 3), }  x\n"),
        npy("{'descr': '<f8', 'fortran_order': Nope, 'shape': (2, 3), }\n"),
        npy("{'descr': '<f8, 'fortran_order': False, 'shape': (2, 3), }\n"),
        npy("{'descr': <f8, 'fortran_order': False, 'shape': (2, 3), }\n"),
        npy("{'descr': [('a', '<f8'), 'fortran_order': False, 'shape': (2, 3), }\n"),
        npy("{'shape': (2, 3), 'descr': '<f8', 'fortran_order': False, }\n"),
        npy("{'descr': '<f8', 'fortran_order': False, 'shape': (2, 3, 4), }\n"),
        npy("{'descr': '<f8', 'fortran_order': False, 'shape': (02, 3), }\n"),
        npy("{'descr': '<f8', 'fortran_order': False, 'shape': (-2, 3), }\n"),
        npy("{'descr': '<f8', 'fortran_order': False, 'shape': (999999999999999999, 3), }\n"),
        npy("{'descr': '<f8', 'fortran_order': False, 'shape': (2 3), }\n"),
        npy("{'descr': '<f8', 'fortran_order': False, 'shape': (2, 3)}\n"),
    };
    for (const std::string& c : cases) {
        pl_NpyHeader p;
        std::string why;
        EXPECT_FALSE(
            pl_parseNpyHeader(reinterpret_cast<const uint8_t*>(c.data()), c.size(), &p, &why))
            << c;
        // Each refusal must also give its reason; why is declared inside the loop, so a message
        // left from an earlier case cannot satisfy this.
        EXPECT_FALSE(why.empty());
    }
}

// ---- The archive's container ----

// A two-member archive as the tool writes one, in memory.
std::string smallArchive(const TempDir& dir) {
    static const double values[6] = {1, 2, 3, 4, 5, 6};
    static const double more[2] = {7, 8};
    // Each entry pairs a header with a pointer and a byte count, which have to agree with the
    // shape: 2 x 3 doubles are 48 bytes, 1 x 2 are 16.
    const std::vector<pl_NpzEntry> entries = {
        {"A", pl_npyHeader(kNpyDoubles, {2, 3}), values, sizeof values},
        {"B_1", pl_npyHeader(kNpyDoubles, {1, 2}), more, sizeof more},
    };
    std::string why;
    // EXPECT and not ASSERT, because a fatal assertion can only be used in a function returning
    // void.
    EXPECT_TRUE(pl_writeNpz(dir.file("x.npz").c_str(), entries, &why)) << why;
    return readFile(dir.file("x.npz"));
}

// Takes the same steps as a reader: list the members, check each array's type and shape, then read
// its data. The first step that fails ends it; a wrong first value or member count also gives
// false, but without setting why.
bool readsBack(const std::string& bytes, std::string* why) {
    const pl_ByteSource source{reinterpret_cast<const uint8_t*>(bytes.data()), -1, bytes.size()};
    std::vector<pl_NpzMember> members;
    if (!pl_listNpz(source, 8, &members, why))
        return false;
    for (const pl_NpzMember& m : members) {
        pl_NpyHeader header;
        // Any name other than "A" is held to the shape of B_1, so a renamed first member meets the
        // wrong shape.
        const std::vector<uint64_t> shape =
            m.name == "A" ? std::vector<uint64_t>{2, 3} : std::vector<uint64_t>{1, 2};
        if (!pl_checkNpzArray(source, m, kNpyDoubles, shape, 8, &header, why))
            return false;
        std::vector<double> out(m.name == "A" ? 6 : 2);
        if (!pl_readNpzArray(source, m, header, out.data(), why))
            return false;
        if (out[0] != (m.name == "A" ? 1.0 : 7.0))
            return false;
    }
    return members.size() == 2;
}

// Reads four little-endian bytes; the caller makes sure that at + 3 is inside the string. Each
// goes through uint8_t first, since a signed char of 0x80 or more would otherwise spread its sign
// over the upper bits.
uint32_t at32(const std::string& s, size_t at) {
    return static_cast<uint32_t>(static_cast<uint8_t>(s[at])) |
           static_cast<uint32_t>(static_cast<uint8_t>(s[at + 1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(s[at + 2])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(s[at + 3])) << 24;
}

TEST(ExploreArchive, WrittenArchivesReadBackAndDamagedOnesAreRefused) {
    TempDir dir;
    const std::string good = smallArchive(dir);
    std::string why;
    ASSERT_TRUE(readsBack(good, &why)) << why;

    // A ZIP end record without a comment is 22 bytes long, and its field at offset 16 holds where
    // the central directory starts.
    const size_t end = good.size() - 22;
    const size_t central = at32(good, end + 16);
    struct Damage {
        const char* name;
        size_t at;
        char value;
    };
    // Offsets follow the ZIP layout: 30 fixed bytes in a local header and 46 in a central one,
    // then the name. "A.npy" takes 5 bytes and its .npy header 128, so the first double starts at
    // 30 + 5 + 128 = 163 and the damaged byte is its fourth.
    const Damage damages[] = {
        {"end record count", end + 10, '\x03'},
        {"end record offset", end + 16, '\x01'},
        {"central signature", central, 'X'},
        {"central method", central + 10, '\x08'},
        {"central flags (encrypted)", central + 8, '\x01'},
        {"central name", central + 46, 'Z'},
        {"central size", central + 24, '\x7f'},
        {"central offset", central + 42, '\x05'},
        {"local signature", 0, 'X'},
        {"local name", 30, 'Z'},
        {"local checksum", 14, '\x00'},
        {"a value", 30 + 5 + 128 + 3, '\x55'},
        {"a header byte", 30 + 5 + 20, '\x55'},
    };
    for (const Damage& d : damages) {
        std::string bad = good;
        // A byte that already has the wanted value gets its lowest bit flipped instead, so each
        // case really changes the archive. A checksum byte, for one, may happen to be 0 already.
        bad[d.at] = bad[d.at] == d.value ? static_cast<char>(d.value ^ 1) : d.value;
        EXPECT_FALSE(readsBack(bad, &why)) << d.name;
    }
    EXPECT_FALSE(readsBack(good + "x", &why)) << "bytes after the end record";
    EXPECT_FALSE(readsBack(good.substr(0, good.size() - 1), &why)) << "truncated";
    // Without the first byte, everything lies one byte before the offset recorded for it.
    EXPECT_FALSE(readsBack(good.substr(1), &why)) << "first byte missing";
}

TEST(ExploreArchive, AnalysisMetaNamesWhatDiffersInTheCommandLinesTerms) {
    pl_AnalysisMeta run;
    run.channels = 2;
    run.k = 8;
    run.sourceSamples = 1000;
    run.sourceRate = 44100;
    // Widened from float, this is about 0.0799999982, yet the messages below must show it as 0.08.
    run.window = static_cast<double>(0.08f);
    run.overlap = 0.75;
    std::snprintf(run.operation, sizeof run.operation, "%s", "cscr");
    run.factor = 0.5;
    // An empty string means that the analysis fits the run.
    EXPECT_EQ(pl_analysisMismatch(run, run), "");
    // What only the plans were made with may differ, for stereo and mono.
    for (int64_t channels : {1, 2}) {
        run.channels = channels;
        pl_AnalysisMeta other = run;
        other.factor = 0.25;
        other.seed = 7;
        std::snprintf(other.operation, sizeof other.operation, "%s", "rank");
        EXPECT_EQ(pl_analysisMismatch(other, run), "") << channels;
    }
    struct Case {
        const char* name;
        // A plain function pointer is enough, since the lambdas in the table capture nothing.
        void (*change)(pl_AnalysisMeta& m);
        const char* message;
    };
    // The message gives the analysis's value first and the run's second. Fields that run leaves
    // unset keep their defaults, hence "this tool makes 0" for the iterations. The target case
    // sets only the channel count, which is enough to count as having a target.
    const Case cases[] = {
        {"hash", [](pl_AnalysisMeta& m) { m.sourceHash = 3; },
         "made from another source (its samples differ)"},
        {"length", [](pl_AnalysisMeta& m) { m.sourceSamples = 999; },
         "made from a source of 999 samples at 44100 Hz, this one has 1000 at 44100 Hz"},
        {"rate", [](pl_AnalysisMeta& m) { m.sourceRate = 48000; },
         "made from a source of 1000 samples at 48000 Hz, this one has 1000 at 44100 Hz"},
        {"k", [](pl_AnalysisMeta& m) { m.k = 9; }, "made with -k 9, this run has -k 8"},
        {"window", [](pl_AnalysisMeta& m) { m.window = static_cast<double>(0.1f); },
         "made with -w 0.1, this run has -w 0.08"},
        {"overlap", [](pl_AnalysisMeta& m) { m.overlap = 0.5; },
         "made with -v 0.5, this run has -v 0.75"},
        {"pad", [](pl_AnalysisMeta& m) { m.pad = 1; }, "made with --pad, this run has none"},
        {"link", [](pl_AnalysisMeta& m) { m.stereoLink = 1; },
         "made with --stereo-link, this run has none"},
        {"target", [](pl_AnalysisMeta& m) { m.targetChannels = 1; },
         "the analysis has a target, this run has none"},
        {"iterations", [](pl_AnalysisMeta& m) { m.iterations = 50; },
         "made with 50 iterations, this tool makes 0"},
        {"frames", [](pl_AnalysisMeta& m) { m.numFrames = 3; },
         "a transform geometry that does not follow from its settings"},
    };
    run.channels = 2;
    for (const Case& c : cases) {
        // Each case starts from a fresh copy of run, so exactly one field differs and the message
        // can only be about that one.
        pl_AnalysisMeta other = run;
        c.change(other);
        EXPECT_EQ(pl_analysisMismatch(other, run), c.message) << c.name;
    }
    // A run with a target: the target counts, and -c with it.
    pl_AnalysisMeta withTarget = run;
    withTarget.targetChannels = 2;
    withTarget.targetSamples = 500;
    withTarget.targetRate = 44100;
    withTarget.c = 3;
    // The arguments are not interchangeable: the analysis comes first, the run second. Here only
    // the run has a target.
    EXPECT_EQ(pl_analysisMismatch(run, withTarget), "the analysis has no target");
    pl_AnalysisMeta otherC = withTarget;
    otherC.c = 4;
    EXPECT_EQ(pl_analysisMismatch(otherC, withTarget), "made with -c 4, this run has -c 3");
    pl_AnalysisMeta otherTarget = withTarget;
    otherTarget.targetHash = 5;
    EXPECT_EQ(pl_analysisMismatch(otherTarget, withTarget),
              "made with another target (its samples differ)");
    pl_AnalysisMeta monoTarget = withTarget;
    monoTarget.targetChannels = 1;
    EXPECT_EQ(pl_analysisMismatch(monoTarget, withTarget),
              "made with a target of 1 channel(s), this one has 2");
}

// ---- Plan files ----

pl_PlanFile samplePlanFile() {
    pl_PlanFile f;
    f.tool = "plomert 0.1";
    // The quotes in the path make the writer escape them and the parser undo it.
    f.source = {"in \"quoted\".wav", 22050, 22050.0, 2};
    f.hasTarget = true;
    f.target = {"t.wav", 17000, 22050.0, 1};
    // The values are matched to the fields by position, so a field added or moved in the settings
    // struct means changing this list too. The seed is the largest 32-bit value, which a signed
    // 32-bit integer could not hold.
    f.settings = {3,     3,    0.8, static_cast<double>(0.08f), 0.75, "xsynth", 4294967295u,
                  false, true, true};
    for (int v = 1; v <= 2; ++v) {
        pl_VariationRecord r;
        r.variation = v;
        r.output = "out_" + std::to_string(v) + ".wav";
        r.generator = v == 1 ? "process" : "private";
        r.seed = static_cast<uint32_t>(v * 77);
        for (int c = 1; c <= 2; ++c) {
            pl_PlanRecord p;
            p.channels = {c};
            // Only channel 2 takes its basis from the target, which the last check of the next
            // test relies on.
            p.plan.targetBasis = c == 2;
            p.plan.basisIndex = {0, 1, static_cast<uint64_t>(v)};
            p.plan.activationIndex = {2, 2, 0};
            r.plans.push_back(p);
        }
        f.variations.push_back(r);
    }
    return f;
}

TEST(ExplorePlanFile, TextReadsBackAsWritten) {
    const pl_PlanFile f = samplePlanFile();
    const std::string text = pl_planFileText(f);
    EXPECT_NE(text.find("\"pairs\": [\n"), std::string::npos) << text;
    // Indices count from 0 in memory and from 1 in the text: basis 0 with activation 2 becomes [1,
    // 3]. The comma matters, as it shows that another pair follows on its own line.
    EXPECT_NE(text.find("[1, 3],\n"), std::string::npos) << "one pair a line: " << text;
    EXPECT_NE(text.find("\"channels\": [2],\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\"w\": 0.08,\n"), std::string::npos) << text;
    pl_PlanFile back;
    std::string why;
    ASSERT_TRUE(pl_parsePlanFile(text.data(), text.size(), &back, &why)) << why;
    // Writing the parsed plan again must give the same bytes, which covers whatever the text
    // carries. The checks after it look at the parsed fields themselves, since a mistake made both
    // in writing and in reading could cancel out.
    EXPECT_EQ(pl_planFileText(back), text);
    EXPECT_EQ(back.source.path, f.source.path);
    EXPECT_EQ(back.settings.seed, 4294967295u);
    ASSERT_EQ(back.variations.size(), 2u);
    EXPECT_EQ(back.variations[1].plans[1].plan.basisIndex,
              f.variations[1].plans[1].plan.basisIndex);
    EXPECT_TRUE(back.variations[1].plans[1].plan.targetBasis);
    EXPECT_EQ(pl_planFileMismatch(back, f, true, 1), "");
    pl_PlanFile run = f;
    // At 22050 Hz the two windows are about 1763.99996 and 1764.002 samples, both 1764 when
    // rounded.
    run.settings.w = 0.0800001;  // another float, the same window in samples
    EXPECT_EQ(pl_planFileMismatch(back, run, true, 1), "");
    run.hasTarget = false;
    // Variation 1, channel 2 is the first plan with targetBasis set, so it is the one named.
    EXPECT_EQ(pl_planFileMismatch(back, run, true, 1),
              "variation 1, channel 2 uses the target's shapes, but there is no target (-t)");
}

TEST(ExplorePlanFile, LimitsHoldBeforeAnythingIsBuilt) {
    pl_PlanFile f;
    std::string why;
    // The brackets are balanced, so depth is the only thing wrong with the nesting. A parser that
    // recursed once per level without a limit could run out of stack here.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    EXPECT_FALSE(pl_parsePlanFile(deep.data(), deep.size(), &f, &why));
    EXPECT_EQ(why, "JSON nested deeper than any plan file");
    // The text holds 8000002 zeros in one flat array, so the depth limit cannot be what stops it.
    // Comparing the message shows that the count was refused, and not merely that an array is no
    // plan file.
    std::string many = "[0";
    for (int i = 0; i < 8000001; ++i)
        many += ",0";
    many += "]";
    EXPECT_FALSE(pl_parsePlanFile(many.data(), many.size(), &f, &why));
    EXPECT_EQ(why, "more values than any plan file holds");
}

}  // namespace
