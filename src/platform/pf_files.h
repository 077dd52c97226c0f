// Files as the tool opens them: inputs read only when they are regular files
// (opened without blocking, so a FIFO cannot hang a run), the file a new
// file replaces (through symbolic links, as open() follows them), whether
// two names are one file, whether a file or folder can be written, and the
// reason a file could not be read or written, told on standard error.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include <string>

// A reason that is not an errno value: the name is taken by something
// other than a regular file (a FIFO, a device, a socket).
inline constexpr int kFileNotRegular = -1;

// Opens path for reading when it is a regular file: without blocking, then
// back to blocking reads. 0 with *fd (the caller closes it) and *size, or
// the reason (an errno value or kFileNotRegular) with *fd -1.
[[nodiscard]] int pf_openRegular(const char* path, int* fd, off_t* size);

// The name path leads to when it is a symbolic link, followed as open()
// follows it (a dangling link to where it points), else path. 0, or the
// reason (ELOOP for a loop of links).
[[nodiscard]] int pf_followLinks(const char* path, std::string* target);
// Whether a new file may take the place of target (links already
// followed): nothing there, or a regular file we may write. 0 with *mode
// the permissions a plain create would give (the file's own, else 0666
// less the umask), or the reason.
[[nodiscard]] int pf_checkReplaceable(const char* target, mode_t* mode);

// The file a new file at path takes the place of: path itself, or, when
// it is a symbolic link, the file the link leads to (a dangling link to
// where it points, as open() with O_CREAT would), and the folder's links
// resolved as far as the folder exists, so that one file has one such
// name. 0, or ELOOP for a loop of links, ENAMETOOLONG beyond PATH_MAX.
[[nodiscard]] int pf_writtenPath(const char* path, std::string* written);

// What a name stands for, without opening anything: the file writing it
// would replace, and the device and inode of what is there now.
struct pf_FileIdentity {
    std::string written;  // pf_writtenPath, or the path as given when that fails
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
};
pf_FileIdentity pf_identify(const char* path);
// True when a and b name one file: the same written path, or the same
// device and inode (hard links).
bool pf_sameFile(const pf_FileIdentity& a, const pf_FileIdentity& b);

// Whether a new file could be written at path now, as the writer makes it
// (pf_createNewFile): an existing file must be a regular file we may
// write, and its folder one we may create a file in. 0 or the reason.
[[nodiscard]] int pf_checkWritable(const char* path);
// Whether files can be written into folder, made with mkdir when missing:
// an existing folder we may write in, or a missing one whose parent is
// such a folder. 0 or the reason.
[[nodiscard]] int pf_checkFolderWritable(const char* folder);

// The text of a reason: strerror for an errno value.
const char* pf_fileErrorText(int reason);

// Starts writing the file's changed pages to disk and returns at once, so
// that a later fsync of it waits for less. Errors are left to that fsync.
void pf_startWriteback(int fd);
// Prints "plomert: <path>: <reason>" on standard error, or hands the line
// to this thread's sink; nothing for 0.
void pf_reportFileError(const char* path, int reason);

// Where this thread's reasons go instead of standard error (write null:
// standard error). A library that must not print sets one around its calls.
struct pf_FileErrorSink {
    void (*write)(void* context, const char* text, size_t size) = nullptr;
    void* context = nullptr;
};
// Sets this thread's sink; returns the one before.
pf_FileErrorSink pf_setFileErrorSink(pf_FileErrorSink sink);
