#include "platform/random.h"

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
    r.data = random_data{};
    // 128 bytes of state is the C library's default, the kind rand() uses.
    initstate_r(seed, r.state, sizeof r.state, &r.data);
}

int pf_rand(pf_Random& r) {
    if (!r.own)
        return rand();
    int32_t value = 0;
    random_r(&r.data, &value);
    return value;
}
