// Sound files of any container read back with libsndfile, apart from the
// tool's own reader: the container, width, channels, rate, frames and the
// integer samples, and their levels in dB of full scale.
#pragma once

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

namespace testutil {

struct SoundFile {
    bool ok = false;
    int major = 0;    // SF_FORMAT_WAV, SF_FORMAT_FLAC, ...
    int subtype = 0;  // SF_FORMAT_PCM_16, SF_FORMAT_PCM_24, ...
    int bits = 0;     // 16 or 24 for those, else 0
    int channels = 0;
    int rate = 0;
    int64_t frames = 0;
    std::vector<int32_t> samples;  // interleaved, integers of the file's width
};

inline SoundFile readSound(const std::string& path) {
    SoundFile f;
    SF_INFO info{};
    SNDFILE* snd = sf_open(path.c_str(), SFM_READ, &info);
    if (snd == nullptr)
        return f;
    f.major = info.format & SF_FORMAT_TYPEMASK;
    f.subtype = info.format & SF_FORMAT_SUBMASK;
    f.bits = f.subtype == SF_FORMAT_PCM_16 ? 16 : f.subtype == SF_FORMAT_PCM_24 ? 24 : 0;
    f.channels = info.channels;
    f.rate = info.samplerate;
    f.frames = info.frames;
    std::vector<int> all(static_cast<size_t>(info.frames) * static_cast<size_t>(info.channels));
    const sf_count_t got = sf_readf_int(snd, all.data(), info.frames);
    sf_close(snd);
    if (got != info.frames || f.bits == 0)
        return f;
    // libsndfile hands integers over left-justified in 32 bits.
    const int shift = 32 - f.bits;
    for (int v : all)
        f.samples.push_back(v >> shift);
    f.ok = true;
    return f;
}

// Full scale of a width: 2^(bits-1).
inline double fullScale(int bits) {
    return std::ldexp(1.0, bits - 1);
}

// The RMS and the peak of integer samples of a width in dB of full scale;
// -infinity for silence.
inline double rmsDbfs(const std::vector<int32_t>& samples, int bits) {
    double sum = 0.0;
    for (int32_t s : samples)
        sum += static_cast<double>(s) * s;
    if (sum == 0.0)
        return -std::numeric_limits<double>::infinity();
    return 20.0 *
           std::log10(std::sqrt(sum / static_cast<double>(samples.size())) / fullScale(bits));
}

inline double peakDbfs(const std::vector<int32_t>& samples, int bits) {
    int32_t largest = 0;
    for (int32_t s : samples)
        largest = std::max(largest, std::abs(s));
    if (largest == 0)
        return -std::numeric_limits<double>::infinity();
    return 20.0 * std::log10(largest / fullScale(bits));
}

}  // namespace testutil
