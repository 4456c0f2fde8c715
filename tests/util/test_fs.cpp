// What is at a path: a link is taken for what it points to only where the predicate says so.

#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <string>

#include "support/support.h"
#include "util/fs.h"

using namespace TAVOPackageTool;

TEST(FilePredicates, LinksAreFollowedOnlyByTheFollowingOnes) {
    const std::string d = "/tmp/fs-predicates";
    tavotest::MakeDirs(d + "/dir");
    tavotest::WriteFile(d + "/file", "x");
    ASSERT_EQ(0, symlink("file", (d + "/to-file").c_str()));
    ASSERT_EQ(0, symlink("dir", (d + "/to-dir").c_str()));
    ASSERT_EQ(0, symlink("nowhere", (d + "/dangling").c_str()));

    struct Case {
        const char *name;
        bool exists, isDir, isDirNoFollow, isRegular, isRegularNoFollow;
    } cases[] = {
        {"dir", true, true, true, false, false},
        {"file", true, false, false, true, true},
        {"to-dir", true, true, false, false, false},
        {"to-file", true, false, false, true, false},
        {"dangling", true, false, false, false, false},
        {"missing", false, false, false, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string p = d + "/" + c.name;
        EXPECT_EQ(c.exists, Util::Exists(p));
        EXPECT_EQ(c.isDir, Util::IsDir(p));
        EXPECT_EQ(c.isDirNoFollow, Util::IsDirNoFollow(p));
        EXPECT_EQ(c.isRegular, Util::IsRegular(p));
        EXPECT_EQ(c.isRegularNoFollow, Util::IsRegularNoFollow(p));
    }
}

TEST(RandomWord, DrawsDiffer) {
    std::set<uint32_t> seen;
    for (int i = 0; i < 8; ++i) seen.insert(Util::RandomWord());
    EXPECT_GT(seen.size(), 1u);
}
