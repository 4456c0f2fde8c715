// Choosing the installation volume, and what the install entry makes of a full or
// unusable one.

#include <gtest/gtest.h>
#include <tavoplatform/error.h>
#include <unistd.h>

#include <string>

#include "lifecycle_fixtures.h"
#include "support/support.h"
#include "tavopkg/package_manager.h"

using namespace TAVOPackageTool;
using namespace tavotest;
using namespace lctest;

namespace {

// Held in 64 bits so that products such as 5 * kTiB further down are worked out in 64 bits too.
const uint64_t kMiB = 1024 * 1024;

// Only the name is filled in; the space needed is passed to GetAppStoreVolume as a separate
// number.
PackageInfo volumePackage() {
    PackageInfo info;
    info.package = "demo";
    return info;
}

}  // namespace

// Covers no hint, a usable hint, a hint whose volume is full or unusable, and a model without data
// volumes.
TEST(AppStoreVolume, FollowsTheHintUnlessTheModelHasNoDataVolumes) {
    // A marker value, so that the check after the two failures can tell that the output was left
    // unwritten.
    std::string out = "untouched";
    EXPECT_FALSE(PackageManager::GetAppStoreVolume(volumePackage(), nullptr, 1, out));
    EXPECT_FALSE(PackageManager::GetAppStoreVolume(volumePackage(), "", 1, out));
    EXPECT_EQ(out, "untouched");

    // The hint may be a path below a volume; what comes back is the volume itself.
    ASSERT_TRUE(PackageManager::GetAppStoreVolume(volumePackage(), "/volume1/@appstore/x", 1, out));
    EXPECT_EQ(out, "/volume1");

    struct Case {
        const char *knob;
        const char *content;
        int error;
    };
    // 2000 bytes are asked for. In the first case 1000 are free, giving 0x2900; in the second the
    // volume is marked unusable, giving 0x8400. The false result is the same for both, so the
    // error code is what tells them apart.
    for (const Case &c : {Case{"volumes/volume1/free", "1000", 0x2900},
                          Case{"volumes/volume1/unusable", "", 0x8400}}) {
        SCOPED_TRACE(c.knob);
        SetKnob(c.knob, c.content);
        EXPECT_FALSE(PackageManager::GetAppStoreVolume(volumePackage(), "/volume1", 2000, out));
        EXPECT_EQ(TLIBCErrGet(), c.error);
        // Without this the first case's shortage would still hold during the second and could mask
        // its error.
        ClearKnob(c.knob);
    }

    // The hinted /volume2 really exists here, so the answer /volume1 comes from the model setting
    // and not from a missing directory.
    MakeDirs("/volume2");
    SetKnob("no-data-volumes");
    ASSERT_TRUE(PackageManager::GetAppStoreVolume(volumePackage(), "/volume2", 1, out));
    EXPECT_EQ(out, "/volume1");
}

// Room is not part of this question: a volume with 0 bytes free passes. Whoever needs space has to
// ask GetAppStoreVolume with a size.
TEST(AppStoreVolume, CheckVolumeOnlyAsksWhetherAVolumeExists) {
    BuildTpk("/tmp/in/demo.tpk", recordingTpk("demo", "1.0"));
    // A null path is refused while /volume1 is still present, so this failure is about the
    // argument.
    EXPECT_FALSE(PackageManager::CheckVolume(nullptr, volumePackage()));
    SetKnob("volumes/volume1/free", "0");
    EXPECT_TRUE(PackageManager::CheckVolume("/tmp/in/demo.tpk", volumePackage()));
    // rmdir removes only an empty directory, so the assertion makes sure the volume is really gone
    // before the next check relies on it.
    ASSERT_EQ(rmdir("/volume1"), 0);
    EXPECT_FALSE(PackageManager::CheckVolume("/tmp/in/demo.tpk", volumePackage()));
    EXPECT_EQ(TLIBCErrGet(), 0x8300);
}

// /volume1 has 1000 bytes free, too few for this package. A fresh install may then move to
// /volume2, and both the target link and the payload must end up there.
TEST(InstallVolume, FreshInstallFallsBackToAnotherVolumeWithRoom) {
    MakeDirs("/volume2");
    SetKnob("volumes/volume1/free", "1000");
    PackageManager mgr;
    ASSERT_TRUE(buildAndInstall(mgr, "/tmp/in/demo.tpk", recordingTpk("demo", "1.0")))
        << mgr.getResult();
    EXPECT_EQ(ReadLink("/var/packages/demo/target"), "/volume2/@appstore/demo");
    EXPECT_EQ(ReadFile("/volume2/@appstore/demo/bin/app"), "payload 1.0");
}

// Unlike the test above, no /volume2 is made, so the fallback finds nothing. No package record may
// be left behind by the failure.
TEST(InstallVolume, NoRoomAnywhereFailsWithNoSpace) {
    SetKnob("volumes/volume1/free", "1000");
    PackageManager mgr;
    EXPECT_FALSE(buildAndInstall(mgr, "/tmp/in/demo.tpk", recordingTpk("demo", "1.0")));
    EXPECT_EQ(mgr.getResult(), PKG_ERR_NO_SPACE);
    EXPECT_FALSE(Exists("/var/packages/demo"));
}

// An installed package is tied to its volume, so an upgrade fails where a fresh install would have
// gone elsewhere. Each case uses its own package name, which keeps its first install a fresh one.
TEST(InstallVolume, UpgradeStaysOnItsVolume) {
    struct Case {
        const char *name;
        const char *knob;
        const char *content;
        PKG_ERRCODE result;
    };
    MakeDirs("/volume2");  // room elsewhere must not help an upgrade
    for (const Case &c : {Case{"full", "volumes/volume1/free", "1000", PKG_ERR_NO_SPACE},
                          Case{"unusable", "volumes/volume1/unusable", "", PKG_ERR_VOLUME}}) {
        SCOPED_TRACE(c.name);
        PackageManager first;
        ASSERT_TRUE(buildAndInstall(first, std::string("/tmp/in/") + c.name + "1.tpk",
                                    recordingTpk(c.name, "1.0")));
        // Set only after 1.0 is in place. Set earlier, the full case would send the first install
        // to /volume2 and there would be nothing to test on /volume1.
        SetKnob(c.knob, c.content);
        PackageManager up;
        EXPECT_FALSE(buildAndInstall(up, std::string("/tmp/in/") + c.name + "2.tpk",
                                     recordingTpk(c.name, "2.0")));
        // The result keeps the two causes apart, and the old payload must still be there because
        // the refusal comes before the installed files are replaced.
        EXPECT_EQ(up.getResult(), c.result);
        EXPECT_EQ(ReadFile(std::string("/volume1/@appstore/") + c.name + "/bin/app"),
                  "payload 1.0");
        ClearKnob(c.knob);
    }
}

// Going from 200 to 300 MiB needs 100, which fits in 150; a rule asking for the full 300 would
// fail this case. Going from 300 to 200 has no growth to count, so all 200 are needed and 150 is
// too little.
TEST(InstallVolume, UpgradeNeedsOnlyTheGrowthOverTheInstalledSize) {
    struct Case {
        const char *name;
        uint64_t installed;
        uint64_t offered;
        bool fits;
    };
    // 150 MiB free: growth of 100 MiB fits; a smaller new size is needed in full.
    for (const Case &c : {Case{"grows", 200 * kMiB, 300 * kMiB, true},
                          Case{"shrinks", 300 * kMiB, 200 * kMiB, false}}) {
        SCOPED_TRACE(c.name);
        // Lifts the limit left by the previous case, which would otherwise stop the larger first
        // install.
        ClearKnob("volumes/volume1/free");
        PackageManager first;
        ASSERT_TRUE(buildAndInstall(
            first, std::string("/tmp/in/") + c.name + "1.tpk",
            recordingTpk(c.name, "1.0", {{"extractsize", std::to_string(c.installed)}})));
        SetKnob("volumes/volume1/free", std::to_string(150 * kMiB));
        PackageManager up;
        EXPECT_EQ(buildAndInstall(
                      up, std::string("/tmp/in/") + c.name + "2.tpk",
                      recordingTpk(c.name, "2.0", {{"extractsize", std::to_string(c.offered)}})),
                  c.fits)
            << up.getResult();
        if (!c.fits) {
            EXPECT_EQ(up.getResult(), PKG_ERR_NO_SPACE);
        }
    }
}

// Each case installs a new package and reads the chosen volume from its target link.
TEST(InstallVolume, FreshInstallVolumeChoice) {
    MakeDirs("/volume2");
    struct Case {
        const char *name;
        const char *requested;
        const char *defaultVolume;  // pkg_def_intall_vol, or null
        bool noDataVolumes;
        const char *expected;
    };
    // A configured default wins over the requested volume: the second case asks for /volume1 and
    // gets /volume2. Without a default the request counts, an empty request gives /volume1, and a
    // model without data volumes gives /volume1 whatever was asked.
    const Case cases[] = {
        {"requested", "/volume2", nullptr, false, "/volume2"},
        {"default", "/volume1", "/volume2", false, "/volume2"},
        {"none", "", nullptr, false, "/volume1"},
        {"onevolume", "/volume2", nullptr, true, "/volume1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The file is written anew for each case, so the trust level has to be repeated and the
        // default volume of one case does not reach the next.
        KeyValues conf = {{"pkg_source_trust_level", "2"}};
        // The null check is needed because a std::string must not be built from a null pointer.
        if (c.defaultVolume) conf.emplace_back("pkg_def_intall_vol", c.defaultVolume);
        WriteKeyValueFile("/etc/tavoinfo.conf", conf);
        if (c.noDataVolumes) SetKnob("no-data-volumes");
        PackageManager mgr;
        ASSERT_TRUE(buildAndInstall(mgr, std::string("/tmp/in/") + c.name + ".tpk",
                                    recordingTpk(c.name, "1.0"), false, false, c.requested))
            << mgr.getResult();
        EXPECT_EQ(ReadLink(std::string("/var/packages/") + c.name + "/target"),
                  std::string(c.expected) + "/@appstore/" + c.name);
        ClearKnob("no-data-volumes");
    }
}

// Sizes that 32 bits do not hold: an upgrade declaring more than 4 GiB of
// growth, on volumes with just more and just less free space than that, and
// volumes of more than 4 TiB. Cut to 32 bits, every size here would fit.
TEST(InstallVolume, SizesBeyondThirtyTwoBits) {
    const uint64_t kGiB = 1024 * kMiB, kTiB = 1024 * kGiB;
    struct Case {
        const char *name;
        uint64_t offered;  // extractsize of the upgrade; the installed one declares 1 MiB
        uint64_t free;
        bool fits;
    };
    // In gib-short the growth is 5 GiB against 4.5 GiB free; cut to 32 bits it would be 1 GiB and
    // pass. The tib cases do the same for counts in KiB: 4 TiB is 2^32 KiB, so a growth of 4 TiB +
    // 2 GiB would shrink to 2 GiB and pass against 4 TiB + 1 GiB free.
    const Case cases[] = {
        {"gib-fits", 5 * kGiB + kMiB, 6 * kGiB, true},
        {"gib-short", 5 * kGiB + kMiB, 4 * kGiB + 512 * kMiB, false},
        {"tib-fits", 4 * kTiB + 2 * kGiB + kMiB, 5 * kTiB, true},
        {"tib-short", 4 * kTiB + 2 * kGiB + kMiB, 4 * kTiB + kGiB, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string out = "untouched";
        SetKnob("volumes/volume1/free", std::to_string(c.free));
        // Asks for the growth directly, the offered size less the installed 1 MiB, so the volume
        // check and the whole upgrade below must come to the same verdict.
        EXPECT_EQ(
            PackageManager::GetAppStoreVolume(volumePackage(), "/volume1", c.offered - kMiB, out),
            c.fits);

        // The first install should depend on the real sandbox, not on the limit meant for the
        // upgrade.
        ClearKnob("volumes/volume1/free");
        PackageManager first;
        ASSERT_TRUE(
            buildAndInstall(first, std::string("/tmp/in/") + c.name + "1.tpk",
                            recordingTpk(c.name, "1.0", {{"extractsize", std::to_string(kMiB)}})));
        SetKnob("volumes/volume1/free", std::to_string(c.free));
        PackageManager up;
        EXPECT_EQ(buildAndInstall(
                      up, std::string("/tmp/in/") + c.name + "2.tpk",
                      recordingTpk(c.name, "2.0", {{"extractsize", std::to_string(c.offered)}})),
                  c.fits)
            << up.getResult();
        if (!c.fits) {
            EXPECT_EQ(up.getResult(), PKG_ERR_NO_SPACE);
        }
        // Reading the record back shows that the size survives being stored: the full offered
        // value after an upgrade, and still 1 MiB after a refusal.
        PackageInfo installed;
        ASSERT_TRUE(PackageManager::getInstallPackageInfo(c.name, installed, nullptr));
        EXPECT_EQ(static_cast<uint64_t>(installed.extractsize), c.fits ? c.offered : kMiB);
    }
}
