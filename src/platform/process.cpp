/*
 * Works out how much memory a run may use, and makes a process that is ending early remove its
 * temporaries first. The signal and out-of-memory handlers both clear the sound writer's temporary
 * and the one in temporary.cpp. They take effect only once pf_installCleanExits has run.
 */
#include "platform/process.h"

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <string>

#include "platform/sound_file.h"
#include "platform/temporary.h"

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
        // If statm could not be read, used stays 0 and the whole limit counts as left. The
        // comparison keeps the unsigned subtraction from wrapping when usage already exceeds the
        // limit.
        limits.addressSpaceLeft = limit > used ? limit - used : 0;
    }
    return limits;
}

namespace {

void onSignal(int sig) {
    if (soundfile::deferSignalWhileCreating(sig) || pf_deferSignalWhileCreatingTemporary(sig))
        return;
    soundfile::removePendingTemporary();
    pf_removeTemporary();
    // With the default action restored, the raised signal ends the process, so its parent sees a
    // death by that signal.
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

void onOutOfMemory() {
    soundfile::removePendingTemporary();
    pf_removeTemporary();
    std::fputs("Error: out of memory.\n", stdout);
    std::fflush(stdout);
    // _exit skips stdio's own flushing, hence the explicit fflush above.
    _exit(255);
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
}
