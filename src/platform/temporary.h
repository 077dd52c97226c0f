// The temporary a finished file is written under beside its target before
// it is renamed over it, known to the clean exits (process.h) before it
// exists, so a terminating signal, exhausted memory, a crash or an exit
// removes it. One at a time; the sound writer keeps its own (sound_file.h).
#pragma once

// Creates target + ".XXXXXX" (mode 0600) and registers it; its descriptor,
// or -1. A terminating signal meanwhile waits until the name is registered,
// then ends the process with the temporary removed.
[[nodiscard]] int pf_createTemporary(const char* target);
// Renames the registered temporary over target; on failure it is removed.
// Either way it is registered no more.
[[nodiscard]] bool pf_publishTemporary(const char* target);
// Removes the registered temporary and forgets it.
void pf_discardTemporary();

// For the clean exits; async-signal-safe. True when a temporary is being
// created right now: the handler then returns and the creator ends the
// process by that signal once the name is known.
bool pf_deferSignalWhileCreatingTemporary(int sig);
// Removes the registered temporary, if any.
void pf_removeTemporary();
