/*
 * Routes printf-style text either straight to the C standard streams or to a write callback
 * supplied with the console. The variadic entry points pack their arguments into a va_list and
 * share one formatting routine, which chooses the path by looking at the console's callback. A
 * custom console gets each message in a single call, with its length and its context pointer.
 */
#include "pl_console.h"

#include <cstdarg>
#include <cstdio>
#include <memory>

namespace {

void writeStandard(void*, pl_ConsoleStream stream, const char* text, size_t size) {
    std::fwrite(text, 1, size, stream == pl_ConsoleStream::err ? stderr : stdout);
}

const pl_Console kStandard{writeStandard, nullptr};

// Compares the callback, not the object's address, so a copy of the standard console also takes
// the stdio path.
bool isStandard(const pl_Console& console) {
    return console.write == writeStandard;
}

FILE* standardStream(pl_ConsoleStream stream) {
    return stream == pl_ConsoleStream::err ? stderr : stdout;
}

// The standard console formats straight into stdio, as printf does (no
// allocation, the same writes); any other gets the formatted text whole.
int printTo(const pl_Console& console, pl_ConsoleStream stream, const char* format, va_list args) {
    if (isStandard(console))
        return std::vfprintf(standardStream(stream), format, args);
    char small[1024];
    va_list again;
    // The first vsnprintf uses up args, so a second formatting pass needs its own copy.
    va_copy(again, args);
    const int n = std::vsnprintf(small, sizeof small, format, args);
    // n leaves out the terminator: 1023 characters still fit in small, 1024 go to the heap. A
    // negative n writes nothing and is returned.
    if (n >= 0 && static_cast<size_t>(n) < sizeof small) {
        console.write(console.context, stream, small, static_cast<size_t>(n));
    } else if (n >= 0) {
        const size_t size = static_cast<size_t>(n) + 1;
        std::unique_ptr<char[]> large(new char[size]);
        std::vsnprintf(large.get(), size, format, again);
        console.write(console.context, stream, large.get(), static_cast<size_t>(n));
    }
    va_end(again);
    return n;
}

}  // namespace

const pl_Console& pl_standardConsole() {
    return kStandard;
}

// printf's own interface, checked by the format attribute at every call.
int pl_print(const pl_Console& console, const char* format, ...) {  // NOLINT(cert-dcl50-cpp)
    va_list args;
    va_start(args, format);
    const int n = printTo(console, pl_ConsoleStream::out, format, args);
    va_end(args);
    return n;
}

void pl_printLine(const pl_Console& console, const char* text) {
    if (isStandard(console)) {
        std::puts(text);
        return;
    }
    pl_print(console, "%s\n", text);
}

void pl_printErr(const pl_Console& console, const char* format, ...) {  // NOLINT(cert-dcl50-cpp)
    va_list args;
    va_start(args, format);
    printTo(console, pl_ConsoleStream::err, format, args);
    va_end(args);
}

void pl_consoleRunBegins(const pl_Console& console) {
    // Unbuffered output appears at once and keeps its order relative to stderr. C allows setvbuf
    // only before other operations on the stream, so call this ahead of any printing.
    if (isStandard(console))
        std::setvbuf(stdout, nullptr, _IONBF, 0);
}
