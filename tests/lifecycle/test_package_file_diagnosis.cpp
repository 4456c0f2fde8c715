// The library's own install and file query refuse a package file that its diagnosis calls
// broken, with the cause as the "reason" parameter, before anything is registered; a stale
// checksum alone still installs.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "lifecycle_fixtures.h"
#include "support/support.h"
#include "tavopkg/info_file.h"
#include "tavopkg/install_checks.h"
#include "tavopkg/package_manager.h"
#include "tavopkg/package_verdict.h"

using namespace TAVOPackageTool;
using namespace tavotest;
using namespace lctest;

namespace {

// rawInfo is the text of the INFO file as it stands; cause is a part of the reason expected, not
// the whole sentence.
struct Case {
    const char *name;
    const char *rawInfo;
    const char *cause;
};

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
        EXPECT_NE(mgr.getMapParam("reason").find(c.cause), std::string::npos)
            << mgr.getMapParam("reason");
        // ls -A lists hidden entries too, so empty output means that not even a temporary
        // directory was left behind. This holds for each case only because none before it
        // registered anything.
        EXPECT_EQ(RunShell("ls -A /var/packages").out, "");

        PackageManager query;
        PackageInfo info;
        EXPECT_FALSE(query.queryPackageFileInfo("/tmp/mangled.tpk", info, PKG_NONE, "enu"));
        // The diagnosis is also asked directly, without a manager. Its first finding has to be the
        // error in INFO, so the order of the findings matters here.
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
    // The diagnosis has a code of its own for the checksum, not PKG_ERR_BROKEN, and still reads
    // the package's name.
    EXPECT_EQ(d.code, PKG_ERR_CODESIGN_5);
    EXPECT_EQ(d.package, "stale");
    PackageManager mgr;
    EXPECT_TRUE(mgr.install("admin", "/tmp/stale.tpk", "/volume1", false, nullptr, "enu", false))
        << mgr.getResult();
}

namespace {

// The first finding with this id, or null if there is none, which is why callers assert the
// pointer before they use it. It points into v.findings, so the verdict must outlive it: keep the
// verdict in a variable and do not pass a temporary.
const VerdictFinding *Found(const PackageVerdict &v, const std::string &id) {
    for (const VerdictFinding &f : v.findings)
        if (f.id == id) return &f;
    return nullptr;
}

}  // namespace

// The verdict says what is wrong in words that name it: the architectures made for and this
// machine's, the firmware asked for, the versions of a downgrade with the install's parameters.
TEST(PackageVerdict, NamesWhatItRefusesWith) {
    // The arch given here replaces the "noarch" of baseInfo, it is not added beside it.
    BuildTpk("/tmp/arch.tpk", recordingTpk("archy", "1.0", {{"arch", "armv7 ppc"}}));
    const PackageVerdict arch = PMSJudgePackageFile("/tmp/arch.tpk");
    EXPECT_EQ(arch.code, PKG_ERR_ARCH_MISMATCH);
    const VerdictFinding *a = Found(arch, "arch-mismatch");
    ASSERT_TRUE(a);
    EXPECT_NE(a->cause.find("armv7 ppc"), std::string::npos) << a->cause;
    // The machine's part of the text is asked of the library at run time, so no architecture of
    // the test machine is written down here.
    EXPECT_NE(a->cause.find("this machine is " + PMSGetSystemArchString()), std::string::npos)
        << a->cause;
    EXPECT_FALSE(a->forcible);

    BuildTpk("/tmp/new.tpk", recordingTpk("newer", "1.0", {{"firmware", "99.1-0002"}}));
    const PackageVerdict fw = PMSJudgePackageFile("/tmp/new.tpk");
    EXPECT_EQ(fw.code, PKG_ERR_FIRMWARE_TOO_OLD);
    EXPECT_EQ(fw.forcedCode, 0) << "the library's install does not ask the firmware version";
    const VerdictFinding *f = Found(fw, "firmware-too-old");
    ASSERT_TRUE(f);
    EXPECT_NE(f->cause.find("99.1-0002"), std::string::npos) << f->cause;
    EXPECT_EQ(f->params["data"].asString(), "99.1-0002");

    PackageManager mgr;
    // 2.0 has to be installed first, since a downgrade is judged against the installed version.
    ASSERT_TRUE(buildAndInstall(mgr, "/tmp/v2.tpk", recordingTpk("down", "2.0")));
    BuildTpk("/tmp/v1.tpk", recordingTpk("down", "1.0"));
    const PackageVerdict down = PMSJudgePackageFile("/tmp/v1.tpk");
    EXPECT_EQ(down.code, PKG_ERR_DOWNGRADE);
    // The mode is "upgrade" although the version goes down: it says that the package is already
    // installed.
    EXPECT_EQ(down.mode, "upgrade");
    EXPECT_EQ(down.installedVersion, "2.0");
    const VerdictFinding *d = Found(down, "downgrade");
    ASSERT_TRUE(d);
    // The names are easily swapped: oldver is the version in the file, 1.0, and curver the one
    // installed, 2.0.
    EXPECT_EQ(d->params["oldver"].asString(), "1.0");
    EXPECT_EQ(d->params["curver"].asString(), "2.0");
}

// Every finding the verdict can make is listed, with its fix, in the author's guide.
TEST(PackageVerdict, EveryFindingIsInTheAuthorsGuide) {
    std::string top = __FILE__;  // .../tests/lifecycle/test_package_file_diagnosis.cpp
    // Cuts the file name and two directories: /src/tests/lifecycle/x.cpp becomes
    // /src/tests/lifecycle, then /src/tests, then /src. The source tree must therefore be readable
    // where the test runs.
    for (int i = 0; i < 3; ++i) top = top.substr(0, top.rfind('/'));
    const std::string guide = ReadFile(top + "/docs/authoring.md");
    ASSERT_FALSE(guide.empty());
    // A literal counts as a finding's name only if it begins with one of these. A finding with a
    // new prefix is passed over in silence until the prefix is added here.
    static const char *const kPrefixes[] = {
        "file-",    "archive-",   "member-",    "members-",  "info-",       "payload-",
        "script-",  "checksum-",  "signature-", "firmware-", "admin-",      "conflict-",
        "service-", "downgrade",  "arch-",      "model-",    "dependency-", "space-",
        "volume-",  "installed-", "upgrade-",   "icon-"};
    int found = 0;
    for (const char *source :
         {"/registry/package_diagnosis.cpp", "/lifecycle/package_verdict.cpp"}) {
        const std::string text = ReadFile(top + source);
        ASSERT_FALSE(text.empty()) << source;
        // Every string literal that is a finding's name.
        for (size_t q = text.find('"'); q != std::string::npos; q = text.find('"', q + 1)) {
            const size_t end = text.find('"', q + 1);
            if (end == std::string::npos) break;
            const std::string word = text.substr(q + 1, end - q - 1);
            // Moves to the closing quote before any continue below, so that the next search begins
            // after it. Otherwise the closing quote would be taken for an opening one, and the
            // code between two literals for a word.
            q = end;
            // Capitals, blanks, dots, slashes and underscores rule out messages, paths and keys. A
            // word that ends in a dash is only the beginning of a name.
            if (word.empty() ||
                word.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-") !=
                    std::string::npos ||
                word.back() == '-')
                continue;
            bool isId = false;
            for (const char *p : kPrefixes) isId = isId || word.compare(0, strlen(p), p) == 0;
            if (!isId) continue;
            ++found;
            // The backquotes are part of what is searched for, so a name that occurs only inside a
            // longer one in the guide does not count.
            EXPECT_NE(guide.find("`" + word + "`"), std::string::npos)
                << word << " (" << source << ")";
        }
    }
    // Keeps the test from passing because the scan found nothing. Each literal counts, so a name
    // used twice is counted twice.
    EXPECT_GT(found, 40);
}
