// A new folder put in place of an older one: the older one's files, many
// of them at two levels (removed on several threads), all go, the new
// one's many files stay, and nothing is left beside the folder.
#include <sys/stat.h>

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "pf_temporaryFolder.h"
#include "test_run.h"
#include "test_util.h"

namespace {

using testutil::TempDir;

TEST(NewFolder, AnOlderFolderOfManyFilesGoesWhole) {
    for (int files : {3, 40}) {
        SCOPED_TRACE(files);
        TempDir dir;
        const std::string target = dir.file("page");
        ASSERT_EQ(::mkdir(target.c_str(), 0777), 0);
        ASSERT_EQ(::mkdir((target + "/sounds").c_str(), 0777), 0);
        testutil::writeFile(target + "/index.html", "old");
        for (int i = 0; i < files; ++i)
            testutil::writeFile(target + "/sounds/comp" + std::to_string(i) + ".flac",
                                std::string(20000, 'x'));
        pf_NewFolder folder;
        ASSERT_EQ(pf_createNewFolder(target.c_str(), &folder), 0);
        ASSERT_EQ(::mkdir((folder.temporary + "/sounds").c_str(), 0777), 0);
        const std::string page = "new";
        ASSERT_EQ(pf_writeFolderFile((folder.temporary + "/index.html").c_str(), page.data(),
                                     page.size()),
                  0);
        std::set<std::string> sounds;
        for (int i = 0; i < 30; ++i) {
            const std::string name = "new" + std::to_string(i) + ".wav";
            ASSERT_EQ(pf_writeFolderFile((folder.temporary + "/sounds/" + name).c_str(),
                                         page.data(), page.size()),
                      0);
            sounds.insert(name);
        }
        ASSERT_EQ(pf_publishNewFolder(&folder), 0);
        EXPECT_EQ(testutil::listing(dir.path()), std::set<std::string>{"page"});
        EXPECT_EQ(testutil::listing(target), (std::set<std::string>{"index.html", "sounds"}));
        EXPECT_EQ(testutil::listing(target + "/sounds"), sounds);
        EXPECT_EQ(testutil::readFile(target + "/index.html"), "new");
    }
}

}  // namespace
