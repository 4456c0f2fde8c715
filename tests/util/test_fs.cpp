// What is at a path: a link is taken for what it points to only where the predicate says so.

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/mount.h>
#include <unistd.h>

#include <set>
#include <string>

#include "support/support.h"
#include "util/fs.h"
#include "util/raii.h"

using namespace TAVOPackageTool;

TEST(FilePredicates, LinksAreFollowedOnlyByTheFollowingOnes) {
    const std::string d = "/tmp/fs-predicates";
    tavotest::MakeDirs(d + "/dir");
    tavotest::WriteFile(d + "/file", "x");
    // The targets are relative, so they are resolved from the folder the link is in, whatever the
    // current directory.
    ASSERT_EQ(0, symlink("file", (d + "/to-file").c_str()));
    ASSERT_EQ(0, symlink("dir", (d + "/to-dir").c_str()));
    ASSERT_EQ(0, symlink("nowhere", (d + "/dangling").c_str()));

    // Exists asks about the name itself, so the dangling link exists although every type question
    // about it says no. For to-dir and to-file the following predicate says yes and its NoFollow
    // twin says no, because the name is a link.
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

// One draw that differs is enough. Eight equal 32-bit words by chance have odds of about 1 in 2 to
// the power 224, while asking for eight different ones could now and then fail with a good
// generator.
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
        // Six characters are added to the prefix: 14 characters become 20.
        EXPECT_EQ(std::string("/tmp/scoped/a.").size() + 6, removed.size());
        EXPECT_TRUE(Util::IsDirNoFollow(removed));
        EXPECT_EQ(0700, tavotest::FileMode(removed));
        // A file one level down means that the removal has to go through the whole tree; rmdir
        // alone fails on a folder that is not empty.
        tavotest::WriteFile(removed + "/sub/file", "x");

        Util::TempDir b("/tmp/scoped/b.");
        kept = b.path();
        // The path is read first, as release gives up both the path and the duty to remove the
        // folder. That is why this folder is still there after the block.
        EXPECT_EQ(kept, b.release());
        EXPECT_FALSE(b);

        Util::TempDir c("/tmp/scoped/c.");
        // The folder passes from c to d and then to e. The emptied objects must not remove it when
        // they end, and it has to go when e does, which the checks inside and after the block
        // show.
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
    // Assigning removes the held folder at once, not at the end of the scope. The temporary on the
    // right is destroyed right after this line and must no longer own the second folder.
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
        // Works because nothing was put into the folder. The link then takes the same name, so the
        // destructor meets a link to a folder with content.
        ASSERT_EQ(0, rmdir(path.c_str()));
        ASSERT_EQ(0, symlink("/tmp/elsewhere", path.c_str()));
    }
    // Exists does not follow links, so this says that the link itself is gone, not just that its
    // target cannot be reached.
    EXPECT_FALSE(Util::Exists(path));
    EXPECT_EQ("x", tavotest::ReadFile("/tmp/elsewhere/keep"));
}

TEST(TempDir, NotMadeWhereItsParentIsMissing) {
    // Cleared first, so that the ENOENT seen below comes from the constructor and not from an
    // earlier call.
    errno = 0;
    Util::TempDir t("/tmp/no-such-parent/x.");
    EXPECT_FALSE(t);
    EXPECT_TRUE(t.path().empty());
    EXPECT_EQ(ENOENT, errno);
}

// Only a file of root's alone, reached through directories nobody else can change, is out of
// reach: each way a local user could swap or rewrite the file is its own case.
TEST(OutOfOthersReach, EveryWayAnotherUserCouldChangeTheFile) {
    // An empty answer means that a local user can be had; otherwise the text is not empty and the
    // cases marked needsUser are passed over.
    const bool user = tavotest::LocalUserUnavailable().empty();
    const std::string r = "/tmp/reach";
    // A case changes the tree with setup before the file is opened and with after while it is
    // open. The sticky rows expect true, since the sticky bit keeps other users from renaming or
    // deleting root's files there, even with mode 1777. The same directory with 0777 gives false.
    // A second hard link gives false although the owner and mode are unchanged.
    struct Case {
        const char *label;
        std::string setup;  // shell, as root, in a fresh r holding d/f (0755, 0644)
        std::string path;   // the name opened and asked about; r/d/f when empty
        bool out;
        std::string after;  // shell, in r, once the file is open
        bool needsUser = false;
    } cases[] = {
        {"root's alone in a directory of root's", "", "", true, ""},
        {"below a sticky directory of root's", "mkdir -m 1777 s; mkdir s/d; echo x > s/d/f",
         r + "/s/d/f", true, ""},
        {"in a sticky directory of root's", "chmod 1777 d", "", true, ""},
        {"directly in the sticky /tmp", "echo x > /tmp/reach-f", "/tmp/reach-f", true, ""},
        {"writable by the group", "chmod 0664 d/f", "", false, ""},
        {"writable by others", "chmod 0646 d/f", "", false, ""},
        {"a second name", "ln d/f d/g", "", false, ""},
        {"its directory writable by others", "chmod 0777 d", "", false, ""},
        {"its directory writable by the group", "chmod 0775 d", "", false, ""},
        {"a directory above writable by others", "mkdir -m 0777 w; mkdir w/d; echo x > w/d/f",
         r + "/w/d/f", false, ""},
        {"a link to a directory of root's on the way", "ln -s d l", r + "/l/f", false, ""},
        {"a FIFO", "rm d/f; mkfifo d/f", "", false, ""},
        {"the name now another file", "", "", false, "mv d/f d/old; echo y > d/f"},
        {"the user's file", "chown 65534 d/f", "", false, "", true},
        {"in a directory of the user's", "chown 65534 d", "", false, "", true},
        {"below a directory of the user's", "chown 65534 .", "", false, "", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        if (c.needsUser && !user) continue;
        // Modes, owners and links from the case before would change the answer, so the tree is
        // made anew. The file directly in /tmp lies outside r and needs its own removal.
        tavotest::RemoveAll(r);
        tavotest::RemoveAll("/tmp/reach-f");
        tavotest::MakeDirs(r + "/d");
        tavotest::WriteFile(r + "/d/f", "x\n", 0644);
        // The colon is the shell's command that does nothing; with an empty setup the line would
        // end in && and be a syntax error.
        ASSERT_EQ(0, tavotest::Sh("cd " + r + " && " + (c.setup.empty() ? ":" : c.setup)).status);
        const std::string path = c.path.empty() ? r + "/d/f" : c.path;
        // O_NOFOLLOW concerns the last part of the path only, so l/f still opens through the
        // linked directory and the predicate has to notice the link. O_NONBLOCK lets the FIFO be
        // opened for reading at once; without it open would wait for a writer.
        Util::Fd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        ASSERT_TRUE(fd) << strerror(errno);
        if (!c.after.empty()) {
            // The open descriptor stays with the file that is now d/old, while the path leads to
            // the new one, so the two no longer match.
            ASSERT_EQ(0, tavotest::Sh("cd " + r + " && " + c.after).status);
        }
        EXPECT_EQ(c.out, Util::OutOfOthersReach(fd.get(), path));
    }
    // The same file of root's alone, named otherwise.
    tavotest::RemoveAll(r);
    tavotest::WriteFile(r + "/d/f", "x\n", 0644);
    Util::Fd fd(open("/tmp/reach/d/f", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    // Doubled slashes name the same file and are accepted. The three paths below are refused
    // although the descriptor is the same.
    EXPECT_TRUE(Util::OutOfOthersReach(fd.get(), "//tmp//reach/d/f"));
    EXPECT_FALSE(Util::OutOfOthersReach(fd.get(), "tmp/reach/d/f")) << "relative";
    EXPECT_FALSE(Util::OutOfOthersReach(fd.get(), "/tmp/reach/d/f/")) << "trailing slash";
    EXPECT_FALSE(Util::OutOfOthersReach(fd.get(), "/tmp/reach/d")) << "its directory";
}

TEST(CopyToNewFile, CopiesFromTheOffsetIntoANewPrivateFile) {
    std::string data;
    // Grows the text past 3 times 65536 plus 123, that is 196731 bytes, so it does not end on a 64
    // KiB border. The numbers 0, 7919, 15838 and so on keep rising, so a block lost or copied
    // twice would show in the comparison.
    for (size_t i = 0; data.size() < (3u << 16) + 123; ++i) data += std::to_string(i * 7919) + ",";
    tavotest::WriteFile("/tmp/copy-src", data);
    Util::Fd in(open("/tmp/copy-src", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(in);
    // The copy has to begin where the descriptor stands: the first 10 bytes are left out of both
    // the count and the content.
    ASSERT_EQ(10, lseek(in.get(), 10, SEEK_SET));
    uint64_t copied = 0;
    ASSERT_TRUE(Util::CopyToNewFile(in.get(), "/tmp/copy-dst", copied)) << strerror(errno);
    EXPECT_EQ(data.size() - 10, copied);
    // Compared inside EXPECT_TRUE, so a failure does not print nearly 200 KB of text twice.
    EXPECT_TRUE(tavotest::ReadFile("/tmp/copy-dst") == data.substr(10));
    EXPECT_EQ(0600, tavotest::FileMode("/tmp/copy-dst"));

    // Nothing already at the name is written, nor followed.
    tavotest::WriteFile("/tmp/copy-keep", "keep");
    ASSERT_EQ(0, symlink("/tmp/copy-keep", "/tmp/copy-link"));
    // The three names are the copy just made, a link to an existing file and that file itself.
    // EEXIST is wanted for the link too, so its target must be neither opened nor replaced.
    for (const char *to : {"/tmp/copy-dst", "/tmp/copy-link", "/tmp/copy-keep"}) {
        SCOPED_TRACE(to);
        // Goes back to the start, so there is data that could be written if the name were wrongly
        // accepted.
        ASSERT_EQ(0, lseek(in.get(), 0, SEEK_SET));
        errno = 0;
        EXPECT_FALSE(Util::CopyToNewFile(in.get(), to, copied));
        EXPECT_EQ(EEXIST, errno);
    }
    EXPECT_EQ("keep", tavotest::ReadFile("/tmp/copy-keep"));
    EXPECT_TRUE(tavotest::ReadFile("/tmp/copy-dst") == data.substr(10));
}

TEST(CopyToNewFile, AFullFileSystemIsAFailureWithItsCause) {
    tavotest::MakeDirs("/tmp/tiny");
    // Mounting needs root's rights. The 64 KiB limit is a sixteenth of the 1 MiB source below, so
    // the file can be created but the space runs out during the copy.
    ASSERT_EQ(0, mount("tmpfs", "/tmp/tiny", "tmpfs", 0, "size=64k")) << strerror(errno);
    tavotest::WriteFile("/tmp/copy-big", std::string(1 << 20, 'b'));
    Util::Fd in(open("/tmp/copy-big", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(in);
    uint64_t copied = 0;
    errno = 0;
    EXPECT_FALSE(Util::CopyToNewFile(in.get(), "/tmp/tiny/copy", copied));
    // errno has to be still that of the failed write when the function returns, whatever it does
    // in between to clean up.
    EXPECT_EQ(ENOSPC, errno);
    // After a failure the count must be less than the full 1048576 bytes; how much was copied
    // before that is left open.
    EXPECT_LT(copied, 1u << 20);
    umount("/tmp/tiny");
}
