// New folders, written whole: built under a temporary name beside the
// folder they replace (".plomert-" and six letters, as a new file's
// temporary) and put in its place only when complete, so a failure leaves
// what was there untouched. The files inside are written under their own
// names (no temporary each): the folder is the temporary. Known to the
// clean exits (pf_process.h) before it exists, so a terminating signal,
// exhausted memory, a crash or an exit removes it with everything in it.
// One at a time, beside the one new file of pf_temporary.h.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

struct pf_NewFolder {
    std::string target;     // the folder it replaces (links followed), no trailing '/'
    std::string temporary;  // where it is built, with its files
    mode_t mode = 0;        // what the folder gets: the old one's, else 0777 less the umask
    bool pending = false;   // the temporary exists and is this folder's
};

// Starts a new folder for path: makes and registers the temporary in the
// folder path's target lies in, with the permissions a plain mkdir would
// give (the old folder's when there is one). A terminating signal meanwhile
// waits until the name is registered, then ends the process with the
// temporary removed. 0, or the reason (an errno value; EBUSY while another
// new folder is pending); nothing is left behind on failure.
[[nodiscard]] int pf_createNewFolder(const char* path, pf_NewFolder* folder);

// Flushes the temporary's files (a few at once) and folders to disk and
// puts it in the target's place: exchanged with the old folder, which is then removed, or renamed
// there when there is none. 0, or the errno value of the call that failed,
// and then the temporary is removed and the old folder stays as it was.
// Either way the folder is pending no more.
[[nodiscard]] int pf_publishNewFolder(pf_NewFolder* folder);
// Removes the temporary with everything in it, if pending.
void pf_discardNewFolder(pf_NewFolder* folder);

// Writes a whole file of size bytes under path, a name that must be free
// inside a pending new folder, its bytes on their way to disk (it needs no
// temporary of its own: the folder is one, flushed whole when published).
// 0, or the errno value of the call that failed, and then nothing is left
// at path.
[[nodiscard]] int pf_writeFolderFile(const char* path, const void* data, size_t size);

// Removes the folder name (relative to the folder descriptor at, or
// AT_FDCWD) with the files and folders in it, a few levels deep, without
// following links; async-signal-safe. 0 or the errno value of the first
// failure.
int pf_removeTree(int at, const char* name);

// For the clean exits; async-signal-safe. True when a temporary folder is
// being created right now: the handler then returns and the creator ends
// the process by that signal once the name is known.
bool pf_deferSignalWhileCreatingFolder(int sig);
// Removes the registered temporary folder, if any, with its contents.
void pf_removeTemporaryFolder();
