#pragma once

// Code between PF_TARGET_PUSH("set") and PF_TARGET_POP() is compiled for
// the named instruction set, beside the plain build of the rest of the
// file (GCC and clang spell it differently). The caller chooses the set at
// run time (pf_cpuVectorLevel).
#define PF_PRAGMA(x) _Pragma(#x)
#if defined(__clang__)
#define PF_TARGET_PUSH(set) \
    PF_PRAGMA(clang attribute push(__attribute__((target(set))), apply_to = function))
#define PF_TARGET_POP() _Pragma("clang attribute pop")
#else
#define PF_TARGET_PUSH(set) _Pragma("GCC push_options") PF_PRAGMA(GCC target(set))
#define PF_TARGET_POP() _Pragma("GCC pop_options")
#endif
