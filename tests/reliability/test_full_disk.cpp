// Full disk: /volume1 becomes a small tmpfs (this sandbox's own mount). An
// install that does not fit fails with the no-space code, leaves no working
// directory and gives the space back; once space is freed the same install
// succeeds.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <sstream>
#include <string>

#include "reliability_fixtures.h"
#include "support/support.h"
#include "tavopkg/errcode.h"
#include "tavopkg/info_file.h"
#include "tavopkg/package_manager.h"
#include "tavopkg/registry_paths.h"

using namespace TAVOPackageTool;

namespace {

const char kName[] = "bigpkg";

unsigned long long FreeBytes(const char *path) {
    struct statvfs st;
    if (statvfs(path, &st) != 0) return 0;
    return static_cast<unsigned long long>(st.f_bavail) * st.f_frsize;
}

// Every /bin/tar run from now on appends its arguments, one run a line, to
// kTarCalls (the real program is kept beside it and still does the work).
const char kTarCalls[] = "/tmp/tar-calls";
void WatchTar() {
    tavotest::WriteFile("/tmp/real-tar", tavotest::ReadFile("/bin/tar"), 0755);
    tavotest::WriteFile(
        "/tmp/tar-wrapper",
        std::string("#!/bin/sh\necho \"$*\" >> ") + kTarCalls + "\nexec /tmp/real-tar \"$@\"\n",
        0755);
    ASSERT_EQ(0, mount("/tmp/tar-wrapper", "/bin/tar", nullptr, MS_BIND, nullptr))
        << strerror(errno);
}

// Whether a tar run unpacked the whole package file or its payload (the
// queries before the space check read single members only).
bool UnpackedPackage() {
    for (const std::string &l : tavotest::ReadLines(kTarCalls)) {
        if (l.find("package.tgz") != std::string::npos) return true;
        // "xf FILE -C DIR [options] [members]": no member named is the whole file.
        std::istringstream words(l);
        std::string w;
        bool afterDir = false, member = false;
        while (words >> w) {
            if (w == "-C") {
                words >> w;
                afterDir = true;
            } else if (afterDir && w[0] != '-') {
                member = true;
            }
        }
        if (afterDir && !member) return true;
    }
    return false;
}

void SmallVolume(const char *size) {
    ASSERT_EQ(0, mount("tmpfs", "/volume1", "tmpfs", 0, (std::string("size=") + size).c_str()))
        << "cannot mount a tmpfs on /volume1: " << strerror(errno);
}

}  // namespace

// The payload (8 MB that does not compress, 12 MB that does) against the room left beside a
// ballast file: too little for the size the install asks for beforehand, and
// enough for that size but not for the unpacked work.
TEST(FullDisk, InstallThatDoesNotFitFailsCleanlyAndSucceedsOnceSpaceIsFreed) {
    tavotest::FileMap payload = reltest::MakePayload("big", 2, 4 << 20, 10);
    payload["data/zeros.bin"] = std::string(12 << 20, '\0');
    const std::string file = "/tmp/big.tpk";
    tavotest::WriteFile(file, reltest::TarArchive(reltest::PackageMembers(kName, "1.0", payload)));

    struct Case {
        const char *label;
        unsigned long long leaveFree;  // bytes left free on the volume
        bool refusedUpFront;
    } cases[] = {{"refused before any work", 4ull << 20, true},
                 {"runs out during the unpacking", 13ull << 20, false}};

    WatchTar();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        SmallVolume("24m");
        tavotest::RemoveAll(kTarCalls);
        const unsigned long long ballast = FreeBytes("/volume1") - c.leaveFree;
        tavotest::WriteFile("/volume1/ballast", std::string(ballast, 'b'));
        const unsigned long long before = FreeBytes("/volume1");
        const reltest::Snapshot tmpBefore = reltest::TakeSnapshot("/volume1/@tmp");

        PackageManager mgr;
        EXPECT_FALSE(mgr.install("admin", file, "/volume1", false, nullptr, "enu", false));
        EXPECT_EQ(PKG_ERR_NO_SPACE, mgr.getResult());
        EXPECT_FALSE(tavotest::Exists("/volume1/@tmp/pkginstall"));
        EXPECT_FALSE(tavotest::Exists("/var/packages/bigpkg"));
        EXPECT_FALSE(tavotest::Exists("/volume1/@appstore/bigpkg"));
        // Directories may stay; the payload's space must not.
        EXPECT_GE(FreeBytes("/volume1") + (256 << 10), before);
        if (c.refusedUpFront) {
            // refused before any work: nothing unpacked, nothing left in the temporary place
            EXPECT_FALSE(UnpackedPackage()) << tavotest::ReadFile(kTarCalls);
            EXPECT_EQ(tmpBefore, reltest::TakeSnapshot("/volume1/@tmp"));
        } else {
            EXPECT_TRUE(UnpackedPackage()) << tavotest::ReadFile(kTarCalls);
        }

        tavotest::RemoveAll("/volume1/ballast");
        PackageManager again;
        EXPECT_TRUE(again.install("admin", file, "/volume1", false, nullptr, "enu", false))
            << again.getResult();
        EXPECT_TRUE(reltest::HoldsPayload(PMSGetPackageTarget(kName), payload));
        EXPECT_EQ(0, reltest::CountRecord("postinst", kName, "1.0") - 1);

        PackageManager rm;
        ASSERT_TRUE(rm.init() &&
                    rm.uninstall(kName, nullptr, "enu", PKG_UNINSTALL, false, "admin"));
        tavotest::RemoveAll(reltest::kRecord);
        ASSERT_EQ(0, umount("/volume1"));
    }
    umount("/bin/tar");
}

namespace {

// Leaves exactly left free inodes on the file system of dir (empty files take the rest).
void LeaveInodes(const std::string &dir, unsigned long long left) {
    struct statvfs st;
    ASSERT_EQ(0, statvfs(dir.c_str(), &st));
    tavotest::MakeDirs(dir + "/ballast");
    for (unsigned long long i = 0; statvfs(dir.c_str(), &st) == 0 && st.f_favail > left; ++i) {
        const std::string f = dir + "/ballast/" + std::to_string(i);
        const int fd = open(f.c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0) << f;
        close(fd);
    }
}

std::string SmallPackage(const std::string &version) {
    const std::string path = "/tmp/inodes/inopkg-" + version + ".tpk";
    if (!tavotest::Exists(path))
        tavotest::WriteFile(path,
                            reltest::TarArchive(reltest::PackageMembers(
                                "inopkg", version, reltest::MakePayload(version, 1, 4096, 12))));
    return path;
}

}  // namespace

// Out of inodes is out of room: with too few free inodes on the volume, an install or an upgrade
// either succeeds or says no space (279), never another cause (an older version, the wrong
// architecture, a bad package), and leaves the package as it was.
TEST(FullDisk, TooFewInodesSayNoSpaceAndLeaveThePackageAsItWas) {
    const std::string fresh = SmallPackage("1.0");
    const std::string newer = SmallPackage("2.0");
    for (unsigned long long left = 0; left <= 40; ++left) {
        SCOPED_TRACE("free inodes: " + std::to_string(left));
        for (bool upgrade : {false, true}) {
            SCOPED_TRACE(upgrade ? "upgrade" : "fresh install");
            ASSERT_EQ(0, mount("tmpfs", "/volume1", "tmpfs", 0, "size=64m,nr_inodes=4000"));
            if (upgrade) {
                PackageManager setup;
                ASSERT_TRUE(setup.install("admin", fresh, "/volume1", false, nullptr, "enu", true))
                    << setup.getResult();
            }
            LeaveInodes("/volume1", left);
            PackageManager mgr;
            const bool ok = mgr.install("admin", upgrade ? newer : fresh, "/volume1", false,
                                        nullptr, "enu", true);
            if (!ok) {
                EXPECT_EQ(PKG_ERR_NO_SPACE, mgr.getResult());
            }
            tavotest::RemoveAll("/volume1/ballast");
            PackageInfo info;
            const bool installed = PMSLoadPKGInfoFile("/var/packages/inopkg", info);
            if (ok) {
                EXPECT_TRUE(installed);
            } else if (upgrade) {
                EXPECT_TRUE(installed) << "the failed upgrade lost the old version";
                EXPECT_EQ("1.0", info.version);
            } else {
                EXPECT_FALSE(installed) << "the failed install left a package behind";
            }
            PackageManager rm;
            if (installed) {
                EXPECT_TRUE(rm.uninstall("inopkg", nullptr, "enu", PKG_UNINSTALL, true, "admin"));
            }
            tavotest::Sh("rm -rf /var/packages/inopkg /var/packages/@tavopkg/journal.inopkg.json");
            ASSERT_EQ(0, umount2("/volume1", MNT_DETACH));
        }
    }
}
