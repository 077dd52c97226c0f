#include "ko_flacwriter.h"

#include <algorithm>
#include <array>
#include <cstring>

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

// ---- One channel of one block -----------------------------------------------

constexpr unsigned kMaxOrder = 4;
constexpr unsigned kMaxPartitionOrder = 8;

// The sums of |residual| of the fixed predictors of orders 0 to 4 over
// samples kMaxOrder to n - 1 of x (n > kMaxOrder).
void predictorSums(const int32_t* x, size_t n, uint64_t* sums) {
    uint64_t total[kMaxOrder + 1] = {};
    // In 32 bits over stretches short enough not to overflow (an order-4
    // residual of 16-bit samples is below 2^20).
    constexpr size_t kStretch = 2048;
    for (size_t start = kMaxOrder; start < n; start += kStretch) {
        const size_t end = std::min(n, start + kStretch);
        uint32_t s0 = 0, s1 = 0, s2 = 0, s3 = 0, s4 = 0;
        for (size_t i = start; i < end; ++i) {
            const int32_t e0 = x[i];
            const int32_t e1 = e0 - x[i - 1];
            const int32_t e2 = e1 - (x[i - 1] - x[i - 2]);
            const int32_t e3 = e2 - (x[i - 1] - 2 * x[i - 2] + x[i - 3]);
            const int32_t e4 = e3 - (x[i - 1] - 3 * x[i - 2] + 3 * x[i - 3] - x[i - 4]);
            s0 += static_cast<uint32_t>(e0 < 0 ? -e0 : e0);
            s1 += static_cast<uint32_t>(e1 < 0 ? -e1 : e1);
            s2 += static_cast<uint32_t>(e2 < 0 ? -e2 : e2);
            s3 += static_cast<uint32_t>(e3 < 0 ? -e3 : e3);
            s4 += static_cast<uint32_t>(e4 < 0 ? -e4 : e4);
        }
        total[0] += s0;
        total[1] += s1;
        total[2] += s2;
        total[3] += s3;
        total[4] += s4;
    }
    std::memcpy(sums, total, sizeof total);
}

// The residuals of the fixed predictor of `order`, folded to unsigned
// (2e for e >= 0, -2e - 1 below), for samples order to n - 1, into u.
void foldedResiduals(const int32_t* x, size_t n, unsigned order, uint32_t* u) {
    auto fold = [](int32_t e) {
        return (static_cast<uint32_t>(e) << 1) ^ static_cast<uint32_t>(e >> 31);
    };
    switch (order) {
        case 0:
            for (size_t i = 0; i < n; ++i)
                u[i] = fold(x[i]);
            break;
        case 1:
            for (size_t i = 1; i < n; ++i)
                u[i - 1] = fold(x[i] - x[i - 1]);
            break;
        case 2:
            for (size_t i = 2; i < n; ++i)
                u[i - 2] = fold(x[i] - 2 * x[i - 1] + x[i - 2]);
            break;
        case 3:
            for (size_t i = 3; i < n; ++i)
                u[i - 3] = fold(x[i] - 3 * x[i - 1] + 3 * x[i - 2] - x[i - 3]);
            break;
        default:
            for (size_t i = 4; i < n; ++i)
                u[i - 4] = fold(x[i] - 4 * x[i - 1] + 6 * x[i - 2] - 4 * x[i - 3] + x[i - 4]);
            break;
    }
}

// The Rice parameter for count values of sum `sum` and an upper bound of
// the bits they take with it: count * (p + 1) + sum / 2^p bounds the codes
// (the quotients sum to at most sum / 2^p).
unsigned riceParameter(uint64_t sum, uint64_t count, uint64_t* bits) {
    unsigned p = 0;
    if (count > 0 && sum > count) {
        // About log2 of the mean.
        p = 63 - static_cast<unsigned>(__builtin_clzll(sum / count));
    }
    p = std::min(p, 30u);
    uint64_t best = count * (p + 1) + (sum >> p);
    // The neighbour above can be smaller.
    if (p < 30) {
        const uint64_t above = count * (p + 2) + (sum >> (p + 1));
        if (above < best) {
            best = above;
            ++p;
        }
    }
    *bits = best;
    return p;
}

void writeOneRice(BitWriter* w, uint32_t u, unsigned p) {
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

struct Partitioning {
    unsigned order = 0;
    bool wideParameters = false;  // 5-bit parameters
    uint64_t bits = 0;            // an upper bound of the residual part's size
    unsigned parameters[1u << kMaxPartitionOrder] = {};
};

// The cheapest partition order for n - predictor folded residuals u of a
// block of n samples, and each partition's parameter.
void choosePartitions(const uint32_t* u, size_t n, unsigned predictor, Partitioning* best) {
    // The highest order whose partitions hold whole numbers of samples and
    // more than the predictor's warm-up.
    unsigned top = 0;
    while (top < kMaxPartitionOrder && (n & ((size_t{2} << top) - 1)) == 0 &&
           (n >> (top + 1)) > predictor)
        ++top;
    uint64_t sums[1u << kMaxPartitionOrder];
    {
        const size_t parts = size_t{1} << top;
        const size_t length = n >> top;
        size_t i = 0;
        for (size_t p = 0; p < parts; ++p) {
            const size_t end = (p + 1) * length - predictor;
            uint64_t s = 0;
            for (; i < end; ++i)
                s += u[i];
            sums[p] = s;
        }
    }
    best->bits = UINT64_MAX;
    for (unsigned order = top + 1; order-- > 0;) {
        const size_t parts = size_t{1} << order;
        const size_t length = n >> order;
        unsigned params[1u << kMaxPartitionOrder];
        uint64_t bits = 0;
        bool wide = false;
        for (size_t p = 0; p < parts; ++p) {
            const uint64_t count = p == 0 ? length - predictor : length;
            uint64_t partBits;
            params[p] = riceParameter(sums[p], count, &partBits);
            wide = wide || params[p] > 14;
            bits += partBits;
        }
        bits += parts * (wide ? 5 : 4) + 6;
        if (bits < best->bits) {
            best->bits = bits;
            best->order = order;
            best->wideParameters = wide;
            std::copy(params, params + parts, best->parameters);
        }
        // The sums of the order below.
        for (size_t p = 0; p < parts / 2; ++p)
            sums[p] = sums[2 * p] + sums[2 * p + 1];
    }
}

void writeRice(BitWriter* w, const uint32_t* u, size_t count, unsigned p) {
    const uint32_t low = (uint32_t{1} << p) - 1;
    const uint32_t stop = uint32_t{1} << p;
    // Four codes a write where they fit in 56 bits together: their
    // widths and words made apart from the writes, which form the one
    // chain of dependent steps.
    size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        const uint32_t w0 = (u[i] >> p) + 1 + p;
        const uint32_t w1 = (u[i + 1] >> p) + 1 + p;
        const uint32_t w2 = (u[i + 2] >> p) + 1 + p;
        const uint32_t w3 = (u[i + 3] >> p) + 1 + p;
        const uint32_t total = w0 + w1 + w2 + w3;
        if (total <= 56) {
            uint64_t word = stop | (u[i] & low);
            word = (word << w1) | (stop | (u[i + 1] & low));
            word = (word << w2) | (stop | (u[i + 2] & low));
            word = (word << w3) | (stop | (u[i + 3] & low));
            w->put(word, total);
        } else {
            for (size_t j = i; j < i + 4; ++j)
                writeOneRice(w, u[j], p);
        }
    }
    for (; i < count; ++i)
        writeOneRice(w, u[i], p);
}

// One channel's subframe of n samples x (as int32).
void writeSubframe(BitWriter* w, const int32_t* x, size_t n, uint32_t* u) {
    int32_t differs = 0;
    for (size_t i = 1; i < n; ++i)
        differs |= x[i] ^ x[0];
    if (differs == 0) {
        w->put(0x00, 8);
        w->put(static_cast<uint32_t>(x[0]) & 0xFFFF, 16);
        return;
    }
    const uint64_t verbatimBits = 16 * static_cast<uint64_t>(n);
    unsigned order = 0;
    if (n > kMaxOrder) {
        uint64_t sums[kMaxOrder + 1];
        predictorSums(x, n, sums);
        for (unsigned o = 1; o <= kMaxOrder; ++o) {
            if (sums[o] < sums[order])
                order = o;
        }
    } else {
        order = 0;
    }
    foldedResiduals(x, n, order, u);
    Partitioning parts;
    choosePartitions(u, n, order, &parts);
    if (parts.bits + 16 * order >= verbatimBits) {
        w->put(0x02, 8);
        for (size_t i = 0; i < n; ++i)
            w->put(static_cast<uint32_t>(x[i]) & 0xFFFF, 16);
        return;
    }
    w->put(0x10 | (order << 1), 8);
    for (unsigned i = 0; i < order; ++i)
        w->put(static_cast<uint32_t>(x[i]) & 0xFFFF, 16);
    w->put(parts.wideParameters ? 1 : 0, 2);
    w->put(parts.order, 4);
    const size_t length = n >> parts.order;
    const uint32_t* at = u;
    for (size_t p = 0; p < (size_t{1} << parts.order); ++p) {
        const size_t count = p == 0 ? length - order : length;
        w->put(parts.parameters[p], parts.wideParameters ? 5 : 4);
        writeRice(w, at, count, parts.parameters[p]);
        at += count;
    }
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

// The vector loops of the subframes (inlined here) gain most from AVX2.
__attribute__((target_clones("avx2", "default"))) size_t ko_flacEncodeFrame(
    const int16_t* interleaved, size_t channels, size_t frames, uint64_t index, uint32_t rate,
    uint8_t* out) {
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

    alignas(64) int32_t x[kFlacBlockFrames];
    alignas(64) uint32_t u[kFlacBlockFrames];
    BitWriter w{p};
    for (size_t c = 0; c < channels; ++c) {
        for (size_t i = 0; i < frames; ++i)
            x[i] = interleaved[i * channels + c];
        writeSubframe(&w, x, frames, u);
    }
    p = w.finish();
    const uint16_t check = crc16(out, static_cast<size_t>(p - out));
    *p++ = static_cast<uint8_t>(check >> 8);
    *p++ = static_cast<uint8_t>(check);
    return static_cast<size_t>(p - out);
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
