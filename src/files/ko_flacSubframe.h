// One channel's subframe of a FLAC frame, written once for every
// instruction set. ko_flacwriter.cpp includes this file once per set,
// inside that set's namespace and target region, after defining there
//   kLevel      the set's vector level (pf_cpuVectorLevel's scale),
//   RiceChunk   with static void write(BitWriter*, const uint32_t* u,
//               unsigned p) writing the Rice codes of the kChunk values
//               from u with parameter p, and kChunk (0: no chunks, every
//               code written one by one),
// and, once for all sets, BitWriter. The sets differ only in speed: the
// same choices and so the same bytes in each.
// No include guard: each inclusion is a new instruction set, in its own
// namespace of ko_flacwriter.cpp's anonymous one.
// NOLINTBEGIN(misc-definitions-in-headers)

constexpr unsigned kMaxOrder = 4;
constexpr unsigned kMaxPartitionOrder = 8;

// The sums of |residual| of the fixed predictors of orders 0 to 4 over
// samples kMaxOrder to n - 1 of x (n > kMaxOrder, n <= kFlacBlockFrames).
inline void predictorSums(const int32_t* x, size_t n, uint64_t* sums) {
    // In 32 bits: an order-4 residual of 16-bit samples is at most 2^19
    // in magnitude, and a block holds fewer than 2^12 of them.
    uint32_t s0 = 0, s1 = 0, s2 = 0, s3 = 0, s4 = 0;
    for (size_t i = kMaxOrder; i < n; ++i) {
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
    sums[0] = s0;
    sums[1] = s1;
    sums[2] = s2;
    sums[3] = s3;
    sums[4] = s4;
}

inline uint32_t fold(int32_t e) {
    return (static_cast<uint32_t>(e) << 1) ^ static_cast<uint32_t>(e >> 31);
}

// The residuals of the fixed predictor of `order`, folded to unsigned
// (2e for e >= 0, -2e - 1 below), for samples order to n - 1, into u.
inline void foldedResiduals(const int32_t* x, size_t n, unsigned order, uint32_t* u) {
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
// (the quotients sum to at most sum / 2^p). p starts at the floor of
// log2(sum / count), found without a division: the largest p with
// count * 2^p <= sum.
inline unsigned riceParameter(uint64_t sum, uint64_t count, uint64_t* bits) {
    unsigned p = 0;
    if (count > 0 && sum > count) {
        const unsigned guess = static_cast<unsigned>(__builtin_clzll(count)) -
                               static_cast<unsigned>(__builtin_clzll(sum));
        p = guess - static_cast<unsigned>((count << guess) > sum);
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

struct Partitioning {
    unsigned order = 0;
    bool wideParameters = false;  // 5-bit parameters
    uint64_t bits = 0;            // an upper bound of the residual part's size
    unsigned parameters[1u << kMaxPartitionOrder] = {};
};

// The cheapest partition order for n - predictor folded residuals u of a
// block of n samples, and each partition's parameter.
inline void choosePartitions(const uint32_t* u, size_t n, unsigned predictor, Partitioning* best) {
    // The highest order whose partitions hold whole numbers of samples and
    // more than the predictor's warm-up.
    unsigned top = 0;
    while (top < kMaxPartitionOrder && (n & ((size_t{2} << top) - 1)) == 0 &&
           (n >> (top + 1)) > predictor)
        ++top;
    // Every sum in 32 bits: the predictor chosen has residuals of a smaller
    // sum of magnitudes than the samples themselves (below 2^27 a block),
    // and folding at most doubles them.
    alignas(64) uint32_t sums[1u << kMaxPartitionOrder];
    {
        const size_t parts = size_t{1} << top;
        const size_t length = n >> top;
        // The first partition holds length - predictor values.
        uint32_t s = 0;
        for (size_t i = 0; i < length - predictor; ++i)
            s += u[i];
        sums[0] = s;
        const uint32_t* at = u + length - predictor;
        for (size_t p = 1; p < parts; ++p, at += length) {
            uint32_t t = 0;
            for (size_t i = 0; i < length; ++i)
                t += at[i];
            sums[p] = t;
        }
    }
    best->bits = UINT64_MAX;
    for (unsigned order = top + 1; order-- > 0;) {
        const size_t parts = size_t{1} << order;
        const size_t length = n >> order;
        alignas(64) uint32_t params[1u << kMaxPartitionOrder];
        uint64_t first;
        params[0] = riceParameter(sums[0], length - predictor, &first);
        uint32_t bits = 0;
        uint32_t widest = params[0];
        // (The lanes' form only where there are lanes.)
        if (kLevel == 0 || (length & (length - 1)) != 0) {
            for (size_t p = 1; p < parts; ++p) {
                uint64_t partBits;
                params[p] = riceParameter(sums[p], length, &partBits);
                bits += static_cast<uint32_t>(partBits);
                widest = std::max(widest, params[p]);
            }
        }
        // Where the other partitions hold length = 2^shift values, their
        // parameters as riceParameter's, in lanes: floor(log2(sum /
        // length)) (or 0) is the count of j >= 1 with sum / 2^j >= length.
        const uint32_t len = static_cast<uint32_t>(length);
        const size_t powerParts = kLevel != 0 && (length & (length - 1)) == 0 ? parts : 1;
        for (size_t p = 1; p < powerParts; ++p) {
            const uint32_t sum = sums[p];
            uint32_t k = 0;
#pragma GCC unroll 30
            for (uint32_t j = 1; j <= 30; ++j)
                k += (sum >> j) >= len ? 1 : 0;
            // riceParameter's neighbour above is never smaller here: sum /
            // 2^k is below 2 length, so the quotients' bits it saves,
            // (sum >> k) - (sum >> (k + 1)), are at most the length it adds.
            params[p] = k;
            bits += len * (k + 1) + (sum >> k);
            widest = widest > k ? widest : k;
        }
        const bool wide = widest > 14;
        const uint64_t total = first + bits + parts * (wide ? 5 : 4) + 6;
        if (total < best->bits) {
            best->bits = total;
            best->order = order;
            best->wideParameters = wide;
            std::copy(params, params + parts, best->parameters);
        }
        // The sums of the order below.
        for (size_t p = 0; p < parts / 2; ++p)
            sums[p] = sums[2 * p] + sums[2 * p + 1];
    }
}

// Four codes a write where they fit in 56 bits together: their widths and
// words made apart from the writes, which form the one chain of dependent
// steps.
inline void writeRiceByFours(BitWriter* w, const uint32_t* u, size_t count, unsigned p) {
    const uint32_t low = (uint32_t{1} << p) - 1;
    const uint32_t stop = uint32_t{1} << p;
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

inline void writeRice(BitWriter* w, const uint32_t* u, size_t count, unsigned p) {
    if constexpr (RiceChunk::kChunk > 0) {
        // The first count % kChunk codes alone, then whole chunks.
        const size_t head = count % RiceChunk::kChunk;
        writeRiceByFours(w, u, head, p);
        for (size_t i = head; i < count; i += RiceChunk::kChunk)
            RiceChunk::write(w, u + i, p);
    } else {
        writeRiceByFours(w, u, count, p);
    }
}

// One channel's subframe of n samples x (as int32).
inline void writeSubframe(BitWriter* w, const int32_t* x, size_t n, uint32_t* u) {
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

// The channels' subframes of frames frames of interleaved samples.
inline void writeSubframes(BitWriter* writer, const int16_t* interleaved, size_t channels,
                           size_t frames) {
    // A copy whose address stays here, so that the stores of the bytes
    // (which could alias anything) leave it in registers.
    BitWriter local = *writer;
    BitWriter* w = &local;
    alignas(64) int32_t x[kFlacBlockFrames];
    alignas(64) uint32_t u[kFlacBlockFrames];
    for (size_t c = 0; c < channels; ++c) {
        if (channels == 1) {
            for (size_t i = 0; i < frames; ++i)
                x[i] = interleaved[i];
        } else {
            for (size_t i = 0; i < frames; ++i)
                x[i] = interleaved[i * channels + c];
        }
        writeSubframe(w, x, frames, u);
    }
    *writer = local;
}

// NOLINTEND(misc-definitions-in-headers)
