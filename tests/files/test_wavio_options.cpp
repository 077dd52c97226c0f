// The reader's and writer's options: every linear PCM width read exactly,
// 24-bit files, the level modes, the clipping warning and the dither.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ko_wavio.h"
#include "pf_random.h"
#include "status.h"
#include "test_pcm.h"
#include "test_util.h"

namespace {

using testutil::dB;
using testutil::desc16;
using testutil::doubleBytes;
using testutil::extensibleWav;
using testutil::floatBytes;
using testutil::haveSox;
using testutil::intBytes;
using testutil::PcmFile;
using testutil::putLE;
using testutil::ReadOutcome;
using testutil::readPcm;
using testutil::sampleRms;
using testutil::takeArrays;
using testutil::TempDir;
using testutil::wavBytes;

// The reader prints this when it runs without anyPcm and the file is not 16-bit. The tests compare
// the whole captured text, so the final newline counts as part of the message.
const char kBitsMessage[] = "Unsupported bit number.\n";
// Printed for a NaN or an infinity in a float or double file, whichever channel holds it. The read
// then fails as a whole instead of returning the samples before the bad one.
const char kNotFinite[] = "Error: the sound file holds samples that are not finite numbers.\n";
// Both the writer with options and the default writers print this for a width they don't take, and
// no file is left behind.
const char kCreateMessage[] = "Couldn't create sound file.\n";

// ---- Fixtures ---------------------------------------------------------------

ReadOutcome readWith(const std::string& path, bool anyPcm) {
    ReadOutcome r;
    double* c1 = nullptr;
    double* c2 = nullptr;
    // A count that the reader doesn't set stays at -1, so it can't pass for an empty read.
    int n = -1;
    ko_ReadOptions options;
    options.anyPcm = anyPcm;
    r.out = testutil::captureStdout(
        [&] { r.status = ko_wavread(path.c_str(), &c1, &c2, &n, &r.description, options); });
    // This runs after the capture has ended, because the reader fills the two pointers and the
    // count inside the captured call.
    takeArrays(r, c1, c2, n);
    return r;
}

// The writer's own output and the later clipping or level warnings are captured apart, so a test
// can require one to be empty while it checks the other.
struct WriteOutcome {
    int status = 0;
    std::string out;
    std::string warnings;  // what ko_wavwriteWarnings printed afterwards
};

// The arrays are not const because the writer may scale them in place, as the level tests check.
// Callers that need the original values afterwards must pass copies.
WriteOutcome writeWith(const std::string& path, std::vector<double>& c1, std::vector<double>* c2,
                       const ko_WriteOptions& options, uint32_t channels = 0) {
    WriteOutcome w;
    // With channels left at 0 the count follows the arrays: one without c2, two with it. An
    // explicit count can exceed the arrays given, as in the test that asks for three channels from
    // two.
    const uint32_t c = channels != 0 ? channels : (c2 != nullptr ? 2 : 1);
    ko_WriteResult result;
    w.out = testutil::captureStdout([&] {
        w.status = ko_wavwrite(path.c_str(), c1.data(), c2 ? c2->data() : nullptr,
                               static_cast<int>(c1.size()), desc16(44100, c), options, &result);
    });
    ko_WriteTally tally;
    // Only a successful write enters the tally. After a refused one the tally stays empty, and an
    // empty tally prints no warnings.
    if (w.status == kStatusOk)
        ko_tallyWrite(&tally, path.c_str(), result);
    w.warnings = testutil::captureStdout([&] { ko_wavwriteWarnings(tally); });
    return w;
}

// The defaults give the plain writer: the peak rule and no dither. Without a generator samples are
// truncated toward zero; with one they take dither and are rounded, so expected values differ
// between the two paths.
ko_WriteOptions writeOptions(int bits, ko_Level level = ko_Level::peak, double sourceRms = 0.0,
                             pf_Random* dither = nullptr) {
    ko_WriteOptions o;
    o.bits = bits;
    o.level = level;
    o.sourceRms = sourceRms;
    o.dither = dither;
    return o;
}

// ---- Reading every width ------------------------------------------------------

struct WidthCase {
    const char* name;
    std::string bytes;
    // For float files this is the width of the stored type, 32 or 64, so it does not tell a 32-bit
    // float from a 32-bit integer.
    uint32_t bits;  // as the description reports it
    // These are compared with ==, not with a tolerance. Integer samples divided by a power of two
    // and floats widened to double are all exact in a double, so any difference is an error.
    std::vector<double> channel1, channel2;
};

// Stereo files of three frames at 1 kHz, one per width and form.
std::vector<WidthCase> widthCases() {
    const double f32max = 0x1.fffffcp-1;  // 8388607 / 2^23
    std::vector<WidthCase> cases;
    // 8-bit samples are unsigned with 128 as zero, so a byte v reads as (v - 128) / 128. Byte 0
    // gives -1.0, 255 gives 127/128 and 200 gives 72/128. The bytes alternate between the
    // channels, so channel 1 takes 0, 255 and 127.
    cases.push_back({"8-bit unsigned",
                     wavBytes(1, 2, 1000, 8, intBytes({0, 128, 255, 1, 127, 200}, 1)),
                     8,
                     {-1.0, 127 / 128.0, -1 / 128.0},
                     {0.0, -127 / 128.0, 72 / 128.0}});
    // The divisor is 32768 for both signs: -32768 reads as exactly -1.0, while 32767 stays one
    // step below 1.0.
    cases.push_back({"16-bit",
                     wavBytes(1, 2, 1000, 16, intBytes({-32768, 32767, 1, -1, 0, 77}, 2)),
                     16,
                     {-1.0, 1 / 32768.0, 0.0},
                     {32767 / 32768.0, -1 / 32768.0, 77 / 32768.0}});
    // The same samples and expected values serve the plain and the extensible header, so both must
    // decode alike. The extremes, one step either side of zero and a value filling two bytes
    // exercise sign extension and byte order.
    const std::vector<int64_t> s24 = {-8388608, 8388607, 1, -1, 0, 4660};
    const std::vector<double> s24a = {-1.0, 0x1p-23, 0.0};
    const std::vector<double> s24b = {f32max, -0x1p-23, 4660 * 0x1p-23};
    cases.push_back({"24-bit", wavBytes(1, 2, 1000, 24, intBytes(s24, 3)), 24, s24a, s24b});
    cases.push_back(
        {"24-bit, extensible", extensibleWav(1, 2, 1000, 24, intBytes(s24, 3)), 24, s24a, s24b});
    // A double has 53 bits of precision, so each 32-bit sample times 2^-31 is exact. INT32_MAX
    // gives 1 - 2^-31, which a float could not hold.
    cases.push_back(
        {"32-bit",
         wavBytes(1, 2, 1000, 32, intBytes({INT32_MIN, INT32_MAX, 1, -1, 123456789, 0}, 4)),
         32,
         {-1.0, 0x1p-31, 123456789 * 0x1p-31},
         {0x1.fffffffcp-1, -0x1p-31, 0.0}});
    // Float samples come through unscaled and unlimited, even 2.5 and -3e30, and the denormal
    // 1e-40f must not be flushed to zero. The expected values are cast from float because 0.1f
    // widened to double is not the double 0.1.
    const std::vector<float> f = {2.5f, -3e30f, 0.1f, -1.0f, 1e-40f, 0.0f};
    cases.push_back({"32-bit float",
                     wavBytes(3, 2, 1000, 32, floatBytes(f)),
                     32,
                     {2.5, static_cast<double>(0.1f), static_cast<double>(1e-40f)},
                     {static_cast<double>(-3e30f), -1.0, 0.0}});
    cases.push_back({"32-bit float, extensible",
                     extensibleWav(3, 2, 1000, 32, floatBytes(f)),
                     32,
                     {2.5, static_cast<double>(0.1f), static_cast<double>(1e-40f)},
                     {static_cast<double>(-3e30f), -1.0, 0.0}});
    // Doubles must pass through untouched. 5e-324 is the smallest positive double, so any detour
    // through float or any scaling would lose it, and -3e300 would overflow a float.
    cases.push_back({"64-bit float",
                     wavBytes(3, 2, 1000, 64, doubleBytes({2.5, -3e300, 0.1, -1.0, 5e-324, 0.0})),
                     64,
                     {2.5, 0.1, 5e-324},
                     {-3e300, -1.0, 0.0}});
    return cases;
}

TEST(WavReadAnyPcm, EveryWidthIsReadExactlyAndOnlyWithTheOption) {
    for (const WidthCase& c : widthCases()) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.file("w.wav");
        testutil::writeFile(path, c.bytes);
        // The description is checked as well as the samples, since it must report the width of the
        // file itself and not that of the doubles returned.
        ReadOutcome r = readWith(path, true);
        ASSERT_EQ(r.status, kStatusOk) << r.out;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.description.mBitsPerChannel, c.bits);
        EXPECT_EQ(r.description.mChannelsPerFrame, 2u);
        // One frame holds a sample of each of the two channels. At 24 bits that is 2 * 24 / 8 = 6
        // bytes, with no padding to 8.
        EXPECT_EQ(r.description.mBytesPerFrame, 2 * c.bits / 8);
        EXPECT_EQ(r.description.mSampleRate, 1000.0);
        // The count is in frames, so the six stored samples give 3 for each channel. It must hold
        // before the arrays are worth comparing.
        ASSERT_EQ(r.numSamples, 3);
        EXPECT_EQ(r.channel1, c.channel1);
        EXPECT_EQ(r.channel2, c.channel2);

        // Without the option the reader is the default one, refusal included.
        ReadOutcome plain = readWith(path, false);
        // The 16-bit case is the one width that both readers take, and it must give the same
        // samples either way. The others must fail with the width message and leave no array.
        if (c.bits == 16) {
            EXPECT_EQ(plain.status, kStatusOk);
            EXPECT_EQ(plain.channel1, c.channel1);
            continue;
        }
        EXPECT_EQ(plain.status, kStatusFailure);
        EXPECT_EQ(plain.out, kBitsMessage);
        EXPECT_TRUE(plain.channel1Null);
    }
}

TEST(WavReadAnyPcm, EveryOtherCheckStays) {
    const float nanf = std::numeric_limits<float>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Three 24-bit samples take 9 bytes. That size fits in the low byte of the little-endian size
    // field at offset 40, so changing one byte is enough: 30 bytes at 3 a sample claim 10 samples.
    std::string claimsMore = wavBytes(1, 1, 1000, 24, intBytes({100, 200, -300}, 3));
    claimsMore[40] = 30;  // the data chunk claims 10 samples
    struct Case {
        const char* name;
        std::string bytes;
        int status;
        std::string out;
        std::vector<double> channel1, channel2;  // when read
        std::string warning;
    };
    // Each value names its place: 1000 for each channel, counted from 1, plus the frame. Frame 2
    // of channel 2 is 2002, so a sample taken from channel 3 or 4, or from the wrong frame, shows
    // up in the comparison.
    std::vector<int64_t> fourChannels;
    for (int f = 0; f < 3; ++f) {
        for (int c = 0; c < 4; ++c)
            fourChannels.push_back(1000 * (c + 1) + f);
    }
    // The length limit is inclusive and counted in time, not bytes. At 100 Hz, 60000 frames are
    // exactly 600 seconds and pass, while 60001 fail at 3 bytes a sample as at 8. The alignment
    // case states 4 bytes for a mono 24-bit frame, which takes 3, and the file is refused rather
    // than read with a guess.
    const Case cases[] = {
        {"24-bit, 600 s at 100 Hz",
         wavBytes(1, 1, 100, 24, std::string(3 * 60000, '\0')),
         kStatusOk,
         "",
         std::vector<double>(60000, 0.0),
         {},
         ""},
        {"24-bit, one frame over 600 s",
         wavBytes(1, 1, 100, 24, std::string(3 * 60001, '\0')),
         kStatusTooLong,
         "Error: maximum file length allowed is 600 seconds.\n",
         {},
         {},
         ""},
        {"double, one frame over 600 s",
         wavBytes(3, 1, 100, 64, std::string(8 * 60001, '\0')),
         kStatusTooLong,
         "Error: maximum file length allowed is 600 seconds.\n",
         {},
         {},
         ""},
        {"u-law",
         wavBytes(7, 1, 8000, 8, std::string(400, '\x55')),
         kStatusFailure,
         "Error: invalid audio format. Only uncompressed PCM supported.",
         {},
         {},
         ""},
        {"four channels: the first two",
         wavBytes(1, 4, 1000, 24, intBytes(fourChannels, 3)),
         kStatusOk,
         "",
         {1000 * 0x1p-23, 1001 * 0x1p-23, 1002 * 0x1p-23},
         {2000 * 0x1p-23, 2001 * 0x1p-23, 2002 * 0x1p-23},
         ""},
        {"float NaN",
         wavBytes(3, 1, 1000, 32, floatBytes({0.5f, nanf})),
         kStatusFailure,
         kNotFinite,
         {},
         {},
         ""},
        {"double infinity in channel 2",
         wavBytes(3, 2, 1000, 64, doubleBytes({0.5, 0.25, 0, -inf})),
         kStatusFailure,
         kNotFinite,
         {},
         {},
         ""},
        {"block alignment that contradicts the width",
         wavBytes(1, 1, 1000, 24, intBytes({1, 2}, 3), 4),
         kStatusFailure,
         "Couldn't open sound file.\n",
         {},
         {},
         ""},
        {"data chunk claiming more than the file holds",
         claimsMore,
         kStatusOk,
         "",
         {100 * 0x1p-23, 200 * 0x1p-23, -300 * 0x1p-23},
         {},
         "Warning: the data chunk claims 10 samples but the file holds 3.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        testutil::writeFile(dir.file("f.wav"), c.bytes);
        ReadOutcome r = readWith(dir.file("f.wav"), true);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        // ko_wavreadWarnings takes no argument, so it reports on what the last read left behind
        // and must be called after it. The cases that expect an empty string also show that no
        // warning carries over from another read.
        EXPECT_EQ(testutil::captureStdout(ko_wavreadWarnings), c.warning);
        if (c.status != kStatusOk) {
            // A failed read hands out no arrays, even when the bad value comes last, as the
            // infinity in channel 2 does.
            EXPECT_TRUE(r.channel1Null);
            EXPECT_TRUE(r.channel2Null);
            continue;
        }
        EXPECT_EQ(r.channel1, c.channel1);
        EXPECT_EQ(r.channel2, c.channel2);
        // A mono file must give a null second pointer, not an array of zeros, so callers can tell
        // mono from stereo by it.
        EXPECT_EQ(r.channel2Null, c.channel2.empty());
    }
}

// A whole read with options moves the position that chunked reads use.
TEST(WavReadAnyPcm, SharesThePositionOfTheChunkedReader) {
    TempDir dir;
    // Twelve samples at 8 Hz last 1.5 seconds, so the first chunk of 0.5 seconds covers only 4 of
    // them and two more chunks remain.
    testutil::writeWav16(dir.file("m.wav"), 8, 1, std::vector<int16_t>(12, 5));
    double* c1 = nullptr;
    double* c2 = nullptr;
    int n = 0;
    AudioStreamBasicDescription d{};
    ASSERT_EQ(ko_wavreadOSX_Seek(dir.file("m.wav").c_str(), &c1, &c2, &n, &d, 0.5f, 1), 0);
    std::free(c1);
    // This reads the whole file and so leaves the shared position at its end.
    ASSERT_EQ(ko_wavread(dir.file("m.wav").c_str(), &c1, &c2, &n, &d, ko_ReadOptions{}), 0);
    std::free(c1);
    // The last argument is now 0, which goes on from the stored position. With a position of its
    // own the chunked reader would still find 8 samples; because it is shared, it reports the last
    // chunk with a count of 0.
    EXPECT_EQ(ko_wavreadOSX_Seek(dir.file("m.wav").c_str(), &c1, &c2, &n, &d, 0.5f, 0),
              kStatusLastChunk);
    EXPECT_EQ(n, 0);
    std::free(c1);
}

// Files of known samples, rewritten by sox in other containers at the same
// width: every value must come back exactly.
TEST(WavReadAnyPcm, FilesWrittenBySox) {
    if (!haveSox())
        GTEST_SKIP() << "sox not installed";
    // The step of 7919 modulo 255 scatters the values over -127 to 127 without repeating one in
    // 200 samples. The range is symmetric, so adding 128 later gives bytes from 1 to 255.
    std::vector<int64_t> ints;
    for (int i = 0; i < 200; ++i)
        ints.push_back(static_cast<int64_t>((i * 7919) % 255) - 127);
    std::vector<int64_t> ints24, ints32;
    std::vector<float> floats;
    std::vector<double> doubles;
    for (size_t i = 0; i < ints.size(); ++i) {
        // 65793 is 0x10101, so the 8-bit value spreads over all three bytes, and adding i varies
        // the low one. The largest possible result, 127 * 65793 + 199 = 8355910, still fits in 24
        // bits.
        ints24.push_back(ints[i] * 65793 + static_cast<int64_t>(i));
        // One more byte is added below the 24-bit value, and its varying low bits would be lost by
        // any step that keeps only 24 bits.
        ints32.push_back(ints24.back() * 256 + static_cast<int64_t>(i % 256));
        // Multiples of 2^-31 inside [-1, 1): sox carries 32-bit integers.
        floats.push_back(static_cast<float>(ints24.back() * 0x1p-23));
        // The 32-bit integer is exact as a double. The floats above start from the 24-bit value
        // instead, because a float has only 24 bits of precision.
        doubles.push_back(ints32.back() * 0x1p-31);
    }
    struct Case {
        const char* source;  // written here
        std::string bytes;
        // Each entry is a set of sox output options followed by a file name after the last space.
        // The loop below splits it there, so the names must not contain spaces.
        std::vector<const char*> targets;  // written by sox from the source
    };
    const Case cases[] = {
        {"u8.wav",
         wavBytes(1, 2, 8000, 8,
                  [&] {
                      // 8-bit WAV samples are unsigned, so 128 is added to each value before it is
                      // stored: -127 becomes 1 and 127 becomes 255.
                      std::string s;
                      for (int64_t v : ints)
                          putLE(s, static_cast<uint64_t>(v + 128), 1);
                      return s;
                  }()),
         {"-b 8 s8.aiff", "-b 8 s8.flac"}},
        {"s24.wav",
         wavBytes(1, 2, 8000, 24, intBytes(ints24, 3)),
         {"-b 24 s24.aiff", "-b 24 s24.flac", "-b 24 s24.caf", "-b 24 -e signed x24.wav"}},
        {"s32.wav", wavBytes(1, 2, 8000, 32, intBytes(ints32, 4)), {"-b 32 s32.aiff"}},
        {"f32.wav",
         wavBytes(3, 2, 8000, 32, floatBytes(floats)),
         {"-e floating-point -b 32 f32.aifc", "-e floating-point -b 32 x32.wav"}},
        {"f64.wav",
         wavBytes(3, 2, 8000, 64, doubleBytes(doubles)),
         {"-e floating-point -b 64 f64.aifc", "-e floating-point -b 64 x64.wav"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        TempDir dir;
        testutil::writeFile(dir.file(c.source), c.bytes);
        // The reader's own result for the source file is the reference. The earlier test of every
        // width is what ties such results to known values; this one checks that other containers
        // agree with them.
        const ReadOutcome reference = readWith(dir.file(c.source), true);
        ASSERT_EQ(reference.status, kStatusOk) << reference.out;
        // 200 interleaved samples make 100 stereo frames.
        ASSERT_EQ(reference.numSamples, 100);
        for (const char* target : c.targets) {
            SCOPED_TRACE(target);
            const std::string soxArgs = target;
            // For "-b 24 s24.aiff" the name is "s24.aiff" and the options are "-b 24 ". The
            // options keep their trailing space, which separates them from the path in the
            // command.
            const std::string name = soxArgs.substr(soxArgs.rfind(' ') + 1);
            // The -D switch turns off sox's automatic dither, which would alter low bits and break
            // the exact comparison. The output of sox is discarded, so a failure shows only in the
            // exit status checked next.
            const std::string command = "sox -D " + dir.file(c.source) + " " +
                                        soxArgs.substr(0, soxArgs.rfind(' ') + 1) + dir.file(name) +
                                        " > /dev/null 2>&1";
            ASSERT_EQ(std::system(command.c_str()), 0) << command;
            const ReadOutcome r = readWith(dir.file(name), true);
            ASSERT_EQ(r.status, kStatusOk) << r.out;
            EXPECT_EQ(r.description.mBitsPerChannel, reference.description.mBitsPerChannel);
            EXPECT_EQ(r.channel1, reference.channel1);
            EXPECT_EQ(r.channel2, reference.channel2);
            // None of the targets is 16-bit, so the default reader must refuse each one with the
            // width message, whatever its container.
            EXPECT_EQ(readWith(dir.file(name), false).out, kBitsMessage);
        }
    }
}

// ---- Writing 24-bit files -------------------------------------------------------

struct Write24Case {
    const char* name;
    std::vector<double> channel1;
    std::vector<double> channel2;   // empty: mono
    // In a stereo case the samples alternate, channel 1 first, so this list is twice as long as
    // each channel.
    std::vector<int32_t> expected;  // interleaved 24-bit samples
};

// x * 2^23 truncated toward zero after the peak rule of the 16-bit writer.
TEST(WavWrite24, PeakNormalisationAndTruncationBitExactly) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // A peak of 1.0 or more turns x into x / peak * 0.999, with one peak for both channels. From a
    // peak of 2.0, the sample 0.3 becomes 0.14985, and times 2^23 that truncates to 1257032.
    // Infinities do not count toward the peak, so the 0.5 beside them stays 4194304; they are
    // limited to plus or minus 8388607, and NaN becomes 0.
    const Write24Case cases[] = {
        {"peak below 1.0: untouched, truncated toward zero",
         {0.5, -0.5, 0.99999, -0.00001, 0.0, 0.25, -0.99999, 0x1p-23, -0x1p-23, 1.5 * 0x1p-23,
          -1.99 * 0x1p-23, 0.999999999, 8388607 * 0x1p-23},
         {},
         {4194304, -4194304, 8388524, -83, 0, 2097152, -8388524, 1, -1, 1, -1, 8388607, 8388607}},
        {"peak exactly 1.0: scaled", {1.0, -0.5, -1.0}, {}, {8380219, -4190109, -8380219}},
        {"stereo peaks 2.0 and 0.5: both divided by 2.0",
         {2.0, -1.0, 0.3},
         {0.5, -0.25, 0.1},
         {8380219, 2095054, -4190109, -1047527, 1257032, 419010}},
        {"non-finite values", {nan, inf, -inf, 0.5}, {}, {0, 8388607, -8388607, 4194304}},
    };
    for (const Write24Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // The writer gets copies, since the table is const and the peak rule may rescale the
        // arrays it is given.
        std::vector<double> c1 = c.channel1;
        std::vector<double> c2 = c.channel2;
        const bool stereo = !c2.empty();
        WriteOutcome w = writeWith(dir.file("o.wav"), c1, stereo ? &c2 : nullptr, writeOptions(24));
        ASSERT_EQ(w.status, kStatusOk) << w.out;
        EXPECT_EQ(w.out, "");
        // The peak rule gives no clipping warning, not even in the case whose infinities are
        // limited to full scale.
        EXPECT_EQ(w.warnings, "");
        PcmFile f = readPcm(dir.file("o.wav"));
        ASSERT_TRUE(f.ok);
        EXPECT_EQ(f.formatTag, 1);
        EXPECT_EQ(f.bits, 24);
        EXPECT_EQ(f.blockAlign, 3 * (stereo ? 2 : 1));
        EXPECT_EQ(f.rate, 44100u);
        // A 24-bit file carries the plain 44-byte header with format tag 1, not the extensible
        // form that the reader also accepts.
        EXPECT_EQ(f.headerBytes, 44u);
        EXPECT_EQ(f.samples, c.expected);
    }
}

TEST(WavWrite24, RoundTripAndTheSixteenBitFileOfTheSameValues) {
    TempDir dir;
    std::vector<double> c1(500), c2(500);
    // Both peaks stay below 1.0, so the peak rule leaves the values alone and both widths start
    // from the same numbers. The offset of 1e-7 is less than one 24-bit step, about 0.84 of it.
    for (size_t i = 0; i < c1.size(); ++i) {
        c1[i] = 0.9 * std::sin(0.05 * static_cast<double>(i));
        c2[i] = -0.7 * std::cos(0.031 * static_cast<double>(i)) + 1e-7;
    }
    // Each write gets its own copies, so c1 and c2 remain the reference for the checks after it.
    std::vector<double> a1 = c1, a2 = c2, b1 = c1, b2 = c2;
    ASSERT_EQ(writeWith(dir.file("w24.wav"), a1, &a2, writeOptions(24)).status, kStatusOk);
    ASSERT_EQ(writeWith(dir.file("w16.wav"), b1, &b2, writeOptions(16)).status, kStatusOk);
    // Truncation toward zero at 24 bits, then by 2^8, is truncation at 16.
    const PcmFile wide = readPcm(dir.file("w24.wav"));
    const PcmFile narrow = readPcm(dir.file("w16.wav"));
    ASSERT_EQ(wide.samples.size(), 1000u);
    ASSERT_EQ(narrow.samples.size(), 1000u);
    // Integer division truncates toward zero in C++, as the writer does. A right shift would round
    // down instead: -83 / 256 is 0, but -83 shifted by 8 bits is -1, and small negative samples
    // would fail.
    for (size_t i = 0; i < wide.samples.size(); ++i)
        EXPECT_EQ(wide.samples[i] / 256, narrow.samples[i]) << i;

    ReadOutcome r = readWith(dir.file("w24.wav"), true);
    ASSERT_EQ(r.status, kStatusOk);
    EXPECT_EQ(r.description.mBitsPerChannel, 24u);
    for (size_t i = 0; i < c1.size(); ++i) {
        // Only the truncation loses anything. Scaling by 2^23 and back changes just the exponent,
        // so the value read back can be predicted exactly.
        EXPECT_EQ(r.channel1[i], std::trunc(c1[i] * 0x1p23) * 0x1p-23);
        EXPECT_EQ(r.channel2[i], std::trunc(c2[i] * 0x1p23) * 0x1p-23);
    }
    // The 16-bit file is the default writer's, byte for byte.
    std::vector<double> s1 = c1, s2 = c2;
    testutil::captureStdout([&] {
        EXPECT_EQ(ko_wavwriteOSX(dir.file("default16.wav").c_str(), s1.data(), s2.data(), 500,
                                 desc16(44100, 2)),
                  kStatusOk);
    });
    // The comparison covers the header as well as the samples, so the writer with options at 16
    // bits is held to the default writer's file in full.
    EXPECT_EQ(testutil::readFile(dir.file("default16.wav")),
              testutil::readFile(dir.file("w16.wav")));
}

TEST(WavWrite24, ThreeChannelsAndRefusals) {
    TempDir dir;
    std::vector<double> c1 = {0.25, -0.125}, c2 = {0.5, 0.5};
    // Two arrays are written into a file described as having three channels.
    ASSERT_EQ(writeWith(dir.file("q.wav"), c1, &c2, writeOptions(24), 3).status, kStatusOk);
    const PcmFile q = readPcm(dir.file("q.wav"));
    EXPECT_EQ(q.channels, 3);
    EXPECT_EQ(q.blockAlign, 9);
    // The third channel is filled with zeros. The first frame is 0.25 * 2^23 = 2097152, 0.5 * 2^23
    // = 4194304 and 0.
    EXPECT_EQ(q.samples, (std::vector<int32_t>{2097152, 4194304, 0, -1048576, 4194304, 0}));

    // Widths other than 16 and 24 make nothing.
    for (int bits : {8, 20, 32}) {
        // 8 and 32 bits can be read with anyPcm but not written. The refusal must come before the
        // file is created, or an empty file would be left on disk.
        SCOPED_TRACE(bits);
        std::vector<double> one = {0.1};
        WriteOutcome w = writeWith(dir.file("bad.wav"), one, nullptr, writeOptions(bits));
        EXPECT_EQ(w.status, kStatusFailure);
        EXPECT_EQ(w.out, kCreateMessage);
        EXPECT_FALSE(testutil::fileExists(dir.file("bad.wav")));
    }
    // The default writers still take 16-bit descriptions only.
    AudioStreamBasicDescription d24 = desc16(8000, 1);
    d24.mBitsPerChannel = 24;
    std::vector<double> one = {0.1};
    // Both default writers run inside one capture, so the expected text is the same message twice,
    // once from each.
    EXPECT_EQ(testutil::captureStdout([&] {
                  EXPECT_EQ(ko_wavwriteOSX(dir.file("s.wav").c_str(), one.data(), nullptr, 1, d24),
                            kStatusFailure);
                  EXPECT_EQ(ko_wavwriteOSX_Seek(dir.file("s.wav").c_str(), one.data(), nullptr, 1,
                                                d24, 0.0f, 1),
                            kStatusFailure);
              }),
              std::string(kCreateMessage) + kCreateMessage);
    EXPECT_FALSE(testutil::fileExists(dir.file("s.wav")));
}

// ---- Levels -----------------------------------------------------------------------

TEST(WavWriteLevel, NoneWritesTheValuesAsTheyAreAndCountsWhatClips) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        int bits;
        std::vector<double> channel1, channel2;
        std::vector<int32_t> expected;
        unsigned clipped;
    };
    // A sample counts as clipped from 1.0 upward in magnitude, so -1.0 counts too: the writer's
    // lower limit is -32767, not -32768. In the first case 1.5, -2.0, 1.0, -1.0 and the infinity
    // make 5. NaN becomes 0 without being counted, and 0.99999 truncates to 32767 on its own.
    const Case cases[] = {
        {16,
         {1.5, -2.0, 0.5, 1.0, -1.0, 0.99999, inf, nan, 32767 / 32768.0, -0.00001},
         {},
         {32767, -32767, 16384, 32767, -32767, 32767, 32767, 0, 32767, 0},
         5},
        {16, {0.25, 3.0}, {-inf, 0.125}, {8192, -32767, 32767, 4096}, 2},
        {24,
         {1.5, -2.0, 0.5, 1.0, -1.0, 0.99999, -inf, nan},
         {},
         {8388607, -8388607, 4194304, 8388607, -8388607, 8388524, -8388607, 0},
         5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bits);
        TempDir dir;
        std::vector<double> c1 = c.channel1, c2 = c.channel2;
        const bool stereo = !c2.empty();
        WriteOutcome w = writeWith(dir.file("n.wav"), c1, stereo ? &c2 : nullptr,
                                   writeOptions(c.bits, ko_Level::none));
        ASSERT_EQ(w.status, kStatusOk);
        EXPECT_EQ(w.out, "");
        // The count covers both channels: in the stereo case one clipped sample comes from each,
        // which makes 2.
        EXPECT_EQ(w.warnings, "Warning: " + std::to_string(c.clipped) +
                                  " samples beyond full scale were clipped in " +
                                  dir.file("n.wav") + ".\n");
        EXPECT_EQ(readPcm(dir.file("n.wav")).samples, c.expected);
        // The caller's arrays are left as they were.
        for (size_t i = 0; i < c1.size(); ++i)
            EXPECT_TRUE(c1[i] == c.channel1[i] || (std::isnan(c1[i]) && std::isnan(c.channel1[i])));
        // The plain comparison is enough here because no second channel holds a NaN, which would
        // not equal itself.
        EXPECT_EQ(c2, c.channel2);
    }
}

TEST(WavWriteLevel, ClippingWarningsAddUpOverATally) {
    TempDir dir;
    ko_WriteTally tally;
    // A list keeps its strings in place as it grows. A vector could move them and leave the tally
    // with dangling pointers. The list is also declared outside the lambda so that the paths
    // outlive each call.
    std::list<std::string> paths;  // the tally points to them
    auto write = [&](const char* name, std::vector<double> values, ko_Level level) {
        ko_WriteResult result;
        testutil::captureStdout([&] {
            EXPECT_EQ(ko_wavwrite(dir.file(name).c_str(), values.data(), nullptr,
                                  static_cast<int>(values.size()), desc16(8000, 1),
                                  writeOptions(16, level), &result),
                      kStatusOk);
        });
        // The path is stored first, so that the pointer handed to the tally is that of the kept
        // string and not of a temporary.
        paths.push_back(dir.file(name));
        ko_tallyWrite(&tally, paths.back().c_str(), result);
        return result.clipped;
    };
    auto warnings = [&] {
        const std::string out = testutil::captureStdout([&] { ko_wavwriteWarnings(tally); });
        // Printing takes its numbers from the tally, and this reset starts the next group from
        // zero. That is why a second call straight after prints nothing.
        tally = ko_WriteTally{};
        return out;
    };
    EXPECT_EQ(write("a.wav", {2.0, 0.5, -3.0}, ko_Level::none), 2u);
    EXPECT_EQ(write("b.wav", {0.5}, ko_Level::none), 0u);  // nothing clips
    EXPECT_EQ(write("c.wav", {2.0}, ko_Level::peak), 0u);  // the peak rule: nothing to warn of
    // Together with a.wav this makes 2 + 3 = 5 samples in 2 files. b.wav and c.wav add no clipped
    // samples and so do not count as files either.
    EXPECT_EQ(write("d.wav", {1.0, 1.0, 1.0}, ko_Level::none), 3u);
    EXPECT_EQ(warnings(), "Warning: 5 samples beyond full scale were clipped in 2 files.\n");
    EXPECT_EQ(warnings(), "");
    write("e.wav", {0.5, -0.5}, ko_Level::none);
    EXPECT_EQ(warnings(), "");
    // With a single clipped sample in a single file the message turns to the singular and names
    // the file instead of counting files.
    write("f.wav", {0.5, -1.5}, ko_Level::none);
    EXPECT_EQ(warnings(),
              "Warning: 1 sample beyond full scale was clipped in " + dir.file("f.wav") + ".\n");
}

TEST(WavWriteLevel, SourceMatchesTheRmsThenThePeakRuleIfItWouldClip) {
    struct Case {
        const char* name;
        double sourceRms;
        bool clips;  // the gain would take the peak to 1.0 or more
    };
    // The signal made below has an RMS of about 0.029 and a peak of 0.05. A target of 0.2 gives a
    // gain of about 7 and a peak near 0.34, and 0.01 lowers the level. A target of 0.9 would take
    // the peak to about 1.5, so the peak rule steps in.
    const Case cases[] = {
        {"gain", 0.2, false},
        {"loss", 0.01, false},
        {"gain that would clip", 0.9, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::vector<double> c1(4000), c2(4000);
        for (size_t i = 0; i < c1.size(); ++i) {
            c1[i] = 0.05 * std::sin(0.01 * static_cast<double>(i));
            c2[i] = 0.03 * std::sin(0.017 * static_cast<double>(i) + 1.0);
        }
        // The level is measured over both channels before the write, because the writer applies
        // the gain to these same arrays.
        const double before = ko_rms(c1.data(), c2.data(), c1.size());
        const std::vector<double> o1 = c1, o2 = c2;
        WriteOutcome w =
            writeWith(dir.file("s.wav"), c1, &c2, writeOptions(24, ko_Level::source, c.sourceRms));
        ASSERT_EQ(w.status, kStatusOk);
        const PcmFile f = readPcm(dir.file("s.wav"));
        const double gain = c.sourceRms / before;
        // One peak is found over both channels after the gain, so both are divided by the same
        // number and the balance between them is kept.
        double peak = 0.0;
        for (size_t i = 0; i < c1.size(); ++i)
            peak = std::max({peak, std::fabs(o1[i] * gain), std::fabs(o2[i] * gain)});
        for (size_t i = 0; i < c1.size(); ++i) {
            // One multiplication by the gain; with clipping, the peak rule's
            // two passes after it.
            double x1 = o1[i] * gain, x2 = o2[i] * gain;
            if (c.clips) {
                // The order of operations must match the writer's: first divide by the peak, then
                // multiply by 0.999. Folding both into one factor could round differently in the
                // last bit and fail the exact comparison below.
                x1 = x1 / peak * 0.999;
                x2 = x2 / peak * 0.999;
            }
            // The caller's arrays hold the scaled values after the write, unlike with
            // ko_Level::none, which leaves them as they were.
            ASSERT_EQ(c1[i], x1) << i;
            ASSERT_EQ(c2[i], x2) << i;
            ASSERT_EQ(f.samples[2 * i], static_cast<int32_t>(x1 * 0x1p23)) << i;
            ASSERT_EQ(f.samples[2 * i + 1], static_cast<int32_t>(x2 * 0x1p23)) << i;
        }
        const double after = sampleRms(f.samples, 0x1p23);
        if (c.clips) {
            EXPECT_LT(after, c.sourceRms);
            int32_t largest = 0;
            for (int32_t v : f.samples)
                largest = std::max(largest, std::abs(v));
            // After the peak rule the loudest sample sits at 0.999 of full scale, which truncates
            // to 8380219 at 24 bits.
            EXPECT_EQ(largest, static_cast<int32_t>(0.999 * 0x1p23));
            // Held below the source's level, by the RMS of the file against it.
            char expected[200];
            std::snprintf(expected, sizeof expected,
                          "Warning: the peak rule kept %s %.2f dB below the source's level, at "
                          "which it would clip.\n",
                          dir.file("s.wav").c_str(), dB(c.sourceRms / after));
            EXPECT_EQ(w.warnings, expected);
        } else {
            // Truncation to 24 bits lowers the level very slightly, so the RMS is compared within
            // 0.001 dB and not exactly.
            EXPECT_NEAR(dB(after / c.sourceRms), 0.0, 0.001);
            EXPECT_EQ(w.warnings, "");
        }
    }
}

TEST(WavWriteLevel, SourceLeavesSilenceAndBadLevelsAlone) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        std::vector<double> values;
        double sourceRms;
        std::vector<int32_t> expected;
    };
    // Silence has an RMS of 0, which would make the gain a division by zero, so the values stay 0.
    // A source level of 0 is a valid one with a gain of 0, while an infinite level is ignored and
    // 0.25 is written as 0.25 * 32768 = 8192.
    const Case cases[] = {
        {"silence gets no gain", {0.0, 0.0}, 0.5, {0, 0}},
        {"a silent source silences", {0.25, -0.25}, 0.0, {0, 0}},
        {"a non-finite source level: no gain", {0.25, -0.25}, inf, {8192, -8192}},
        // RMS sqrt(0.5 / 4): the NaN counts as 0; the gain is 1/2.
        {"non-finite values count as 0 in the RMS",
         {nan, 0.5, -0.5, 0.0},
         std::sqrt(0.125) / 2,
         {0, 8192, -8192, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::vector<double> values = c.values;
        ASSERT_EQ(writeWith(dir.file("s.wav"), values, nullptr,
                            writeOptions(16, ko_Level::source, c.sourceRms))
                      .status,
                  kStatusOk);
        EXPECT_EQ(readPcm(dir.file("s.wav")).samples, c.expected);
    }
}

TEST(WavWriteLevel, RmsOverBothChannels) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The squares 9 and 16 give 25, divided by 2 samples for mono and by 4 when the silent second
    // channel is counted too. The NaN adds 0 to the sum but still counts as a sample, so 16 / 2 =
    // 8.
    const std::vector<double> a = {3.0, -4.0}, b = {0.0, 0.0}, c = {nan, 4.0};
    EXPECT_EQ(ko_rms(a.data(), nullptr, 2), std::sqrt(12.5));
    EXPECT_EQ(ko_rms(a.data(), b.data(), 2), std::sqrt(25.0 / 4.0));
    EXPECT_EQ(ko_rms(c.data(), nullptr, 2), std::sqrt(8.0));
    // A length of 0 must return 0 and not the NaN of 0 / 0.
    EXPECT_EQ(ko_rms(a.data(), b.data(), 0), 0.0);
}

// ---- Dither ---------------------------------------------------------------------------

// Draws that give the dither d = u1 - u2 wanted, with u = draw / 2^31.
constexpr int kQuarter = 1 << 29;  // u = 0.25

TEST(WavWriteDither, ChosenDrawsGiveTheRoundedSamplesBitExactly) {
    struct Case {
        const char* name;
        int bits;
        std::vector<double> values;  // in steps of the width
        std::vector<int> draws;      // two per value
        std::vector<int32_t> expected;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // With d = +0.5, the value -10.6 becomes floor(-10.6 + 0.5 + 0.5) = floor(-9.6) = -10; with d
    // = -0.5 it becomes floor(-10.6) = -11. With d = 0 halves round upward, so 0.5 gives 1 and
    // -0.5 gives 0. If the NaN skipped its draws, the value after it would take the wrong pair.
    const Case cases[] = {
        // floor(y + d + 1/2)
        {"d = +0.5",
         16,
         {0.25, -0.25, 0.0, 10.0, -10.6},
         {3 * kQuarter, kQuarter, 3 * kQuarter, kQuarter, 3 * kQuarter, kQuarter, 3 * kQuarter,
          kQuarter, 3 * kQuarter, kQuarter},
         {1, 0, 1, 11, -10}},
        {"d = -0.5",
         16,
         {0.25, -0.25, 0.0, 10.0, -10.6},
         {kQuarter, 3 * kQuarter, kQuarter, 3 * kQuarter, kQuarter, 3 * kQuarter, kQuarter,
          3 * kQuarter, kQuarter, 3 * kQuarter},
         {0, -1, 0, 10, -11}},
        {"d = 0: plain rounding",
         16,
         {0.5, -0.5, 0.49, 1.5},
         {0, 0, 0, 0, 0, 0, 0, 0},
         {1, 0, 0, 2}},
        {"NaN takes its two draws too", 16, {nan, 0.25}, {0, 0, 3 * kQuarter, kQuarter}, {0, 1}},
        {"24 bits", 24, {0.25, -3.75}, {3 * kQuarter, kQuarter, kQuarter, 3 * kQuarter}, {1, -4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // The step is a power of two, so turning the table's values into samples and back in the
        // writer adds no rounding error that could move a result across a boundary.
        const double step = c.bits == 24 ? 0x1p-23 : 0x1p-15;
        std::vector<double> values;
        for (double v : c.values)
            values.push_back(v * step);
        pf_Random draws;
        pf_initReplayRandom(draws, c.draws.data(), c.draws.size());
        ASSERT_EQ(writeWith(dir.file("d.wav"), values, nullptr,
                            writeOptions(c.bits, ko_Level::none, 0.0, &draws))
                      .status,
                  kStatusOk);
        // Every draw must be used up, two for each value. This catches a writer that skips draws
        // for some sample even if the file comes out right.
        EXPECT_EQ(draws.replayed, c.draws.size());
        EXPECT_EQ(readPcm(dir.file("d.wav")).samples, c.expected);
    }
}

TEST(WavWriteDither, FullScaleLimitsAndTheOrderOfDraws) {
    TempDir dir;
    // Stereo, frame by frame: channel 1 takes draws 0 and 1, channel 2 draws
    // 2 and 3, and so on.
    std::vector<double> c1 = {32767.4 / 32768, -32767.4 / 32768};
    std::vector<double> c2 = {0.0, 0.0};
    // The four pairs give d = +0.5, -0.5, -0.5 and +0.5 in turn. For the zeros in channel 2 that
    // makes floor(0 - 0.5 + 0.5) = 0 and floor(0 + 0.5 + 0.5) = 1.
    const std::vector<int> draws = {3 * kQuarter, kQuarter,     kQuarter,     3 * kQuarter,
                                    kQuarter,     3 * kQuarter, 3 * kQuarter, kQuarter};
    pf_Random r;
    pf_initReplayRandom(r, draws.data(), draws.size());
    WriteOutcome w = writeWith(dir.file("f.wav"), c1, &c2, writeOptions(16, ko_Level::none, 0, &r));
    ASSERT_EQ(w.status, kStatusOk);
    EXPECT_EQ(readPcm(dir.file("f.wav")).samples, (std::vector<int32_t>{32767, 0, -32767, 1}));
    // 32767.4 + 0.5 rounds to 32768 and is limited; -32767.4 - 0.5 likewise.
    EXPECT_EQ(w.warnings,
              "Warning: 2 samples beyond full scale were clipped in " + dir.file("f.wav") + ".\n");
}

// A private generator seeded as the run seeds it: the same file every time,
// a different one for another seed, and on average the value itself.
TEST(WavWriteDither, SeededDitherIsReproducibleAndUnbiased) {
    TempDir dir;
    const size_t n = 100000;
    auto write = [&](const std::string& name, unsigned seed, double steps, int bits) {
        // All samples have the same value, a few steps at most, so the peak rule never scales them
        // and any variation in the file comes from the dither alone.
        std::vector<double> values(n, steps * (bits == 24 ? 0x1p-23 : 0x1p-15));
        // Each call seeds a new generator, so its draws do not depend on the files written before
        // it.
        pf_Random r;
        pf_initPrivateRandom(r, seed);
        EXPECT_EQ(
            writeWith(dir.file(name), values, nullptr, writeOptions(bits, ko_Level::peak, 0, &r))
                .status,
            kStatusOk);
        return readPcm(dir.file(name)).samples;
    };
    const std::vector<int32_t> a = write("a.wav", 1, 0.3, 16);
    EXPECT_EQ(write("b.wav", 1, 0.3, 16), a);
    EXPECT_NE(write("c.wav", 2, 0.3, 16), a);
    for (int bits : {16, 24}) {
        for (double steps : {0.3, -0.3, 0.0, 7.75}) {
            SCOPED_TRACE(steps);
            // The same file name is reused, and each write replaces the last one before it is read
            // back.
            const std::vector<int32_t> s = write("m.wav", 1, steps, bits);
            double mean = 0.0, spread = 0.0;
            int32_t low = s[0], high = s[0];
            for (int32_t v : s) {
                mean += v;
                low = std::min(low, v);
                high = std::max(high, v);
            }
            // The samples are in steps of the width, so the mean compares directly with steps.
            // With a deviation of 0.5 over 100000 samples, the mean strays by about 0.0016, well
            // inside the tolerance of 0.01.
            mean /= static_cast<double>(n);
            for (int32_t v : s)
                spread += (v - mean) * (v - mean);
            // Triangular dither of two steps' width, then rounding: the
            // error has a mean of 0 and a power of 1/4 step^2 whatever
            // the value.
            EXPECT_NEAR(mean, steps, 0.01);
            EXPECT_NEAR(spread / static_cast<double>(n), 0.25, 0.01);
            // The dither stays within one step of zero, so rounding can reach only the nearest few
            // integers. For 0.3 the sum 0.3 + d + 0.5 lies between -0.2 and 1.8, which gives
            // samples from -1 to 1, inside the limits of -1 and 2.
            EXPECT_GE(low, static_cast<int32_t>(std::floor(steps)) - 1);
            EXPECT_LE(high, static_cast<int32_t>(std::ceil(steps)) + 1);
        }
    }
}

}  // namespace
