// The console of a library handle: it prints nothing, it keeps. Every text
// a call's stages print is added to the handle's transcript; a failing
// call's message is taken from what that call printed: its last line (after
// the stage's own text, "Reading source file: x.wav...", when the failure
// followed it on its line) and the reasons the platform gave.
#pragma once

#include <cstddef>
#include <string>

#include "pf_files.h"
#include "pl_console.h"

struct pl_ApiConsole {
    std::string transcript;
    std::string message;
    // The call under way: what it printed on the out stream, where its last
    // stage text ("...", no line end) ended there, and its reasons.
    std::string callOut;
    size_t stageEnd = 0;
    std::string reasons;

    pl_Console console() { return pl_Console{&pl_ApiConsole::take, this}; }
    static void take(void* context, pl_ConsoleStream stream, const char* text, size_t size);
};

// A call on the handle: its start marked, the message cleared, this
// thread's file reasons taken into the console; on leaving, the platform's
// sink restored.
class pl_ApiCall {
public:
    explicit pl_ApiCall(pl_ApiConsole* console);
    ~pl_ApiCall();
    pl_ApiCall(const pl_ApiCall&) = delete;
    pl_ApiCall& operator=(const pl_ApiCall&) = delete;

    const pl_Console& console() const { return console_; }
    // The call fails with status: its message is made from what it
    // printed. Returns status.
    int fail(int status);
    // Prints text and a line end, then fails with status.
    int refuse(int status, const std::string& text);

private:
    pl_ApiConsole* api_;
    pl_Console console_;
    pf_FileErrorSink before_;
};
