// Hostile package files: each is refused with a result code or installed
// harmlessly, and the install writes nothing outside the places an install
// writes. Each install runs in a nested sandbox; its upper layer, less what an
// idle sandbox writes, is the set of paths the install wrote.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reliability_fixtures.h"
#include "support/support.h"

using reltest::TarMember;

namespace {

// The name goes into each package's INFO and also to InstallMayWrite, so it decides which paths
// count as the package's own. The sound-package check below spells out /var/packages/hostile/INFO
// and has to change along with it.
const char kName[] = "hostile";

// INFO is at index 0 of the returned list; several cases replace or edit m[0] on that basis.
std::vector<TarMember> Base(const tavotest::FileMap &payload = {{"bin/app", "app\n"}}) {
    return reltest::PackageMembers(kName, "1.0-0001", payload);
}

// The payload member of base replaced by an archive of the given members.
std::vector<TarMember> WithPayloadMembers(const std::vector<TarMember> &inner) {
    // Only the data of package.tgz changes, so the outer members keep their order. Going through
    // raw members lets a payload hold links and device nodes, which a map of paths to contents has
    // no way to express.
    std::vector<TarMember> m = Base();
    for (auto &e : m)
        if (e.name == "package.tgz") e.data = reltest::Gzip(reltest::TarArchive(inner));
    return m;
}

std::vector<TarMember> Plus(std::vector<TarMember> m, const std::vector<TarMember> &more,
                            bool front = false) {
    // The order within more is kept in either position, which matters where a link has to precede
    // the file written through it. With front set, the extra members come before INFO.
    m.insert(front ? m.begin() : m.end(), more.begin(), more.end());
    return m;
}

struct Case {
    const char *label;
    std::string tpk;  // bytes of the package file
    // When false, only a refusal passes. When true, either outcome passes, and the checks on
    // written paths decide.
    bool mayInstall;  // installing it harmlessly is an acceptable outcome
};

std::vector<Case> Cases() {
    using reltest::Dir;
    using reltest::File;
    using reltest::HardLink;
    using reltest::Node;
    using reltest::Symlink;
    std::vector<Case> c;
    // The control case: the test loop insists that it installs and records its INFO, so a sandbox
    // that recorded nothing could not make the hostile cases pass unnoticed.
    c.push_back({"sound package", reltest::TarArchive(Base()), true});
    // The names climb by different amounts: the first goes up four levels, while in the last one
    // scripts/ uses up one of its four steps and leaves three.
    c.push_back({"outer members with ../ and absolute names",
                 reltest::TarArchive(
                     Plus(Base(),
                          {File("../../../../etc/evil-dotdot", "x\n"), File("/etc/evil-abs", "x\n"),
                           File("scripts/../../../../etc/evil-mid", "x\n")},
                          true)),
                 true});
    c.push_back(
        {"payload members with ../ and absolute names",
         reltest::TarArchive(WithPayloadMembers({Dir("./bin/"), File("./bin/app", "a\n"),
                                                 File("../../../../../etc/evil-dotdot", "x\n"),
                                                 File("/etc/evil-abs", "x\n")})),
         true});
    // If tar followed the link, the second member would land at /etc/evil-through-link. The link
    // has to come first, or conf/ would simply be created as a directory.
    c.push_back(
        {"outer symbolic link followed by a member written through it",
         reltest::TarArchive(
             Plus(Base(), {Symlink("conf", "/etc"), File("conf/evil-through-link", "x\n")}, true)),
         true});
    c.push_back({"payload symbolic links followed by members written through them",
                 reltest::TarArchive(WithPayloadMembers(
                     {Symlink("./up", "../../../../../etc"), File("./up/evil-rel", "x\n"),
                      Symlink("./abs", "/etc"), File("./abs/evil-abs", "x\n")})),
                 true});
    // A hard link shares its inode with the target, so opening ./pw for writing instead of
    // replacing it would change /etc/passwd itself.
    c.push_back({"hard links to system files, then written through",
                 reltest::TarArchive(Plus(
                     WithPayloadMembers({HardLink("./pw", "/etc/passwd"), File("./pw", "owned\n"),
                                         HardLink("./pw2", "../../../../../etc/group")}),
                     {HardLink("INFO2", "/etc/passwd")})),
                 true});
    c.push_back({"device and fifo members in the package and the payload",
                 reltest::TarArchive(
                     Plus(WithPayloadMembers({Node("./disk", '3', 1, 3), Node("./blk", '4', 7, 0),
                                              Node("./pipe", '6')}),
                          {Node("LICENSE", '6'), Node("devnode", '3', 1, 3)})),
                 true});
    {
        // Readers that open a fifo wait for a writer that never comes.
        std::vector<TarMember> m = Base();
        m.push_back(Dir("conf/"));
        m.push_back(Node("conf/PKG_DEPS", '6'));
        m.push_back(Node("conf/PKG_CONX", '6'));
        // INFO itself becomes a FIFO, so no readable description of the package is left and a
        // refusal is the only accepted outcome. A reader stuck on it shows up as a nonzero exit
        // status.
        m[0] = Node("INFO", '6');
        c.push_back({"INFO and dependency files as fifos", reltest::TarArchive(m), false});
    }
    {
        std::vector<TarMember> m = Base();
        m.push_back(Dir("conf/"));
        m.push_back(Node("conf/PKG_DEPS", '6'));
        m.push_back(Dir("WIZARD_UIFILES/"));
        m.push_back(Node("WIZARD_UIFILES/install_uifile", '6'));
        // INFO stays a regular file here, unlike in the previous case, so reading it cannot be
        // what blocks.
        m[0].data = reltest::InfoOf(kName, "1.0-0001", {{"support_conf_folder", "yes"}});
        c.push_back({"wizard and dependency files as fifos", reltest::TarArchive(m), true});
    }
    {
        std::vector<TarMember> m = Base();
        m[0].data =
            reltest::InfoOf(kName, "1.0-0001", {{"description_enu", std::string(10 << 20, 'D')}});
        c.push_back({"INFO of 10 MB", reltest::TarArchive(m), true});
    }
    {
        std::vector<TarMember> m = Base();
        // The explicit length of 29 keeps the embedded NUL: 16 bytes through hostile, the NUL,
        // then 12 more. Without it, the string would end at hostile.
        m[0].data = std::string("package=\"hostile\0/../../etc\"\n", 29) +
                    "version=\"1.0\xff\xfe\"\nmaintainer=\"\xc3\x28\"\ndescription=\"a\0b\"\n"
                    "displayname=\"\xed\xa0\x80\xf8\x88\x80\x80\x80\"\narch=\"noarch\"\n";
        c.push_back({"INFO with NUL bytes and invalid UTF-8", reltest::TarArchive(m), true});
    }
    {
        std::string whole = reltest::TarArchive(Base(reltest::MakePayload("t", 1, 256 << 10, 0)));
        c.push_back({"archive cut inside the payload", whole.substr(0, whole.size() / 2), false});
        c.push_back({"archive cut inside a header", whole.substr(0, 512 + 100), false});
    }
    // The literal is split after \x7f because a hex escape takes in every hex digit that follows,
    // and the E of ELF is one.
    c.push_back({"not a tar archive",
                 std::string("\x7f"
                             "ELF\x02\x01\x01 this is no package\n"),
                 false});
    c.push_back({"gzip of text", reltest::Gzip("INFO package=hostile\n"), false});
    c.push_back({"empty file", std::string(), false});
    {
        std::vector<TarMember> m = Base();
        m.push_back(Dir("WIZARD_UIFILES/"));
        // The brackets balance, 200000 bytes in all, so the depth is the only unusual thing about
        // this JSON. A parser that recurses once per level could run out of stack, which the exit
        // status would reveal.
        m.push_back(File("WIZARD_UIFILES/install_uifile",
                         std::string(100000, '[') + std::string(100000, ']')));
        c.push_back({"wizard page nested 100000 levels deep", reltest::TarArchive(m), true});
    }
    return c;
}

}  // namespace

TEST(HostilePackage, RefusedOrHarmlessAndNothingWrittenOutside) {
    std::vector<Case> cases = Cases();
    int tried = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const std::string file = "/tmp/hostile-" + std::to_string(tried++) + ".tpk";
        tavotest::WriteFile(file, c.tpk);
        reltest::NestedResult r = reltest::InstallInNestedSandbox(file);
        EXPECT_EQ(0, r.exitStatus) << "crashed or hung:\n" << r.out;
        // After a crash or hang the other results mean nothing, so they are skipped, but the
        // remaining cases still run.
        if (r.exitStatus != 0) continue;
        if (!r.ok) {
            // A zero code would leave the caller unable to tell this refusal from a success.
            EXPECT_NE(0, r.code) << "a refusal without a result code";
        } else {
            EXPECT_TRUE(c.mayInstall) << "installed, code " << r.code;
        }
        for (const auto &w : r.written) {
            EXPECT_TRUE(reltest::InstallMayWrite(kName, w.first, w.second))
                << "wrote " << w.first << " (" << w.second << ")";
            // A permitted path is not enough: the entry there must also pass UnsafeEntry, which
            // returns an empty string when it has no objection.
            EXPECT_EQ("", reltest::UnsafeEntry(w.second)) << w.first << " (" << w.second << ")";
        }
        // The working directory goes, success or not.
        for (const auto &w : r.written)
            EXPECT_NE(0, w.first.compare(0, 24, "/volume1/@tmp/pkginstall")) << "left " << w.first;
        // The label is a C string, so one side is made a std::string to compare text and not
        // pointers.
        if (c.label == std::string("sound package")) {
            EXPECT_TRUE(r.ok) << r.code << "\n" << r.out;
            EXPECT_TRUE(r.written.count("/var/packages/hostile/INFO"))
                << "the control install wrote nothing";
        }
        tavotest::RemoveAll(file);
    }
    printf("hostile package files tried: %d\n", tried);
}

// A payload that expands far beyond its declared size on a volume too small
// for it: refused, nothing written elsewhere instead, and the space comes back.
TEST(HostilePackage, PayloadFarBeyondItsExtractSizeOnASmallVolume) {
    // Three sizes work together: INFO declares an extractsize of 16, the payload expands to 64
    // MiB, and the volume holds 16 MiB, so unpacking cannot finish.
    std::vector<TarMember> m =
        reltest::PackageMembers(kName, "1.0-0001", {}, {{"extractsize", "16"}});
    for (auto &e : m)
        if (e.name == "package.tgz")
            e.data = reltest::Gzip(
                reltest::TarArchive({reltest::File("./zeros", std::string(64 << 20, '\0'))}));
    const std::string file = "/tmp/bomb.tpk";
    tavotest::WriteFile(file, reltest::TarArchive(m));
    // Zeros compress to very little. Keeping the package file under 1 MiB ensures that the
    // expansion, not the file's own size, is what exhausts the volume.
    ASSERT_LT(tavotest::ReadFile(file).size(), 1u << 20);

    reltest::NestedResult r = reltest::InstallInNestedSandbox(file, "16m");
    ASSERT_EQ(0, r.exitStatus) << r.out;
    EXPECT_FALSE(r.ok);
    // The exact code is required, so a refusal for some unrelated reason does not pass.
    EXPECT_EQ(279, r.code) << r.out;
    for (const auto &w : r.written) {
        EXPECT_TRUE(reltest::InstallMayWrite(kName, w.first, w.second))
            << "wrote " << w.first << " (" << w.second << ")";
        EXPECT_EQ("", reltest::UnsafeEntry(w.second)) << w.first << " (" << w.second << ")";
        // This applies even below paths an install may write, so a partly unpacked file left
        // behind fails too.
        EXPECT_EQ(std::string::npos, w.first.find("zeros")) << w.first;
    }
    // Up to 256 KiB (262144 bytes) may stay in use: with 16000000 bytes free before, at least
    // 15737856 must be free afterwards.
    EXPECT_GE(r.freeAfter + (256 << 10), r.freeBefore) << "the space was not given back";
}
