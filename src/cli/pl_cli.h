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

// Pipes: "-i -" (or "-t -") reads a sound from standard input, "-o -" writes
// it to standard output, and then the transcript goes to standard error.
// Whether a word of the command line is "-" or "-o-" (cheap, before parsing).
bool pl_mayNameStandardStreams(int argc, char* const argv[]);
// Whether the parsed settings write the output sound to standard output.
bool pl_writesStandardOutput();
// Keeps standard output's descriptor for the sound alone and sends what
// was printed on standard output, and all that follows, to standard error.
// Called before anything printed on standard output has left its buffer;
// false when the descriptors cannot be moved.
bool pl_moveTranscriptToStandardError();
