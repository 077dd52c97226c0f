// Runs inside the test's own process: a console that keeps what a run
// prints, the process's standard streams caught at the descriptor while a
// call runs, and a command line parsed and run through pl_run, to be set
// beside the executable's run of the same words.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "pf_random.h"
#include "pl_cli.h"
#include "pl_console.h"
#include "pl_driver.h"
#include "pl_globals.h"
#include "test_util.h"

namespace testutil {

// Keeps each stream's text, and both streams' in the order printed.
struct CapturedConsole {
    std::string out;
    std::string err;
    std::string both;
    size_t writes = 0;

    pl_Console console() { return pl_Console{&CapturedConsole::take, this}; }

    static void take(void* context, pl_ConsoleStream stream, const char* text, size_t size) {
        CapturedConsole& c = *static_cast<CapturedConsole*>(context);
        (stream == pl_ConsoleStream::err ? c.err : c.out).append(text, size);
        c.both.append(text, size);
        ++c.writes;
    }
};

// What reached file descriptors 1 and 2 while a call ran.
struct StandardStreams {
    std::string out;
    std::string err;
};

template <class Call>
StandardStreams captureStandardStreams(Call&& call) {
    TempDir dir;
    const std::string outPath = dir.file("stdout");
    const std::string errPath = dir.file("stderr");
    std::fflush(stdout);
    std::fflush(stderr);
    const int savedOut = ::dup(1);
    const int savedErr = ::dup(2);
    const int outFd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int errFd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (savedOut < 0 || savedErr < 0 || outFd < 0 || errFd < 0)
        std::abort();
    ::dup2(outFd, 1);
    ::dup2(errFd, 2);
    ::close(outFd);
    ::close(errFd);
    call();
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(savedOut, 1);
    ::dup2(savedErr, 2);
    ::close(savedOut);
    ::close(savedErr);
    return StandardStreams{readFile(outPath), readFile(errPath)};
}

// Runs call with cwd as the working folder, then returns to the one before.
template <class Call>
void inFolder(const std::string& cwd, Call&& call) {
    char before[4096];
    if (::getcwd(before, sizeof before) == nullptr || ::chdir(cwd.c_str()) != 0)
        std::abort();
    call();
    if (::chdir(before) != 0)
        std::abort();
}

// A command line parsed and run in this process.
struct InProcessRun {
    int status = 0;      // the parser's when it refused, else pl_run's
    std::string parsed;  // what the parser printed on standard output
    CapturedConsole console;
    StandardStreams leaked;  // what the run itself put on the process's streams
};

// Parses args as the executable would (after its banner) and runs them with
// pl_run in folder cwd, printing to a captured console and drawing from a
// private generator seeded 1: the sequence of a fresh process's rand().
inline InProcessRun runInProcess(const std::vector<std::string>& args, const std::string& cwd) {
    InProcessRun r;
    std::vector<std::string> words = {"plomert"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    inFolder(cwd, [&] {
        pl_resetSettings();
        r.parsed = captureStandardStreams([&] {
                       r.status = pl_parseCommandLine(static_cast<int>(words.size()), argv.data());
                   }).out;
        if (r.status != 0)
            return;
        const pl_Settings settings = pl_snapshotSettings();
        pf_Random random;
        pf_initPrivateRandom(random, 1);
        const pl_Console console = r.console.console();
        r.leaked = captureStandardStreams([&] { r.status = pl_run(settings, console, random); });
    });
    pl_resetSettings();
    return r;
}

// Every file under root, by path relative to it, with its bytes.
inline std::map<std::string, std::string> filesUnder(const std::string& root) {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (entry.is_regular_file())
            files[std::filesystem::relative(entry.path(), root).string()] =
                readFile(entry.path().string());
    }
    return files;
}

}  // namespace testutil
