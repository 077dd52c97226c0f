#include "pf_temporary.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <vector>

#include "pf_files.h"
#include "pf_temporaryFolder.h"

namespace {

constexpr char kPattern[] = ".plomert-XXXXXX";
static_assert(sizeof kPattern == sizeof kTemporaryPrefix + 6);

// Each name lives in a plain buffer the handlers can read; it is
// registered before mkstemp fills in its last six letters in place, so
// every failure, crash or exit from then on finds it, and nothing is
// allocated between the two. A slot is free, claimed by a creator, or
// registered.
enum : int { kFree = 0, kClaimed = 1, kRegistered = 2 };
struct Slot {
    char name[PATH_MAX + sizeof kPattern];
    std::atomic<int> state{kFree};
};
Slot slots[kTemporarySlots];
std::atomic<int> creating{0};
std::atomic<int> deferredSignal{0};

// Takes the slot's name away and removes the file; lock-free, so handlers
// may call it.
void removeRegistered(int slot) {
    int registered = kRegistered;
    if (slot >= 0 && slots[slot].state.compare_exchange_strong(registered, kFree))
        ::unlink(slots[slot].name);
}

void removeAll() {
    for (int slot = 0; slot < kTemporarySlots; ++slot)
        removeRegistered(slot);
}

int claimSlot() {
    for (int slot = 0; slot < kTemporarySlots; ++slot) {
        int free = kFree;
        if (slots[slot].state.compare_exchange_strong(free, kClaimed))
            return slot;
    }
    return -1;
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
    if (folder + sizeof kPattern > sizeof slots[0].name)
        return ENAMETOOLONG;
    file->target = std::move(target);

    creating.fetch_add(1);
    const int slot = claimSlot();
    int fd = -1;
    int error = EBUSY;
    if (slot >= 0) {
        char* name = slots[slot].name;
        std::memcpy(name, file->target.data(), folder);
        std::memcpy(name + folder, kPattern, sizeof kPattern);
        slots[slot].state.store(kRegistered);
        fd = ::mkstemp(name);
        error = errno;
        if (fd < 0)
            slots[slot].state.store(kFree);
    }
    // The last creator to finish ends the process for a signal that came
    // meanwhile.
    if (creating.fetch_sub(1) == 1) {
        if (const int sig = deferredSignal.load(); sig != 0) {
            removeAll();
            pf_removeTemporaryFolder();
            std::signal(sig, SIG_DFL);
            std::raise(sig);
        }
    }
    if (fd < 0)
        return error;
    file->fd = fd;
    file->pending = true;
    file->slot = slot;
    if (::fchmod(fd, mode) != 0) {
        const int reason = errno;
        pf_discardNewFile(file);
        return reason;
    }
    return 0;
}

namespace {

// Writes size bytes at fd's end; 0 or the errno value.
int writeAll(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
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

}  // namespace

int pf_writeNewFile(pf_NewFile* file, const void* data, size_t size) {
    return writeAll(file->fd, data, size);
}

int pf_placeFile(const char* from, const char* to, bool link) {
    if (link && ::linkat(AT_FDCWD, from, AT_FDCWD, to, AT_SYMLINK_FOLLOW) == 0)
        return 0;
    int in = -1;
    off_t size = 0;
    if (int reason = pf_openRegular(from, &in, &size); reason != 0)
        return reason == kFileNotRegular ? EINVAL : reason;
    const int out = ::open(to, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    int reason = out < 0 ? errno : 0;
    std::vector<char> buffer(size_t{1} << 20);
    while (reason == 0) {
        const ssize_t got = ::read(in, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            reason = got < 0 ? errno : 0;
            break;
        }
        reason = writeAll(out, buffer.data(), static_cast<size_t>(got));
    }
    ::close(in);
    if (out < 0)
        return reason;
    if (reason == 0 && ::fsync(out) != 0)
        reason = errno;
    if (::close(out) != 0 && reason == 0)
        reason = errno;
    if (reason != 0)
        ::unlink(to);
    return reason;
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
    if (reason == 0 && std::rename(slots[file->slot].name, file->target.c_str()) != 0)
        reason = errno;
    if (reason != 0)
        removeRegistered(file->slot);
    else
        slots[file->slot].state.store(kFree);
    file->pending = false;
    file->slot = -1;
    return reason;
}

void pf_discardNewFile(pf_NewFile* file) {
    if (file->fd >= 0)
        ::close(file->fd);
    file->fd = -1;
    if (file->pending)
        removeRegistered(file->slot);
    file->pending = false;
    file->slot = -1;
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
    removeAll();
}
