// What is at a path: a link is taken for what it points to only where the predicate says so.

#include <errno.h>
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

TEST(TempDir, PrivateAndRemovedWithWhatItHoldsUnlessReleased) {
    tavotest::MakeDirs("/tmp/scoped");
    std::string removed, kept, moved;
    {
        Util::TempDir a("/tmp/scoped/a.");
        ASSERT_TRUE(a);
        removed = a.path();
        EXPECT_EQ(0, removed.rfind("/tmp/scoped/a.", 0));
        EXPECT_EQ(std::string("/tmp/scoped/a.").size() + 6, removed.size());
        EXPECT_TRUE(Util::IsDirNoFollow(removed));
        EXPECT_EQ(0700, tavotest::FileMode(removed));
        tavotest::WriteFile(removed + "/sub/file", "x");

        Util::TempDir b("/tmp/scoped/b.");
        kept = b.path();
        EXPECT_EQ(kept, b.release());
        EXPECT_FALSE(b);

        Util::TempDir c("/tmp/scoped/c.");
        Util::TempDir d(std::move(c));
        moved = d.path();
        EXPECT_FALSE(c);
        Util::TempDir e;
        e = std::move(d);
        EXPECT_EQ(moved, e.path());
        EXPECT_TRUE(Util::IsDir(moved));
    }
    EXPECT_FALSE(Util::Exists(removed));
    EXPECT_TRUE(Util::IsDir(kept));
    EXPECT_FALSE(Util::Exists(moved));
}

TEST(TempDir, AssignedOverRemovesTheOneItHeld) {
    Util::TempDir a("/tmp/first.");
    const std::string first = a.path();
    a = Util::TempDir("/tmp/second.");
    EXPECT_FALSE(Util::Exists(first));
    EXPECT_TRUE(Util::IsDir(a.path()));
}

TEST(TempDir, ALinkPutInItsPlaceIsRemovedAloneNotFollowed) {
    tavotest::WriteFile("/tmp/elsewhere/keep", "x");
    std::string path;
    {
        Util::TempDir t("/tmp/swapped.");
        path = t.path();
        ASSERT_EQ(0, rmdir(path.c_str()));
        ASSERT_EQ(0, symlink("/tmp/elsewhere", path.c_str()));
    }
    EXPECT_FALSE(Util::Exists(path));
    EXPECT_EQ("x", tavotest::ReadFile("/tmp/elsewhere/keep"));
}

TEST(TempDir, NotMadeWhereItsParentIsMissing) {
    errno = 0;
    Util::TempDir t("/tmp/no-such-parent/x.");
    EXPECT_FALSE(t);
    EXPECT_TRUE(t.path().empty());
    EXPECT_EQ(ENOENT, errno);
}
