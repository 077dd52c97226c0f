#include "platform/temporary.h"

#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The name lives in a plain buffer the handlers can read; it is registered
// before mkstemp fills in its last six letters in place, so every failure,
// crash or exit from then on finds it.
char name[4096];
volatile std::sig_atomic_t registered = 0;
std::atomic<int> creating{0};
std::atomic<int> deferredSignal{0};

}  // namespace

int pf_createTemporary(const char* target) {
    static const char kPattern[] = ".XXXXXX";
    const size_t length = std::strlen(target);
    if (registered || length + sizeof kPattern > sizeof name)
        return -1;
    creating.store(1);
    std::memcpy(name, target, length);
    std::memcpy(name + length, kPattern, sizeof kPattern);
    registered = 1;
    const int fd = ::mkstemp(name);
    if (fd < 0)
        registered = 0;
    creating.store(0);
    if (const int sig = deferredSignal.load(); sig != 0) {
        pf_removeTemporary();
        std::signal(sig, SIG_DFL);
        std::raise(sig);
    }
    return fd;
}

bool pf_publishTemporary(const char* target) {
    if (!registered)
        return false;
    const bool ok = std::rename(name, target) == 0;
    if (!ok)
        ::unlink(name);
    registered = 0;
    return ok;
}

void pf_discardTemporary() {
    pf_removeTemporary();
}

bool pf_deferSignalWhileCreatingTemporary(int sig) {
    if (creating.load() == 0)
        return false;
    deferredSignal.store(sig);
    return true;
}

void pf_removeTemporary() {
    if (registered) {
        ::unlink(name);
        registered = 0;
    }
}
