// Sound files of every PCM width for the tests: sample bytes built from
// values, and a reader for the integer samples of the tool's WAVE files.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "test_util.h"

namespace testutil {

inline std::string intBytes(const std::vector<int64_t>& samples, int bytes) {
    std::string s;
    // The cast keeps the two's complement pattern, so the low 3 bytes of -2 are FE FF FF.
    for (int64_t v : samples)
        putLE(s, static_cast<uint64_t>(v), bytes);
    return s;
}

inline std::string floatBytes(const std::vector<float>& samples) {
    std::string s;
    for (float v : samples) {
        uint32_t bits = 0;
        // Copies the bit pattern; a cast would convert the value, giving 1 for 1.0f instead of
        // 0x3F800000.
        std::memcpy(&bits, &v, sizeof bits);
        putLE(s, bits, 4);
    }
    return s;
}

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
    // Set only once a data chunk has been read after a fmt chunk, so other fields can be filled
    // while this is still false.
    bool ok = false;
    uint16_t formatTag = 0;
    uint16_t channels = 0;
    uint16_t bits = 0;
    uint32_t rate = 0;
    uint16_t blockAlign = 0;
    size_t headerBytes = 0;  // where the data start
    std::vector<int32_t> samples;
};

inline PcmFile readPcm(const std::string& path) {
    const std::string bytes = testutil::readFile(path);
    PcmFile f;
    // Going through uint8_t stops a char of 0xFF from widening to 0xFFFFFFFF. There is no bounds
    // check here, so callers test the size first.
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
            // The declared size is cut to the bytes present, and a trailing partial sample is
            // dropped: 10 bytes at width 4 give 2 samples.
            const size_t n = std::min<size_t>(size, bytes.size() - body) / width;
            f.headerBytes = body;
            for (size_t i = 0; i < n; ++i) {
                uint32_t v = 0;
                for (size_t b = 0; b < width; ++b)
                    v |= byte(body + i * width + b) << (8 * b);
                const uint32_t sign = 1u << (f.bits - 1);
                // Flipping the sign bit and subtracting it extends the sign: at 24 bits 0xFFFFFE
                // becomes 0x7FFFFE, then 0xFFFFFFFE, which is -2.
                f.samples.push_back(static_cast<int32_t>((v ^ sign) - sign));
            }
            f.ok = true;
            return f;
        }
        // RIFF pads chunks to even length without counting the pad byte, so a size of 5 advances
        // 6.
        pos = body + size + (size & 1);
    }
    return f;
}

inline bool haveSox() {
    return std::system("command -v sox > /dev/null 2>&1") == 0;
}

// Root mean square of samples, as a fraction of full.
inline double sampleRms(const std::vector<int32_t>& samples, double full) {
    double sum = 0.0;
    for (int32_t s : samples)
        sum += static_cast<double>(s) * s;
    // Empty input returns 0 instead of dividing 0 by 0.
    return samples.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(samples.size())) / full;
}

// Takes an amplitude ratio, not a power ratio: 0.5 gives about -6.02, and 0 gives negative
// infinity.
inline double dB(double ratio) {
    return 20.0 * std::log10(ratio);
}

}  // namespace testutil
