// Progress of a run's long stages on standard error, shown after the stage's
// text while it waits for its "done." on standard output: the percentage
// done and, after the first second, an estimate of the time left, e.g.
// "Analyzing source sound (channel 1) with k=30... 42% (3 s left)". It is
// drawn at the first report, redrawn at most once per interval, never
// wider than the terminal's line, and erased (backspaces, blanks,
// backspaces: no escape sequences) before the stage ends, so the screen
// then reads exactly as a run without progress. A meter that is off writes
// nothing and hands the kernels no report.
#pragma once

#include <cstddef>
#include <string>

#include "ko_progress.h"
#include "pl_settings.h"

struct pl_ProgressMeter {
    bool on = false;
    int fd = 2;
    bool terminal = false;        // fd is one: its width is read at each stage
    size_t columns = 80;          // of the terminal (80 when it does not say)
    double interval = 0.25;       // seconds between redraws, at least
    double (*clock)() = nullptr;  // seconds; null: the steady clock
    // The stage under way.
    size_t room = 0;  // columns free after the stage's text
    size_t parts = 1;
    size_t part = 0;  // parts started
    double start = 0.0;
    double lastDraw = 0.0;
    bool drawn = false;  // something was drawn in this stage
    std::string shown;   // what stands on screen now
    ko_Progress report{};
};

// The meter of a run: on for `always`, and for `automatic` when standard
// error is a terminal.
pl_ProgressMeter pl_progressMeter(pl_Progress when);

// A stage starts: its text, textColumns wide from the start of a line, was
// just printed; its work comes in `parts` equal parts. m may be null.
void pl_progressBegin(pl_ProgressMeter* m, size_t textColumns, size_t parts);
// The report a kernel takes for the stage's next part; null when the meter
// is off or null.
const ko_Progress* pl_progressNextPart(pl_ProgressMeter* m);
// The stage ends: whatever it drew is erased. m may be null.
void pl_progressEnd(pl_ProgressMeter* m);

// What the meter shows at `fraction` of the stage done after `elapsed`
// seconds, in at most `room` columns: " 42% (3 s left)", " 42% (1:05
// left)" or " 42%" (no estimate in the first second, or too little room),
// or nothing.
std::string pl_progressText(double fraction, double elapsed, size_t room);
