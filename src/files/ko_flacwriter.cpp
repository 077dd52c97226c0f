#include "ko_flacwriter.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <immintrin.h>

#include "pf_products.h"
#include "pf_vectorTarget.h"
#include "status.h"

namespace {

// ---- Checksums -------------------------------------------------------------

struct CrcTables {
    std::array<uint8_t, 256> crc8{};
    // crc16[j][b]: the CRC-16 of byte b followed by j zero bytes, for
    // eight bytes at a time.
    std::array<std::array<uint16_t, 256>, 8> crc16{};
};

constexpr CrcTables makeCrcTables() {
    CrcTables t;
    for (unsigned b = 0; b < 256; ++b) {
        unsigned c8 = b;
        unsigned c16 = b << 8;
        for (int i = 0; i < 8; ++i) {
            c8 = (c8 & 0x80) ? ((c8 << 1) ^ 0x07) : (c8 << 1);
            c16 = (c16 & 0x8000) ? ((c16 << 1) ^ 0x8005) : (c16 << 1);
        }
        t.crc8[b] = static_cast<uint8_t>(c8);
        t.crc16[0][b] = static_cast<uint16_t>(c16);
    }
    for (size_t j = 1; j < 8; ++j) {
        for (unsigned b = 0; b < 256; ++b) {
            const uint16_t prev = t.crc16[j - 1][b];
            t.crc16[j][b] = static_cast<uint16_t>((prev << 8) ^ t.crc16[0][prev >> 8]);
        }
    }
    return t;
}

constexpr CrcTables kCrc = makeCrcTables();

// x^8 + x^2 + x + 1, from 0, as the frame header's check.
uint8_t crc8(const uint8_t* p, size_t n) {
    uint8_t c = 0;
    for (size_t i = 0; i < n; ++i)
        c = kCrc.crc8[c ^ p[i]];
    return c;
}

// x^16 + x^15 + x^2 + 1, from 0, over the whole frame.
uint16_t crc16(const uint8_t* p, size_t n) {
    uint32_t c = 0;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const auto& t = kCrc.crc16;
        c = t[7][((c >> 8) ^ p[i]) & 0xFF] ^ t[6][(c ^ p[i + 1]) & 0xFF] ^ t[5][p[i + 2]] ^
            t[4][p[i + 3]] ^ t[3][p[i + 4]] ^ t[2][p[i + 5]] ^ t[1][p[i + 6]] ^ t[0][p[i + 7]];
    }
    for (; i < n; ++i)
        c = ((c << 8) ^ kCrc.crc16[0][((c >> 8) ^ p[i]) & 0xFF]) & 0xFFFF;
    return static_cast<uint16_t>(c);
}

// ---- Bits ------------------------------------------------------------------

// Most significant bit first, without branches: the pending bits sit at
// the top of the accumulator, which goes out as eight bytes after every
// call, of which the whole bytes count. At most 56 bits a call; the output
// needs 8 bytes of room past what it holds.
struct BitWriter {
    uint8_t* out;
    uint64_t acc = 0;
    unsigned pending = 0;  // fewer than 8 between calls

    void put(uint64_t value, unsigned width) {
        acc |= static_cast<uint64_t>(value) << (64 - pending - width);
        pending += width;
        const uint64_t big = __builtin_bswap64(acc);
        std::memcpy(out, &big, 8);
        const unsigned bytes = pending >> 3;
        out += bytes;
        acc <<= 8 * bytes;  // at most 56: pending stays below 64
        pending &= 7;
    }
    void zeros(uint64_t count) {
        for (; count > 32; count -= 32)
            put(0, 32);
        put(0, static_cast<unsigned>(count));
    }
    // Pads with zeros to a whole byte and writes what is pending.
    uint8_t* finish() {
        if (pending > 0) {
            *out++ = static_cast<uint8_t>(acc >> 56);
            pending = 0;
            acc = 0;
        }
        return out;
    }
};

// A code of the folded value u with Rice parameter p.
inline void writeOneRice(BitWriter* w, uint32_t u, unsigned p) {
    const uint32_t q = u >> p;
    const uint32_t low = u & ((uint32_t{1} << p) - 1);
    if (q + 1 + p <= 56) {
        w->put((uint64_t{1} << p) | low, q + 1 + p);
    } else {
        w->zeros(q);
        w->put(1, 1);
        w->put(low, p);
    }
}

// ---- One channel of one block, per instruction set ---------------------

// The vector sets' intrinsics are chosen at run time, beside a plain set.
// NOLINTBEGIN(portability-simd-intrinsics)
// Sixteen Rice codes of one parameter made at once in vector lanes and
// joined pairwise into words (the first code in the high bits), then
// written as the fewest words of at most 56 bits: one for all sixteen,
// two of eight, four of four, eight of two, or one by one.
// (GCC 12's own AVX-512 headers start some vectors undefined on purpose,
// which its uninitialised-use warning takes for a fault.)
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
PF_TARGET_PUSH("avx512f,avx512bw,avx512vl,avx512dq,avx512cd,avx2,bmi2")
namespace avx512 {
constexpr int kLevel = 3;
struct RiceChunk {
    static constexpr size_t kChunk = 16;
    static void write(BitWriter* w, const uint32_t* u, unsigned p) {
        const __m512i v = _mm512_loadu_si512(u);
        const __m128i shift = _mm_cvtsi32_si128(static_cast<int>(p));
        const __m512i quotient = _mm512_srl_epi32(v, shift);
        const __m512i code =
            _mm512_or_si512(_mm512_and_si512(v, _mm512_set1_epi32(static_cast<int>((1u << p) - 1))),
                            _mm512_set1_epi32(static_cast<int>(1u << p)));
        // Pairs: in each 64-bit lane the first code is the low half.
        // Widths q + p + 1 in 64-bit lanes (the vector operators add those).
        const __m512i low32 = _mm512_set1_epi64(0xFFFFFFFF);
        const __m512i stopBits = _mm512_set1_epi64(p + 1);
        const __m512i secondWidth = _mm512_srli_epi64(quotient, 32) + stopBits;
        const __m512i pair =
            _mm512_or_si512(_mm512_sllv_epi64(_mm512_and_si512(code, low32), secondWidth),
                            _mm512_srli_epi64(code, 32));
        const __m512i pairWidth = _mm512_and_si512(quotient, low32) + stopBits + secondWidth;
        // Fours: the even pairs to the low half, the odd ones to the high.
        const __m512i split = _mm512_set_epi64(7, 5, 3, 1, 6, 4, 2, 0);
        const __m512i pp = _mm512_permutexvar_epi64(split, pair);
        const __m512i pw = _mm512_permutexvar_epi64(split, pairWidth);
        const __m256i fourSecondWidth = _mm512_extracti64x4_epi64(pw, 1);
        const __m256i four =
            _mm256_or_si256(_mm256_sllv_epi64(_mm512_castsi512_si256(pp), fourSecondWidth),
                            _mm512_extracti64x4_epi64(pp, 1));
        const __m256i fourWidth = _mm512_castsi512_si256(pw) + fourSecondWidth;
        // Eights.
        const __m256i fp = _mm256_permute4x64_epi64(four, 0xD8);
        const __m256i fw = _mm256_permute4x64_epi64(fourWidth, 0xD8);
        const __m128i eightSecondWidth = _mm256_extracti128_si256(fw, 1);
        const __m128i eight =
            _mm_or_si128(_mm_sllv_epi64(_mm256_castsi256_si128(fp), eightSecondWidth),
                         _mm256_extracti128_si256(fp, 1));
        const __m128i eightWidth = _mm256_castsi256_si128(fw) + eightSecondWidth;
        const uint64_t e0 = static_cast<uint64_t>(_mm_cvtsi128_si64(eight));
        const uint64_t e1 = static_cast<uint64_t>(_mm_extract_epi64(eight, 1));
        const uint64_t n0 = static_cast<uint64_t>(_mm_cvtsi128_si64(eightWidth));
        const uint64_t n1 = static_cast<uint64_t>(_mm_extract_epi64(eightWidth, 1));
        if (n0 + n1 <= 56) {
            w->put((e0 << n1) | e1, static_cast<unsigned>(n0 + n1));
        } else if (n0 <= 56 && n1 <= 56) {
            w->put(e0, static_cast<unsigned>(n0));
            w->put(e1, static_cast<unsigned>(n1));
        } else if (_mm256_cmpgt_epu64_mask(fourWidth, _mm256_set1_epi64x(56)) == 0) {
            alignas(32) uint64_t words[4], widths[4];
            _mm256_store_si256(reinterpret_cast<__m256i*>(words), four);
            _mm256_store_si256(reinterpret_cast<__m256i*>(widths), fourWidth);
            for (int i = 0; i < 4; ++i)
                w->put(words[i], static_cast<unsigned>(widths[i]));
        } else if (_mm512_cmpgt_epu64_mask(pairWidth, _mm512_set1_epi64(56)) == 0) {
            alignas(64) uint64_t words[8], widths[8];
            _mm512_store_si512(words, pair);
            _mm512_store_si512(widths, pairWidth);
            for (int i = 0; i < 8; ++i)
                w->put(words[i], static_cast<unsigned>(widths[i]));
        } else {
            for (size_t i = 0; i < kChunk; ++i)
                writeOneRice(w, u[i], p);
        }
    }
};
#include "ko_flacSubframe.h"
}  // namespace avx512
PF_TARGET_POP()
#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// Eight codes at once, as above: one word, two of four, four of two, or
// one by one.
PF_TARGET_PUSH("avx2,bmi2")
namespace avx2 {
constexpr int kLevel = 2;
struct RiceChunk {
    static constexpr size_t kChunk = 8;
    static void write(BitWriter* w, const uint32_t* u, unsigned p) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(u));
        const __m128i shift = _mm_cvtsi32_si128(static_cast<int>(p));
        const __m256i quotient = _mm256_srl_epi32(v, shift);
        const __m256i code =
            _mm256_or_si256(_mm256_and_si256(v, _mm256_set1_epi32(static_cast<int>((1u << p) - 1))),
                            _mm256_set1_epi32(static_cast<int>(1u << p)));
        const __m256i low32 = _mm256_set1_epi64x(0xFFFFFFFF);
        const __m256i stopBits = _mm256_set1_epi64x(p + 1);
        const __m256i secondWidth = _mm256_srli_epi64(quotient, 32) + stopBits;
        const __m256i pair =
            _mm256_or_si256(_mm256_sllv_epi64(_mm256_and_si256(code, low32), secondWidth),
                            _mm256_srli_epi64(code, 32));
        const __m256i pairWidth = _mm256_and_si256(quotient, low32) + stopBits + secondWidth;
        const __m256i pp = _mm256_permute4x64_epi64(pair, 0xD8);
        const __m256i pw = _mm256_permute4x64_epi64(pairWidth, 0xD8);
        const __m128i fourSecondWidth = _mm256_extracti128_si256(pw, 1);
        const __m128i four =
            _mm_or_si128(_mm_sllv_epi64(_mm256_castsi256_si128(pp), fourSecondWidth),
                         _mm256_extracti128_si256(pp, 1));
        const __m128i fourWidth = _mm256_castsi256_si128(pw) + fourSecondWidth;
        const uint64_t f0 = static_cast<uint64_t>(_mm_cvtsi128_si64(four));
        const uint64_t f1 = static_cast<uint64_t>(_mm_extract_epi64(four, 1));
        const uint64_t n0 = static_cast<uint64_t>(_mm_cvtsi128_si64(fourWidth));
        const uint64_t n1 = static_cast<uint64_t>(_mm_extract_epi64(fourWidth, 1));
        if (n0 + n1 <= 56) {
            w->put((f0 << n1) | f1, static_cast<unsigned>(n0 + n1));
        } else if (n0 <= 56 && n1 <= 56) {
            w->put(f0, static_cast<unsigned>(n0));
            w->put(f1, static_cast<unsigned>(n1));
        } else {
            alignas(32) uint64_t words[4], widths[4];
            _mm256_store_si256(reinterpret_cast<__m256i*>(words), pair);
            _mm256_store_si256(reinterpret_cast<__m256i*>(widths), pairWidth);
            if (widths[0] <= 56 && widths[1] <= 56 && widths[2] <= 56 && widths[3] <= 56) {
                for (int i = 0; i < 4; ++i)
                    w->put(words[i], static_cast<unsigned>(widths[i]));
            } else {
                for (size_t i = 0; i < kChunk; ++i)
                    writeOneRice(w, u[i], p);
            }
        }
    }
};
#include "ko_flacSubframe.h"  // NOLINT(readability-duplicate-include): per set
}  // namespace avx2
PF_TARGET_POP()

// NOLINTEND(portability-simd-intrinsics)

// Any processor.
namespace plain {
constexpr int kLevel = 0;
struct RiceChunk {
    static constexpr size_t kChunk = 0;
    static void write(BitWriter*, const uint32_t*, unsigned) {}
};
#include "ko_flacSubframe.h"  // NOLINT(readability-duplicate-include): per set
}  // namespace plain

using SubframesFn = void (*)(BitWriter*, const int16_t*, size_t, size_t);

// The widest set this processor runs (the vector sets also use BMI2's
// shifts, the AVX-512 one its leading-zero counts).
int widestLevel() {
    static const int widest = [] {
        __builtin_cpu_init();
        int level = pf_cpuVectorLevel();
        if (level >= 3 && !__builtin_cpu_supports("avx512cd"))
            level = 2;
        return __builtin_cpu_supports("bmi2") ? level : 0;
    }();
    return widest;
}

unsigned rateCode(uint32_t rate) {
    switch (rate) {
        case 88200:
            return 1;
        case 176400:
            return 2;
        case 192000:
            return 3;
        case 8000:
            return 4;
        case 16000:
            return 5;
        case 22050:
            return 6;
        case 24000:
            return 7;
        case 32000:
            return 8;
        case 44100:
            return 9;
        case 48000:
            return 10;
        case 96000:
            return 11;
        default:
            return 0;  // the stream information's
    }
}

// The frame number in the format's UTF-8-like code (up to 36 bits).
uint8_t* putFrameNumber(uint8_t* p, uint64_t v) {
    if (v < 0x80) {
        *p++ = static_cast<uint8_t>(v);
        return p;
    }
    unsigned extra = 1;
    while (extra < 6 && v >= (uint64_t{1} << (5 * extra + 6)))
        ++extra;
    const uint8_t lead = static_cast<uint8_t>(0xFF00 >> (extra + 1));
    *p++ = static_cast<uint8_t>(lead | (v >> (6 * extra)));
    for (unsigned i = extra; i-- > 0;)
        *p++ = static_cast<uint8_t>(0x80 | ((v >> (6 * i)) & 0x3F));
    return p;
}

}  // namespace

void ko_flacHeader(const ko_FlacStreamInfo& info, uint8_t* out) {
    std::memset(out, 0, kFlacHeaderBytes);
    constexpr uint8_t kMarker[4] = {'f', 'L', 'a', 'C'};
    std::memcpy(out, kMarker, sizeof kMarker);
    out[4] = 0x80;  // the last metadata block; type 0, the stream information
    out[7] = 34;
    uint8_t* s = out + 8;
    const uint32_t block = static_cast<uint32_t>(kFlacBlockFrames);
    s[0] = static_cast<uint8_t>(block >> 8);
    s[1] = static_cast<uint8_t>(block);
    s[2] = static_cast<uint8_t>(block >> 8);
    s[3] = static_cast<uint8_t>(block);
    const uint32_t smallest = info.smallestFrameBytes;
    const uint32_t largest = info.largestFrameBytes;
    s[4] = static_cast<uint8_t>(smallest >> 16);
    s[5] = static_cast<uint8_t>(smallest >> 8);
    s[6] = static_cast<uint8_t>(smallest);
    s[7] = static_cast<uint8_t>(largest >> 16);
    s[8] = static_cast<uint8_t>(largest >> 8);
    s[9] = static_cast<uint8_t>(largest);
    // rate (20 bits), channels - 1 (3), bits - 1 (5), frames (36).
    const uint64_t packed = (uint64_t{info.rate & 0xFFFFF} << 44) |
                            (uint64_t{(info.channels - 1) & 7} << 41) | (uint64_t{15} << 36) |
                            (info.frames & 0xFFFFFFFFFull);
    for (int i = 0; i < 8; ++i)
        s[10 + i] = static_cast<uint8_t>(packed >> (56 - 8 * i));
    // s[18..33]: the MD5 signature, unknown.
}

size_t ko_flacFrameBound(size_t channels, size_t frames) {
    // Header 16 bytes at most, each subframe no larger than its verbatim
    // form (a byte of header, two per sample) and a byte of padding, the
    // footer, and the bit writer's 8 bytes of room.
    return 16 + channels * (2 * frames + 2) + 2 + 8;
}

int ko_flacVectorLevel(int level) {
    const int widest = widestLevel();
    const int use = level < 0 ? widest : std::min(level, widest);
    return use >= 3 ? 3 : use >= 2 ? 2 : 0;
}

size_t ko_flacEncodeFrameAt(int level, const int16_t* interleaved, size_t channels, size_t frames,
                            uint64_t index, uint32_t rate, uint8_t* out) {
    uint8_t* p = out;
    *p++ = 0xFF;
    *p++ = 0xF8;             // fixed block size
    unsigned sizeCode = 12;  // 4096
    if (frames != 4096)
        sizeCode = frames <= 256 ? 6 : 7;
    *p++ = static_cast<uint8_t>(sizeCode << 4 | rateCode(rate));
    *p++ = static_cast<uint8_t>((channels - 1) << 4 | 4 << 1);  // independent, 16 bits
    p = putFrameNumber(p, index);
    if (sizeCode == 6) {
        *p++ = static_cast<uint8_t>(frames - 1);
    } else if (sizeCode == 7) {
        *p++ = static_cast<uint8_t>((frames - 1) >> 8);
        *p++ = static_cast<uint8_t>(frames - 1);
    }
    *p = crc8(out, static_cast<size_t>(p - out));
    ++p;

    BitWriter w{p};
    const int use = ko_flacVectorLevel(level);
    const SubframesFn subframes = use == 3   ? avx512::writeSubframes
                                  : use == 2 ? avx2::writeSubframes
                                             : plain::writeSubframes;
    subframes(&w, interleaved, channels, frames);
    p = w.finish();
    const uint16_t check = crc16(out, static_cast<size_t>(p - out));
    *p++ = static_cast<uint8_t>(check >> 8);
    *p++ = static_cast<uint8_t>(check);
    return static_cast<size_t>(p - out);
}

size_t ko_flacEncodeFrame(const int16_t* interleaved, size_t channels, size_t frames,
                          uint64_t index, uint32_t rate, uint8_t* out) {
    return ko_flacEncodeFrameAt(-1, interleaved, channels, frames, index, rate, out);
}

// ---- The file --------------------------------------------------------------

namespace {

// Encoded bytes gathered before a write.
constexpr size_t kWriteBytes = size_t{1} << 18;

// The pending bytes written; they complete `encoded` frames.
bool writePending(ko_FlacFile* flac) {
    const bool ok = pf_soundWriteEncoded(flac->file.get(), flac->bytes.data(), flac->bytes.size(),
                                         flac->encoded);
    flac->bytes.clear();
    flac->encoded = 0;
    flac->written = true;
    return ok;
}

// frames frames of samples (interleaved) encoded as the next block onto the
// pending bytes.
void encodeBlock(ko_FlacFile* flac, const int16_t* samples, size_t frames) {
    const size_t at = flac->bytes.size();
    flac->bytes.resize(at + ko_flacFrameBound(flac->channels, frames));
    const size_t size = ko_flacEncodeFrame(samples, flac->channels, frames, flac->index, flac->rate,
                                           flac->bytes.data() + at);
    flac->bytes.resize(at + size);
    const uint32_t s = static_cast<uint32_t>(size);
    flac->smallestFrameBytes = flac->index == 0 ? s : std::min(flac->smallestFrameBytes, s);
    flac->largestFrameBytes = std::max(flac->largestFrameBytes, s);
    ++flac->index;
    flac->encoded += frames;
}

}  // namespace

int ko_flacOpen(const char* path, size_t channels, uint32_t rate, bool direct, ko_FlacFile* flac) {
    flac->file.reset();
    if (channels < 1 || channels > kFlacMaxChannels || rate < 1 || rate > 655350)
        return kStatusFailure;
    AudioStreamBasicDescription d{};
    d.mSampleRate = rate;
    d.mChannelsPerFrame = static_cast<uint32_t>(channels);
    d.mBitsPerChannel = 16;
    d.mBytesPerFrame = static_cast<uint32_t>(2 * channels);
    d.mBytesPerPacket = d.mBytesPerFrame;
    pf_NewSound how;
    how.direct = direct;
    flac->file = pf_soundCreateEncoded(path, d, pf_SoundContainer::flac, how);
    if (!flac->file)
        return kStatusFailure;
    flac->channels = channels;
    flac->rate = rate;
    flac->frames = 0;
    flac->held = 0;
    flac->encoded = 0;
    flac->written = false;
    flac->index = 0;
    flac->smallestFrameBytes = 0;
    flac->largestFrameBytes = 0;
    flac->block.resize(kFlacBlockFrames * channels);
    flac->bytes.clear();
    flac->bytes.reserve(kWriteBytes + ko_flacFrameBound(channels, kFlacBlockFrames));
    // The stream information is written again once the stream is known.
    flac->bytes.resize(kFlacHeaderBytes);
    ko_FlacStreamInfo info;
    info.rate = rate;
    info.channels = static_cast<uint32_t>(channels);
    ko_flacHeader(info, flac->bytes.data());
    return kStatusOk;
}

int ko_flacAppend(ko_FlacFile* flac, const int16_t* interleaved, size_t frames) {
    if (!flac->file)
        return kStatusFailure;
    const size_t c = flac->channels;
    while (frames > 0) {
        const size_t take = std::min(frames, kFlacBlockFrames - flac->held);
        if (take == kFlacBlockFrames) {
            encodeBlock(flac, interleaved, take);  // straight from the caller's samples
        } else {
            std::memcpy(flac->block.data() + flac->held * c, interleaved,
                        take * c * sizeof(int16_t));
            flac->held += take;
            if (flac->held == kFlacBlockFrames) {
                encodeBlock(flac, flac->block.data(), kFlacBlockFrames);
                flac->held = 0;
            }
        }
        interleaved += take * c;
        frames -= take;
        flac->frames += take;
        if (flac->bytes.size() >= kWriteBytes && !writePending(flac)) {
            flac->file.reset();
            return kStatusFailure;
        }
    }
    return kStatusOk;
}

int ko_flacFinish(ko_FlacFile* flac) {
    if (!flac->file)
        return kStatusFailure;
    if (flac->held > 0) {
        encodeBlock(flac, flac->block.data(), flac->held);
        flac->held = 0;
    }
    ko_FlacStreamInfo info;
    info.rate = flac->rate;
    info.channels = static_cast<uint32_t>(flac->channels);
    info.frames = flac->frames;
    info.smallestFrameBytes = flac->smallestFrameBytes;
    info.largestFrameBytes = flac->largestFrameBytes;
    uint8_t header[kFlacHeaderBytes];
    ko_flacHeader(info, header);
    // A stream shorter than a block is written whole, its header included.
    const bool headerPending = !flac->written;
    if (headerPending)
        std::memcpy(flac->bytes.data(), header, kFlacHeaderBytes);
    bool ok = writePending(flac);
    if (ok && !headerPending)
        ok = pf_soundRewriteEncoded(flac->file.get(), 0, header, kFlacHeaderBytes);
    if (!ok) {
        flac->file.reset();
        return kStatusFailure;
    }
    return pf_soundFinish(flac->file) ? kStatusOk : kStatusFailure;
}
