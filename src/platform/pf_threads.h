// The threading facade. Our own loops spread the work over a team of
// threads (OpenMP underneath, limited by OMP_NUM_THREADS); the BLAS runs
// single-threaded inside them. Every parallel region of the tool is one of
// these calls, so a new threading backend or policy is this file and its
// source.
#pragma once

#include <cstddef>
#include <string>

// How a thread of a team waits for the others, unless the user sets
// OMP_WAIT_POLICY or GOMP_SPINCOUNT: asleep, so that a thread done with its
// share gives its core back at once. (A short spin first bought short runs
// nothing and cost them CPU time: bench/NOTES.md.)
inline constexpr const char* kIdleWaitPolicy = "passive";

// Threads a team gets unless a caller asks for fewer: the threading
// runtime's count, which OMP_NUM_THREADS sets.
int pf_threadCount();
void pf_setThreadCount(int threads);
// Index of the calling thread in its team (0 outside any team).
int pf_teamThread();

// The threads a run may use: pf_threadCount(), but never more than the CPUs
// available (pf_availableCpus) nor than `requested` when it is not 0. When
// neither `requested` nor OMP_NUM_THREADS sets the count, the CPUs other
// processes keep busy right now are left to them (pf_idleCpus). At least 1.
int pf_runThreads(int requested);
// Whether the user set the count: `requested` is not 0, or OMP_NUM_THREADS
// is set.
bool pf_threadsChosen(int requested);

// Of `available` CPUs, those not taken by the tasks other than this one that
// run or wait to run now, by the kernel's count in `loadavg` (the text of
// /proc/loadavg) on a machine of `online` CPUs. At least 1; `available`
// when the text is not understood.
int pf_idleCpus(const std::string& loadavg, int online, int available);

// CPUs this process may run on: its affinity mask, lowered to its control
// groups' CPU quota where one is set (a container's --cpus). At least 1.
int pf_availableCpus();

// The CPU quota of the control groups of this process, read from the files
// under `root` ("" for this system's /proc and mounts): the smallest
// quota / period, rounded up, of its group and every group above it, v1
// (cpu.cfs_quota_us, cpu.cfs_period_us) or v2 (cpu.max). 0 when none is set.
int pf_cgroupCpuLimit(const std::string& root);

// Called first on each thread of a team: a library that follows the
// threading runtime (the product library does) starts no team of its own
// from there, not even from a team of one.
void pf_enterTeam();

// The environment as the libraries read it. Their variables are looked up
// in the process's environment first (the user's settings always win);
// for a variable the user left unset, the value given here (null: none).
// The names must be literals, the values must outlive every reader.
void pf_setLibraryDefault(const char* name, const char* value);
// Whether the user set `name` in the environment.
bool pf_userSetVariable(const char* name);
// What getenv(name) answers a caller at `caller` (its return address): the
// tool's answers below. The platform defines getenv over it, which answers
// every library of a process linked with the layers; a program on the
// shared library defines its own getenv over this call (src/cli/), since
// the library's copy answers only the library. Safe before main.
char* pf_environmentVariable(const char* name, const void* caller);

// Runs body() once on each thread of a team of `threads` (at least 1).
template <class Body>
void pf_team(int threads, Body&& body) {
#pragma omp parallel num_threads(threads < 1 ? 1 : threads)
    {
        pf_enterTeam();
        body();
    }
}

// Inside pf_team: iterations 0 .. n-1 spread over the team, handed out as
// threads come free; the team waits for all of them at the end.
template <class Body>
void pf_forDynamic(size_t n, Body&& body) {
#pragma omp for schedule(dynamic)
    for (size_t i = 0; i < n; ++i)
        body(i);
}

// Inside pf_team: iterations 0 .. n-1 in equal contiguous shares; the team
// waits for all of them at the end.
template <class Body>
void pf_forStatic(size_t n, Body&& body) {
#pragma omp for schedule(static)
    for (size_t i = 0; i < n; ++i)
        body(i);
}

// Inside pf_team: body() on one thread while the others wait at its end.
template <class Body>
void pf_single(Body&& body) {
#pragma omp single
    body();
}

// A whole loop on a team of `threads`, iterations in equal contiguous shares.
template <class Body>
void pf_parallelFor(int threads, size_t n, Body&& body) {
#pragma omp parallel num_threads(threads < 1 ? 1 : threads)
    {
        pf_enterTeam();
#pragma omp for schedule(static)
        for (size_t i = 0; i < n; ++i)
            body(i);
    }
}
