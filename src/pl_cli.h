// The command line: banner, help text and parsing into the process-wide
// settings (pl_settings.h).
#pragma once

void pl_printInfo();
void pl_displayHelp();
// 0: the run may start; -1: error (message printed); -2: help printed.
[[nodiscard]] int pl_parseCommandLine(int argc, char* const argv[]);
