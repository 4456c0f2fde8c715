// The library's own install and file query refuse a package file that its diagnosis calls
// broken, with the cause as the "reason" parameter, before anything is registered; a stale
// checksum alone still installs.

#include <gtest/gtest.h>

#include <string>

#include "lifecycle_fixtures.h"
#include "support/support.h"
#include "tavopkg/install_checks.h"
#include "tavopkg/package_manager.h"

using namespace TAVOPackageTool;
using namespace tavotest;
using namespace lctest;

namespace {

// Gives damaged package files to the install, the file query and PMSDiagnosePackageFile, and
// checks that they agree on the refusal. Each row pairs raw INFO text with a fragment of the cause
// expected in the "reason" parameter. A second test uses a wrong checksum, which the diagnosis
// reports but the install accepts.
struct Case {
    const char *name;
    const char *rawInfo;
    const char *cause;
};

// Each row spoils one thing and keeps the same four fields, so the cause can be tied to it. In the
// last row \t is a C++ escape, so the name holds a real tab.
const Case kCases[] = {
    {"CR line ends",
     "package=\"crlf\"\r\nversion=\"1.0\"\r\nmaintainer=\"m\"\r\ndescription=\"d\"\r\n",
     "CR (DOS) line ends"},
    {"single quotes", "package='quoted'\nversion='1.0'\nmaintainer='m'\ndescription='d'\n",
     "single quotes"},
    {"control character in the name",
     "package=\"tab\tname\"\nversion=\"1.0\"\nmaintainer=\"m\"\ndescription=\"d\"\n",
     "is not a legal package name"},
};

}  // namespace

TEST(PackageFileDiagnosis, InstallRefusesMangledInfoWithItsCauseAndRegistersNothing) {
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        Tpk t = recordingTpk("unused", "1.0");
        t.rawInfo = c.rawInfo;
        PackageManager mgr;
        EXPECT_FALSE(buildAndInstall(mgr, "/tmp/mangled.tpk", t));
        EXPECT_EQ(mgr.getResult(), PKG_ERR_BROKEN);
        // The cause may stand anywhere in the reason; the wording around it is left open.
        EXPECT_NE(mgr.getMapParam("reason").find(c.cause), std::string::npos)
            << mgr.getMapParam("reason");
        // -A lists dot entries too, so a hidden leftover would also fail the row.
        EXPECT_EQ(RunShell("ls -A /var/packages").out, "");

        PackageManager query;
        PackageInfo info;
        EXPECT_FALSE(query.queryPackageFileInfo("/tmp/mangled.tpk", info, PKG_NONE, "enu"));
        const PackageFileDiagnosis d = PMSDiagnosePackageFile("/tmp/mangled.tpk");
        EXPECT_EQ(d.code, PKG_ERR_BROKEN);
        ASSERT_FALSE(d.findings.empty());
        EXPECT_TRUE(d.findings[0].error);
        EXPECT_EQ(d.findings[0].file, "INFO");
        const auto log = RunShell("cat /var/log/tavopkg.log");
        EXPECT_NE(log.out.find(std::string("Refused /tmp/mangled.tpk: INFO")), std::string::npos)
            << log.out;
    }
}

TEST(PackageFileDiagnosis, StaleChecksumIsCalledOutButTheLibraryInstallIsUnchanged) {
    Tpk t = recordingTpk("stale", "1.0", {{"checksum", "0123456789abcdef0123456789abcdef"}});
    BuildTpk("/tmp/stale.tpk", t);
    const PackageFileDiagnosis d = PMSDiagnosePackageFile("/tmp/stale.tpk");
    // The diagnosis has a code of its own for this and still reads the package name.
    EXPECT_EQ(d.code, PKG_ERR_CODESIGN_5);
    EXPECT_EQ(d.package, "stale");
    PackageManager mgr;
    EXPECT_TRUE(mgr.install("admin", "/tmp/stale.tpk", "/volume1", false, nullptr, "enu", false))
        << mgr.getResult();
}
