#include "pf_temporary.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "pf_files.h"
#include "pf_temporaryFolder.h"

namespace {

constexpr char kPattern[] = ".plomert-XXXXXX";
static_assert(sizeof kPattern == sizeof kTemporaryPrefix + 6);

// The name lives in a plain buffer the handlers can read; it is registered
// before mkstemp fills in its last six letters in place, so every failure,
// crash or exit from then on finds it, and nothing is allocated between
// the two.
char name[PATH_MAX + sizeof kPattern];
std::atomic<int> registered{0};
std::atomic<int> creating{0};
std::atomic<int> deferredSignal{0};

// Takes the registered name away and removes the file; lock-free, so
// handlers may call it.
void removeRegistered() {
    if (registered.exchange(0) != 0)
        ::unlink(name);
}

}  // namespace

int pf_createNewFile(const char* path, pf_NewFile* file) {
    file->fd = -1;
    file->pending = false;
    if (path == nullptr || *path == '\0')
        return ENOENT;
    std::string target;
    if (int reason = pf_followLinks(path, &target); reason != 0)
        return reason;
    mode_t mode = 0;
    if (int reason = pf_checkReplaceable(target.c_str(), &mode); reason != 0)
        return reason;
    // The folder, with its slash.
    const size_t slash = target.find_last_of('/');
    const size_t folder = slash == std::string::npos ? 0 : slash + 1;
    if (folder + sizeof kPattern > sizeof name)
        return ENAMETOOLONG;
    if (registered.load() != 0)
        return EBUSY;
    file->target = std::move(target);

    creating.store(1);
    std::memcpy(name, file->target.data(), folder);
    std::memcpy(name + folder, kPattern, sizeof kPattern);
    registered.store(1);
    const int fd = ::mkstemp(name);
    const int error = errno;
    if (fd < 0)
        registered.store(0);
    creating.store(0);
    if (const int sig = deferredSignal.load(); sig != 0) {
        removeRegistered();
        pf_removeTemporaryFolder();
        std::signal(sig, SIG_DFL);
        std::raise(sig);
    }
    if (fd < 0)
        return error;
    file->fd = fd;
    file->pending = true;
    if (::fchmod(fd, mode) != 0) {
        const int reason = errno;
        pf_discardNewFile(file);
        return reason;
    }
    return 0;
}

int pf_writeNewFile(pf_NewFile* file, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(file->fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            return EIO;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return 0;
}

int pf_publishNewFile(pf_NewFile* file) {
    if (!file->pending)
        return EINVAL;
    // Deferred write errors show at fsync; the rename must not publish a
    // file that is not on disk yet.
    int reason = ::fsync(file->fd) == 0 ? 0 : errno;
    if (::close(file->fd) != 0 && reason == 0)
        reason = errno;
    file->fd = -1;
    if (reason == 0 && std::rename(name, file->target.c_str()) != 0)
        reason = errno;
    if (reason != 0)
        removeRegistered();
    else
        registered.store(0);
    file->pending = false;
    return reason;
}

void pf_discardNewFile(pf_NewFile* file) {
    if (file->fd >= 0)
        ::close(file->fd);
    file->fd = -1;
    if (file->pending)
        removeRegistered();
    file->pending = false;
}

int pf_writeWholeFile(const char* path, const pf_Bytes* pieces, size_t count) {
    pf_NewFile file;
    if (int reason = pf_createNewFile(path, &file); reason != 0)
        return reason;
    for (size_t i = 0; i < count; ++i) {
        if (int reason = pf_writeNewFile(&file, pieces[i].data, pieces[i].size); reason != 0) {
            pf_discardNewFile(&file);
            return reason;
        }
    }
    return pf_publishNewFile(&file);
}

bool pf_deferSignalWhileCreatingTemporary(int sig) {
    // Recorded first: a creator that has just finished then sees it (a
    // handler may run on another thread).
    deferredSignal.store(sig);
    return creating.load() != 0;
}

void pf_removeTemporary() {
    removeRegistered();
}
