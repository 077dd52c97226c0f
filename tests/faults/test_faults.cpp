// Faults at every site: the real executable with a library preloaded that
// makes one chosen call fail (an allocation, a write, fsync, rename, close
// or mkstemp), for every such call of a run in turn or a stride of them.
// Every run must end in one of two ways: exit 0 with exactly the bytes of a
// run without the fault in every file, or a non-zero exit with the old
// output untouched, no temporary and no half-written file. A library that
// aborts on its own failed allocation may end the run by its signal, but
// must leave the folder as clean. And the handlers that make this so: out of
// memory, aborts, crashes and exits with a temporary pending.
//
// FAULT_SWEEP=full runs every call (scripts/fault-sweep.sh does, over
// FAULT_SWEEP_SHARD=i/n shards, and prints the table of the results).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <new>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "pf_process.h"
#include "pf_soundFile.h"
#include "test_run.h"
#include "test_util.h"

#if defined(__SANITIZE_ADDRESS__)
#define FAULTS_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FAULTS_UNDER_ASAN 1
#endif
#endif

namespace {

namespace fs = std::filesystem;
using testutil::afterBanner;
using testutil::ChildSetup;
using testutil::join;
using testutil::listing;
using testutil::Outcome;
using testutil::readFile;
using testutil::TempDir;
using testutil::temporaries;
using testutil::writeFile;

// ---- Runs with a fault -----------------------------------------------------

struct Fault {
    std::string family;  // "" for a run without a fault
    unsigned long call = 0;
    std::string error = "ENOSPC";  // for the file families
    std::string after;             // FAULT_AFTER: "<family> <M>"
    bool trace = false;
    std::string dlopen;  // FAULT_DLOPEN: libraries that cannot be opened
};

// What the library reported: calls per family, and the injected call's
// "<family> <N> <object of the caller>" (empty when nothing failed). With
// tracing, every call in order.
struct Report {
    std::map<std::string, unsigned long> calls;
    std::string injected;
    std::vector<std::pair<std::string, unsigned long>> trace;

    // The library that made the failing call, when it is not ours or the C
    // or C++ runtime: its own abort on a failed allocation is not ours.
    bool injectedIntoThirdParty() const {
        for (const char* lib : {"libfftw3", "libopenblas", "libsndfile", "libgomp"}) {
            if (injected.find(lib) != std::string::npos)
                return true;
        }
        return false;
    }
};

Report parseReport(const std::string& text) {
    Report r;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string first;
        unsigned long n = 0;
        words >> first;
        if (first == "injected") {
            r.injected = line.substr(9);
        } else if (words >> n) {
            std::string object;
            if (words >> object)
                r.trace.emplace_back(first, n);
            else
                r.calls[first] = n;
        }
    }
    return r;
}

// Sanitizer options of this process, if any, plus those a preloaded
// library needs (the sanitizer runtime then does not come first).
std::string sanitizerOptions() {
    const char* own = std::getenv("ASAN_OPTIONS");
    std::string options = own != nullptr ? own : "";
    return options + (options.empty() ? "" : ":") + "verify_asan_link_order=0";
}

struct FaultRun {
    Outcome outcome;
    Report report;
};

// The tool on args in dir with the fault library loaded and fault armed.
// With a caller, only its calls are counted (FAULT_CALLER).
FaultRun runWithFault(const std::vector<std::string>& args, const std::string& dir,
                      const Fault& fault, const std::string& caller = "") {
    TempDir scratch;
    const std::string reportPath = scratch.file("report");
    ChildSetup setup;
    setup.deadline = std::chrono::seconds(120);
    setup.env = {"LD_PRELOAD=" PLOMERT_FAULT_LIB, "FAULT_REPORT=" + reportPath,
                 "ASAN_OPTIONS=" + sanitizerOptions(), "OMP_NUM_THREADS=2"};
    if (!fault.family.empty()) {
        setup.env.push_back("FAULT_FAMILY=" + fault.family);
        setup.env.push_back("FAULT_CALL=" + std::to_string(fault.call));
        setup.env.push_back("FAULT_ERRNO=" + fault.error);
    }
    if (!fault.after.empty())
        setup.env.push_back("FAULT_AFTER=" + fault.after);
    if (fault.trace)
        setup.env.push_back("FAULT_TRACE=1");
    if (!fault.dlopen.empty())
        setup.env.push_back("FAULT_DLOPEN=" + fault.dlopen);
    if (!caller.empty())
        setup.env.push_back("FAULT_CALLER=" + caller);
    FaultRun r;
    r.outcome = testutil::run(args, dir, setup);
    r.report = parseReport(readFile(reportPath));
    return r;
}

// ---- The folder a run leaves ---------------------------------------------------

const char kOutput[] = "out.wav";
const char kComponents[] = "component_out";

// Every file the run wrote, by path below the folder, with its bytes.
std::map<std::string, std::string> writtenFiles(const std::string& dir) {
    std::map<std::string, std::string> files;
    for (const std::string& name : listing(dir)) {
        if (name == "in.wav" || name == kComponents)
            continue;
        files[name] = readFile(dir + "/" + name);
    }
    for (const std::string& name : listing(dir + "/" + kComponents))
        files[std::string(kComponents) + "/" + name] =
            readFile(dir + "/" + kComponents + "/" + name);
    return files;
}

struct Scene {
    std::string source;    // bytes of in.wav
    std::string previous;  // bytes of the out.wav in place before each run
    std::vector<std::string> args;
};

// The source of the suite's sweeps: 1 s of stereo at 8 kHz, quick to run.
// The full sweep takes the run the faults were first found with: 2 s of
// stereo at 44.1 kHz. A wide scene has a 24-bit source and the options of
// the sound files: every width read, 24-bit files, level matching, dither.
Scene sweepScene(bool full, bool wide = false) {
    Scene s;
    const uint32_t rate = full ? 44100 : 8000;
    const std::vector<int16_t> sound = testutil::testSound(rate, 2, full ? 2.0 : 1.0);
    if (wide) {
        std::string data;
        for (size_t i = 0; i < sound.size(); ++i)
            testutil::putLE(data, static_cast<uint32_t>(sound[i] * 256 + (i % 251)), 3);
        s.source = testutil::wavBytes(1, 2, rate, 24, data);
    } else {
        s.source = testutil::wavBytes(1, 2, rate, 16, testutil::pcm16Bytes(sound));
    }
    s.previous =
        testutil::wavBytes(1, 1, 8000, 16, testutil::pcm16Bytes(testutil::testSound(8000, 1, 0.1)));
    s.args = {"-i", "in.wav", "-o", kOutput, "-s", "1", "-k", "4"};
    if (wide) {
        s.args.insert(s.args.end(), {"--any-pcm", "--bits", "24", "--level", "source", "--dither"});
    }
    return s;
}

void prepare(const Scene& scene, const std::string& dir) {
    writeFile(dir + "/in.wav", scene.source);
    writeFile(dir + "/" + kOutput, scene.previous);
}

enum class Verdict { identical, cleanFailure, libraryAbort, bad };

struct Judgement {
    Verdict verdict = Verdict::bad;
    std::string why;
};

// How a run with a fault ended, against the fault-free run's files.
Judgement judge(const FaultRun& r, const std::string& dir,
                const std::map<std::string, std::string>& reference, const Scene& scene) {
    const Outcome& o = r.outcome;
    auto bad = [](const std::string& why) { return Judgement{Verdict::bad, why}; };
    if (o.hung)
        return bad("hung");
    // The sanitizer runtime's own invariant failing (it allocates as it
    // starts a thread) reports no error of ours; any other report does.
    const bool sanitizerCheck = o.err.find("Sanitizer: CHECK failed") != std::string::npos;
    // A library crashing on its own failed allocation, as the sanitizer's
    // signal handler reports it (without the sanitizer: the signal below).
    const bool libraryCrash = r.report.injectedIntoThirdParty() &&
                              o.err.find("AddressSanitizer: SEGV") != std::string::npos;
    if (!sanitizerCheck && !libraryCrash &&
        (o.err.find("Sanitizer") != std::string::npos ||
         o.err.find("runtime error:") != std::string::npos)) {
        return bad("sanitizer report: " + o.err.substr(0, 300));
    }
    std::vector<std::string> left = temporaries(dir);
    for (const std::string& t : temporaries(dir + "/" + kComponents))
        left.push_back(std::string(kComponents) + "/" + t);
    if (!left.empty())
        return bad("temporary left: " + join(left));
    const std::map<std::string, std::string> files = writtenFiles(dir);
    if (o.status == 0) {
        if (files == reference)
            return Judgement{Verdict::identical, ""};
        for (const auto& [name, bytes] : reference) {
            auto it = files.find(name);
            if (it == files.end() || it->second != bytes)
                return bad("exit 0 but " + name + " differs from the fault-free run");
        }
        return bad("exit 0 with files the fault-free run does not write");
    }
    for (const auto& [name, bytes] : files) {
        if (name == kOutput) {
            if (bytes != scene.previous)
                return bad("the previous out.wav was changed");
            continue;
        }
        // What was published must be whole.
        auto it = reference.find(name);
        if (it == reference.end() || it->second != bytes)
            return bad(name + " was published but is not the fault-free file");
    }
    if (files.find(kOutput) == files.end())
        return bad("the previous out.wav is gone");
    if (sanitizerCheck || libraryCrash)
        return Judgement{Verdict::libraryAbort, ""};
    if (o.signal != 0) {
        // A library that aborts, or crashes, on its own failed allocation.
        const bool fatal = o.signal == SIGABRT || o.signal == SIGSEGV || o.signal == SIGBUS;
        if (fatal && r.report.injectedIntoThirdParty())
            return Judgement{Verdict::libraryAbort, ""};
        return bad("ended by signal " + std::to_string(o.signal));
    }
    return Judgement{Verdict::cleanFailure, ""};
}

std::string describe(const Fault& f) {
    std::string s = f.family + " " + std::to_string(f.call);
    if (!f.after.empty())
        s += " after " + f.after;
    if (f.family != "alloc" && f.family != "planner")
        s += " " + f.error;
    return s;
}

// ---- Sweeps ------------------------------------------------------------------

bool fullSweep() {
    const char* v = std::getenv("FAULT_SWEEP");
    return v != nullptr && std::strcmp(v, "full") == 0;
}

// FAULT_SWEEP_SHARD=i/n: this process makes the runs i, i + n, ... of each
// sweep.
std::pair<size_t, size_t> shard() {
    const char* v = std::getenv("FAULT_SWEEP_SHARD");
    unsigned long i = 0, n = 1;
    if (v != nullptr && std::sscanf(v, "%lu/%lu", &i, &n) == 2 && n > 0 && i < n)
        return {i, n};
    return {0, 1};
}

std::string lastLine(const std::string& out) {
    std::string text = out;
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    const size_t nl = text.rfind('\n');
    return nl == std::string::npos ? text : text.substr(nl + 1);
}

// How a run ended, for the sweep's summary: the status or signal and the
// last line it printed.
std::string ending(const Outcome& o) {
    std::string how =
        o.signal != 0 ? "signal " + std::to_string(o.signal) : "status " + std::to_string(o.status);
    if (o.status == 0)
        return how;
    const std::string err = lastLine(o.err);
    return how + ": " + lastLine(afterBanner(o.out)) + (err.empty() ? "" : " / stderr: " + err);
}

struct Tally {
    std::vector<std::string> endings;
    size_t runs = 0;
    size_t identical = 0;
    size_t clean = 0;
    size_t libraryAborts = 0;
    std::vector<std::string> bad;
};

// Runs every fault in turn (this shard's share) and judges each run.
Tally sweep(const Scene& scene, const std::vector<Fault>& faults) {
    TempDir refDir;
    prepare(scene, refDir.path());
    FaultRun ref = runWithFault(scene.args, refDir.path(), Fault{});
    Tally t;
    if (ref.outcome.status != 0) {
        ADD_FAILURE() << "the run without a fault failed: " << ref.outcome.out;
        return t;
    }
    const std::map<std::string, std::string> reference = writtenFiles(refDir.path());
    const auto [part, parts] = shard();
    for (size_t i = part; i < faults.size(); i += parts) {
        TempDir dir;
        prepare(scene, dir.path());
        const FaultRun r = runWithFault(scene.args, dir.path(), faults[i]);
        const Judgement j = judge(r, dir.path(), reference, scene);
        ++t.runs;
        t.endings.push_back(ending(r.outcome));
        switch (j.verdict) {
            case Verdict::identical:
                ++t.identical;
                break;
            case Verdict::cleanFailure:
                ++t.clean;
                break;
            case Verdict::libraryAbort:
                ++t.libraryAborts;
                break;
            case Verdict::bad:
                t.bad.push_back(
                    describe(faults[i]) + " (from " +
                    (r.report.injected.empty() ? "?" : r.report.injected) + "): " + j.why +
                    "; output ended: " + lastLine(r.outcome.out) +
                    (r.outcome.err.empty() ? "" : "; stderr: " + lastLine(r.outcome.err)));
                break;
        }
    }
    return t;
}

// The calls of one family a run without a fault makes.
std::map<std::string, unsigned long> countCalls(const Scene& scene) {
    TempDir dir;
    prepare(scene, dir.path());
    return runWithFault(scene.args, dir.path(), Fault{}).report.calls;
}

void reportTally(const std::string& name, unsigned long calls, const Tally& t) {
    // One line per sweep for scripts/fault-sweep.sh.
    std::printf("fault-sweep-row %s %lu %zu %zu %zu %zu %zu\n", name.c_str(), calls, t.runs,
                t.identical, t.clean, t.libraryAborts, t.bad.size());
    for (const std::string& b : t.bad)
        std::printf("fault-sweep-bad %s: %s\n", name.c_str(), b.c_str());
    if (fullSweep()) {
        for (const std::string& e : t.endings)
            std::printf("fault-sweep-ending %s: %s\n", name.c_str(), e.c_str());
    }
    std::fflush(stdout);
    const size_t shown = std::min<size_t>(t.bad.size(), 10);
    std::string list;
    for (size_t i = 0; i < shown; ++i)
        list += "\n  " + t.bad[i];
    EXPECT_TRUE(t.bad.empty()) << t.bad.size() << " of " << t.runs << " runs went wrong:" << list;
}

struct SweepCase {
    const char* name;
    const char* family;
    const char* error;
    // The suite's share: every stride-th call from the first (0 for the
    // planner: a few spread over its calls). The full sweep takes every
    // call (in the planner every PLANNER_STRIDE-th, when that is set).
    unsigned long stride;
    bool wide = false;  // the wide scene
    // The files' container (--format; the component files take its
    // extension); null: WAVE.
    const char* format = nullptr;
};
void PrintTo(const SweepCase& c, std::ostream* os) {
    *os << c.name;
}

// Allocation counts vary a little with the threads' timing: the sweep goes
// on a little past the count of the run without a fault.
constexpr unsigned long kCallMargin = 8;

class FaultSweep : public ::testing::TestWithParam<SweepCase> {};

TEST_P(FaultSweep, EveryCallFailingInTurn) {
    const SweepCase& c = GetParam();
    const bool full = fullSweep();
    Scene scene = sweepScene(full, c.wide);
    if (c.format != nullptr)
        scene.args.insert(scene.args.end(), {"--format", c.format});
    const unsigned long calls = countCalls(scene)[c.family];
    ASSERT_GT(calls, 0u) << "the run makes no " << c.family << " calls";
    const bool allocation = std::strcmp(c.family, "alloc") == 0;
    const unsigned long last = calls + (allocation ? kCallMargin : 0);
    std::vector<Fault> faults;
    unsigned long stride = full ? 1 : c.stride;
    if (std::strcmp(c.family, "planner") == 0) {
        const char* v = std::getenv("PLANNER_STRIDE");
        if (!full)
            stride = std::max<unsigned long>(calls / 7, 1);  // its last call is added below
        else if (v != nullptr && std::atol(v) > 0)
            stride = static_cast<unsigned long>(std::atol(v));
    }
    // The first allocations come before the run's handlers are in place
    // (the parsing of the words): each of them fails in turn.
    constexpr unsigned long kEarlyAllocations = 16;
    for (unsigned long n = 1; n <= last; n += allocation && n < kEarlyAllocations ? 1 : stride) {
        Fault f;
        f.family = c.family;
        f.call = n;
        f.error = c.error;
        faults.push_back(f);
    }
    if (faults.back().call < calls)
        faults.push_back(Fault{c.family, calls, c.error, "", false, ""});
    reportTally(std::string(c.wide ? "wide-" : "") + (c.format != nullptr ? c.format : "") +
                    (c.format != nullptr ? "-" : "") + c.family + "/" + c.error,
                calls, sweep(scene, faults));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FaultSweep,
    ::testing::Values(
        SweepCase{"WriteEnospc", "write", "ENOSPC", 1}, SweepCase{"WriteEio", "write", "EIO", 2},
        SweepCase{"FsyncEnospc", "fsync", "ENOSPC", 1}, SweepCase{"FsyncEio", "fsync", "EIO", 2},
        SweepCase{"RenameEnospc", "rename", "ENOSPC", 1},
        SweepCase{"RenameEio", "rename", "EIO", 2}, SweepCase{"CloseEnospc", "close", "ENOSPC", 1},
        SweepCase{"CloseEio", "close", "EIO", 2},
        SweepCase{"MkstempEnospc", "mkstemp", "ENOSPC", 1},
        SweepCase{"MkstempEio", "mkstemp", "EIO", 2},
        SweepCase{"Allocations", "alloc", "ENOMEM", 5},
        SweepCase{"PlannerAllocations", "planner", "ENOMEM", 0},
        SweepCase{"WideWriteEnospc", "write", "ENOSPC", 5, true},
        SweepCase{"WideAllocations", "alloc", "ENOMEM", 25, true},
        SweepCase{"FlacWriteEnospc", "write", "ENOSPC", 3, false, "flac"},
        SweepCase{"CafWriteEio", "write", "EIO", 3, true, "caf"},
        SweepCase{"AiffFsyncEio", "fsync", "EIO", 1, false, "aiff"},
        SweepCase{"FlacAllocations", "alloc", "ENOMEM", 25, true, "flac"}),
    [](const auto& test) { return std::string(test.param.name); });

// A team in one pass over the spectrogram takes its group sums only where
// the memory can be had: with each allocation of the tool's library failing
// in turn, a run on two threads either ends with the out-of-memory line or
// completes with the same bytes; on 200 s of mono (9 groups, the one pass)
// one failure more completes than on 60 s (3 groups, two passes): the
// group sums'.
TEST(FaultTeamSums, AFailedAllocationTakesTwoPasses) {
    auto survivors = [](double seconds) {
        Scene scene;
        scene.source = testutil::wavBytes(
            1, 1, 44100, 16, testutil::pcm16Bytes(testutil::testSound(44100, 1, seconds)));
        scene.previous = testutil::wavBytes(
            1, 1, 8000, 16, testutil::pcm16Bytes(testutil::testSound(8000, 1, 0.1)));
        scene.args = {"-i", "in.wav", "-o", kOutput, "-k", "2"};
        TempDir refDir;
        prepare(scene, refDir.path());
        const FaultRun ref = runWithFault(scene.args, refDir.path(), Fault{});
        EXPECT_EQ(ref.outcome.status, 0) << ref.outcome.out;
        const std::map<std::string, std::string> reference = writtenFiles(refDir.path());
        Fault counting;
        counting.family = "alloc";
        counting.call = 1000000;
        TempDir countDir;
        prepare(scene, countDir.path());
        const unsigned long calls =
            runWithFault(scene.args, countDir.path(), counting, "libplomert").report.calls["alloc"];
        EXPECT_GT(calls, 0u);
        size_t survived = 0;
        for (unsigned long n = 1; n <= calls; ++n) {
            SCOPED_TRACE(testing::Message()
                         << seconds << " s, allocation " << n << " of " << calls);
            Fault f = counting;
            f.call = n;
            f.error = "ENOMEM";
            TempDir dir;
            prepare(scene, dir.path());
            const FaultRun r = runWithFault(scene.args, dir.path(), f, "libplomert");
            const Judgement j = judge(r, dir.path(), reference, scene);
            EXPECT_TRUE(j.verdict == Verdict::identical || j.verdict == Verdict::cleanFailure)
                << j.why << "; output ended: " << lastLine(r.outcome.out);
            if (j.verdict == Verdict::identical && !r.report.injected.empty())
                ++survived;
        }
        return survived;
    };
    EXPECT_EQ(survivors(200.0), survivors(60.0) + 1);
}

// Every allocation made while a temporary exists (between the mkstemp that
// makes it and the rename that publishes it), for every file of the run.
TEST(FaultWhileWriting, EveryAllocationWithATemporaryPending) {
    const Scene scene = sweepScene(fullSweep());
    TempDir traceDir;
    prepare(scene, traceDir.path());
    Fault tracing;
    tracing.trace = true;
    const Report trace = runWithFault(scene.args, traceDir.path(), tracing).report;
    std::vector<Fault> faults;
    unsigned long file = 0, inWindow = 0;
    bool pending = false;
    for (const auto& [family, n] : trace.trace) {
        if (family == "mkstemp") {
            file = n;
            inWindow = 0;
            pending = true;
        } else if (family == "rename") {
            pending = false;
        } else if (family == "alloc" && pending) {
            Fault f;
            f.family = "alloc";
            f.call = ++inWindow;
            f.after = "mkstemp " + std::to_string(file);
            faults.push_back(f);
        }
    }
    ASSERT_GE(file, 17u) << "the trace shows fewer files than the run writes";
    ASSERT_GE(faults.size(), file) << "no allocations while writing?";
    reportTally("alloc-while-writing/ENOMEM", faults.size(), sweep(scene, faults));
}

// ---- Failures after a complete write -------------------------------------------

struct LateFailure {
    const char* name;
    const char* family;  // its last call in the run is the output's
    const char* error;
    bool previousOutput;  // an out.wav is in place before the run
    bool wide = false;    // the output is 24-bit (its header is checked the same way)
    // The output's container (--format), whose header libsndfile completes
    // at close; null: WAVE.
    const char* format = nullptr;
};
void PrintTo(const LateFailure& c, std::ostream* os) {
    *os << c.name;
}

class FaultAfterCompleteWrite : public ::testing::TestWithParam<LateFailure> {};

// The samples are all written; then the header update at close, fsync,
// close or rename fails. The writer reports it, removes its temporary and
// leaves what was at the output path as it was.
TEST_P(FaultAfterCompleteWrite, ReportsAndKeepsThePreviousFile) {
    const LateFailure& c = GetParam();
    Scene scene = sweepScene(false);
    scene.args = {"-i", "in.wav", "-o", kOutput, "-k", "2"};
    if (c.wide)
        scene.args.insert(scene.args.end(), {"--bits", "24"});
    if (c.format != nullptr)
        scene.args.insert(scene.args.end(), {"--format", c.format});
    TempDir countDir;
    prepare(scene, countDir.path());
    const unsigned long calls =
        runWithFault(scene.args, countDir.path(), Fault{}).report.calls[c.family];
    ASSERT_GT(calls, 0u);

    TempDir dir;
    prepare(scene, dir.path());
    if (!c.previousOutput)
        fs::remove(dir.file(kOutput));
    Fault f;
    f.family = c.family;
    f.call = calls;
    f.error = c.error;
    const FaultRun r = runWithFault(scene.args, dir.path(), f);
    ASSERT_FALSE(r.outcome.hung);
    EXPECT_NE(r.report.injected, "") << "the fault was not injected";
    EXPECT_EQ(r.outcome.signal, 0);
    EXPECT_EQ(r.outcome.status, 255);
    const std::string tail = "---\nWriting output to: out.wav...Couldn't close sound file.\n";
    const std::string out = afterBanner(r.outcome.out);
    ASSERT_GE(out.size(), tail.size()) << out;
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
    EXPECT_EQ(join(temporaries(dir.path())), "");
    if (c.previousOutput) {
        EXPECT_EQ(readFile(dir.file(kOutput)), scene.previous);
        EXPECT_EQ(listing(dir.path()), (std::set<std::string>{"in.wav", kOutput}));
    } else {
        EXPECT_EQ(listing(dir.path()), std::set<std::string>{"in.wav"});
    }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FaultAfterCompleteWrite,
    ::testing::Values(LateFailure{"HeaderUpdateEnospc", "write", "ENOSPC", true},
                      LateFailure{"HeaderUpdateEioNewFile", "write", "EIO", false},
                      LateFailure{"FsyncEio", "fsync", "EIO", true},
                      LateFailure{"FsyncEnospcNewFile", "fsync", "ENOSPC", false},
                      LateFailure{"CloseEio", "close", "EIO", true},
                      LateFailure{"CloseEnospcNewFile", "close", "ENOSPC", false},
                      LateFailure{"RenameEio", "rename", "EIO", true},
                      LateFailure{"RenameEnospcNewFile", "rename", "ENOSPC", false},
                      LateFailure{"HeaderUpdateEnospc24Bit", "write", "ENOSPC", true, true},
                      LateFailure{"HeaderUpdateEioNewFile24Bit", "write", "EIO", false, true},
                      LateFailure{"HeaderUpdateEnospcFlac", "write", "ENOSPC", true, false, "flac"},
                      LateFailure{"HeaderUpdateEioFlac24Bit", "write", "EIO", false, true, "flac"},
                      LateFailure{"HeaderUpdateEnospcAiff", "write", "ENOSPC", true, false, "aiff"},
                      LateFailure{"HeaderUpdateEioAiff24Bit", "write", "EIO", false, true, "aiff"},
                      LateFailure{"HeaderUpdateEnospcCaf", "write", "ENOSPC", true, false, "caf"},
                      LateFailure{"HeaderUpdateEioCaf24Bit", "write", "EIO", false, true, "caf"},
                      LateFailure{"FsyncEioFlac", "fsync", "EIO", true, false, "flac"},
                      LateFailure{"RenameEnospcAiffNewFile", "rename", "ENOSPC", false, false,
                                  "aiff"}),
    [](const auto& test) { return std::string(test.param.name); });

// ---- The reason of a failure ----------------------------------------------------------

struct FailureReason {
    const char* name;
    std::vector<std::string> options;  // after -i in.wav -o out.wav -k 2
    Fault fault;
    std::string tail;  // the end of the transcript
    std::string err;   // all of standard error
    std::set<std::string> left;
};
void PrintTo(const FailureReason& c, std::ostream* os) {
    *os << c.name;
}

const std::set<std::string> kSourceOnly{"in.wav"};
const std::set<std::string> kWithOutput{"in.wav", kOutput};

// The writer's message on standard output as ever, then the reason (the
// errno value of the call that failed) on standard error, for every kind
// of file; mkstemp 1 makes the first file's temporary, mkstemp 2 the
// second's.
const FailureReason kFailureReasons[] = {
    {"OutputTemporary",
     {},
     Fault{"mkstemp", 1, "ENOSPC", "", false, ""},
     "Writing output to: out.wav...Couldn't create sound file.\n",
     "plomert: out.wav: No space left on device\n",
     kSourceOnly},
    {"OutputHeader",
     {},
     Fault{"write", 1, "ENOSPC", "mkstemp 1", false, ""},
     "Writing output to: out.wav...Couldn't create sound file.\n",
     "plomert: out.wav: No space left on device\n",
     kSourceOnly},
    {"OutputSamples",
     {},
     Fault{"write", 2, "EIO", "mkstemp 1", false, ""},
     "Writing output to: out.wav...Couldn't write to sound file.\n",
     "plomert: out.wav: Input/output error\n",
     kSourceOnly},
    {"OutputFsync",
     {},
     Fault{"fsync", 1, "EIO", "mkstemp 1", false, ""},
     "Writing output to: out.wav...Couldn't close sound file.\n",
     "plomert: out.wav: Input/output error\n",
     kSourceOnly},
    {"PlanWrite",
     {"--plan-out", "p.json"},
     Fault{"write", 1, "ENOSPC", "mkstemp 2", false, ""},
     "Writing plans to: p.json...Error: plan file p.json: the file could not be written.\n",
     "plomert: p.json: No space left on device\n",
     kWithOutput},
    {"PlanFsync",
     {"--plan-out", "p.json"},
     Fault{"fsync", 1, "EIO", "mkstemp 2", false, ""},
     "Writing plans to: p.json...Error: plan file p.json: the file could not be written.\n",
     "plomert: p.json: Input/output error\n",
     kWithOutput},
    // The analysis is saved before the output is written.
    {"AnalysisRename",
     {"--analysis", "a.npz"},
     Fault{"rename", 1, "EIO", "mkstemp 1", false, ""},
     "Writing analysis to: a.npz...Error: analysis file a.npz: the file could not be written.\n",
     "plomert: a.npz: Input/output error\n",
     kSourceOnly},
    // The picture comes last, after the output.
    {"PictureRename",
     {"--picture", "p.png"},
     Fault{"rename", 1, "ENOSPC", "mkstemp 2", false, ""},
     "Writing picture to: p.png...Error: could not write picture p.png.\n",
     "plomert: p.png: No space left on device\n",
     kWithOutput},
    // The summary is the last file of all.
    {"SummaryRename",
     {"--summary", "s.json"},
     Fault{"rename", 1, "EIO", "mkstemp 2", false, ""},
     "Writing summary to: s.json...Error: could not write summary s.json.\n",
     "plomert: s.json: Input/output error\n",
     kWithOutput},
};

class FaultReason : public ::testing::TestWithParam<FailureReason> {};

TEST_P(FaultReason, FollowsTheMessageOnStandardError) {
    const FailureReason& c = GetParam();
    Scene scene = sweepScene(false);
    TempDir dir;
    writeFile(dir.file("in.wav"), scene.source);
    std::vector<std::string> args = {"-i", "in.wav", "-o", kOutput, "-k", "2"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const FaultRun r = runWithFault(args, dir.path(), c.fault);
    ASSERT_FALSE(r.outcome.hung);
    EXPECT_NE(r.report.injected, "") << "the fault was not injected";
    EXPECT_EQ(r.outcome.status, 255);
    const std::string out = afterBanner(r.outcome.out);
    ASSERT_GE(out.size(), c.tail.size()) << out;
    EXPECT_EQ(out.substr(out.size() - c.tail.size()), c.tail);
    EXPECT_EQ(r.outcome.err, c.err);
    EXPECT_EQ(listing(dir.path()), c.left);
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultReason, ::testing::ValuesIn(kFailureReasons),
                         [](const auto& test) { return std::string(test.param.name); });

// ---- A library opened at run time ----------------------------------------------------

// The drawing library is opened only for a picture; where it cannot be, a
// picture run stops before reading anything and writes nothing, and a run
// without a picture never needs it.
TEST(FaultMissingLibrary, PictureRunStopsBeforeAnythingIsWritten) {
    Scene scene = sweepScene(false);
    Fault f;
    f.dlopen = "libcairo";
    TempDir dir;
    prepare(scene, dir.path());
    fs::remove(dir.file(kOutput));
    const FaultRun r = runWithFault(
        {"-i", "in.wav", "-o", kOutput, "-k", "2", "--picture", "out.png"}, dir.path(), f);
    EXPECT_EQ(r.outcome.signal, 0);
    EXPECT_EQ(r.outcome.status, 255);
    EXPECT_EQ(afterBanner(r.outcome.out),
              "Error: --picture needs the drawing library libcairo.so.2, which could not be "
              "loaded.\n");
    EXPECT_EQ(listing(dir.path()), std::set<std::string>{"in.wav"});

    const FaultRun plain = runWithFault({"-i", "in.wav", "-o", kOutput, "-k", "2"}, dir.path(), f);
    EXPECT_EQ(plain.outcome.status, 0) << plain.outcome.out;
    EXPECT_EQ(listing(dir.path()), (std::set<std::string>{"in.wav", kOutput}));
}

// ---- The handlers, with a temporary pending ------------------------------------------

enum class Ending { outOfMemoryHandler, failedNew, abort, raisedSegv, nullWrite, exitOne };

struct HandlerCase {
    const char* name;
    Ending ending;
};
void PrintTo(const HandlerCase& c, std::ostream* os) {
    *os << c.name;
}

class FaultHandlers : public ::testing::TestWithParam<HandlerCase> {};

// An address no page is mapped at (not null, which the undefined-behaviour
// sanitizer would catch before the store).
int* volatile nowhere = reinterpret_cast<int*>(uintptr_t{64});

// In a child of this process: a new file half written, then the process
// ends in the way of the case. The handlers remove the temporary, and the
// file that was at the path keeps its bytes.
TEST_P(FaultHandlers, RemoveThePendingTemporary) {
    const HandlerCase& c = GetParam();
#ifdef FAULTS_UNDER_ASAN
    if (c.ending == Ending::failedNew)
        GTEST_SKIP() << "AddressSanitizer's operator new reports instead of calling the handler";
#endif
    TempDir dir;
    const std::string previous = sweepScene(false).previous;
    writeFile(dir.file(kOutput), previous);
    const std::string outPath = dir.file("stdout");
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (std::freopen(outPath.c_str(), "w", stdout) == nullptr)
            _exit(127);
        pf_installCleanExits();
        AudioStreamBasicDescription d{};
        d.mSampleRate = 8000;
        d.mFormatID = kAudioFormatLinearPCM;
        d.mFormatFlags = kSoundFlagSignedInteger | kSoundFlagPacked;
        d.mChannelsPerFrame = 1;
        d.mBitsPerChannel = 16;
        d.mBytesPerFrame = 2;
        d.mBytesPerPacket = 2;
        d.mFramesPerPacket = 1;
        pf_SoundOutPtr file = pf_soundCreate(dir.file(kOutput).c_str(), d, pf_SoundContainer::wave);
        const int16_t samples[4] = {1, 2, 3, 4};
        if (!file || !pf_soundWriteFrames(file.get(), 0, samples, 4) ||
            temporaries(dir.path()).size() != 1) {
            _exit(126);
        }
        switch (c.ending) {
            case Ending::outOfMemoryHandler:
                std::get_new_handler()();
                break;
            case Ending::failedNew: {
                // More than any address space holds: operator new fails.
                volatile size_t huge = ~size_t{0} / 4;
                void* p = ::operator new(huge);
                std::printf("%p\n", p);
                break;
            }
            case Ending::abort:
                std::abort();
            case Ending::raisedSegv:
                ::raise(SIGSEGV);
                break;
            case Ending::nullWrite:
                *nowhere = 1;
                break;
            case Ending::exitOne:
                std::exit(1);
        }
        _exit(125);  // the file is dropped at _exit's side: never reached
    }
    ASSERT_GT(pid, 0);
    int wstatus = 0;
    ASSERT_EQ(::waitpid(pid, &wstatus, 0), pid);
    const std::string out = readFile(outPath);
    switch (c.ending) {
        case Ending::outOfMemoryHandler:
        case Ending::failedNew:
            ASSERT_TRUE(WIFEXITED(wstatus));
            EXPECT_EQ(WEXITSTATUS(wstatus), 255);
            EXPECT_EQ(out, "Error: out of memory.\n");
            break;
        case Ending::abort:
            ASSERT_TRUE(WIFSIGNALED(wstatus));
            EXPECT_EQ(WTERMSIG(wstatus), SIGABRT);
            break;
        case Ending::raisedSegv:
        case Ending::nullWrite:
#ifdef FAULTS_UNDER_ASAN
            // The sanitizer's own handler, still called, reports and exits.
            EXPECT_TRUE(WIFSIGNALED(wstatus) || (WIFEXITED(wstatus) && WEXITSTATUS(wstatus) != 0 &&
                                                 WEXITSTATUS(wstatus) < 125));
#else
            ASSERT_TRUE(WIFSIGNALED(wstatus));
            EXPECT_EQ(WTERMSIG(wstatus), SIGSEGV);
#endif
            break;
        case Ending::exitOne:
            ASSERT_TRUE(WIFEXITED(wstatus));
            EXPECT_EQ(WEXITSTATUS(wstatus), 1);
            break;
    }
    EXPECT_EQ(join(temporaries(dir.path())), "");
    EXPECT_EQ(readFile(dir.file(kOutput)), previous);
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultHandlers,
                         ::testing::Values(HandlerCase{"OutOfMemory", Ending::outOfMemoryHandler},
                                           HandlerCase{"FailedNew", Ending::failedNew},
                                           HandlerCase{"Abort", Ending::abort},
                                           HandlerCase{"RaisedSegv", Ending::raisedSegv},
                                           HandlerCase{"NullWrite", Ending::nullWrite},
                                           HandlerCase{"ExitFromALibrary", Ending::exitOne}),
                         [](const auto& test) { return std::string(test.param.name); });

// ---- The audition page ---------------------------------------------------------

// Every file and folder below dir with its bytes, and the temporaries
// anywhere in it.
std::map<std::string, std::string> treeOf(const std::string& dir, std::vector<std::string>* left) {
    std::map<std::string, std::string> files;
    std::error_code ec;
    for (const std::string& t : temporaries(dir))
        left->push_back(t);
    for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::end(it); ++it) {
        const std::string name = fs::relative(it->path(), dir).string();
        if (it->is_directory()) {
            files[name + "/"] = "";
            for (const std::string& t : temporaries(it->path().string()))
                left->push_back(name + "/" + t);
        } else {
            files[name] = readFile(it->path().string());
        }
    }
    return files;
}

struct AuditionFault {
    const char* name;
    const char* family;
    const char* error;
};
void PrintTo(const AuditionFault& c, std::ostream* os) {
    *os << c.name;
}

class FaultAudition : public ::testing::TestWithParam<AuditionFault> {};

// A run that writes a page over an older one, each call of a family failing
// in turn (a stride of them): it ends with the page of the run without a
// fault, or with a failure and the older page as it was; never a page of
// both, a temporary folder, or a page half written.
TEST_P(FaultAudition, EndsWithTheNewPageOrTheOldOne) {
    const AuditionFault& c = GetParam();
    const std::string source =
        testutil::wavBytes(1, 2, 8000, 16, testutil::pcm16Bytes(testutil::testSound(8000, 2, 0.5)));
    const std::vector<std::string> args = {"-i", "in.wav",       "-o", kOutput,      "-k",
                                           "3",  "--variations", "2",  "--audition", "page"};
    // The older page: another run's (k = 2, one variation). Every run in
    // the same folder, as the page names it.
    TempDir base;
    const std::string dir = base.file("run");
    auto prepareDir = [&]() {
        fs::remove_all(dir);
        fs::create_directory(dir);
        writeFile(dir + "/in.wav", source);
        const Outcome older = testutil::run(
            {"-i", "in.wav", "-k", "2", "--audition", "page", "-o", "older.wav"}, dir, {});
        ASSERT_EQ(older.status, 0) << older.out;
        fs::remove(dir + "/older.wav");
    };
    prepareDir();
    std::vector<std::string> ignored;
    const std::map<std::string, std::string> older = treeOf(dir, &ignored);
    const FaultRun ref = runWithFault(args, dir, Fault{});
    ASSERT_EQ(ref.outcome.status, 0) << ref.outcome.out;
    const std::map<std::string, std::string> reference = treeOf(dir, &ignored);
    const unsigned long calls = ref.report.calls.at(c.family);
    ASSERT_GT(calls, 0u);
    const unsigned long stride = fullSweep() ? 1 : std::max<unsigned long>(calls / 40, 1);
    size_t failures = 0;
    for (unsigned long n = 1; n <= calls; n += stride) {
        SCOPED_TRACE(std::string(c.family) + " " + std::to_string(n));
        prepareDir();
        Fault f;
        f.family = c.family;
        f.call = n;
        f.error = c.error;
        const FaultRun r = runWithFault(args, dir, f);
        ASSERT_FALSE(r.outcome.hung);
        EXPECT_EQ(r.outcome.signal, 0) << r.outcome.out;
        std::vector<std::string> left;
        std::map<std::string, std::string> files = treeOf(dir, &left);
        EXPECT_EQ(join(left), "");
        if (r.outcome.status == 0) {
            EXPECT_TRUE(files == reference) << "a run that succeeds writes the fault-free files";
            continue;
        }
        ++failures;
        // The outputs before the page may be there, whole; the page is the
        // older one.
        for (auto it = files.begin(); it != files.end();) {
            const bool output = it->first.rfind("out", 0) == 0;
            if (output) {
                EXPECT_TRUE(reference.count(it->first) == 1 &&
                            reference.at(it->first) == it->second)
                    << it->first << " was published but is not the fault-free file";
            }
            it = output ? files.erase(it) : std::next(it);
        }
        EXPECT_TRUE(files == older)
            << "a failed run leaves the older page as it was: " << lastLine(r.outcome.out);
    }
    EXPECT_GT(failures, 0u) << "no fault made the run fail";
}

// The page's files go to disk only when the page is published: each of
// them is flushed then, so the run makes at least one fsync a file of the
// page beside its folders' and the outputs'.
TEST(FaultAuditionFlush, EveryFileOfThePageIsFlushed) {
    TempDir base;
    const std::string dir = base.file("run");
    fs::create_directory(dir);
    writeFile(dir + "/in.wav",
              testutil::wavBytes(1, 2, 8000, 16,
                                 testutil::pcm16Bytes(testutil::testSound(8000, 2, 0.5))));
    const FaultRun r = runWithFault(
        {"-i", "in.wav", "-o", "out.wav", "-k", "3", "--audition", "page"}, dir, Fault{});
    ASSERT_EQ(r.outcome.status, 0) << r.outcome.out;
    size_t files = 0, folders = 0;
    for (const auto& entry : fs::recursive_directory_iterator(dir + "/page")) {
        files += entry.is_regular_file() ? 1 : 0;
        folders += entry.is_directory() ? 1 : 0;
    }
    // index.html, the source, the output and 2 x 3 components.
    EXPECT_EQ(files, 9u);
    // The output's own, the page's files and its two folders.
    EXPECT_GE(r.report.calls.at("fsync"), 1 + files + folders + 1);
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultAudition,
                         ::testing::Values(AuditionFault{"WriteEnospc", "write", "ENOSPC"},
                                           AuditionFault{"FsyncEio", "fsync", "EIO"},
                                           AuditionFault{"CloseEio", "close", "EIO"},
                                           AuditionFault{"RenameEnospc", "rename", "ENOSPC"}),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
