// The tool on the shared library: what the process answers libraries that
// ask the executable, before main. The threading runtime and the product
// library read their settings through getenv while they load; the
// library's own getenv answers only the library's calls, so the executable
// answers every library of the process with the tool's answers
// (pf_threads.h). The leak checker asks the executable for its defaults
// (pf_pictureCanvas.h). Built into the executable alone: a program linked
// with the layers gets the platform's answers instead.
#include "pf_pictureCanvas.h"
#include "pf_threads.h"

extern "C" char* getenv(const char* name) noexcept {
    return pf_environmentVariable(name, __builtin_return_address(0));
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PL_TOOL_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(PL_TOOL_ASAN)
extern "C" const char* __lsan_default_suppressions() {
    return kPfLeakSuppressions;
}
extern "C" const char* __lsan_default_options() {
    return kPfLeakOptions;
}
#endif
