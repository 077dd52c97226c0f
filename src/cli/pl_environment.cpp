// The tool on the shared library: the threading runtime and the product
// library read their settings through getenv while they load, before main.
// The library's own getenv answers only the library's calls, so the
// executable answers every library of the process with the tool's answers
// (pf_threads.h). Built into the executable alone: a program linked with
// the layers gets the platform's getenv instead.
#include "pf_threads.h"

extern "C" char* getenv(const char* name) noexcept {
    return pf_environmentVariable(name, __builtin_return_address(0));
}
