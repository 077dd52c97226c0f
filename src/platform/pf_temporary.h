// New files, every kind alike (sound, plan, analysis and picture files):
// written under a temporary name in the folder of the file they replace
// (through a symbolic link, as open() goes) and renamed over it only when
// complete, so a failure leaves what was there untouched. The temporary is
// known to the clean exits (pf_process.h) before it exists, so a terminating
// signal, exhausted memory, a crash or an exit removes it. Up to
// kTemporarySlots at a time, from any threads.
#pragma once

#include <cstddef>
#include <string>

// The temporary is ".plomert-" and six letters in the target's folder:
// short, so that every legal final name works, and hidden.
inline constexpr char kTemporaryPrefix[] = ".plomert-";
// New files that may be pending at once in one process.
inline constexpr int kTemporarySlots = 64;

struct pf_NewFile {
    int fd = -1;           // the temporary's descriptor while it is written
    std::string target;    // the file it replaces (links followed)
    bool pending = false;  // the temporary exists and is this file's
    int slot = -1;         // where the clean exits find its name
};

// Starts a new file for path: checks what it replaces (nothing, or a
// regular file we may write), creates and registers the temporary and
// gives it the permissions a plain create would (the old file's, else 0666
// less the umask). A terminating signal meanwhile waits until the name is
// registered, then ends the process with the temporary removed. 0, or the
// reason (an errno value, kFileNotRegular, or EBUSY while kTemporarySlots
// other new files are pending); nothing is left behind on failure.
[[nodiscard]] int pf_createNewFile(const char* path, pf_NewFile* file);
// Writes size bytes at the temporary's end; 0 or the errno value.
[[nodiscard]] int pf_writeNewFile(pf_NewFile* file, const void* data, size_t size);
// Flushes the temporary to disk, closes it and renames it over the target:
// 0, or the errno value of the call that failed, and then the temporary is
// removed. Either way the file is pending no more.
[[nodiscard]] int pf_publishNewFile(pf_NewFile* file);
// Closes and removes the temporary, if any.
void pf_discardNewFile(pf_NewFile* file);

// Puts the bytes of the finished file at `from` at the new path `to`, in a
// folder being built that is published whole (so no temporary of its own):
// with `link` a hard link (links in `from` followed), or where linking
// fails (another file system, one without links) a copy flushed to disk;
// without `link` always the copy. 0 or an errno value (EINVAL where `from`
// is a FIFO, device or socket); nothing is left at `to` on failure.
[[nodiscard]] int pf_placeFile(const char* from, const char* to, bool link);

// One piece of a file's bytes.
struct pf_Bytes {
    const void* data;
    size_t size;
};
// A whole new file in one call: pf_createNewFile, the count pieces in
// order, pf_publishNewFile. 0, or the reason of the first failure, and
// then nothing at path has changed and no temporary is left.
[[nodiscard]] int pf_writeWholeFile(const char* path, const pf_Bytes* pieces, size_t count);

// For the clean exits; async-signal-safe. True when a temporary is being
// created right now: the handler then returns and the creator ends the
// process by that signal once the name is known.
bool pf_deferSignalWhileCreatingTemporary(int sig);
// Removes every registered temporary.
void pf_removeTemporary();
