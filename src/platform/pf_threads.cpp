#include "pf_threads.h"

#include "pf_products.h"

#include <omp.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace {

// The value of `name` in the process's environment, or null.
char* environmentValue(const char* name) {
    const size_t length = std::strlen(name);
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        if (std::strncmp(*entry, name, length) == 0 && (*entry)[length] == '=')
            return *entry + length + 1;
    }
    return nullptr;
}

std::string readText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, separator))
        parts.push_back(part);
    return parts;
}

bool hasToken(const std::string& list, const std::string& token) {
    const std::vector<std::string> tokens = split(list, ',');
    return std::find(tokens.begin(), tokens.end(), token) != tokens.end();
}

// CPUs a quota of `quota` per `period` gives, rounded up; 0 for none.
int quotaCpus(long long quota, long long period) {
    if (quota <= 0 || period <= 0)
        return 0;
    return static_cast<int>(std::min<long long>((quota + period - 1) / period, 1 << 20));
}

// The quota of one group folder, v2 (cpu.max: "max 100000" or "50000
// 100000") or v1 (cpu.cfs_quota_us, -1 for none, and cpu.cfs_period_us).
int folderLimit(const std::string& folder, bool v2) {
    long long quota = 0, period = 0;
    if (v2) {
        std::istringstream in(readText(folder + "/cpu.max"));
        std::string first;
        if (in >> first >> period && first != "max")
            quota = std::atoll(first.c_str());
    } else {
        quota = std::atoll(readText(folder + "/cpu.cfs_quota_us").c_str());
        period = std::atoll(readText(folder + "/cpu.cfs_period_us").c_str());
    }
    return quotaCpus(quota, period);
}

// The smallest limit of the group and the groups above it, up to the mount.
// The mount shows the hierarchy from mountRoot down; a group outside it
// (another namespace's view) is read at the mount itself.
int hierarchyLimit(const std::string& mountPoint, const std::string& mountRoot,
                   const std::string& group, bool v2) {
    std::string relative = group;
    if (mountRoot != "/") {
        const bool inside = group.compare(0, mountRoot.size(), mountRoot) == 0 &&
                            (group.size() == mountRoot.size() || group[mountRoot.size()] == '/');
        relative = inside ? group.substr(mountRoot.size()) : std::string();
    }
    int limit = 0;
    for (;;) {
        const int here = folderLimit(mountPoint + relative, v2);
        if (here > 0)
            limit = limit == 0 ? here : std::min(limit, here);
        if (relative.empty() || relative == "/")
            break;
        relative.erase(relative.find_last_of('/'));
    }
    return limit;
}

// Values the tool gives libraries for variables the user left unset. Set
// from the main thread before the library reads them.
struct LibraryDefault {
    std::atomic<const char*> name{nullptr};
    std::atomic<const char*> value{nullptr};
};
LibraryDefault gLibraryDefaults[4];

const char* libraryDefault(const char* name) {
    for (const LibraryDefault& d : gLibraryDefaults) {
        const char* n = d.name.load(std::memory_order_acquire);
        if (n != nullptr && std::strcmp(n, name) == 0)
            return d.value.load(std::memory_order_acquire);
    }
    return nullptr;
}

}  // namespace

void pf_setLibraryDefault(const char* name, const char* value) {
    for (LibraryDefault& d : gLibraryDefaults) {
        const char* n = d.name.load(std::memory_order_acquire);
        if (n == nullptr || std::strcmp(n, name) == 0) {
            d.value.store(value, std::memory_order_release);
            d.name.store(name, std::memory_order_release);
            return;
        }
    }
}

bool pf_userSetVariable(const char* name) {
    return environmentValue(name) != nullptr;
}

// The threading runtime reads how an idle thread waits once, from the
// environment, while it loads (before main, and before any constructor of
// ours could set a variable). By default it keeps spinning for milliseconds
// after its share of a loop, which starves other processes of the cores
// they need (the other runs of a batch, say). So the tool answers the
// runtime's question itself: passive waiting (sleep at once), unless the
// user set a policy (OMP_WAIT_POLICY or GOMP_SPINCOUNT). The product
// library's variables get the tool's defaults (pf_setLibraryDefault) where
// the user set none. Every other name is looked up as the C library does.
char* pf_environmentVariable(const char* name, const void* caller) {
    // The product library sizes buffers for threads of its own by the
    // thread count as it loads (128 MB of address space each, and it waits
    // forever where it cannot map one); it never runs them (products.cpp).
    if (std::strcmp(name, "OMP_NUM_THREADS") == 0 && pf_calledFromProductLibrary(caller))
        return const_cast<char*>("1");
    if (char* value = environmentValue(name))
        return value;
    if (const char* value = libraryDefault(name))
        return const_cast<char*>(value);
    if (std::strcmp(name, "OMP_WAIT_POLICY") == 0 && environmentValue("GOMP_SPINCOUNT") == nullptr)
        return const_cast<char*>(kIdleWaitPolicy);
    return nullptr;
}

extern "C" char* getenv(const char* name) noexcept {
    return pf_environmentVariable(name, __builtin_return_address(0));
}

int pf_threadCount() {
    return omp_get_max_threads();
}

void pf_setThreadCount(int threads) {
    omp_set_num_threads(threads < 1 ? 1 : threads);
}

int pf_teamThread() {
    return omp_get_thread_num();
}

void pf_enterTeam() {
    // The team's threads open no region of their own, so a count of one for
    // nested regions changes nothing of ours.
    omp_set_num_threads(1);
}

int pf_cgroupCpuLimit(const std::string& root) {
    // The groups of the process: "0::/path" (v2), "3:cpu,cpuacct:/path" (v1).
    std::string v2Group, v1Group;
    bool v2Found = false, v1Found = false;
    for (const std::string& line : split(readText(root + "/proc/self/cgroup"), '\n')) {
        const size_t a = line.find(':'), b = line.find(':', a + 1);
        if (a == std::string::npos || b == std::string::npos)
            continue;
        const std::string controllers = line.substr(a + 1, b - a - 1);
        if (line.compare(0, a, "0") == 0 && controllers.empty()) {
            v2Group = line.substr(b + 1);
            v2Found = true;
        } else if (hasToken(controllers, "cpu")) {
            v1Group = line.substr(b + 1);
            v1Found = true;
        }
    }
    // Where the hierarchies are mounted: "id parent dev root mountpoint
    // options ... - type source superoptions".
    int limit = 0;
    for (const std::string& line : split(readText(root + "/proc/self/mountinfo"), '\n')) {
        const std::vector<std::string> fields = split(line, ' ');
        const auto dash = std::find(fields.begin(), fields.end(), "-");
        if (fields.size() < 5 || dash == fields.end() || fields.end() - dash < 4)
            continue;
        const std::string& type = dash[1];
        const bool v2 = type == "cgroup2" && v2Found;
        const bool v1 = type == "cgroup" && v1Found && hasToken(dash[3], "cpu");
        if (!v2 && !v1)
            continue;
        const int here = hierarchyLimit(root + fields[4], fields[3], v2 ? v2Group : v1Group, v2);
        if (here > 0)
            limit = limit == 0 ? here : std::min(limit, here);
    }
    return limit;
}

int pf_availableCpus() {
    int cpus = 0;
    // A set large enough for the machine: grown until the kernel accepts it.
    for (int size = 1024; size <= (1 << 16) && cpus == 0; size *= 2) {
        cpu_set_t* set = CPU_ALLOC(size);
        if (set == nullptr)
            break;
        const size_t bytes = CPU_ALLOC_SIZE(size);
        if (sched_getaffinity(0, bytes, set) == 0)
            cpus = CPU_COUNT_S(bytes, set);
        CPU_FREE(set);
    }
    if (cpus <= 0)
        cpus = omp_get_num_procs();
    const int quota = pf_cgroupCpuLimit("");
    if (quota > 0)
        cpus = std::min(cpus, quota);
    return std::max(cpus, 1);
}

int pf_idleCpus(const std::string& loadavg, int online, int available) {
    // "0.52 0.58 0.59 3/467 12345": the fourth field counts the tasks
    // running or ready to run now, this one among them.
    std::istringstream in(loadavg);
    std::string field;
    for (int i = 0; i < 4 && in >> field; ++i) {
    }
    const int running = std::atoi(field.c_str());
    if (field.find('/') == std::string::npos || running < 1)
        return std::max(available, 1);
    return std::clamp(online - (running - 1), 1, std::max(available, 1));
}

bool pf_threadsChosen(int requested) {
    return requested > 0 || environmentValue("OMP_NUM_THREADS") != nullptr;
}

int pf_runThreads(int requested) {
    int threads = std::min(omp_get_max_threads(), pf_availableCpus());
    if (requested > 0)
        threads = std::min(threads, requested);
    else if (!pf_threadsChosen(requested))
        threads = pf_idleCpus(readText("/proc/loadavg"),
                              static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)), threads);
    return std::max(threads, 1);
}
