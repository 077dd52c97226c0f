// End-to-end runs with the options of the sound files: sources and targets
// of every PCM width (--any-pcm), 24-bit output (--bits), the level modes
// (--level) and dither (--dither).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "test_pcm.h"
#include "test_util.h"

namespace {

using testutil::afterBanner;
using testutil::dB;
using testutil::haveSox;
using testutil::intBytes;
using testutil::PcmFile;
using testutil::readFile;
using testutil::readPcm;
using testutil::RunResult;
using testutil::runTool;
using testutil::sampleRms;
using testutil::TempDir;
using testutil::wavBytes;

// Every sound written here has this rate, apart from the 100 Hz one in the case of over 600
// seconds. The noise test at the end also uses it as a sample count, which makes its sound one
// second long.
constexpr uint32_t kRate = 8000;

// Takes the first list by value, so a shared base list such as args or base stays as it was and
// can be extended differently for each run. The added options come after the base ones.
std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// The tool's run in dir; the run must succeed.
RunResult run(const std::vector<std::string>& args, const TempDir& dir,
              const std::vector<std::string>& env = {}) {
    // A failed status is recorded with EXPECT, since the fatal ASSERT macros need a function that
    // returns void. The caller therefore still gets the result and goes on after a failure.
    RunResult r = runTool(args, dir.path(), env);
    EXPECT_EQ(r.status, 0) << testutil::joinedArgs(args) << "\n" << r.out;
    return r;
}

// A gain above 1 flattens the tops: a sample of 20000 at gain 1.9 would be 38000 and becomes
// 32767. The lower limit is -32767, not -32768, so the range is symmetric, and the conversion to 8
// bits further down relies on values within it.
std::vector<int16_t> source16(uint16_t channels, double seconds, double gain = 1.0) {
    std::vector<int16_t> s = testutil::testSound(kRate, channels, seconds);
    // std::lround returns long, so clamp is told to compare longs. The limit comes before the
    // narrowing to int16_t, which would otherwise wrap values beyond 16 bits.
    for (int16_t& v : s)
        v = static_cast<int16_t>(std::clamp<long>(std::lround(v * gain), -32767, 32767));
    return s;
}

// Puts 16-bit values into the top bits of a wider sample: with shift 8, -3 becomes -768, and with
// shift 16, -32768 becomes -2147483648. Multiplying by a power of two avoids a left shift of a
// negative number, which is undefined before C++20.
std::vector<int64_t> widened(const std::vector<int16_t>& s, int shift) {
    std::vector<int64_t> out;
    for (int16_t v : s)
        out.push_back(static_cast<int64_t>(v) * (int64_t{1} << shift));
    return out;
}

// ---- --any-pcm -----------------------------------------------------------------

// The same values in every width and container give the output of the
// 16-bit file, byte for byte.
TEST(E2eAnyPcm, TheSameValuesInAnyWidthGiveTheSameOutput) {
    TempDir dir;
    const std::vector<int16_t> s = source16(2, 1.0);
    const std::vector<int16_t> t = testutil::testSound(kRate, 1, 0.8, 7);
    testutil::writeWav16(dir.file("s16.wav"), kRate, 2, s);
    testutil::writeWav16(dir.file("t16.wav"), kRate, 1, t);
    std::vector<float> f;
    std::vector<double> d;
    // Dividing by 2^15 only changes the exponent, and a 16-bit integer fits a float's 24-bit
    // significand, so both lists hold the exact values: -16384 becomes -0.5. Any rounding here
    // would break the comparison byte for byte.
    for (int16_t v : s) {
        f.push_back(static_cast<float>(v / 32768.0));
        d.push_back(v / 32768.0);
    }
    // The first argument is the WAV format tag: 1 for integer PCM, 3 for floating point. The byte
    // count given to intBytes has to match the bit width, 3 for 24 bits and 4 for 32.
    testutil::writeFile(dir.file("s24.wav"), wavBytes(1, 2, kRate, 24, intBytes(widened(s, 8), 3)));
    testutil::writeFile(dir.file("s32.wav"),
                        wavBytes(1, 2, kRate, 32, intBytes(widened(s, 16), 4)));
    testutil::writeFile(dir.file("f32.wav"), wavBytes(3, 2, kRate, 32, testutil::floatBytes(f)));
    testutil::writeFile(dir.file("f64.wav"), wavBytes(3, 2, kRate, 64, testutil::doubleBytes(d)));
    testutil::writeFile(dir.file("t24.wav"), wavBytes(1, 1, kRate, 24, intBytes(widened(t, 8), 3)));
    std::vector<std::string> sources = {"s24.wav", "s32.wav", "f32.wav", "f64.wav"};
    // The FLAC and AIFF copies are tested only where sox is installed; the WAV files are tested
    // either way. The option -D stops sox from adding dither, which would change the samples.
    if (haveSox()) {
        for (const char* name : {"s24.flac", "s24.aiff"}) {
            const std::string command =
                "sox -D " + dir.file("s24.wav") + " " + dir.file(name) + " > /dev/null 2>&1";
            // Without the converted file the loop below would fail for a reason that has nothing
            // to do with the tool, so the test stops here.
            ASSERT_EQ(std::system(command.c_str()), 0);
            sources.push_back(name);
        }
    }

    // The base list leaves out -i, which with() appends. ref is the transcript, and ref.wav the
    // output, that each wider source has to reproduce.
    const std::vector<std::string> base = {"-k", "4", "-o", "ref.wav"};
    const RunResult ref = run(with(base, {"-i", "s16.wav"}), dir);
    // The same comparison for cross-synthesis: x.wav comes from 16-bit files alone and is held
    // against x24.wav after the loop.
    const RunResult xref =
        run({"-k", "3", "-c", "3", "-p", "xsynth", "-i", "s16.wav", "-t", "t16.wav", "-o", "x.wav"},
            dir);
    for (const std::string& name : sources) {
        SCOPED_TRACE(name);
        const RunResult r = run({"--any-pcm", "-k", "4", "-o", "o.wav", "-i", name}, dir);
        EXPECT_EQ(readFile(dir.file("o.wav")), readFile(dir.file("ref.wav")));
        // The two transcripts may differ only in the file names. The length 7 is that of "s16.wav"
        // and of "ref.wav"; the new name can be longer, as "s24.flac" is. If a name did not occur,
        // replace would throw and end the test.
        std::string expected = afterBanner(ref.out);
        expected.replace(expected.find("s16.wav"), 7, name);
        expected.replace(expected.find("ref.wav"), 7, "o.wav");
        EXPECT_EQ(afterBanner(r.out), expected);
        // Without the option: refused as before.
        const RunResult plain = runTool({"-k", "4", "-o", "no.wav", "-i", name}, dir.path());
        // The refusal stands on the line that names the file, where "done." would otherwise
        // follow, and the run leaves no output file.
        EXPECT_EQ(plain.status, 255);
        EXPECT_EQ(afterBanner(plain.out),
                  "Reading source file: " + name + "...Unsupported bit number.\n");
        EXPECT_FALSE(testutil::fileExists(dir.file("no.wav")));
    }

    // A 24-bit target, and a 24-bit source with it.
    run({"--any-pcm", "-k", "3", "-c", "3", "-p", "xsynth", "-i", "s24.wav", "-t", "t24.wav", "-o",
         "x24.wav"},
        dir);
    // Source and target were both widened from the samples behind s16.wav and t16.wav, so the
    // bytes must equal those of the 16-bit run.
    EXPECT_EQ(readFile(dir.file("x24.wav")), readFile(dir.file("x.wav")));
    // Here the source has 16 bits and is read to the end. The refusal then comes from the target,
    // so its line follows a finished source line.
    const RunResult plain = runTool(
        {"-k", "3", "-c", "3", "-p", "xsynth", "-i", "s16.wav", "-t", "t24.wav", "-o", "no.wav"},
        dir.path());
    EXPECT_EQ(plain.status, 255);
    EXPECT_EQ(afterBanner(plain.out),
              "Reading source file: s16.wav...done.\nReading target file: "
              "t24.wav...Unsupported bit number.\n");
    // The counterpart: with a 16-bit target the same operation never prints the refusal.
    EXPECT_EQ(afterBanner(xref.out).find("Unsupported"), std::string::npos);
}

// The option widens the formats that are read, but the other rules for a source hold: a third
// channel draws a warning, and a sound that is too long or not finite is refused before an output
// file exists.
TEST(E2eAnyPcm, TheChecksOfTheSourceStay) {
    TempDir dir;
    // Three channels of 8-bit data: the first two are processed.
    std::string u8;
    const std::vector<int16_t> s = source16(3, 0.5);
    // 8-bit WAV samples are unsigned with silence at 128. As source16 stays within ±32767, v / 256
    // lies in -127 to 127 and the stored byte in 1 to 255; a sample of -512 is stored as 126.
    for (int16_t v : s)
        testutil::putLE(u8, static_cast<uint64_t>(128 + v / 256), 1);
    testutil::writeFile(dir.file("u8.wav"), wavBytes(1, 3, kRate, 8, u8));
    const RunResult r = run({"--any-pcm", "-k", "2", "-i", "u8.wav"}, dir);
    EXPECT_NE(r.out.find("Warning: source has 3 channels; only the first two are processed.\n"),
              std::string::npos);
    const PcmFile out = readPcm(dir.file("out.wav"));
    EXPECT_EQ(out.channels, 2);
    EXPECT_EQ(out.bits, 16);
    // s counts the samples of three channels, so it holds s.size() / 3 frames, and two channels of
    // each are written. From 12000 samples that makes 4000 frames and 8000 samples out.
    EXPECT_EQ(out.samples.size(), 2 * s.size() / 3);

    struct Case {
        const char* name;
        std::string bytes;
        int status;
        std::string out;
    };
    // At 100 Hz, 60001 frames last 600.01 seconds, one frame over the limit, and each takes 3
    // bytes at 24 bits. The second file holds one ordinary value and one NaN. The two refusals end
    // with different statuses, 254 and 255.
    const Case cases[] = {
        {"over 600 s", wavBytes(1, 1, 100, 24, std::string(3 * 60001, '\0')), 254,
         "Error: maximum file length allowed is 600 seconds.\n"},
        {"NaN", wavBytes(3, 1, kRate, 32, testutil::floatBytes({0.5f, std::nanf("")})), 255,
         "Error: the sound file holds samples that are not finite numbers.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::writeFile(dir.file("bad.wav"), c.bytes);
        const RunResult bad = runTool({"--any-pcm", "-i", "bad.wav", "-o", "no.wav"}, dir.path());
        EXPECT_EQ(bad.status, c.status);
        EXPECT_EQ(afterBanner(bad.out), "Reading source file: bad.wav..." + c.out);
        EXPECT_FALSE(testutil::fileExists(dir.file("no.wav")));
    }
}

// ---- --bits ---------------------------------------------------------------------

// Output and components at 24 bits: the same peak rule, and truncation at
// 24 bits, so every 16-bit sample is its 24-bit sample divided by 2^8.
TEST(E2eBits, TwentyFourBitFilesHoldTheSixteenBitSamplesAndMore) {
    // Component files have fixed names under component_out, whatever the output is called, so two
    // runs in one folder would overwrite each other's.
    TempDir narrowDir, wideDir;
    for (const TempDir* d : {&narrowDir, &wideDir})
        testutil::writeWav16(d->file("in.wav"), kRate, 2, source16(2, 0.6));
    const std::vector<std::string> args = {"-i", "in.wav", "-k", "2", "-s", "1"};
    const RunResult narrow = run(args, narrowDir);
    const RunResult wide = run(with(args, {"--bits", "24"}), wideDir);
    // Both runs use the same input and output names and the transcript does not mention the width,
    // so no name has to be replaced before comparing.
    EXPECT_EQ(afterBanner(wide.out), afterBanner(narrow.out));
    std::vector<std::string> files = {"out.wav"};
    for (int c = 1; c <= 2; ++c) {
        for (int i = 1; i <= 2; ++i) {
            // Builds names such as comp1_chan2.wav and output_comp1_chan2.wav. With two components
            // and two channels that gives eight component files, nine files with out.wav.
            const std::string tail = std::to_string(i) + "_chan" + std::to_string(c) + ".wav";
            files.push_back("component_out/comp" + tail);
            files.push_back("component_out/output_comp" + tail);
        }
    }
    for (const std::string& name : files) {
        SCOPED_TRACE(name);
        const PcmFile a = readPcm(narrowDir.file(name));
        const PcmFile b = readPcm(wideDir.file(name));
        ASSERT_TRUE(a.ok && b.ok);
        EXPECT_EQ(a.bits, 16);
        EXPECT_EQ(b.bits, 24);
        EXPECT_EQ(b.formatTag, 1);
        EXPECT_EQ(b.rate, kRate);
        EXPECT_EQ(b.channels, a.channels);
        ASSERT_EQ(a.samples.size(), b.samples.size());
        // Counts the samples that carry something below the 16-bit step. A 24-bit file made by
        // shifting 16-bit samples would pass the comparison in the loop, yet leave this count at
        // 0.
        size_t finer = 0;
        for (size_t i = 0; i < a.samples.size(); ++i) {
            // Integer division in C++ drops the fraction toward zero, just as the truncation of
            // the 16-bit file does: -300 / 256 is -1, where an arithmetic shift by 8 would give
            // -2.
            ASSERT_EQ(b.samples[i] / 256, a.samples[i]) << i;
            finer += b.samples[i] % 256 != 0;
        }
        EXPECT_GT(finer, a.samples.size() / 2);
    }
}

// ---- --level ---------------------------------------------------------------------

double rmsOf(const std::vector<int16_t>& s) {
    // Taken as a fraction of 16-bit full scale, so it can be compared with sampleRms, which is
    // given the full scale of the file it measures.
    return testutil::rms(s) / 32768.0;
}

// The output's RMS over all channels equals the source's when nothing
// clips; the transcript is the default one.
TEST(E2eLevel, SourceMatchesTheRmsOfTheSource) {
    struct Case {
        const char* name;
        uint16_t channels;
        std::vector<std::string> args;
    };
    // The cases vary the operation, the channel count and the width, since the level has to be
    // matched for each of them. The last one needs the 24-bit full scale chosen further down.
    const Case cases[] = {
        {"scramble, stereo", 2, {"-k", "4"}},
        {"identity, stereo", 2, {"-k", "4", "-p", "cscr", "-f", "0"}},
        {"inverse rank, mono", 1, {"-k", "5", "-p", "rank"}},
        {"scramble, mono, 24 bits", 1, {"-k", "4", "--bits", "24"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::vector<int16_t> s = source16(c.channels, 1.0);
        testutil::writeWav16(dir.file("in.wav"), kRate, c.channels, s);
        const std::vector<std::string> args = with(c.args, {"-i", "in.wav"});
        const RunResult peak = run(with(args, {"-o", "peak.wav"}), dir);
        const RunResult source = run(with(args, {"-o", "source.wav", "--level", "source"}), dir);
        std::string transcript = afterBanner(peak.out);
        transcript.replace(transcript.find("peak.wav"), 8, "source.wav");
        EXPECT_EQ(afterBanner(source.out), transcript);
        const PcmFile before = readPcm(dir.file("peak.wav"));
        const PcmFile after = readPcm(dir.file("source.wav"));
        // The output may have 16 or 24 bits. Dividing by 2^15 or 2^23 makes its RMS a fraction of
        // full scale, comparable with that of the 16-bit source.
        const double full = after.bits == 24 ? 0x1p23 : 0x1p15;
        // The level of the output against the source: 0 dB means equal RMS, and the allowed 0.1 dB
        // is a difference of about 1.2 percent.
        const double change = dB(sampleRms(after.samples, full) / rmsOf(s));
        EXPECT_NEAR(change, 0.0, 0.1);
        // The figure for the peak rule is only printed, to show how far off the default lands; no
        // expectation depends on it.
        std::printf("%s: %+.2f dB with the peak rule, %+.4f dB with --level source\n", c.name,
                    dB(sampleRms(before.samples, full) / rmsOf(s)), change);
        std::fflush(stdout);
        int32_t largest = 0;
        for (int32_t v : after.samples)
            largest = std::max(largest, std::abs(v));
        // At 16 bits the bound is 0.999 * 32768 = 32735.2, cut to 32735. Staying below it shows
        // that the gain was set by the RMS match and not by the peak rule.
        EXPECT_LT(largest, static_cast<int32_t>(0.999 * full));
    }
}

// For a component file, the source is its channel: each file has that
// channel's RMS, or less when the peak rule had to take over.
TEST(E2eLevel, SourceMatchesEachComponentToItsSourceChannel) {
    TempDir dir;
    const std::vector<int16_t> s = source16(2, 0.6);
    testutil::writeWav16(dir.file("in.wav"), kRate, 2, s);
    run({"-i", "in.wav", "-k", "3", "-s", "1", "--level", "source"}, dir);
    size_t matched = 0;
    for (int c = 1; c <= 2; ++c) {
        std::vector<int16_t> channel;
        // Samples are interleaved, so channel 1 takes the indices 0, 2, 4 and channel 2 takes 1,
        // 3, 5.
        for (size_t i = static_cast<size_t>(c - 1); i < s.size(); i += 2)
            channel.push_back(s[i]);
        for (const char* kind : {"comp", "output_comp"}) {
            for (int i = 1; i <= 3; ++i) {
                const std::string name = std::string("component_out/") + kind + std::to_string(i) +
                                         "_chan" + std::to_string(c) + ".wav";
                SCOPED_TRACE(name);
                const PcmFile f = readPcm(dir.file(name));
                ASSERT_TRUE(f.ok);
                const double change = dB(sampleRms(f.samples, 0x1p15) / rmsOf(channel));
                int32_t largest = 0;
                for (int32_t v : f.samples)
                    largest = std::max(largest, std::abs(v));
                // 32735 is 0.999 * 32768 cut to a whole number, the largest sample of a file that
                // the peak rule has scaled. Such a file had to stay quieter than its channel; in
                // any other file the RMS must match.
                if (largest == 32735) {
                    EXPECT_LT(change, 0.0);
                } else {
                    EXPECT_NEAR(change, 0.0, 0.1);
                    ++matched;
                }
            }
        }
    }
    // If the peak rule had taken over in every file, the match itself would never have been
    // checked.
    EXPECT_GT(matched, 0u);
}

// A quiet source: the peak rule scales nothing, so level none writes the
// same bytes and warns of nothing.
TEST(E2eLevel, NoneOnAQuietRenderIsThePeakRulesOutput) {
    TempDir dir;
    testutil::writeWav16(dir.file("in.wav"), kRate, 2, source16(2, 0.6, 0.25));
    const RunResult peak = run({"-i", "in.wav", "-k", "2", "-o", "peak.wav", "-s", "1"}, dir);
    // Read before the second run, which writes its components under the same names.
    const std::string components = readFile(dir.file("component_out/output_comp2_chan2.wav"));
    const RunResult none =
        run({"-i", "in.wav", "-k", "2", "-o", "none.wav", "-s", "1", "--level", "none"}, dir);
    EXPECT_EQ(readFile(dir.file("none.wav")), readFile(dir.file("peak.wav")));
    EXPECT_EQ(readFile(dir.file("component_out/output_comp2_chan2.wav")), components);
    std::string transcript = afterBanner(peak.out);
    transcript.replace(transcript.find("peak.wav"), 8, "none.wav");
    EXPECT_EQ(afterBanner(none.out), transcript);
}

// A render that reaches beyond full scale. At 24 bits, level none writes it
// as it is, clipped where it reaches full scale, and the peak rule's file is
// that render times one factor below 1; at 16 bits, level none writes the
// same samples to 2^-15 and reports the same clipping.
TEST(E2eLevel, NoneWritesTheRenderUnscaledAndWarnsOfClipping) {
    // At gain 1.9 source16 flattens the loud parts of the source at ±32767. All three runs below
    // use this one file and differ in width and level mode only, so their samples can be compared
    // one by one.
    TempDir dir;
    testutil::writeWav16(dir.file("in.wav"), kRate, 2, source16(2, 1.0, 1.9));
    const std::vector<std::string> args = {"-i", "in.wav", "-k", "1", "-p", "cscr", "-f", "0"};
    run(with(args, {"-o", "peak24.wav", "--bits", "24"}), dir);
    const RunResult wide =
        run(with(args, {"-o", "none24.wav", "--bits", "24", "--level", "none"}), dir);
    const RunResult narrow = run(with(args, {"-o", "none16.wav", "--level", "none"}), dir);
    const PcmFile peak = readPcm(dir.file("peak24.wav"));
    const PcmFile none = readPcm(dir.file("none24.wav"));
    const PcmFile none16 = readPcm(dir.file("none16.wav"));
    ASSERT_EQ(none.samples.size(), peak.samples.size());
    ASSERT_EQ(none16.samples.size(), peak.samples.size());

    // The factor of the peak rule, from the samples that did not clip.
    const int32_t full = 8388607;
    // Sums for a least-squares fit of peak = factor * none. Clipped samples stay out, because
    // their true height is lost in the file without scaling and they would pull the factor up.
    double cross = 0.0, power = 0.0;
    size_t clipped = 0;
    for (size_t i = 0; i < none.samples.size(); ++i) {
        // Holds for clipped samples too: 8388607 / 256 is 32767, the 16-bit full scale.
        ASSERT_EQ(none16.samples[i], none.samples[i] / 256) << i;
        if (std::abs(none.samples[i]) == full) {
            ++clipped;
            continue;
        }
        cross += static_cast<double>(peak.samples[i]) * none.samples[i];
        power += static_cast<double>(none.samples[i]) * none.samples[i];
    }
    // The slope of the fit: if each sample of the peak file were 0.8 times the unscaled one, cross
    // would be 0.8 * power and the factor 0.8.
    const double factor = cross / power;
    ASSERT_GT(clipped, 10u);
    // The peak rule brings the largest sample to 0.999 of full scale. As this render goes beyond
    // full scale, its factor must be smaller than that.
    EXPECT_LT(factor, 0.999);
    for (size_t i = 0; i < none.samples.size(); ++i) {
        if (std::abs(none.samples[i]) == full) {
            // Beyond full scale here, so at the peak rule's largest there.
            EXPECT_GE(std::abs(peak.samples[i]), factor * full - 2) << i;
            continue;
        }
        // Each file was truncated by less than one step, so the two may differ by less than 1 +
        // factor, which is under 2.
        ASSERT_LE(std::fabs(peak.samples[i] - factor * none.samples[i]), 2.0) << i;
    }
    // The pairs hold pointers, so the two run results are not copied into the list.
    for (const auto& [r, name] :
         {std::pair{&wide, "none24.wav"}, std::pair{&narrow, "none16.wav"}}) {
        SCOPED_TRACE(name);
        const std::string tail = std::string("Writing output to: ") + name +
                                 "...done.\nWarning: " + std::to_string(clipped) +
                                 " samples beyond full scale were clipped in " + name + ".\n";
        // The sizes are unsigned: with an output shorter than the expected tail the subtraction
        // below would wrap around and substr would throw.
        ASSERT_GE(r->out.size(), tail.size());
        // Only the end of the output is compared, which also shows that the warning comes after
        // the writing line and that nothing follows it.
        EXPECT_EQ(r->out.substr(r->out.size() - tail.size()), tail);
    }
}

// Component files that clip are counted too; each warning follows the line
// of the stage that wrote them.
TEST(E2eLevel, NoneWarnsOfClippedComponentsAfterTheirStage) {
    TempDir dir;
    std::vector<int16_t> loud = source16(1, 1.0, 1.8);
    testutil::writeWav16(dir.file("in.wav"), kRate, 1, loud);
    const RunResult r = run(
        {"-i", "in.wav", "-k", "1", "-p", "cscr", "-f", "0", "-s", "1", "--level", "none"}, dir);
    // A clipped 16-bit sample is 32767 or -32767, so the absolute value covers both ends.
    auto countFullScale = [&](const std::string& name) {
        size_t n = 0;
        for (int32_t v : readPcm(dir.file(name)).samples)
            n += std::abs(v) == 32767;
        return n;
    };
    // With one component, each file is the whole render.
    const size_t clipped = countFullScale("out.wav");
    ASSERT_GT(clipped, 0u);
    EXPECT_EQ(countFullScale("component_out/comp1_chan1.wav"), clipped);
    const std::string n = std::to_string(clipped);
    // The whole transcript is compared, as the place of each warning matters: the source
    // component's before the operation, the output component's before the writing line, and that
    // of out.wav last. All three carry the same count.
    EXPECT_EQ(afterBanner(r.out),
              "Reading source file: in.wav...done.\n---\nAnalyzing source sound (channel 1) "
              "with k=1...done.\nWarning: " +
                  n +
                  " samples beyond full scale were clipped in "
                  "./component_out/comp1_chan1.wav.\n---\nPerforming operation: constrained "
                  "scramble...done.\n---\nSynthesizing output sound (channel 1)...done.\n"
                  "Warning: " +
                  n +
                  " samples beyond full scale were clipped in "
                  "./component_out/output_comp1_chan1.wav.\n---\nWriting output to: "
                  "./out.wav...done.\nWarning: " +
                  n + " samples beyond full scale were clipped in ./out.wav.\n");
}

// ---- --dither --------------------------------------------------------------------

// Dithered samples lie within two steps of the undithered ones, and the
// same bytes come out whatever the run and the thread count, with or
// without component files.
TEST(E2eDither, DiffersOnlyInTheLastBitsAndIsReproducible) {
    for (const char* bits : {"16", "24"}) {
        SCOPED_TRACE(bits);
        TempDir dir;
        testutil::writeWav16(dir.file("in.wav"), kRate, 2, source16(2, 1.0));
        const std::vector<std::string> args = {"-i", "in.wav", "-k", "4", "--bits", bits};
        const RunResult plain = run(with(args, {"-o", "plain.wav"}), dir);
        const RunResult dithered = run(with(args, {"-o", "d1.wav", "--dither"}), dir);
        std::string transcript = afterBanner(plain.out);
        transcript.replace(transcript.find("plain.wav"), 9, "d1.wav");
        EXPECT_EQ(afterBanner(dithered.out), transcript);
        // OMP_NUM_THREADS sets the number of OpenMP threads. Noise handed out in the order in
        // which threads happen to run would make d2.wav and d3.wav differ from d1.wav.
        run(with(args, {"-o", "d2.wav", "--dither"}), dir, {"OMP_NUM_THREADS=1"});
        run(with(args, {"-o", "d3.wav", "--dither"}), dir, {"OMP_NUM_THREADS=4"});
        // Here component files are written and dithered too. The noise in the output must not
        // depend on how many other files took noise before it.
        run(with(args, {"-o", "d4.wav", "--dither", "-s", "1"}), dir);
        const std::string d1 = readFile(dir.file("d1.wav"));
        EXPECT_EQ(readFile(dir.file("d2.wav")), d1);
        EXPECT_EQ(readFile(dir.file("d3.wav")), d1);
        EXPECT_EQ(readFile(dir.file("d4.wav")), d1);

        const PcmFile a = readPcm(dir.file("plain.wav"));
        const PcmFile b = readPcm(dir.file("d1.wav"));
        ASSERT_EQ(a.samples.size(), b.samples.size());
        // Maps each difference in steps to the number of samples that have it, so a failure
        // reports how many samples are affected.
        std::map<int, size_t> differences;
        for (size_t i = 0; i < a.samples.size(); ++i)
            ++differences[b.samples[i] - a.samples[i]];
        for (const auto& [difference, count] : differences)
            EXPECT_LE(std::abs(difference), 2) << count << " samples";
        // If no sample were equal, operator[] would add an entry of 0, which is the right count.
        // More than a quarter of the samples must differ, or the dither did next to nothing.
        EXPECT_GT(a.samples.size() - differences[0], a.samples.size() / 4);
    }
}

// Noise at -92 dB RMS, rendered and brought back to its level. Truncation
// toward zero shrinks it and leaves an error that follows the signal; with
// dither the samples follow the finer render on average and the error is
// noise of a quarter of a step squared, unrelated to the signal.
TEST(E2eDither, QuietMaterialKeepsItsLevelAndGetsNoiseInsteadOfDistortion) {
    TempDir dir;
    std::vector<int16_t> noise;
    // A linear congruential generator with a fixed start gives the same noise on each run. Its
    // unsigned arithmetic wraps modulo 2^32 by definition.
    uint32_t state = 12345;
    for (size_t i = 0; i < kRate; ++i) {
        state = state * 1664525u + 1013904223u;
        // Uses the upper 16 bits, as the low ones of such a generator repeat after short periods.
        // The remainder 0, 1 or 2 turns into -1, 0 or 1; the cast to int comes first, because 0u -
        // 1 would wrap.
        noise.push_back(static_cast<int16_t>(static_cast<int>((state >> 16) % 3) - 1));
    }
    testutil::writeWav16(dir.file("in.wav"), kRate, 1, noise);
    const std::vector<std::string> args = {"-i",   "in.wav", "-k", "2",       "-p",
                                           "cscr", "-f",     "0",  "--level", "source"};
    run(with(args, {"-o", "plain.wav"}), dir);
    run(with(args, {"-o", "dithered.wav", "--dither"}), dir);
    run(with(args, {"-o", "fine.wav", "--bits", "24"}), dir);
    // The 24-bit render has steps 256 times finer and serves as the reference for both 16-bit
    // files.
    const PcmFile fine = readPcm(dir.file("fine.wav"));
    const double source = rmsOf(noise);
    // The values -1, 0 and 1 in equal shares have a mean square of 2/3, an RMS of 0.816 steps.
    // Divided by 32768 that is about -92 dB.
    EXPECT_NEAR(dB(source), -92.0, 0.5);
    // Shows that the render itself has the level of the source, so a loss found in plain.wav comes
    // from the truncation to 16 bits.
    EXPECT_NEAR(dB(sampleRms(fine.samples, 0x1p23) / source), 0.0, 0.1);
    struct Fit {
        double gain;         // of the samples against the render
        double errorPower;   // in steps squared
        double correlation;  // of the error with the render
    };
    // Compares a 16-bit file with the render in 16-bit steps. A fine sample of 384 is 1.5 steps;
    // truncated to 1 it has an error of -0.5. The gain is the least-squares slope, and the
    // correlation relates error and render without subtracting their means.
    auto fit = [&](const PcmFile& f) {
        double cross = 0.0, power = 0.0, error = 0.0, errorCross = 0.0;
        for (size_t i = 0; i < fine.samples.size(); ++i) {
            const double x = fine.samples[i] / 256.0;
            const double e = f.samples[i] - x;
            cross += f.samples[i] * x;
            power += x * x;
            error += e * e;
            errorCross += e * x;
        }
        const double n = static_cast<double>(fine.samples.size());
        return Fit{cross / power, error / n, errorCross / std::sqrt(error * power)};
    };
    const Fit plain = fit(readPcm(dir.file("plain.wav")));
    const Fit dithered = fit(readPcm(dir.file("dithered.wav")));
    EXPECT_NEAR(dithered.gain, 1.0, 0.03);
    // A quarter is the sum of 1/12, the power of a rounding error spread evenly over one step, and
    // 1/6, the power of triangular noise reaching one step to either side.
    EXPECT_NEAR(dithered.errorPower, 0.25, 0.03);
    EXPECT_LT(std::fabs(dithered.correlation), 0.05);
    // Truncation toward zero turns 0.8 into 0 and 1.6 into 1. The error always points against the
    // sample, so the gain falls below 1 and the correlation is negative.
    EXPECT_LT(plain.gain, 0.9);
    EXPECT_LT(plain.correlation, -0.3);
    std::printf(
        "noise at %.1f dB RMS: truncated gain %.3f, error %.3f steps^2, correlation %.3f; "
        "dithered gain %.3f, error %.3f, correlation %.3f\n",
        dB(source), plain.gain, plain.errorPower, plain.correlation, dithered.gain,
        dithered.errorPower, dithered.correlation);
    std::fflush(stdout);
}

}  // namespace
