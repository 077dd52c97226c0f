// The pseudo-random generator every draw of the tool comes from: the C
// library's rand() sequence, either the process-wide one (what rand() and
// srand() use) or a private state of the same kind that leaves the
// process-wide sequence alone.
#pragma once

#include <stddef.h>
#include <stdlib.h>

// A private state points into itself: it is neither copied nor moved.
struct pf_Random {
    pf_Random() = default;
    pf_Random(const pf_Random&) = delete;
    pf_Random& operator=(const pf_Random&) = delete;

    bool own = false;  // false: the process-wide generator
    random_data data{};
    char state[128]{};
    // When set, draws come from here in order instead (a recorded sequence).
    const int* replay = nullptr;
    size_t replayCount = 0;
    size_t replayed = 0;
};

// The process-wide generator; never seeded unless a caller seeds it.
pf_Random& pf_processRandom();
// Seeds r as srand(seed) seeds the process-wide one; a private generator
// then gives the sequence rand() gives after srand(seed).
void pf_seedRandom(pf_Random& r, unsigned seed);
// A private generator seeded with seed.
void pf_initPrivateRandom(pf_Random& r, unsigned seed);
// A generator that hands out count recorded values in order; a draw past
// them is a programming error (0 in a release build).
void pf_initReplayRandom(pf_Random& r, const int* values, size_t count);
// The next value, 0 .. RAND_MAX.
int pf_rand(pf_Random& r);
