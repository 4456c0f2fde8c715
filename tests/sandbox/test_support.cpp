// The fixtures every other layer's tests build on: if these are wrong, those
// tests check the wrong thing.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/support.h"

using namespace tavotest;

namespace {

// Builds packages with the BuildTpk and MakePackageDir fixtures and inspects the results with tar,
// by reading files back and by running a script from them. The archive cases go through Members,
// which lists an archive, drops the slash that marks directories and sorts the names, so the
// expected lists do not depend on the order of packing. The first case also unpacks the archive in
// two stages, the outer file and then package.tgz. The last one looks at a package directory
// through its registry path.
std::vector<std::string> Members(const std::string &tpk) {
    RunResult r = RunProgram({"/bin/tar", "tf", tpk});
    // An ASSERT would not compile here, as it returns without a value and this function returns a
    // vector.
    EXPECT_EQ(r.status, 0) << r.out;
    std::vector<std::string> names;
    size_t pos = 0;
    while (pos < r.out.size()) {
        size_t nl = r.out.find('\n', pos);
        // For a last line without a line break nl is npos; the length is then far too large and
        // substr cuts it at the end of the text.
        std::string name = r.out.substr(pos, nl - pos);
        if (!name.empty() && name.back() == '/') name.pop_back();
        names.push_back(name);
        // Without this exit npos + 1 would wrap to 0 and the loop would start over from the
        // beginning.
        if (nl == std::string::npos) break;
        pos = nl + 1;
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

TEST(Support, TpkHoldsEveryMemberTheInstallerExtracts) {
    Tpk t;
    t.name = "demo";
    t.version = "2.0-0003";
    // The quotes in the display name check that the writer escapes them and the reader restores
    // them.
    t.info = {{"arch", "noarch"}, {"displayname", "Demo \"One\""}};
    t.payload = {{"bin/run.sh", "#!/bin/sh\necho run\n"}, {"ui/index.html", "<p>x</p>"}};
    // One script has no interpreter line and the other brings its own, since the fixture treats
    // the two differently.
    t.scripts = {{"start-stop-status", "exit 0"}, {"postinst", "#!/bin/bash\ntrue\n"}};
    t.pkgDeps = "[base]\n";
    t.pkgConx = "[other]\n";
    t.resource = "{}";
    t.wizard = {{"install_uifile", "[]"}};
    t.files = {{"PACKAGE_ICON.PNG", "png"}, {"LICENSE", "free"}};
    t.checksum = true;
    BuildTpk("/tmp/demo.tpk", t);

    EXPECT_EQ(Members("/tmp/demo.tpk"),
              (std::vector<std::string>{"INFO", "LICENSE", "PACKAGE_ICON.PNG", "WIZARD_UIFILES",
                                        "WIZARD_UIFILES/install_uifile", "conf", "conf/PKG_CONX",
                                        "conf/PKG_DEPS", "conf/resource", "package.tgz", "scripts",
                                        "scripts/postinst", "scripts/start-stop-status"}));

    // extracted the way the installer does it
    MakeDirs("/tmp/x/package");
    ASSERT_EQ(RunProgram({"/bin/tar", "xf", "/tmp/demo.tpk", "-C", "/tmp/x"}).status, 0);
    ASSERT_EQ(RunProgram({"/bin/tar", "zxf", "/tmp/x/package.tgz", "-C", "/tmp/x/package"}).status,
              0);
    EXPECT_EQ(ReadFile("/tmp/x/package/bin/run.sh"), "#!/bin/sh\necho run\n");
    EXPECT_EQ(ReadFile("/tmp/x/package/ui/index.html"), "<p>x</p>");
    // "exit 0" has gained an interpreter line in front and a line break at the end, while postinst
    // below comes back unchanged.
    EXPECT_EQ(ReadFile("/tmp/x/scripts/start-stop-status"), "#!/bin/sh\nexit 0\n");
    EXPECT_EQ(ReadFile("/tmp/x/scripts/postinst"), "#!/bin/bash\ntrue\n");
    // The mask picks the execute bits of owner, group and others; the remaining bits are left
    // open.
    EXPECT_EQ(FileMode("/tmp/x/scripts/start-stop-status") & 0111, 0111);

    auto info = ReadKeyValueFile("/tmp/x/INFO");
    EXPECT_EQ(info["package"], "demo");
    EXPECT_EQ(info["version"], "2.0-0003");
    EXPECT_EQ(info["displayname"], "Demo \"One\"");
    // The checksum covers the compressed package.tgz, not the files packed in it.
    EXPECT_EQ(info["checksum"], Md5Hex("/tmp/x/package.tgz"));
    // An MD5 sum is 128 bits, or 32 hex digits; the length also rules out that two empty strings
    // were found equal above.
    EXPECT_EQ(info["checksum"].size(), 32u);
}

TEST(Support, TpkWithoutInfoOrPayload) {
    struct Case {
        bool info, payload;
        std::vector<std::string> members;
    } cases[] = {
        {false, true, {"package.tgz"}},
        {true, false, {"INFO"}},
        {false, false, {}},
    };
    for (const auto &c : cases) {
        Tpk t;
        t.name = "bare";
        t.withInfo = c.info;
        t.withPayload = c.payload;
        // The same path is used in each round, so BuildTpk has to replace an existing archive.
        // With neither part it must still write an archive that tar can list, as Members expects
        // status 0.
        BuildTpk("/tmp/bare.tpk", t);
        EXPECT_EQ(Members("/tmp/bare.tpk"), c.members) << c.info << c.payload;
    }
}

TEST(Support, PackageDirLooksInstalled) {
    PackageDir p;
    p.name = "svc";
    p.info = {{"lmxuidir", "ui"}};
    p.scripts = {{"start-stop-status", "echo $1 >> /tmp/calls"}};
    p.files = {{"conf/PKG_DEPS", "[base]\n"}};
    p.payload = {{"ui/config", "{}"}};
    p.enabled = true;
    const std::string reg = MakePackageDir(p);

    EXPECT_EQ(reg, "/var/packages/svc");
    // No target was set in the fixture, so this path is derived from the package name.
    EXPECT_EQ(ReadLink(reg + "/target"), "/volume1/@appstore/svc");
    EXPECT_EQ(ReadFile(reg + "/target/ui/config"), "{}");
    EXPECT_TRUE(Exists(reg + "/enabled"));
    EXPECT_EQ(ReadFile(reg + "/conf/PKG_DEPS"), "[base]\n");
    EXPECT_EQ(ReadKeyValueFile(reg + "/INFO")["package"], "svc");
    EXPECT_EQ(ReadKeyValueFile(reg + "/INFO")["lmxuidir"], "ui");
    // The script is started directly and not through a shell, so it needs its execute permission.
    // Its argument "start" ends up in the file read next.
    ASSERT_EQ(RunProgram({reg + "/scripts/start-stop-status", "start"}).status, 0);
    EXPECT_EQ(ReadFile("/tmp/calls"), "start\n");

    // a broken registry entry: no target link at all
    PackageDir broken;
    broken.name = "broken";
    // "-" asks for an entry without a link, whereas leaving the field alone gives the default path
    // seen above.
    broken.target = "-";
    MakePackageDir(broken);
    EXPECT_FALSE(Exists("/var/packages/broken/target"));
    EXPECT_FALSE(Exists("/var/packages/broken/enabled"));
}
