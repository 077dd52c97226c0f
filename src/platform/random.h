// The pseudo-random generator every draw of the tool comes from: the C
// library's rand() sequence, either the process-wide one (what rand() and
// srand() use) or a private state of the same kind that leaves the
// process-wide sequence alone.
#pragma once

#include <stdlib.h>

// A private state points into itself: it is neither copied nor moved.
struct pf_Random {
    pf_Random() = default;
    pf_Random(const pf_Random&) = delete;
    pf_Random& operator=(const pf_Random&) = delete;

    bool own = false;  // false: the process-wide generator
    random_data data{};
    char state[128]{};
};

// The process-wide generator; never seeded unless a caller seeds it.
pf_Random& pf_processRandom();
// Seeds r as srand(seed) seeds the process-wide one; a private generator
// then gives the sequence rand() gives after srand(seed).
void pf_seedRandom(pf_Random& r, unsigned seed);
// A private generator seeded with seed.
void pf_initPrivateRandom(pf_Random& r, unsigned seed);
// The next value, 0 .. RAND_MAX.
int pf_rand(pf_Random& r);
