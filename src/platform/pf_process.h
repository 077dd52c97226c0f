// Process-wide services: memory limits, and clean ends on interruption or
// exhaustion.
#pragma once

#include <cstdint>

struct pf_MemoryLimits {
    uint64_t physical;          // bytes of physical memory, 0 when unknown
    uint64_t addressSpaceLeft;  // bytes the process may still map (RLIMIT_AS)
    bool addressSpaceLimited;   // false: addressSpaceLeft means nothing
};
pf_MemoryLimits pf_memoryLimits();

// Address space one extra worker thread takes beyond its share of the work:
// its stack (8 MB), its malloc arena (64 MB reserved) and the product
// library's buffer (128 MB reserved, a few MB of it used), with room to
// spare. The library waits forever where it cannot map its buffer, so this
// must never fall short.
inline constexpr uint64_t kPerThreadAddressSpace = uint64_t{256} << 20;
// What the main thread may still take beyond the run's estimate: its stack,
// arena and product buffer are mapped before the budget is made (the
// libraries' warm-up), so only room to spare.
inline constexpr uint64_t kMainThreadAddressSpace = uint64_t{64} << 20;

// On SIGINT, SIGTERM or SIGHUP: remove a half-written output file's
// temporary (and a new folder's, pf_temporaryFolder.h), then end as the
// signal would. On a failed allocation: remove
// it too, print "Error: out of memory." and end with status -1. SIGXFSZ is
// ignored: a write beyond the file-size limit fails like one on a full disk.
// An abort or crash (SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL) and an exit()
// from inside a library remove the temporary too, then end as they would.
void pf_installCleanExits();
