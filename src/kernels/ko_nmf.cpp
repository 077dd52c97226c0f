// Non-negative matrix factorisation with multiplicative updates, and the
// ordering of components by activation energy.
#include "ko_nmf.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <immintrin.h>

#include "pf_products.h"
#include "pf_threads.h"
#include "pf_vdsp.h"
#include "pf_vectorTarget.h"

namespace {

constexpr double kEps = kNMFEpsilon;

size_t countOf(int a, int b) {
    if (a <= 0 || b <= 0)
        return 0;
    return static_cast<size_t>(a) * static_cast<size_t>(b);
}

}  // namespace

void ko_orderByHRowEnergy(int numBins, int numFrames, int k, double* W, double* H) {
    std::vector<double> orderedW(countOf(numBins, k));
    std::vector<double> orderedH(countOf(k, numFrames));
    ko_sortByHRowEnergy(W, H, numBins, numFrames, k, orderedW.data(), orderedH.data());
    vDSP_mmovD(orderedW.data(), W, static_cast<pf_Length>(k), static_cast<pf_Length>(numBins),
               static_cast<pf_Length>(k), static_cast<pf_Length>(k));
    vDSP_mmovD(orderedH.data(), H, static_cast<pf_Length>(numFrames), static_cast<pf_Length>(k),
               static_cast<pf_Length>(numFrames), static_cast<pf_Length>(numFrames));
}

namespace {

// The cache lines of a window of V, asked for one at a time (into the
// second-level cache) while the window before it is worked on: one core
// cannot stream V as fast as the tiles use it unless the next window is on
// its way early.
struct Prefetches {
    const char* at = nullptr;
    size_t ld = 0;  // bytes between rows
    size_t rows = 0;
    size_t lines = 0;  // per row
    size_t row = 0, line = 0, calls = 0;

    // One line every other step of a kernel's inner loop, spread over the
    // model and the numerator of a tile: asked all at once, they would
    // queue behind each other.
    void next() {
        if (row == rows || (++calls & 1) != 0)
            return;
        __builtin_prefetch(at + row * ld + line * 64, 0, 2);
        if (++line == lines) {
            line = 0;
            ++row;
        }
    }
};

// Divisions still to make: D = V / D over a window of rows x cols values
// (V's rows of ldv, D's of ldd), from (row, col) on.
struct Quotients {
    const double* V = nullptr;
    size_t ldv = 0;
    double* D = nullptr;
    size_t ldd = 0;
    size_t rows = 0, cols = 0;
    size_t row = 0, col = 0;
};

// One instruction set's tile kernels (ko_nmfTiles.h) and the vector level
// they run at, both from the set's own namespace.
struct TileKernels {
    int level;
    void (*model)(const double* W, size_t K, size_t nb, const double* H, size_t ldh, size_t nf,
                  double* D, size_t ldd, Quotients& q, Prefetches& ahead);
    void (*divide)(Quotients& q);
    void (*numerH)(const double* W, size_t K, size_t nb, const double* R, size_t ldr, size_t nf,
                   double* num, size_t ldn, bool first, Quotients& q, Prefetches& ahead);
    void (*numerW)(const double* R, size_t ldr, size_t nb, size_t nf, const double* Ht, size_t ldh,
                   size_t lanes, double* num, size_t ldn, bool first, Quotients& q,
                   Prefetches& ahead);
};

// The tile kernels once per instruction set (ko_nmfTiles.h). Each set's
// register blocks fill its registers: 32 vector registers for AVX-512, 16
// for AVX2. Only the speed differs between them, never a bit.
PF_TARGET_PUSH("avx512f,avx2,fma")
namespace avx512 {
struct Vec {
    using T = __m512d;
    static constexpr size_t N = 8;
    static T zero() { return _mm512_setzero_pd(); }
    static T load(const double* p) { return _mm512_loadu_pd(p); }
    static void store(double* p, T x) { _mm512_storeu_pd(p, x); }
    static T set1(double x) { return _mm512_set1_pd(x); }
    static T fma(T a, T b, T c) { return _mm512_fmadd_pd(a, b, c); }
    static T add(T a, T b) { return a + b; }
    static T div(T a, T b) { return _mm512_div_pd(a, b); }
};
#include "ko_nmfLane.h"
template <int L>
struct Part : Vec {
    static constexpr __mmask8 kMask = static_cast<__mmask8>((1u << L) - 1);
    static T load(const double* p) { return _mm512_maskz_loadu_pd(kMask, p); }
    static void store(double* p, T x) { _mm512_mask_storeu_pd(p, kMask, x); }
};
template <class F>
void withPart(size_t n, F&& f) {
    switch (n) {
        case 1:
            return f(Part<1>{});
        case 2:
            return f(Part<2>{});
        case 3:
            return f(Part<3>{});
        case 4:
            return f(Part<4>{});
        case 5:
            return f(Part<5>{});
        case 6:
            return f(Part<6>{});
        case 7:
            return f(Part<7>{});
        default:
            return;
    }
}
constexpr int kLevel = 3;
constexpr int kModelBins = 6, kGroup = 4, kNumerComps = 4, kNumerWBins = 6, kNumerWVecs = 4;
constexpr bool kRatioInModel = true;
#include "ko_nmfTiles.h"
}  // namespace avx512
PF_TARGET_POP()

PF_TARGET_PUSH("avx2,fma")
namespace avx2 {
struct Vec {
    using T = __m256d;
    static constexpr size_t N = 4;
    static T zero() { return _mm256_setzero_pd(); }
    static T load(const double* p) { return _mm256_loadu_pd(p); }
    static void store(double* p, T x) { _mm256_storeu_pd(p, x); }
    static T set1(double x) { return _mm256_set1_pd(x); }
    static T fma(T a, T b, T c) { return _mm256_fmadd_pd(a, b, c); }
    static T add(T a, T b) { return a + b; }
    static T div(T a, T b) { return _mm256_div_pd(a, b); }
};
#include "ko_nmfLane.h"  // NOLINT(readability-duplicate-include): per set
template <int L>
struct Part : Vec {
    static __m256i mask() {
        return _mm256_set_epi64x(L > 3 ? -1 : 0, L > 2 ? -1 : 0, L > 1 ? -1 : 0, -1);
    }
    static T load(const double* p) { return _mm256_maskload_pd(p, mask()); }
    static void store(double* p, T x) { _mm256_maskstore_pd(p, mask(), x); }
};
template <class F>
void withPart(size_t n, F&& f) {
    switch (n) {
        case 1:
            return f(Part<1>{});
        case 2:
            return f(Part<2>{});
        case 3:
            return f(Part<3>{});
        default:
            return;
    }
}
constexpr int kLevel = 2;
constexpr int kModelBins = 3, kGroup = 4, kNumerComps = 3, kNumerWBins = 3, kNumerWVecs = 4;
constexpr bool kRatioInModel = true;
#include "ko_nmfTiles.h"  // NOLINT(readability-duplicate-include): the next set
}  // namespace avx2
PF_TARGET_POP()

// Any processor: one lane at a time, the fused multiply-add from the C
// library where the processor has none (slow, but the same bits).
namespace generic {
#include "ko_nmfLane.h"  // NOLINT(readability-duplicate-include): per set
using Vec = Lane;
template <class F>
void withPart(size_t, F&&) {}
constexpr int kLevel = 0;
constexpr int kModelBins = 4, kGroup = 4, kNumerComps = 4, kNumerWBins = 4, kNumerWVecs = 4;
constexpr bool kRatioInModel = true;
#include "ko_nmfTiles.h"  // NOLINT(readability-duplicate-include): the next set
}  // namespace generic

// The kernels for a vector level (pf_cpuVectorLevel's scale; below 0: the
// widest this processor runs), never wider than the processor runs.
const TileKernels& kernelsFor(int level) {
    const int use = ko_nmfVectorLevel(level);
    return use == 3 ? avx512::kTiles : use == 2 ? avx2::kTiles : generic::kTiles;
}

// Components rounded up to whole vectors of every set: the row length of
// H transposed, whose lanes past k stay zero.
size_t lanesOf(size_t K) {
    return (K + 7) / 8 * 8;
}

// A window of V: rows x cols values, row stride ld.
struct VWindow {
    const double* at;
    size_t ld;
    size_t rows;
    size_t cols;
};

Prefetches prefetchesOf(const VWindow& w) {
    if (w.at == nullptr || w.rows == 0 || w.cols == 0)
        return Prefetches{};
    // Lines a row's first and last value touch, whatever its alignment.
    const uintptr_t first = reinterpret_cast<uintptr_t>(w.at) / 64;
    const uintptr_t last = reinterpret_cast<uintptr_t>(w.at + w.cols - 1) / 64;
    return Prefetches{reinterpret_cast<const char*>(first * 64), w.ld * sizeof(double), w.rows,
                      static_cast<size_t>(last - first + 1)};
}

struct Problem {
    const double* V;
    size_t B;
    size_t T;
    size_t K;
    double* W;
    double* H;
    size_t frameBlock;  // 0: V row-major; else V in blocks of this many frames
    size_t group;       // frames of each group of W's numerator (ko_nmfNumeratorGroup)

    // The window of V over bins [b0, b0 + rows) and frames [t0, t0 + cols);
    // with frame blocks the frames must lie in one block.
    VWindow window(size_t b0, size_t rows, size_t t0, size_t cols) const {
        if (frameBlock == 0)
            return VWindow{V + b0 * T + t0, T, rows, cols};
        const size_t first = t0 / frameBlock * frameBlock;
        const size_t width = std::min(frameBlock, T - first);
        return VWindow{V + first * B + b0 * width + (t0 - first), width, rows, cols};
    }
    // Frames from t0 up to the end of t0's block (or end, whichever first).
    size_t runFrom(size_t t0, size_t end) const {
        if (frameBlock == 0)
            return end - t0;
        return std::min(end, (t0 / frameBlock + 1) * frameBlock) - t0;
    }
    // The first frame past t0's numerator group.
    size_t groupEnd(size_t t0) const { return std::min(T, (t0 / group + 1) * group); }
    size_t groups() const { return (T + group - 1) / group; }
};

// acc += num over n values, or acc = num for the first group: the groups'
// numerator sums added in group order.
void addGroupSums(double* acc, const double* num, size_t n, bool first) {
    if (first) {
        std::copy_n(num, n, acc);
        return;
    }
    for (size_t i = 0; i < n; ++i)
        acc[i] = acc[i] + num[i];
}

// n in chunks of `size` (the last one shorter).
struct Chunks {
    size_t n;
    size_t size;
    size_t count;
    size_t begin(size_t i) const { return i * size; }
    size_t width(size_t i) const { return std::min(size, n - begin(i)); }
    size_t widest() const { return std::min(size, n); }
};

Chunks chunksOf(size_t n, size_t size) {
    size = std::max<size_t>(size, 1);
    return Chunks{n, size, std::max<size_t>((n + size - 1) / size, 1)};
}

// The denominators (model plus eps) of bin chunk `chunk` over frames t0 ..
// t0 + tb - 1 into D (rows of tb), a run of frames within one block of V at
// a time, each asking for the next run's window (the last for the next
// chunk's). Returns the divisions still to make for the ratio: those of
// the last run (the others are made at once).
Quotients hModel(const Problem& p, const TileKernels& kern, size_t t0, size_t tb,
                 const Chunks& bins, size_t chunk, double* D, Prefetches& ahead) {
    const size_t b0 = bins.begin(chunk), bb = bins.width(chunk);
    Quotients q;
    for (size_t r0 = t0; r0 < t0 + tb;) {
        const size_t run = p.runFrom(r0, t0 + tb);
        const VWindow v = p.window(b0, bb, r0, run);
        const size_t next0 = r0 + run;
        VWindow after{nullptr, 0, 0, 0};
        if (next0 < t0 + tb)
            after = p.window(b0, bb, next0, p.runFrom(next0, t0 + tb));
        else if (chunk + 1 < bins.count)
            after =
                p.window(bins.begin(chunk + 1), bins.width(chunk + 1), t0, p.runFrom(t0, t0 + tb));
        ahead = prefetchesOf(after);
        Quotients mine{v.at, v.ld, D + (r0 - t0), tb, bb, run};
        kern.model(p.W + b0 * p.K, p.K, bb, p.H + r0, p.T, run, D + (r0 - t0), tb, mine, ahead);
        kern.divide(q);
        q = mine;
        r0 = next0;
    }
    return q;
}

// Continues the numerator W^T R of frames t0 .. t0 + tb - 1 (K rows of tb in
// num) over chunk `chunk`'s bins (the first chunk starts it), making the
// divisions q holds along the way.
void hNumerator(const Problem& p, const TileKernels& kern, size_t tb, const Chunks& bins,
                size_t chunk, const double* R, double* num, Quotients& q, Prefetches& ahead) {
    const size_t b0 = bins.begin(chunk), bb = bins.width(chunk);
    kern.numerH(p.W + b0 * p.K, p.K, bb, R, tb, tb, num, tb, chunk == 0, q, ahead);
}

// H(:, t0 .. t0 + tb - 1) times num / denH, and the new values into Ht (H
// transposed, rows of `lanes`). denH[c] is column sum c of W plus eps.
void hApply(const Problem& p, size_t t0, size_t tb, const double* denH, const double* num,
            double* Ht, size_t lanes) {
    for (size_t c = 0; c < p.K; ++c) {
        double* h = p.H + c * p.T + t0;
        const double* n = num + c * tb;
        for (size_t t = 0; t < tb; ++t) {
            const double q = n[t] / denH[c];
            h[t] = h[t] * q;
            Ht[(t0 + t) * lanes + c] = h[t];
        }
    }
}

// H update of frames t0 .. t0 + tb - 1: the tiles of the bin chunks in
// turn in two buffers (tiles, tiles + stride), each chunk's divisions made
// while the numerator runs through the chunk before.
void updateHBlock(const Problem& p, const TileKernels& kern, size_t t0, size_t tb,
                  const Chunks& bins, const double* denH, double* tiles, size_t stride, double* num,
                  double* Ht, size_t lanes) {
    Prefetches ahead;
    for (size_t chunk = 0; chunk < bins.count; ++chunk) {
        double* D = tiles + (chunk & 1) * stride;
        Quotients q = hModel(p, kern, t0, tb, bins, chunk, D, ahead);
        if (chunk == 0)
            kern.divide(q);
        else
            hNumerator(p, kern, tb, bins, chunk - 1, tiles + ((chunk - 1) & 1) * stride, num, q,
                       ahead);
    }
    Quotients none;
    hNumerator(p, kern, tb, bins, bins.count - 1, tiles + ((bins.count - 1) & 1) * stride, num,
               none, ahead);
    hApply(p, t0, tb, denH, num, Ht, lanes);
}

// W(b0 .. b0 + bb - 1, :) times num / denW (num: bb rows of `lanes`).
// denW[c] is row sum c of H plus eps.
void wApply(const Problem& p, size_t b0, size_t bb, const double* denW, const double* num,
            size_t lanes) {
    for (size_t r = 0; r < bb; ++r) {
        double* w = p.W + (b0 + r) * p.K;
        const double* n = num + r * lanes;
        for (size_t c = 0; c < p.K; ++c) {
            const double q = n[c] / denW[c];
            w[c] = w[c] * q;
        }
    }
}

// W update of bins b0 .. b0 + bb - 1: the numerator R H^T (bb rows of
// `lanes` in num) over runs of at most `frames` frames within one block of
// V and one numerator group, in frame order, their tiles in turn in two
// buffers, each run's divisions made while the numerator runs through the
// run before; each group's sums go on into acc (bb rows of `lanes`) as the
// next group starts. denW[c] is row sum c of H plus eps.
void updateWBlock(const Problem& p, const TileKernels& kern, size_t b0, size_t bb, size_t frames,
                  const double* denW, const double* Ht, size_t lanes, double* tiles, size_t stride,
                  double* num, double* acc) {
    double* Wb = p.W + b0 * p.K;
    auto runAt = [&](size_t t0) { return p.runFrom(t0, std::min(t0 + frames, p.groupEnd(t0))); };
    auto numerator = [&](const double* tile, size_t t0, size_t run, Quotients& q,
                         Prefetches& ahead) {
        const bool starts = t0 % p.group == 0;
        if (starts && t0 > 0)
            addGroupSums(acc, num, bb * lanes, t0 == p.group);
        kern.numerW(tile, run, bb, run, Ht + t0 * lanes, lanes, lanes, num, lanes, starts, q,
                    ahead);
    };
    Prefetches ahead;
    size_t before = 0, beforeRun = 0;  // the run whose ratio is ready
    double* beforeTile = nullptr;
    for (size_t t0 = 0, i = 0; t0 < p.T; ++i) {
        const size_t run = runAt(t0);
        const VWindow v = p.window(b0, bb, t0, run);
        const size_t t1 = t0 + run;
        const VWindow after =
            t1 < p.T ? p.window(b0, bb, t1, runAt(t1)) : VWindow{nullptr, 0, 0, 0};
        double* D = tiles + (i & 1) * stride;
        ahead = prefetchesOf(after);
        Quotients q{v.at, v.ld, D, run, bb, run};
        kern.model(Wb, p.K, bb, p.H + t0, p.T, run, D, run, q, ahead);
        if (beforeTile == nullptr)
            kern.divide(q);
        else
            numerator(beforeTile, before, beforeRun, q, ahead);
        before = t0;
        beforeRun = run;
        beforeTile = D;
        t0 = t1;
    }
    Quotients none;
    numerator(beforeTile, before, beforeRun, none, ahead);
    if (p.groups() == 1) {
        wApply(p, b0, bb, denW, num, lanes);
        return;
    }
    addGroupSums(acc, num, bb * lanes, false);
    wApply(p, b0, bb, denW, acc, lanes);
}

// W's numerator sums groups of this many frames apart (longer inputs
// groups of a multiple of it, at most this many groups): a team in one
// pass over V gives each group to one thread, and keeps every group's
// sums (bins x k each) until the H update ends. One thread adds each
// group's sums to the total as the group ends, a pass over bins x k that
// cost 256-frame groups about a twentieth of a run on one thread.
constexpr size_t kNumeratorGroup = 1024;
constexpr size_t kMaxNumeratorGroups = 256;

// Below this many multiply-adds per product a factorisation runs on the
// calling thread alone.
constexpr size_t kSerialWork = size_t{1} << 20;

// The multiply-adds of a product worth one more thread: its share of each
// update must outlast waking it and the two waits of an iteration. On 15
// shared cores a 3 s stereo run (8 threads by this) was no faster on 15
// and took more CPU time; longer inputs gain from every core.
constexpr size_t kWorkPerThread = size_t{1} << 21;

size_t blockCount(size_t n, size_t block) {
    return (n + block - 1) / block;
}

// Whether the H update runs one task per block and bin chunk.
bool splitsHUpdate(size_t B, size_t T, const ko_NMFBlocks& blocks) {
    return T <= blocks.splitFrames && chunksOf(B, blocks.hBins).count > 1;
}

// Whether an input can take one pass: its H update is whole blocks, and
// every numerator group whole H blocks.
bool onePassFits(size_t B, size_t T, const ko_NMFBlocks& blocks) {
    const size_t hFrames = std::max<size_t>(1, blocks.hFrames);
    return !splitsHUpdate(B, T, blocks) && ko_nmfNumeratorGroup(T) % hFrames == 0;
}

// K sums over a factor, added block by block in block order while the
// blocks of an update are still being computed: whichever thread finishes a
// block then adds every block whose turn has come, one thread at a time. So
// each sum runs in the order of one pass after the update, without the pass
// and without the team waiting for it.
class OrderedSums {
public:
    OrderedSums(size_t blocks, size_t sums)
        : blocks_(blocks), acc_(sums), done_(new std::atomic<size_t>[blocks]()) {}

    // Block blk is final in round `round` (counted from 1); add(block, acc)
    // adds a block's share to the sums.
    template <class Add>
    void finished(size_t blk, size_t round, Add&& add) {
        done_[blk].store(round);
        while (!busy_.exchange(true)) {
            size_t pos = pos_.load();
            while (due(pos)) {
                if (pos % blocks_ == 0)
                    std::fill(acc_.begin(), acc_.end(), 0.0);
                add(pos % blocks_, acc_.data());
                pos_.store(++pos);
            }
            busy_.store(false);
            // A block finished while this thread held the turn is added
            // by this thread: its own thread found the turn taken.
            if (!due(pos))
                return;
        }
    }

    // Once the team has passed the update's end (on a team of one thread,
    // once the update's last block is finished): den[c] = sum c plus eps.
    void denominators(double* den) const {
        for (size_t c = 0; c < acc_.size(); ++c)
            den[c] = acc_[c] + kEps;
    }

private:
    // Whether the block at position pos (round pos / blocks + 1) is final.
    bool due(size_t pos) const { return done_[pos % blocks_].load() == pos / blocks_ + 1; }

    size_t blocks_;
    std::vector<double> acc_;
    std::unique_ptr<std::atomic<size_t>[]> done_;  // the round each block last finished
    // Written whenever a block is done: kept off the lines of everything
    // the updates only read.
    alignas(64) std::atomic<size_t> pos_{0};     // blocks added, over every round
    alignas(64) std::atomic<bool> busy_{false};  // the object's size fills this line
};

// acc[c] += W(b, c) for bins b0 .. b0 + bb - 1 in order.
void addBins(const Problem& p, size_t b0, size_t bb, double* acc) {
    for (size_t b = b0; b < b0 + bb; ++b) {
        const double* w = p.W + b * p.K;
        for (size_t c = 0; c < p.K; ++c)
            acc[c] += w[c];
    }
}

// den[c] = column sum c of W plus eps, each sum down the bins in order: the
// first update's denominators.
void columnSums(const Problem& p, double* den) {
    std::fill_n(den, p.K, 0.0);
    addBins(p, 0, p.B, den);
    for (size_t c = 0; c < p.K; ++c)
        den[c] += kEps;
}

// acc[c] += H(c, t) for frames t0 .. t0 + tb - 1 in order.
void addFrames(const Problem& p, size_t t0, size_t tb, double* acc) {
    for (size_t c = 0; c < p.K; ++c) {
        const double* h = p.H + c * p.T + t0;
        double s = acc[c];
        for (size_t t = 0; t < tb; ++t)
            s += h[t];
        acc[c] = s;
    }
}

}  // namespace

// Tiles of 48 bins by 32 frames (12 KiB) stay in a core's first-level
// cache between the model and the numerator that reads them; blocks of 32
// frames give a 10 s sound 14 blocks to spread over the cores. The H
// update is not split by default: with the channels of a stereo run
// analysed at once and no more threads than the work repays, splitting made
// no run faster here and cost up to a quarter more CPU time. A team of
// one thread takes the one pass over V (60 s stereo: about a tenth faster).
ko_NMFBlocks ko_defaultNMFBlocks() {
    ko_NMFBlocks blocks{32, 48, 48, 32, 0};
    blocks.onePassAlone = true;
    blocks.onePassGroups = 4;
    return blocks;
}

size_t ko_nmfSharedScratch(int numBins, int numFrames, int k, const ko_NMFBlocks& blocks) {
    if (numBins <= 0 || numFrames <= 0 || k <= 0)
        return 0;
    const size_t B = static_cast<size_t>(numBins), T = static_cast<size_t>(numFrames);
    const size_t lanes = lanesOf(static_cast<size_t>(k));
    const bool split = splitsHUpdate(B, T, blocks);
    const size_t groups = blockCount(T, ko_nmfNumeratorGroup(T));
    // One pass alone: the numerator of the current group and (with
    // several) the total. A team's group sums are taken only where they can
    // be had (ko_klNMFUpdatesBatch), so they are not counted.
    size_t onePass = 0;
    if (onePassFits(B, T, blocks) && blocks.onePassAlone)
        onePass = (groups > 1 ? 2 : 1) * B * lanes;
    return (split ? B * T : 0) + onePass + T * lanes;
}

size_t ko_nmfNumeratorGroup(size_t numFrames) {
    const size_t span = kNumeratorGroup * kMaxNumeratorGroups;
    return kNumeratorGroup * std::max<size_t>(1, (numFrames + span - 1) / span);
}

namespace {
std::atomic<int> gVectorLimit{3};
}  // namespace

int ko_nmfTileLevel(int level) {
    return kernelsFor(level).level;
}

void ko_nmfLimitVectorLevel(int level) {
    gVectorLimit.store(level);
}

int ko_nmfVectorLevel(int level) {
    const int widest = std::min(pf_cpuVectorLevel(), gVectorLimit.load());
    const int use = level < 0 ? widest : std::min(level, widest);
    return use >= 3 ? 3 : use >= 2 ? 2 : 0;
}

namespace {

// The tasks of one factorisation's updates, for the team size.
size_t hTasksOf(size_t B, size_t T, const ko_NMFBlocks& blocks) {
    size_t tasks = blockCount(T, std::max<size_t>(1, blocks.hFrames));
    if (splitsHUpdate(B, T, blocks))
        tasks *= chunksOf(B, blocks.hBins).count;
    return tasks;
}

size_t wTasksOf(size_t B, const ko_NMFBlocks& blocks) {
    return blockCount(B, std::max<size_t>(1, blocks.wBins));
}

// The ways through an iteration: two passes over V (the H update, then
// the W update), or one, where each H block goes on to its frames' share
// of the W numerator while its part of V is still in cache: on a team of
// one thread, adding each group's sums as the group ends; on a team, each
// group one task with sums of its own, added up per bin block after the
// H update. Every way gives the same bits.
enum class Passes { two, oneAlone, oneTeam };

// One factorisation of a batch: its shape, its blocking and the sums and
// scratch its updates share between the team's threads.
struct BatchMember {
    BatchMember(const ko_NMFProblem& q, const ko_NMFBlocks& blocks, Passes batchPasses,
                pf_OptionalDoubles sums)
        : p{q.V,
            static_cast<size_t>(q.numBins),
            static_cast<size_t>(q.numFrames),
            static_cast<size_t>(q.k),
            q.W,
            q.H,
            q.frameBlock,
            ko_nmfNumeratorGroup(static_cast<size_t>(q.numFrames))},
          kern(kernelsFor(blocks.vectorLevel)),
          hFrames(std::max<size_t>(1, blocks.hFrames)),
          wBins(std::max<size_t>(1, blocks.wBins)),
          wFrames(std::max<size_t>(1, blocks.wFrames)),
          lanes(lanesOf(p.K)),
          numHBlocks(blockCount(p.T, hFrames)),
          numWBlocks(blockCount(p.B, wBins)),
          binChunks(chunksOf(p.B, blocks.hBins)),
          split(splitsHUpdate(p.B, p.T, blocks)),
          passes(onePassFits(p.B, p.T, blocks) ? batchPasses : Passes::two),
          hTasks(passes == Passes::oneTeam ? p.groups() : hTasksOf(p.B, p.T, blocks)),
          wTasks(passes == Passes::oneAlone ? 0 : numWBlocks),
          wSums(passes == Passes::oneAlone ? binChunks.count : numWBlocks, p.K),
          hSums(numHBlocks, p.K),
          Ht(pf_allocAligned(p.T * lanes)),
          splitRatios(pf_allocAligned(split ? p.B * p.T : 0)),
          ratiosDone(new std::atomic<size_t>[split ? numHBlocks : 0]()),
          groupSums(pf_allocAligned(passes == Passes::oneAlone ? groupSumsSize() : 0)),
          teamSums(std::move(sums)),
          progress(q.progress) {
        // The lanes past k meet W's numerator as zeros, and stay so.
        std::fill_n(Ht.get(), p.T * lanes, 0.0);
    }

    size_t tileSize() const {
        return std::max(binChunks.widest() * std::min(hFrames, p.T),
                        std::min(wBins, p.B) * std::min(wFrames, p.T));
    }
    size_t numSize() const {
        return std::max(p.K * std::min(hFrames, p.T), std::min(wBins, p.B) * lanes);
    }
    // A thread's sums of the groups before the current one, in the W update.
    size_t accSize() const { return p.groups() > 1 ? std::min(wBins, p.B) * lanes : 0; }
    // One pass alone: the numerator of the current group, and (with several
    // groups) the sums of those before.
    size_t groupSumsSize() const {
        const size_t numerator = p.B * lanes;
        switch (passes) {
            case Passes::oneAlone:
                return p.groups() > 1 ? 2 * numerator : numerator;
            case Passes::oneTeam:
            case Passes::two:
                break;
        }
        return 0;
    }

    // H update task `task` of iteration `it`, on two tiles of tileSize();
    // in one pass over V, the task's share of the W update next (denW:
    // the thread's scratch for that update's denominators).
    void hTask(size_t task, int it, const double* denH, double* denW, double* tiles, size_t stride,
               double* num) {
        const size_t round = static_cast<size_t>(it) + 1;
        auto done = [&](size_t blk) {
            hSums.finished(blk, round, [&](size_t b, double* acc) {
                addFrames(p, b * hFrames, std::min(hFrames, p.T - b * hFrames), acc);
            });
        };
        auto wholeBlock = [&](size_t blk) {
            const size_t t0 = blk * hFrames;
            updateHBlock(p, kern, t0, std::min(hFrames, p.T - t0), binChunks, denH, tiles, stride,
                         num, Ht.get(), lanes);
            done(blk);
            if (passes != Passes::two)
                waveShare(blk, it, denW, tiles, stride);
        };
        if (passes == Passes::oneTeam) {
            // A group's blocks in frame order, each adding to the group's sums.
            const size_t first = task * p.group / hFrames;
            const size_t end = blockCount(p.groupEnd(task * p.group), hFrames);
            for (size_t blk = first; blk < end; ++blk)
                wholeBlock(blk);
            return;
        }
        if (!split) {
            wholeBlock(task);
            return;
        }
        // One task per block and bin chunk, so that a short input still has
        // work for every thread; the thread that finishes a block's last
        // ratio continues its numerator, chunk after chunk as the
        // whole-block task does.
        const size_t blk = task / binChunks.count;
        const size_t t0 = blk * hFrames, tb = std::min(hFrames, p.T - t0);
        double* ratios = splitRatios.get() + t0 * p.B;
        const size_t chunk = task % binChunks.count;
        Prefetches ahead;
        Quotients q =
            hModel(p, kern, t0, tb, binChunks, chunk, ratios + binChunks.begin(chunk) * tb, ahead);
        kern.divide(q);
        const size_t last = round * binChunks.count;
        if (ratiosDone[blk].fetch_add(1, std::memory_order_acq_rel) + 1 != last)
            return;
        for (size_t c = 0; c < binChunks.count; ++c)
            hNumerator(p, kern, tb, binChunks, c, ratios + binChunks.begin(c) * tb, num, q, ahead);
        hApply(p, t0, tb, denH, num, Ht.get(), lanes);
        done(blk);
    }

    // Block blk's share of the W update of iteration `it`, its H frames
    // new: the model of the old W and the new H bin chunk by bin chunk as
    // the H update forms it, and the ratios' product with the new H added
    // to the chunk's numerator of the block's group while the block's
    // frames of V, just read by its H update, are still in cache. A group's
    // blocks come in frame order, so each value of a group's numerator is
    // one chain in frame order, as in the W update's own pass. Alone, the
    // blocks of every group come in turn: each group's sums go on into the
    // total as the group ends, and the last block applies each chunk (the
    // sums of H are whole once it is finished).
    void waveShare(size_t blk, int it, double* denW, double* tiles, size_t stride) {
        const size_t t0 = blk * hFrames, tb = std::min(hFrames, p.T - t0);
        const size_t g = t0 / p.group;
        const bool alone = passes == Passes::oneAlone;
        const bool starts = t0 % p.group == 0, ends = t0 + tb == p.groupEnd(t0);
        double* sums = alone ? groupSums.get() : teamSums.get() + g * p.B * lanes;
        double* total = p.groups() > 1 ? groupSums.get() + p.B * lanes : sums;
        const bool last = alone && blk + 1 == numHBlocks;
        if (last)
            hSums.denominators(denW);
        auto add = [&](size_t chunk, Quotients& q, Prefetches& ahead) {
            const size_t b0 = binChunks.begin(chunk), bb = binChunks.width(chunk);
            double* num = sums + b0 * lanes;
            kern.numerW(tiles + (chunk & 1) * stride, tb, bb, tb, Ht.get() + t0 * lanes, lanes,
                        lanes, num, lanes, starts, q, ahead);
            if (!alone)
                return;
            if (ends && p.groups() > 1)
                addGroupSums(total + b0 * lanes, num, bb * lanes, g == 0);
            if (!last)
                return;
            wApply(p, b0, bb, denW, total + b0 * lanes, lanes);
            wSums.finished(chunk, static_cast<size_t>(it) + 1, [&](size_t c, double* acc) {
                addBins(p, binChunks.begin(c), binChunks.width(c), acc);
            });
        };
        Prefetches ahead;
        for (size_t chunk = 0; chunk < binChunks.count; ++chunk) {
            Quotients q =
                hModel(p, kern, t0, tb, binChunks, chunk, tiles + (chunk & 1) * stride, ahead);
            if (chunk == 0)
                kern.divide(q);
            else
                add(chunk - 1, q, ahead);
        }
        Quotients none;
        add(binChunks.count - 1, none, ahead);
    }

    // W update task `blk` of iteration `it`, on two tiles of tileSize(); in
    // one pass over V on a team, the block's bins of every group's sums
    // added in group order into num instead.
    void wTask(size_t blk, int it, const double* denW, double* tiles, size_t stride, double* num,
               double* acc) {
        const size_t b0 = blk * wBins, bb = std::min(wBins, p.B - b0);
        if (passes == Passes::oneTeam) {
            for (size_t g = 0; g < p.groups(); ++g)
                addGroupSums(num, teamSums.get() + (g * p.B + b0) * lanes, bb * lanes, g == 0);
            wApply(p, b0, bb, denW, num, lanes);
        } else {
            updateWBlock(p, kern, b0, bb, wFrames, denW, Ht.get(), lanes, tiles, stride, num, acc);
        }
        wSums.finished(blk, static_cast<size_t>(it) + 1, [&](size_t b, double* sums) {
            addBins(p, b * wBins, std::min(wBins, p.B - b * wBins), sums);
        });
    }

    const Problem p;
    const TileKernels& kern;
    const size_t hFrames, wBins, wFrames, lanes, numHBlocks, numWBlocks;
    const Chunks binChunks;
    const bool split;
    const Passes passes;
    const size_t hTasks, wTasks;
    // Column sums of W for the next H update (over the W update's blocks, or
    // the bin chunks in one pass alone), row sums of H for the next W
    // update, formed as the blocks are done.
    OrderedSums wSums, hSums;
    // H transposed (frames x lanes), written as the H update's blocks are
    // done: the W update's numerator reads a frame's components at once.
    pf_AlignedDoubles Ht;
    // Short inputs: every ratio of an H update is kept until its block's
    // numerator is formed, and each block counts its finished chunks.
    pf_AlignedDoubles splitRatios;
    std::unique_ptr<std::atomic<size_t>[]> ratiosDone;
    // In one pass over V alone: the current group's W numerator and the
    // total (bins x lanes each; see groupSumsSize); on a team, every
    // group's sums (taken where the memory can be had, see
    // ko_klNMFUpdatesBatch).
    pf_AlignedDoubles groupSums;
    pf_OptionalDoubles teamSums;
    const ko_Progress* progress;
};

// The member and its own task index of task `task` of a batch whose
// members have counts(m) tasks each, in member order.
template <class Count>
std::pair<size_t, size_t> memberTask(size_t members, size_t task, Count&& counts) {
    size_t m = 0;
    while (m + 1 < members && task >= counts(m)) {
        task -= counts(m);
        ++m;
    }
    return {m, task};
}

// Every iteration of member m on the calling thread alone (denominators
// and scratch as the team's loop has them); its reports one at a time
// with those of the members beside it.
void alone(BatchMember& m, int iterations, double* denH, double* denW, double* tiles, size_t stride,
           double* num, double* acc, std::mutex& reports) {
    for (int it = 0; it < iterations; ++it) {
        if (it > 0) {
            if (m.progress != nullptr) {
                const std::lock_guard<std::mutex> hold(reports);
                m.progress->report(m.progress->context, static_cast<size_t>(it),
                                   static_cast<size_t>(iterations));
            }
            m.wSums.denominators(denH);
        }
        for (size_t task = 0; task < m.hTasks; ++task)
            m.hTask(task, it, denH, denW, tiles, stride, num);
        if (m.wTasks == 0)
            continue;
        m.hSums.denominators(denW);
        for (size_t task = 0; task < m.wTasks; ++task)
            m.wTask(task, it, denW, tiles, stride, num, acc);
    }
}

}  // namespace

int ko_nmfBatchTeam(const ko_NMFProblem* problems, size_t count, const ko_NMFBlocks& blocks,
                    int threads) {
    size_t work = 0, hTasks = 0, wTasks = 0;
    for (size_t i = 0; i < count; ++i) {
        const ko_NMFProblem& q = problems[i];
        if (q.numBins <= 0 || q.numFrames <= 0 || q.k <= 0)
            continue;
        const size_t B = static_cast<size_t>(q.numBins), T = static_cast<size_t>(q.numFrames);
        work += B * T * static_cast<size_t>(q.k);
        hTasks += hTasksOf(B, T, blocks);
        wTasks += wTasksOf(B, blocks);
    }
    // The team never changes the result, only the speed: no more threads
    // than tasks, and none at all where waking them costs more than the work.
    if (work < kSerialWork)
        return 1;
    return static_cast<int>(
        std::clamp<size_t>(static_cast<size_t>(std::max(threads, 1)), 1, std::max(hTasks, wTasks)));
}

int ko_nmfTeam(int numBins, int numFrames, int k, const ko_NMFBlocks& blocks, int threads) {
    const ko_NMFProblem one{nullptr, 0, numBins, numFrames, k, nullptr, nullptr, nullptr};
    return ko_nmfBatchTeam(&one, 1, blocks, threads);
}

int ko_nmfUsefulThreads(int numBins, int numFrames, int k) {
    if (numBins <= 0 || numFrames <= 0 || k <= 0)
        return 1;
    const size_t work =
        static_cast<size_t>(numBins) * static_cast<size_t>(numFrames) * static_cast<size_t>(k);
    return static_cast<int>(
        std::clamp<size_t>((work + kWorkPerThread - 1) / kWorkPerThread, 1, 1 << 20));
}

void ko_klNMFUpdatesBatch(const ko_NMFProblem* problems, size_t count, int iterations,
                          const ko_NMFBlocks& blocks, int threads) {
    if (iterations <= 0)
        return;
    const int team = ko_nmfBatchTeam(problems, count, blocks, threads);
    // The way through an iteration changes no bit, so the team's size may
    // choose it: a team takes one pass where the groups of the inputs that
    // fit it keep every thread busy.
    size_t groups = 0;
    for (size_t i = 0; i < count; ++i) {
        const ko_NMFProblem& q = problems[i];
        if (q.numBins <= 0 || q.numFrames <= 0 || q.k <= 0)
            continue;
        const size_t B = static_cast<size_t>(q.numBins), T = static_cast<size_t>(q.numFrames);
        if (onePassFits(B, T, blocks))
            groups += blockCount(T, ko_nmfNumeratorGroup(T));
    }
    // Members of equal size, as many as the team's threads (the channels of
    // a stereo run on two): each thread runs one member alone, in one pass,
    // and never waits for another until its last iteration.
    size_t valid = 0;
    bool equal = true;
    for (size_t i = 0; i < count; ++i) {
        const ko_NMFProblem& q = problems[i];
        if (q.numBins <= 0 || q.numFrames <= 0 || q.k <= 0)
            continue;
        const ko_NMFProblem& first = problems[0];
        equal =
            equal && q.numBins == first.numBins && q.numFrames == first.numFrames && q.k == first.k;
        ++valid;
    }
    const bool sideBySide =
        team > 1 && blocks.onePassAlone && equal && valid == static_cast<size_t>(team);
    Passes passes = Passes::two;
    if ((team == 1 || sideBySide) && blocks.onePassAlone)
        passes = Passes::oneAlone;
    else if (team > 1 && blocks.onePassGroups > 0 &&
             groups >= blocks.onePassGroups * static_cast<size_t>(team))
        passes = Passes::oneTeam;
    // A team's group sums are memory the updates can do without: where
    // they cannot be had, the team makes two passes (the same bits).
    std::vector<pf_OptionalDoubles> teamSums(count);
    for (size_t i = 0; i < count && passes == Passes::oneTeam; ++i) {
        const ko_NMFProblem& q = problems[i];
        if (q.numBins <= 0 || q.numFrames <= 0 || q.k <= 0)
            continue;
        const size_t B = static_cast<size_t>(q.numBins), T = static_cast<size_t>(q.numFrames);
        if (!onePassFits(B, T, blocks))
            continue;
        teamSums[i] = pf_tryAllocAligned(blockCount(T, ko_nmfNumeratorGroup(T)) * B *
                                         lanesOf(static_cast<size_t>(q.k)));
        if (teamSums[i] == nullptr) {
            passes = Passes::two;
            teamSums.clear();
            teamSums.resize(count);
        }
    }
    std::vector<std::unique_ptr<BatchMember>> members;
    for (size_t i = 0; i < count; ++i) {
        const ko_NMFProblem& q = problems[i];
        if (q.numBins > 0 && q.numFrames > 0 && q.k > 0)
            members.push_back(
                std::make_unique<BatchMember>(q, blocks, passes, std::move(teamSums[i])));
    }
    if (members.empty())
        return;
    size_t tileSize = 0, numSize = 0, accSize = 0, denSize = 0, hTotal = 0, wTotal = 0;
    for (const auto& m : members) {
        tileSize = std::max(tileSize, m->tileSize());
        numSize = std::max(numSize, m->numSize());
        accSize = std::max(accSize, m->accSize());
        denSize += 2 * m->p.K;
        hTotal += m->hTasks;
        wTotal += m->wTasks;
    }
    const size_t numMembers = members.size();
    auto hCount = [&](size_t m) { return members[m]->hTasks; };
    auto wCount = [&](size_t m) { return members[m]->wTasks; };

    pf_team(team, [&] {
        // Each thread makes its own tiles: memory a worker allocates itself
        // runs about a tenth faster here than one block the caller hands
        // out. A failed allocation takes operator new's failure path (the
        // tool's out-of-memory handler), never a silent one.
        // Two tiles, a line apart from each other.
        const size_t stride = (tileSize + 7) / 8 * 8;
        pf_AlignedDoubles tile = pf_allocAligned(2 * stride);
        pf_AlignedDoubles num = pf_allocAligned(numSize);
        pf_AlignedDoubles acc = pf_allocAligned(accSize);
        pf_AlignedDoubles den = pf_allocAligned(denSize);
        // Member m's denominators: its H update's, then its W update's.
        std::vector<double*> denH(numMembers), denW(numMembers);
        double* next = den.get();
        for (size_t m = 0; m < numMembers; ++m) {
            denH[m] = next;
            denW[m] = next + members[m]->p.K;
            next += 2 * members[m]->p.K;
            columnSums(members[m]->p, denH[m]);
        }

        if (sideBySide) {
            std::mutex reports;
            pf_forDynamic(numMembers, [&](size_t m) {
                alone(*members[m], iterations, denH[m], denW[m], tile.get(), stride, num.get(),
                      acc.get(), reports);
            });
            return;
        }

        for (int it = 0; it < iterations; ++it) {
            // One thread reports, where the previous iteration's last
            // barrier left the team: no barrier of its own.
            if (it > 0 && pf_teamThread() == 0) {
                for (const auto& m : members)
                    if (m->progress != nullptr)
                        m->progress->report(m->progress->context, static_cast<size_t>(it),
                                            static_cast<size_t>(iterations));
            }
            for (size_t m = 0; it > 0 && m < numMembers; ++m)
                members[m]->wSums.denominators(denH[m]);

            // Tasks are handed out as threads come free: which thread runs a
            // task never changes its result, and cores of unequal speed
            // (shared or throttled) do not hold the others back.
            pf_forDynamic(hTotal, [&](size_t task) {
                const auto [m, own] = memberTask(numMembers, task, hCount);
                members[m]->hTask(own, it, denH[m], denW[m], tile.get(), stride, num.get());
            });

            // Members in one pass over V alone have done their W update as
            // well: one wait for the team per iteration.
            if (wTotal == 0)
                continue;
            for (size_t m = 0; m < numMembers; ++m)
                if (members[m]->passes != Passes::oneAlone)
                    members[m]->hSums.denominators(denW[m]);

            pf_forDynamic(wTotal, [&](size_t task) {
                const auto [m, own] = memberTask(numMembers, task, wCount);
                members[m]->wTask(own, it, denW[m], tile.get(), stride, num.get(), acc.get());
            });
        }
    });
    for (const auto& m : members)
        if (m->progress != nullptr)
            m->progress->report(m->progress->context, static_cast<size_t>(iterations),
                                static_cast<size_t>(iterations));
}

void ko_klNMFUpdates(const double* V, size_t frameBlock, int numBins, int numFrames, int k,
                     int iterations, double* W, double* H, const ko_NMFBlocks& blocks, int threads,
                     const ko_Progress* progress) {
    const ko_NMFProblem one{V, frameBlock, numBins, numFrames, k, W, H, progress};
    ko_klNMFUpdatesBatch(&one, 1, iterations, blocks, threads);
}

void ko_initNMF(int numBins, int numFrames, int k, double* W, double* H, pf_Random& rng) {
    const size_t nW = countOf(numBins, k);
    const size_t nH = countOf(k, numFrames);
    for (size_t i = 0; i < nW; ++i)
        W[i] = static_cast<double>(pf_rand(rng)) / 2147483647.0;
    for (size_t i = 0; i < nH; ++i)
        H[i] = static_cast<double>(pf_rand(rng)) / 2147483647.0;
}

void ko_skipInitNMF(int numBins, int numFrames, int k, pf_Random& rng) {
    const size_t draws = countOf(numBins, k) + countOf(k, numFrames);
    for (size_t i = 0; i < draws; ++i)
        static_cast<void>(pf_rand(rng));
}

void ko_klNMF(const double* V, size_t frameBlock, int numBins, int numFrames, int k, int iterations,
              int threads, pf_Random& rng, double* W, double* H, const ko_Progress* progress) {
    const ko_NMFBlocks blocks = ko_defaultNMFBlocks();
    ko_initNMF(numBins, numFrames, k, W, H, rng);
    ko_klNMFUpdates(V, frameBlock, numBins, numFrames, k, iterations, W, H, blocks, threads,
                    progress);
    ko_orderByHRowEnergy(numBins, numFrames, k, W, H);
}

void ko_euclNMF(const double* V, int numBins, int numFrames, int k, int iterations, pf_Random& rng,
                double* W, double* H) {
    ko_initNMF(numBins, numFrames, k, W, H, rng);
    if (numBins > 0 && numFrames > 0 && k > 0 && iterations > 0) {
        const pf_Length B = static_cast<pf_Length>(numBins);
        const pf_Length T = static_cast<pf_Length>(numFrames);
        const pf_Length K = static_cast<pf_Length>(k);
        const size_t nW = countOf(numBins, k);
        const size_t nH = countOf(k, numFrames);

        std::vector<double> Wt(nW);
        std::vector<double> Ht(nH);
        std::vector<double> gram(countOf(k, k));
        std::vector<double> numH(nH);
        std::vector<double> denH(nH);
        std::vector<double> numW(nW);
        std::vector<double> denW(nW);

        for (int it = 0; it < iterations; ++it) {
            vDSP_mtransD(W, 1, Wt.data(), 1, K, B);
            vDSP_mmulD(Wt.data(), 1, V, 1, numH.data(), 1, K, T, B);
            vDSP_mmulD(Wt.data(), 1, W, 1, gram.data(), 1, K, K, B);
            vDSP_mmulD(gram.data(), 1, H, 1, denH.data(), 1, K, T, K);
            vDSP_vsaddD(denH.data(), 1, &kEps, denH.data(), 1, nH);
            vDSP_vdivD(denH.data(), 1, numH.data(), 1, numH.data(), 1, nH);
            vDSP_vmulD(H, 1, numH.data(), 1, H, 1, nH);

            vDSP_mtransD(H, 1, Ht.data(), 1, T, K);
            vDSP_mmulD(V, 1, Ht.data(), 1, numW.data(), 1, B, K, T);
            vDSP_mmulD(H, 1, Ht.data(), 1, gram.data(), 1, K, K, T);
            vDSP_mmulD(W, 1, gram.data(), 1, denW.data(), 1, B, K, K);
            vDSP_vsaddD(denW.data(), 1, &kEps, denW.data(), 1, nW);
            vDSP_vdivD(denW.data(), 1, numW.data(), 1, numW.data(), 1, nW);
            vDSP_vmulD(W, 1, numW.data(), 1, W, 1, nW);
        }
    }
    ko_orderByHRowEnergy(numBins, numFrames, k, W, H);
}

void ko_sortByHRowEnergy(const double* W, const double* H, int numBins, int numFrames, int k,
                         double* orderedW, double* orderedH) {
    if (k <= 0)
        return;
    const size_t K = static_cast<size_t>(k);
    const size_t T = numFrames > 0 ? static_cast<size_t>(numFrames) : 0;
    const size_t B = numBins > 0 ? static_cast<size_t>(numBins) : 0;
    std::vector<double> energy(K);
    std::vector<pf_Length> order(K);
    for (size_t c = 0; c < K; ++c) {
        vDSP_svesqD(H + c * T, 1, &energy[c], T);
        order[c] = c;
    }
    vDSP_vsortiD(energy.data(), order.data(), nullptr, K, -1);
    for (size_t i = 0; i < K; ++i) {
        const size_t src = static_cast<size_t>(order[i]);
        for (size_t t = 0; t < T; ++t)
            orderedH[i * T + t] = H[src * T + t];
        for (size_t b = 0; b < B; ++b)
            orderedW[b * K + i] = W[b * K + src];
    }
}
