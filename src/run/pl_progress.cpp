#include "pl_progress.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "pf_terminal.h"

namespace {

constexpr int kStandardError = 2;
constexpr size_t kDefaultColumns = 80;

double steadySeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

double now(const pl_ProgressMeter& m) {
    return m.clock != nullptr ? m.clock() : steadySeconds();
}

// Replaces what stands after the stage's text with text: back over it, the
// new text, blanks over what is left of the old one, back over the blanks.
void show(pl_ProgressMeter& m, const std::string& text) {
    std::string bytes(m.shown.size(), '\b');
    bytes += text;
    if (text.size() < m.shown.size()) {
        const size_t rest = m.shown.size() - text.size();
        bytes.append(rest, ' ');
        bytes.append(rest, '\b');
    }
    pf_writeText(m.fd, bytes.data(), bytes.size());
    m.shown = text;
}

void onReport(void* context, size_t done, size_t total) {
    pl_ProgressMeter& m = *static_cast<pl_ProgressMeter*>(context);
    // The end of the last part: the stage erases it at once.
    if (done >= total && m.part >= m.parts)
        return;
    const double t = now(m);
    if (m.drawn && t - m.lastDraw < m.interval)
        return;
    const double share = total > 0 ? static_cast<double>(done) / static_cast<double>(total) : 1.0;
    const double fraction =
        (static_cast<double>(m.part - 1) + share) / static_cast<double>(m.parts);
    const std::string text = pl_progressText(fraction, t - m.start, m.room);
    m.drawn = true;
    m.lastDraw = t;
    if (text != m.shown)
        show(m, text);
}

// "3 s", "1:05", "2:03:07": seconds rounded up.
std::string duration(double seconds) {
    const long s = static_cast<long>(std::ceil(seconds));
    char text[48];
    if (s < 60)
        std::snprintf(text, sizeof text, "%ld s", s);
    else if (s < 3600)
        std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
    else
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    return text;
}

}  // namespace

pl_ProgressMeter pl_progressMeter(pl_Progress when) {
    pl_ProgressMeter m;
    m.terminal = when != pl_Progress::never && pf_isTerminal(kStandardError);
    m.on = when == pl_Progress::always || m.terminal;
    m.fd = kStandardError;
    return m;
}

void pl_progressBegin(pl_ProgressMeter* m, size_t textColumns, size_t parts) {
    if (m == nullptr || !m->on)
        return;
    // The terminal may have been resized since the last stage.
    if (m->terminal) {
        const size_t columns = pf_terminalColumns(m->fd);
        m->columns = columns > 0 ? columns : kDefaultColumns;
    }
    // The cursor's column; a text that ends exactly at the margin leaves the
    // terminal about to wrap, where a backspace means different things.
    const size_t column = textColumns % m->columns;
    m->room = column == 0 && textColumns > 0 ? 0 : m->columns - column - 1;
    m->parts = std::max<size_t>(parts, 1);
    m->part = 0;
    m->start = now(*m);
    m->drawn = false;
    m->shown.clear();
}

const ko_Progress* pl_progressNextPart(pl_ProgressMeter* m) {
    if (m == nullptr || !m->on)
        return nullptr;
    m->part = std::min(m->part + 1, m->parts);
    m->report = ko_Progress{onReport, m};
    return &m->report;
}

void pl_progressEnd(pl_ProgressMeter* m) {
    if (m == nullptr || !m->on || m->shown.empty())
        return;
    std::string bytes(m->shown.size(), '\b');
    bytes.append(m->shown.size(), ' ');
    bytes.append(m->shown.size(), '\b');
    pf_writeText(m->fd, bytes.data(), bytes.size());
    m->shown.clear();
}

std::string pl_progressText(double fraction, double elapsed, size_t room) {
    const int percent = static_cast<int>(std::clamp(std::floor(fraction * 100.0), 0.0, 99.0));
    char text[64];
    std::snprintf(text, sizeof text, " %d%%", percent);
    std::string shortText = text;
    if (fraction > 0.0 && elapsed >= 1.0) {
        const std::string full =
            shortText + " (" + duration(elapsed * (1.0 - fraction) / fraction) + " left)";
        if (full.size() <= room)
            return full;
    }
    return shortText.size() <= room ? shortText : std::string();
}
