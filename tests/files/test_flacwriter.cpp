// The FLAC encoder: streams of a table of signals and lengths, decoded by
// libsndfile (through libFLAC, which checks every frame's CRCs), give the
// samples back bit for bit with the rate, channels and frame count.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ko_flacwriter.h"
#include "status.h"
#include "test_sound.h"
#include "test_util.h"

namespace {

using testutil::TempDir;

enum class Signal {
    silence,
    constant,
    extremes,
    noise,
    sine,
    square,
    impulse,
    quietNoise,
    ramp,
    bursts,  // quiet noise with a full-scale sample now and then
    steps,   // noise whose level changes every 16 samples, 2^0 to 2^14
};

const char* name(Signal s) {
    static const char* const kNames[] = {"silence", "constant", "extremes", "noise",
                                         "sine",    "square",   "impulse",  "quiet",
                                         "ramp",    "bursts",   "steps"};
    return kNames[static_cast<int>(s)];
}

// Channel c's samples of a signal: the channels differ (level, phase, seed).
std::vector<int16_t> makeSignal(Signal s, size_t frames, size_t channels) {
    std::vector<int16_t> x(frames * channels);
    std::mt19937 random(1234);
    for (size_t c = 0; c < channels; ++c) {
        std::uniform_int_distribution<int> full(-32768, 32767);
        std::uniform_int_distribution<int> small(-3, 3);
        for (size_t i = 0; i < frames; ++i) {
            int v = 0;
            switch (s) {
                case Signal::silence:
                    v = 0;
                    break;
                case Signal::constant:
                    v = c == 0 ? -1234 : 77;
                    break;
                case Signal::extremes:
                    v = ((i + c) % 2 == 0) ? -32768 : 32767;
                    break;
                case Signal::noise:
                    v = full(random);
                    break;
                case Signal::sine:
                    v = static_cast<int>(std::lround(
                        (c == 0 ? 30000.0 : 9000.0) *
                        std::sin(0.031 * static_cast<double>(i) + static_cast<double>(c))));
                    break;
                case Signal::square:
                    v = ((i / (50 + 7 * c)) % 2 == 0) ? 32767 : -32768;
                    break;
                case Signal::impulse:
                    v = i == frames / 2 + c ? (c == 0 ? 32767 : -32768) : 0;
                    break;
                case Signal::quietNoise:
                    v = small(random) * static_cast<int>(c + 1);
                    break;
                case Signal::ramp:
                    v = static_cast<int>((i * (c + 1) * 37) % 65536) - 32768;
                    break;
                case Signal::bursts:
                    v = (i % (97 + 13 * c)) == 5 ? (i % 2 == 0 ? 32767 : -32768)
                                                 : small(random) * static_cast<int>(c + 1);
                    break;
                case Signal::steps: {
                    const int level = 1 << ((i / 16 + 3 * c) % 15);
                    v = std::uniform_int_distribution<int>(-level, level - 1)(random);
                    break;
                }
            }
            x[i * channels + c] = static_cast<int16_t>(v);
        }
    }
    return x;
}

// Writes x through a ko_FlacFile in appends of `piece` frames (0: one).
int writeFlac(const std::string& path, const std::vector<int16_t>& x, size_t channels,
              uint32_t rate, size_t piece) {
    ko_FlacFile flac;
    if (int err = ko_flacOpen(path.c_str(), channels, rate, false, &flac); err != kStatusOk)
        return err;
    const size_t frames = x.size() / channels;
    if (piece == 0)
        piece = frames > 0 ? frames : 1;
    for (size_t at = 0; at < frames; at += piece) {
        const size_t n = std::min(piece, frames - at);
        if (int err = ko_flacAppend(&flac, x.data() + at * channels, n); err != kStatusOk)
            return err;
    }
    return ko_flacFinish(&flac);
}

std::string bytesOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(FlacWriter, SignalsLengthsAndChannelsDecodeBitForBit) {
    TempDir dir;
    const size_t B = kFlacBlockFrames;
    const size_t lengths[] = {1, 2, 5, 255, 256, 257, B - 1, B, B + 1, 3 * B, 3 * B + 100};
    const Signal signals[] = {Signal::silence, Signal::constant,   Signal::extremes,
                              Signal::noise,   Signal::sine,       Signal::square,
                              Signal::impulse, Signal::quietNoise, Signal::ramp};
    for (size_t channels : {size_t{1}, size_t{2}}) {
        for (Signal s : signals) {
            for (size_t frames : lengths) {
                SCOPED_TRACE(std::string(name(s)) + " frames " + std::to_string(frames) +
                             " channels " + std::to_string(channels));
                const std::vector<int16_t> x = makeSignal(s, frames, channels);
                const std::string path = dir.file("s.flac");
                ASSERT_EQ(writeFlac(path, x, channels, 44100, 0), kStatusOk);
                const testutil::SoundFile f = testutil::readSound(path);
                ASSERT_TRUE(f.ok);
                EXPECT_EQ(f.major, SF_FORMAT_FLAC);
                EXPECT_EQ(f.bits, 16);
                EXPECT_EQ(f.rate, 44100);
                EXPECT_EQ(f.channels, static_cast<int>(channels));
                EXPECT_EQ(f.frames, static_cast<int64_t>(frames));
                ASSERT_EQ(f.samples.size(), x.size());
                size_t wrong = 0;
                for (size_t i = 0; i < x.size(); ++i)
                    wrong += f.samples[i] != x[i];
                EXPECT_EQ(wrong, 0u);
            }
        }
    }
}

TEST(FlacWriter, MoreChannelsAndRatesWithoutACode) {
    TempDir dir;
    // 12345 Hz has no code of its own in a frame header; 48000 has.
    for (uint32_t rate : {8000u, 12345u, 48000u, 96000u, 655350u}) {
        for (size_t channels : {size_t{3}, size_t{8}}) {
            SCOPED_TRACE(std::to_string(rate) + " Hz, " + std::to_string(channels));
            const std::vector<int16_t> x = makeSignal(Signal::sine, 5000, channels);
            const std::string path = dir.file("r.flac");
            ASSERT_EQ(writeFlac(path, x, channels, rate, 0), kStatusOk);
            const testutil::SoundFile f = testutil::readSound(path);
            ASSERT_TRUE(f.ok);
            EXPECT_EQ(f.rate, static_cast<int>(rate));
            EXPECT_EQ(f.channels, static_cast<int>(channels));
            ASSERT_EQ(f.samples.size(), x.size());
            EXPECT_TRUE(std::equal(x.begin(), x.end(), f.samples.begin()));
        }
    }
}

TEST(FlacWriter, TheBytesDoNotDependOnHowTheFramesAreSplit) {
    TempDir dir;
    const std::vector<int16_t> x = makeSignal(Signal::sine, 3 * kFlacBlockFrames + 17, 2);
    ASSERT_EQ(writeFlac(dir.file("whole.flac"), x, 2, 44100, 0), kStatusOk);
    const std::string whole = bytesOf(dir.file("whole.flac"));
    for (size_t piece :
         {size_t{1}, size_t{1000}, kFlacBlockFrames - 1, kFlacBlockFrames, kFlacBlockFrames + 1}) {
        SCOPED_TRACE(piece);
        ASSERT_EQ(writeFlac(dir.file("pieces.flac"), x, 2, 44100, piece), kStatusOk);
        EXPECT_EQ(bytesOf(dir.file("pieces.flac")), whole);
    }
}

TEST(FlacWriter, StreamInformationRecordsTheStream) {
    TempDir dir;
    const size_t frames = 2 * kFlacBlockFrames + 10;
    const std::vector<int16_t> x = makeSignal(Signal::sine, frames, 2);
    ASSERT_EQ(writeFlac(dir.file("i.flac"), x, 2, 22050, 0), kStatusOk);
    const std::string b = bytesOf(dir.file("i.flac"));
    ASSERT_GE(b.size(), kFlacHeaderBytes);
    auto u = [&](size_t i) { return static_cast<uint8_t>(b[i]); };
    EXPECT_EQ(b.substr(0, 4), "fLaC");
    EXPECT_EQ(u(4), 0x80);  // the last metadata block, the stream information
    EXPECT_EQ(u(7), 34);
    EXPECT_EQ(u(8) << 8 | u(9), 4096);
    EXPECT_EQ(u(10) << 8 | u(11), 4096);
    const uint32_t smallest = u(12) << 16 | u(13) << 8 | u(14);
    const uint32_t largest = u(15) << 16 | u(16) << 8 | u(17);
    EXPECT_GT(smallest, 0u);
    EXPECT_LE(smallest, largest);
    EXPECT_LT(largest, ko_flacFrameBound(2, kFlacBlockFrames));
    uint64_t packed = 0;
    for (size_t i = 18; i < 26; ++i)
        packed = packed << 8 | u(i);
    EXPECT_EQ(packed >> 44, 22050u);
    EXPECT_EQ((packed >> 41) & 7, 1u);    // two channels
    EXPECT_EQ((packed >> 36) & 31, 15u);  // 16 bits
    EXPECT_EQ(packed & 0xFFFFFFFFFull, frames);
    // The first frame follows at once, with its sync code.
    EXPECT_EQ(u(42), 0xFF);
    EXPECT_EQ(u(43), 0xF8);
    // A sine takes far less than its samples.
    EXPECT_LT(b.size(), frames * 2 * 2 / 2);
}

// As with libsndfile's own writer, which makes no stream without a frame:
// libsndfile cannot open one again, so the check on finishing fails.
TEST(FlacWriter, AStreamWithoutFramesFailsAndLeavesNothing) {
    TempDir dir;
    EXPECT_EQ(writeFlac(dir.file("empty.flac"), {}, 1, 44100, 0), kStatusFailure);
    EXPECT_FALSE(std::filesystem::exists(dir.file("empty.flac")));
    const std::vector<int16_t> one = {5};
    EXPECT_EQ(writeFlac(dir.file("one.flac"), one, 1, 44100, 0), kStatusOk);
}

TEST(FlacWriter, ChannelCountsAndRatesOutsideTheFormatAreRefused) {
    TempDir dir;
    ko_FlacFile flac;
    EXPECT_EQ(ko_flacOpen(dir.file("a.flac").c_str(), 0, 44100, false, &flac), kStatusFailure);
    EXPECT_EQ(ko_flacOpen(dir.file("a.flac").c_str(), 9, 44100, false, &flac), kStatusFailure);
    EXPECT_EQ(ko_flacOpen(dir.file("a.flac").c_str(), 1, 0, false, &flac), kStatusFailure);
    EXPECT_EQ(ko_flacOpen(dir.file("a.flac").c_str(), 1, 655351, false, &flac), kStatusFailure);
    EXPECT_EQ(ko_flacOpen(dir.file("missing/a.flac").c_str(), 1, 44100, false, &flac),
              kStatusFailure);
    EXPECT_EQ(ko_flacAppend(&flac, nullptr, 0), kStatusFailure);
    EXPECT_EQ(ko_flacFinish(&flac), kStatusFailure);
    EXPECT_FALSE(std::filesystem::exists(dir.file("a.flac")));
}

// Frame numbers of two and three bytes (from block 128 and block 2048 on):
// a long stream decodes whole, its last block short.
TEST(FlacWriter, LongStreamsNumberTheirFramesInLongerCodes) {
    TempDir dir;
    const size_t frames = 2050 * kFlacBlockFrames + 3;
    std::vector<int16_t> x(frames);
    uint32_t seed = 99;
    for (size_t i = 0; i < frames; ++i) {
        seed = seed * 1664525u + 1013904223u;
        x[i] =
            static_cast<int16_t>(static_cast<int>(seed >> 24) - 128 + (i % 4096 == 0 ? 9000 : 0));
    }
    ASSERT_EQ(writeFlac(dir.file("long.flac"), x, 1, 44100, 0), kStatusOk);
    const testutil::SoundFile f = testutil::readSound(dir.file("long.flac"));
    ASSERT_TRUE(f.ok);
    EXPECT_EQ(f.frames, static_cast<int64_t>(frames));
    ASSERT_EQ(f.samples.size(), x.size());
    EXPECT_TRUE(std::equal(x.begin(), x.end(), f.samples.begin()));
}

// A whole stream of one frame encoded at a vector level, its header first.
std::string oneFrameStream(int level, const std::vector<int16_t>& x, size_t channels) {
    const size_t frames = x.size() / channels;
    std::string bytes(kFlacHeaderBytes + ko_flacFrameBound(channels, frames), '\0');
    uint8_t* at = reinterpret_cast<uint8_t*>(bytes.data());
    const size_t size =
        ko_flacEncodeFrameAt(level, x.data(), channels, frames, 0, 44100, at + kFlacHeaderBytes);
    ko_FlacStreamInfo info;
    info.rate = 44100;
    info.channels = static_cast<uint32_t>(channels);
    info.frames = frames;
    info.smallestFrameBytes = static_cast<uint32_t>(size);
    info.largestFrameBytes = static_cast<uint32_t>(size);
    ko_flacHeader(info, at);
    bytes.resize(kFlacHeaderBytes + size);
    return bytes;
}

// Each instruction set's encoder writes the plain one's bytes, and its
// streams decode to the samples, over signals that take every way of
// writing Rice codes (short codes joined by sixteen, eight, four or two,
// long ones alone) and lengths around the block and its partitions.
TEST(FlacWriter, EveryVectorLevelWritesThePlainBytes) {
    std::vector<int> levels;
    for (int level : {2, 3}) {
        if (ko_flacVectorLevel(level) == level)
            levels.push_back(level);
    }
    if (levels.empty())
        GTEST_SKIP() << "this processor runs no vector level of the encoder";
    TempDir dir;
    const size_t B = kFlacBlockFrames;
    const size_t lengths[] = {1, 2, 5, 17, 255, 256, 1280, 4080, B - 1, B};
    const Signal signals[] = {Signal::silence, Signal::constant,   Signal::extremes,
                              Signal::noise,   Signal::sine,       Signal::square,
                              Signal::impulse, Signal::quietNoise, Signal::ramp,
                              Signal::bursts,  Signal::steps};
    for (size_t channels : {size_t{1}, size_t{2}}) {
        for (Signal s : signals) {
            for (size_t frames : lengths) {
                SCOPED_TRACE(std::string(name(s)) + " frames " + std::to_string(frames) +
                             " channels " + std::to_string(channels));
                const std::vector<int16_t> x = makeSignal(s, frames, channels);
                const std::string plain = oneFrameStream(0, x, channels);
                for (int level : levels) {
                    SCOPED_TRACE("level " + std::to_string(level));
                    const std::string bytes = oneFrameStream(level, x, channels);
                    EXPECT_EQ(bytes, plain);
                    const std::string path = dir.file("l.flac");
                    {
                        std::ofstream out(path, std::ios::binary);
                        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
                    }
                    const testutil::SoundFile f = testutil::readSound(path);
                    ASSERT_TRUE(f.ok);
                    EXPECT_EQ(f.channels, static_cast<int>(channels));
                    ASSERT_EQ(f.samples.size(), x.size());
                    EXPECT_TRUE(std::equal(x.begin(), x.end(), f.samples.begin()));
                }
            }
        }
    }
}

// The encoder's choices (predictor orders, partitions, parameters) are
// its format: a change of them must be deliberate. The bytes of a fixed
// stereo signal of a few blocks, pinned by their size and FNV-1a hash.
TEST(FlacWriter, TheBytesOfAFixedSignalArePinned) {
    TempDir dir;
    std::vector<int16_t> x = makeSignal(Signal::sine, 3 * kFlacBlockFrames + 100, 2);
    const std::vector<int16_t> noise = makeSignal(Signal::quietNoise, x.size() / 2, 2);
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = static_cast<int16_t>(x[i] / 2 + noise[i] * 40);
    ASSERT_EQ(writeFlac(dir.file("p.flac"), x, 2, 44100, 0), kStatusOk);
    const std::string b = bytesOf(dir.file("p.flac"));
    uint64_t hash = 1469598103934665603ull;
    for (char ch : b)
        hash = (hash ^ static_cast<uint8_t>(ch)) * 1099511628211ull;
    EXPECT_EQ(b.size(), 30961u);
    EXPECT_EQ(hash, 17593108480588266414ull);
}

// The same for frames whose partitions hold a number of samples other than
// a power of two (4080 = 16 x 255, 1280 = 256 x 5, 3000 = 8 x 375; 4095
// has one partition), where the parameters are found another way than for
// whole blocks.
TEST(FlacWriter, TheBytesOfUnevenPartitionsArePinned) {
    std::string b;
    uint64_t index = 0;
    for (size_t frames : {size_t{4080}, size_t{1280}, size_t{3000}, size_t{4095}}) {
        for (Signal s : {Signal::steps, Signal::bursts, Signal::sine}) {
            const std::vector<int16_t> x = makeSignal(s, frames, 2);
            std::string frame(ko_flacFrameBound(2, frames), '\0');
            frame.resize(ko_flacEncodeFrame(x.data(), 2, frames, index++, 44100,
                                            reinterpret_cast<uint8_t*>(frame.data())));
            b += frame;
        }
    }
    uint64_t hash = 1469598103934665603ull;
    for (char ch : b)
        hash = (hash ^ static_cast<uint8_t>(ch)) * 1099511628211ull;
    EXPECT_EQ(b.size(), 80537u);
    EXPECT_EQ(hash, 342498746608652843ull);
}

}  // namespace
