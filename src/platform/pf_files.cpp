/*
 * Opens input files and works out, before anything is written, where an output would land and
 * whether it could be put there. Functions that return int give 0 or a reason, either an errno
 * value or kFileNotRegular, which pf_reportFileError turns into a message. Paths are followed
 * through symbolic links first, so the checks apply to the file and folder that would really be
 * changed.
 */
#include "pf_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// As many links as the kernel follows in one path.
constexpr int kMaxLinks = 40;

// The folder part of path ("." when it has none, "/" for a name in the root).
std::string folderOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Avoids a double slash below the root, since pf_sameFile compares these names as text.
std::string joined(const std::string& folder, const std::string& name) {
    return folder == "/" ? "/" + name : folder + "/" + name;
}

// The absolute name of folder with every link resolved as far as the
// folder exists; the part that does not exist is added as written, "."
// dropped and ".." taking the last part away.
std::string resolvedFolder(const std::string& folder) {
    char real[PATH_MAX];
    // realpath succeeds only if the whole path exists; otherwise the last part is split off and
    // the rest tried again. For "/tmp/new/../x" with only a plain /tmp present, the recursion gets
    // back to "/tmp", adds "new", drops it for "..", and ends with "/tmp/x".
    if (::realpath(folder.c_str(), real) != nullptr)
        return real;
    std::string trimmed = folder;
    while (trimmed.size() > 1 && trimmed.back() == '/')
        trimmed.pop_back();
    // Ends the recursion: folderOf cannot shorten these any further.
    if (trimmed == "." || trimmed == "/" || trimmed.empty())
        return trimmed.empty() ? "." : trimmed;
    const size_t slash = trimmed.find_last_of('/');
    const std::string last = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
    std::string base = resolvedFolder(folderOf(trimmed));
    if (last == "." || last.empty())
        return base;
    if (last == "..") {
        const size_t up = base.find_last_of('/');
        if (up == std::string::npos || base == "/")
            return base;
        return up == 0 ? "/" : base.substr(0, up);
    }
    return joined(base, last);
}

// Follows path while it names a symbolic link, as open() does.
int followLinks(const char* path, std::string* target) {
    std::string p = path;
    for (int hops = 0;; ++hops) {
        struct stat st;
        // A name that cannot be examined ends the walk without an error, so a file yet to be
        // created, or the missing target of a link, is a valid result.
        if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            break;
        // Forty links have been followed by now and the path still names another, which also
        // catches links that form a circle.
        if (hops == kMaxLinks)
            return ELOOP;
        char link[PATH_MAX];
        const ssize_t n = ::readlink(p.c_str(), link, sizeof link);
        if (n < 0)
            return errno;
        // readlink cuts long text without an error and adds no terminator, so a completely filled
        // buffer is treated as cut.
        if (static_cast<size_t>(n) >= sizeof link)
            return ENAMETOOLONG;
        std::string to(link, static_cast<size_t>(n));
        if (to.empty())
            return ENOENT;
        const size_t slash = p.find_last_of('/');
        // A relative link counts from the folder holding the link: "out/a.wav" pointing to "b.wav"
        // becomes "out/b.wav".
        if (to[0] != '/' && slash != std::string::npos)
            to = p.substr(0, slash + 1) + to;
        p = std::move(to);
    }
    *target = std::move(p);
    return 0;
}

}  // namespace

// On success the caller owns fd and has to close it. On failure fd is -1 and size is not written.
int pf_openRegular(const char* path, int* fd, off_t* size) {
    *fd = -1;
    // Without O_NONBLOCK, opening a FIFO that has no writer would wait here before its type could
    // be checked. The flag is cleared again once the file proves regular.
    const int opened = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (opened < 0)
        return errno;
    struct stat st;
    int reason = 0;
    // Asks about the open descriptor, not the path, so the answer holds for the very file that
    // will be read.
    if (::fstat(opened, &st) != 0)
        reason = errno;
    else if (S_ISDIR(st.st_mode))
        reason = EISDIR;
    else if (!S_ISREG(st.st_mode))
        reason = kFileNotRegular;
    if (reason == 0) {
        const int flags = ::fcntl(opened, F_GETFL);
        if (flags < 0 || ::fcntl(opened, F_SETFL, flags & ~O_NONBLOCK) != 0)
            reason = errno;
    }
    if (reason != 0) {
        ::close(opened);
        return reason;
    }
    *fd = opened;
    *size = st.st_size;
    return 0;
}

int pf_followLinks(const char* path, std::string* target) {
    return followLinks(path, target);
}

// mode receives the permissions the finished file should carry: those of the existing file, or
// those a newly created one would get.
int pf_checkReplaceable(const char* target, mode_t* mode) {
    struct stat st;
    if (::stat(target, &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return EISDIR;
        // Renaming over a device or a FIFO would replace it.
        if (!S_ISREG(st.st_mode))
            return kFileNotRegular;
        // Renaming needs write permission on the folder only, so a read-only target has to be
        // refused explicitly.
        if (::access(target, W_OK) != 0)
            return errno;
        *mode = st.st_mode & 0777;
        return 0;
    }
    if (errno != ENOENT)
        return errno;
    // umask can be read only by setting it, hence the second call to put it back. A mask of 022
    // gives 0666 & ~022 = 0644.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    *mode = 0666 & ~mask;
    return 0;
}

int pf_writtenPath(const char* path, std::string* written) {
    std::string target;
    if (int reason = followLinks(path, &target); reason != 0)
        return reason;
    const size_t slash = target.find_last_of('/');
    const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    // A name that can only be a folder is resolved whole.
    if (name.empty() || name == "." || name == "..")
        *written = resolvedFolder(target);
    else
        *written = joined(resolvedFolder(folderOf(target)), name);
    // PATH_MAX includes the terminating null, so a name of exactly that length is already too
    // long.
    return written->size() >= PATH_MAX ? ENAMETOOLONG : 0;
}

pf_FileIdentity pf_identify(const char* path) {
    pf_FileIdentity id;
    if (pf_writtenPath(path, &id.written) != 0)
        id.written = path;
    struct stat st;
    if (::stat(path, &st) == 0) {
        id.exists = true;
        id.device = st.st_dev;
        id.inode = st.st_ino;
    }
    return id;
}

// The written names match even for files that do not exist yet; device and inode also recognise
// hard links under different names.
bool pf_sameFile(const pf_FileIdentity& a, const pf_FileIdentity& b) {
    if (a.written == b.written)
        return true;
    return a.exists && b.exists && a.device == b.device && a.inode == b.inode;
}

int pf_checkWritable(const char* path) {
    std::string target;
    if (int reason = followLinks(path, &target); reason != 0)
        return reason;
    mode_t mode = 0;
    if (int reason = pf_checkReplaceable(target.c_str(), &mode); reason != 0)
        return reason;
    // The folder of the link's target, not of the link, is where the new entry is made.
    const std::string folder = folderOf(target);
    struct stat st;
    if (::stat(folder.c_str(), &st) != 0)
        return errno;
    if (!S_ISDIR(st.st_mode))
        return ENOTDIR;
    return ::access(folder.c_str(), W_OK | X_OK) == 0 ? 0 : errno;
}

// A missing folder passes if its parent exists and is writable, so only the last level may be
// missing.
int pf_checkFolderWritable(const char* folder) {
    struct stat st;
    if (::stat(folder, &st) == 0) {
        if (!S_ISDIR(st.st_mode))
            return ENOTDIR;
        return ::access(folder, W_OK | X_OK) == 0 ? 0 : errno;
    }
    if (errno != ENOENT)
        return errno;
    std::string trimmed = folder;
    // With a trailing slash left on, folderOf("a/b/") would return "a/b" itself and not its parent
    // "a".
    while (trimmed.size() > 1 && trimmed.back() == '/')
        trimmed.pop_back();
    const std::string parent = folderOf(trimmed);
    if (::stat(parent.c_str(), &st) != 0)
        return errno;
    if (!S_ISDIR(st.st_mode))
        return ENOTDIR;
    return ::access(parent.c_str(), W_OK | X_OK) == 0 ? 0 : errno;
}

const char* pf_fileErrorText(int reason) {
    if (reason == kFileNotRegular)
        return "not a regular file";
    return std::strerror(reason);
}

namespace {

// Each thread has its own sink, and one that sets none reports to stderr.
thread_local pf_FileErrorSink fileErrorSink;

}  // namespace

void pf_reportFileError(const char* path, int reason) {
    if (reason == 0)
        return;
    if (fileErrorSink.write == nullptr) {
        std::fprintf(stderr, "plomert: %s: %s\n", path, pf_fileErrorText(reason));
        return;
    }
    // The line is assembled first so that the sink receives it in a single call.
    const std::string line =
        std::string("plomert: ") + path + ": " + pf_fileErrorText(reason) + "\n";
    fileErrorSink.write(fileErrorSink.context, line.data(), line.size());
}

// Affects the calling thread only. The previous sink is returned so that the caller can restore
// it.
pf_FileErrorSink pf_setFileErrorSink(pf_FileErrorSink sink) {
    const pf_FileErrorSink before = fileErrorSink;
    fileErrorSink = sink;
    return before;
}

// A length of 0 means up to the end of the file. This starts the writing without waiting for it,
// so it does not replace fsync, and the result is ignored.
void pf_startWriteback(int fd) {
#if defined(SYNC_FILE_RANGE_WRITE)
    (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
#else
    (void)fd;
#endif
}
