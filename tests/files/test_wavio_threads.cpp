// The reader and the writer on several threads: 16-bit WAVE data read
// straight into the channels, and the level and quantiser steps of a write
// without dither, each checked against values computed here one at a time
// in the file's order, whatever the thread count.

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ko_wavio.h"
#include "status.h"
#include "test_pcm.h"
#include "test_util.h"

namespace {

using testutil::desc16;
using testutil::PcmFile;
using testutil::putLE;
using testutil::readPcm;
using testutil::TempDir;

// Builds WAVE files and waveforms in memory, runs them through ko_readSound, ko_wavread,
// ko_wavreadOSX_Seek and ko_wavwrite, and compares the results exactly with values worked out here
// on one thread. For reads, samples16 makes the data, wavWithChunks wraps it, readSound loads it
// and expectChannels checks it before freeSound releases the buffers. For writes, expectWrite is a
// plain serial model of levelling and quantising, and checkWrite holds a real write against it for
// these thread counts. Lengths are chosen around the share sizes below, so that peaks, odd values
// and leftovers fall at the edges between threads.
const int kThreadCounts[] = {1, 2, 3, 8};

// Frames of one thread's share of a read, and of a write's level step.
constexpr size_t kReadShare = size_t{1} << 16;
// The expected values do not depend on these two sizes; only the test lengths do. If the split in
// the reader or writer changes, the tests still hold, but their edge cases no longer sit on share
// edges.
constexpr size_t kWriteShare = size_t{1} << 15;

// c interleaved channels of 16-bit samples, each channel its own pattern
// and level, so that one channel's values read for another show.
std::vector<int16_t> samples16(size_t frames, size_t c, unsigned seed) {
    // A fixed seed gives the same samples on each call, so one vector can serve as both the file's
    // data and the reference.
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> any(-32768, 32767);
    std::vector<int16_t> s(frames * c);
    for (size_t f = 0; f < frames; ++f) {
        // Dividing by k + 1 narrows the range by channel: the first spans -32768 to 32767, the
        // second only -16384 to 16383.
        for (size_t k = 0; k < c; ++k)
            s[f * c + k] = static_cast<int16_t>(any(gen) / static_cast<int>(k + 1));
    }
    // Both ends of the 16-bit range are forced in, at the first and the last sample. With a single
    // sample the second assignment wins and it is 32767.
    if (!s.empty()) {
        s[0] = -32768;
        s[s.size() - 1] = 32767;
    }
    return s;
}

// A RIFF/WAVE file of 16-bit data with chunks of its own before and after
// the data chunk, and a data chunk that may claim more than it holds.
std::string wavWithChunks(uint16_t channels, const std::string& data, const std::string& before,
                          const std::string& after, uint32_t claimed) {
    std::string s = "RIFF";
    // The RIFF size covers "WAVE" (4), the format chunk with its header (24), the data chunk's
    // header (8) and the bytes really present. It leaves out the claimed size, so only the data
    // chunk's own field can overstate.
    putLE(s, 4 + 24 + before.size() + 8 + data.size() + after.size(), 4);
    s += "WAVEfmt ";
    putLE(s, 16, 4);
    putLE(s, 1, 2);
    putLE(s, channels, 2);
    putLE(s, 44100, 4);
    putLE(s, 44100u * 2 * channels, 4);
    putLE(s, 2 * channels, 2);
    putLE(s, 16, 2);
    s += before;
    s += "data";
    putLE(s, claimed, 4);
    s += data;
    s += after;
    return s;
}

// A metadata chunk of bytes + 4 bytes, padded to an even size.
std::string listChunk(size_t bytes) {
    std::string s = "LIST";
    // The size field counts "INFO" and the payload but not the pad byte: for 13 bytes it says 17,
    // while 14 bytes of 'x' follow. A reader that skips by the size alone would land one byte
    // short of the next chunk.
    putLE(s, bytes + 4, 4);
    s += "INFO";
    s.append(bytes + (bytes & 1), 'x');
    return s;
}

// The outcome of one read: status, captured standard output and the sound. The channel buffers
// belong to whoever holds it and go back through freeSound; there is no destructor to do it.
struct Read {
    int status = -1;
    std::string out;
    ko_Sound sound;
};

// Runs the read inside captureStdout, so that what the reader prints lands in out, where a test
// can require silence or show it beside a failed status.
Read readSound(const std::string& path, int threads) {
    Read r;
    ko_ReadOptions options;
    options.threads = threads;
    r.out = testutil::captureStdout(
        [&] { r.status = ko_readSound(path.c_str(), options, pl_standardConsole(), &r.sound); });
    return r;
}

// The first two channels of frames frames of `interleaved` (c channels) as
// the reader must give them: s / 32768.
void expectChannels(const Read& r, const std::vector<int16_t>& interleaved, size_t c,
                    size_t frames) {
    // An ASSERT here leaves only this helper, not the test that called it. These checks come first
    // because the loop below indexes the channels up to frames.
    ASSERT_EQ(r.status, kStatusOk) << r.out;
    ASSERT_EQ(r.sound.numSamples, static_cast<int>(frames));
    ASSERT_NE(r.sound.channel1, nullptr);
    // The second channel must be null exactly when the file is mono.
    ASSERT_EQ(r.sound.channel2 == nullptr, c == 1);
    // Mismatches are counted and reported once, as a broken read could otherwise print a failure
    // for each of some hundred thousand frames. Exact comparison is right because dividing by
    // 32768, a power of two, does not round.
    size_t wrong = 0;
    for (size_t f = 0; f < frames; ++f) {
        wrong += r.sound.channel1[f] != interleaved[f * c] / 32768.0;
        if (c > 1)
            wrong += r.sound.channel2[f] != interleaved[f * c + 1] / 32768.0;
    }
    EXPECT_EQ(wrong, 0u);
}

// Frees with std::free, which accepts the null second channel of a mono sound, then resets the
// sound so that no stale pointer stays behind.
void freeSound(Read& r) {
    std::free(r.sound.channel1);
    std::free(r.sound.channel2);
    r.sound = ko_Sound{};
}

TEST(WavReadThreads, SixteenBitFilesReadTheSameOnAnyThreads) {
    struct Case {
        const char* name;
        uint16_t channels;
        size_t frames;
        std::string before, after;
        // Left at 0 by the cases that do not name it, which means an honest data chunk.
        size_t missing = 0;  // frames the data chunk claims beyond the file
    };
    const Case cases[] = {
        {"mono, one frame", 1, 1, "", ""},
        {"stereo, a share less one", 2, kReadShare - 1, "", ""},
        {"stereo, one share", 2, kReadShare, "", ""},
        {"stereo, a share and one", 2, kReadShare + 1, "", ""},
        {"mono, several shares and some", 1, 3 * kReadShare + 5, "", ""},
        {"three channels: the third dropped", 3, 2 * kReadShare + 3, "", ""},
        {"odd metadata before the data", 2, kReadShare + 7, listChunk(13), ""},
        {"a chunk after the data", 2, kReadShare + 9, "", listChunk(64)},
        {"a data chunk claiming more than the file", 2, kReadShare + 11, "", "", 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::vector<int16_t> s = samples16(c.frames, c.channels, 7);
        const std::string data = testutil::pcm16Bytes(s);
        // In the last case 65547 stereo frames take 262188 bytes and the 1000 missing ones add
        // 4000, so the chunk claims 266188 bytes. The reader must deliver the 65547 frames that
        // exist.
        const uint32_t claimed = static_cast<uint32_t>(data.size() + 2 * c.channels * c.missing);
        testutil::writeFile(dir.file("in.wav"),
                            wavWithChunks(c.channels, data, c.before, c.after, claimed));
        for (int threads : kThreadCounts) {
            SCOPED_TRACE(threads);
            Read r = readSound(dir.file("in.wav"), threads);
            expectChannels(r, s, c.channels, c.frames);
            // Nothing may be printed, even for the file that claims too much; the shortage shows
            // only in the shortfall field.
            EXPECT_EQ(r.out, "");
            // The claim is counted in frames, present and missing together: 65547 + 1000 = 66547
            // in the last case, and 0 when nothing is missing.
            EXPECT_EQ(r.sound.shortfall.claimed, c.missing == 0 ? 0 : c.frames + c.missing);
            // The description keeps the file's own channel count, so it is 3 for the three-channel
            // file although only two channels are delivered.
            EXPECT_EQ(r.sound.description.mChannelsPerFrame, c.channels);
            freeSound(r);
        }
    }
}

TEST(WavReadThreads, OtherLayoutsAndTheWholeFileReader) {
    TempDir dir;
    const size_t frames = 2 * kReadShare + 1;
    const std::vector<int16_t> s = samples16(frames, 2, 11);
    const std::string data = testutil::pcm16Bytes(s);
    // The extensible format chunk: 16-bit integer PCM all the same.
    testutil::writeFile(dir.file("ext.wav"), testutil::extensibleWav(1, 2, 44100, 16, data));
    // Big-endian RIFX: the library's way, the same values.
    std::string rifx = testutil::wavBytes(1, 2, 44100, 16, data);
    rifx.replace(0, 4, "RIFX");
    // Overwrites four bytes with the most significant first: 44100 is 0xAC44 and becomes 00 00 AC
    // 44. The chunk names are plain text and stay as they are.
    const auto be32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            rifx[at + i] = static_cast<char>(v >> (24 - 8 * i));
    };
    const auto be16 = [&](size_t at, uint32_t v) {
        rifx[at] = static_cast<char>(v >> 8);
        rifx[at + 1] = static_cast<char>(v);
    };
    // The numeric header fields are rewritten one by one at the offsets of a 44-byte header with a
    // 16-byte format chunk. The size at offset 4 leaves out the first 8 bytes of the file.
    be32(4, static_cast<uint32_t>(rifx.size() - 8));
    be32(16, 16);
    be16(20, 1);
    be16(22, 2);
    be32(24, 44100);
    be32(28, 44100 * 4);
    be16(32, 4);
    be16(34, 16);
    be32(40, static_cast<uint32_t>(data.size()));
    // From offset 44 on there are only 16-bit samples, so swapping each pair of bytes turns them
    // big-endian.
    for (size_t i = 44; i + 1 < rifx.size(); i += 2)
        std::swap(rifx[i], rifx[i + 1]);
    testutil::writeFile(dir.file("rifx.wav"), rifx);
    for (const char* name : {"ext.wav", "rifx.wav"}) {
        SCOPED_TRACE(name);
        for (int threads : kThreadCounts) {
            SCOPED_TRACE(threads);
            Read r = readSound(dir.file(name), threads);
            expectChannels(r, s, 2, frames);
            freeSound(r);
        }
    }
    // ko_wavread takes the options too, and its position ends past the file.
    double* c1 = nullptr;
    double* c2 = nullptr;
    int n = 0;
    AudioStreamBasicDescription d{};
    ko_ReadOptions options;
    options.threads = 4;
    testutil::captureStdout([&] {
        EXPECT_EQ(ko_wavread(dir.file("ext.wav").c_str(), &c1, &c2, &n, &d, options), kStatusOk);
    });
    // Wrapping the loose pointers in a Read lets the same check and release serve here. The status
    // is set by hand because the call's own status was checked above.
    Read r;
    r.status = kStatusOk;
    r.sound.channel1 = c1;
    r.sound.channel2 = c2;
    r.sound.numSamples = n;
    expectChannels(r, s, 2, frames);
    freeSound(r);
}

TEST(WavReadThreads, ChunksEndAtTheDataWhateverFollowsThem) {
    // A chunked read that overshoots the data by one frame gets the frames
    // left, not the next chunk's bytes.
    TempDir dir;
    const std::vector<int16_t> s = samples16(11, 2, 3);
    // The 44 bytes claimed are exactly the 11 stereo frames. The LIST chunk after them is 52
    // bytes, enough to pass for 13 more frames if a read ran on.
    std::string bytes = wavWithChunks(2, testutil::pcm16Bytes(s), "", listChunk(40), 44);
    // Offset 24 is the sample rate field. The length is given explicitly because the literal holds
    // NUL bytes, at which a plain string would end.
    bytes.replace(24, 4, std::string("\x08\0\0\0", 4));  // 8 Hz: chunks of 4 frames
    testutil::writeFile(dir.file("s.wav"), bytes);
    // At 8 Hz half a second is 4 frames, so 11 frames come as 4, 4 and 3. The short chunk is still
    // an ordinary success; only the next call, with nothing left, reports the last chunk.
    const int expected[][2] = {
        {4, kStatusOk}, {4, kStatusOk}, {3, kStatusOk}, {0, kStatusLastChunk}};
    size_t frame = 0;
    for (size_t k = 0; k < 4; ++k) {
        SCOPED_TRACE(k);
        double* c1 = nullptr;
        double* c2 = nullptr;
        int n = -1;
        AudioStreamBasicDescription d{};
        int status = 0;
        testutil::captureStdout([&] {
            // The last argument is 1 on the first call only. The later calls must go on from where
            // the previous one stopped, so the order of these calls matters.
            status = ko_wavreadOSX_Seek(dir.file("s.wav").c_str(), &c1, &c2, &n, &d, 0.5f,
                                        k == 0 ? 1 : 0);
        });
        EXPECT_EQ(status, expected[k][1]);
        // This must stop the test on a mismatch, as n bounds the indices into the channels and the
        // reference below.
        ASSERT_EQ(n, expected[k][0]);
        for (int f = 0; f < n; ++f) {
            EXPECT_EQ(c1[f], s[2 * (frame + f)] / 32768.0);
            EXPECT_EQ(c2[f], s[2 * (frame + f) + 1] / 32768.0);
        }
        frame += static_cast<size_t>(n);
        std::free(c1);
        std::free(c2);
    }
}

// ---- Writing ------------------------------------------------------------

// What ko_wavwrite must make of values without dither, computed one value
// at a time in the file's order: the samples, and the result's tallies.
struct Expected {
    std::vector<int32_t> samples;  // interleaved, c channels
    // The two channels after the peak rule but before quantising, for comparison with the caller's
    // buffers, which the write changes in place.
    std::vector<double> levelled[2];
    double gain = 1.0;
    unsigned long long clipped = 0;
    double peak = 0.0;
    double rms = 0.0;
};

// Takes the channels by value because it levels them itself, leaving the caller's input intact for
// the real write.
Expected expectWrite(std::vector<double> x1, std::vector<double> x2, size_t c, int bits,
                     bool peakRule) {
    Expected e;
    const double full = bits == 24 ? 0x1p23 : 0x1p15;
    const double top = full - 1.0;
    double peak = 0.0;
    for (const std::vector<double>* x : {&x1, &x2}) {
        for (double v : *x) {
            // NaN and infinities are kept out of the peak; one infinity would otherwise make the
            // divisor infinite and turn the finite samples into zeros.
            if (std::isfinite(v))
                peak = std::max(peak, std::fabs(v));
        }
    }
    // One peak is shared by both channels, so their balance is kept. A peak of exactly 1 is scaled
    // too. For 1.75 the gain is 0.999 / 1.75, about 0.571.
    if (peakRule && peak >= 1.0) {
        for (std::vector<double>* x : {&x1, &x2}) {
            // Divide first, then multiply: using the ready gain could round differently in the
            // last bit, and the levelled values are compared bit by bit.
            for (double& v : *x)
                v = v / peak * 0.999;
        }
        e.gain = 0.999 / peak;
    }
    const size_t n = x1.size();
    // Starting from zeros leaves channels beyond the second silent, as the loop below fills at
    // most two.
    e.samples.assign(n * c, 0);
    int32_t largest = 0;
    double squares = 0.0;
    for (size_t f = 0; f < n; ++f) {
        for (size_t k = 0; k < 2 && k < c; ++k) {
            const double y = (k == 0 ? x1 : x2)[f] * full;
            int32_t q = 0;
            // NaN has to be caught first. It fails both comparisons below and would reach the
            // integer cast, which is undefined for it.
            if (std::isnan(y)) {
                q = 0;
            } else if (y >= top) {
                q = static_cast<int32_t>(top);
                // The limit is 32767 at 16 bits, but clipping is counted only from 32768 up. A
                // value scaled to 32767.5 becomes 32767 and is not counted.
                e.clipped += y >= full;
            } else if (y <= -top) {
                // The range is symmetric: -1.0 scales to -32768, is stored as -32767 and counts as
                // clipped.
                q = -static_cast<int32_t>(top);
                e.clipped += y <= -full;
            } else {
                // Truncation goes towards zero on both sides, so 32766.5 gives 32766 and -0.5
                // gives 0.
                q = static_cast<int32_t>(std::trunc(y));
            }
            e.samples[f * c + k] = q;
            largest = std::max(largest, std::abs(q));
            // The running sum is a double, so once it rounds the result depends on the order:
            // frame by frame, first channel before second.
            squares += static_cast<double>(q) * static_cast<double>(q);
        }
    }
    e.levelled[0] = x1;
    e.levelled[1] = x2;
    e.peak = largest / full;
    // The mean is over all n * c samples, silent extra channels included. Without frames it is 0
    // instead of 0 / 0.
    e.rms = n > 0 ? std::sqrt(squares / static_cast<double>(n * c)) / full : 0.0;
    return e;
}

// Compares bit patterns, so a NaN matches itself and 0.0 differs from -0.0, unlike with ==. The
// length comes from a alone: b must hold as many values, and is never read when a is empty.
bool sameBits(const std::vector<double>& a, const double* b) {
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::bit_cast<uint64_t>(a[i]) != std::bit_cast<uint64_t>(b[i]))
            return false;
    }
    return true;
}

// One write to check. An empty channel2 is passed to the writer as null, and channels may exceed
// the two vectors, as in the three-channel case.
struct WriteCase {
    const char* name;
    std::vector<double> channel1, channel2;
    size_t channels;
    int bits;
    ko_Level level;
};

void checkWrite(const WriteCase& w) {
    const Expected e =
        expectWrite(w.channel1, w.channel2, w.channels, w.bits, w.level != ko_Level::none);
    for (int threads : kThreadCounts) {
        SCOPED_TRACE(threads);
        TempDir dir;
        // Fresh copies for each thread count, since a levelled write changes its input and the
        // next round would start from scaled values.
        std::vector<double> c1 = w.channel1;
        std::vector<double> c2 = w.channel2;
        ko_WriteOptions options;
        options.bits = w.bits;
        options.level = w.level;
        options.threads = threads;
        ko_WriteResult result;
        int status = -1;
        const std::string out = testutil::captureStdout([&] {
            status =
                ko_wavwrite(dir.file("o.wav").c_str(), c1.data(), c2.empty() ? nullptr : c2.data(),
                            static_cast<int>(c1.size()),
                            desc16(44100, static_cast<uint32_t>(w.channels)), options, &result);
        });
        ASSERT_EQ(status, kStatusOk) << out;
        const PcmFile f = readPcm(dir.file("o.wav"));
        ASSERT_TRUE(f.ok);
        EXPECT_EQ(f.bits, w.bits);
        EXPECT_EQ(f.channels, w.channels);
        // Samples, tallies and gains are compared without tolerance: a different summing order or
        // a share's peak missed would show here.
        EXPECT_TRUE(f.samples == e.samples);
        EXPECT_EQ(result.clipped, e.clipped);
        EXPECT_EQ(result.peak, e.peak);
        EXPECT_EQ(result.rms, e.rms);
        EXPECT_EQ(result.gain, e.gain);
        // Without levelling both gains must stay at 1.0, since expectWrite then never applies the
        // peak rule.
        EXPECT_EQ(result.peakRuleGain, e.gain);
        EXPECT_EQ(result.frames, w.channel1.size());
        // In place: levelled as the peak rule says, or untouched (none).
        EXPECT_TRUE(sameBits(e.levelled[0], c1.data()));
        EXPECT_TRUE(sameBits(e.levelled[1], c2.data()));
    }
}

// A sine with a tiny offset that cycles through seven steps, so the values do not repeat exactly
// with the sine alone.
std::vector<double> waveform(size_t n, double level, double step) {
    std::vector<double> x(n);
    for (size_t i = 0; i < n; ++i)
        x[i] = level * std::sin(step * static_cast<double>(i)) + 1e-9 * static_cast<double>(i % 7);
    return x;
}

TEST(WavWriteThreads, LevelAndQuantiserAsOneValueAtATime) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // This is 98311 values: three whole shares and a last one of 7, so the work does not divide
    // evenly.
    const size_t odd = 3 * kWriteShare + 7;
    // The peak in the last share, beyond the rest; non-finite values spread.
    std::vector<double> loud = waveform(odd, 0.9, 0.013);
    // Index 98309 lies in the short last share, so the gain is right only if that share's peak
    // reaches all the others.
    loud[odd - 2] = 1.75;
    loud[5] = nan;
    // This is the first value of the second share, and the next line's is the second value of the
    // third. Both stay infinite after levelling and are counted as clipped.
    loud[kWriteShare] = inf;
    loud[2 * kWriteShare + 1] = -inf;
    std::vector<double> quiet = waveform(odd, 0.3, 0.021);
    // The last value of the first share, and negative, so the peak must be taken from the
    // magnitude.
    quiet[kWriteShare - 1] = -1.25;
    std::vector<double> last = waveform(odd, 0.5, 0.017);
    last[odd - 1] = 1.125;
    // Level none: beyond full scale clips, on both sides and at the edges.
    std::vector<double> edges = waveform(kWriteShare + 3, 1.4, 0.002);
    // At 16 bits these six become 32767 and -32767, both clipped, then 32767 and -32767 unclipped,
    // then 32766 and 0.
    edges[0] = 1.0;
    edges[1] = -1.0;
    edges[2] = 32767.0 / 32768.0;
    edges[3] = -32767.0 / 32768.0;
    edges[4] = 32766.5 / 32768.0;
    edges[5] = -0x1p-16;
    const WriteCase cases[] = {
        {"stereo, peak in the first channel's last share", loud, quiet, 2, 16, ko_Level::peak},
        {"stereo, peak in the second channel", quiet, loud, 2, 16, ko_Level::peak},
        {"mono, peak at a share's last value", quiet, {}, 1, 16, ko_Level::peak},
        {"stereo, peak at the last value", waveform(odd, 0.5, 0.01), last, 2, 16, ko_Level::peak},
        {"stereo, peak below 1: untouched", waveform(odd, 0.8, 0.01), quiet, 2, 16, ko_Level::peak},
        {"mono, peak exactly 1",
         waveform(kWriteShare, 1.0, 3.14159265358979 / 2),
         {},
         1,
         16,
         ko_Level::peak},
        {"mono, level none clips", edges, {}, 1, 16, ko_Level::none},
        {"stereo, level none", edges, waveform(kWriteShare + 3, 0.5, 0.3), 2, 16, ko_Level::none},
        {"three channels, the third silent", loud, quiet, 3, 16, ko_Level::peak},
        {"24 bits, stereo", loud, quiet, 2, 24, ko_Level::peak},
        {"24 bits, level none", edges, edges, 2, 24, ko_Level::none},
        {"one frame", {0.25}, {-0.5}, 2, 16, ko_Level::peak},
        {"no frames", {}, {}, 2, 16, ko_Level::peak},
    };
    for (const WriteCase& w : cases) {
        SCOPED_TRACE(w.name);
        checkWrite(w);
    }
}

TEST(WavWriteThreads, SumsOfSquaresBeyondWhatADoubleHoldsKeepTheFileOrder) {
    // At 24 bits the squares of loud samples pass 2^53 after a few hundred
    // values; from there the sum in the file's order rounds, and differs
    // from the exact one.
    std::mt19937 gen(5);
    std::uniform_real_distribution<double> loud(0.6, 0.999);
    const size_t n = 2 * kWriteShare + 17;
    std::vector<double> c1(n), c2(n);
    // No magnitude reaches 1 in either channel, so nothing clips and the peak rule has nothing to
    // scale.
    for (size_t i = 0; i < n; ++i) {
        c1[i] = loud(gen) * (i % 2 ? 1.0 : -1.0);
        c2[i] = loud(gen) * 0.9;
    }
    // The case tells the two apart.
    const Expected e = expectWrite(c1, c2, 2, 24, false);
    unsigned __int128 exact = 0;
    // The samples are widened before squaring, as a 24-bit square overflows 32 bits; the integer
    // sum then has no rounding.
    for (int32_t s : e.samples)
        exact += static_cast<unsigned __int128>(static_cast<int64_t>(s) * s);
    const double exactRms =
        std::sqrt(static_cast<double>(exact) / static_cast<double>(e.samples.size())) / 0x1p23;
    // Guards the test itself: if the rounded and the exact sums gave the same result, a writer
    // adding up in another order could pass unnoticed.
    ASSERT_NE(exactRms, e.rms);
    checkWrite({"loud 24 bits", c1, c2, 2, 24, ko_Level::none});
    checkWrite({"loud 24 bits, levelled", c1, c2, 2, 24, ko_Level::peak});
}

TEST(WavWriteThreads, LongFilesInPiecesTheSameBytes) {
    // Files longer than the writer's pieces, in every container libsndfile
    // writes, against the one-thread write's bytes and the values.
    const size_t n = 5 * kWriteShare + 3;
    const std::vector<double> a = waveform(n, 1.3, 0.0007);
    const std::vector<double> b = waveform(n, 0.4, 0.0011);
    for (int bits : {16, 24}) {
        SCOPED_TRACE(bits);
        // The options below leave the level at its default, and the expected values assume that
        // this applies the peak rule.
        const Expected e = expectWrite(a, b, 2, bits, true);
        for (ko_FileFormat format :
             {ko_FileFormat::wav, ko_FileFormat::aiff, ko_FileFormat::caf, ko_FileFormat::flac}) {
            SCOPED_TRACE(static_cast<int>(format));
            TempDir dir;
            // Holds the bytes of the first round, which is the one-thread write because 1 comes
            // first in kThreadCounts; later rounds must match it.
            std::string first;
            for (int threads : kThreadCounts) {
                std::vector<double> c1 = a, c2 = b;
                ko_WriteOptions options;
                options.bits = bits;
                options.format = format;
                options.threads = threads;
                int status = -1;
                testutil::captureStdout([&] {
                    status = ko_wavwrite(dir.file("o").c_str(), c1.data(), c2.data(),
                                         static_cast<int>(n), desc16(44100, 2), options);
                });
                ASSERT_EQ(status, kStatusOk);
                const std::string bytes = testutil::readFile(dir.file("o"));
                if (first.empty())
                    first = bytes;
                EXPECT_TRUE(bytes == first) << threads;
            }
            if (format == ko_FileFormat::wav) {
                // The file on disk is now the one from the last round, with 8 threads, since each
                // round writes to the same name.
                const PcmFile f = readPcm(dir.file("o"));
                EXPECT_TRUE(f.samples == e.samples);
            } else {
                // Read back through the reader, as any width.
                double* c1 = nullptr;
                double* c2 = nullptr;
                int frames = 0;
                AudioStreamBasicDescription d{};
                ko_ReadOptions any;
                any.anyPcm = true;
                testutil::captureStdout([&] {
                    EXPECT_EQ(ko_wavread(dir.file("o").c_str(), &c1, &c2, &frames, &d, any),
                              kStatusOk);
                });
                ASSERT_EQ(frames, static_cast<int>(n));
                const double full = bits == 24 ? 0x1p23 : 0x1p15;
                size_t wrong = 0;
                for (size_t f = 0; f < n; ++f) {
                    // Multiplying by full scale undoes the reader's division exactly, so the
                    // product must equal the integer sample.
                    wrong += c1[f] * full != e.samples[2 * f];
                    wrong += c2[f] * full != e.samples[2 * f + 1];
                }
                EXPECT_EQ(wrong, 0u);
                std::free(c1);
                std::free(c2);
            }
        }
    }
}

}  // namespace
