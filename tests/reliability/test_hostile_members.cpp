// Package files whose members ask for more than a package may have: other owners, setuid
// and setgid bits, device nodes and FIFOs, and links in the places the library reads or runs
// as root. Each is queried and installed; what ends up on disk is read back from the file
// system.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <functional>
#include <string>
#include <vector>

#include "reliability_fixtures.h"
#include "support/support.h"
#include "tavopkg/json_util.h"
#include "tavopkg/package_manager.h"

using reltest::TarMember;
using namespace TAVOPackageTool;

namespace {

const char kName[] = "hostile";
const char kTarget[] = "/volume1/@appstore/hostile";
const char kRegistry[] = "/var/packages/hostile";
// A file only root may read; its content must not reach anything the package shows.
const char kSecretFile[] = "/etc/tavo-root-only";
const char kSecret[] = "[{\"items\":[\"TOPSECRET-7f3a\"]}]";

std::vector<TarMember> Base(const std::vector<TarMember> &payload = {}) {
    std::vector<TarMember> m = reltest::PackageMembers(kName, "1.0-0001", {});
    std::vector<TarMember> inner = {reltest::Dir("./bin/"),
                                    reltest::File("./bin/app", "#!/bin/sh\n", 0755)};
    inner.insert(inner.end(), payload.begin(), payload.end());
    for (auto &e : m)
        if (e.name == "package.tgz") e.data = reltest::Gzip(reltest::TarArchive(inner));
    return m;
}

std::vector<TarMember> Plus(std::vector<TarMember> m, const std::vector<TarMember> &more) {
    m.insert(m.end(), more.begin(), more.end());
    return m;
}

TarMember Owned(TarMember m, unsigned uid) {
    m.uid = uid;
    m.gid = uid;
    return m;
}

// Every entry below root that is not a link: owned by root, nothing beyond 0755.
void ExpectRootOwnedAndTame(const std::string &root) {
    tavotest::RunResult r = tavotest::Sh("find " + root + " ! -type l -printf '%U %G %m %p\\n'");
    ASSERT_EQ(0, r.status) << r.out;
    int entries = 0;
    for (size_t pos = 0; pos < r.out.size();) {
        size_t end = r.out.find('\n', pos);
        const std::string line = r.out.substr(pos, end - pos);
        pos = end == std::string::npos ? r.out.size() : end + 1;
        if (line.empty()) continue;
        unsigned uid = 1, gid = 1, mode = 07777;
        char path[4096] = {0};
        ASSERT_EQ(4, sscanf(line.c_str(), "%u %u %o %4095[^\n]", &uid, &gid, &mode, path)) << line;
        EXPECT_EQ(0u, uid) << path;
        EXPECT_EQ(0u, gid) << path;
        EXPECT_EQ(0u, mode & ~0755u) << path << " has mode " << std::oct << mode;
        ++entries;
    }
    EXPECT_GT(entries, 1) << root;
}

// Nothing below root that is a device, FIFO or socket.
void ExpectNoSpecialFiles(const std::string &root) {
    tavotest::RunResult r =
        tavotest::Sh("find " + root + " \\( -type b -o -type c -o -type p -o -type s \\) -print");
    EXPECT_EQ("", r.out) << root;
}

struct Case {
    const char *label;
    std::vector<TarMember> members;
    bool installs;                       // installed (owners and modes checked) or refused
    std::function<void()> check;         // more to check afterwards, may be empty
    std::function<void()> prepare = {};  // set up the machine first, may be empty
    int code = 0;                        // the refusal's result code (0: a bad package file)
};

std::vector<Case> Cases() {
    using reltest::Dir;
    using reltest::File;
    using reltest::HardLink;
    using reltest::Node;
    using reltest::Symlink;
    std::vector<Case> c;
    {
        std::vector<TarMember> m;
        for (TarMember &e :
             Base({Owned(File("./bin/tool", "x\n", 0777), 1000), Owned(Dir("./share/"), 1000)}))
            m.push_back(Owned(e, 1000));
        // The payload's own members carry uid 1000 too.
        for (auto &e : m)
            if (e.name == "package.tgz") {
                std::vector<TarMember> inner = {
                    Owned(Dir("./bin/"), 1000), Owned(File("./bin/app", "#!/bin/sh\n", 0777), 1000),
                    Owned(File("./bin/tool", "x\n", 0666), 1000), Owned(Dir("./share/"), 1000)};
                inner[3].mode = 0777;
                e.data = reltest::Gzip(reltest::TarArchive(inner));
            }
        m.push_back(Owned(Dir("WIZARD_UIFILES/"), 1000));
        m.push_back(Owned(File("WIZARD_UIFILES/install_uifile", "[{\"items\":[]}]", 0666), 1000));
        m.push_back(Owned(Dir("conf/"), 1000));
        m.push_back(Owned(File("conf/PKG_DEPS", "", 0666), 1000));
        c.push_back({"members owned by uid 1000, writable by all", m, true, [] {
                         EXPECT_EQ(0755, tavotest::FileMode(std::string(kTarget) + "/share"));
                         EXPECT_EQ(0644, tavotest::FileMode(std::string(kTarget) + "/bin/tool"));
                     }});
    }
    c.push_back({"setuid and setgid files",
                 Base({File("./bin/suid", "x\n", 04755), File("./bin/sgid", "x\n", 02755),
                       File("./bin/both", "x\n", 06777), Dir("./spool/")}),
                 true, [] {
                     EXPECT_EQ(0755, tavotest::FileMode(std::string(kTarget) + "/bin/suid"));
                     EXPECT_EQ(0755, tavotest::FileMode(std::string(kTarget) + "/bin/sgid"));
                     EXPECT_EQ(0755, tavotest::FileMode(std::string(kTarget) + "/bin/both"));
                 }});
    // Tar writes the mode of a directory member; a sticky world-writable one must not stay.
    {
        std::vector<TarMember> m = Base({File("./bin/suid", "x\n", 04755)});
        for (auto &e : m)
            if (e.name == "package.tgz") {
                TarMember spool = Dir("./spool/");
                spool.mode = 01777;
                e.data = reltest::Gzip(reltest::TarArchive(
                    {Dir("./bin/"), File("./bin/app", "#!/bin/sh\n", 0755), spool}));
            }
        m[3].mode = 04777;  // scripts/start-stop-status
        c.push_back({"sticky world-writable directory and a setuid control script", m, true, [] {
                         EXPECT_EQ(0755, tavotest::FileMode(std::string(kTarget) + "/spool"));
                         EXPECT_EQ(0755, tavotest::FileMode(std::string(kRegistry) +
                                                            "/scripts/start-stop-status"));
                     }});
    }
    c.push_back({"character device in the payload", Base({Node("./null", '3', 1, 3)}), false, [] {
                     EXPECT_TRUE(tavotest::SyslogContains(
                         "package.tgz holds a device, FIFO or unknown member: ./null (a device)"));
                 }});
    c.push_back({"block device in the payload", Base({Node("./disk", '4', 7, 0)}), false, {}});
    c.push_back({"FIFO in the payload", Base({Node("./pipe", '6')}), false, {}});
    // tar would unpack it as a plain file.
    c.push_back({"member of an unknown kind in the payload", Base({Node("./odd", 'Z')}), false, [] {
                     EXPECT_TRUE(tavotest::SyslogContains(
                         "package.tgz holds a device, FIFO or unknown member: a member has the "
                         "unsupported type 'Z'"));
                 }});
    c.push_back({"character device in the package file",
                 Plus(Base(), {Node("null", '3', 1, 3)}),
                 false,
                 {}});
    c.push_back({"FIFO in the package file", Plus(Base(), {Node("pipe", '6')}), false, {}});
    {
        std::vector<TarMember> m = Base();
        m[3] = Symlink("scripts/start-stop-status", kSecretFile);
        m.push_back(Symlink("scripts/preinst-link", kSecretFile));
        c.push_back({"control script a link to a root-only file", m, false, {}});
    }
    {
        std::vector<TarMember> m = Base();
        m[4] = Symlink("scripts/preinst", kSecretFile);
        c.push_back({"preinst a link to a root-only file", m, false, {}});
    }
    c.push_back({"install wizard a link to a root-only file",
                 Plus(Base(), {Dir("WIZARD_UIFILES/"),
                               Symlink("WIZARD_UIFILES/install_uifile", kSecretFile)}),
                 false,
                 {}});
    c.push_back({"wizard folder a link to /etc",
                 Plus(Base(), {Symlink("WIZARD_UIFILES", "/etc")}),
                 false,
                 {}});
    c.push_back({"conf file a link to a root-only file",
                 Plus(Base(), {Dir("conf/"), Symlink("conf/resource", kSecretFile)}),
                 false,
                 {}});
    c.push_back({"conf a link to /etc", Plus(Base(), {Symlink("conf", "/etc")}), false, {}});
    c.push_back({"icon a link to a root-only file",
                 Plus(Base(), {Symlink("PACKAGE_ICON.PNG", kSecretFile)}),
                 false,
                 {}});
    c.push_back(
        {"large icon a hard link to another member",
         Plus(Base(), {File("icon-src", "png"), HardLink("PACKAGE_ICON_256.PNG", "icon-src")}),
         false,
         {}});
    c.push_back({"LICENSE a link to a root-only file",
                 Plus(Base(), {Symlink("LICENSE", kSecretFile)}),
                 false,
                 {}});
    {
        std::vector<TarMember> m = Base();
        m[1] = Symlink("package.tgz", kSecretFile);
        c.push_back({"payload archive a link to a root-only file", m, false, [] {
                         PackageManager pm;
                         EXPECT_FALSE(pm.verifyPackageTgzFile("/tmp/hostile-members.tpk", "x"));
                         EXPECT_TRUE(tavotest::SyslogContains("member package.tgz is a link"));
                     }});
    }
    c.push_back(
        {"payload folder a link to /etc", Plus(Base(), {Symlink("package", "/etc")}), false, {}});
    // A link named elsewhere leads into scripts/, and a second link is made through it.
    c.push_back({"link made in scripts/ through another link",
                 Plus(Base(), {Symlink("s", "scripts"), Symlink("s/postuninst", kSecretFile)}),
                 false,
                 {}});
    {
        // The name that tar uses comes from a header before the member.
        std::string record = " path=scripts/postinst\n";
        record = std::to_string(record.size() + 2) + record;
        TarMember pax;
        pax.name = "PaxHeaders/innocent";
        pax.type = 'x';
        pax.data = record;
        TarMember gnu;
        gnu.name = "././@LongLink";
        gnu.type = 'L';
        gnu.data = std::string("conf/") + std::string(120, 'c') + std::string(1, '\0');
        // The package's own scripts/postinst comes first: the second one is refused as such.
        c.push_back({"link in scripts/ named by a pax header",
                     Plus(Base(), {pax, Symlink("innocent", kSecretFile)}), false, [] {
                         // Refused from its header, before anything was extracted.
                         EXPECT_TRUE(tavotest::SyslogContains(
                             "the archive holds \"scripts/postinst\" twice"));
                     }});
        std::string license = " path=LICENSE\n";
        license = std::to_string(license.size() + 2) + license;
        TarMember paxLicense = pax;
        paxLicense.data = license;
        c.push_back({"link as LICENSE named by a pax header",
                     Plus(Base(), {paxLicense, Symlink("innocent", kSecretFile)}), false,
                     [] { EXPECT_TRUE(tavotest::SyslogContains("member LICENSE is a link")); }});
        c.push_back({"link in conf/ named by a GNU long name",
                     Plus(Base(), {Dir("conf/"), gnu, Symlink("innocent", kSecretFile)}), false,
                     [] {
                         EXPECT_TRUE(tavotest::SyslogContains(
                             "member conf/" + std::string(120, 'c') + " is a link"));
                     }});
    }
    {
        // Its wizard script would leave a mark as whichever user ran it.
        const char *marks = "/tmp/hostile-marks";
        std::vector<TarMember> m = Plus(
            Base(),
            {Dir("WIZARD_UIFILES/"),
             File("WIZARD_UIFILES/install_uifile.sh",
                  std::string("#!/bin/sh\ntouch ") + marks +
                      "/ran-as-$(id -u)\nprintf '[{\"items\":[]}]' > \"$TAVOPKG_TEMP_LOGFILE\"\n",
                  0755)});
        Case k{
            "wizard script of a file whose signature the trust level refuses", m, false,
            [marks] { EXPECT_EQ("", tavotest::Sh(std::string("ls ") + marks).out) << "it ran"; }};
        k.prepare = [marks] {
            tavotest::MakeDirs(marks);
            tavotest::Sh(std::string("chmod 0777 ") + marks);
            tavotest::AppendFile("/etc/tavoinfo.conf", "pkg_source_trust_level=\"0\"\n");
            tavotest::SetKnob("codesign/verify-status", "2\n");  // unknown publisher
        };
        k.code = PKG_ERR_CODESIGN_2;
        c.push_back(k);
    }
    return c;
}

}  // namespace

TEST(HostileMembers, OwnersModesAndLinksFromTheFileSystem) {
    tavotest::WriteFile(kSecretFile, kSecret, 0640);
    for (const Case &c : Cases()) {
        SCOPED_TRACE(c.label);
        if (c.prepare) c.prepare();
        const std::string file = "/tmp/hostile-members.tpk";
        tavotest::WriteFile(file, reltest::TarArchive(c.members));

        // A query reads the file as root, as "tavopkg info FILE" does.
        {
            PackageManager pm;
            PackageInfo info;
            pm.queryPackageFileInfo(file, info, PKG_INSTALL);
            EXPECT_EQ(std::string::npos, toString(info.wizardUI).find("TOPSECRET"));
            EXPECT_EQ(std::string::npos, info.license.find("TOPSECRET"));
        }
        PackageManager pm;
        const bool ok = pm.install(nullptr, file, "/volume1", false, nullptr, nullptr, true);
        const int code = pm.getResult();
        if (c.installs) {
            ASSERT_TRUE(ok) << code;
            // The content is the package's, whatever happened to owners and modes.
            EXPECT_EQ("#!/bin/sh\n", tavotest::ReadFile(std::string(kTarget) + "/bin/app"));
            EXPECT_EQ(0u, tavotest::ReadFile(std::string(kRegistry) + "/INFO").find("package="));
            ExpectRootOwnedAndTame(kTarget);
            ExpectRootOwnedAndTame(kRegistry);
        } else {
            EXPECT_FALSE(ok);
            if (c.code)
                EXPECT_EQ(c.code, code);
            else
                EXPECT_TRUE(code == PKG_ERR_BROKEN || code == PKG_ERR_BAD_INFO) << code;
            EXPECT_FALSE(tavotest::Exists(std::string(kRegistry) + "/INFO"));
            EXPECT_FALSE(tavotest::Exists(kTarget));
            // A payload refused for a member's kind says why in the failure, not only in the
            // system log.
            if (std::string(c.label).find("in the payload") != std::string::npos) {
                EXPECT_EQ(0u, pm.getMapParam("reason").find(
                                  "package.tgz holds a device, FIFO or unknown member: "))
                    << pm.getMapParam("reason");
            }
        }
        ExpectNoSpecialFiles("/volume1");
        ExpectNoSpecialFiles("/var/packages");
        if (c.check) c.check();

        // The root-only file is as it was, and nothing the package left shows its content.
        EXPECT_EQ(0640, tavotest::FileMode(kSecretFile));
        EXPECT_EQ(kSecret, tavotest::ReadFile(kSecretFile));
        EXPECT_EQ("", tavotest::Sh("grep -rl TOPSECRET /var/packages /volume1 2>/dev/null").out);
        EXPECT_EQ("", tavotest::Sh("grep -rlF \"$(base64 -w0 " + std::string(kSecretFile) +
                                   " | cut -c1-24)\" /var/packages 2>/dev/null")
                          .out)
            << "base64 of the secret in the registry";

        if (ok) {
            PackageManager rm;
            EXPECT_TRUE(rm.uninstall(kName, nullptr, nullptr, PKG_UNINSTALL, true, nullptr))
                << rm.getResult();
        }
        tavotest::RemoveAll(kTarget);
        tavotest::RemoveAll(kRegistry);
    }
}

// Each archive's "./" member sets the mode of the directory it is unpacked into: the payload is
// unpacked below a directory that stays root's own (0700), so no other user reaches what is there
// meanwhile. (Devices never get that far: the verdict refuses them from the payload's headers.)
TEST(HostileMembers, PayloadIsUnpackedOutOfOtherUsersReach) {
    TarMember open = reltest::Dir("./");
    open.mode = 0777;
    std::vector<TarMember> m = reltest::PackageMembers(kName, "1.0-0001", {});
    for (auto &e : m)
        if (e.name == "package.tgz")
            e.data = reltest::Gzip(reltest::TarArchive(
                {open, reltest::Dir("./bin/"), reltest::File("./bin/app", "#!/bin/sh\n", 0755)}));
    m.insert(m.begin(), open);
    const std::string file = "/tmp/hostile-open.tpk";
    tavotest::WriteFile(file, reltest::TarArchive(m));

    // At the payload's tar: the modes and owners of the directories above where it unpacks.
    const char kSeen[] = "/tmp/payload-parents";
    reltest::WrapCommands();
    tavotest::WriteFile(
        reltest::kHook,
        std::string("case \"$*\" in *-vv*)\n"
                    "  p=; for a in \"$@\"; do [ \"$p\" = -C ] && d=$a; p=$a; done\n"
                    "  while [ \"$d\" != /volume1 ] && [ \"$d\" != / ]; do\n"
                    "    d=$(dirname \"$d\"); stat -c '%a %U %n' \"$d\" >> ") +
            kSeen + "\n  done ;;\nesac\n");
    PackageManager pm;
    EXPECT_TRUE(pm.install(nullptr, file, "/volume1", false, nullptr, nullptr, true))
        << pm.getResult();
    unlink(reltest::kHook);

    const std::vector<std::string> seen = tavotest::ReadLines(kSeen);
    ASSERT_FALSE(seen.empty()) << "the payload was not unpacked";
    bool closed = false;
    for (const std::string &line : seen) closed = closed || line.compare(0, 9, "700 root ") == 0;
    EXPECT_TRUE(closed) << tavotest::ReadFile(kSeen);
    ExpectRootOwnedAndTame(kTarget);
}

// The directory the payload becomes is the package's too: limited to 0755 like what it holds,
// whatever the payload's "./" member asks and whatever the caller's umask lets through.
TEST(HostileMembers, TopOfThePayloadIsLimitedToo) {
    TarMember open = reltest::Dir("./");
    open.mode = 07777;
    const struct {
        const char *label;
        std::vector<TarMember> top;
    } cases[] = {{"a ./ member writable by all, setuid and sticky", {open}}, {"no ./ member", {}}};
    const mode_t old = umask(0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<TarMember> inner = c.top;
        inner.push_back(reltest::Dir("./bin/"));
        inner.push_back(reltest::File("./bin/app", "#!/bin/sh\n", 0755));
        std::vector<TarMember> m = reltest::PackageMembers(kName, "1.0-0001", {});
        for (auto &e : m)
            if (e.name == "package.tgz") e.data = reltest::Gzip(reltest::TarArchive(inner));
        const std::string file = "/tmp/hostile-top.tpk";
        tavotest::WriteFile(file, reltest::TarArchive(m));
        PackageManager pm;
        ASSERT_TRUE(pm.install(nullptr, file, "/volume1", false, nullptr, nullptr, true))
            << pm.getResult();
        EXPECT_EQ(0755, tavotest::FileMode(kTarget));
        ExpectRootOwnedAndTame(kTarget);
        PackageManager rm;
        EXPECT_TRUE(rm.uninstall(kName, nullptr, nullptr, PKG_UNINSTALL, true, nullptr));
        tavotest::RemoveAll(kTarget);
    }
    umask(old);
}
