// Times FLAC encoding of 16-bit sounds on one thread: libsndfile (libFLAC) at
// its fastest level against the tool's own encoder (ko_flacwriter), both
// into files in a temporary folder, over the sounds given (any file
// libsndfile reads, e.g. the components of an audition page).
// Usage: flac_rate FILE... (at least one); FLAC_RATE_QUICK=1 times ours
// in memory and in the cache alone.
// Prints per encoder (and ours into memory alone and on samples in the
// cache, at each vector level): ns a sample (all channels' samples counted) and
// the bytes written, then their ratios.
#include <sndfile.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ko_flacwriter.h"

namespace {

struct Sound {
    std::vector<int16_t> samples;
    int channels = 0;
    int rate = 0;
};

double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

long fileSize(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr)
        return -1;
    std::fseek(f, 0, SEEK_END);
    const long size = std::ftell(f);
    std::fclose(f);
    return size;
}

// Written in appends of 1024 frames, as the page's streams append.
constexpr size_t kPiece = 1024;

long withLibrary(const Sound& s, const std::string& path) {
    SF_INFO info{};
    info.samplerate = s.rate;
    info.channels = s.channels;
    info.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
    SNDFILE* snd = sf_open(path.c_str(), SFM_WRITE, &info);
    if (snd == nullptr)
        return -1;
    double level = 0.0;
    sf_command(snd, SFC_SET_COMPRESSION_LEVEL, &level, sizeof level);
    const size_t frames = s.samples.size() / static_cast<size_t>(s.channels);
    for (size_t at = 0; at < frames; at += kPiece) {
        const size_t n = std::min(kPiece, frames - at);
        sf_writef_short(snd, s.samples.data() + at * static_cast<size_t>(s.channels),
                        static_cast<sf_count_t>(n));
    }
    sf_close(snd);
    return fileSize(path);
}

long withOwn(const Sound& s, const std::string& path) {
    ko_FlacFile flac;
    if (ko_flacOpen(path.c_str(), static_cast<size_t>(s.channels), static_cast<uint32_t>(s.rate),
                    false, &flac) != 0)
        return -1;
    const size_t c = static_cast<size_t>(s.channels);
    const size_t frames = s.samples.size() / c;
    for (size_t at = 0; at < frames; at += kPiece) {
        const size_t n = std::min(kPiece, frames - at);
        if (ko_flacAppend(&flac, s.samples.data() + at * c, n) != 0)
            return -1;
    }
    if (ko_flacFinish(&flac) != 0)
        return -1;
    return fileSize(path);
}

// The encoder alone, into memory, at a vector level (ko_flacEncodeFrameAt).
long inMemory(const Sound& s, int level) {
    const size_t c = static_cast<size_t>(s.channels);
    const size_t frames = s.samples.size() / c;
    static std::vector<uint8_t> out;
    out.resize(ko_flacFrameBound(c, kFlacBlockFrames));
    long total = kFlacHeaderBytes;
    uint64_t index = 0;
    for (size_t at = 0; at < frames; at += kFlacBlockFrames, ++index) {
        const size_t n = std::min(kFlacBlockFrames, frames - at);
        total +=
            static_cast<long>(ko_flacEncodeFrameAt(level, s.samples.data() + at * c, c, n, index,
                                                   static_cast<uint32_t>(s.rate), out.data()));
    }
    return total;
}

// The encoder alone on samples in the cache, as the page's samples are
// (just quantised): each piece of kWarmBlocks blocks encoded once untimed,
// then once timed. Its seconds.
constexpr size_t kWarmBlocks = 8;
double inCache(const Sound& s, int level) {
    const size_t c = static_cast<size_t>(s.channels);
    const size_t frames = s.samples.size() / c;
    static std::vector<uint8_t> out;
    out.resize(ko_flacFrameBound(c, kFlacBlockFrames));
    double time = 0.0;
    const size_t piece = kWarmBlocks * kFlacBlockFrames;
    for (size_t at = 0; at < frames; at += piece) {
        const size_t end = std::min(frames, at + piece);
        for (int pass = 0; pass < 2; ++pass) {
            const auto start = std::chrono::steady_clock::now();
            for (size_t f = at; f < end; f += kFlacBlockFrames) {
                const size_t n = std::min(kFlacBlockFrames, end - f);
                ko_flacEncodeFrameAt(level, s.samples.data() + f * c, c, n, f / kFlacBlockFrames,
                                     static_cast<uint32_t>(s.rate), out.data());
            }
            if (pass == 1)
                time += seconds(start);
        }
    }
    return time;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: flac_rate FILE...\n");
        return 2;
    }
    std::vector<Sound> sounds;
    double samples = 0.0;
    for (int i = 1; i < argc; ++i) {
        SF_INFO info{};
        SNDFILE* snd = sf_open(argv[i], SFM_READ, &info);
        if (snd == nullptr) {
            std::fprintf(stderr, "cannot read %s\n", argv[i]);
            return 1;
        }
        Sound s;
        s.channels = info.channels;
        s.rate = info.samplerate;
        s.samples.resize(static_cast<size_t>(info.frames) * static_cast<size_t>(info.channels));
        sf_readf_short(snd, s.samples.data(), info.frames);
        sf_close(snd);
        samples += static_cast<double>(s.samples.size());
        sounds.push_back(std::move(s));
    }
    char folder[] = "/tmp/flac-rate-XXXXXX";
    if (mkdtemp(folder) == nullptr)
        return 1;
    const std::string out = std::string(folder) + "/out.flac";
    // The library, ours into files, then ours into memory at the widest
    // level, at AVX2 and plain.
    constexpr int kWays = 5;
    const int levels[kWays] = {-1, -1, -1, 2, 0};
    double times[kWays] = {1e30, 1e30, 1e30, 1e30, 1e30};
    long bytes[kWays] = {0, 0, 0, 0, 0};
    // FLAC_RATE_QUICK=1: our encoder in memory and in the cache alone.
    const bool quick = std::getenv("FLAC_RATE_QUICK") != nullptr;
    for (int round = 0; round < 3; ++round) {
        for (int way = quick ? 2 : 0; way < kWays; ++way) {
            long total = 0;
            const auto start = std::chrono::steady_clock::now();
            for (const Sound& s : sounds) {
                const long b = way == 0   ? withLibrary(s, out)
                               : way == 1 ? withOwn(s, out)
                                          : inMemory(s, levels[way]);
                if (b < 0) {
                    std::fprintf(stderr, "encoding failed\n");
                    return 1;
                }
                total += b;
                ::unlink(out.c_str());
            }
            times[way] = std::min(times[way], seconds(start));
            bytes[way] = total;
        }
    }
    ::rmdir(folder);
    double cached[kWays] = {1e30, 1e30, 1e30, 1e30, 1e30};
    for (int round = 0; round < 3; ++round) {
        for (int way = 2; way < kWays; ++way) {
            double t = 0.0;
            for (const Sound& s : sounds)
                t += inCache(s, levels[way]);
            cached[way] = std::min(cached[way], t);
        }
    }
    std::printf("samples %.0f\n", samples);
    if (!quick) {
        std::printf("libsndfile_level0 ns_per_sample %.2f bytes %ld\n", 1e9 * times[0] / samples,
                    bytes[0]);
        std::printf("own ns_per_sample %.2f bytes %ld\n", 1e9 * times[1] / samples, bytes[1]);
    }
    for (int way = 2; way < kWays; ++way) {
        std::printf("own_in_memory level %d ns_per_sample %.2f bytes %ld\n",
                    ko_flacVectorLevel(levels[way]), 1e9 * times[way] / samples, bytes[way]);
    }
    for (int way = 2; way < kWays; ++way) {
        std::printf("own_in_cache level %d ns_per_sample %.2f\n", ko_flacVectorLevel(levels[way]),
                    1e9 * cached[way] / samples);
    }
    if (!quick) {
        std::printf("time_ratio %.3f size_ratio %.4f\n", times[1] / times[0],
                    static_cast<double>(bytes[1]) / static_cast<double>(bytes[0]));
    }
    return 0;
}
