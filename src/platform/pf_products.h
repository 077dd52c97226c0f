// The product library behind pf_gemm (vdsp.h): which of its kernel sets
// runs, chosen once per process so that it is the fastest correct one the
// processor can run.
//
// The library (OpenBLAS, with every kernel set built in) picks a set for
// the processor when it loads. The tool keeps that pick unless the library
// does not know the processor and falls back to kernels older than those
// the processor runs (AVX2 with FMA, or AVX-512); then it selects by name
// the fastest set the processor can run that gives exact products. A set
// the user names in the library's own variable (OPENBLAS_CORETYPE) is
// always kept.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

// The widest vector kernels this processor (and its operating system) runs:
// 0 below AVX2 with FMA, 2 for AVX2 with FMA, 3 for AVX-512 (F, DQ, BW, VL).
int pf_cpuVectorLevel();

// One of the library's kernel sets: its own name, the vector level it needs,
// and whether the tool may select it (sets of the same kernels as another
// are known but never selected).
struct pf_KernelSet {
    const char* name;
    int level;
    bool selectable;
};

// Who chose the kernel set that runs.
enum class pf_KernelChooser { library, user, tool };

struct pf_KernelChoice {
    std::string name;
    pf_KernelChooser chooser;
    bool exact;  // whether the set in force passed pf_productsAreExact
};

// The choice over `sets` (fastest first): the user's when userSet, else the
// library's own pick when it is a known set for this level (or the
// processor has no AVX2) and works, else the first selectable set of at
// most cpuLevel that works. works(name) puts the set in force and says
// whether its products are exact; with none working, the library's pick is
// put back. Names compare without regard to case.
pf_KernelChoice pf_chooseKernels(const pf_KernelSet* sets, size_t count,
                                 const std::string& libraryPick, int cpuLevel, bool userSet,
                                 const std::function<bool(const std::string&)>& works);

// A product routine with pf_gemm's arguments.
using pf_GemmFn = void (*)(bool transA, bool transB, size_t m, size_t n, size_t kk, double alpha,
                           const double* A, size_t lda, const double* B, size_t ldb, double beta,
                           double* C, size_t ldc);
// Whether `gemm` multiplies exactly at the kinds of shapes the tool's
// factorisation uses (either operand transposed, beta 0 and 1, narrow and
// wide tiles): small integers, so every correct summation order gives the
// same bits. Cheap enough for every start (bench/NOTES.md).
bool pf_productsAreExact(pf_GemmFn gemm);

// Makes the choice (once per process; later calls return at once) and puts
// it in force. pf_gemm calls it first, so no product runs on another set.
void pf_setUpProducts();
// The choice in force (pf_setUpProducts first).
const pf_KernelChoice& pf_productKernels();
// "OpenBLAS 0.3.21": the library and its version.
const std::string& pf_productLibrary();
// The kernel sets of the library, fastest first, with what they need.
const pf_KernelSet* pf_knownKernelSets(size_t* count);

// Whether code at `address` belongs to the product library. Safe before
// main (the library's own setup asks through getenv).
bool pf_calledFromProductLibrary(const void* address);

// One line naming the numeric backend for people: the product library, its
// kernel set and who chose it, the FFT library and its vector extensions,
// and the vectors of the factorisation's own tiles, e.g. "numeric backend:
// OpenBLAS 0.3.21 with its Haswell kernels (set by OPENBLAS_CORETYPE),
// FFTW 3.3.10 with SSE2, AVX; the factorisation's own tiles with AVX-512".
std::string pf_numericBackendLine();
