/*
 * Checks the component and variation numbers the user chose against the counts it is given, and
 * strikes the unchosen pairs from a plan. Chosen numbers start at 1 and plan indices at 0, so
 * narrowing adds one before it looks a shape up.
 */
#include "pl_choice.h"

#include <cstdio>

#include "pl_plan.h"
#include "status.h"

namespace {

// The highest number set, 0 for none.
size_t highest(const pl_ComponentSet& set) {
    // Tests size - 1 down to 1, so a set bit 0 goes unnoticed.
    for (size_t n = set.size(); n-- > 1;) {
        if (set.test(n))
            return n;
    }
    return 0;
}

bool within(const char* option, const pl_ComponentSet& set, int shapes, const pl_Console& console) {
    const size_t top = highest(set);
    if (top <= static_cast<size_t>(shapes))
        return true;
    pl_print(console, "Error: option --%s: component %zu is out of 1-%d.\n", option, top, shapes);
    return false;
}

}  // namespace

int pl_checkRenderChoice(const pl_Options& options, int shapes, int variations,
                         const pl_Console& console) {
    if (!within("keep", options.keep, shapes, console) ||
        !within("mute", options.mute, shapes, console))
        return kStatusFailure;
    // 0, no variation chosen, passes here.
    if (options.variation > variations) {
        pl_print(console, "Error: option --variation: variation %d is out of 1-%d.\n",
                 options.variation, variations);
        return kStatusFailure;
    }
    return kStatusOk;
}

bool pl_narrows(const pl_Options& options) {
    return options.keepGiven || options.mute.any();
}

void pl_narrowPlan(const pl_Options& options, pl_Plan* plan) {
    if (!pl_narrows(options))
        return;
    size_t kept = 0;
    for (size_t i = 0; i < plan->basisIndex.size(); ++i) {
        const size_t shape = static_cast<size_t>(plan->basisIndex[i]) + 1;
        // The size comparison comes first, so no number past the set is looked up.
        const bool chosen = shape < options.keep.size() &&
                            (!options.keepGiven || options.keep.test(shape)) &&
                            !options.mute.test(shape);
        if (!chosen)
            continue;
        // Compacts in place: kept never passes i, so no unread pair is overwritten. Keeping only
        // shape 3 turns basisIndex 2, 0, 2 into 2, 2.
        plan->basisIndex[kept] = plan->basisIndex[i];
        plan->activationIndex[kept] = plan->activationIndex[i];
        ++kept;
    }
    plan->basisIndex.resize(kept);
    plan->activationIndex.resize(kept);
}
