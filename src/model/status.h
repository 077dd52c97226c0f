// Status codes shared by every routine that can fail. A routine prints its own
// one-line message before it returns a failure; callers pass the code up
// unchanged and main turns it into the process status (pl_exitStatus).
#pragma once

#include <cstddef>

enum : int {
    kStatusOk = 0,
    kStatusFailure = -1,
    // The sound reader: a file longer than the length limit.
    kStatusTooLong = -2,
    // The sound reader in chunked mode: the last chunk was delivered. The
    // reader's callers rely on it sharing -2 with kStatusTooLong; only the
    // length limit prints a message, and it delivers nothing.
    kStatusLastChunk = -2,
    // The command line: the help text (or the version) was printed, nothing
    // is to be run.
    kStatusHelpShown = 1,
};

// What a code means and what main returns for it (a shell sees -1 as 255
// and -2 as 254).
struct pl_StatusMeaning {
    int code;
    const char* name;
    const char* meaning;
    int exitStatus;
};

inline constexpr pl_StatusMeaning kStatusMeanings[] = {
    {kStatusOk, "kStatusOk", "success", 0},
    {kStatusFailure, "kStatusFailure", "failure, its message printed", -1},
    {kStatusTooLong, "kStatusTooLong",
     "a sound file over the length limit, its message printed (in chunked reading without a "
     "message: kStatusLastChunk, the last chunk delivered)",
     -2},
    {kStatusHelpShown, "kStatusHelpShown", "the help text or the version printed, nothing to run",
     0},
};

// The meaning of code, null for a code not in the table.
inline const pl_StatusMeaning* pl_statusMeaning(int code) {
    for (const pl_StatusMeaning& m : kStatusMeanings) {
        if (m.code == code)
            return &m;
    }
    return nullptr;
}

// What main returns for code: the table's status, or the code itself for
// a code not in it.
constexpr int pl_exitStatus(int code) {
    for (const pl_StatusMeaning& m : kStatusMeanings) {
        if (m.code == code)
            return m.exitStatus;
    }
    return code;
}

// Each code has one row. (Indices, not pointers: a sanitizer build cannot
// compare addresses at compile time.)
constexpr bool pl_statusCodesDistinct() {
    constexpr size_t n = sizeof kStatusMeanings / sizeof kStatusMeanings[0];
    for (size_t i = 0; i < n; ++i) {
        for (size_t j = i + 1; j < n; ++j) {
            if (kStatusMeanings[i].code == kStatusMeanings[j].code)
                return false;
        }
    }
    return true;
}
static_assert(pl_statusCodesDistinct());
static_assert(pl_exitStatus(kStatusHelpShown) == 0 && pl_exitStatus(kStatusFailure) == -1 &&
              pl_exitStatus(kStatusTooLong) == -2 && pl_exitStatus(kStatusOk) == 0);
