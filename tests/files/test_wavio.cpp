// Sound file reading and writing: exact sample values, the order of the
// refusals, headers that lie, the atomic replacement on write, chunked mode.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ko_wavio.h"
#include "status.h"
#include "test_pcm.h"
#include "test_util.h"

namespace {

using testutil::desc16;
using testutil::extensibleWav;
using testutil::ReadOutcome;
using testutil::takeArrays;
using testutil::TempDir;

// The expected texts are compared with the whole captured output, so a line break is part of the
// contract. The format message has none, while the other seven end in one.
const char kOpenMessage[] = "Couldn't open sound file.\n";
const char kFormatMessage[] = "Error: invalid audio format. Only uncompressed PCM supported.";
const char kLength600[] = "Error: maximum file length allowed is 600 seconds.\n";
const char kLength300[] = "Error: maximum file length allowed is 300 seconds.\n";
const char kBitsMessage[] = "Unsupported bit number.\n";
const char kCreateMessage[] = "Couldn't create sound file.\n";
const char kWriteMessage[] = "Couldn't write to sound file.\n";
const char kReadWriteOpenMessage[] = "Couldn't read sound file.\n";

// The pointers start as null and the count as -1, so results the reader leaves alone can be told
// from real ones. The defaults ask for a whole-file read without a reset. Such a read starts at
// frame 0 wherever the kept position stands, which is why tests can read several files in a row
// with the defaults.
ReadOutcome readSeek(const std::string& path, float chunkSeconds = 0.0f, int reset = 0) {
    ReadOutcome r;
    double* c1 = nullptr;
    double* c2 = nullptr;
    int n = -1;
    r.out = testutil::captureStdout([&] {
        r.status =
            ko_wavreadOSX_Seek(path.c_str(), &c1, &c2, &n, &r.description, chunkSeconds, reset);
    });
    takeArrays(r, c1, c2, n);
    return r;
}

// Counterpart of readSeek for the call that has neither chunk length nor reset. The tests expect
// it to share the format, open and bit depth messages, but to stop at 300 seconds instead of 600.
ReadOutcome readExtended(const std::string& path) {
    ReadOutcome r;
    double* c1 = nullptr;
    double* c2 = nullptr;
    int n = -1;
    r.out = testutil::captureStdout(
        [&] { r.status = ko_wavreadOSX(path.c_str(), &c1, &c2, &n, &r.description); });
    takeArrays(r, c1, c2, n);
    return r;
}

struct WriteOutcome {
    int status = 0;
    std::string out;
};

// The vectors are taken by non-const reference because the writer scales the caller's arrays in
// place when the peak is too high. The frame count comes from c1 alone, so a c2 that is given must
// hold at least as many values. A null c2 reaches the writer as a null channel.
WriteOutcome writeWave(const std::string& path, std::vector<double>& c1, std::vector<double>* c2,
                       AudioStreamBasicDescription d) {
    WriteOutcome w;
    w.out = testutil::captureStdout([&] {
        w.status = ko_wavwriteOSX(path.c_str(), c1.data(), c2 ? c2->data() : nullptr,
                                  static_cast<int>(c1.size()), d);
    });
    return w;
}

// Passes the full length of c1 even when the chunk is shorter, leaving it to the writer to take
// only the chunk's frames. With newFile 1 a file is created; with 0 an existing one is opened and
// continued.
WriteOutcome writeSeek(const std::string& path, std::vector<double>& c1, std::vector<double>* c2,
                       AudioStreamBasicDescription d, float chunkSeconds, int newFile) {
    WriteOutcome w;
    w.out = testutil::captureStdout([&] {
        w.status = ko_wavwriteOSX_Seek(path.c_str(), c1.data(), c2 ? c2->data() : nullptr,
                                       static_cast<int>(c1.size()), d, chunkSeconds, newFile);
    });
    return w;
}

// T(x) / 32768 as the file gives it back.
double roundTrip(double x) {
    // The cast drops the fraction toward zero, so 0.99999 becomes 32767.67, then 32767, and
    // -0.00001 becomes 0. Dividing by 32768 is exact in a double, so results can be compared with
    // ==. It models unscaled samples only, so the signal's peak has to stay below 1.0.
    return static_cast<double>(static_cast<int32_t>(x * 32768.0)) / 32768.0;
}

// Directory iteration has no defined order, hence the sort before callers compare against a fixed
// list. Hidden files are listed too, so a temporary file left behind by the writer would show up.
std::vector<std::string> listFolder(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The shell's "command -v" exits with 0 only if it finds the program. Tests that need sox skip
// themselves instead of failing when it is not there.
bool haveSox() {
    return std::system("command -v sox > /dev/null 2>&1") == 0;
}

// Only builds the command line; the caller runs it and checks the exit code. The arguments reach
// the shell unquoted, so the paths must hold no spaces or shell characters.
std::string sox(const std::string& args) {
    return "sox " + args + " > /dev/null 2>&1";
}

// Overwrites four bytes in place, lowest byte first, so 2000 (0x7D0) is stored as D0 07 00 00. The
// string must already reach to at + 3. In the 44-byte headers used here, offset 4 is the RIFF size
// and offset 40 the size of the data chunk.
void patchLE32(std::string& bytes, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// ---- Reading ------------------------------------------------------------

TEST(WavRead, MonoSamplesAreExactAndDescriptionComplete) {
    TempDir dir;
    // Zero, the smallest steps on both sides and the two extremes: a wrong divisor such as 32767,
    // or a sign error, would show in at least one of them.
    const std::vector<int16_t> samples = {0, 1, -1, 32767, -32768, 12345, -20000};
    testutil::writeWav16(dir.file("m.wav"), 22050, 1, samples);
    ReadOutcome r = readSeek(dir.file("m.wav"));
    ASSERT_EQ(r.status, kStatusOk);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.channel2Null);
    ASSERT_EQ(r.numSamples, static_cast<int>(samples.size()));
    for (size_t i = 0; i < samples.size(); ++i) {
        // ldexp with -15 divides by 32768 without rounding, so exact equality is the right check
        // and no tolerance is needed.
        EXPECT_EQ(r.channel1[i], std::ldexp(static_cast<double>(samples[i]), -15)) << i;
    }
    // 32767 / 32768 written out, and below it -32768 / 32768. The range is lopsided: -1.0 can be
    // reached but +1.0 cannot.
    EXPECT_EQ(r.channel1[3], 0.999969482421875);
    EXPECT_EQ(r.channel1[4], -1.0);
    const AudioStreamBasicDescription& d = r.description;
    EXPECT_EQ(d.mSampleRate, 22050.0);
    EXPECT_EQ(d.mFormatID, kAudioFormatLinearPCM);
    EXPECT_EQ(d.mBitsPerChannel, 16u);
    EXPECT_EQ(d.mChannelsPerFrame, 1u);
    EXPECT_EQ(d.mBytesPerFrame, 2u);
    EXPECT_EQ(d.mBytesPerPacket, 2u);
    EXPECT_EQ(d.mFramesPerPacket, 1u);
    EXPECT_EQ(d.mReserved, 0u);
}

TEST(WavRead, FirstTwoChannelsInOrderForAnyChannelCount) {
    for (uint16_t channels : {1, 2, 3, 4}) {
        SCOPED_TRACE(channels);
        TempDir dir;
        const int frames = 50;
        std::vector<int16_t> interleaved;
        for (int f = 0; f < frames; ++f) {
            for (int c = 0; c < channels; ++c) {
                // Each channel gets its own range of values: channel 0 runs from 1000 up to 1343,
                // channel 1 from 2000 down to 1657, channel 2 from 3000 up and channel 3 from 4000
                // down. The ranges do not meet, so a swapped channel or a wrong stride cannot pass
                // by chance.
                interleaved.push_back(static_cast<int16_t>(1000 * (c + 1) + f * (c % 2 ? -7 : 7)));
            }
        }
        testutil::writeWav16(dir.file("c.wav"), 8000, channels, interleaved);
        ReadOutcome r = readSeek(dir.file("c.wav"));
        ASSERT_EQ(r.status, kStatusOk);
        ASSERT_EQ(r.numSamples, frames);
        EXPECT_EQ(r.description.mChannelsPerFrame, channels);
        // Two bytes per sample times the file's own channel count. The description reports the
        // file as it is, although at most two channels are delivered.
        EXPECT_EQ(r.description.mBytesPerFrame, 2u * channels);
        EXPECT_EQ(r.channel2Null, channels == 1);
        for (int f = 0; f < frames; ++f) {
            EXPECT_EQ(r.channel1[f], interleaved[f * channels] / 32768.0);
            if (channels >= 2) {
                EXPECT_EQ(r.channel2[f], interleaved[f * channels + 1] / 32768.0);
            }
        }
    }
}

// One row of the limit table. The tag is the WAVE format code (1 PCM, 3 float, 7 u-law), and
// extended selects readExtended with its shorter limit in place of readSeek.
struct LimitCase {
    const char* name;
    uint16_t formatTag;
    uint16_t bits;
    uint32_t frames;
    bool extended;
    int status;
    const char* out;
};

// At 100 Hz: 600 s is 60000 frames, 300 s is 30000.
TEST(WavRead, LengthLimitComesBeforeBitDepth) {
    // Rows that break two rules at once fix the order of the checks. 24-bit audio over 600 s must
    // report the length, and u-law over 600 s the format, so the order is format, length, bit
    // depth. The limit itself is allowed: 60000 / 100 is exactly 600 s and passes, one more frame
    // does not. The extended reader reports excess length as a plain failure, not as
    // kStatusTooLong.
    const LimitCase cases[] = {
        {"exactly 600 s", 1, 16, 60000, false, kStatusOk, ""},
        {"one frame over 600 s", 1, 16, 60001, false, kStatusTooLong, kLength600},
        {"24-bit over 600 s", 1, 24, 60001, false, kStatusTooLong, kLength600},
        {"24-bit", 1, 24, 100, false, kStatusFailure, kBitsMessage},
        {"8-bit", 1, 8, 100, false, kStatusFailure, kBitsMessage},
        {"32-bit", 1, 32, 100, false, kStatusFailure, kBitsMessage},
        {"float", 3, 32, 100, false, kStatusFailure, kBitsMessage},
        {"double", 3, 64, 100, false, kStatusFailure, kBitsMessage},
        {"float over 600 s", 3, 32, 60001, false, kStatusTooLong, kLength600},
        {"u-law over 600 s: format first", 7, 8, 60001, false, kStatusFailure, kFormatMessage},
        {"extended: exactly 300 s", 1, 16, 30000, true, kStatusOk, ""},
        {"extended: one frame over 300 s", 1, 16, 30001, true, kStatusFailure, kLength300},
        {"extended: 24-bit", 1, 24, 100, true, kStatusFailure, kBitsMessage},
    };
    for (const LimitCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // Mono, so one frame takes bits / 8 bytes: 60001 frames of 24 bits make 180003 bytes.
        // Zeros are enough because only the header and the length decide these cases.
        const std::string data(static_cast<size_t>(c.frames) * (c.bits / 8), '\0');
        testutil::writeFile(dir.file("f.wav"),
                            testutil::wavBytes(c.formatTag, 1, 100, c.bits, data));
        ReadOutcome r = c.extended ? readExtended(dir.file("f.wav")) : readSeek(dir.file("f.wav"));
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        if (c.status == kStatusOk) {
            EXPECT_EQ(r.numSamples, static_cast<int>(c.frames));
        } else {
            // A refused read must hand out no arrays, so the caller has nothing to release.
            EXPECT_TRUE(r.channel1Null);
            EXPECT_TRUE(r.channel2Null);
        }
    }
}

TEST(WavRead, CompressedEncodingsGetTheFormatMessageWithoutLineEnd) {
    struct Case {
        const char* name;
        uint16_t tag;
    };
    for (const Case& c : {Case{"A-law", 6}, Case{"u-law", 7}}) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // 400 bytes at 8000 one-byte frames per second last 0.05 s, far below both length limits,
        // so the format is the only ground for refusal.
        testutil::writeFile(dir.file("f.wav"),
                            testutil::wavBytes(c.tag, 1, 8000, 8, std::string(400, '\x55')));
        ReadOutcome r = readSeek(dir.file("f.wav"));
        EXPECT_EQ(r.status, kStatusFailure);
        EXPECT_EQ(r.out, kFormatMessage);
        ReadOutcome e = readExtended(dir.file("f.wav"));
        EXPECT_EQ(e.status, kStatusFailure);
        EXPECT_EQ(e.out, kFormatMessage);
    }
}

TEST(WavRead, SoxCompressedWavesGetTheFormatMessage) {
    if (!haveSox())
        GTEST_SKIP() << "sox not installed";
    // Here sox writes the headers, so the refusal is also checked against chunks from a real
    // encoder and not only against hand-built ones. The input option -n means no input file; the
    // synth effect makes a tone of 0.1 s.
    for (const char* encoding : {"ima-adpcm", "ms-adpcm", "gsm-full-rate", "u-law"}) {
        SCOPED_TRACE(encoding);
        TempDir dir;
        const std::string path = dir.file("c.wav");
        ASSERT_EQ(std::system(sox("-n -r 8000 -c 1 -e " + std::string(encoding) + " " + path +
                                  " synth 0.1 sine 300")
                                  .c_str()),
                  0);
        ReadOutcome r = readSeek(path);
        EXPECT_EQ(r.status, kStatusFailure);
        EXPECT_EQ(r.out, kFormatMessage);
    }
}

TEST(WavRead, WhatIsNoSoundFileCannotBeOpened) {
    TempDir dir;
    testutil::writeFile(dir.file("text.wav"), "This is a plain text file, not a sound.\n");
    testutil::writeFile(dir.file("empty.wav"), "");
    testutil::writeFile(dir.file("riff-only.wav"), "RIFF\x04\0\0\0WAVE");
    // A folder can exist under a .wav name and must get the same answer as a path that does not
    // exist. The first name in the loop below, missing.wav, is deliberately not created.
    std::filesystem::create_directory(dir.file("folder.wav"));
    for (const char* name :
         {"missing.wav", "text.wav", "empty.wav", "riff-only.wav", "folder.wav"}) {
        SCOPED_TRACE(name);
        ReadOutcome r = readSeek(dir.file(name));
        EXPECT_EQ(r.status, kStatusFailure);
        EXPECT_EQ(r.out, kOpenMessage);
        EXPECT_TRUE(r.channel1Null);
        ReadOutcome e = readExtended(dir.file(name));
        EXPECT_EQ(e.status, kStatusFailure);
        EXPECT_EQ(e.out, kOpenMessage);
    }
}

// Headers that claim more data than the file holds are read up to the end of
// the samples; headers that contradict themselves are refused.
TEST(WavRead, LyingHeadersNeverCrashOrOverread) {
    // The values rise from -15000 to 14700 in steps of 300, so no two are equal and a read from
    // the wrong offset is noticed. The subtraction wraps in unsigned arithmetic for small i; the
    // cast to 16 bits brings back the intended negative value.
    std::vector<int16_t> samples(100);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<int16_t>(i * 300 - 15000);
    const std::string data = testutil::pcm16Bytes(samples);
    const std::string good = testutil::wavBytes(1, 1, 1000, 16, data);
    // For refused headers the frame count is not looked at, but the warning still is: it must be
    // empty, so a refused file leaves no warning behind.
    struct Case {
        const char* name;
        std::string bytes;
        int status;
        int frames;           // expected when readable
        std::string warning;  // what ko_wavreadWarnings prints after the read
    };
    std::string tooLong = good;
    // 2000 bytes at two bytes per mono frame claim 1000 samples. The file holds 200 bytes, which
    // is 100 samples, and the expected warning names both numbers.
    patchLE32(tooLong, 40, 2000);
    std::string allOnes = good;
    patchLE32(allOnes, 40, 0xFFFFFFFF);
    std::string riffTooLong = good;
    // Only the outer RIFF size is wrong here while the data chunk's size stays true, so the read
    // is expected to be complete and without a warning.
    patchLE32(riffTooLong, 4, 0x7FFFFFF0);
    // 200 - 3 leaves 197 data bytes, which is 98 whole samples and one odd byte. The header still
    // claims 100, hence a warning of 100 against 98.
    std::string cut = good.substr(0, good.size() - 3);  // half a sample at the end
    // LIST chunks: a subchunk whose size wraps a 32-bit sum of sizes (which
    // would keep libsndfile's walk going round), before the format and after
    // the data; and well-formed ones, whose audio reads as ever.
    auto list = [](const std::string& type, const std::string& id, uint32_t size,
                   size_t bodyBytes) {
        // The size written for the subchunk is the caller's claim and is independent of bodyBytes,
        // the number of filler bytes that follow. This is how a subchunk can lie.
        std::string body = type + id;
        testutil::putLE(body, size, 4);
        body += std::string(bodyBytes, 'x');
        std::string chunk = "LIST";
        // The size of the outer LIST chunk is true, so the contradiction sits in the subchunk
        // alone. RIFF chunks start on even offsets, hence the zero byte added after an odd body
        // and not counted in the size.
        testutil::putLE(chunk, body.size(), 4);
        return chunk + body + (body.size() % 2 != 0 ? std::string(1, '\0') : "");
    };
    const std::string wrapping = list("\xff\xff\xff-", "", 0xFFFFFFF7u, 10);
    // The first 12 bytes are "RIFF", its size and "WAVE", so cutting there puts the list in front
    // of the format chunk. The RIFF size is not adjusted for the added bytes.
    const std::string wrapsBefore = good.substr(0, 12) + wrapping + good.substr(12);
    const std::string wrapsAfter = good + wrapping;
    // The honest counterpart: the subchunk claims 4 bytes and has 4. It shows that lists as such
    // are accepted and only the wrapping ones are refused.
    const std::string info = good + list("INFO", "INAM", 4, 4);
    // The subchunk claims 0x7FFFFFFF bytes and has 8. That is far too large, but adding the few
    // other bytes does not pass the 32-bit limit, so the audio is still expected to be read.
    const std::string bigSub =
        good.substr(0, 12) + list("adtl", "labl", 0x7FFFFFFF, 8) + good.substr(12);
    // Two copies of the data make 400 bytes, or 100 stereo frames of 4 bytes. The header is then
    // set to 600 bytes, 150 frames, and the last 200 bytes are cut, leaving 50. A warning that
    // counted single values would say 300 and 100 instead.
    std::string stereoCut = testutil::wavBytes(1, 2, 1000, 16, data + data);
    patchLE32(stereoCut, 40, 4 * 150);
    stereoCut.resize(stereoCut.size() - 4 * 50);
    // The block align rows pin the rule that it must equal channels times bytes per sample: 2 for
    // mono and 4 for stereo at 16 bits. Values that are too large, too small or odd are refused
    // alike. The "header only" row ends after 30 bytes, inside the body of the format chunk.
    const Case cases[] = {
        {"well-formed", good, kStatusOk, 100, ""},
        {"data chunk longer than the file", tooLong, kStatusOk, 100,
         "Warning: the data chunk claims 1000 samples but the file holds 100.\n"},
        // The placeholder of a writer that could not seek back claims nothing.
        {"data size 0xFFFFFFFF", allOnes, kStatusOk, 100, ""},
        {"RIFF size longer than the file", riffTooLong, kStatusOk, 100, ""},
        {"truncated inside a sample", cut, kStatusOk, 98,
         "Warning: the data chunk claims 100 samples but the file holds 98.\n"},
        {"stereo, counted in frames", stereoCut, kStatusOk, 50,
         "Warning: the data chunk claims 150 samples but the file holds 50.\n"},
        {"zero channels", testutil::wavBytes(1, 0, 1000, 16, data), kStatusFailure, 0, ""},
        {"zero rate", testutil::wavBytes(1, 1, 0, 16, data), kStatusFailure, 0, ""},
        {"block align 0xFFFF", testutil::wavBytes(1, 1, 1000, 16, data, 0xFFFF), kStatusFailure, 0,
         ""},
        {"block align 3 for mono 16-bit", testutil::wavBytes(1, 1, 1000, 16, data, 3),
         kStatusFailure, 0, ""},
        {"block align 1 for stereo 16-bit", testutil::wavBytes(1, 2, 1000, 16, data, 1),
         kStatusFailure, 0, ""},
        {"zero bits", testutil::wavBytes(1, 1, 1000, 0, data, 2), kStatusFailure, 0, ""},
        {"header only", good.substr(0, 30), kStatusFailure, 0, ""},
        {"LIST subchunk wrapping, before the format", wrapsBefore, kStatusFailure, 0, ""},
        {"LIST subchunk wrapping, after the data", wrapsAfter, kStatusFailure, 0, ""},
        {"LIST of INFO after the data", info, kStatusOk, 100, ""},
        {"LIST subchunk larger than the rest", bigSub, kStatusOk, 100, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        testutil::writeFile(dir.file("f.wav"), c.bytes);
        ReadOutcome r = readSeek(dir.file("f.wav"));
        EXPECT_EQ(r.status, c.status);
        // The warning waits for its own call and comes once.
        EXPECT_EQ(testutil::captureStdout(ko_wavreadWarnings), c.warning);
        EXPECT_EQ(testutil::captureStdout(ko_wavreadWarnings), "");
        if (c.status == kStatusOk) {
            EXPECT_EQ(r.out, "");
            ASSERT_EQ(r.numSamples, c.frames);
            // Channel 1 of frame i is value i * stride in the interleaved data. The stereo file
            // repeats the samples, so the index is folded back by the modulo to stay inside the
            // 100 values; frame 49 of the stereo case compares with sample 98.
            const size_t stride = r.description.mChannelsPerFrame;
            for (int i = 0; i < c.frames; ++i)
                EXPECT_EQ(r.channel1[i], samples[i * stride % samples.size()] / 32768.0);
        } else {
            // A header that contradicts itself gets the same message as a file that is no sound at
            // all, so callers cannot tell the two apart by the output.
            EXPECT_EQ(r.out, kOpenMessage);
        }
    }
}

TEST(WavRead, ExtensibleFormatChunk) {
    TempDir dir;
    // Six values in two channels are three frames, so channel 1 gets values 0, 2 and 4, and
    // channel 2 gets 1, 3 and 5.
    const std::vector<int16_t> samples = {-32768, 0, 32767, 5, -5, 77};
    testutil::writeFile(dir.file("pcm.wav"),
                        extensibleWav(1, 2, 48000, 16, testutil::pcm16Bytes(samples)));
    ReadOutcome r = readSeek(dir.file("pcm.wav"));
    ASSERT_EQ(r.status, kStatusOk);
    ASSERT_EQ(r.numSamples, 3);
    EXPECT_EQ(r.channel1, (std::vector<double>{-1.0, 32767 / 32768.0, -5 / 32768.0}));
    EXPECT_EQ(r.channel2, (std::vector<double>{0.0, 5 / 32768.0, 77 / 32768.0}));

    // The same kind of header around 32-bit float data. The bit depth message, not the format
    // message, is expected, so the encoding named inside the extended chunk decides, as the plain
    // tag 3 does in the limit table.
    testutil::writeFile(dir.file("float.wav"),
                        extensibleWav(3, 1, 48000, 32, std::string(400, '\0')));
    ReadOutcome f = readSeek(dir.file("float.wav"));
    EXPECT_EQ(f.status, kStatusFailure);
    EXPECT_EQ(f.out, kBitsMessage);
}

TEST(WavRead, OtherContainersDecodingTo16Bits) {
    if (!haveSox())
        GTEST_SKIP() << "sox not installed";
    TempDir dir;
    const std::vector<int16_t> samples = {-32768, 32767, 1, -1, 1234, -4321, 0, 99};
    testutil::writeWav16(dir.file("src.wav"), 11025, 2, samples);
    struct Case {
        const char* file;
        const char* options;
        int status;
        const char* out;
    };
    // The three formats that keep 16 bits must return the source values exactly, whatever their
    // byte order or lossless packing. The last row shows that the bit depth rule is tied to the
    // audio and not to WAVE files.
    const Case cases[] = {
        {"a.aiff", "", kStatusOk, ""},
        {"a.flac", "", kStatusOk, ""},
        {"a.au", "", kStatusOk, ""},
        {"a24.aiff", "-b 24", kStatusFailure, kBitsMessage},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        ASSERT_EQ(std::system(
                      sox(dir.file("src.wav") + " " + c.options + " " + dir.file(c.file)).c_str()),
                  0);
        ReadOutcome r = readSeek(dir.file(c.file));
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        // A refused file has no samples to compare, so the rest of the loop body is for readable
        // ones.
        if (c.status != kStatusOk)
            continue;
        EXPECT_EQ(r.description.mSampleRate, 11025.0);
        ASSERT_EQ(r.numSamples, 4);
        for (int f = 0; f < 4; ++f) {
            EXPECT_EQ(r.channel1[f], samples[2 * f] / 32768.0);
            EXPECT_EQ(r.channel2[f], samples[2 * f + 1] / 32768.0);
        }
    }
}

// A FLAC header may claim any length; only what decodes is delivered.
TEST(WavRead, FlacClaimingMoreFramesThanItHolds) {
    if (!haveSox())
        GTEST_SKIP() << "sox not installed";
    TempDir dir;
    std::vector<int16_t> samples(200);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<int16_t>(i * 97);
    testutil::writeWav16(dir.file("src.wav"), 1000, 1, samples);
    ASSERT_EQ(std::system(sox(dir.file("src.wav") + " " + dir.file("a.flac")).c_str()), 0);
    std::string bytes = testutil::readFile(dir.file("a.flac"));
    // STREAMINFO's 36-bit total sample count ends at byte 26 of the file.
    ASSERT_GT(bytes.size(), 26u);
    // The false length must stay under 600 s, otherwise the length check would refuse the file
    // before anything is decoded.
    const uint64_t claimed = 500000;  // 500 s at 1 kHz
    // Byte 21 is shared: its upper four bits belong to the sample size and must be kept, its lower
    // four are the top of the 36-bit count. For 500000 those top bits are 0.
    bytes[21] = static_cast<char>((bytes[21] & 0xF0) | ((claimed >> 32) & 0x0F));
    // FLAC stores the count with the highest byte first, the reverse of patchLE32. 500000 is
    // 0x7A120, so bytes 22 to 25 become 00 07 A1 20.
    for (int i = 0; i < 4; ++i)
        bytes[22 + i] = static_cast<char>((claimed >> (8 * (3 - i))) & 0xFF);
    testutil::writeFile(dir.file("a.flac"), bytes);
    ReadOutcome r = readSeek(dir.file("a.flac"));
    ASSERT_EQ(r.status, kStatusOk) << r.out;
    ASSERT_EQ(r.numSamples, 200);
    for (int i = 0; i < 200; ++i)
        EXPECT_EQ(r.channel1[i], samples[i] / 32768.0);
}

// 8-bit mono at 4 MHz: 2.2e9 frames (550 s) fit the length limit but not an
// int. The file is sparse, so it costs no disk space.
TEST(WavRead, FrameCountBeyondIntIsRefused) {
    TempDir dir;
    const std::string path = dir.file("huge.wav");
    std::string header = testutil::wavBytes(1, 1, 4000000, 8, "");
    // The header was built for an empty data part. With both sizes set to all ones it states no
    // length of its own, and the number of frames follows from the size of the file.
    patchLE32(header, 4, 0xFFFFFFFF);
    patchLE32(header, 40, 0xFFFFFFFF);
    testutil::writeFile(path, header);
    // truncate also lengthens a file and leaves a hole that reads as zeros. At one byte per frame
    // this gives 2200000000 frames, above the int maximum of 2147483647. File systems that refuse
    // such a size skip the test.
    if (truncate(path.c_str(), static_cast<off_t>(header.size() + 2200000000ull)) != 0) {
        GTEST_SKIP() << "no large sparse files here";
    }
    ReadOutcome r = readSeek(path);
    EXPECT_EQ(r.status, kStatusFailure);
    // The file is also 8-bit, which would be refused on its own. Expecting this message pins that
    // the frame count is checked before the bit depth.
    EXPECT_EQ(r.out, "Error: sound file has too many frames.\n");
    EXPECT_TRUE(r.channel1Null);
}

// ---- Chunked reading ----------------------------------------------------

// At 8 Hz a chunk of 0.5 s is 4 frames.
TEST(WavReadChunked, SequencesEndWithTheLastChunk) {
    struct Case {
        int frames;
        std::vector<std::pair<int, int>> chunks;  // (frames delivered, status)
    };
    // The status turns to -2, the last chunk, once position plus 4 is more than one frame past the
    // end. With 10 frames the third call reaches for 12, two too many, and is the last. With 11
    // frames it is one too many, so the 3 frames come with status 0 and a further call delivers 0
    // frames with -2.
    const Case cases[] = {
        {10, {{4, 0}, {4, 0}, {2, -2}}},
        {9, {{4, 0}, {4, 0}, {1, -2}}},
        // Overshooting by exactly one frame is still an ordinary chunk.
        {11, {{4, 0}, {4, 0}, {3, 0}, {0, -2}}},
        {8, {{4, 0}, {4, 0}, {0, -2}}},
        {3, {{3, 0}, {0, -2}}},
        {1, {{1, -2}}},
        {0, {{0, -2}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frames);
        TempDir dir;
        std::vector<int16_t> samples(2 * c.frames);
        for (size_t i = 0; i < samples.size(); ++i)
            samples[i] = static_cast<int16_t>(i * 11 - 50);
        testutil::writeWav16(dir.file("s.wav"), 8, 2, samples);
        int frame = 0;
        for (size_t k = 0; k < c.chunks.size(); ++k) {
            SCOPED_TRACE(k);
            // Only the first call resets. The reader keeps the position between calls, so later
            // calls continue where the one before stopped; without this reset the position left by
            // the previous case would carry over.
            ReadOutcome r = readSeek(dir.file("s.wav"), 0.5f, k == 0 ? 1 : 0);
            EXPECT_EQ(r.out, "");
            ASSERT_EQ(r.status, c.chunks[k].second);
            ASSERT_EQ(r.numSamples, c.chunks[k].first);
            // Even a chunk of zero frames comes with both arrays, unlike a refused read, which
            // leaves them null.
            EXPECT_FALSE(r.channel1Null);
            EXPECT_FALSE(r.channel2Null);
            // The frame counter runs on across the chunks, so a gap or an overlap between two
            // calls would shift all later comparisons. The check after the loop makes sure that no
            // frame of the file was left out.
            for (int j = 0; j < r.numSamples; ++j, ++frame) {
                EXPECT_EQ(r.channel1[j], samples[2 * frame] / 32768.0);
                EXPECT_EQ(r.channel2[j], samples[2 * frame + 1] / 32768.0);
            }
        }
        EXPECT_EQ(frame, c.frames);
    }
}

TEST(WavReadChunked, ResetStartsOverAndWholeReadsAdvanceThePosition) {
    TempDir dir;
    std::vector<int16_t> samples(12);
    // Sample i has the value 100 * i, so the first value of a chunk tells where it began: 400
    // means frame 4.
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<int16_t>(100 * i);
    testutil::writeWav16(dir.file("m.wav"), 8, 1, samples);
    const std::string path = dir.file("m.wav");

    EXPECT_EQ(readSeek(path, 0.5f, 1).channel1.front(), 0.0);
    EXPECT_EQ(readSeek(path, 0.5f, 0).channel1.front(), 400 / 32768.0);
    // The reset comes first, even for a call that then fails.
    EXPECT_EQ(readSeek(dir.file("missing.wav"), 0.5f, 1).status, kStatusFailure);
    // The two chunks before had moved the position to frame 8. Without the reset by the failed
    // call this read would begin there and return 800 / 32768.
    EXPECT_EQ(readSeek(path, 0.5f, 0).channel1.front(), 0.0);

    // A whole-file read moves the position to the end.
    ReadOutcome whole = readSeek(path, 0.0f, 1);
    ASSERT_EQ(whole.status, kStatusOk);
    EXPECT_EQ(whole.numSamples, 12);
    // The position is now 12, the end of the file, so the next chunk is empty and already marked
    // as the last.
    ReadOutcome after = readSeek(path, 0.5f, 0);
    EXPECT_EQ(after.status, kStatusLastChunk);
    EXPECT_EQ(after.numSamples, 0);

    // A chunk shorter than one frame still advances by one.
    ReadOutcome tiny = readSeek(path, 0.01f, 1);
    // 0.01 s at 8 Hz is 0.08 of a frame. If that were taken as 0 frames, the position would stand
    // still and a caller looping until the last chunk would not finish.
    ASSERT_EQ(tiny.status, kStatusOk);
    EXPECT_EQ(tiny.numSamples, 1);
    // NaN means whole-file mode.
    ReadOutcome nan = readSeek(path, std::numeric_limits<float>::quiet_NaN(), 1);
    EXPECT_EQ(nan.status, kStatusOk);
    EXPECT_EQ(nan.numSamples, 12);
}

TEST(WavReadChunked, LengthLimitAppliesToTheWholeFile) {
    // 60001 frames at 100 Hz last 600.01 s. The chunk asked for is only 1 s long, yet the call is
    // refused, so reading in pieces is no way around the limit.
    TempDir dir;
    testutil::writeFile(dir.file("long.wav"),
                        testutil::wavBytes(1, 1, 100, 16, std::string(2 * 60001, '\0')));
    ReadOutcome r = readSeek(dir.file("long.wav"), 1.0f, 1);
    EXPECT_EQ(r.status, kStatusTooLong);
    EXPECT_EQ(r.out, kLength600);
    EXPECT_TRUE(r.channel1Null);
}

// ---- Writing ------------------------------------------------------------

struct WriteCase {
    const char* name;
    std::vector<double> channel1;
    std::vector<double> channel2;        // empty: mono
    std::vector<int16_t> expected;       // interleaved
    // These are compared exactly, so the table writes them as the same operations in the same
    // order, x / peak * 0.999. A shortened formula could differ in the last bit.
    std::vector<double> after1, after2;  // the caller's arrays afterwards
};

TEST(WavWrite, PeakNormalisationAndTruncation) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // The peak is the largest finite magnitude over both channels. Below 1.0 nothing is scaled;
    // from 1.0 on each finite value becomes x / peak * 0.999. So 1.0 gives 0.999 * 32768 =
    // 32735.2, stored as 32735, and -0.5 gives -16367.6, stored as -16367. In the file NaN becomes
    // 0 and the infinities 32767 and -32767, while the caller's array keeps them as they were.
    const WriteCase cases[] = {
        {"peak 0.5: untouched, truncated toward zero",
         {0.5, -0.5, 0.99999, -0.00001, 0.0, 0.25, -0.99999},
         {},
         {16384, -16384, 32767, 0, 0, 8192, -32767},
         {0.5, -0.5, 0.99999, -0.00001, 0.0, 0.25, -0.99999},
         {}},
        {"peak exactly 1.0: scaled",
         {1.0, -0.5, -1.0},
         {},
         {32735, -16367, -32735},
         {1.0 / 1.0 * 0.999, -0.5 / 1.0 * 0.999, -1.0 / 1.0 * 0.999},
         {}},
        {"stereo peaks 2.0 and 0.5: both divided by 2.0",
         {2.0, -1.0, 0.3},
         {0.5, -0.25, 0.1},
         {32735, 8183, -16367, -4091, 4910, 1636},
         {2.0 / 2.0 * 0.999, -1.0 / 2.0 * 0.999, 0.3 / 2.0 * 0.999},
         {0.5 / 2.0 * 0.999, -0.25 / 2.0 * 0.999, 0.1 / 2.0 * 0.999}},
        {"peak in channel 2",
         {0.5, 0.25},
         {-3.0, 1.5},
         {5455, -32735, 2727, 16367},
         {0.5 / 3.0 * 0.999, 0.25 / 3.0 * 0.999},
         {-3.0 / 3.0 * 0.999, 1.5 / 3.0 * 0.999}},
        // (x / 3) * 0.999 differs from x * (0.999 / 3) for -1.7 and 0.3.
        {"division then multiplication",
         {3.0, -1.7, 0.3, 1.1},
         {},
         {32735, -18549, 3273, 12002},
         {3.0 / 3.0 * 0.999, -1.7 / 3.0 * 0.999, 0.3 / 3.0 * 0.999, 1.1 / 3.0 * 0.999},
         {}},
        {"non-finite values, quiet signal",
         {nan, inf, -inf, 0.5},
         {},
         {0, 32767, -32767, 16384},
         {nan, inf, -inf, 0.5},
         {}},
        {"non-finite values leave the peak to the finite ones",
         {nan, inf, 2.0, -1.0},
         {-inf, 0.5, nan, 0.0},
         {0, -32767, 32767, 8183, 32735, 0, -16367, 0},
         {nan, inf, 2.0 / 2.0 * 0.999, -1.0 / 2.0 * 0.999},
         {-inf, 0.5 / 2.0 * 0.999, nan, 0.0}},
    };
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::vector<double> c1 = c.channel1;
        std::vector<double> c2 = c.channel2;
        const bool stereo = !c2.empty();
        WriteOutcome w =
            writeWave(dir.file("o.wav"), c1, stereo ? &c2 : nullptr, desc16(44100, stereo ? 2 : 1));
        ASSERT_EQ(w.status, kStatusOk);
        EXPECT_EQ(w.out, "");
        testutil::WavInfo info = testutil::readWav(dir.file("o.wav"));
        ASSERT_TRUE(info.ok);
        EXPECT_EQ(info.formatTag, 1);
        EXPECT_EQ(info.bits, 16);
        EXPECT_EQ(info.rate, 44100u);
        EXPECT_EQ(info.channels, stereo ? 2 : 1);
        EXPECT_EQ(info.samples, c.expected);
        // NaN is not equal to itself, so two NaNs need their own test to count as unchanged.
        // Infinities compare equal with == as usual.
        auto same = [](double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); };
        for (size_t i = 0; i < c1.size(); ++i)
            EXPECT_TRUE(same(c1[i], c.after1[i])) << i;
        for (size_t i = 0; i < c2.size(); ++i)
            EXPECT_TRUE(same(c2[i], c.after2[i])) << i;
    }
}

TEST(WavWrite, FileLayoutAndRoundTrip) {
    TempDir dir;
    std::vector<double> c1(300), c2(300);
    // The amplitudes of 0.9 and 0.7 keep the peak below 1.0. The writer therefore does not scale,
    // and roundTrip can predict each value from the originals.
    for (size_t i = 0; i < c1.size(); ++i) {
        c1[i] = 0.9 * std::sin(0.05 * static_cast<double>(i));
        c2[i] = -0.7 * std::cos(0.031 * static_cast<double>(i)) + 1e-6;
    }
    const std::vector<double> orig1 = c1, orig2 = c2;
    const std::string path = dir.file("rt.wav");
    ASSERT_EQ(writeWave(path, c1, &c2, desc16(32000, 2)).status, kStatusOk);
    const std::string bytes = testutil::readFile(path);
    // A canonical header: fmt and data chunks only.
    ASSERT_EQ(bytes.size(), 44u + 4u * 300u);
    // The RIFF header takes 12 bytes and the format chunk 8 + 16, so the data chunk must start at
    // 36 and its samples at 44. With 300 stereo frames of 4 bytes the file has 1244 bytes.
    EXPECT_EQ(bytes.substr(12, 4), "fmt ");
    EXPECT_EQ(bytes.substr(36, 4), "data");
    ReadOutcome r = readSeek(path);
    ASSERT_EQ(r.status, kStatusOk);
    EXPECT_EQ(r.description.mSampleRate, 32000.0);
    EXPECT_EQ(r.description.mChannelsPerFrame, 2u);
    ASSERT_EQ(r.numSamples, 300);
    for (size_t i = 0; i < c1.size(); ++i) {
        EXPECT_EQ(r.channel1[i], roundTrip(orig1[i]));
        EXPECT_EQ(r.channel2[i], roundTrip(orig2[i]));
    }

    // Same input, same bytes.
    std::vector<double> again1 = orig1, again2 = orig2;
    // Fresh copies go in, so the second run does not depend on what the first did to its arrays.
    // Equal bytes also rule out a time stamp or anything else in the file that varies between
    // runs.
    ASSERT_EQ(writeWave(dir.file("rt2.wav"), again1, &again2, desc16(32000, 2)).status, kStatusOk);
    EXPECT_EQ(testutil::readFile(dir.file("rt2.wav")), bytes);
}

TEST(WavWrite, MonoNeverReadsChannel2AndExtraChannelsAreSilent) {
    TempDir dir;
    std::vector<double> c1 = {0.25, -0.125};
    ASSERT_EQ(writeWave(dir.file("m.wav"), c1, nullptr, desc16(8000, 1)).status, kStatusOk);
    EXPECT_EQ(testutil::readWav(dir.file("m.wav")).samples, (std::vector<int16_t>{8192, -4096}));

    // c1 is used a second time; its peak of 0.25 left it unscaled. The description asks for three
    // channels but only two arrays exist, so every third value in the file must be 0.
    std::vector<double> c2 = {0.5, 0.5};
    ASSERT_EQ(writeWave(dir.file("q.wav"), c1, &c2, desc16(8000, 3)).status, kStatusOk);
    testutil::WavInfo q = testutil::readWav(dir.file("q.wav"));
    EXPECT_EQ(q.channels, 3);
    EXPECT_EQ(q.samples, (std::vector<int16_t>{8192, 16384, 0, -4096, 16384, 0}));

    // No frames at all is valid input and gives a file with an empty data part. A whole-file read
    // of it returns kStatusOk, whereas a chunked read of an empty file reports the last chunk.
    std::vector<double> none;
    ASSERT_EQ(writeWave(dir.file("e.wav"), none, nullptr, desc16(8000, 1)).status, kStatusOk);
    ReadOutcome e = readSeek(dir.file("e.wav"));
    EXPECT_EQ(e.status, kStatusOk);
    EXPECT_EQ(e.numSamples, 0);
}

TEST(WavWrite, UnusableTargetsAndDescriptionsCreateNothing) {
    struct Case {
        const char* name;
        const char* file;  // inside the test folder
        AudioStreamBasicDescription description;
    };
    AudioStreamBasicDescription bits24 = desc16(8000, 1);
    bits24.mBitsPerChannel = 24;
    // Two rows fail because of the path, four because of the description. Each gets the same
    // message, so the output does not say which of them was at fault.
    const Case cases[] = {
        {"missing folder", "no/such/folder/o.wav", desc16(8000, 1)},
        {"path is a folder", "sub", desc16(8000, 1)},
        {"24-bit description", "o.wav", bits24},
        {"zero channels", "o.wav", desc16(8000, 0)},
        {"zero rate", "o.wav", desc16(0, 1)},
        {"NaN rate", "o.wav", desc16(std::numeric_limits<double>::quiet_NaN(), 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // The folder is made before the call in each case, since one row uses it as its target. It
        // is also the only entry the listing may show afterwards, which rules out a half-made or
        // temporary file.
        std::filesystem::create_directory(dir.file("sub"));
        std::vector<double> c1 = {0.1, 0.2};
        WriteOutcome w = writeWave(dir.file(c.file), c1, nullptr, c.description);
        EXPECT_EQ(w.status, kStatusFailure);
        EXPECT_EQ(w.out, kCreateMessage);
        EXPECT_EQ(listFolder(dir.path()), (std::vector<std::string>{"sub"}));
        EXPECT_TRUE(std::filesystem::is_empty(dir.file("sub")));
    }
}

TEST(WavWrite, ReplacesAnExistingFileAndLeavesNoTemporary) {
    TempDir dir;
    const std::string path = dir.file("o.wav");
    // The old file is much longer than the new one. Writing over it without shortening it would
    // leave a tail of x bytes, which the size check of 44 + 2 * 2 = 48 would catch.
    testutil::writeFile(path, std::string(5000, 'x'));
    std::vector<double> c1 = {0.5, -0.5};
    WriteOutcome w = writeWave(path, c1, nullptr, desc16(8000, 1));
    ASSERT_EQ(w.status, kStatusOk);
    EXPECT_EQ(testutil::readWav(path).samples, (std::vector<int16_t>{16384, -16384}));
    EXPECT_EQ(testutil::readFile(path).size(), 48u);
    EXPECT_EQ(listFolder(dir.path()), (std::vector<std::string>{"o.wav"}));
}

TEST(WavWrite, ThroughASymlinkTheTargetIsReplaced) {
    TempDir dir;
    testutil::writeFile(dir.file("real.wav"), "old");
    ASSERT_EQ(symlink(dir.file("real.wav").c_str(), dir.file("link.wav").c_str()), 0);
    std::vector<double> c1 = {0.25};
    ASSERT_EQ(writeWave(dir.file("link.wav"), c1, nullptr, desc16(8000, 1)).status, kStatusOk);
    // Renaming a new file onto the link's own path would replace the link and leave real.wav with
    // its old content. The writer has to work on the file the link points to.
    EXPECT_TRUE(std::filesystem::is_symlink(dir.file("link.wav")));
    EXPECT_EQ(testutil::readWav(dir.file("real.wav")).samples, (std::vector<int16_t>{8192}));
    EXPECT_EQ(listFolder(dir.path()), (std::vector<std::string>{"link.wav", "real.wav"}));
}

TEST(WavWrite, NewFilesGetTheUmaskPermissionsReplacedFilesKeepTheirs) {
    struct Case {
        mode_t umask;
        mode_t existing;  // 0: no file before
        mode_t expected;
    };
    // New files get 0666 without the umask bits: 022 gives 0644, 077 gives 0600 and 002 gives
    // 0664. For existing files the umask must not matter: 0604 under 077 would turn into 0600 if
    // it were applied.
    const Case cases[] = {
        {022, 0, 0644}, {077, 0, 0600}, {002, 0, 0664}, {022, 0640, 0640}, {077, 0604, 0604},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.umask);
        TempDir dir;
        const std::string path = dir.file("p.wav");
        if (c.existing != 0) {
            testutil::writeFile(path, "old");
            // The mode is set explicitly because the one writeFile leaves depends on the umask of
            // the test run, which chmod ignores.
            ASSERT_EQ(chmod(path.c_str(), c.existing), 0);
        }
        std::vector<double> c1 = {0.1};
        // The umask belongs to the whole process. It is put back right after the write and before
        // the first ASSERT, because a failing ASSERT leaves the function and would pass the
        // changed mask on to later tests.
        mode_t saved = umask(c.umask);
        WriteOutcome w = writeWave(path, c1, nullptr, desc16(8000, 1));
        umask(saved);
        ASSERT_EQ(w.status, kStatusOk);
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        // st_mode also holds the file type; the mask keeps the permission bits and the set-id and
        // sticky bits.
        EXPECT_EQ(st.st_mode & 07777, c.expected);
    }
}

// The write fails in a child process whose file size limit is below the
// file's size; the old file must come through byte for byte.
TEST(WavWrite, FailingWriteLeavesTheOldFileIntact) {
    // The second folder takes the child's output, so that the listing of the first one at the end
    // shows only what the writer left there.
    TempDir dir, capture;
    const std::string path = dir.file("o.wav");
    const std::string old = testutil::wavBytes(1, 1, 8000, 16, std::string(200, '\x11'));
    testutil::writeFile(path, old);
    const std::string outPath = capture.file("out");
    // A lowered hard limit cannot be raised again by an ordinary process and would hit each later
    // test that writes, so it is set in a child that ends with this test.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // By default this signal ends the process when the limit is passed. Ignored, it lets the
        // write call return an error, which is the path under test.
        signal(SIGXFSZ, SIG_IGN);
        // The limit is 4096 bytes while the new file needs 44 + 20000 * 2 = 40044, so the write
        // breaks off partway. The old file and the short captured message both fit below it.
        struct rlimit limit = {4096, 4096};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
            _exit(100);
        std::vector<double> c1(20000, 0.25);
        int status = 0;
        std::string out = testutil::captureStdout([&] {
            status = ko_wavwriteOSX(path.c_str(), c1.data(), nullptr, static_cast<int>(c1.size()),
                                    desc16(8000, 1));
        });
        testutil::writeFile(outPath, out);
        // _exit runs no destructors and no exit handlers, so the child does not clean up objects
        // that the parent still uses. Exit codes carry 8 bits, so a status of -1 arrives as 255
        // and stays distinct from the 100 used when the limit could not be set.
        _exit(status & 0xFF);
    }
    int wstatus = 0;
    ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
    ASSERT_TRUE(WIFEXITED(wstatus));
    EXPECT_EQ(WEXITSTATUS(wstatus), 255);
    EXPECT_EQ(testutil::readFile(outPath), kWriteMessage);
    EXPECT_EQ(testutil::readFile(path), old);
    EXPECT_EQ(listFolder(dir.path()), (std::vector<std::string>{"o.wav"}));
}

TEST(WavWrite, CallerErrorsAreRefusedWithoutCrashing) {
    TempDir dir;
    std::vector<double> c1 = {0.1, 0.2};
    // The description promises two channels but no second array is given. The refusal uses the
    // write message, not the create message, and must leave the folder empty.
    WriteOutcome w = writeWave(dir.file("s.wav"), c1, nullptr, desc16(8000, 2));
    EXPECT_EQ(w.status, kStatusFailure);
    EXPECT_EQ(w.out, kWriteMessage);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// ---- Chunked writing ----------------------------------------------------

// At 8 Hz a chunk of 0.5 s is 4 frames; each chunk is scaled by its own peak.
TEST(WavWriteChunked, ChunksLandInOrderAtTheWritersPosition) {
    TempDir dir;
    const std::string path = dir.file("c.wav");
    const AudioStreamBasicDescription d = desc16(8, 2);
    // Six frames are passed but the chunk is four long, so the two frames of 0.9 must not appear
    // in the file. The peak of 0.9 is below 1.0, so this chunk stays unscaled.
    std::vector<double> a1 = {0.5, 0.25, -0.5, 0.125, 0.9, 0.9};
    std::vector<double> a2 = {0.0, -0.25, 0.5, 0.75, 0.9, 0.9};
    WriteOutcome w = writeSeek(path, a1, &a2, d, 0.5f, 1);
    ASSERT_EQ(w.status, kStatusOk);
    EXPECT_EQ(w.out, "");
    // The fifth frame is not written but still sets the peak to 7.0. The first value is therefore
    // stored as 2.0 / 7.0 * 0.999 * 32768 = 9352.9, cut to 9352.
    std::vector<double> b1 = {2.0, -1.0, 0.0, 0.5, 7.0};
    std::vector<double> b2 = {0.0, 0.0, 1.0, 0.0, 7.0};
    ASSERT_EQ(writeSeek(path, b1, &b2, d, 0.5f, 0).status, kStatusOk);
    // A last chunk may be shorter than the chunk length: these two frames follow the eight already
    // written, which makes ten frames or 20 values in the file.
    std::vector<double> c1 = {0.0625, -0.0625};
    std::vector<double> c2 = {0.5, -0.5};
    ASSERT_EQ(writeSeek(path, c1, &c2, d, 0.5f, 0).status, kStatusOk);

    testutil::WavInfo info = testutil::readWav(path);
    ASSERT_TRUE(info.ok);
    EXPECT_EQ(info.channels, 2);
    // Chunk 2 has peak 7.0 over all five frames, of which four are written.
    const std::vector<int16_t> expected = {16384,
                                           0,
                                           8192,
                                           -8192,
                                           -16384,
                                           16384,
                                           4096,
                                           24576,  // chunk 1
                                           static_cast<int16_t>(2.0 / 7.0 * 0.999 * 32768),
                                           0,  // chunk 2
                                           static_cast<int16_t>(-1.0 / 7.0 * 0.999 * 32768),
                                           0,
                                           0,
                                           static_cast<int16_t>(1.0 / 7.0 * 0.999 * 32768),
                                           static_cast<int16_t>(0.5 / 7.0 * 0.999 * 32768),
                                           0,
                                           2048,
                                           16384,
                                           -2048,
                                           -16384};  // chunk 3
    EXPECT_EQ(info.samples, expected);
    EXPECT_EQ(listFolder(dir.path()), (std::vector<std::string>{"c.wav"}));

    // Without a chunk length the call overwrites from packet 0.
    std::vector<double> z1 = {0.25}, z2 = {-0.25};
    ASSERT_EQ(writeSeek(path, z1, &z2, d, 0.0f, 0).status, kStatusOk);
    info = testutil::readWav(path);
    // The count is unchanged, so this call overwrites in place and does not shorten the file to
    // the one frame it was given.
    ASSERT_EQ(info.samples.size(), expected.size());
    EXPECT_EQ(info.samples[0], 8192);
    EXPECT_EQ(info.samples[1], -8192);
    // The first frame is two values, so the comparison starts at index 2 and shows that the other
    // nine frames are untouched.
    EXPECT_TRUE(std::equal(expected.begin() + 2, expected.end(), info.samples.begin() + 2));
}

TEST(WavWriteChunked, Failures) {
    TempDir dir;
    std::vector<double> c1 = {0.1, 0.2};
    testutil::writeWav16(dir.file("stereo.wav"), 8, 2, {1, 2, 3, 4});
    testutil::writeFile(dir.file("text.wav"), "not a sound");
    struct Case {
        const char* name;
        std::string path;
        int newFile;
        const char* out;
    };
    // Opening an existing file and creating a new one have separate messages, chosen by newFile.
    // The stereo file is a readable sound file, but the call describes mono, and this mismatch
    // counts as a failure to open.
    const Case cases[] = {
        {"missing file", dir.file("missing.wav"), 0, kReadWriteOpenMessage},
        {"not a sound file", dir.file("text.wav"), 0, kReadWriteOpenMessage},
        {"channel count differs", dir.file("stereo.wav"), 0, kReadWriteOpenMessage},
        {"missing folder", dir.file("no/c.wav"), 1, kCreateMessage},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteOutcome w = writeSeek(c.path, c1, nullptr, desc16(8, 1), 0.5f, c.newFile);
        EXPECT_EQ(w.status, kStatusFailure);
        EXPECT_EQ(w.out, c.out);
    }
    // The refusal for the wrong channel count must come before anything is written, so the four
    // old values are still there.
    EXPECT_EQ(testutil::readWav(dir.file("stereo.wav")).samples,
              (std::vector<int16_t>{1, 2, 3, 4}));
}

}  // namespace
