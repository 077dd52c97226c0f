// libFuzzer target: arbitrary argument vectors for the command line. The
// input is split at NUL bytes into words; the settings are parsed and
// checked, never run.
#include <getopt.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>
#include "pl_cli.h"
#include "pl_globals.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Messages and help would drown the fuzzer's own output.
    if (std::freopen("/dev/null", "w", stdout) == nullptr)
        std::abort();
    opterr = 0;  // getopt's diagnostics go to standard error
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> words(1, "plomert");
    words.emplace_back();
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0)
            words.emplace_back();
        else
            words.back().push_back(static_cast<char>(data[i]));
    }
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);

    pl_resetSettings();
    int status = pl_parseCommandLine(static_cast<int>(words.size()), argv.data());
    if (status == 0) {
        // What a successful parse promises the run driver.
        if (soundFilePath == nullptr || outFilePath == nullptr)
            std::abort();
        if (k < 1 || k > 1000 || kTarget < 1 || kTarget > 1000)
            std::abort();
        if (!(overlapFactor >= 0.0 && overlapFactor <= 0.8))
            std::abort();
        if (!(constrainedScrambleFactor >= 0.0 && constrainedScrambleFactor <= 1.0))
            std::abort();
        if (myOperation == opXsynth && targetFilePath == nullptr)
            std::abort();
    } else if (status != -1 && status != -2) {
        std::abort();
    }
    // The settings point into argv; drop them before the words go.
    pl_resetSettings();
    return 0;
}
