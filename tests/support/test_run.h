// Running the real executable as a child process (limits, environment, a
// deadline after which it counts as hung) and looking at the folders it
// writes to. For tests that need more than runTool.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "test_util.h"

namespace testutil {

// ---- Running the tool ------------------------------------------------------

// A run that does not end by itself within this time counts as hung. Far
// beyond what any run here needs, even under the sanitizers.
inline constexpr auto kHangDeadline = std::chrono::seconds(240);

struct Outcome {
    int status = -1;  // exit status, -1 when the process did not exit
    int signal = 0;   // the signal that ended it, 0 when it exited
    bool hung = false;
    std::string out;
    std::string err;
};

struct ChildSetup {
    uint64_t addressSpaceBytes = 0;                 // RLIMIT_AS of the child; 0: unlimited
    uint64_t fileSizeBytes = 0;                     // RLIMIT_FSIZE of the child; 0: unlimited
    std::vector<std::string> env;                   // NAME=value entries added to the child's
    std::chrono::seconds deadline = kHangDeadline;  // then it counts as hung
};

inline std::vector<char*> argvFor(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(PLOMERT_EXE));
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    return argv;
}

// In the child after fork: only async-signal-safe calls until exec.
[[noreturn]] inline void execTool(char* const* argv, const std::string& cwd,
                                  const ChildSetup& setup, char* const* envp) {
    if (::chdir(cwd.c_str()) != 0)
        _exit(127);
    if (setup.addressSpaceBytes != 0) {
        struct rlimit rl;
        rl.rlim_cur = setup.addressSpaceBytes;
        rl.rlim_max = setup.addressSpaceBytes;
        if (::setrlimit(RLIMIT_AS, &rl) != 0)
            _exit(127);
    }
    if (setup.fileSizeBytes != 0) {
        struct rlimit rl;
        rl.rlim_cur = setup.fileSizeBytes;
        rl.rlim_max = setup.fileSizeBytes;
        if (::setrlimit(RLIMIT_FSIZE, &rl) != 0)
            _exit(127);
    }
    ::execve(PLOMERT_EXE, argv, envp);
    _exit(127);
}

// The environment of this process with setup.env's entries replacing or
// adding to it.
inline std::vector<std::string> childEnvironment(const ChildSetup& setup) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry = *e;
        std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const std::string& add : setup.env)
            replaced = replaced || add.compare(0, name.size() + 1, name + "=") == 0;
        if (!replaced)
            env.push_back(entry);
    }
    env.insert(env.end(), setup.env.begin(), setup.env.end());
    return env;
}

// How a waited-for child ended.
inline void collect(int wstatus, Outcome* o) {
    if (WIFEXITED(wstatus))
        o->status = WEXITSTATUS(wstatus);
    else if (WIFSIGNALED(wstatus))
        o->signal = WTERMSIG(wstatus);
}

// Waits for the child until the deadline; kills it when it has hung.
inline int waitOrKill(pid_t pid, std::chrono::steady_clock::time_point deadline, bool* hung) {
    int wstatus = 0;
    while (true) {
        pid_t r = ::waitpid(pid, &wstatus, WNOHANG);
        if (r == pid)
            return wstatus;
        if (std::chrono::steady_clock::now() > deadline) {
            *hung = true;
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &wstatus, 0);
            return wstatus;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Runs the tool to its end (or the hang deadline), output captured in files.
inline Outcome run(const std::vector<std::string>& args, const std::string& cwd,
                   const ChildSetup& setup = {}) {
    TempDir capture;
    const std::string outPath = capture.file("stdout");
    const std::string errPath = capture.file("stderr");
    std::vector<char*> argv = argvFor(args);
    std::vector<std::string> env = childEnvironment(setup);
    std::vector<char*> envp;
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    int outFd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int errFd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    Outcome o;
    if (outFd < 0 || errFd < 0) {
        ADD_FAILURE() << "cannot capture the tool's output";
        return o;
    }
    const auto deadline = std::chrono::steady_clock::now() + setup.deadline;
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::dup2(outFd, 1) < 0 || ::dup2(errFd, 2) < 0)
            _exit(127);
        execTool(argv.data(), cwd, setup, envp.data());
    }
    ::close(outFd);
    ::close(errFd);
    collect(waitOrKill(pid, deadline, &o.hung), &o);
    o.out = readFile(outPath);
    o.err = readFile(errPath);
    return o;
}

// ---- Files and folders ------------------------------------------------------

inline std::set<std::string> listing(const std::string& dir) {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
        names.insert(entry.path().filename().string());
    return names;
}

// Names that look like the writers' temporaries: ".plomert-" and six
// chars, or "<file>.wav." and six chars as they once were named.
inline std::vector<std::string> temporaries(const std::string& dir) {
    std::vector<std::string> found;
    for (const std::string& name : listing(dir)) {
        size_t at = name.rfind(".wav.");
        const bool old = at != std::string::npos && name.size() == at + 5 + 6;
        const bool now = name.rfind(".plomert-", 0) == 0 && name.size() == 9 + 6;
        if (old || now)
            found.push_back(name);
    }
    return found;
}

inline std::string join(const std::vector<std::string>& names) {
    std::string s;
    for (const std::string& n : names)
        s += (s.empty() ? "" : ", ") + n;
    return s;
}

}  // namespace testutil
