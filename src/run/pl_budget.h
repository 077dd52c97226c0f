// The memory and thread budget of a run, settled before any analysis.
#pragma once

#include <cstdint>

#include "pl_console.h"
#include "pl_geometry.h"
#include "pl_inputs.h"
#include "pl_settings.h"

// Bytes a run of this geometry still allocates once its signals are read,
// on the given number of threads: the largest magnitude spectrogram, the
// factors and the factorisation's scratch, the output signals, the render
// scratch and the writer's samples.
// channelsAtOnce spectrograms (and factorisations) are held at once.
uint64_t pl_runMemory(const pl_Geometry& g, int maxFrames, int maxComponents, int numChannels,
                      int numSamples, int threads, int channelsAtOnce = 1);

struct pl_Budget {
    uint64_t heldBytes;  // what the run holds already (the signals)
    int maxFrames;       // of the source and the target
    int maxComponents;   // k, or the larger of k and c
    int numChannels;
    int numSamples;
    int channelsAtOnce = 1;  // channels analysed at the same time
};

// The threads the run's work can use, at most `threads`: no more than its
// largest factorisation (nearly all of a run's work) has blocks for, and,
// unless the user chose the count (`chosen`), no more than are worth waking
// for it.
int pl_workThreads(const pl_Geometry& g, const pl_Budget& budget, int threads, bool chosen);

// How a run spreads its threads: how many, and whether the two channels of
// a stereo source are analysed at the same time, their tasks sharing them.
struct pl_ThreadPlan {
    int threads;
    bool pairChannels;
};

// The threads of pl_workThreads; but when a stereo run that analyses its
// channels apart (`channelsApart`: not linked) has more threads
// (`available`) than one channel's factorisation is worth, both channels
// are analysed at once: on up to as many as both channels' work together
// is worth, or on all of them when the user chose the count.
pl_ThreadPlan pl_planThreads(const pl_Geometry& g, const pl_Budget& budget, int available,
                             bool chosen, bool channelsApart = true);

// Refuses (-1, message printed on console) a run that clearly cannot fit in
// physical memory or in the process's address-space limit, else sets
// *threads to the threads the run may use: at most `wanted`, fewer where
// every worker's stack, arena and BLAS buffers would not fit a limited
// address space. Results never depend on the thread count.
[[nodiscard]] int pl_budgetRun(const pl_Geometry& g, const pl_Budget& budget, int wanted,
                               int* threads, const pl_Console& console = pl_standardConsole());

// The threads of a run, as its budget step settles them.
struct pl_RunThreads {
    int threads = 1;
    bool pairChannels = false;  // both channels analysed at the same time
};

// The budget step of a run, once its inputs are read (padding planned, not
// yet made): the budget of the inputs as they will be held, the thread plan
// for --threads and the machine, and pl_budgetRun's refusal (on console) or
// the threads it allows.
[[nodiscard]] int pl_budgetInputs(const pl_Settings& s, const pl_RunInputs& in,
                                  const pl_Console& console, pl_RunThreads* threads);
