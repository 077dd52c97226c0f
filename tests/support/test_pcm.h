// Sound files of every PCM width for the tests: sample bytes built from
// values, a reader for the integer samples of the tool's WAVE files, and
// what the reader routines hand over.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pf_audioTypes.h"
#include "test_util.h"

namespace testutil {

// Integer samples as little-endian bytes, `bytes` per sample. Only the low bytes of the two's
// complement pattern are kept, so -2 in 3 bytes becomes FE FF FF, and a value too wide for the
// width wraps without notice.
inline std::string intBytes(const std::vector<int64_t>& samples, int bytes) {
    std::string s;
    for (int64_t v : samples)
        putLE(s, static_cast<uint64_t>(v), bytes);
    return s;
}

// Copies the bit pattern of each float instead of converting its value, so infinities and negative
// zero reach the file unchanged; 1.0f becomes 00 00 80 3F.
inline std::string floatBytes(const std::vector<float>& samples) {
    std::string s;
    for (float v : samples) {
        uint32_t bits = 0;
        std::memcpy(&bits, &v, sizeof bits);
        putLE(s, bits, 4);
    }
    return s;
}

// The 8-byte counterpart of floatBytes, again by bit pattern.
inline std::string doubleBytes(const std::vector<double>& samples) {
    std::string s;
    for (double v : samples) {
        uint64_t bits = 0;
        std::memcpy(&bits, &v, sizeof bits);
        putLE(s, bits, 8);
    }
    return s;
}

// The samples of a PCM WAVE file of 16 or more bits as integers of its
// width (sign-extended).
struct PcmFile {
    // Set only once a data chunk has been read; the format fields may already be filled while this
    // is false.
    bool ok = false;
    uint16_t formatTag = 0;
    uint16_t channels = 0;
    uint16_t bits = 0;
    uint32_t rate = 0;
    uint16_t blockAlign = 0;
    size_t headerBytes = 0;  // where the data start
    std::vector<int32_t> samples;
};

// Walks the chunks in file order and returns at the first data chunk that follows a format chunk,
// since the sample width must be known by then. Other chunks are skipped.
inline PcmFile readPcm(const std::string& path) {
    const std::string bytes = testutil::readFile(path);
    PcmFile f;
    // The step through uint8_t keeps bytes from 0x80 up from being sign-extended where char is
    // signed.
    auto byte = [&](size_t at) { return static_cast<uint32_t>(static_cast<uint8_t>(bytes[at])); };
    auto u16 = [&](size_t at) { return byte(at) | byte(at + 1) << 8; };
    auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
    if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0)
        return f;
    size_t pos = 12;
    while (pos + 8 <= bytes.size()) {
        const std::string id = bytes.substr(pos, 4);
        const uint32_t size = u32(pos + 4);
        const size_t body = pos + 8;
        if (id == "fmt " && body + 16 <= bytes.size()) {
            f.formatTag = static_cast<uint16_t>(u16(body));
            f.channels = static_cast<uint16_t>(u16(body + 2));
            f.rate = u32(body + 4);
            f.blockAlign = static_cast<uint16_t>(u16(body + 12));
            f.bits = static_cast<uint16_t>(u16(body + 14));
        } else if (id == "data" && f.bits != 0) {
            const size_t width = f.bits / 8;
            // The declared size is cut to the bytes present, so a truncated file yields the whole
            // samples it still has.
            const size_t n = std::min<size_t>(size, bytes.size() - body) / width;
            f.headerBytes = body;
            for (size_t i = 0; i < n; ++i) {
                uint32_t v = 0;
                for (size_t b = 0; b < width; ++b)
                    v |= byte(body + i * width + b) << (8 * b);
                // Flipping the sign bit and subtracting it extends the sign: for 24 bits, 0xFFFFFE
                // becomes 0x7FFFFE, and less 0x800000 that is 0xFFFFFFFE, or -2.
                const uint32_t sign = 1u << (f.bits - 1);
                f.samples.push_back(static_cast<int32_t>((v ^ sign) - sign));
            }
            f.ok = true;
            return f;
        }
        // Chunks start at even offsets, so an odd size is followed by a pad byte: 5 bytes of body
        // take up 6.
        pos = body + size + (size & 1);
    }
    return f;
}

// A WAVE file with the extensible format chunk and the given subformat
// (1 integer PCM, 3 float).
inline std::string extensibleWav(uint16_t subformat, uint16_t channels, uint32_t rate,
                                 uint16_t bits, const std::string& data) {
    const uint16_t blockAlign = static_cast<uint16_t>(channels * (bits / 8));
    std::string fmt;
    putLE(fmt, 0xFFFE, 2);
    putLE(fmt, channels, 2);
    putLE(fmt, rate, 4);
    putLE(fmt, static_cast<uint64_t>(rate) * blockAlign, 4);
    putLE(fmt, blockAlign, 2);
    putLE(fmt, bits, 2);
    // Bytes of extension that follow: 2 for the valid bits, 4 for the speaker mask and 16 for the
    // subformat GUID.
    putLE(fmt, 22, 2);
    putLE(fmt, bits, 2);
    // Front centre for mono, front left and right for any other channel count.
    putLE(fmt, channels == 1 ? 0x4 : 0x3, 4);
    // The first 4 bytes of the GUID; guidTail supplies the other 12.
    putLE(fmt, subformat, 4);
    const unsigned char guidTail[] = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00,
                                      0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    fmt.append(reinterpret_cast<const char*>(guidTail), sizeof guidTail);
    std::string s = "RIFF";
    // Counts everything after this field: "WAVE", then both chunks with their 8-byte headers.
    putLE(s, 4 + 8 + fmt.size() + 8 + data.size(), 4);
    s += "WAVEfmt ";
    putLE(s, fmt.size(), 4);
    s += fmt;
    s += "data";
    putLE(s, data.size(), 4);
    s += data;
    return s;
}

// Describes packed interleaved 16-bit PCM, where a packet is one frame: 4 bytes for stereo. Fields
// not set here stay zero.
inline AudioStreamBasicDescription desc16(double rate, uint32_t channels) {
    AudioStreamBasicDescription d{};
    d.mSampleRate = rate;
    d.mFormatID = kAudioFormatLinearPCM;
    d.mBytesPerPacket = 2 * channels;
    d.mFramesPerPacket = 1;
    d.mBytesPerFrame = 2 * channels;
    d.mChannelsPerFrame = channels;
    d.mBitsPerChannel = 16;
    return d;
}

// What a reader handed over.
struct ReadOutcome {
    int status = 0;
    std::string out;
    bool channel1Null = true;
    bool channel2Null = true;
    int numSamples = -1;
    std::vector<double> channel1, channel2;
    AudioStreamBasicDescription description{};
};

// Copies what a reader handed over and frees its arrays.
inline void takeArrays(ReadOutcome& r, double* c1, double* c2, int n) {
    // Recorded apart from the samples, so that a null array can be told from an empty one.
    r.channel1Null = c1 == nullptr;
    r.channel2Null = c2 == nullptr;
    r.numSamples = n;
    if (n > 0 && c1 != nullptr)
        r.channel1.assign(c1, c1 + n);
    if (n > 0 && c2 != nullptr)
        r.channel2.assign(c2, c2 + n);
    // The arrays must come from malloc and be distinct; the caller must not use them afterwards.
    std::free(c1);
    std::free(c2);
}

// Asks the shell whether sox is on the path, without running it.
inline bool haveSox() {
    return std::system("command -v sox > /dev/null 2>&1") == 0;
}

// Root mean square of samples, as a fraction of full.
inline double sampleRms(const std::vector<int32_t>& samples, double full) {
    double sum = 0.0;
    for (int32_t s : samples)
        sum += static_cast<double>(s) * s;
    return samples.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(samples.size())) / full;
}

// Decibels of an amplitude ratio: 0.5 gives about -6.02, and 0 gives -infinity.
inline double dB(double ratio) {
    return 20.0 * std::log10(ratio);
}

}  // namespace testutil
