/*
 * Hands out pseudo-random values from one of three sources, picked at each draw by the fields the
 * init functions set.
 */
#include "pf_random.h"

#include <cassert>

pf_Random& pf_processRandom() {
    static pf_Random process;
    return process;
}

void pf_seedRandom(pf_Random& r, unsigned seed) {
    if (!r.own) {
        srand(seed);
        return;
    }
    srandom_r(seed, &r.data);
}

void pf_initPrivateRandom(pf_Random& r, unsigned seed) {
    r.own = true;
    // initstate_r inspects the old state pointer, so the structure must be zeroed first.
    r.data = random_data{};
    // 128 bytes of state is the C library's default, the kind rand() uses.
    initstate_r(seed, r.state, sizeof r.state, &r.data);
}

void pf_initReplayRandom(pf_Random& r, const int* values, size_t count) {
    r.own = true;
    r.replay = values;
    r.replayCount = count;
    r.replayed = 0;
}

int pf_rand(pf_Random& r) {
    // Tested before own, which a replay also sets without preparing data for random_r.
    if (r.replay != nullptr) {
        assert(r.replayed < r.replayCount);
        return r.replayed < r.replayCount ? r.replay[r.replayed++] : 0;
    }
    if (!r.own)
        return rand();
    int32_t value = 0;
    random_r(&r.data, &value);
    return value;
}
