// The thread policy: the CPUs a process may use (affinity mask, control
// group quotas), the count a run takes from them, and the wait policy the
// tool gives its threads.
#include <cblas.h>
#include <gtest/gtest.h>
#include <omp.h>
#include <sched.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>

#include "pf_products.h"
#include "pf_threads.h"
#include "test_util.h"

namespace {

using testutil::TempDir;

// A fake root: the process's /proc/self files and the group folders, each
// file by its path under the root.
struct CgroupCase {
    const char* name;
    std::map<std::string, std::string> files;
    int limit;
};
void PrintTo(const CgroupCase& c, std::ostream* os) {
    *os << c.name;
}

const std::string kV2Mount = "30 23 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n";
const std::string kV1Mounts =
    "33 32 0:30 / /sys/fs/cgroup/cpu,cpuacct rw,relatime - cgroup cgroup rw,cpu,cpuacct\n"
    "36 32 0:33 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n";

class CgroupLimit : public ::testing::TestWithParam<CgroupCase> {};

TEST_P(CgroupLimit, ReadsTheSmallestQuotaOfTheGroupAndItsParents) {
    const CgroupCase& c = GetParam();
    TempDir root;
    for (const auto& [path, text] : c.files) {
        std::filesystem::create_directories(std::filesystem::path(root.file(path)).parent_path());
        testutil::writeFile(root.file(path), text);
    }
    EXPECT_EQ(pf_cgroupCpuLimit(root.path()), c.limit);
}

INSTANTIATE_TEST_SUITE_P(
    Threads, CgroupLimit,
    ::testing::Values(
        CgroupCase{"Nothing", {}, 0},
        CgroupCase{"V2Unlimited",
                   {{"proc/self/cgroup", "0::/user.slice/run\n"},
                    {"proc/self/mountinfo", kV2Mount},
                    {"sys/fs/cgroup/user.slice/run/cpu.max", "max 100000\n"}},
                   0},
        // 1.5 CPUs round up to 2.
        CgroupCase{"V2Quota",
                   {{"proc/self/cgroup", "0::/user.slice/run\n"},
                    {"proc/self/mountinfo", kV2Mount},
                    {"sys/fs/cgroup/user.slice/run/cpu.max", "150000 100000\n"}},
                   2},
        CgroupCase{"V2ParentIsSmaller",
                   {{"proc/self/cgroup", "0::/user.slice/run\n"},
                    {"proc/self/mountinfo", kV2Mount},
                    {"sys/fs/cgroup/user.slice/cpu.max", "50000 100000\n"},
                    {"sys/fs/cgroup/user.slice/run/cpu.max", "400000 100000\n"}},
                   1},
        CgroupCase{"V2AtTheRoot",
                   {{"proc/self/cgroup", "0::/\n"},
                    {"proc/self/mountinfo", kV2Mount},
                    {"sys/fs/cgroup/cpu.max", "300000 100000\n"}},
                   3},
        CgroupCase{"V1Quota",
                   {{"proc/self/cgroup", "5:memory:/x\n4:cpu,cpuacct:/docker/abc\n"},
                    {"proc/self/mountinfo", kV1Mounts},
                    {"sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_quota_us", "250000\n"},
                    {"sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_period_us", "100000\n"}},
                   3},
        CgroupCase{"V1Unlimited",
                   {{"proc/self/cgroup", "4:cpu,cpuacct:/\n"},
                    {"proc/self/mountinfo", kV1Mounts},
                    {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "-1\n"},
                    {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
                   0},
        // A container's view: the mount shows its own group as the root.
        CgroupCase{"V1MountedAtTheGroup",
                   {{"proc/self/cgroup", "4:cpu,cpuacct:/docker/abc\n"},
                    {"proc/self/mountinfo",
                     "33 32 0:30 /docker/abc /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n"},
                    {"sys/fs/cgroup/cpu/cpu.cfs_quota_us", "400000\n"},
                    {"sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"}},
                   4},
        // A memory-only hierarchy carries no CPU quota, whatever its files.
        CgroupCase{"V1OtherController",
                   {{"proc/self/cgroup", "5:memory:/x\n"},
                    {"proc/self/mountinfo", kV1Mounts},
                    {"sys/fs/cgroup/memory/x/cpu.cfs_quota_us", "100000\n"},
                    {"sys/fs/cgroup/memory/x/cpu.cfs_period_us", "100000\n"}},
                   0},
        // Both kinds at once: the v2 hierarchy without the CPU controller.
        CgroupCase{"Hybrid",
                   {{"proc/self/cgroup", "4:cpu,cpuacct:/a\n0::/a\n"},
                    {"proc/self/mountinfo",
                     kV1Mounts + "42 32 0:39 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n"},
                    {"sys/fs/cgroup/cpu,cpuacct/a/cpu.cfs_quota_us", "600000\n"},
                    {"sys/fs/cgroup/cpu,cpuacct/a/cpu.cfs_period_us", "200000\n"}},
                   3}),
    [](const testing::TestParamInfo<CgroupCase>& p) { return std::string(p.param.name); });

// The calling thread's affinity, restored when the object goes.
class PinnedToOneCpu {
public:
    PinnedToOneCpu() {
        sched_getaffinity(0, sizeof saved_, &saved_);
        cpu_set_t one;
        CPU_ZERO(&one);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &saved_)) {
                CPU_SET(cpu, &one);
                break;
            }
        }
        pinned_ = sched_setaffinity(0, sizeof one, &one) == 0;
    }
    ~PinnedToOneCpu() { sched_setaffinity(0, sizeof saved_, &saved_); }
    bool pinned() const { return pinned_; }

private:
    cpu_set_t saved_;
    bool pinned_ = false;
};

TEST(ThreadPolicy, NeverMoreThanTheCpusOfTheAffinityMask) {
    cpu_set_t set;
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    const int allowed = CPU_COUNT(&set);
    EXPECT_GE(pf_availableCpus(), 1);
    EXPECT_LE(pf_availableCpus(), allowed);
    PinnedToOneCpu one;
    ASSERT_TRUE(one.pinned());
    EXPECT_EQ(pf_availableCpus(), 1);
    EXPECT_EQ(pf_runThreads(0), 1);
    EXPECT_EQ(pf_runThreads(8), 1);
}

// OMP_NUM_THREADS set for the time of a test, then restored.
class ThreadsVariable {
public:
    explicit ThreadsVariable(const char* value) {
        if (const char* old = std::getenv("OMP_NUM_THREADS"))
            saved_ = old;
        had_ = std::getenv("OMP_NUM_THREADS") != nullptr;
        if (value != nullptr)
            setenv("OMP_NUM_THREADS", value, 1);
        else
            unsetenv("OMP_NUM_THREADS");
    }
    ~ThreadsVariable() {
        if (had_)
            setenv("OMP_NUM_THREADS", saved_.c_str(), 1);
        else
            unsetenv("OMP_NUM_THREADS");
    }

private:
    std::string saved_;
    bool had_ = false;
};

TEST(ThreadPolicy, TheRequestAndTheRuntimesCountLimitTheRun) {
    // A count the user sets is kept up to the CPUs, whatever else runs.
    const ThreadsVariable set("64");
    const int saved = pf_threadCount();
    const int cpus = pf_availableCpus();
    pf_setThreadCount(64);
    EXPECT_EQ(pf_runThreads(0), cpus);
    EXPECT_EQ(pf_runThreads(1), 1);
    EXPECT_EQ(pf_runThreads(2), std::min(2, cpus));
    EXPECT_EQ(pf_runThreads(5000), cpus);
    pf_setThreadCount(1);
    EXPECT_EQ(pf_runThreads(0), 1);
    EXPECT_EQ(pf_runThreads(4), 1);
    pf_setThreadCount(saved);
}

TEST(ThreadPolicy, TheAutomaticCountLeavesBusyCpusAlone) {
    struct Case {
        const char* loadavg;
        int online, available, idle;
    };
    const Case cases[] = {
        {"0.10 0.20 0.30 1/200 4242\n", 15, 15, 15},  // this task alone
        {"9.00 9.00 9.00 6/300 4242\n", 15, 15, 10},
        {"15.0 15.0 15.0 16/300 4242\n", 15, 15, 1},  // every core busy
        {"40.0 40.0 40.0 90/900 4242\n", 15, 15, 1},
        // A quota of 4 CPUs on a larger machine that still has 4 idle.
        {"9.00 9.00 9.00 12/300 4242\n", 15, 4, 4},
        {"9.00 9.00 9.00 14/300 4242\n", 15, 4, 2},
        {"", 15, 6, 6},  // nothing to go by
        {"0.1 0.2 0.3 x 4242\n", 15, 6, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.loadavg);
        EXPECT_EQ(pf_idleCpus(c.loadavg, c.online, c.available), c.idle);
    }
    const ThreadsVariable unset(nullptr);
    EXPECT_GE(pf_runThreads(0), 1);
    EXPECT_LE(pf_runThreads(0), pf_availableCpus());
    EXPECT_EQ(pf_runThreads(1), 1);
}

// The runtime reports its settings at load time when asked; the tool's
// passive waiting applies unless the user chose a policy.
TEST(ThreadPolicy, IdleThreadsSleepUnlessTheUserChose) {
    TempDir dir;
    struct Case {
        std::vector<std::string> env;
        std::string policy;
        std::string spins;
    };
    const Case cases[] = {
        {{"OMP_WAIT_POLICY", "GOMP_SPINCOUNT"}, "PASSIVE", "0"},
        {{"OMP_WAIT_POLICY=passive", "GOMP_SPINCOUNT"}, "PASSIVE", "0"},
        {{"OMP_WAIT_POLICY=active", "GOMP_SPINCOUNT"}, "ACTIVE", "30000000000"},
        {{"OMP_WAIT_POLICY", "GOMP_SPINCOUNT=12345"}, "PASSIVE", "12345"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> env = c.env;
        env.push_back("OMP_DISPLAY_ENV=verbose");
        const testutil::RunResult r = testutil::runTool({"-h", "x"}, dir.path(), env);
        SCOPED_TRACE(testutil::joinedArgs(c.env));
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.err.find("OMP_WAIT_POLICY = '" + c.policy + "'"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("GOMP_SPINCOUNT = '" + c.spins + "'"), std::string::npos) << r.err;
    }
}

// A team's threads open no region of their own (the product library
// follows that count and so never starts threads inside ours), from a team
// of one as from a larger one; the caller's count is as it was.
TEST(Threads, TeamThreadsCountOneForRegionsOfTheirOwn) {
    const int before = pf_threadCount();
    for (int threads : {1, 3}) {
        std::atomic<int> others{0};
        pf_team(threads, [&] {
            if (omp_get_max_threads() != 1)
                ++others;
        });
        EXPECT_EQ(others.load(), 0) << threads << " threads";
        others = 0;
        pf_parallelFor(threads, 6, [&](size_t) {
            if (omp_get_max_threads() != 1)
                ++others;
        });
        EXPECT_EQ(others.load(), 0) << threads << " threads, a loop";
    }
    EXPECT_EQ(pf_threadCount(), before);
}

// A library's variable gets the tool's default only where the user set
// none; the user's value always wins.
TEST(Threads, LibraryDefaultsYieldToTheUsersVariables) {
    static const char kName[] = "PLOMERT_TEST_LIBRARY_DEFAULT";
    static const char kOther[] = "PLOMERT_TEST_LIBRARY_OTHER";
    unsetenv(kName);
    EXPECT_EQ(std::getenv(kName), nullptr);
    EXPECT_FALSE(pf_userSetVariable(kName));
    pf_setLibraryDefault(kName, "tool");
    ASSERT_NE(std::getenv(kName), nullptr);
    EXPECT_STREQ(std::getenv(kName), "tool");
    EXPECT_EQ(std::getenv(kOther), nullptr);
    setenv(kName, "user", 1);
    EXPECT_TRUE(pf_userSetVariable(kName));
    EXPECT_STREQ(std::getenv(kName), "user");
    unsetenv(kName);
    pf_setLibraryDefault(kName, nullptr);
    EXPECT_EQ(std::getenv(kName), nullptr);
}

// The product library's own reading of the thread count gets one; every
// other caller reads the environment.
TEST(Threads, OnlyTheProductLibraryIsToldOneThread) {
    EXPECT_TRUE(pf_calledFromProductLibrary(reinterpret_cast<const void*>(&cblas_dgemm)));
    EXPECT_FALSE(pf_calledFromProductLibrary(reinterpret_cast<const void*>(&pf_threadCount)));
    EXPECT_FALSE(pf_calledFromProductLibrary(nullptr));
    const char* value = std::getenv("OMP_NUM_THREADS");
    const char* expected = nullptr;
    for (char** e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, "OMP_NUM_THREADS=", 16) == 0)
            expected = *e + 16;
    if (expected == nullptr)
        EXPECT_EQ(value, nullptr);
    else
        EXPECT_STREQ(value, expected);
}

}  // namespace
