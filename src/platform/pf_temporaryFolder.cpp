#include "pf_temporaryFolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "pf_files.h"
#include "pf_temporary.h"
#include "pf_threads.h"

namespace {

constexpr char kPattern[] = ".plomert-XXXXXX";
static_assert(sizeof kPattern == sizeof kTemporaryPrefix + 6);

// Folders below the temporary that are removed with it: the page's own
// tree is two deep; a deeper one is left as it is rather than followed.
constexpr int kMaxDepth = 4;

// As pf_temporary's name: a plain buffer the handlers can read, filled
// while the handlers wait (creating), registered before the folder exists.
char name[PATH_MAX + sizeof kPattern];
std::atomic<int> registered{0};
std::atomic<int> creating{0};
std::atomic<int> deferredSignal{0};

// getdents64's records.
struct DirectoryEntry {
    uint64_t inode;
    int64_t offset;
    unsigned short length;
    unsigned char type;
    char name[];
};

bool isDots(const char* entry) {
    return entry[0] == '.' && (entry[1] == '\0' || (entry[1] == '.' && entry[2] == '\0'));
}

int removeAt(int at, const char* entry, int depth);

// Removes every entry of the open folder fd; the first failure's errno.
int emptyFolder(int fd, int depth) {
    int first = 0;
    alignas(8) char buffer[4096];
    for (;;) {
        const long n = ::syscall(SYS_getdents64, fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return first != 0 ? first : errno;
        }
        if (n == 0)
            return first;
        bool removed = false;
        for (long at = 0; at < n;) {
            const DirectoryEntry* d = reinterpret_cast<const DirectoryEntry*>(buffer + at);
            at += d->length;
            if (isDots(d->name))
                continue;
            int reason = 0;
            if (d->type == DT_DIR)
                reason = removeAt(fd, d->name, depth + 1);
            else if (::unlinkat(fd, d->name, 0) != 0)
                reason = errno == EISDIR ? removeAt(fd, d->name, depth + 1) : errno;
            if (reason == 0 || reason == ENOENT)
                removed = true;
            else if (first == 0)
                first = reason;
        }
        // Entries move as others go: after removing some, list again from
        // the start, so that none is skipped.
        if (removed && ::lseek(fd, 0, SEEK_SET) != 0)
            return first != 0 ? first : errno;
    }
}

int removeAt(int at, const char* entry, int depth) {
    if (depth > kMaxDepth)
        return ELOOP;
    const int fd = ::openat(at, entry, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? 0 : errno;
    int reason = emptyFolder(fd, depth);
    ::close(fd);
    if (::unlinkat(at, entry, AT_REMOVEDIR) != 0 && errno != ENOENT && reason == 0)
        reason = errno;
    return reason;
}

// Takes the registered name away and removes the folder. Threads that go
// on writing into it meanwhile can add files until it is gone, so it is
// emptied again until its removal succeeds (a removed folder takes no new
// files).
void removeRegistered() {
    if (registered.load() == 0)
        return;
    for (int attempt = 0; attempt < 64; ++attempt) {
        if (removeAt(AT_FDCWD, name, 0) == 0) {
            struct stat st;
            if (::lstat(name, &st) != 0)
                break;
        }
    }
    registered.store(0);
}

std::string folderOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

mode_t newFolderMode() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0777 & ~mask;
}

// Every folder of the tree flushed to disk: its entries, its files' names.
int syncFolders(int at, const char* entry, int depth) {
    const int fd = ::openat(at, entry, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return errno;
    int reason = 0;
    if (depth < kMaxDepth) {
        const int listing = ::dup(fd);
        DIR* dir = listing >= 0 ? ::fdopendir(listing) : nullptr;
        if (dir == nullptr) {
            reason = errno;
            if (listing >= 0)
                ::close(listing);
        } else {
            while (const dirent* d = ::readdir(dir)) {
                if (d->d_type == DT_DIR && !isDots(d->d_name) && reason == 0)
                    reason = syncFolders(fd, d->d_name, depth + 1);
            }
            ::closedir(dir);
        }
    }
    if (reason == 0 && ::fsync(fd) != 0)
        reason = errno;
    if (::close(fd) != 0 && reason == 0)
        reason = errno;
    return reason;
}

// The regular files of a folder and of its folders one level down (the
// page's depth), in listing order.
std::vector<std::string> filesOf(const char* folder) {
    std::vector<std::string> files;
    std::vector<std::string> folders = {folder};
    for (size_t f = 0; f < folders.size() && f < 64; ++f) {
        DIR* dir = ::opendir(folders[f].c_str());
        if (dir == nullptr)
            continue;
        while (const dirent* d = ::readdir(dir)) {
            if (isDots(d->d_name))
                continue;
            std::string path = folders[f] + "/" + d->d_name;
            if (d->d_type == DT_DIR && f == 0)
                folders.push_back(std::move(path));
            else if (d->d_type == DT_REG)
                files.push_back(std::move(path));
        }
        ::closedir(dir);
    }
    return files;
}

// Every file of the new folder flushed to disk, a few at once (each waits
// mostly on the disk): 0, or the errno value of the first in listing order
// that failed.
int syncFilesInParallel(const char* folder) {
    constexpr int kThreads = 8;
    const std::vector<std::string> files = filesOf(folder);
    std::vector<int> reasons(files.size(), 0);
    const int threads = std::min(kThreads, pf_threadCount());
    pf_parallelFor(files.size() < 2 ? 1 : threads, files.size(), [&](size_t i) {
        const int fd = ::open(files[i].c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            reasons[i] = errno;
            return;
        }
        if (::fsync(fd) != 0)
            reasons[i] = errno;
        if (::close(fd) != 0 && reasons[i] == 0)
            reasons[i] = errno;
    });
    for (const int reason : reasons) {
        if (reason != 0)
            return reason;
    }
    return 0;
}

// The files of a folder and of its folders one level down unlinked on a
// few of the run's threads at once, ahead of the removal of the whole
// tree: most of an older page's removal is the release of its files'
// blocks, which goes on in parallel. Failures are left to the removal that
// follows.
void unlinkFilesInParallel(const char* folder) {
    constexpr int kThreads = 8;
    const std::vector<std::string> files = filesOf(folder);
    const int threads = std::min(kThreads, pf_threadCount());
    if (threads < 2 || files.size() < 2 * static_cast<size_t>(threads))
        return;
    pf_parallelFor(threads, files.size(), [&](size_t i) { ::unlink(files[i].c_str()); });
}

// Puts from in the place of the folder to; the folder there before, if
// any, ends at from. RENAME_EXCHANGE where the file system has it; else
// the old folder is removed first (its page then gone a moment before the
// new one is there).
int exchange(const char* from, const char* to) {
    struct stat st;
    if (::lstat(to, &st) != 0) {
        if (errno != ENOENT)
            return errno;
        return std::rename(from, to) == 0 ? 0 : errno;
    }
    if (!S_ISDIR(st.st_mode))
        return ENOTDIR;
    constexpr unsigned kExchange = 1u << 1;  // RENAME_EXCHANGE
    if (::syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, kExchange) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
        return errno;
    if (int reason = pf_removeTree(AT_FDCWD, to); reason != 0)
        return reason;
    return std::rename(from, to) == 0 ? 0 : errno;
}

}  // namespace

int pf_removeTree(int at, const char* entry) {
    return removeAt(at, entry, 0);
}

int pf_createNewFolder(const char* path, pf_NewFolder* folder) {
    folder->pending = false;
    if (path == nullptr || *path == '\0')
        return ENOENT;
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/')
        trimmed.pop_back();
    std::string target;
    if (int reason = pf_writtenPath(trimmed.c_str(), &target); reason != 0)
        return reason;
    struct stat st;
    mode_t mode = newFolderMode();
    if (::lstat(target.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode))
            return ENOTDIR;
        mode = st.st_mode & 07777;
    } else if (errno != ENOENT) {
        return errno;
    }
    const std::string parent = folderOf(target);
    if (parent.size() + 1 + sizeof kPattern > sizeof name)
        return ENAMETOOLONG;
    if (registered.load() != 0)
        return EBUSY;

    creating.store(1);
    const size_t length = parent == "/" ? 0 : parent.size();
    parent.copy(name, length);
    name[length] = '/';
    std::memcpy(name + length + 1, kPattern, sizeof kPattern);
    const bool made = ::mkdtemp(name) != nullptr;
    const int error = errno;
    if (made)
        registered.store(1);
    creating.store(0);
    if (const int sig = deferredSignal.load(); sig != 0) {
        removeRegistered();
        pf_removeTemporary();
        std::signal(sig, SIG_DFL);
        std::raise(sig);
    }
    if (!made)
        return error;
    folder->target = std::move(target);
    folder->temporary = name;
    folder->mode = mode;
    folder->pending = true;
    return 0;
}

int pf_publishNewFolder(pf_NewFolder* folder) {
    if (!folder->pending)
        return EINVAL;
    const char* temporary = folder->temporary.c_str();
    int reason = syncFilesInParallel(temporary);
    if (reason == 0)
        reason = syncFolders(AT_FDCWD, temporary, 0);
    if (reason == 0 && ::chmod(temporary, folder->mode) != 0)
        reason = errno;
    if (reason == 0)
        reason = exchange(temporary, folder->target.c_str());
    // The temporary's name now holds the old folder, if any, or the new
    // one that could not take its place: either goes.
    if (reason == 0)
        unlinkFilesInParallel(temporary);
    removeRegistered();
    folder->pending = false;
    return reason;
}

int pf_writeFolderFile(const char* path, const void* data, size_t size) {
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0)
        return errno;
    pf_NewFile file;  // only its descriptor: the write loop
    file.fd = fd;
    int reason = pf_writeNewFile(&file, data, size);
    if (reason == 0)
        pf_startWriteback(fd);
    if (::close(fd) != 0 && reason == 0)
        reason = errno;
    if (reason != 0)
        ::unlink(path);
    return reason;
}

void pf_discardNewFolder(pf_NewFolder* folder) {
    if (folder->pending)
        removeRegistered();
    folder->pending = false;
}

bool pf_deferSignalWhileCreatingFolder(int sig) {
    deferredSignal.store(sig);
    return creating.load() != 0;
}

void pf_removeTemporaryFolder() {
    removeRegistered();
}
