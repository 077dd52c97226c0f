// The command line: banner, help text and parsing into the process-wide
// settings (pl_settings.h).
#pragma once

#include "pl_settings.h"

void pl_printInfo();
// The help text, then the block of long options.
void pl_displayHelp();
void pl_displayLongOptions();
void pl_printVersion();
// 0: the run may start; -1: error (message printed); -2: help printed.
[[nodiscard]] int pl_parseCommandLine(int argc, char* const argv[]);
