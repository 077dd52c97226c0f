// Progress on standard error: its texts, the meter's drawing and erasing,
// and runs of the real executable on a pseudo-terminal (the screen at the
// end holds exactly the transcript of a run without progress) and on pipes
// (nothing on standard error).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "pl_progress.h"
#include "test_util.h"

namespace {

using testutil::runTool;
using testutil::TempDir;

// ---- A terminal, as far as the tool may use one ---------------------------
// Printable characters, carriage return, line feed (which returns the
// carriage too, as a terminal's output processing makes it) and backspace,
// with the line wrapping at the right margin; anything else is counted as
// foreign.
struct Screen {
    size_t columns;
    std::vector<std::string> lines{std::string()};
    size_t row = 0, col = 0;
    size_t foreign = 0;  // bytes a plain terminal would not show as text
    size_t widest = 0;   // the farthest column ever written, plus one

    explicit Screen(size_t width) : columns(width) {}
    void feed(const std::string& bytes) {
        for (char ch : bytes) {
            if (ch == '\r') {
                col = 0;
            } else if (ch == '\n') {
                newLine();
                col = 0;
            } else if (ch == '\b') {
                col = col > 0 ? col - 1 : 0;
            } else if (static_cast<unsigned char>(ch) >= 0x20 && ch != 0x7f) {
                if (col >= columns) {
                    newLine();
                    col = 0;
                }
                std::string& line = lines[row];
                if (line.size() <= col)
                    line.resize(col + 1, ' ');
                line[col++] = ch;
                widest = std::max(widest, col);
            } else {
                ++foreign;
            }
        }
    }
    void newLine() {
        if (++row == lines.size())
            lines.emplace_back();
    }
    // The lines with their trailing blanks dropped, as a terminal shows
    // them, each ending in a line feed; empty lines at the end dropped.
    std::string text() const {
        std::vector<std::string> shown;
        for (std::string line : lines) {
            line.erase(line.find_last_not_of(' ') + 1);
            shown.push_back(line);
        }
        while (!shown.empty() && shown.back().empty())
            shown.pop_back();
        std::string s;
        for (const std::string& line : shown)
            s += line + "\n";
        return s;
    }
};

std::string screenOf(const std::string& bytes, size_t columns = 1000) {
    Screen screen(columns);
    screen.feed(bytes);
    return screen.text();
}

// ---- The texts ---------------------------------------------------------------
struct TextCase {
    double fraction, elapsed;
    size_t room;
    const char* text;
};
const TextCase kTextCases[] = {
    {0.0, 0.0, 80, " 0%"},
    {0.42, 0.5, 80, " 42%"},  // no estimate in the first second
    {0.42, 2.2, 80, " 42% (4 s left)"},
    {0.5, 1.0, 80, " 50% (1 s left)"},
    {0.1, 10.0, 80, " 10% (1:30 left)"},
    {0.01, 100.0, 80, " 1% (2:45:00 left)"},
    {0.999, 500.0, 80, " 99% (1 s left)"},  // never 100 while working
    {0.42, 2.2, 15, " 42% (4 s left)"},
    {0.42, 2.2, 14, " 42%"},  // too narrow for the estimate
    {0.42, 2.2, 4, " 42%"},
    {0.42, 2.2, 3, ""},
    {0.42, 2.2, 0, ""},
};

TEST(ProgressText, PercentThenTimeLeftWhereItFits) {
    for (const TextCase& c : kTextCases)
        EXPECT_EQ(pl_progressText(c.fraction, c.elapsed, c.room), c.text)
            << c.fraction << " after " << c.elapsed << " s in " << c.room << " columns";
}

// ---- The meter, on a pipe with a clock the test turns -----------------------
double gClock = 0.0;
double testClock() {
    return gClock;
}

struct MeterRig {
    int fds[2];
    pl_ProgressMeter meter;
    explicit MeterRig(size_t columns) {
        EXPECT_EQ(pipe(fds), 0);
        fcntl(fds[0], F_SETFL, O_NONBLOCK);
        meter.on = true;
        meter.fd = fds[1];
        meter.columns = columns;
        meter.clock = testClock;
        gClock = 100.0;
    }
    ~MeterRig() {
        close(fds[0]);
        close(fds[1]);
    }
    std::string drained() {
        std::string s;
        char buf[4096];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof buf)) > 0)
            s.append(buf, static_cast<size_t>(n));
        return s;
    }
};

TEST(ProgressMeter, DrawsAtOnceThenAtMostOncePerIntervalAndErasesEverything) {
    MeterRig rig(80);
    const std::string stage = "Synthesizing output sound (channel 1)...";
    pl_progressBegin(&rig.meter, stage.size(), 2);
    std::string bytes;
    size_t draws = 0;
    for (int part = 0; part < 2; ++part) {
        const ko_Progress* p = pl_progressNextPart(&rig.meter);
        ASSERT_NE(p, nullptr);
        for (size_t done = 1; done <= 100; ++done) {
            gClock += 1.0 / 64;  // a report every 1/64 s: a redraw every 16th
            p->report(p->context, done, 100);
            const std::string now = rig.drained();
            draws += now.empty() ? 0 : 1;
            bytes += now;
        }
    }
    // Reports 1, 17, ..., 193 of the 200: the first at once, then one per
    // 0.25 s (the last report, of the last part, draws nothing: the stage
    // erases at once). Report 193 is 93 % through part 2 after 3.02 s.
    EXPECT_EQ(draws, 13u);
    EXPECT_EQ(screenOf(stage + bytes), stage + " 96% (1 s left)\n");
    pl_progressEnd(&rig.meter);
    bytes += rig.drained();
    Screen screen(80);
    screen.feed(stage + bytes + "done.\n");
    EXPECT_EQ(screen.text(), stage + "done.\n");
    EXPECT_EQ(screen.foreign, 0u);
    EXPECT_EQ(bytes.find('\x1b'), std::string::npos);
}

TEST(ProgressMeter, NeverReachesTheRightMargin) {
    // Stage texts ending at many columns of a narrow terminal, wrapped or not.
    for (size_t columns : {20, 47, 52, 60}) {
        for (size_t textColumns : {0, 5, 40, 47, 51, 52, 53, 100}) {
            MeterRig rig(columns);
            const std::string stage(textColumns, 'x');
            pl_progressBegin(&rig.meter, textColumns, 1);
            const ko_Progress* p = pl_progressNextPart(&rig.meter);
            std::string bytes;
            for (size_t done = 1; done < 50; ++done) {
                gClock += 1.0;
                p->report(p->context, done, 50);
            }
            bytes += rig.drained();
            Screen screen(columns);
            screen.feed(stage);
            const size_t rowsBefore = screen.lines.size();
            screen.widest = 0;
            screen.feed(bytes);
            EXPECT_LT(screen.widest, columns) << textColumns << " in " << columns;
            EXPECT_EQ(screen.lines.size(), rowsBefore) << textColumns << " in " << columns;
            pl_progressEnd(&rig.meter);
            screen.feed(rig.drained());
            EXPECT_EQ(screen.text(), screenOf(stage, columns));
        }
    }
}

TEST(ProgressMeter, OffOrAbsentHandsOutNoReportAndWritesNothing) {
    MeterRig rig(80);
    rig.meter.on = false;
    pl_progressBegin(&rig.meter, 10, 3);
    EXPECT_EQ(pl_progressNextPart(&rig.meter), nullptr);
    pl_progressEnd(&rig.meter);
    EXPECT_EQ(rig.drained(), "");
    pl_progressBegin(nullptr, 10, 3);
    EXPECT_EQ(pl_progressNextPart(nullptr), nullptr);
    pl_progressEnd(nullptr);
    // Never: off even on a terminal; this process's standard error is no
    // terminal under CTest, so auto is off too.
    EXPECT_FALSE(pl_progressMeter(pl_Progress::never).on);
    EXPECT_TRUE(pl_progressMeter(pl_Progress::always).on);
    EXPECT_EQ(pl_progressMeter(pl_Progress::automatic).on, isatty(2) == 1);
}

// ---- The real executable ---------------------------------------------------
struct TerminalRun {
    int status = -1;
    std::string bytes;  // everything the terminal received
};

// Runs the tool with standard input, output and error on one pseudo-terminal
// of the given width.
TerminalRun runOnTerminal(const std::vector<std::string>& args, const std::string& cwd,
                          unsigned short columns) {
    TerminalRun run;
    struct winsize size {};
    size.ws_col = columns;
    size.ws_row = 50;
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, &size);
    if (pid == 0) {
        if (chdir(cwd.c_str()) != 0)
            _exit(127);
        std::vector<char*> argv{const_cast<char*>(PLOMERT_EXE)};
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(PLOMERT_EXE, argv.data());
        _exit(127);
    }
    if (pid < 0)
        return run;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(master, buf, sizeof buf);
        if (n > 0)
            run.bytes.append(buf, static_cast<size_t>(n));
        else if (n < 0 && errno == EINTR)
            continue;
        else
            break;  // EIO once the child has closed its side
    }
    close(master);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    if (WIFEXITED(wstatus))
        run.status = WEXITSTATUS(wstatus);
    return run;
}

struct TerminalCase {
    const char* name;
    std::vector<std::string> args;
    unsigned short columns;
    bool progress;  // progress is drawn
};

void PrintTo(const TerminalCase& c, std::ostream* os) {
    *os << c.name;
}

class ProgressOnTerminal : public ::testing::TestWithParam<TerminalCase> {};

TEST_P(ProgressOnTerminal, ScreenAtTheEndIsTheTranscriptWithoutProgress) {
    const TerminalCase& tc = GetParam();
    TempDir dir;
    testutil::writeWav16(dir.file("in.wav"), 22050, 2, testutil::testSound(22050, 2, 1.0));
    testutil::writeWav16(dir.file("t.wav"), 22050, 1, testutil::testSound(22050, 1, 1.0, 7));
    const TerminalRun run = runOnTerminal(tc.args, dir.path(), tc.columns);
    const std::string terminalOut = testutil::readFile(dir.file("out.wav"));
    ASSERT_EQ(run.status, 0) << run.bytes;
    // The same run on pipes: its standard output is the transcript.
    const testutil::RunResult piped = runTool(tc.args, dir.path());
    ASSERT_EQ(piped.status, 0);
    const bool always = std::find(tc.args.begin(), tc.args.end(), "always") != tc.args.end();
    EXPECT_EQ(piped.err.empty(), !always);
    EXPECT_EQ(screenOf(piped.err), "");
    EXPECT_EQ(testutil::readFile(dir.file("out.wav")), terminalOut);

    Screen screen(tc.columns);
    screen.feed(run.bytes);
    EXPECT_EQ(screen.text(), screenOf(piped.out, tc.columns));
    EXPECT_EQ(screen.foreign, 0u);
    // The factorisation reports from its first iteration on: a terminal run
    // always shows some.
    EXPECT_EQ(run.bytes.find('%') != std::string::npos, tc.progress);
    if (!tc.progress) {
        // The terminal only turns line feeds into CR LF.
        std::string expected;
        for (char ch : piped.out)
            expected += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
        EXPECT_EQ(run.bytes, expected);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Runs, ProgressOnTerminal,
    ::testing::Values(
        TerminalCase{"automatic", {"-i", "in.wav", "-k", "6"}, 200, true},
        TerminalCase{"always", {"-i", "in.wav", "-k", "6", "--progress", "always"}, 200, true},
        TerminalCase{"never", {"-i", "in.wav", "-k", "6", "--progress", "never"}, 200, false},
        TerminalCase{"narrowTerminal", {"-i", "in.wav", "-k", "6"}, 52, true},
        TerminalCase{"wrappedStageText", {"-i", "in.wav", "-k", "6"}, 40, true},
        // The analysis's text ends at the margin, the render reports once.
        TerminalCase{"noRoom", {"-i", "in.wav", "-k", "6"}, 47, false},
        TerminalCase{"components", {"-i", "in.wav", "-k", "3", "-s", "1"}, 200, true},
        TerminalCase{"crossSynthesis",
                     {"-i", "in.wav", "-t", "t.wav", "-p", "xsynth", "-k", "4", "-c", "3"},
                     200,
                     true}),
    [](const ::testing::TestParamInfo<TerminalCase>& param) { return param.param.name; });

TEST(ProgressOnPipes, AutomaticWritesNothingAlwaysErasesWhatItWrites) {
    TempDir dir;
    testutil::writeWav16(dir.file("in.wav"), 22050, 1, testutil::testSound(22050, 1, 1.0));
    const testutil::RunResult automatic = runTool({"-i", "in.wav", "-k", "5"}, dir.path());
    ASSERT_EQ(automatic.status, 0);
    EXPECT_EQ(automatic.err, "");
    const std::string bytes = testutil::readFile(dir.file("out.wav"));

    const testutil::RunResult always =
        runTool({"-i", "in.wav", "-k", "5", "--progress", "always"}, dir.path());
    ASSERT_EQ(always.status, 0);
    EXPECT_EQ(always.out, automatic.out);
    EXPECT_EQ(testutil::readFile(dir.file("out.wav")), bytes);
    EXPECT_NE(always.err.find('%'), std::string::npos);
    EXPECT_EQ(screenOf(always.err), "");
}

// The screen of a real terminal emulator (tmux), where one is installed.
TEST(ProgressOnTerminal, TmuxScreenIsTheTranscript) {
    if (system("command -v tmux >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "tmux is not installed";
    TempDir dir;
    testutil::writeWav16(dir.file("in.wav"), 22050, 2, testutil::testSound(22050, 2, 1.0));
    const std::string socket = dir.file("tmux.sock");
    const std::string tmux = "tmux -f /dev/null -S '" + socket + "' ";
    // The pane keeps its screen until the test has read it: the command
    // tells the test it has ended, then waits to be killed with the server.
    const std::string command = "cd '" + dir.path() + "' && '" + PLOMERT_EXE +
                                "' -i in.wav -k 6; " + tmux + "wait-for -S ran; cat";
    const std::string start = tmux + "new-session -d -x 160 -y 50 \"" + command + "\"";
    ASSERT_EQ(system(start.c_str()), 0);
    ASSERT_EQ(system((tmux + "wait-for ran").c_str()), 0);
    const std::string capture = dir.file("screen.txt");
    const int captured = system((tmux + "capture-pane -p -J > '" + capture + "'").c_str());
    (void)!system((tmux + "kill-server").c_str());
    ASSERT_EQ(captured, 0);

    const testutil::RunResult piped = runTool({"-i", "in.wav", "-k", "6"}, dir.path());
    ASSERT_EQ(piped.status, 0);
    EXPECT_EQ(screenOf(testutil::readFile(capture)), piped.out);
}

}  // namespace
