// A FLAC encoder for 16-bit sounds of 1 to 8 channels, made for speed: every
// channel coded on its own, each block by the fixed predictor (orders 0 to 4)
// whose residuals have the smallest sum of magnitudes, in partitioned Rice
// codes, or as a constant or the samples themselves where that is smaller.
// Blocks of kFlacBlockFrames frames (the last may be shorter), numbered in
// order; the stream information records no MD5 signature (all zeros, which
// the format defines as unknown).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "pf_soundFile.h"

inline constexpr size_t kFlacBlockFrames = 4096;
inline constexpr size_t kFlacMaxChannels = 8;
// "fLaC" and the stream information block, the last metadata block.
inline constexpr size_t kFlacHeaderBytes = 42;

struct ko_FlacStreamInfo {
    uint32_t rate = 0;  // 1 to 655350 Hz
    uint32_t channels = 0;
    uint64_t frames = 0;  // in the whole stream
    // Of the frames encoded; 0 when unknown (no frame).
    uint32_t smallestFrameBytes = 0;
    uint32_t largestFrameBytes = 0;
};
// The stream's first kFlacHeaderBytes bytes into out.
void ko_flacHeader(const ko_FlacStreamInfo& info, uint8_t* out);

// The most bytes ko_flacEncodeFrame writes for frames frames of channels
// channels.
size_t ko_flacFrameBound(size_t channels, size_t frames);
// Encodes frames frames (1 to kFlacBlockFrames) of channels interleaved
// samples as the stream's frame number `index` (blocks before it all of
// kFlacBlockFrames frames) at rate Hz, into out (ko_flacFrameBound bytes at
// least). Returns the bytes written.
size_t ko_flacEncodeFrame(const int16_t* interleaved, size_t channels, size_t frames,
                          uint64_t index, uint32_t rate, uint8_t* out);
// The vector level frames are encoded at for a level asked for (on
// pf_cpuVectorLevel's scale: 0 plain, 2 AVX2, 3 AVX-512; below 0 the
// widest): never wider than this processor runs.
int ko_flacVectorLevel(int level);
// ko_flacEncodeFrame at ko_flacVectorLevel(level), for tests and
// benchmarks: every level writes the same bytes.
size_t ko_flacEncodeFrameAt(int level, const int16_t* interleaved, size_t channels, size_t frames,
                            uint64_t index, uint32_t rate, uint8_t* out);

// A FLAC file written a stretch at a time through the platform's new sound
// files (pf_soundCreateEncoded): whole blocks are encoded as they fill, the
// bytes written in large pieces, and the stream information written last.
struct ko_FlacFile {
    pf_SoundOutPtr file;
    size_t channels = 0;
    uint32_t rate = 0;
    uint64_t frames = 0;         // appended so far
    std::vector<int16_t> block;  // the frames of the block being filled
    size_t held = 0;             // frames in block
    std::vector<uint8_t> bytes;  // encoded, not yet written
    uint64_t encoded = 0;        // frames the bytes complete
    bool written = false;        // bytes have gone to the file (its header first)
    uint64_t index = 0;          // of the next block
    uint32_t smallestFrameBytes = 0;
    uint32_t largestFrameBytes = 0;
};
// Makes the file at path (a free name when direct) for channels channels
// (1 to kFlacMaxChannels) at rate Hz (1 to 655350). Its status; on failure
// the reason is kept for pf_soundReportFailure.
[[nodiscard]] int ko_flacOpen(const char* path, size_t channels, uint32_t rate, bool direct,
                              ko_FlacFile* flac);
// Appends frames interleaved frames. Its status; on failure the file is
// dropped (and the reason kept).
[[nodiscard]] int ko_flacAppend(ko_FlacFile* flac, const int16_t* interleaved, size_t frames);
// Encodes what is left, writes the stream information and completes the
// file (pf_soundFinish, which opens it again with libsndfile to check it).
// Its status; a stream of no frames fails, as libsndfile cannot open it.
[[nodiscard]] int ko_flacFinish(ko_FlacFile* flac);
