// Installing real signed and unsigned package files at each trust level.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>

#include "lifecycle_fixtures.h"
#include "support/codesign_fixtures.h"
#include "support/support.h"
#include "tavopkg/package_manager.h"

using namespace TAVOPackageTool;
using namespace tavotest;
using namespace lctest;

namespace {

// Installs one package file in different signature states at trust levels 0, 1 and 2 and compares
// each outcome with a table. buildPackage writes kFile, the state's prepare step signs or alters
// it and fills the key store, trustLevel writes the setting, and then the install runs. The steps
// share kFile and the store on disk, so signing has to follow building. The other tests cover an
// absent store, a knob that overrides the signature result, and a store that others can write to.
const char kFile[] = "/tmp/in/signed.tpk";

void trustLevel(int level) {
    WriteKeyValueFile(
        "/etc/tavoinfo.conf",
        KeyValues{{"language", "enu"}, {"pkg_source_trust_level", std::to_string(level)}});
}

// The word "plain" in the description is the text that ChangedAfterSigning later looks for and
// alters.
void buildPackage() { BuildTpk(kFile, recordingTpk("signed", "1.0", {{"description", "plain"}})); }

// Each state leaves kFile and a key store holding the system's own publisher.
struct SignatureState {
    const char *name;
    std::function<void()> prepare;
    PKG_ERRCODE atLevel0;  // PKG_CODESIGN_OK: installed
    PKG_ERRCODE atLevel1;
};

// GoogleTest finds this through argument-dependent lookup and prints the name in failure messages
// instead of the struct's bytes.
void PrintTo(const SignatureState &s, std::ostream *os) { *os << s.name; }

// Serves as the whole prepare step of the Unsigned state. The store matters there, since without
// one an unsigned package passes even at level 0.
void systemKey() { MustCodesign({"--newkey", "lmx", "--system"}); }

const SignatureState kStates[] = {
    {"SystemPublisher",
     [] {
         systemKey();
         MustCodesign({"--sign", kFile, "lmx"});
     },
     PKG_CODESIGN_OK, PKG_CODESIGN_OK},
    {"KnownPublisher",
     [] {
         systemKey();
         MustCodesign({"--newkey", "vendor"});
         MustCodesign({"--sign", kFile, "vendor"});
     },
     PKG_ERR_CODESIGN_LEVEL, PKG_CODESIGN_OK},
    {"TrustedPublicKey",
     [] {
         SignWithStrangerKey(kFile, "vendor", "/tmp/vendor.pem");
         systemKey();
         // The key comes in through a PEM file rather than being created in the store, yet the
         // results match KnownPublisher.
         MustCodesign({"--trust", "/tmp/vendor.pem", "--name", "vendor"});
     },
     PKG_ERR_CODESIGN_LEVEL, PKG_CODESIGN_OK},
    {"UnknownPublisher",
     [] {
         SignWithStrangerKey(kFile, "stranger");
         systemKey();
     },
     PKG_ERR_CODESIGN_2, PKG_ERR_CODESIGN_2},
    {"Unsigned", systemKey, PKG_ERR_CODESIGN_3, PKG_ERR_CODESIGN_3},
    {"ExpiredKey",
     [] {
         SignWithStrangerKey(kFile, "old", "/tmp/old.pem");
         systemKey();
         // The end date is in the past. Without --expires the same steps give TrustedPublicKey,
         // which installs at level 1.
         MustCodesign({"--trust", "/tmp/old.pem", "--name", "old", "--expires", "2001-01-01"});
     },
     PKG_ERR_CODESIGN_4, PKG_ERR_CODESIGN_4},
    {"RevokedKey",
     [] {
         systemKey();
         MustCodesign({"--newkey", "leaked"});
         MustCodesign({"--sign", kFile, "leaked"});
         // The signature was made while the key was still good; revoking the key afterwards is
         // enough to refuse the file.
         MustCodesign({"--revoke", "leaked"});
     },
     PKG_ERR_CODESIGN_4, PKG_ERR_CODESIGN_4},
    {"ChangedAfterSigning",
     [] {
         systemKey();
         MustCodesign({"--sign", kFile, "lmx"});
         ChangeByteAt(kFile, "plain\"");
     },
     PKG_ERR_CODESIGN_5, PKG_ERR_CODESIGN_5},
    {"SignatureDoesNotParse",
     [] {
         systemKey();
         MustCodesign({"--sign", kFile, "lmx"});
         // Aims at the signature record itself, where the state above alters the signed content.
         // Both end in the same code.
         ChangeByteAt(kFile, "\"signature\":\"");
     },
     PKG_ERR_CODESIGN_5, PKG_ERR_CODESIGN_5},
};

class SignedInstall : public ::testing::TestWithParam<std::tuple<SignatureState, int>> {};

}  // namespace

// Nine states at three levels make 27 cases. KnownPublisher, for instance, is refused with
// PKG_ERR_CODESIGN_LEVEL at level 0 and installed at levels 1 and 2.
TEST_P(SignedInstall, TrustLevelDecides) {
    const SignatureState &state = std::get<0>(GetParam());
    const int level = std::get<1>(GetParam());
    buildPackage();
    state.prepare();
    // A fatal failure in a helper returns only from that helper, so the test must stop itself or
    // it would install a half-prepared file.
    if (HasFatalFailure()) return;
    trustLevel(level);

    // Level 2 takes every package without looking at it.
    const PKG_ERRCODE expected = level == 0   ? state.atLevel0
                                 : level == 1 ? state.atLevel1
                                              : PKG_CODESIGN_OK;
    PackageManager mgr;
    const bool ok = mgr.install("admin", kFile, "/volume1", false, nullptr, "enu", false);
    if (expected == PKG_CODESIGN_OK) {
        EXPECT_TRUE(ok) << "result " << mgr.getResult();
        EXPECT_TRUE(Exists("/var/packages/signed/INFO"));
    } else {
        EXPECT_FALSE(ok);
        EXPECT_EQ(mgr.getResult(), expected);
        EXPECT_FALSE(Exists("/var/packages/signed"));
        EXPECT_TRUE(SyslogContains("Check codesign failed"));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, SignedInstall,
                         ::testing::Combine(::testing::ValuesIn(kStates),
                                            ::testing::Values(0, 1, 2)),
                         [](const ::testing::TestParamInfo<std::tuple<SignatureState, int>> &i) {
                             // GoogleTest allows no spaces in these names, so the state names have
                             // none; one result is "UnsignedAtLevel0".
                             return std::string(std::get<0>(i.param).name) + "AtLevel" +
                                    std::to_string(std::get<1>(i.param));
                         });

TEST(SignedInstallMore, WithoutAKeyStoreEveryPackagePassesAsBefore) {
    buildPackage();
    trustLevel(0);
    PackageManager mgr;
    EXPECT_TRUE(mgr.install("admin", kFile, "/volume1", false, nullptr, "enu", false))
        << "result " << mgr.getResult();
}

TEST(SignedInstallMore, KnobStillWinsOverTheStore) {
    buildPackage();
    systemKey();
    MustCodesign({"--sign", kFile, "lmx"});
    trustLevel(0);
    // A file signed with the system key installs at level 0 in the table, so the refusal here
    // comes from the knob.
    SetKnob("codesign/verify-status", "2");
    PackageManager mgr;
    EXPECT_FALSE(mgr.install("admin", kFile, "/volume1", false, nullptr, "enu", false));
    EXPECT_EQ(mgr.getResult(), PKG_ERR_CODESIGN_2);
}

TEST(SignedInstallMore, AStoreOpenToOthersRefusesEveryCheckedInstall) {
    buildPackage();
    systemKey();
    MustCodesign({"--sign", kFile, "lmx"});
    trustLevel(1);
    for (const std::string &path :
         {std::string(kKeyStore), std::string(kKeyStore) + "/keys.json"}) {
        const int mode = FileMode(path);
        // 022 adds write permission for group and others to the present mode: 0600 would become
        // 0622.
        ASSERT_EQ(0, chmod(path.c_str(), static_cast<mode_t>(mode | 022)));
        PackageManager mgr;
        EXPECT_FALSE(mgr.install("admin", kFile, "/volume1", false, nullptr, "enu", false)) << path;
        EXPECT_EQ(mgr.getResult(), PKG_ERR_CODESIGN_FAILED) << path;
        // Putting the mode back lets the second path be tested alone and the final install
        // succeed.
        ASSERT_EQ(0, chmod(path.c_str(), static_cast<mode_t>(mode)));
    }
    PackageManager mgr;
    EXPECT_TRUE(mgr.install("admin", kFile, "/volume1", false, nullptr, "enu", false))
        << "result " << mgr.getResult();
}
