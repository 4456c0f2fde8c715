// Out of room where the registry lives: a full "/var/packages" during registration and a
// registry without free inodes at start. The answer says no space, nothing half-written
// stays, and the same call succeeds once there is room again.

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "reliability_fixtures.h"
#include "support/support.h"
#include "tavopkg/package_manager.h"
#include "tavopkg/recovery.h"

using namespace TAVOPackageTool;

namespace {

const char kPkg[] = "spacepkg";

void MountRegistry(const std::string &options) {
    // The mount point has to exist first. The tmpfs then hides whatever the directory held, so
    // anything meant for the small registry must be written after this call.
    tavotest::MakeDirs("/var/packages");
    ASSERT_EQ(0, mount("tmpfs", "/var/packages", "tmpfs", 0, options.c_str())) << strerror(errno);
}

// Fills the file system of dir with data (until it is full) or with empty files (until no
// inode is left).
void Fill(const std::string &dir, bool inodes) {
    tavotest::MakeDirs(dir);
    if (!inodes) {
        const int fd = open((dir + "/blob").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        const std::string chunk(4096, 'x');
        // On a full file system write returns -1, which ends the loop.
        while (write(fd, chunk.data(), chunk.size()) > 0) {
        }
        close(fd);
        return;
    }
    // An empty file costs an inode but no data, so the loop runs until open fails. With
    // nr_inodes=400 it ends before f398, since the root and the filler directory hold an inode
    // each, and so does every registry entry already there.
    for (int i = 0;; ++i) {
        const int fd = open((dir + "/f" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT, 0644);
        if (fd < 0) break;
        close(fd);
    }
}

std::string BuildFile() {
    const std::string path = "/tmp/space/spacepkg.tpk";
    // The package file lies in /tmp and its payload goes to /volume1, so the limits set on
    // /var/packages touch the registry alone.
    tavotest::WriteFile(path, reltest::TarArchive(reltest::PackageMembers(
                                  kPkg, "1.0", reltest::MakePayload("1.0", 1, 1 << 16, 20))));
    return path;
}

TEST(FullRegistry, RegistrationSaysNoSpaceLeavesNothingAndSucceedsOnceThereIsRoom) {
    const std::string file = BuildFile();
    MountRegistry("size=256k");
    // This has to follow the mount, or the blob would land in the directory hidden beneath and the
    // registry would still have room.
    Fill("/var/packages/filler", false);

    PackageManager mgr;
    EXPECT_FALSE(mgr.install("admin", file, "/volume1", false, nullptr, "enu", false));
    EXPECT_EQ(PKG_ERR_NO_SPACE, mgr.getResult());
    EXPECT_FALSE(tavotest::Exists("/var/packages/spacepkg")) << "half a registration stays";
    EXPECT_FALSE(tavotest::Exists("/volume1/@appstore/spacepkg")) << "the payload stays";
    EXPECT_TRUE(PMSListPendingJournals().empty());

    tavotest::RemoveAll("/var/packages/filler");
    PackageManager again;
    // A fresh manager runs the same call with the same arguments; only the filler is gone.
    EXPECT_TRUE(again.install("admin", file, "/volume1", false, nullptr, "enu", false))
        << again.getResult();
    EXPECT_TRUE(tavotest::Exists("/var/packages/spacepkg/scripts/postinst"));
    EXPECT_EQ("/volume1/@appstore/spacepkg", tavotest::ReadLink("/var/packages/spacepkg/target"));
}

TEST(FullRegistry, StartWithoutInodesFailsWithNoSpaceAndSucceedsOnceThereAreSome) {
    const std::string file = BuildFile();
    MountRegistry("nr_inodes=400");
    PackageManager setup;
    // The install needs inodes of its own, so it comes before the filler takes the rest.
    ASSERT_TRUE(setup.install("admin", file, "/volume1", false, nullptr, "enu", false))
        << setup.getResult();
    Fill("/var/packages/filler", true);

    const tavotest::RunResult start = tavotest::Run({"/usr/tavo/bin/tavopkg", "start", kPkg});
    EXPECT_EQ(1, start.status) << start.out;
    EXPECT_NE(std::string::npos, start.out.find("279")) << start.out;
    EXPECT_FALSE(tavotest::Exists("/var/packages/spacepkg/enabled"));
    // /tmp is outside the exhausted file system, so a lack of inodes there cannot explain why this
    // file is absent.
    EXPECT_FALSE(tavotest::Exists("/tmp/rel-running-spacepkg")) << "started without its marker";

    tavotest::RemoveAll("/var/packages/filler");
    const tavotest::RunResult again = tavotest::Run({"/usr/tavo/bin/tavopkg", "start", kPkg});
    EXPECT_EQ(0, again.status) << again.out;
    EXPECT_TRUE(tavotest::Exists("/var/packages/spacepkg/enabled"));
    EXPECT_TRUE(tavotest::Exists("/tmp/rel-running-spacepkg"));
}

// Without an inode left where the registry lives, an uninstall cannot keep its journal: it
// stops before it changes anything, says no space, and the package stays running and enabled.
TEST(FullRegistry, UninstallWithoutInodesChangesNothingAndSaysNoSpace) {
    const std::string file = BuildFile();
    MountRegistry("nr_inodes=400");
    PackageManager setup;
    ASSERT_TRUE(setup.install("admin", file, "/volume1", true, nullptr, "enu", false))
        << setup.getResult();
    ASSERT_TRUE(tavotest::Exists("/tmp/rel-running-spacepkg"));
    Fill("/var/packages/filler", true);

    PackageManager mgr;
    ASSERT_TRUE(mgr.init());
    EXPECT_FALSE(mgr.uninstall(kPkg, nullptr, "enu", PKG_UNINSTALL, false, "admin"));
    EXPECT_EQ(PKG_ERR_NO_SPACE, mgr.getResult());
    EXPECT_TRUE(tavotest::Exists("/tmp/rel-running-spacepkg")) << "stopped, and left so";
    EXPECT_TRUE(tavotest::Exists("/var/packages/spacepkg/enabled")) << "disabled, and left so";
    EXPECT_EQ(0, reltest::CountRecord("preuninst", kPkg, "1.0"));

    tavotest::RemoveAll("/var/packages/filler");
    PackageManager again;
    EXPECT_TRUE(again.uninstall(kPkg, nullptr, "enu", PKG_UNINSTALL, false, "admin"))
        << again.getResult();
    EXPECT_FALSE(tavotest::Exists("/var/packages/spacepkg"));
}

}  // namespace
