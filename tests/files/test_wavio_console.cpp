// The sound reader and writer on a console: ko_readSound keeps nothing
// between calls (no position, no shortfall waiting to be printed) and
// returns the header's shortfall; the messages of the reader and the writer
// reach the console they are given, the hint its err stream, and nothing
// reaches standard output.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "ko_wavio.h"
#include "pl_console.h"
#include "status.h"
#include "test_console.h"
#include "test_pcm.h"
#include "test_util.h"

namespace {

using testutil::CapturedConsole;
using testutil::TempDir;

struct SoundRead {
    int status = 0;
    ko_Sound sound;
    std::vector<double> channel1;
    std::vector<double> channel2;
    CapturedConsole console;
    testutil::StandardStreams leaked;
};

SoundRead readSound(const std::string& path, bool anyPcm = false) {
    SoundRead r;
    ko_ReadOptions options;
    options.anyPcm = anyPcm;
    const pl_Console console = r.console.console();
    r.leaked = testutil::captureStandardStreams(
        [&] { r.status = ko_readSound(path.c_str(), options, console, &r.sound); });
    const size_t n = static_cast<size_t>(r.sound.numSamples);
    if (r.sound.channel1 != nullptr)
        r.channel1.assign(r.sound.channel1, r.sound.channel1 + n);
    if (r.sound.channel2 != nullptr)
        r.channel2.assign(r.sound.channel2, r.sound.channel2 + n);
    std::free(r.sound.channel1);
    std::free(r.sound.channel2);
    return r;
}

// 16-bit mono samples with data chunk size patched to claim `claimed`
// frames.
std::string claimingWav(const std::vector<int16_t>& samples, uint32_t claimed) {
    std::string bytes = testutil::wavBytes(1, 1, 8000, 16, testutil::pcm16Bytes(samples));
    for (int i = 0; i < 4; ++i)
        bytes[40 + i] = static_cast<char>(((2 * claimed) >> (8 * i)) & 0xFF);
    return bytes;
}

std::vector<int16_t> ramp(size_t n, int16_t from) {
    std::vector<int16_t> s(n);
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<int16_t>(from + static_cast<int>(i) * 7);
    return s;
}

TEST(ReadSound, ReturnsTheShortfallAsAValue) {
    struct Case {
        const char* name;
        uint32_t claimed;  // frames the header claims; 100 are held
        uint64_t shortfallClaimed;
        std::string warning;
    };
    const Case cases[] = {
        {"as held", 100, 0, ""},
        {"one more claimed", 101, 101,
         "Warning: the data chunk claims 101 samples but the file holds 100.\n"},
        {"many more claimed", 5000, 5000,
         "Warning: the data chunk claims 5000 samples but the file holds 100.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::vector<int16_t> samples = ramp(100, -300);
        testutil::writeFile(dir.file("f.wav"), claimingWav(samples, c.claimed));
        const SoundRead r = readSound(dir.file("f.wav"));
        ASSERT_EQ(r.status, kStatusOk);
        EXPECT_EQ(r.sound.shortfall.claimed, c.shortfallClaimed);
        EXPECT_EQ(r.sound.shortfall.held, c.shortfallClaimed == 0 ? 0u : 100u);
        ASSERT_EQ(r.channel1.size(), 100u);
        EXPECT_EQ(r.channel1[99], samples[99] / 32768.0);
        EXPECT_TRUE(r.channel2.empty());
        // The read prints nothing of it; the warning is the caller's to print.
        EXPECT_EQ(r.console.both, "");
        EXPECT_EQ(r.leaked.out, "");
        CapturedConsole printed;
        ko_printShortfall(r.sound.shortfall, printed.console());
        EXPECT_EQ(printed.out, c.warning);
        // Nor does it wait for the readers' later call.
        EXPECT_EQ(testutil::captureStdout(ko_wavreadWarnings), "");
    }
}

// A chunked read goes on where it was, whatever ko_readSound read in
// between; and the shortfall the readers' last read left waits for its own
// call.
TEST(ReadSound, LeavesTheChunkedReadersStateAlone) {
    TempDir dir;
    const std::vector<int16_t> chunked = ramp(40, 1000);
    testutil::writeWav16(dir.file("c.wav"), 10, 1, chunked);  // chunks of 0.5 s: 5 frames
    testutil::writeFile(dir.file("lying.wav"), claimingWav(ramp(30, 5), 90));
    testutil::writeWav16(dir.file("other.wav"), 10, 1, ramp(25, -2000));

    double* c1 = nullptr;
    double* c2 = nullptr;
    int n = 0;
    AudioStreamBasicDescription d{};
    testutil::captureStdout([&] {
        ASSERT_EQ(ko_wavreadOSX_Seek(dir.file("c.wav").c_str(), &c1, &c2, &n, &d, 0.5f, 1), 0);
    });
    ASSERT_EQ(n, 5);
    std::free(c1);
    double* w1 = nullptr;
    double* w2 = nullptr;
    testutil::captureStdout([&] {
        ASSERT_EQ(ko_wavread(dir.file("lying.wav").c_str(), &w1, &w2, &n, &d, ko_ReadOptions{}), 0);
    });
    std::free(w1);
    // The whole read with options moved the position by its 30 frames.
    const SoundRead between = readSound(dir.file("other.wav"));
    ASSERT_EQ(between.status, kStatusOk);
    ASSERT_EQ(between.channel1.size(), 25u);
    EXPECT_EQ(testutil::captureStdout(ko_wavreadWarnings),
              "Warning: the data chunk claims 90 samples but the file holds 30.\n");

    testutil::captureStdout([&] {
        ASSERT_EQ(ko_wavreadOSX_Seek(dir.file("c.wav").c_str(), &c1, &c2, &n, &d, 0.5f, 0), 0);
    });
    ASSERT_EQ(n, 5);
    EXPECT_EQ(c1[0], chunked[35] / 32768.0);
    std::free(c1);
}

TEST(ReadSound, MessagesGoToTheConsole) {
    TempDir dir;
    testutil::writeFile(dir.file("text.wav"), "not a sound\n");
    testutil::writeFile(dir.file("bits24.wav"),
                        testutil::wavBytes(1, 1, 8000, 24, std::string(3 * 50, '\x02')));
    testutil::writeFile(dir.file("float.wav"),
                        testutil::wavBytes(3, 2, 8000, 32, std::string(8 * 50, '\0')));
    // At 100 Hz: 600 s is 60000 frames, and one frame more is too long.
    testutil::writeWav16(dir.file("600s.wav"), 100, 1, std::vector<int16_t>(60000, 3));
    testutil::writeWav16(dir.file("over.wav"), 100, 1, std::vector<int16_t>(60001, 3));
    struct Case {
        const char* name;
        bool anyPcm;
        int status;
        std::string out;
        std::string err;
    };
    const Case cases[] = {
        {"missing.wav", false, kStatusFailure, "Couldn't open sound file.\n", ""},
        {"text.wav", false, kStatusFailure, "Couldn't open sound file.\n", ""},
        {"bits24.wav", false, kStatusFailure, "Unsupported bit number.\n",
         "Hint: the file holds 24-bit integer samples; --any-pcm reads them.\n"},
        {"float.wav", false, kStatusFailure, "Unsupported bit number.\n",
         "Hint: the file holds 32-bit floating-point samples; --any-pcm reads them.\n"},
        {"bits24.wav", true, kStatusOk, "", ""},
        {"600s.wav", false, kStatusOk, "", ""},
        {"over.wav", false, kStatusTooLong, "Error: maximum file length allowed is 600 seconds.\n",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.anyPcm ? " --any-pcm" : ""));
        const SoundRead r = readSound(dir.file(c.name), c.anyPcm);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.console.out, c.out);
        EXPECT_EQ(r.console.err, c.err);
        EXPECT_EQ(r.leaked.out, "");
        EXPECT_EQ(r.leaked.err, "");
        // Nothing is handed over on failure.
        if (c.status != kStatusOk) {
            EXPECT_EQ(r.sound.channel1, nullptr);
            EXPECT_EQ(r.sound.channel2, nullptr);
        }
    }
}

TEST(WriteSound, MessagesAndWarningsGoToTheConsole) {
    TempDir dir;
    std::vector<double> one = {0.5, -2.0, 0.25};
    ko_WriteOptions options;
    options.level = ko_Level::none;
    CapturedConsole c;
    ko_WriteResult result;
    testutil::StandardStreams leaked = testutil::captureStandardStreams([&] {
        EXPECT_EQ(ko_wavwrite(dir.file("missing/x.wav").c_str(), one.data(), nullptr, 3,
                              testutil::desc16(8000, 1), options, &result, c.console()),
                  kStatusFailure);
    });
    EXPECT_EQ(c.out, "Couldn't create sound file.\n");
    EXPECT_EQ(leaked.out, "");
    // The reason is the platform's, on standard error.
    EXPECT_NE(leaked.err.find("No such file or directory"), std::string::npos) << leaked.err;

    c = CapturedConsole{};
    const std::string path = dir.file("x.wav");
    leaked = testutil::captureStandardStreams([&] {
        ASSERT_EQ(ko_wavwrite(path.c_str(), one.data(), nullptr, 3, testutil::desc16(8000, 1),
                              options, &result, c.console()),
                  kStatusOk);
        ko_WriteTally tally;
        ko_tallyWrite(&tally, path.c_str(), result);
        ko_wavwriteWarnings(tally, c.console());
    });
    EXPECT_EQ(result.clipped, 1u);
    EXPECT_EQ(c.out, "Warning: 1 sample beyond full scale was clipped in " + path + ".\n");
    EXPECT_EQ(leaked.out, "");
    EXPECT_EQ(leaked.err, "");
}

}  // namespace
