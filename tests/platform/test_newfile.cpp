// pf_writeWholeFile, the one call that writes a plan, analysis, summary or
// picture file: the pieces in order, the old file's permissions kept, and
// after a refusal nothing changed, no temporary left and the next new file
// free to start. (Faults inside the writes: tests/faults.)
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <set>
#include <string>

#include "pf_files.h"
#include "pf_temporary.h"
#include "test_run.h"
#include "test_util.h"

namespace {

using testutil::listing;
using testutil::readFile;
using testutil::TempDir;

mode_t permissionsOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
}

TEST(WholeFile, PiecesInOrderEmptyOnesIncluded) {
    TempDir dir;
    const std::string path = dir.file("f.bin");
    const char zeros[3] = {'\0', 'z', '\0'};
    const pf_Bytes pieces[] = {{"ab", 2}, {"", 0}, {zeros, 3}, {"cde", 3}};
    ASSERT_EQ(pf_writeWholeFile(path.c_str(), pieces, 4), 0);
    EXPECT_EQ(readFile(path), std::string("ab") + std::string(zeros, 3) + "cde");
    EXPECT_EQ(listing(dir.path()), std::set<std::string>{"f.bin"});

    // No pieces: an empty file, replacing what was there.
    ASSERT_EQ(pf_writeWholeFile(path.c_str(), nullptr, 0), 0);
    EXPECT_EQ(readFile(path), "");
}

TEST(WholeFile, AnExistingFileKeepsItsPermissions) {
    TempDir dir;
    const std::string path = dir.file("f.json");
    testutil::writeFile(path, "old");
    ASSERT_EQ(::chmod(path.c_str(), 0604), 0);
    const pf_Bytes text{"new", 3};
    ASSERT_EQ(pf_writeWholeFile(path.c_str(), &text, 1), 0);
    EXPECT_EQ(readFile(path), "new");
    EXPECT_EQ(permissionsOf(path), 0604u);
}

// What cannot be written is refused with its reason; nothing changes, and
// the next file starts at once (no temporary is left pending).
TEST(WholeFile, RefusalsLeaveNothingBehind) {
    TempDir dir;
    std::filesystem::create_directory(dir.file("folder"));
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    struct Case {
        std::string path;
        int reason;
    };
    const Case cases[] = {
        {dir.file("missing/f.json"), ENOENT},
        {dir.file("folder"), EISDIR},
        {dir.file("fifo"), kFileNotRegular},
        {"", ENOENT},
    };
    const pf_Bytes text{"x", 1};
    for (const Case& c : cases) {
        EXPECT_EQ(pf_writeWholeFile(c.path.c_str(), &text, 1), c.reason) << c.path;
        EXPECT_EQ(listing(dir.path()), (std::set<std::string>{"fifo", "folder"})) << c.path;
        EXPECT_TRUE(std::filesystem::is_empty(dir.file("folder"))) << c.path;
    }
    const std::string next = dir.file("next.json");
    ASSERT_EQ(pf_writeWholeFile(next.c_str(), &text, 1), 0);
    EXPECT_EQ(readFile(next), "x");
}

// A write that fails half way (here beyond a file-size limit, in a child
// process) leaves no temporary and no file, and the next new file starts.
TEST(WholeFile, AFailedWriteLeavesNothingPending) {
    TempDir dir;
    const std::string path = dir.file("big.json");
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{};
        ::getrlimit(RLIMIT_FSIZE, &limit);
        const rlim_t before = limit.rlim_cur;
        limit.rlim_cur = 4;
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
            ::_exit(10);
        const pf_Bytes pieces[] = {{"abc", 3}, {"defgh", 5}};
        if (pf_writeWholeFile(path.c_str(), pieces, 2) != EFBIG)
            ::_exit(11);
        if (!std::filesystem::is_empty(dir.path()))
            ::_exit(12);
        limit.rlim_cur = before;
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
            ::_exit(10);
        const pf_Bytes next{"x", 1};
        ::_exit(pf_writeWholeFile(dir.file("next.json").c_str(), &next, 1) == 0 ? 0 : 13);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    // 11: not refused, 12: something left behind, 13: the next file refused.
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(listing(dir.path()), std::set<std::string>{"next.json"});
}

// A finished file placed in a folder being built: linked or copied, the
// same bytes; refused without leaving anything, an existing name kept.
TEST(PlaceFile, LinkedOrCopiedAndRefusedCleanly) {
    TempDir dir;
    const std::string bytes = std::string("RIFF") + std::string(3000, '\x5a') + "end";
    testutil::writeFile(dir.file("from.wav"), bytes);
    struct stat from, linked, copied;
    ASSERT_EQ(pf_placeFile(dir.file("from.wav").c_str(), dir.file("linked.wav").c_str(), true), 0);
    ASSERT_EQ(pf_placeFile(dir.file("from.wav").c_str(), dir.file("copied.wav").c_str(), false), 0);
    ASSERT_EQ(::stat(dir.file("from.wav").c_str(), &from), 0);
    ASSERT_EQ(::stat(dir.file("linked.wav").c_str(), &linked), 0);
    ASSERT_EQ(::stat(dir.file("copied.wav").c_str(), &copied), 0);
    EXPECT_EQ(linked.st_ino, from.st_ino);
    EXPECT_NE(copied.st_ino, from.st_ino);
    EXPECT_EQ(from.st_nlink, 2u);
    EXPECT_EQ(readFile(dir.file("copied.wav")), bytes);
    // An existing name is kept, linked or copied.
    testutil::writeFile(dir.file("taken.wav"), "old");
    for (bool link : {true, false}) {
        EXPECT_EQ(pf_placeFile(dir.file("from.wav").c_str(), dir.file("taken.wav").c_str(), link),
                  EEXIST);
        EXPECT_EQ(readFile(dir.file("taken.wav")), "old");
    }
    // Not a regular file (a FIFO, at once: no writer is waited for; a
    // folder), or missing: nothing is made.
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    EXPECT_EQ(pf_placeFile(dir.file("fifo").c_str(), dir.file("a.wav").c_str(), false), EINVAL);
    std::filesystem::create_directory(dir.file("folder"));
    EXPECT_EQ(pf_placeFile(dir.file("folder").c_str(), dir.file("b.wav").c_str(), false), EISDIR);
    EXPECT_EQ(pf_placeFile(dir.file("missing").c_str(), dir.file("c.wav").c_str(), true), ENOENT);
    EXPECT_EQ(listing(dir.path()), (std::set<std::string>{"copied.wav", "fifo", "folder",
                                                          "from.wav", "linked.wav", "taken.wav"}));
}

}  // namespace
