// The command line: banner, help text and parsing into the process-wide
// settings (pl_settings.h).
#pragma once

#include "pl_settings.h"

void pl_printInfo();
// The help text, then the block of long options.
void pl_displayHelp();
void pl_displayLongOptions();
void pl_printVersion();
// kStatusOk: the run may start; kStatusFailure: error (message printed);
// kStatusHelpShown: help or version printed.
[[nodiscard]] int pl_parseCommandLine(int argc, char* const argv[]);
