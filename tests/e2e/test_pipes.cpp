// Pipes: "-i -" reads the source from standard input (a pipe or a file),
// "-o -" writes the output to standard output with the transcript on
// standard error; a file named "-" is reached as "./-".
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "test_util.h"

namespace {

using testutil::TempDir;

struct PipeRun {
    int status = -1;
    std::string out;
    std::string err;
};

// The tool in cwd with `input` written to its standard input through a
// pipe (or, with fromFile, the file itself as standard input).
PipeRun runPiped(const std::vector<std::string>& args, const std::string& cwd,
                 const std::string& input, bool fromFile = false) {
    TempDir capture;
    const std::string outPath = capture.file("out");
    const std::string errPath = capture.file("err");
    const std::string inPath = capture.file("in");
    testutil::writeFile(inPath, input);
    int fds[2];
    if (::pipe(fds) != 0)
        std::abort();
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::chdir(cwd.c_str()) != 0)
            _exit(127);
        if (fromFile) {
            std::FILE* in = std::freopen(inPath.c_str(), "r", stdin);
            if (in == nullptr)
                _exit(127);
        } else {
            ::dup2(fds[0], 0);
        }
        ::close(fds[0]);
        ::close(fds[1]);
        if (std::freopen(outPath.c_str(), "w", stdout) == nullptr ||
            std::freopen(errPath.c_str(), "w", stderr) == nullptr)
            _exit(127);
        std::vector<char*> argv{const_cast<char*>(PLOMERT_EXE)};
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(PLOMERT_EXE, argv.data());
        _exit(127);
    }
    ::close(fds[0]);
    // Written in pieces, as a pipe delivers them.
    if (!fromFile) {
        for (size_t at = 0; at < input.size();) {
            const size_t piece = std::min<size_t>(4093, input.size() - at);
            const ssize_t n = ::write(fds[1], input.data() + at, piece);
            if (n <= 0)
                break;
            at += static_cast<size_t>(n);
        }
    }
    ::close(fds[1]);
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    PipeRun r;
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    r.out = testutil::readFile(outPath);
    r.err = testutil::readFile(errPath);
    return r;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

struct Fixture {
    TempDir dir;
    std::string stereo;
    Fixture() {
        std::vector<int16_t> s = testutil::testSound(22050, 2, 0.6, 41);
        for (size_t f = 0; f < s.size() / 2; ++f)
            s[2 * f + 1] = static_cast<int16_t>(s[2 * f + 1] / 2);
        stereo = testutil::wavBytes(1, 2, 22050, 16, testutil::pcm16Bytes(s));
        testutil::writeFile(dir.file("in.wav"), stereo);
    }
};

// Through a pipe or from a file on standard input, to standard output: the
// file run's bytes; the transcript, banner first, on standard error.
TEST(Pipes, StandardInputToStandardOutputGivesTheFileRunsBytes) {
    Fixture fx;
    const testutil::RunResult file =
        testutil::runTool({"-i", "in.wav", "-k", "4", "-o", "ref.wav"}, fx.dir.path());
    ASSERT_EQ(file.status, 0);
    const std::string expected = testutil::readFile(fx.dir.file("ref.wav"));
    for (bool fromFile : {false, true}) {
        SCOPED_TRACE(fromFile ? "file" : "pipe");
        const PipeRun r =
            runPiped({"-i", "-", "-k", "4", "-o", "-"}, fx.dir.path(), fx.stereo, fromFile);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, expected);
        EXPECT_EQ(r.err, replaced(replaced(file.out, "in.wav", "-"), "ref.wav", "-"));
    }
    // Only one end a pipe: each gives the same bytes.
    const PipeRun in =
        runPiped({"-i", "-", "-k", "4", "-o", "viaIn.wav"}, fx.dir.path(), fx.stereo);
    ASSERT_EQ(in.status, 0) << in.out;
    EXPECT_EQ(in.err, "");
    EXPECT_EQ(testutil::readFile(fx.dir.file("viaIn.wav")), expected);
    const PipeRun out = runPiped({"-i", "in.wav", "-k", "4", "-o", "-"}, fx.dir.path(), "");
    ASSERT_EQ(out.status, 0);
    EXPECT_EQ(out.out, expected);
    // -o- is -o - in one word: the sound alone on standard output.
    const PipeRun joined = runPiped({"-i", "in.wav", "-k", "4", "-o-"}, fx.dir.path(), "");
    ASSERT_EQ(joined.status, 0);
    EXPECT_EQ(joined.out, expected);
    EXPECT_EQ(joined.err, out.err);
    // Any container, as --format names it.
    const PipeRun flac =
        runPiped({"-i", "in.wav", "-k", "4", "-o", "-", "--format", "flac"}, fx.dir.path(), "");
    ASSERT_EQ(flac.status, 0);
    EXPECT_EQ(flac.out.substr(0, 4), "fLaC");
}

TEST(Pipes, RefusalsAndAFileNamedDash) {
    Fixture fx;
    struct Case {
        std::vector<std::string> args;
        std::string input;
        int status;
        std::string shows;  // in the transcript
    };
    const Case cases[] = {
        {{"-i", "-", "-o", "o.wav"}, "", 255, "Reading source file: -...Couldn't open sound file."},
        {{"-i", "-", "-o", "o.wav"}, "not a sound at all", 255, "Couldn't open sound file."},
        {{"-i", "-", "-t", "-", "-p", "xsynth", "-o", "o.wav"},
         "",
         255,
         "Error: -i - and -t - both read standard input; a file named - is ./-."},
        {{"-i", "in.wav", "-o", "-", "--variations", "2"},
         "",
         255,
         "Error: -o - writes one sound; choose one of the variations with --variation."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testutil::joinedArgs(c.args));
        const PipeRun r = runPiped(c.args, fx.dir.path(), c.input);
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE((r.out + r.err).find(c.shows), std::string::npos) << r.out << r.err;
        EXPECT_FALSE(testutil::fileExists(fx.dir.file("o.wav")));
    }
    // ./- is a file like any other, for reading and writing.
    testutil::writeFile(fx.dir.file("-"), fx.stereo);
    const PipeRun r = runPiped({"-i", "./-", "-k", "3", "-o", "./-"}, fx.dir.path(), "");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Writing output to: ./-...done."), std::string::npos);
    EXPECT_EQ(testutil::readWav(fx.dir.file("-")).channels, 2);
    EXPECT_NE(testutil::readFile(fx.dir.file("-")), fx.stereo);
}

}  // namespace
