// The writer's containers (WAVE, FLAC, AIFF, CAF) read back by libsndfile,
// what the writer reports of each write, and the warnings built from those
// reports.

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ko_wavio.h"
#include "pf_soundFile.h"
#include "status.h"
#include "test_pcm.h"
#include "test_run.h"
#include "test_sound.h"
#include "test_util.h"

namespace {

using testutil::desc16;
using testutil::readPcm;
using testutil::readSound;
using testutil::SoundFile;
using testutil::TempDir;

// Compared with everything a failed write prints, so it carries the newline, and a second message
// beside it would fail the test as well.
const char kCreateMessage[] = "Couldn't create sound file.\n";

// The name does double duty as file extension and trace label. The format goes into the writer,
// and major is checked against what the read-back finds.
struct Container {
    const char* name;
    ko_FileFormat format;
    int major;  // as libsndfile reports it
};
// Tests loop over this table, and the one that writes every container also lists the expected file
// names by hand. A new row here needs its "o." name added to that set.
const Container kContainers[] = {
    {"wav", ko_FileFormat::wav, SF_FORMAT_WAV},
    {"flac", ko_FileFormat::flac, SF_FORMAT_FLAC},
    {"aiff", ko_FileFormat::aiff, SF_FORMAT_AIFF},
    {"caf", ko_FileFormat::caf, SF_FORMAT_CAF},
};

// Only four options are set and the rest keep the defaults of ko_WriteOptions, so a test that
// wants another one, such as direct or ownFlacEncoder, sets it on the returned value.
ko_WriteOptions optionsFor(ko_FileFormat format, int bits, ko_Level level = ko_Level::peak,
                           double sourceRms = 0.0) {
    ko_WriteOptions o;
    o.format = format;
    o.bits = bits;
    o.level = level;
    o.sourceRms = sourceRms;
    return o;
}

// What one call of write() left: the returned status, the text it printed on standard output, and
// the report the writer filled in through its pointer.
struct Written {
    int status = 0;
    std::string out;
    ko_WriteResult result;
};

// Writes copies of the channels (the writer scales in place).
Written write(const std::string& path, std::vector<double> c1, std::vector<double> c2,
              const ko_WriteOptions& options, double rate = 44100) {
    // An empty second vector means mono. The channel count in the description and the null pointer
    // for channel 2 are both taken from that one test, so they cannot disagree. The frame count
    // comes from c1 alone, so a second channel must be at least as long.
    Written w;
    const uint32_t channels = c2.empty() ? 1 : 2;
    // desc16 is given only the rate and the channels; the sample width reaches the writer through
    // options.bits. The lambda fills w by reference, and the captured text is stored once it has
    // returned.
    w.out = testutil::captureStdout([&] {
        w.status =
            ko_wavwrite(path.c_str(), c1.data(), c2.empty() ? nullptr : c2.data(),
                        static_cast<int>(c1.size()), desc16(rate, channels), options, &w.result);
    });
    return w;
}

// Two channels that differ in level, frequency and sign, below full scale.
void channels(size_t n, std::vector<double>* c1, std::vector<double>* c2) {
    // The caller must ask for at least 9 frames, since indexes 7 and 8 are set below whatever n
    // is.
    c1->resize(n);
    c2->resize(n);
    for (size_t i = 0; i < n; ++i) {
        // The first channel stays within 0.9 + 0.05 = 0.95, and the second within 0.3 plus a slow
        // drift, 0.003 at frame 3000. Nothing reaches 1.0, so the peak rule leaves these values
        // unscaled and they can be compared with plain truncation.
        const double t = static_cast<double>(i);
        (*c1)[i] = 0.9 * std::sin(0.031 * t) + 0.05 * std::sin(1.7 * t);
        (*c2)[i] = -0.3 * std::cos(0.007 * t) + 1e-6 * t;
    }
    (*c1)[7] = 0.99999;  // near full scale of either sign
    (*c1)[8] = -0.99999;
}

// x * 2^(B-1) truncated toward zero, interleaved.
std::vector<int32_t> truncated(const std::vector<double>& c1, const std::vector<double>& c2,
                               int bits) {
    // The cast drops the fraction: at 16 bits -0.99999 becomes -32767.67 and then -32767, where
    // rounding down would give -32768. Values must be finite and fit an int32_t after scaling,
    // because the cast is undefined for NaN and infinities.
    const double full = testutil::fullScale(bits);
    std::vector<int32_t> out;
    // Mono gives one value per frame. In stereo, frame i lands at 2i and 2i + 1, the order in
    // which the read-back samples are compared.
    for (size_t i = 0; i < c1.size(); ++i) {
        out.push_back(static_cast<int32_t>(c1[i] * full));
        if (!c2.empty())
            out.push_back(static_cast<int32_t>(c2[i] * full));
    }
    return out;
}

std::string bytesOf(const std::string& path) {
    return testutil::readFile(path);
}

uint64_t bigEndian(const std::string& b, size_t at, int bytes) {
    // Each step moves the earlier bytes up by eight bits, so 12 34 gives 0x12 << 8 | 0x34 =
    // 0x1234. The cast to uint8_t keeps a byte above 0x7F from being sign-extended and setting all
    // the higher bits. At most 8 bytes fit the result.
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i)
        v = v << 8 | static_cast<uint8_t>(b[at + static_cast<size_t>(i)]);
    return v;
}

// Where the sample data of an AIFF (SSND) or CAF (data) file begin; 0 when
// not found. AIFF chunks have 4-byte sizes from offset 12, CAF chunks 8-byte
// sizes from offset 8.
size_t dataOffset(const std::string& b, bool caf) {
    size_t pos = caf ? 8 : 12;
    const int sizeBytes = caf ? 8 : 4;
    // The loop goes on only while a whole chunk header is left, 8 bytes for AIFF and 12 for CAF,
    // so the id and the size are read inside the string.
    while (pos + 4 + static_cast<size_t>(sizeBytes) <= b.size()) {
        const std::string id = b.substr(pos, 4);
        const uint64_t size = bigEndian(b, pos + 4, sizeBytes);
        const size_t body = pos + 4 + static_cast<size_t>(sizeBytes);
        // An SSND body opens with two 4-byte fields, the offset and the block size. The samples
        // start after both, plus whatever the offset says, so an offset of 0 gives body + 8.
        if (!caf && id == "SSND")
            return body + 8 + bigEndian(b, body, 4);  // offset, block size
        // Returning here also means that the size of the data chunk is never used to step on.
        if (caf && id == "data")
            return body + 4;  // edit count
        // AIFF pads a chunk of odd size to an even length without counting the pad byte: a body at
        // 20 with size 5 is followed by a chunk at 26. CAF chunks follow each other without
        // padding.
        pos = body + static_cast<size_t>(size) + (!caf && (size & 1) ? 1 : 0);
    }
    // Zero cannot be mistaken for a real position, since the walk starts behind the file header.
    return 0;
}

// ---- Every container, every width ------------------------------------------------

TEST(WavWriteFormats, EveryContainerHoldsTheSamplesOfTheWaveFile) {
    // The odd frame count makes the mono 24-bit data 3001 * 3 = 9003 bytes, an odd size, so chunk
    // padding comes into play too.
    std::vector<double> c1, c2;
    channels(3001, &c1, &c2);
    for (int bits : {16, 24}) {
        for (bool stereo : {false, true}) {
            TempDir dir;
            const std::vector<double> second = stereo ? c2 : std::vector<double>{};
            // Worked out without the writer, once for each width and channel count, so all the
            // containers are held to the same integers.
            const std::vector<int32_t> expected = truncated(c1, second, bits);
            ASSERT_EQ(
                write(dir.file("ref.wav"), c1, second, optionsFor(ko_FileFormat::wav, bits)).status,
                kStatusOk);
            // The reference file is proved against the computed samples first. Only then does it
            // serve as the byte-for-byte standard for the WAVE row.
            ASSERT_EQ(readPcm(dir.file("ref.wav")).samples, expected);
            for (const Container& c : kContainers) {
                SCOPED_TRACE(std::string(c.name) + " " + std::to_string(bits) +
                             (stereo ? " stereo" : " mono"));
                const std::string path = dir.file(std::string("o.") + c.name);
                const Written w = write(path, c1, second, optionsFor(c.format, bits));
                ASSERT_EQ(w.status, kStatusOk) << w.out;
                // A write that succeeds prints nothing.
                EXPECT_EQ(w.out, "");
                const SoundFile f = readSound(path);
                ASSERT_TRUE(f.ok);
                EXPECT_EQ(f.major, c.major);
                EXPECT_EQ(f.bits, bits);
                EXPECT_EQ(f.channels, stereo ? 2 : 1);
                EXPECT_EQ(f.rate, 44100);
                EXPECT_EQ(f.frames, 3001);
                EXPECT_EQ(f.samples, expected);
                if (c.format == ko_FileFormat::wav) {
                    // The WAVE file of any container option is the default one.
                    EXPECT_EQ(bytesOf(path), bytesOf(dir.file("ref.wav")));
                }
            }
            // Nothing else, no temporary left.
            EXPECT_EQ(testutil::listing(dir.path()),
                      (std::set<std::string>{"ref.wav", "o.wav", "o.flac", "o.aiff", "o.caf"}));
        }
    }
}

// AIFF and CAF hold big-endian PCM: the first sample's bytes, most
// significant first, where the data begin; FLAC is its own stream.
TEST(WavWriteFormats, AiffAndCafAreBigEndianPcm) {
    TempDir dir;
    // The two terms make a value whose bytes all differ, so a swapped order shows. At 16 bits it
    // scales to 0x1234 and a fraction of 0x56/256, which truncation drops; at 24 bits it is
    // exactly 0x123456.
    const double first = 0x1234 * 0x1p-15 + 0x56 * 0x1p-23;  // 0x123456 at 24 bits
    const std::vector<double> values = {first, -0.5, 0.25};
    for (int bits : {16, 24}) {
        SCOPED_TRACE(bits);
        for (ko_FileFormat format : {ko_FileFormat::aiff, ko_FileFormat::caf}) {
            const bool caf = format == ko_FileFormat::caf;
            const std::string path = dir.file(caf ? "b.caf" : "b.aiff");
            ASSERT_EQ(write(path, values, {}, optionsFor(format, bits)).status, kStatusOk);
            const std::string b = bytesOf(path);
            EXPECT_EQ(b.substr(0, 4), caf ? "caff" : "FORM");
            // The form type stands behind "FORM" and its 4-byte size. Checking it tells plain AIFF
            // from the AIFC variant.
            if (!caf) {
                EXPECT_EQ(b.substr(8, 4), "AIFF");
            }
            const size_t at = dataOffset(b, caf);
            // Zero is how dataOffset() says that it found no sample data.
            ASSERT_GT(at, 0u);
            // Room for three bytes covers the wider of the two reads below.
            ASSERT_LE(at + 3, b.size());
            if (bits == 16)
                EXPECT_EQ(bigEndian(b, at, 2), 0x1234u);
            else
                EXPECT_EQ(bigEndian(b, at, 3), 0x123456u);
        }
        ASSERT_EQ(
            write(dir.file("b.flac"), values, {}, optionsFor(ko_FileFormat::flac, bits)).status,
            kStatusOk);
        EXPECT_EQ(bytesOf(dir.file("b.flac")).substr(0, 4), "fLaC");
    }
}

// An existing file of another container is replaced whole, and one the
// writer cannot make leaves what was there and no temporary.
TEST(WavWriteFormats, ReplacesAtomicallyAndRefusesWhatTheContainerCannotHold) {
    TempDir dir;
    const std::string path = dir.file("x.flac");
    testutil::writeFile(path, "previous");
    // The text that was there is no FLAC stream, so reading back 0.5 * 32768 = 16384 and its
    // negative shows that the new file took its place.
    ASSERT_EQ(write(path, {0.5, -0.5}, {}, optionsFor(ko_FileFormat::flac, 16)).status, kStatusOk);
    EXPECT_EQ(readSound(path).samples, (std::vector<int32_t>{16384, -16384}));

    // The old content is put back because each refused write below must leave exactly this text.
    testutil::writeFile(path, "previous");
    struct Case {
        const char* name;
        double rate;
        ko_FileFormat format;
        bool ok;
    };
    // FLAC's rates stop at 655350 Hz in the stream information.
    const Case cases[] = {
        {"FLAC at 192 kHz", 192000, ko_FileFormat::flac, true},
        {"FLAC at 655350 Hz", 655350, ko_FileFormat::flac, true},
        {"FLAC at 655351 Hz", 655351, ko_FileFormat::flac, false},
        {"FLAC at 2 MHz", 2000000, ko_FileFormat::flac, false},
        {"AIFF at 2 MHz", 2000000, ko_FileFormat::aiff, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Successful writes share the name "ok", each replacing the last, so that x.flac is
        // touched only by writes expected to fail. The name has no extension: the container comes
        // from the options.
        const std::string target = c.ok ? dir.file("ok") : path;
        const Written w = write(target, {0.25}, {}, optionsFor(c.format, 24), c.rate);
        if (c.ok) {
            ASSERT_EQ(w.status, kStatusOk) << w.out;
            EXPECT_EQ(readSound(target).rate, static_cast<int>(c.rate));
            continue;
        }
        EXPECT_EQ(w.status, kStatusFailure);
        EXPECT_EQ(w.out, kCreateMessage);
        // The refusal must come without harm to the target: the old bytes are compared in full.
        EXPECT_EQ(bytesOf(path), "previous");
    }
    EXPECT_EQ(testutil::listing(dir.path()), (std::set<std::string>{"x.flac", "ok"}));
}

// A file of no frames: libsndfile's FLAC writer makes no stream without a
// frame (an empty file, which nothing reads), so that write fails and
// leaves nothing; the other containers hold an empty data chunk.
TEST(WavWriteFormats, NoFrames) {
    for (const Container& c : kContainers) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.file(std::string("z.") + c.name);
        const Written w = write(path, {}, {}, optionsFor(c.format, 16));
        if (c.format == ko_FileFormat::flac) {
            EXPECT_EQ(w.status, kStatusFailure);
            // The message is the one for closing, not kCreateMessage: the file could be created,
            // and the failure shows only when it is finished.
            EXPECT_EQ(w.out, "Couldn't close sound file.\n");
            EXPECT_EQ(testutil::listing(dir.path()), std::set<std::string>{});
            continue;
        }
        ASSERT_EQ(w.status, kStatusOk);
        const SoundFile f = readSound(path);
        EXPECT_EQ(f.major, c.major);
        EXPECT_EQ(f.frames, 0);
        EXPECT_EQ(w.result.frames, 0u);
        // With no samples a plain mean would be zero divided by zero. The report must hold 0, and
        // NaN would fail this comparison.
        EXPECT_EQ(w.result.rms, 0.0);
    }
}

// ---- What the writer reports ---------------------------------------------------------

TEST(WavWriteResult, ReportsTheLevelStepAndTheSamplesAsWritten) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        ko_Level level;
        double sourceRms;
        std::vector<double> c1, c2;
        // The overall factor from input to written values, the source step and the peak rule
        // multiplied together.
        double gain;  // expected, computed here
        bool matched;
        bool peakRule;  // the peak rule scaled
    };
    std::vector<double> quiet1, quiet2;
    channels(2000, &quiet1, &quiet2);
    // Both channels get well below full scale, about 0.1 and 0.3 at their peaks, which leaves room
    // for a gain that need not clip.
    for (double& v : quiet1)
        v *= 0.1;
    std::vector<double> loud1 = quiet1, loud2 = quiet2;
    // The first channel stays quiet, so a peak search that skipped channel 2 would miss the 2.5
    // and give no scaling. The expected gain is 0.999 / 2.5 = 0.3996.
    loud2[100] = 2.5;  // channel 2 holds the peak
    const double quietRms = ko_rms(quiet1.data(), quiet2.data(), quiet1.size());
    double quietPeak = 0.0;
    for (size_t i = 0; i < quiet1.size(); ++i)
        quietPeak = std::max({quietPeak, std::fabs(quiet1[i]), std::fabs(quiet2[i])});
    // The rms of the quiet pair is near 0.16, so a target of 0.9 asks for a gain between 5 and 6,
    // which would lift the peak of about 0.3 past 1.0.
    const double toSource = 0.9 / quietRms;  // would clip: the peak rule follows
    // In the row where both steps apply, toSource cancels out and the gain is 0.999 / quietPeak,
    // but it is written as the two steps happen. Silence has no level that a gain could raise, so
    // that row expects gain 1 and no match.
    const Case cases[] = {
        {"peak, below full scale", ko_Level::peak, 0, quiet1, quiet2, 1.0, false, false},
        {"peak, the rule scales", ko_Level::peak, 0, loud1, loud2, 0.999 / 2.5, false, true},
        {"peak, mono", ko_Level::peak, 0, {0.5, -2.0, 1.0}, {}, 0.999 / 2.0, false, true},
        {"source, no clipping", ko_Level::source, 0.01, quiet1, quiet2, 0.01 / quietRms, true,
         false},
        {"source, then the peak rule", ko_Level::source, 0.9, quiet1, quiet2,
         toSource * (0.999 / (quietPeak * toSource)), true, true},
        {"source, silence", ko_Level::source, 0.5, {0.0, 0.0}, {}, 1.0, false, false},
        {"none, with clipping", ko_Level::none, 0, {1.5, -0.5, -inf, 0.25}, {}, 1.0, false, false},
    };
    for (int bits : {16, 24}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " " + std::to_string(bits));
            TempDir dir;
            const std::string path = dir.file("r.caf");
            const Written w =
                write(path, c.c1, c.c2, optionsFor(ko_FileFormat::caf, bits, c.level, c.sourceRms));
            ASSERT_EQ(w.status, kStatusOk) << w.out;
            const ko_WriteResult& r = w.result;
            const SoundFile f = readSound(path);
            ASSERT_TRUE(f.ok);
            EXPECT_EQ(r.level, c.level);
            EXPECT_EQ(r.frames, c.c1.size());
            EXPECT_EQ(r.channels, c.c2.empty() ? 1u : 2u);
            // The tolerance is relative to the expected gain, which is positive in every row.
            EXPECT_NEAR(r.gain, c.gain, 1e-12 * c.gain);
            EXPECT_EQ(r.matched, c.matched);
            // Kept apart from the overall gain: in the row without clipping the source step alone
            // brings the gain far below 1, and the peak rule must still count as unused.
            EXPECT_EQ(r.peakRuleGain < 1.0, c.peakRule);
            // The levels of the samples the file holds.
            const double full = testutil::fullScale(bits);
            int32_t largest = 0;
            double sum = 0.0;
            unsigned long long atFull = 0;
            // The samples are interleaved, so peak, sum and count run over both channels together,
            // as the report does.
            for (int32_t s : f.samples) {
                largest = std::max(largest, std::abs(s));
                sum += static_cast<double>(s) * s;
                // The comparison adds 1 for a sample at the largest magnitude, 32767 at 16 bits,
                // whichever its sign.
                atFull += std::abs(s) == static_cast<int32_t>(full - 1);
            }
            // Exact equality holds because full is a power of two, so the division loses nothing.
            // The peak is that of the truncated samples: 0.999 at 16 bits is 32735 / 32768.
            EXPECT_EQ(r.peak, largest / full);
            EXPECT_NEAR(r.rms, std::sqrt(sum / static_cast<double>(f.samples.size())) / full,
                        1e-12);
            // Counting samples at full scale equals counting clipped ones only because the other
            // inputs of that row, -0.5 and 0.25, stay far from it. Here 1.5 and the infinity give
            // 2.
            EXPECT_EQ(r.clipped, c.level == ko_Level::none ? atFull : 0u);
            if (c.matched && c.peakRule) {
                // The shortfall is measured from the rms of the samples as written, not from the
                // gains.
                EXPECT_NEAR(r.heldBelowDb, testutil::dB(c.sourceRms / r.rms), 1e-9);
                EXPECT_GT(r.heldBelowDb, 0.0);
            } else {
                EXPECT_EQ(r.heldBelowDb, 0.0);
            }
        }
    }
}

// The warnings of a stage: clipped values under level none, files the peak
// rule held below the source's level under level source, one line each.
TEST(WavWriteResult, TallyWarnsOncePerKindOfShortfall) {
    // Builds a report by hand with just the fields these warnings are tested on, so no file has to
    // be written.
    auto result = [](ko_Level level, unsigned long long clipped, double held) {
        ko_WriteResult r;
        r.level = level;
        r.clipped = clipped;
        r.heldBelowDb = held;
        return r;
    };
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, ko_WriteResult>> writes;
        std::string expected;
    };
    // With several files the count takes in only those with a shortfall: of four, b.flac has 0 and
    // three are named. The figure is the largest, 4.004, printed as 4.00, wherever it stands in
    // the order. The clipping line comes before the peak rule's.
    const Case cases[] = {
        {"nothing to say", {{"a.wav", result(ko_Level::peak, 0, 0.0)}}, ""},
        // Clipping counts only where nothing scaled the values.
        {"peak mode clips no one", {{"a.wav", result(ko_Level::peak, 3, 0.0)}}, ""},
        {"one file held",
         {{"a.wav", result(ko_Level::source, 0, 2.345)}},
         "Warning: the peak rule kept a.wav 2.35 dB below the source's level, at which it would "
         "clip.\n"},
        {"several held: the largest shortfall",
         {{"a.flac", result(ko_Level::source, 0, 1.5)},
          {"b.flac", result(ko_Level::source, 0, 0.0)},
          {"c.flac", result(ko_Level::source, 0, 4.004)},
          {"d.flac", result(ko_Level::source, 0, 0.5)}},
         "Warning: the peak rule kept 3 files up to 4.00 dB below the source's level, at which "
         "they would clip.\n"},
        {"clipped and held",
         {{"a.wav", result(ko_Level::none, 2, 0.0)}, {"b.wav", result(ko_Level::source, 0, 0.01)}},
         "Warning: 2 samples beyond full scale were clipped in a.wav.\nWarning: the peak rule kept "
         "b.wav 0.01 dB below the source's level, at which it would clip.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh tally for each row, since it gathers over calls and would carry the last row's
        // files into the next.
        ko_WriteTally tally;
        for (const auto& [path, r] : c.writes)
            ko_tallyWrite(&tally, path, r);
        // Called without a console, the warnings go to standard output, where the capture picks
        // them up.
        EXPECT_EQ(testutil::captureStdout([&] { ko_wavwriteWarnings(tally); }), c.expected);
    }
}

// A stream written in stretches: the bytes one level-none write of the
// whole gives, in WAVE and FLAC, mono and stereo, however the frames are
// split; NaN as 0, beyond full scale limited; with belowFullScale, a
// stretch holding a finite value at full scale (1.0 exactly, the first
// value in, against 0.99999 the last out) appends nothing, and infinities
// do not count.
TEST(WavWriteStream, StretchesWriteTheBytesOfOneWholeWrite) {
    std::vector<double> c1, c2;
    channels(3001, &c1, &c2);
    // These replace values that channels() set, among them its 0.99999 at frame 7, and put NaN, an
    // excess and an infinity in neighbouring frames.
    c1[5] = std::numeric_limits<double>::quiet_NaN();
    c1[6] = 1.5;
    c1[7] = -std::numeric_limits<double>::infinity();
    c2[8] = -0.99999;
    // Scaled this is 32767.5, which truncates to 32767; rounding to nearest could give 32768, more
    // than 16 bits hold.
    c2[9] = 32767.5 / 32768.0;
    // FLAC through libsndfile and through the own encoder.
    const std::pair<ko_FileFormat, bool> kinds[] = {
        {ko_FileFormat::wav, false}, {ko_FileFormat::flac, false}, {ko_FileFormat::flac, true}};
    for (const auto& [format, own] : kinds) {
        for (bool stereo : {false, true}) {
            SCOPED_TRACE(std::string(format == ko_FileFormat::wav ? "wav" : "flac") +
                         (own ? " (own)" : "") + (stereo ? " stereo" : " mono"));
            TempDir dir;
            const std::vector<double> second = stereo ? c2 : std::vector<double>{};
            // Level none keeps each value independent of the rest. A gain taken from the peak
            // would need the whole signal before the first stretch could be written.
            ko_WriteOptions options = optionsFor(format, 16, ko_Level::none);
            options.ownFlacEncoder = own;
            ASSERT_EQ(write(dir.file("whole"), c1, second, options).status, kStatusOk);
            const std::string whole = bytesOf(dir.file("whole"));
            if (format == ko_FileFormat::flac) {
                // The samples as the WAVE file holds them.
                ko_WriteOptions wave = optionsFor(ko_FileFormat::wav, 16, ko_Level::none);
                ASSERT_EQ(write(dir.file("wave"), c1, second, wave).status, kStatusOk);
                EXPECT_EQ(readSound(dir.file("whole")).samples,
                          readSound(dir.file("wave")).samples);
            }
            if (format == ko_FileFormat::wav) {
                // The rule by hand for the values truncated() cannot take.
                std::vector<double> plain1 = c1, plain2 = second;
                // Casting NaN or an infinity to an integer is undefined, so frames 5 to 7 go
                // through truncated() as 0 and their results are filled in below.
                plain1[5] = plain1[6] = plain1[7] = 0.0;
                std::vector<int32_t> expected = truncated(plain1, plain2, 16);
                // Values per frame: frame f of channel 1 sits at f * c and channel 2 right after
                // it, so in stereo frame 6 is at index 12.
                const size_t c = stereo ? 2 : 1;
                expected[5 * c] = 0;
                expected[6 * c] = 32767;
                // The limit is symmetric: negative infinity stops at -32767, not at -32768.
                expected[7 * c] = -32767;
                // The near-full-scale values of channel 2, at indexes 17 and 19, are stated by
                // number so that they do not rest on truncated() alone.
                if (stereo) {
                    expected[8 * c + 1] = -32767;
                    expected[9 * c + 1] = 32767;
                }
                EXPECT_EQ(readPcm(dir.file("whole")).samples, expected);
            }
            // The numbers are end positions, not lengths: 0, 7, 2999, 3001 means stretches of 0,
            // 7, 2992 and 2 frames. They must not decrease, and the last must be 3001 for the
            // bytes to match.
            for (const std::vector<size_t>& cuts :
                 {std::vector<size_t>{3001}, {1, 1000, 3001}, {0, 7, 2999, 3001}}) {
                // The number of cuts names the file, giving s1, s3 and s4. Another list of the
                // same length would reuse a name.
                const std::string path = dir.file("s" + std::to_string(cuts.size()));
                ko_SoundStream stream;
                const pl_Console console = pl_standardConsole();
                ASSERT_EQ(ko_openSoundStream(path.c_str(), desc16(44100, stereo ? 2 : 1), options,
                                             console, &stream),
                          kStatusOk);
                size_t at = 0;
                for (const size_t cut : cuts) {
                    // An empty stretch, as the leading 0 gives, must succeed and leave the bytes
                    // unchanged.
                    ASSERT_EQ(
                        ko_appendSoundStream(&stream, c1.data() + at,
                                             stereo ? c2.data() + at : nullptr, cut - at, console),
                        kStatusOk);
                    at = cut;
                }
                ASSERT_EQ(ko_finishSoundStream(&stream, console), kStatusOk);
                // Compared as a truth value so that a mismatch reports the number of stretches and
                // does not print two whole files.
                EXPECT_TRUE(bytesOf(path) == whole) << cuts.size() << " stretches";
            }
            // Below full scale only: the infinity does not count, 0.99999
            // appends, 1.0 does not.
            ko_SoundStream stream;
            const pl_Console console = pl_standardConsole();
            ASSERT_EQ(ko_openSoundStream(dir.file("b").c_str(), desc16(44100, stereo ? 2 : 1),
                                         options, console, &stream),
                      kStatusOk);
            // Only the first two values are finite, and both lie just under 1.0.
            const double below[3] = {0.99999, -0.99999, std::numeric_limits<double>::infinity()};
            const double full[2] = {0.5, -1.0};
            EXPECT_EQ(ko_appendSoundStream(&stream, below, below, 3, console, true), kStatusOk);
            // The -1.0 comes second, so the 0.5 before it must not be written either: the stretch
            // is taken whole or not at all.
            EXPECT_EQ(ko_appendSoundStream(&stream, full, below, 2, console, true),
                      kStreamReachesFullScale);
            // The second channel's value counts as much as the first's.
            EXPECT_EQ(ko_appendSoundStream(&stream, below, full, 2, console, true),
                      stereo ? kStreamReachesFullScale : kStatusOk);
            // Stereo keeps the first 3 frames only, mono has 3 + 2 = 5. A refused stretch leaves
            // the count as it was and the stream still fit to be finished.
            EXPECT_EQ(stream.frames, stereo ? 3 : 5);
            ASSERT_EQ(ko_finishSoundStream(&stream, console), kStatusOk);
            EXPECT_EQ(readSound(dir.file("b")).frames, stereo ? 3 : 5);
        }
    }
}

// A stream only of 16 bits; one dropped unfinished leaves nothing.
TEST(WavWriteStream, SixteenBitsOnlyAndDroppedLeavesNothing) {
    for (bool own : {false, true}) {
        SCOPED_TRACE(own ? "own encoder" : "libsndfile");
        TempDir dir;
        ko_SoundStream stream;
        const pl_Console console = pl_standardConsole();
        ko_WriteOptions options = optionsFor(ko_FileFormat::flac, 24, ko_Level::none);
        // With direct set the file stands under its own name while it is being written, which the
        // check after the append relies on.
        options.direct = true;
        options.ownFlacEncoder = own;
        EXPECT_NE(ko_openSoundStream(dir.file("a.flac").c_str(), desc16(8000, 1), options, console,
                                     &stream),
                  kStatusOk);
        // The same stream object is opened again after the refusal, so a failed open must leave it
        // usable.
        options.bits = 16;
        ASSERT_EQ(ko_openSoundStream(dir.file("a.flac").c_str(), desc16(8000, 1), options, console,
                                     &stream),
                  kStatusOk);
        const double x[2] = {0.25, -0.25};
        ASSERT_EQ(ko_appendSoundStream(&stream, x, nullptr, 2, console), kStatusOk);
        // Without this the empty listing at the end would prove little: the file was there before
        // the stream was dropped.
        EXPECT_TRUE(testutil::fileExists(dir.file("a.flac")));
        // The two encoders are let go in different ways: the own one through ko_dropSoundStream,
        // the libsndfile one by resetting the stream's file. Neither stream is finished, and both
        // must take the partial file with them.
        if (own)
            ko_dropSoundStream(&stream);
        else
            stream.file.reset();
        EXPECT_EQ(testutil::listing(dir.path()), std::set<std::string>{});
    }
}

}  // namespace
