// The memory and thread budget of a run under a limited address space: every
// worker thread must fit, and a run that cannot fit at all is refused.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "pl_budget.h"
#include "pl_geometry.h"
#include "pf_process.h"
#include "test_util.h"

namespace {

// Runs body in a child process whose address space is limited to what it
// uses now plus `extra` bytes; returns what body returned (0 .. 255), or -1
// when the child did not exit normally.
template <class Body>
int inLimitedChild(uint64_t extra, Body&& body) {
    const pid_t pid = fork();
    if (pid == 0) {
        long pageSize = sysconf(_SC_PAGESIZE);
        uint64_t used = 0;
        if (FILE* f = std::fopen("/proc/self/statm", "r")) {
            unsigned long pages = 0;
            if (std::fscanf(f, "%lu", &pages) == 1)
                used = static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize);
            std::fclose(f);
        }
        struct rlimit rl;
        rl.rlim_cur = rl.rlim_max = static_cast<rlim_t>(used + extra);
        if (setrlimit(RLIMIT_AS, &rl) != 0)
            _exit(250);
        _exit(body());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct BudgetFixture {
    pl_Geometry g = pl_computeGeometry(0.08f, 0.75, 44100.0, 44100 * 10);
    pl_Budget budget{0, g.numFrames, 30, 2, 44100 * 10};
    uint64_t future(int threads) const {
        return pl_runMemory(g, budget.maxFrames, budget.maxComponents, budget.numChannels,
                            budget.numSamples, threads);
    }
};

TEST(Budget, ThreadsFitTheAddressSpaceLeft) {
    const BudgetFixture f;
    // Room for the run, the main thread and two and a half workers: two
    // workers fit, so three threads.
    const uint64_t base = f.future(8) + kMainThreadAddressSpace;
    const int threads = inLimitedChild(base + kPerThreadAddressSpace * 5 / 2, [&] {
        int n = 0;
        if (pl_budgetRun(f.g, f.budget, 8, &n) != 0)
            return 200;
        return n;
    });
    EXPECT_EQ(threads, 3);
}

TEST(Budget, FewerThreadsWantedThanFitAreKept) {
    const BudgetFixture f;
    const uint64_t base = f.future(2) + kMainThreadAddressSpace;
    const int threads = inLimitedChild(base + kPerThreadAddressSpace * 6, [&] {
        int n = 0;
        if (pl_budgetRun(f.g, f.budget, 2, &n) != 0)
            return 200;
        return n;
    });
    EXPECT_EQ(threads, 2);
}

TEST(Budget, RunThatCannotFitIsRefused) {
    const BudgetFixture f;
    const int status = inLimitedChild(f.future(1) / 2, [&] {
        int n = -7;
        int result = 0;
        const std::string out =
            testutil::captureStdout([&] { result = pl_budgetRun(f.g, f.budget, 4, &n); });
        if (result != -1 || out.rfind("Error: not enough memory for this run (about ", 0) != 0)
            return 201;
        return 0;
    });
    EXPECT_EQ(status, 0);
}

TEST(Budget, NoLimitKeepsTheThreadsWanted) {
    const BudgetFixture f;
    int n = 0;
    ASSERT_EQ(pl_budgetRun(f.g, f.budget, 5, &n), 0);
    EXPECT_EQ(n, 5);
}

}  // namespace
