// The console a run prints to. Every text of a run (the progress texts,
// "done.", "---", warnings and errors) goes to the console's out stream, in
// the order the run makes it; the notes beside them that a terminal shows
// on standard error (the --any-pcm hint) go to its err stream. A console is
// a function and its context, so a host may capture, forward or drop the
// texts; the standard console prints them on standard output and standard
// error through stdio, as printf, puts and fprintf(stderr) print them.
#pragma once

#include <cstddef>

enum class pl_ConsoleStream { out, err };

struct pl_Console {
    // Takes size bytes of text (not ended by a zero; a part of a line, a
    // line or several), always from the thread the run was called on.
    void (*write)(void* context, pl_ConsoleStream stream, const char* text, size_t size);
    void* context;
};

// Standard output and standard error.
const pl_Console& pl_standardConsole();

// printf on the out stream; returns the bytes printed (the columns of a
// progress text), or a negative value when the format fails.
int pl_print(const pl_Console& console, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
// puts on the out stream: text, then a line end.
void pl_printLine(const pl_Console& console, const char* text);
// printf on the err stream.
void pl_printErr(const pl_Console& console, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// A run begins to read its inputs: the standard console makes standard
// output unbuffered from here on, so that each progress text reaches a pipe
// or a log as it is printed and an interrupted run's log keeps it. Other
// consoles are left as they are.
void pl_consoleRunBegins(const pl_Console& console);
