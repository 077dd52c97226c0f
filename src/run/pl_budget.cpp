#include "pl_budget.h"

#include <algorithm>
#include <cstdio>

#include "ko_nmf.h"
#include "ko_render.h"
#include "pf_process.h"
#include "pf_threads.h"
#include "status.h"

namespace {

uint64_t megabytes(uint64_t bytes) {
    return (bytes + (uint64_t{1} << 20) - 1) >> 20;
}

int refuseMemory(uint64_t needed, uint64_t available, const char* more, const pl_Console& console) {
    pl_print(console,
             "Error: not enough memory for this run (about %llu MB%s needed, %llu MB available).\n",
             static_cast<unsigned long long>(megabytes(needed)), more,
             static_cast<unsigned long long>(megabytes(available)));
    return kStatusFailure;
}

}  // namespace

uint64_t pl_runMemory(const pl_Geometry& g, int maxFrames, int maxComponents, int numChannels,
                      int numSamples, int threads, int channelsAtOnce) {
    const uint64_t bins = static_cast<uint64_t>(g.numBins);
    const uint64_t frames = static_cast<uint64_t>(std::max(maxFrames, 0));
    const uint64_t comps = static_cast<uint64_t>(maxComponents);
    const uint64_t samples = static_cast<uint64_t>(numSamples);
    uint64_t analysis = bins * frames;        // one magnitude spectrogram at a time
    analysis += 4 * comps * (bins + frames);  // factors and their work copies
    analysis += ko_nmfSharedScratch(g.numBins, std::max(maxFrames, 0), maxComponents,
                                    ko_defaultNMFBlocks());
    uint64_t doubles = static_cast<uint64_t>(std::max(channelsAtOnce, 1)) * analysis;
    doubles += static_cast<uint64_t>(numChannels) * samples;  // output signals
    doubles += ko_renderScratch(g.FFTSize, threads);
    return sizeof(double) * doubles + 2 * 2 * samples;  // and the writer's 16-bit copy
}

int pl_workThreads(const pl_Geometry& g, const pl_Budget& budget, int threads, bool chosen) {
    if (!chosen)
        threads = std::min(threads,
                           ko_nmfUsefulThreads(g.numBins, budget.maxFrames, budget.maxComponents));
    return ko_nmfTeam(g.numBins, budget.maxFrames, budget.maxComponents, ko_defaultNMFBlocks(),
                      threads);
}

pl_ThreadPlan pl_planThreads(const pl_Geometry& g, const pl_Budget& budget, int available,
                             bool chosen, bool channelsApart) {
    // Two channels at once run faster than one channel on twice the
    // threads as long as one channel alone is worth fewer threads than the
    // run has; longer sounds gain nothing (bench/NOTES.md) and would hold
    // two spectrograms.
    const int useful = ko_nmfUsefulThreads(g.numBins, budget.maxFrames, budget.maxComponents);
    if (!channelsApart || budget.numChannels != 2 || available < 2)
        return pl_ThreadPlan{pl_workThreads(g, budget, available, chosen), false};
    // On two threads a channel each, whatever the length: each runs its
    // factorisation alone and neither waits for the other (60 s stereo:
    // bench/NOTES.md).
    if (available == 2 && useful >= available)
        return pl_ThreadPlan{pl_workThreads(g, budget, available, chosen), true};
    if (useful >= available)
        return pl_ThreadPlan{pl_workThreads(g, budget, available, chosen), false};
    // A count the user chose is kept, shared out between the channels;
    // else the threads worth both channels' work together, since their
    // tasks are handed out to one team (three for a second of stereo,
    // where two channels' worth rounded up each would make four).
    const int bothUseful =
        ko_nmfUsefulThreads(g.numBins, 2 * budget.maxFrames, budget.maxComponents);
    return pl_ThreadPlan{chosen ? available : std::min(available, bothUseful), true};
}

namespace {

// What a run of `wanted` threads lacks: nothing (needed 0), or the bytes it
// needs against those available, of physical memory or ("more") of the
// address space left.
struct Shortfall {
    uint64_t needed = 0;
    uint64_t available = 0;
    const char* more = "";
};

Shortfall shortfallOf(const pl_Geometry& g, const pl_Budget& budget, int wanted,
                      const pf_MemoryLimits& limits) {
    const uint64_t future =
        pl_runMemory(g, budget.maxFrames, budget.maxComponents, budget.numChannels,
                     budget.numSamples, wanted, budget.channelsAtOnce);
    const uint64_t total = budget.heldBytes + future;
    if (limits.physical != 0 && total > limits.physical)
        return Shortfall{total, limits.physical, ""};
    // The main thread's own buffers are mapped by now (the warm-up).
    const uint64_t base = future + kMainThreadAddressSpace;
    if (limits.addressSpaceLimited && limits.addressSpaceLeft < base)
        return Shortfall{base, limits.addressSpaceLeft, " more"};
    return Shortfall{};
}

}  // namespace

int pl_budgetRun(const pl_Geometry& g, const pl_Budget& budget, int wanted, int* threads,
                 const pl_Console& console) {
    const pf_MemoryLimits limits = pf_memoryLimits();
    if (const Shortfall lack = shortfallOf(g, budget, wanted, limits); lack.needed != 0)
        return refuseMemory(lack.needed, lack.available, lack.more, console);
    const uint64_t future =
        pl_runMemory(g, budget.maxFrames, budget.maxComponents, budget.numChannels,
                     budget.numSamples, wanted, budget.channelsAtOnce);
    *threads = std::max(wanted, 1);
    if (limits.addressSpaceLimited) {
        const uint64_t base = future + kMainThreadAddressSpace;
        const uint64_t workers = (limits.addressSpaceLeft - base) / kPerThreadAddressSpace;
        *threads =
            static_cast<int>(std::min<uint64_t>(static_cast<uint64_t>(*threads), workers + 1));
    }
    return kStatusOk;
}

int pl_budgetInputs(const pl_Settings& s, const pl_RunInputs& in, const pl_Console& console,
                    pl_RunThreads* threads) {
    const pl_Source& source = in.source;
    const pl_Target& target = in.target;
    const pl_Geometry& g = in.geometry;
    // A linked analysis stacks both channels' spectrograms: twice the frames
    // of one is its size.
    pl_Budget budget{sizeof(double) * (pl_paddedLength(source.numSamples, source.padding) *
                                           static_cast<uint64_t>(source.signal[1] ? 2 : 1) +
                                       pl_paddedLength(target.numSamples, target.padding) *
                                           static_cast<uint64_t>(target.signal[1] ? 2 : 1)),
                     std::max(g.numFrames, in.targetFrames) * (in.linked ? 2 : 1),
                     std::max(s.k, s.kTarget), source.numChannels, source.numSamples};
    const int available = pf_runThreads(s.options.threads);
    const bool chosen = pf_threadsChosen(s.options.threads);
    pl_ThreadPlan plan = pl_planThreads(g, budget, available, chosen, !in.linked);
    budget.channelsAtOnce = plan.pairChannels ? 2 : 1;
    // Both channels at once only make the run faster: where holding both
    // would not fit, one after the other.
    if (plan.pairChannels && shortfallOf(g, budget, plan.threads, pf_memoryLimits()).needed != 0) {
        plan = pl_ThreadPlan{pl_workThreads(g, budget, available, chosen), false};
        budget.channelsAtOnce = 1;
    }
    int allowed = 1;
    if (int status = pl_budgetRun(g, budget, plan.threads, &allowed, console); status != 0)
        return status;
    threads->threads = allowed;
    threads->pairChannels = plan.pairChannels && allowed >= 2;
    return kStatusOk;
}
