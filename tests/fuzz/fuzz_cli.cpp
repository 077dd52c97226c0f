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

#include "cli_input.h"
#include "pl_cli.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Messages and help would drown the fuzzer's own output.
    if (std::freopen("/dev/null", "w", stdout) == nullptr)
        std::abort();
    opterr = 0;  // no diagnostics for letters on standard error
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> words = fuzzArgumentWords(data, size);
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);

    pl_resetSettings();
    const int status = pl_parseCommandLine(static_cast<int>(words.size()), argv.data());
    if (brokenParsePromise(status) != nullptr)
        std::abort();
    // The settings point into argv; drop them before the words go.
    pl_resetSettings();
    return 0;
}
