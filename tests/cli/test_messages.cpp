// What the tool says besides its transcript, on standard error: the words
// it does not read after the options end, and the hint that names
// --any-pcm where that option reads what was refused; and what --seed 0
// means with this C library.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "pf_random.h"
#include "test_run.h"
#include "test_util.h"

namespace {

using testutil::afterBanner;
using testutil::Outcome;
using testutil::readFile;
using testutil::TempDir;

void writeSource(const std::string& path) {
    testutil::writeWav16(path, 8000, 1, testutil::testSound(8000, 1, 0.3));
}

// ---- Words after the options -----------------------------------------------------

struct Unread {
    std::vector<std::string> args;
    std::string err;
};

TEST(MessagesUnread, WordsAfterTheOptionsAreNamed) {
    const std::string ends = "Warning: options end at ";
    for (const Unread& c : {
             Unread{{"-i", "missing.wav", "out.wav", "-k", "4"},
                    ends + "\"out.wav\", so these words are ignored: out.wav -k 4\n"},
             Unread{{"-i", "missing.wav", "--", "-k", "4"},
                    ends + "\"--\", so these words are ignored: -k 4\n"},
             // Nothing after "--": nothing ignored.
             Unread{{"-i", "missing.wav", "--"}, ""},
             // "--" as the value of -o is a value; scanning stops at x.
             Unread{{"-o", "--", "x", "-i", "missing.wav"},
                    ends + "\"x\", so these words are ignored: x -i missing.wav\n"},
             Unread{{"-i", "missing.wav", "-k", "4"}, ""},
         }) {
        SCOPED_TRACE(testutil::joinedArgs(c.args));
        TempDir dir;
        const Outcome o = testutil::run(c.args, dir.path());
        EXPECT_EQ(o.err, c.err);
    }
}

// The warning tells the truth: the -k after the stray word is not applied,
// and the standard output is what it always was.
TEST(MessagesUnread, TheIgnoredWordsAreIgnored) {
    TempDir dir;
    writeSource(dir.file("in.wav"));
    const Outcome o = testutil::run({"-i", "in.wav", "b.wav", "-k", "4"}, dir.path());
    EXPECT_EQ(o.status, 0);
    EXPECT_NE(o.out.find("with k=30..."), std::string::npos) << o.out;
    EXPECT_TRUE(testutil::fileExists(dir.file("out.wav")));
    EXPECT_FALSE(testutil::fileExists(dir.file("b.wav")));
    const Outcome plain = testutil::run({"-i", "in.wav"}, dir.path());
    EXPECT_EQ(o.out, plain.out);
    EXPECT_EQ(o.err, "Warning: options end at \"b.wav\", so these words are ignored: b.wav -k 4\n");
}

// ---- The hint ------------------------------------------------------------------------

// A 24-bit source is refused with the base tool's line and the hint; the
// option the hint names reads it.
TEST(MessagesHint, TheHintNamesTheOptionThatReadsTheFile) {
    TempDir dir;
    const std::vector<int16_t> sound = testutil::testSound(8000, 1, 0.3);
    std::string data;
    for (int16_t s : sound)
        testutil::putLE(data, static_cast<uint32_t>(s) << 8, 3);
    testutil::writeFile(dir.file("in24.wav"), testutil::wavBytes(1, 1, 8000, 24, data));
    const Outcome refused = testutil::run({"-i", "in24.wav", "-k", "2"}, dir.path());
    EXPECT_EQ(refused.status, 255);
    EXPECT_EQ(afterBanner(refused.out),
              "Reading source file: in24.wav...Unsupported bit number.\n");
    EXPECT_EQ(refused.err, "Hint: the file holds 24-bit integer samples; --any-pcm reads them.\n");
    const Outcome read = testutil::run({"-i", "in24.wav", "-k", "2", "--any-pcm"}, dir.path());
    EXPECT_EQ(read.status, 0) << read.out;
    EXPECT_EQ(read.err, "");
}

// ---- --seed 0 ---------------------------------------------------------------------

// glibc's srand(0) seeds as srand(1) does, and so does srandom_r for a
// private state: --seed 0 and --seed 1 draw the same sequence.
TEST(MessagesSeed, SeedZeroIsSeedOneInThisCLibrary) {
    std::vector<int> one, zero;
    srand(1);
    for (int i = 0; i < 16; ++i)
        one.push_back(rand());
    srand(0);
    for (int i = 0; i < 16; ++i)
        zero.push_back(rand());
    EXPECT_EQ(zero, one);
    pf_Random a, b;
    pf_initPrivateRandom(a, 0);
    pf_initPrivateRandom(b, 1);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(pf_rand(a), pf_rand(b)) << i;
    pf_seedRandom(pf_processRandom(), 0);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(pf_rand(pf_processRandom()), one[static_cast<size_t>(i)]) << i;
    srand(1);  // as an unseeded process starts
}

// In a run: the first variation's file (and its dither) is the same; the
// seeds of variations 2 and on are made from the number given, so they
// differ.
TEST(MessagesSeed, SeedZeroWritesWhatSeedOneWrites) {
    TempDir dir;
    writeSource(dir.file("in.wav"));
    for (const char* seed : {"0", "1"}) {
        const Outcome o = testutil::run({"-i", "in.wav", "-k", "3", "--dither", "--variations", "2",
                                         "--seed", seed, "-o", std::string("s") + seed + ".wav"},
                                        dir.path());
        ASSERT_EQ(o.status, 0) << o.out;
    }
    EXPECT_EQ(readFile(dir.file("s0_1.wav")), readFile(dir.file("s1_1.wav")));
    EXPECT_NE(readFile(dir.file("s0_2.wav")), readFile(dir.file("s1_2.wav")));
}

}  // namespace
