// Fault injection for tests, loaded with LD_PRELOAD into the tool. It counts
// the calls of each family from the start of main on (nothing the loader or
// static constructors do counts) and makes one chosen call fail:
//   FAULT_FAMILY  alloc    malloc, calloc, realloc, posix_memalign,
//                          aligned_alloc, memalign, outside the FFT planner
//                 planner  the same, made inside an FFTW planner call
//                 write, fsync, rename, close, mkstemp
//   FAULT_CALL    N: call N of the family fails (from 1; 0 or unset: none)
//   FAULT_ERRNO   ENOSPC (default) or EIO for the file families; a failed
//                 allocation gives ENOMEM
//   FAULT_AFTER   "<family> M": count the family's calls only once call M
//                 of that other family has begun (the calls between two
//                 known points of a run)
//   FAULT_CALLER  count only calls made from an object (executable or
//                 library) whose file name contains this text
//   FAULT_REPORT  a file that gets "injected <family> <N> <object>+0x<offset>"
//                 when the fault is injected (where the failing call returns
//                 to), and "<family> <count>" for each family at a normal
//                 exit
//   FAULT_TRACE   1: the report also gets "<family> <N> <object>+0x<offset>"
//                 for every call counted, in order (slow)
//   FAULT_DLOPEN  text: opening a library whose file name contains it fails,
//                 as for a library that is not installed
// A failing close still closes the descriptor, as Linux does.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <fftw3.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum { kAlloc, kPlanner, kWrite, kFsync, kRename, kClose, kMkstemp, kFamilies };
static const char* const kNames[kFamilies] = {"alloc",  "planner", "write",  "fsync",
                                              "rename", "close",   "mkstemp"};

static int armed;  // main has begun
static int family = -1;
static unsigned long failAt;
static int ioErrno = ENOSPC;
static char reportPath[4096];
static int tracing;
static char callerFilter[256];
static char dlopenFilter[256];
static unsigned long counts[kFamilies];
static int afterFamily = -1;
static unsigned long afterCall;
static unsigned long relativeCount;  // calls of the family once FAULT_AFTER's call is made
static __thread int plannerDepth __attribute__((tls_model("initial-exec")));

// ---- The real functions --------------------------------------------------

static void* (*realMalloc)(size_t);
static void* (*realCalloc)(size_t, size_t);
static void* (*realRealloc)(void*, size_t);
static void (*realFree)(void*);
static int (*realPosixMemalign)(void**, size_t, size_t);
static void* (*realAlignedAlloc)(size_t, size_t);
static void* (*realMemalign)(size_t, size_t);
static ssize_t (*realWrite)(int, const void*, size_t);
static int (*realFsync)(int);
static int (*realRename)(const char*, const char*);
static int (*realClose)(int);
static int (*realMkstemp)(char*);

// dlsym may allocate while the allocation functions are being resolved:
// those few blocks come from here (64-byte aligned) and are never freed.
static char bootstrap[1 << 16] __attribute__((aligned(64)));
static size_t bootstrapUsed;
static int resolving;

static int fromBootstrap(const void* p) {
    return (const char*)p >= bootstrap && (const char*)p < bootstrap + sizeof bootstrap;
}

static void* bootstrapAlloc(size_t n) {
    size_t at = (bootstrapUsed + 63) & ~(size_t)63;
    if (at + n > sizeof bootstrap)
        return NULL;
    bootstrapUsed = at + n;
    return bootstrap + at;
}

static void resolve(void) {
    if (realMalloc != NULL || resolving)
        return;
    resolving = 1;
    realCalloc = (void* (*)(size_t, size_t))dlsym(RTLD_NEXT, "calloc");
    realRealloc = (void* (*)(void*, size_t))dlsym(RTLD_NEXT, "realloc");
    realFree = (void (*)(void*))dlsym(RTLD_NEXT, "free");
    realPosixMemalign = (int (*)(void**, size_t, size_t))dlsym(RTLD_NEXT, "posix_memalign");
    realAlignedAlloc = (void* (*)(size_t, size_t))dlsym(RTLD_NEXT, "aligned_alloc");
    realMemalign = (void* (*)(size_t, size_t))dlsym(RTLD_NEXT, "memalign");
    realWrite = (ssize_t(*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
    realFsync = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    realRename = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
    realClose = (int (*)(int))dlsym(RTLD_NEXT, "close");
    realMkstemp = (int (*)(char*))dlsym(RTLD_NEXT, "mkstemp");
    realMalloc = (void* (*)(size_t))dlsym(RTLD_NEXT, "malloc");
    resolving = 0;
}

// ---- Reporting -----------------------------------------------------------

static void appendReport(const char* text) {
    if (reportPath[0] == '\0')
        return;
    int fd = open(reportPath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    size_t n = strlen(text);
    ssize_t ignored = realWrite(fd, text, n);
    (void)ignored;
    realClose(fd);
}

static void appendNumber(char* out, size_t size, unsigned long v) {
    char digits[24];
    int n = 0;
    do {
        digits[n++] = (char)('0' + v % 10);
        v /= 10;
    } while (v != 0);
    size_t len = strlen(out);
    while (n > 0 && len + 1 < size)
        out[len++] = digits[--n];
    out[len] = '\0';
}

static void appendText(char* out, size_t size, const char* text) {
    size_t len = strlen(out);
    size_t n = strlen(text);
    if (len + n >= size)
        n = size - len - 1;
    memcpy(out + len, text, n);
    out[len + n] = '\0';
}

// The file name of the object that holds code address pc, and pc's offset
// in it.
static const char* objectOf(void* pc, unsigned long* offset) {
    Dl_info info;
    *offset = 0;
    // dladdr takes the loader's lock but does not allocate.
    if (dladdr(pc, &info) == 0 || info.dli_fname == NULL)
        return "unknown";
    *offset = (unsigned long)((char*)pc - (char*)info.dli_fbase);
    const char* slash = strrchr(info.dli_fname, '/');
    return slash != NULL ? slash + 1 : info.dli_fname;
}

static void appendHex(char* out, size_t size, unsigned long v) {
    char digits[24];
    int n = 0;
    do {
        digits[n++] = "0123456789abcdef"[v % 16];
        v /= 16;
    } while (v != 0);
    size_t len = strlen(out);
    while (n > 0 && len + 1 < size)
        out[len++] = digits[--n];
    out[len] = '\0';
}

// True when this call is the one to fail; caller is the return address of
// the call. Only async-signal-safe calls, and none that allocate.
static int shouldFail(int which, void* caller) {
    if (!armed)
        return 0;
    const char* object = NULL;
    unsigned long offset = 0;
    if (callerFilter[0] != '\0') {
        object = objectOf(caller, &offset);
        if (strstr(object, callerFilter) == NULL)
            return 0;
    }
    unsigned long n = __atomic_add_fetch(&counts[which], 1, __ATOMIC_RELAXED);
    int fail = 0;
    if (which == family) {
        if (afterFamily < 0) {
            fail = n == failAt;
        } else if (__atomic_load_n(&counts[afterFamily], __ATOMIC_RELAXED) >= afterCall) {
            fail = __atomic_add_fetch(&relativeCount, 1, __ATOMIC_RELAXED) == failAt;
        }
    }
    if (!fail && !tracing)
        return 0;
    char line[512] = "";
    appendText(line, sizeof line, fail ? "injected " : "");
    appendText(line, sizeof line, kNames[which]);
    appendText(line, sizeof line, " ");
    appendNumber(line, sizeof line, n);
    appendText(line, sizeof line, " ");
    if (object == NULL)
        object = objectOf(caller, &offset);
    appendText(line, sizeof line, object);
    appendText(line, sizeof line, "+0x");
    appendHex(line, sizeof line, offset);
    appendText(line, sizeof line, "\n");
    appendReport(line);
    return fail;
}

static int allocFamily(void) {
    return plannerDepth > 0 ? kPlanner : kAlloc;
}

// ---- Arming at main --------------------------------------------------------

typedef int (*MainFunction)(int, char**, char**);
static MainFunction realMain;

static void reportCounts(void) {
    char text[512] = "";
    for (int i = 0; i < kFamilies; ++i) {
        appendText(text, sizeof text, kNames[i]);
        appendText(text, sizeof text, " ");
        appendNumber(text, sizeof text, __atomic_load_n(&counts[i], __ATOMIC_RELAXED));
        appendText(text, sizeof text, "\n");
    }
    appendReport(text);
}

static int familyNamed(const char* name, size_t length) {
    for (int i = 0; i < kFamilies; ++i) {
        if (strlen(kNames[i]) == length && strncmp(name, kNames[i], length) == 0)
            return i;
    }
    return -1;
}

static int countingMain(int argc, char** argv, char** envp) {
    const char* f = getenv("FAULT_FAMILY");
    if (f != NULL)
        family = familyNamed(f, strlen(f));
    const char* a = getenv("FAULT_AFTER");
    const char* space = a != NULL ? strchr(a, ' ') : NULL;
    if (space != NULL) {
        afterFamily = familyNamed(a, (size_t)(space - a));
        afterCall = strtoul(space + 1, NULL, 10);
    }
    const char* n = getenv("FAULT_CALL");
    failAt = n != NULL ? strtoul(n, NULL, 10) : 0;
    const char* e = getenv("FAULT_ERRNO");
    if (e != NULL && strcmp(e, "EIO") == 0)
        ioErrno = EIO;
    const char* r = getenv("FAULT_REPORT");
    if (r != NULL && strlen(r) < sizeof reportPath)
        strcpy(reportPath, r);
    const char* c = getenv("FAULT_CALLER");
    if (c != NULL && strlen(c) < sizeof callerFilter)
        strcpy(callerFilter, c);
    const char* d = getenv("FAULT_DLOPEN");
    if (d != NULL && strlen(d) < sizeof dlopenFilter)
        strcpy(dlopenFilter, d);
    const char* t = getenv("FAULT_TRACE");
    tracing = t != NULL && strcmp(t, "1") == 0;
    // Counted at exit() or a return from main, not at _exit.
    atexit(reportCounts);
    __atomic_store_n(&armed, 1, __ATOMIC_SEQ_CST);
    return realMain(argc, argv, envp);
}

// _start hands main to this; the real one then runs countingMain, so that
// nothing before main (loading, static constructors) is counted.
int __libc_start_main(MainFunction main, int argc, char** argv, void (*init)(void),
                      void (*fini)(void), void (*rtldFini)(void), void* stackEnd) {
    typedef int (*StartMain)(MainFunction, int, char**, void (*)(void), void (*)(void),
                             void (*)(void), void*);
    StartMain next = (StartMain)dlsym(RTLD_NEXT, "__libc_start_main");
    realMain = main;
    return next(countingMain, argc, argv, init, fini, rtldFini, stackEnd);
}

// ---- Allocation ------------------------------------------------------------

void* malloc(size_t n) {
    resolve();
    if (realMalloc == NULL)
        return bootstrapAlloc(n);
    if (shouldFail(allocFamily(), __builtin_return_address(0))) {
        errno = ENOMEM;
        return NULL;
    }
    return realMalloc(n);
}

void* calloc(size_t count, size_t size) {
    resolve();
    if (realMalloc == NULL) {
        if (size != 0 && count > SIZE_MAX / size)
            return NULL;
        return bootstrapAlloc(count * size);  // static storage starts zeroed
    }
    if (shouldFail(allocFamily(), __builtin_return_address(0))) {
        errno = ENOMEM;
        return NULL;
    }
    return realCalloc(count, size);
}

void* realloc(void* p, size_t n) {
    resolve();
    if (realMalloc == NULL || fromBootstrap(p)) {
        void* q = realMalloc != NULL ? realMalloc(n) : bootstrapAlloc(n);
        if (q != NULL && p != NULL) {
            size_t room = (size_t)(bootstrap + sizeof bootstrap - (char*)p);
            memcpy(q, p, n < room ? n : room);
        }
        return q;
    }
    if (shouldFail(allocFamily(), __builtin_return_address(0))) {
        errno = ENOMEM;
        return NULL;
    }
    return realRealloc(p, n);
}

void free(void* p) {
    if (p == NULL || fromBootstrap(p))
        return;
    resolve();
    if (realFree != NULL)  // else a block of dlsym's, freed while resolving: kept
        realFree(p);
}

int posix_memalign(void** out, size_t alignment, size_t n) {
    resolve();
    if (realPosixMemalign == NULL) {
        *out = alignment <= 64 ? bootstrapAlloc(n) : NULL;
        return *out != NULL ? 0 : ENOMEM;
    }
    if (shouldFail(allocFamily(), __builtin_return_address(0)))
        return ENOMEM;
    return realPosixMemalign(out, alignment, n);
}

void* aligned_alloc(size_t alignment, size_t n) {
    resolve();
    if (realAlignedAlloc == NULL)
        return alignment <= 64 ? bootstrapAlloc(n) : NULL;
    if (shouldFail(allocFamily(), __builtin_return_address(0))) {
        errno = ENOMEM;
        return NULL;
    }
    return realAlignedAlloc(alignment, n);
}

void* memalign(size_t alignment, size_t n) {
    resolve();
    if (realMemalign == NULL)
        return alignment <= 64 ? bootstrapAlloc(n) : NULL;
    if (shouldFail(allocFamily(), __builtin_return_address(0))) {
        errno = ENOMEM;
        return NULL;
    }
    return realMemalign(alignment, n);
}

// ---- Output -------------------------------------------------------------------

ssize_t write(int fd, const void* buf, size_t n) {
    resolve();
    if (shouldFail(kWrite, __builtin_return_address(0))) {
        errno = ioErrno;
        return -1;
    }
    return realWrite(fd, buf, n);
}

int fsync(int fd) {
    resolve();
    if (shouldFail(kFsync, __builtin_return_address(0))) {
        errno = ioErrno;
        return -1;
    }
    return realFsync(fd);
}

int rename(const char* from, const char* to) {
    resolve();
    if (shouldFail(kRename, __builtin_return_address(0))) {
        errno = ioErrno;
        return -1;
    }
    return realRename(from, to);
}

int close(int fd) {
    resolve();
    if (shouldFail(kClose, __builtin_return_address(0))) {
        realClose(fd);
        errno = ioErrno;
        return -1;
    }
    return realClose(fd);
}

int mkstemp(char* pattern) {
    resolve();
    if (shouldFail(kMkstemp, __builtin_return_address(0))) {
        errno = ioErrno;
        return -1;
    }
    return realMkstemp(pattern);
}

void* dlopen(const char* file, int mode) {
    static void* (*realDlopen)(const char*, int);
    if (realDlopen == NULL)
        realDlopen = (void* (*)(const char*, int))dlsym(RTLD_NEXT, "dlopen");
    if (dlopenFilter[0] != '\0' && file != NULL && strstr(file, dlopenFilter) != NULL)
        return NULL;
    return realDlopen(file, mode);
}

// ---- The FFT planner -------------------------------------------------------------
// Allocations made while a plan is being made count as the planner's.

#define PLANNER(name, params, args)               \
    fftw_plan name params {                       \
        typedef fftw_plan(*Real) params;          \
        static Real real;                         \
        if (real == NULL)                         \
            real = (Real)dlsym(RTLD_NEXT, #name); \
        ++plannerDepth;                           \
        fftw_plan plan = real args;               \
        --plannerDepth;                           \
        return plan;                              \
    }

PLANNER(fftw_plan_dft_r2c_1d, (int n, double* in, fftw_complex* out, unsigned flags),
        (n, in, out, flags))
PLANNER(fftw_plan_dft_c2r_1d, (int n, fftw_complex* in, double* out, unsigned flags),
        (n, in, out, flags))
PLANNER(fftw_plan_dft_1d, (int n, fftw_complex* in, fftw_complex* out, int sign, unsigned flags),
        (n, in, out, sign, flags))
PLANNER(fftw_plan_r2r_1d, (int n, double* in, double* out, fftw_r2r_kind kind, unsigned flags),
        (n, in, out, kind, flags))
PLANNER(fftw_plan_many_dft_r2c,
        (int rank, const int* n, int howmany, double* in, const int* inembed, int istride,
         int idist, fftw_complex* out, const int* onembed, int ostride, int odist, unsigned flags),
        (rank, n, howmany, in, inembed, istride, idist, out, onembed, ostride, odist, flags))
PLANNER(fftw_plan_many_dft_c2r,
        (int rank, const int* n, int howmany, fftw_complex* in, const int* inembed, int istride,
         int idist, double* out, const int* onembed, int ostride, int odist, unsigned flags),
        (rank, n, howmany, in, inembed, istride, idist, out, onembed, ostride, odist, flags))
PLANNER(fftw_plan_guru_split_dft_r2c,
        (int rank, const fftw_iodim* dims, int howmanyRank, const fftw_iodim* howmanyDims,
         double* in, double* ro, double* io, unsigned flags),
        (rank, dims, howmanyRank, howmanyDims, in, ro, io, flags))
PLANNER(fftw_plan_guru_split_dft_c2r,
        (int rank, const fftw_iodim* dims, int howmanyRank, const fftw_iodim* howmanyDims,
         double* ri, double* ii, double* out, unsigned flags),
        (rank, dims, howmanyRank, howmanyDims, ri, ii, out, flags))
PLANNER(fftw_plan_guru_dft_r2c,
        (int rank, const fftw_iodim* dims, int howmanyRank, const fftw_iodim* howmanyDims,
         double* in, fftw_complex* out, unsigned flags),
        (rank, dims, howmanyRank, howmanyDims, in, out, flags))
PLANNER(fftw_plan_dft_r2c, (int rank, const int* n, double* in, fftw_complex* out, unsigned flags),
        (rank, n, in, out, flags))
PLANNER(fftw_plan_dft_c2r, (int rank, const int* n, fftw_complex* in, double* out, unsigned flags),
        (rank, n, in, out, flags))
PLANNER(fftw_plan_many_dft,
        (int rank, const int* n, int howmany, fftw_complex* in, const int* inembed, int istride,
         int idist, fftw_complex* out, const int* onembed, int ostride, int odist, int sign,
         unsigned flags),
        (rank, n, howmany, in, inembed, istride, idist, out, onembed, ostride, odist, sign, flags))
PLANNER(fftw_plan_many_r2r,
        (int rank, const int* n, int howmany, double* in, const int* inembed, int istride,
         int idist, double* out, const int* onembed, int ostride, int odist,
         const fftw_r2r_kind* kind, unsigned flags),
        (rank, n, howmany, in, inembed, istride, idist, out, onembed, ostride, odist, kind, flags))
PLANNER(fftw_plan_guru_dft_c2r,
        (int rank, const fftw_iodim* dims, int howmanyRank, const fftw_iodim* howmanyDims,
         fftw_complex* in, double* out, unsigned flags),
        (rank, dims, howmanyRank, howmanyDims, in, out, flags))
