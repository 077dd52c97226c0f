// The terminal behind a file descriptor, for progress shown beside the
// console text.
#pragma once

#include <cstddef>

// Whether fd is a terminal.
bool pf_isTerminal(int fd);
// Columns of the terminal behind fd; 0 when it is none or does not say.
size_t pf_terminalColumns(int fd);
// Writes the bytes to fd whole (retrying after interruptions); errors are
// ignored, as for any console output.
void pf_writeText(int fd, const char* text, size_t size);
