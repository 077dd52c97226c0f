#include "pf_process.h"

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <new>
#include <string>

#include "pf_temporary.h"
#include "pf_temporaryFolder.h"

pf_MemoryLimits pf_memoryLimits() {
    pf_MemoryLimits limits{0, 0, false};
    long pages = sysconf(_SC_PHYS_PAGES);
    long pageSize = sysconf(_SC_PAGESIZE);
    if (pages > 0 && pageSize > 0)
        limits.physical = static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize);

    struct rlimit rl;
    if (getrlimit(RLIMIT_AS, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
        uint64_t used = 0;
        std::ifstream statm("/proc/self/statm");
        uint64_t sizePages = 0;
        if (statm >> sizePages && pageSize > 0)
            used = sizePages * static_cast<uint64_t>(pageSize);
        uint64_t limit = static_cast<uint64_t>(rl.rlim_cur);
        limits.addressSpaceLimited = true;
        limits.addressSpaceLeft = limit > used ? limit - used : 0;
    }
    return limits;
}

namespace {

void onSignal(int sig) {
    // Both hear of the signal, so that whichever is being created ends it.
    const bool creatingFile = pf_deferSignalWhileCreatingTemporary(sig);
    if (pf_deferSignalWhileCreatingFolder(sig) || creatingFile)
        return;
    pf_removeTemporary();
    pf_removeTemporaryFolder();
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

void onOutOfMemory() {
    pf_removeTemporary();
    pf_removeTemporaryFolder();
    std::fputs("Error: out of memory.\n", stdout);
    std::fflush(stdout);
    _exit(255);
}

// Aborts and crashes, ours or a library's, end the process as before (with
// whatever handler was there, such as a sanitizer's), but leave no
// temporary behind.
constexpr int kFatalSignals[] = {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL};
struct sigaction previousFatal[std::size(kFatalSignals)];

void onFatalSignal(int sig, siginfo_t* info, void*) {
    pf_removeTemporary();
    pf_removeTemporaryFolder();
    for (size_t i = 0; i < std::size(kFatalSignals); ++i) {
        if (kFatalSignals[i] == sig)
            sigaction(sig, &previousFatal[i], nullptr);
    }
    // A fault raised by an instruction recurs on return and meets the
    // previous handler; a signal that was sent is sent again.
    if (sig == SIGABRT || info == nullptr || info->si_code <= 0)
        std::raise(sig);
}

void removeTemporaryAtExit() {
    pf_removeTemporary();
    pf_removeTemporaryFolder();
}

}  // namespace

void pf_installCleanExits() {
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        sigaction(sig, &action, nullptr);
    // Beyond a file-size limit a write then fails (EFBIG) and the writer
    // reports it and removes its temporary, instead of the process dying
    // with the temporary left behind.
    std::signal(SIGXFSZ, SIG_IGN);
    std::set_new_handler(onOutOfMemory);

    // Once only: a second round would take these handlers for the previous
    // ones.
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    struct sigaction fatal {};
    fatal.sa_sigaction = onFatalSignal;
    fatal.sa_flags = SA_SIGINFO;
    sigemptyset(&fatal.sa_mask);
    for (size_t i = 0; i < std::size(kFatalSignals); ++i)
        sigaction(kFatalSignals[i], &fatal, &previousFatal[i]);
    // A library that gives up with exit() (the OpenMP runtime when it cannot
    // start its threads) must not leave a temporary either.
    std::atexit(removeTemporaryAtExit);
}
