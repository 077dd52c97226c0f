// What a run renders of its plans: the components --keep and --mute choose
// (by the number of their shape, the first number of a plan pair) and the
// one variation --variation chooses.
#pragma once

#include "pl_console.h"
#include "pl_settings.h"

struct pl_Plan;

// 0 when --keep and --mute name only shapes 1 .. shapes and --variation
// (when given) one of 1 .. variations; else -1 after one "Error: ..." line
// on console.
[[nodiscard]] int pl_checkRenderChoice(const pl_Options& options, int shapes, int variations,
                                       const pl_Console& console = pl_standardConsole());

// Whether --keep or --mute narrow the plans.
bool pl_narrows(const pl_Options& options);

// Keeps the pairs of plan whose shape --keep names (every pair without
// --keep), less those --mute names, in their order.
void pl_narrowPlan(const pl_Options& options, pl_Plan* plan);

// Whether variation v (from 1) is rendered: every one without --variation.
inline bool pl_rendersVariation(const pl_Options& options, int v) {
    return options.variation == 0 || options.variation == v;
}

// The variation a picture shows: the one chosen, else the first.
inline int pl_picturedVariation(const pl_Options& options) {
    return options.variation != 0 ? options.variation : 1;
}
