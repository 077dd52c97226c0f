// Products on OpenBLAS (the OpenMP build, one thread per product), the
// choice of its kernel set, and the names of the numeric backends.
#include "pf_products.h"

#include <cblas.h>
#include <dlfcn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <fftw3.h>
#include <omp.h>

#include <cassert>
#include <cctype>
#include <cstring>
#include <limits>
#include <mutex>
#include <sstream>
#include <vector>

#include "pf_threads.h"
#include "pf_vdsp.h"

// The library's dynamic-architecture builds load with the set their own
// detection picks; these redo that setup, which reads OPENBLAS_CORETYPE
// again. Weak: a build with one set only has neither, and keeps its set.
extern "C" {
void gotoblas_dynamic_init(void) __attribute__((weak));
void gotoblas_dynamic_quit(void) __attribute__((weak));
}

namespace {

constexpr const char* kCoreTypeVariable = "OPENBLAS_CORETYPE";

// Fastest first on the factorisation's tiles (bench/library_rate.cpp; the
// figures: bench/NOTES.md). Cooperlake
// and Zen run the same double-precision kernels as SkylakeX and Haswell.
// Prescott (SSE3) runs on every x86-64 processor the library supports.
constexpr pf_KernelSet kOpenBlasSets[] = {
    {"SkylakeX", 3, true}, {"Cooperlake", 3, false}, {"Haswell", 2, true},
    {"Zen", 2, false},     {"Prescott", 0, true},
};

bool sameName(const std::string& a, const std::string& b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

void libraryProduct(bool transA, bool transB, size_t m, size_t n, size_t kk, double alpha,
                    const double* A, size_t lda, const double* B, size_t ldb, double beta,
                    double* C, size_t ldc) {
    // The BLAS takes its dimensions and leading dimensions as int.
    constexpr size_t kMax = static_cast<size_t>(std::numeric_limits<int>::max());
    assert(m <= kMax && n <= kMax && kk <= kMax && lda <= kMax && ldb <= kMax && ldc <= kMax);
    (void)kMax;
    cblas_dgemm(CblasRowMajor, transA ? CblasTrans : CblasNoTrans,
                transB ? CblasTrans : CblasNoTrans, static_cast<int>(m), static_cast<int>(n),
                static_cast<int>(kk), alpha, A, static_cast<int>(lda), B, static_cast<int>(ldb),
                beta, C, static_cast<int>(ldc));
}

// The library runs a product on as many threads as the threading runtime
// would give a new region from where it is called: inside a team (pf_team
// sets one) that is one; outside any, a team of one keeps it so.
void oneThreadProduct(bool transA, bool transB, size_t m, size_t n, size_t kk, double alpha,
                      const double* A, size_t lda, const double* B, size_t ldb, double beta,
                      double* C, size_t ldc) {
    if (omp_get_max_threads() == 1 || omp_in_parallel()) {
        libraryProduct(transA, transB, m, n, kk, alpha, A, lda, B, ldb, beta, C, ldc);
        return;
    }
#pragma omp parallel num_threads(1)
    {
        pf_enterTeam();
        libraryProduct(transA, transB, m, n, kk, alpha, A, lda, B, ldb, beta, C, ldc);
    }
}

// The set the library runs now.
std::string currentSet() {
    const char* name = openblas_get_corename();
    return name != nullptr ? name : "";
}

// Puts the set `name` in force; false when the library cannot switch or
// does not know the name.
bool switchTo(const std::string& name) {
    if (sameName(currentSet(), name))
        return true;
    if (gotoblas_dynamic_init == nullptr || gotoblas_dynamic_quit == nullptr)
        return false;
    // The answer outlives every read: the library may read it again.
    static std::vector<std::string> answers;
    answers.reserve(8);
    if (answers.size() == answers.capacity())
        return false;
    answers.push_back(name);
    pf_setLibraryDefault(kCoreTypeVariable, answers.back().c_str());
    gotoblas_dynamic_quit();
    gotoblas_dynamic_init();
    pf_setLibraryDefault(kCoreTypeVariable, nullptr);
    return sameName(currentSet(), name);
}

// C = alpha op(A) op(B) + beta C on plain loops: where the library cannot
// have its buffer.
void plainProduct(bool transA, bool transB, size_t m, size_t n, size_t kk, double alpha,
                  const double* A, size_t lda, const double* B, size_t ldb, double beta, double* C,
                  size_t ldc) {
    for (size_t i = 0; i < m; ++i) {
        double* c = C + i * ldc;
        for (size_t j = 0; j < n; ++j)
            c[j] = beta == 0.0 ? 0.0 : beta * c[j];
        for (size_t p = 0; p < kk; ++p) {
            const double a = alpha * (transA ? A[p * lda + i] : A[i * lda + p]);
            for (size_t j = 0; j < n; ++j)
                c[j] += a * (transB ? B[j * ldb + p] : B[p * ldb + j]);
        }
    }
}

// Address space the library maps for the buffer of each thread that runs
// a product (it never gives up where the map fails).
constexpr size_t kLibraryBuffer = size_t{128} << 20;

// Whether one more buffer of the library can be mapped now.
bool bufferFits() {
    rlimit rl{};
    if (getrlimit(RLIMIT_AS, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY)
        return true;
    void* p = mmap(nullptr, kLibraryBuffer + (size_t{16} << 20), PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED)
        return false;
    munmap(p, kLibraryBuffer + (size_t{16} << 20));
    return true;
}

struct Products {
    std::string library;
    pf_KernelChoice choice;
    pf_GemmFn product = nullptr;
};

Products& products() {
    static Products p;
    return p;
}

std::string libraryName() {
    // "OpenBLAS 0.3.21 NO_LAPACKE DYNAMIC_ARCH ...": the first two words.
    std::istringstream in(openblas_get_config());
    std::string name, version;
    in >> name >> version;
    return name + " " + version;
}

}  // namespace

int pf_cpuVectorLevel() {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
        __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl"))
        return 3;
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"))
        return 2;
    return 0;
}

pf_KernelChoice pf_chooseKernels(const pf_KernelSet* sets, size_t count,
                                 const std::string& libraryPick, int cpuLevel, bool userSet,
                                 const std::function<bool(const std::string&)>& works) {
    if (userSet)
        return {libraryPick, pf_KernelChooser::user, works(libraryPick)};
    for (size_t i = 0; i < count; ++i) {
        if (!sameName(sets[i].name, libraryPick))
            continue;
        if ((sets[i].level >= 2 || cpuLevel < 2) && sets[i].level <= cpuLevel && works(libraryPick))
            return {libraryPick, pf_KernelChooser::library, true};
        break;
    }
    for (size_t i = 0; i < count; ++i) {
        if (sets[i].selectable && sets[i].level <= cpuLevel &&
            !sameName(sets[i].name, libraryPick) && works(sets[i].name))
            return {sets[i].name, pf_KernelChooser::tool, true};
    }
    return {libraryPick, pf_KernelChooser::library, works(libraryPick)};
}

bool pf_productsAreExact(pf_GemmFn gemm) {
    struct Shape {
        bool transA, transB;
        size_t m, n, kk;
        double beta;
    };
    // Narrow and wide tiles of the H and W updates (inner size k, or a
    // chunk of bins or frames), edges that fill no register block, and both
    // accumulating forms.
    static constexpr Shape kShapes[] = {
        {false, false, 45, 17, 30, 0.0}, {false, false, 24, 32, 13, 0.0},
        {true, false, 30, 32, 40, 0.0},  {true, false, 29, 19, 40, 1.0},
        {false, true, 21, 30, 44, 1.0},  {false, true, 32, 8, 24, 0.0},
    };
    std::vector<double> A, B, C, expected;
    unsigned state = 12345;
    auto small = [&state] {
        state = state * 1103515245u + 12345u;
        return static_cast<double>((state >> 16) % 8);
    };
    for (const Shape& s : kShapes) {
        A.resize(s.m * s.kk);
        B.resize(s.kk * s.n);
        C.resize(s.m * s.n);
        for (double& x : A)
            x = small();
        for (double& x : B)
            x = small();
        for (double& x : C)
            x = small();
        expected = C;
        const size_t lda = s.transA ? s.m : s.kk, ldb = s.transB ? s.kk : s.n;
        for (size_t i = 0; i < s.m; ++i) {
            for (size_t j = 0; j < s.n; ++j) {
                double sum = 0.0;
                for (size_t p = 0; p < s.kk; ++p)
                    sum += (s.transA ? A[p * lda + i] : A[i * lda + p]) *
                           (s.transB ? B[j * ldb + p] : B[p * ldb + j]);
                expected[i * s.n + j] = sum + s.beta * expected[i * s.n + j];
            }
        }
        gemm(s.transA, s.transB, s.m, s.n, s.kk, 1.0, A.data(), lda, B.data(), ldb, s.beta,
             C.data(), s.n);
        if (std::memcmp(C.data(), expected.data(), C.size() * sizeof(double)) != 0)
            return false;
    }
    return true;
}

bool pf_calledFromProductLibrary(const void* address) {
    Dl_info caller{}, library{};
    return dladdr(address, &caller) != 0 &&
           dladdr(reinterpret_cast<const void*>(&cblas_dgemm), &library) != 0 &&
           caller.dli_fbase == library.dli_fbase;
}

const pf_KernelSet* pf_knownKernelSets(size_t* count) {
    *count = std::size(kOpenBlasSets);
    return kOpenBlasSets;
}

void pf_setUpProducts() {
    static std::once_flag once;
    std::call_once(once, [] {
        Products& p = products();
        p.library = libraryName();
        p.product = oneThreadProduct;
        // A host that loaded the library's threads build first (numpy does)
        // gives it to us: called from our own threads it would start its
        // own for every product. The OpenMP build keeps to one thread inside
        // a team, and for the tool's runs it is always that build.
        if (openblas_get_parallel() == 1)
            openblas_set_num_threads(1);
        if (!bufferFits()) {
            p.library = "plain loops";
            p.choice = {"plain", pf_KernelChooser::tool, true};
            p.product = plainProduct;
            return;
        }
        size_t count = 0;
        const pf_KernelSet* sets = pf_knownKernelSets(&count);
        p.choice =
            pf_chooseKernels(sets, count, currentSet(), pf_cpuVectorLevel(),
                             pf_userSetVariable(kCoreTypeVariable), [](const std::string& name) {
                                 return switchTo(name) && pf_productsAreExact(oneThreadProduct);
                             });
    });
}

const pf_KernelChoice& pf_productKernels() {
    pf_setUpProducts();
    return products().choice;
}

const std::string& pf_productLibrary() {
    pf_setUpProducts();
    return products().library;
}

void pf_gemm(bool transA, bool transB, size_t m, size_t n, size_t kk, double alpha, const double* A,
             size_t lda, const double* B, size_t ldb, double beta, double* C, size_t ldc) {
    pf_setUpProducts();
    products().product(transA, transB, m, n, kk, alpha, A, lda, B, ldb, beta, C, ldc);
}

const char* pf_numericBackend() {
    static const std::string name = [] {
        std::string library = pf_productLibrary();
        for (char& c : library)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return library + " " + pf_productKernels().name + ", " + fftw_version +
               (__builtin_cpu_supports("avx2") ? ", avx2" : ", generic");
    }();
    return name.c_str();
}

std::string pf_numericBackendLine() {
    const pf_KernelChoice& k = pf_productKernels();
    std::string line = "numeric backend: " + pf_productLibrary();
    if (k.name == "plain")
        line += " (the product library's buffer does not fit the address-space limit";
    else
        line += " with its " + k.name + " kernels (";
    switch (k.name == "plain" ? pf_KernelChooser::library : k.chooser) {
        case pf_KernelChooser::user:
            line += std::string("set by ") + kCoreTypeVariable;
            break;
        case pf_KernelChooser::library:
            line += k.name == "plain" ? "" : "the library's choice";
            break;
        case pf_KernelChooser::tool:
            line += "chosen for this processor";
            break;
    }
    if (!k.exact)
        line += "; its products are not exact here";
    // "fftw-3.3.10-sse2-avx": the version, then the vector extensions.
    std::string fftw = fftw_version;
    if (fftw.rfind("fftw-", 0) == 0)
        fftw.erase(0, 5);
    std::string version = fftw.substr(0, fftw.find('-')), simd;
    for (size_t at = fftw.find('-'); at != std::string::npos;) {
        const size_t next = fftw.find('-', at + 1);
        std::string part = fftw.substr(at + 1, next == std::string::npos ? next : next - at - 1);
        for (char& c : part)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        simd += (simd.empty() ? "" : ", ") + part;
        at = next;
    }
    line += "), FFTW " + version + (simd.empty() ? "" : " with " + simd);
    // The factorisation runs its own tiles, on the widest vectors here.
    const int level = pf_cpuVectorLevel();
    line += std::string("; the factorisation's own tiles ") + (level >= 3   ? "with AVX-512"
                                                               : level >= 2 ? "with AVX2 and FMA"
                                                                            : "one lane at a time");
    return line;
}
