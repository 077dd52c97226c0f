// Non-negative matrix factorisation with multiplicative updates, and the
// ordering of components by activation energy.
#include "ko_nmf.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include "pf_threads.h"
#include "pf_vdsp.h"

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

// A window of V: rows x cols values, row stride ld.
struct VWindow {
    const double* at;
    size_t ld;
    size_t rows;
    size_t cols;
};

// tile (row stride ldt) holds the model of the window cur; replaced by
// V / (model + eps), formed as a reciprocal times V. One core alone cannot
// stream V as fast as it divides, so the rows of the window the next tile
// will read are prefetched along the way, to arrive while the products run.
// Divisions dominate the arithmetic: a wider-vector clone is picked at load
// time where the CPU has it; both clones round every operation alike.
__attribute__((target_clones("avx512f", "avx2", "default"))) void ratioTile(const VWindow& cur,
                                                                            const VWindow& next,
                                                                            double* tile,
                                                                            size_t ldt) {
    size_t nextRow = 0;
    for (size_t r = 0; r < cur.rows; ++r) {
        const size_t nextEnd = (r + 1) * next.rows / cur.rows;
        for (; nextRow < nextEnd; ++nextRow) {
            const double* q = next.at + nextRow * next.ld;
            for (size_t c = 0; c < next.cols; c += 8)
                __builtin_prefetch(q + c, 0, 2);
            __builtin_prefetch(q + next.cols - 1, 0, 2);
        }
        double* m = tile + r * ldt;
        const double* v = cur.at + r * cur.ld;
        for (size_t c = 0; c < cur.cols; ++c) {
            const double x = 1.0 / (m[c] + kEps);
            m[c] = x * v[c];
        }
    }
}

struct Problem {
    const double* V;
    size_t B;
    size_t T;
    size_t K;
    double* W;
    double* H;
    size_t frameBlock;  // 0: V row-major; else V in blocks of this many frames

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
};

// tile (bins [b0, b0 + rows) x frames [t0, t0 + cols), row stride cols)
// holds the model; replaced by the ratio, a run of frames within one block of
// V at a time, each prefetching the next; the last prefetches `after`.
void ratioRuns(const Problem& p, size_t b0, size_t rows, size_t t0, size_t cols,
               const VWindow& after, double* tile) {
    const size_t end = t0 + cols;
    for (size_t r0 = t0; r0 < end;) {
        const size_t run = p.runFrom(r0, end);
        const size_t next0 = r0 + run;
        const VWindow next = next0 < end ? p.window(b0, rows, next0, p.runFrom(next0, end)) : after;
        ratioTile(p.window(b0, rows, r0, run), next, tile + (r0 - t0), cols);
        r0 = next0;
    }
}

// n split evenly into chunks of about `size`, so that no chunk is a stub that
// costs a product call for a handful of rows.
struct Chunks {
    size_t n;
    size_t count;
    size_t begin(size_t i) const { return i * n / count; }
    size_t width(size_t i) const { return begin(i + 1) - begin(i); }
    size_t widest() const { return (n + count - 1) / count; }
};

Chunks chunksOf(size_t n, size_t size) {
    return Chunks{n, std::clamp<size_t>((n + size / 2) / size, 1, n)};
}

// The ratio of bin chunk `chunk` over frames t0 .. t0 + tb - 1 into tile:
// the model W H of the window, then V / (model + eps).
void hRatio(const Problem& p, size_t t0, size_t tb, const Chunks& bins, size_t chunk,
            double* tile) {
    const size_t b0 = bins.begin(chunk), bb = bins.width(chunk);
    pf_gemm(false, false, bb, tb, p.K, 1.0, p.W + b0 * p.K, p.K, p.H + t0, p.T, 0.0, tile, tb);
    const size_t nextBins = chunk + 1 < bins.count ? bins.width(chunk + 1) : 0;
    ratioRuns(p, b0, bb, t0, tb,
              nextBins == 0 ? VWindow{nullptr, 0, 0, 0}
                            : p.window(b0 + bb, nextBins, t0, p.runFrom(t0, t0 + tb)),
              tile);
}

// Adds chunk `chunk`'s share W^T R of the numerator of frames t0 .. t0 + tb - 1
// to numH (the first chunk sets it).
void hNumerator(const Problem& p, size_t tb, const Chunks& bins, size_t chunk, const double* tile,
                double* numH) {
    const size_t b0 = bins.begin(chunk), bb = bins.width(chunk);
    pf_gemm(true, false, p.K, tb, bb, 1.0, p.W + b0 * p.K, p.K, tile, tb, chunk == 0 ? 0.0 : 1.0,
            numH, tb);
}

// H(:, t0 .. t0 + tb - 1) times numH / denH. denH[c] is column sum c of W
// plus eps.
void hApply(const Problem& p, size_t t0, size_t tb, const double* denH, const double* numH) {
    for (size_t c = 0; c < p.K; ++c) {
        double* h = p.H + c * p.T + t0;
        const double* num = numH + c * tb;
        for (size_t t = 0; t < tb; ++t) {
            const double q = num[t] / denH[c];
            h[t] = h[t] * q;
        }
    }
}

// H update of frames t0 .. t0 + tb - 1: the numerator W^T R is accumulated
// over bin chunks in their fixed order.
void updateHBlock(const Problem& p, size_t t0, size_t tb, const Chunks& bins, const double* denH,
                  double* tile, double* numH) {
    for (size_t chunk = 0; chunk < bins.count; ++chunk) {
        hRatio(p, t0, tb, bins, chunk, tile);
        hNumerator(p, tb, bins, chunk, tile, numH);
    }
    hApply(p, t0, tb, denH, numH);
}

// W update of bins b0 .. b0 + bb - 1: the numerator R H^T is accumulated over
// frame chunks in their fixed order. denW[c] is row sum c of H plus eps.
void updateWBlock(const Problem& p, size_t b0, size_t bb, const Chunks& frames, const double* denW,
                  double* tile, double* numW) {
    double* Wb = p.W + b0 * p.K;
    for (size_t chunk = 0; chunk < frames.count; ++chunk) {
        const size_t t0 = frames.begin(chunk), tc = frames.width(chunk);
        pf_gemm(false, false, bb, tc, p.K, 1.0, Wb, p.K, p.H + t0, p.T, 0.0, tile, tc);
        const size_t nextFrames = chunk + 1 < frames.count ? frames.width(chunk + 1) : 0;
        const size_t t1 = t0 + tc;
        ratioRuns(p, b0, bb, t0, tc,
                  nextFrames == 0 ? VWindow{nullptr, 0, 0, 0}
                                  : p.window(b0, bb, t1, p.runFrom(t1, t1 + nextFrames)),
                  tile);
        pf_gemm(false, true, bb, p.K, tc, 1.0, tile, tc, p.H + t0, p.T, chunk == 0 ? 0.0 : 1.0,
                numW, p.K);
    }
    for (size_t r = 0; r < bb; ++r) {
        double* w = Wb + r * p.K;
        const double* num = numW + r * p.K;
        for (size_t c = 0; c < p.K; ++c) {
            const double q = num[c] / denW[c];
            w[c] = w[c] * q;
        }
    }
}

// Below this many multiply-adds per product a factorisation runs on the
// calling thread alone.
constexpr size_t kSerialWork = size_t{1} << 20;

// The multiply-adds of a product worth one more thread. Each product call
// takes process-wide locks inside BLIS, so its cost grows with the threads
// calling at once: on 15 cores a 3 s stereo run was as fast on 8 threads as
// on 14, with a fifth less CPU time; longer inputs gain from every core.
constexpr size_t kWorkPerThread = size_t{1} << 21;

size_t blockCount(size_t n, size_t block) {
    return (n + block - 1) / block;
}

// Whether the H update runs one task per block and bin chunk.
bool splitsHUpdate(size_t B, size_t T, const ko_NMFBlocks& blocks) {
    return T <= blocks.splitFrames && chunksOf(B, std::max<size_t>(1, blocks.hBins)).count > 1;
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

    // Once the team has passed the update's end: den[c] = sum c plus eps.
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

// Tiles of 128 KiB stay in a core's L2 with the V window and the factor rows
// they meet, and blocks of 32 frames still give a 10 s sound 14 blocks to
// spread over the cores. The H update is not split by default: with the
// channels of a stereo run analysed at once and no more threads than the
// work repays, splitting made no run faster here and cost up to a quarter
// more CPU time.
ko_NMFBlocks ko_defaultNMFBlocks() {
    return ko_NMFBlocks{32, 512, 32, 512, 0};
}

size_t ko_nmfSharedScratch(int numBins, int numFrames, const ko_NMFBlocks& blocks) {
    if (numBins <= 0 || numFrames <= 0)
        return 0;
    const size_t B = static_cast<size_t>(numBins), T = static_cast<size_t>(numFrames);
    return splitsHUpdate(B, T, blocks) ? B * T : 0;
}

namespace {

// The tasks of one factorisation's updates, for the team size.
size_t hTasksOf(size_t B, size_t T, const ko_NMFBlocks& blocks) {
    size_t tasks = blockCount(T, std::max<size_t>(1, blocks.hFrames));
    if (splitsHUpdate(B, T, blocks))
        tasks *= chunksOf(B, std::max<size_t>(1, blocks.hBins)).count;
    return tasks;
}

size_t wTasksOf(size_t B, const ko_NMFBlocks& blocks) {
    return blockCount(B, std::max<size_t>(1, blocks.wBins));
}

// One factorisation of a batch: its shape, its blocking and the sums and
// scratch its updates share between the team's threads.
struct BatchMember {
    BatchMember(const ko_NMFProblem& q, const ko_NMFBlocks& blocks)
        : p{q.V,
            static_cast<size_t>(q.numBins),
            static_cast<size_t>(q.numFrames),
            static_cast<size_t>(q.k),
            q.W,
            q.H,
            q.frameBlock},
          hFrames(std::max<size_t>(1, blocks.hFrames)),
          wBins(std::max<size_t>(1, blocks.wBins)),
          numHBlocks(blockCount(p.T, hFrames)),
          numWBlocks(blockCount(p.B, wBins)),
          binChunks(chunksOf(p.B, std::max<size_t>(1, blocks.hBins))),
          frameChunks(chunksOf(p.T, std::max<size_t>(1, blocks.wFrames))),
          split(splitsHUpdate(p.B, p.T, blocks)),
          hTasks(hTasksOf(p.B, p.T, blocks)),
          wSums(numWBlocks, p.K),
          hSums(numHBlocks, p.K),
          splitRatios(pf_allocAligned(split ? p.B * p.T : 0)),
          ratiosDone(new std::atomic<size_t>[split ? numHBlocks : 0]()),
          progress(q.progress) {}

    size_t tileSize() const {
        return std::max(binChunks.widest() * std::min(hFrames, p.T),
                        std::min(wBins, p.B) * frameChunks.widest());
    }
    size_t numSize() const {
        return std::max(p.K * std::min(hFrames, p.T), std::min(wBins, p.B) * p.K);
    }

    // H update task `task` of iteration `it`.
    void hTask(size_t task, int it, const double* denH, double* tile, double* num) {
        const size_t round = static_cast<size_t>(it) + 1;
        auto done = [&](size_t blk) {
            hSums.finished(blk, round, [&](size_t b, double* acc) {
                addFrames(p, b * hFrames, std::min(hFrames, p.T - b * hFrames), acc);
            });
        };
        if (!split) {
            const size_t t0 = task * hFrames;
            updateHBlock(p, t0, std::min(hFrames, p.T - t0), binChunks, denH, tile, num);
            done(task);
            return;
        }
        // One task per block and bin chunk, so that a short input still has
        // work for every thread; the thread that finishes a block's last
        // ratio adds up its numerator, chunk after chunk as the whole-block
        // task does.
        const size_t blk = task / binChunks.count;
        const size_t t0 = blk * hFrames, tb = std::min(hFrames, p.T - t0);
        double* ratios = splitRatios.get() + t0 * p.B;
        const size_t chunk = task % binChunks.count;
        hRatio(p, t0, tb, binChunks, chunk, ratios + binChunks.begin(chunk) * tb);
        const size_t last = round * binChunks.count;
        if (ratiosDone[blk].fetch_add(1, std::memory_order_acq_rel) + 1 != last)
            return;
        for (size_t c = 0; c < binChunks.count; ++c)
            hNumerator(p, tb, binChunks, c, ratios + binChunks.begin(c) * tb, num);
        hApply(p, t0, tb, denH, num);
        done(blk);
    }

    // W update of block `blk` in iteration `it`.
    void wTask(size_t blk, int it, const double* denW, double* tile, double* num) {
        const size_t b0 = blk * wBins;
        updateWBlock(p, b0, std::min(wBins, p.B - b0), frameChunks, denW, tile, num);
        wSums.finished(blk, static_cast<size_t>(it) + 1, [&](size_t b, double* acc) {
            addBins(p, b * wBins, std::min(wBins, p.B - b * wBins), acc);
        });
    }

    const Problem p;
    const size_t hFrames, wBins, numHBlocks, numWBlocks;
    const Chunks binChunks, frameChunks;
    const bool split;
    const size_t hTasks;
    // Column sums of W for the next H update, row sums of H for the next W
    // update, formed as the blocks are done.
    OrderedSums wSums, hSums;
    // Short inputs: every ratio of an H update is kept until its block's
    // numerator is formed, and each block counts its finished chunks.
    pf_AlignedDoubles splitRatios;
    std::unique_ptr<std::atomic<size_t>[]> ratiosDone;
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
    std::vector<std::unique_ptr<BatchMember>> members;
    for (size_t i = 0; i < count; ++i) {
        const ko_NMFProblem& q = problems[i];
        if (q.numBins > 0 && q.numFrames > 0 && q.k > 0)
            members.push_back(std::make_unique<BatchMember>(q, blocks));
    }
    if (members.empty())
        return;
    size_t tileSize = 0, numSize = 0, denSize = 0, hTotal = 0, wTotal = 0;
    for (const auto& m : members) {
        tileSize = std::max(tileSize, m->tileSize());
        numSize = std::max(numSize, m->numSize());
        denSize += 2 * m->p.K;
        hTotal += m->hTasks;
        wTotal += m->numWBlocks;
    }
    const size_t numMembers = members.size();
    auto hCount = [&](size_t m) { return members[m]->hTasks; };
    auto wCount = [&](size_t m) { return members[m]->numWBlocks; };

    pf_team(ko_nmfBatchTeam(problems, count, blocks, threads), [&] {
        // Each thread makes its own tiles: memory a worker allocates itself
        // runs about a tenth faster here than one block the caller hands
        // out. A failed allocation takes operator new's failure path (the
        // tool's out-of-memory handler), never a silent one.
        pf_AlignedDoubles tile = pf_allocAligned(tileSize);
        pf_AlignedDoubles num = pf_allocAligned(numSize);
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
                members[m]->hTask(own, it, denH[m], tile.get(), num.get());
            });

            for (size_t m = 0; m < numMembers; ++m)
                members[m]->hSums.denominators(denW[m]);

            pf_forDynamic(wTotal, [&](size_t task) {
                const auto [m, own] = memberTask(numMembers, task, wCount);
                members[m]->wTask(own, it, denW[m], tile.get(), num.get());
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
