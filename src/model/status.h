// Status codes shared by every routine that can fail. A routine prints its own
// one-line message before it returns a non-zero code; callers pass the code up
// unchanged and main returns it as the process status (a shell sees -1 as 255
// and -2 as 254).
#pragma once

enum : int {
    kStatusOk = 0,
    kStatusFailure = -1,
    // Reader: file longer than the length limit, or last chunk delivered.
    kStatusTooLong = -2,
    kStatusLastChunk = -2,
    // Command line: the help text (or the version) was printed, the process
    // ends with 0.
    kStatusHelpShown = -2,
};
