// Volumes of the simulated machine: directories /volumeN with their knobs.

#include <gtest/gtest.h>
#include <string.h>
#include <tavoplatform/error.h>
#include <tavoplatform/volume.h>

#include <string>

#include "support/support.h"

using tavotest::SetKnob;

namespace {

// Checks how paths are traced back to a volume, how a volume's state is reported and how one is
// chosen by free space. Volumes are directories in the root, and knobs under volumes/ set their
// free bytes or make them unusable, so tests make or remove directories and set knobs before each
// call. The tests use /volume1 without making it, so it has to exist when they start. A return
// value of 0 only means that the question was answered; whether a volume fits is told by the
// status bits and isUsable.
TEST(Volumes, PathParse) {
    struct {
        const char *path;
        int answer;
        const char *vol;
    } cases[] = {
        {"/volume1", 0, "/volume1"},
        {"/volume1/@appstore/foo", 0, "/volume1"},
        {"/volume1x/a", -1, ""},
        {"/volume", -1, ""},
        {"/usr/local/packages/foo", -1, ""},
        {"relative/volume1", -1, ""},
    };
    for (const auto &c : cases) {
        VOLPATHINFO info;
        // A refused path leaves the struct as it was, so zeroing it first lets the cases expect an
        // empty volume path.
        memset(&info, 0, sizeof(info));
        EXPECT_EQ(c.answer, VolumePathParseEx(c.path, &info)) << c.path;
        EXPECT_STREQ(c.vol, info.szVolPath) << c.path;
    }
    EXPECT_EQ(132u, sizeof(VOLPATHINFO));
}

TEST(Volumes, GoneVolumeIsReported) {
    VOLPATHINFO p;
    TAVOMOUNTVOLINFO m;
    // The path is well formed but there is no /volume7, which sets an error of its own besides the
    // -1.
    EXPECT_EQ(-1, VolumePathParseEx("/volume7/@appstore/foo", &p));
    EXPECT_EQ(TAVO_ERR_VOLUME_GONE, TLIBCErrGet());
    // Resets the error, so the second check cannot pass on what the first call left behind.
    TLIBCErrSetEx(0, "", 0);
    EXPECT_EQ(-1, TAVOMountVolInfoGet("/volume7/@appstore", &m));
    EXPECT_EQ(TAVO_ERR_VOLUME_GONE, TLIBCErrGet());
}

TEST(Volumes, MountInfoFollowsFreeAndUsableKnobs) {
    TAVOMOUNTVOLINFO m;
    // Any path below the volume will do; the answer describes the volume itself.
    ASSERT_EQ(0, TAVOMountVolInfoGet("/volume1/@tmp", &m));
    EXPECT_STREQ("/volume1", m.szVolPath);
    EXPECT_EQ(1, m.volNum);
    EXPECT_NE(0, m.isUsable);
    EXPECT_GT(m.ullTotalBytes, 0u);

    SetKnob("volumes/volume1/free", "12345\n");
    SetKnob("volumes/volume1/unusable");
    // An unusable volume is still described: the call succeeds and only isUsable changes.
    ASSERT_EQ(0, TAVOMountVolInfoGet("/volume1", &m));
    EXPECT_EQ(12345u, m.ullFreeBytes);
    EXPECT_EQ(0, m.isUsable);
}

TEST(Volumes, AvailableVolumeStatus) {
    TAVOMOUNTVOLINFO m;
    unsigned status = 0;
    // /volume1 is roomy; /volume2 is the only one with the room asked for once /volume1 is full.
    tavotest::MakeDirs("/volume2");
    SetKnob("volumes/volume1/free", "1000");
    SetKnob("volumes/volume2/free", "5000");
    // 2000 bytes do not fit in the 1000 of /volume1 but do in the 5000 of /volume2, so the second
    // is chosen.
    ASSERT_EQ(0, VolumeAvailGet(2000, &m, &status));
    EXPECT_EQ(static_cast<unsigned>(VOL_AVAIL_HAS_VOLUME), status);
    EXPECT_STREQ("/volume2", m.szVolPath);
    EXPECT_NE(0, m.isUsable);

    // 9000 is more than either volume has. The call still returns 0 and adds the no-space bit.
    ASSERT_EQ(0, VolumeAvailGet(9000, &m, &status));
    EXPECT_EQ(static_cast<unsigned>(VOL_AVAIL_HAS_VOLUME | VOL_AVAIL_NO_SPACE), status);

    SetKnob("volumes/volume1/unusable");
    SetKnob("volumes/volume2/unusable");
    // Asking for 0 bytes rules out lack of space, so the status shows only that volumes exist, and
    // isUsable tells that the one returned cannot be used.
    ASSERT_EQ(0, VolumeAvailGet(0, &m, &status));
    EXPECT_EQ(static_cast<unsigned>(VOL_AVAIL_HAS_VOLUME), status);
    EXPECT_EQ(0, m.isUsable);

    tavotest::RemoveAll("/volume1");
    tavotest::RemoveAll("/volume2");
    ASSERT_EQ(0, VolumeAvailGet(0, &m, &status));
    EXPECT_EQ(0u, status & VOL_AVAIL_HAS_VOLUME);
}

// Free space past what 32 bits hold (4 TiB is 2^42): read whole, compared whole.
TEST(Volumes, FreeSpaceBeyondFourTiB) {
    const unsigned long long kTiB = 1ULL << 40;
    // 5 TiB is a multiple of 2^32, so cut to 32 bits it would read as 0.
    SetKnob("volumes/volume1/free", std::to_string(5 * kTiB));
    TAVOMOUNTVOLINFO m;
    ASSERT_EQ(0, TAVOMountVolInfoGet("/volume1", &m));
    EXPECT_EQ(5 * kTiB, m.ullFreeBytes);
    unsigned status = 0;
    // Cut to 32 bits this request would be 1 byte against 0 free, and the volume would wrongly be
    // found full.
    ASSERT_EQ(0, VolumeAvailGet(4 * kTiB + 1, &m, &status));
    EXPECT_EQ(static_cast<unsigned>(VOL_AVAIL_HAS_VOLUME), status);
    // One byte more than is free: the no-space bit is set, and m still describes the volume.
    ASSERT_EQ(0, VolumeAvailGet(5 * kTiB + 1, &m, &status));
    EXPECT_EQ(static_cast<unsigned>(VOL_AVAIL_HAS_VOLUME | VOL_AVAIL_NO_SPACE), status);
    EXPECT_EQ(5 * kTiB, m.ullFreeBytes);
}

TEST(Volumes, List) {
    tavotest::MakeDirs("/volume3");
    tavotest::MakeDirs("/volumes");  // not a volume
    SetKnob("volumes/volume3/unusable");
    Json::Value list;
    ASSERT_TRUE(Volume(1).VolumeListGet(list, false));
    // The count includes the unusable volume and leaves out /volumes. Entries follow one another
    // without a gap for the absent /volume2.
    ASSERT_EQ(2u, list["volume_count"].asUInt());
    EXPECT_EQ("/volume1", list["volumes"][0]["volume_path"].asString());
    EXPECT_TRUE(list["volumes"][0]["usable"].asBool());
    EXPECT_EQ("/volume3", list["volumes"][1]["volume_path"].asString());
    EXPECT_FALSE(list["volumes"][1]["usable"].asBool());

    tavotest::RemoveAll("/volume1");
    tavotest::RemoveAll("/volume3");
    // The list from the first call is reused, so this also shows that old entries are not counted.
    // No volumes at all is still a success.
    ASSERT_TRUE(Volume(65).VolumeListGet(list, false));
    EXPECT_EQ(0u, list["volume_count"].asUInt());
}

}  // namespace
