// Non-negative matrix factorisation with multiplicative updates, and the
// ordering of components by activation energy. Matrices are row-major: V is
// numBins x numFrames (or in frame blocks, see ko_magnitudeSpectrogram), W
// numBins x k (one spectral shape per column), H k x numFrames (one envelope
// per row).
#pragma once

#include <cstddef>

#include "ko_progress.h"
#include "pf_random.h"

// Machine epsilon 2^-52: keeps the model and the denominators off zero.
inline constexpr double kNMFEpsilon = 2.220446049250313e-16;

// Block sizes of the fused updates. The H update runs over blocks of
// hFrames frames (one block per task), each walking the bins in chunks of
// hBins; the W update runs over blocks of wBins bins, each walking the
// frames in runs of at most wFrames. Every sum is one chain in index order
// whatever the blocks (W's numerator one per group of frames, see
// ko_nmfNumeratorGroup), so they change the speed, never a bit; so do the
// vector instructions (vectorLevel on pf_cpuVectorLevel's scale, below 0
// for the widest the processor runs, capped at those). Inputs of at most
// splitFrames frames run their H update as one task per block and bin
// chunk. An input whose H update does not split and whose numerator groups
// are whole H blocks may run each iteration in one pass over V: each H
// block goes on to add its frames' share to its group's W numerator,
// chunk by chunk of hBins bins, while its part of V is still in cache, so
// the W update takes no pass over V of its own. A team of one thread
// takes it with onePassAlone (adding each group's sums to the total as
// the group ends); a larger team with onePassGroups > 0 where the inputs
// that fit have at least onePassGroups groups per thread (each group one
// task with its own sums, added up after the H update). All ways give the
// same bits.
struct ko_NMFBlocks {
    size_t hFrames;
    size_t hBins;
    size_t wBins;
    size_t wFrames;
    size_t splitFrames = 0;
    int vectorLevel = -1;
    bool onePassAlone = false;
    size_t onePassGroups = 0;
};
ko_NMFBlocks ko_defaultNMFBlocks();

// The vector level the updates run at when asked for `level` (see
// ko_NMFBlocks): 3 (AVX-512), 2 (AVX2 with FMA) or 0 (one lane at a time).
int ko_nmfVectorLevel(int level);
// The level of the tile kernels that run when asked for `level`, as the
// kernels themselves are labelled: ko_nmfVectorLevel(level) unless the
// table of kernel sets is wrong.
int ko_nmfTileLevel(int level);
// Caps every later factorisation of the process at `level` as if the
// processor ran no wider vectors (benchmarks of a narrower processor).
void ko_nmfLimitVectorLevel(int level);

// Doubles the updates allocate for the whole team (beside each thread's own
// tiles): H transposed for the W update, the ratios of a split H update, and
// the W numerator's sums of a one-pass iteration alone. A team in one pass
// takes every group's sums besides (bins x k each) where they can be had,
// else makes two passes.
size_t ko_nmfSharedScratch(int numBins, int numFrames, int k, const ko_NMFBlocks& blocks);

// The frames of each group of W's numerator for an input of numFrames
// frames: 1024, or for inputs of more than 256 such groups the least
// multiple of 1024 that makes at most 256 groups. Each value of the
// numerator is the sum, in group order, of its groups' chains.
size_t ko_nmfNumeratorGroup(size_t numFrames);

// One factorisation of a batch (see ko_klNMFUpdatesBatch): V as for
// ko_klNMFUpdates, the factors it updates in place, and what hears of its
// iterations (may be null).
struct ko_NMFProblem {
    const double* V;
    size_t frameBlock;
    int numBins;
    int numFrames;
    int k;
    double* W;
    double* H;
    const ko_Progress* progress;
};

// The team ko_klNMFUpdates runs on when given `threads`: at most one thread
// per block, and one alone for a problem too small to share.
int ko_nmfTeam(int numBins, int numFrames, int k, const ko_NMFBlocks& blocks, int threads);
// The same for a batch: at most one thread per task of an update.
int ko_nmfBatchTeam(const ko_NMFProblem* problems, size_t count, const ko_NMFBlocks& blocks,
                    int threads);

// The threads worth waking for a factorisation of this size: one for each
// 2^21 multiply-adds of a product or part of them, so that every thread's
// share of each update outlasts the cost of waking it and of waiting at
// the update's end.
int ko_nmfUsefulThreads(int numBins, int numFrames, int k);

// Fills W (numBins x k) then H (k x numFrames) with draws / 2147483647.0:
// numBins * k + k * numFrames draws.
void ko_initNMF(int numBins, int numFrames, int k, double* W, double* H, pf_Random& rng);
// Takes and discards the draws ko_initNMF would take: leaves rng where a
// factorisation of this shape would leave it.
void ko_skipInitNMF(int numBins, int numFrames, int k, pf_Random& rng);

// The Kullback-Leibler multiplicative updates from the W and H given:
// iterations x (H update, then W update with the model of the new H), with
// the model and the ratio V / (W H + eps) formed tile by tile and never
// stored whole, every value one chain of fused multiply-adds in index order
// (W's numerator one chain per group of ko_nmfNumeratorGroup frames, the
// groups' chains added in group order; see ko_NMFBlocks). V is row-major for frameBlock = 0, else
// in blocks of frameBlock frames; every product and quotient is the same in both layouts. Runs on
// up to `threads` threads; the result never depends on their number, the blocks or the vector
// level. progress (may be null) hears of every iteration done.
void ko_klNMFUpdates(const double* V, size_t frameBlock, int numBins, int numFrames, int k,
                     int iterations, double* W, double* H, const ko_NMFBlocks& blocks, int threads,
                     const ko_Progress* progress = nullptr);

// The updates of `count` independent factorisations at once, on one team:
// each update hands out the tasks of every member, so that short inputs
// together keep the threads busy where one alone could not. Each member's
// W and H end exactly as ko_klNMFUpdates would leave them.
void ko_klNMFUpdatesBatch(const ko_NMFProblem* problems, size_t count, int iterations,
                          const ko_NMFBlocks& blocks, int threads);

// The whole factorisation: start values from rng (ko_initNMF), the updates
// with the default blocks, then the components ordered by decreasing H-row
// energy. W and H are overwritten; progress (may be null) hears of the
// updates.
void ko_klNMF(const double* V, size_t frameBlock, int numBins, int numFrames, int k, int iterations,
              int threads, pf_Random& rng, double* W, double* H,
              const ko_Progress* progress = nullptr);

// orderedW/orderedH = W/H with components sorted by decreasing sum of squares
// of their H rows (equal energies keep index order). Inputs unchanged.
void ko_sortByHRowEnergy(const double* W, const double* H, int numBins, int numFrames, int k,
                         double* orderedW, double* orderedH);
// The same ordering applied to W and H in place.
void ko_orderByHRowEnergy(int numBins, int numFrames, int k, double* W, double* H);

// ---- Not on the tool's path ----------------------------------------------
// A variant for other callers of the library; the tool factorises with
// ko_klNMF alone.

// ko_klNMF's frame with Euclidean updates, V row-major, on one thread.
void ko_euclNMF(const double* V, int numBins, int numFrames, int k, int iterations, pf_Random& rng,
                double* W, double* H);
