// Registry paths, volume checks, temporary directories and mkdir -p.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <tavoplatform/error.h>
#include <unistd.h>

#include <functional>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "registry_fixtures.h"
#include "tavopkg/info_file.h"
#include "tavopkg/registry_paths.h"

using namespace TAVOPackageTool;

namespace {

// All bits set, passed where a test gives no owner, group or mode. As a mode it selects the
// default, which the umask then trims; as an owner it matches the value chown takes as leave
// unchanged.
const uint32_t kNone = static_cast<uint32_t>(-1);

// One call of PMSMkdirP with the state set up before it and the state expected after it. The
// replace flag decides whether a regular file standing in the way gives way to a directory or
// makes the call fail.
struct MkdirCase {
    const char *label;
    const char *existingFile;  // made as a regular file first, or nullptr
    const char *path;
    int replace;
    int ret;
    int err;              // platform error after a failure
    const char *madeDir;  // a directory that must exist afterwards, or nullptr
    // Counted from the start of path: in "/t3/a/b" the value 5 is the slash after "/t3/a", the
    // component that could not become a directory. On success it is the end of the last name, so
    // "/t1/a/b/" gives 7, its trailing slash.
    int stopAt;           // offset in path where *stop points
};

// The rows that create something each work under their own root, /t1 to /t5, so a file or
// directory left by one cannot change the outcome of another.
TEST(MkdirPTest, Table) {
    const MkdirCase cases[] = {
        {"trailing slash", nullptr, "/t1/a/b/", 1, 0, 0, "/t1/a/b", 7},
        {"parent is a file, replaced", "/t2/a", "/t2/a/b", 1, 0, 0, "/t2/a/b", 7},
        {"parent is a file, kept", "/t3/a", "/t3/a/b", 0, -1, 0xA100, nullptr, 5},
        {"last is a file, kept", "/t4/a", "/t4/a", 0, -1, 0x0800, nullptr, 5},
        {"last is a file, replaced", "/t5/a", "/t5/a", 1, 0, 0, "/t5/a", 5},
        {"existing directory", nullptr, "/tmp", 0, 0, 0, "/tmp", 4},
    };
    for (const MkdirCase &c : cases) {
        if (c.existingFile) tavotest::WriteFile(c.existingFile, "x");
        // Clears the platform error left by an earlier row; otherwise the code read after a
        // failure might not come from this call.
        TLIBCErrSetEx(0, "", 0);
        char *stop = nullptr;
        EXPECT_EQ(PMSMkdirP(c.path, &stop, c.replace, kNone, kNone, 0755), c.ret) << c.label;
        if (c.ret != 0) {
            EXPECT_EQ(TLIBCErrGet(), c.err) << c.label;
        }
        if (c.madeDir) {
            EXPECT_TRUE(tavotest::IsDir(c.madeDir)) << c.label;
        }
        // A refused replacement must leave the file as it was, so its content is read back and not
        // just its presence.
        if (c.existingFile && !c.replace) {
            EXPECT_EQ(tavotest::ReadFile(c.existingFile), "x") << c.label;
        }
        // The subtraction has meaning because stop points into the very string passed as the path,
        // not into a copy. A change that worked on a copy and returned a pointer into it would
        // break this.
        EXPECT_EQ(stop - c.path, c.stopAt) << c.label;
    }
}

// A null path and an empty one fail alike, with -1 and the same platform error. The stop pointer
// is null here too, so callers that do not need the position may leave it out.
TEST(MkdirPTest, BadArguments) {
    EXPECT_EQ(PMSMkdirP(nullptr, nullptr, 1, kNone, kNone, 0755), -1);
    EXPECT_EQ(TLIBCErrGet(), 0x0D00);
    // Without this reset the second check of 0x0D00 could be met by the error of the null-path
    // call.
    TLIBCErrSetEx(0, "", 0);
    EXPECT_EQ(PMSMkdirP("", nullptr, 1, kNone, kNone, 0755), -1);
    EXPECT_EQ(TLIBCErrGet(), 0x0D00);
    // The message comes from the empty path, whose first character is the terminator, hence the 0
    // in brackets. It is matched character for character, so changing the logged text breaks this
    // test.
    EXPECT_TRUE(tavotest::SyslogContains("Invaild Argument (0 != *szPath)=[0]"));
}

// With umask 027 a plain mkdir asked for 0777 would make 0750. A mode given by the caller has to
// arrive whole, so /m2/a is 0777, while kNone leaves the mask in force: 0777 without 027 is 0750
// for /m3/a.
TEST(MkdirPTest, GivenModeIgnoresUmaskDefaultModeHonoursIt) {
    const mode_t old = umask(027);
    EXPECT_EQ(PMSMkdirP("/m1/a", nullptr, 1, kNone, kNone, 0700), 0);
    EXPECT_EQ(PMSMkdirP("/m2/a", nullptr, 1, kNone, kNone, 0777), 0);
    EXPECT_EQ(PMSMkdirP("/m3/a", nullptr, 1, kNone, kNone, kNone), 0);
    // umask returns the mask it replaces, so this one call checks that PMSMkdirP left 027 in place
    // and also gives the process its own mask back.
    EXPECT_EQ(umask(old), 027);  // restored
    // The parent made on the way gets the given mode as well, not just the last directory.
    EXPECT_EQ(tavotest::FileMode("/m1"), 0700);
    EXPECT_EQ(tavotest::FileMode("/m1/a"), 0700);
    EXPECT_EQ(tavotest::FileMode("/m2/a"), 0777);
    EXPECT_EQ(tavotest::FileMode("/m3/a"), 0750);
}

// Giving a directory to another user takes privilege, so this test has to run as root. The parent
// exists beforehand and must keep its owner, the user the test runs as, although the same call
// passes 1234 and 5678.
TEST(MkdirPTest, OwnerIsGivenToNewDirectoriesOnly) {
    tavotest::MakeDirs("/o1", 0755);
    EXPECT_EQ(PMSMkdirP("/o1/a", nullptr, 1, 1234, 5678, 0755), 0);
    struct stat st;
    ASSERT_EQ(stat("/o1/a", &st), 0);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
    ASSERT_EQ(stat("/o1", &st), 0);
    EXPECT_EQ(st.st_uid, geteuid());
}

// Three registrations cover the ways a target can look: one that exists on a volume, one whose
// link leads to a directory that is not there, and one that lies outside the volumes. The name
// "absent" has no registration at all.
TEST(RegistryPathTest, PackageChecksAndTargets) {
    tavotest::PackageDir sound = regtest::package("sound");
    sound.scripts["start-stop-status"] = "exit 0";
    sound.enabled = true;
    tavotest::MakePackageDir(sound);
    tavotest::PackageDir dangling = regtest::package("dangling");
    dangling.target = "/volume1/@appstore/none";
    // Leaves the link in the registry pointing at nothing, which is what makes PMSCheckPackage
    // refuse this package and PMSGetPackageTarget answer with an empty string.
    dangling.makeTarget = false;
    tavotest::MakePackageDir(dangling);
    tavotest::PackageDir system = regtest::package("system");
    system.target = "/usr/local/packages/system";
    tavotest::MakePackageDir(system);

    EXPECT_TRUE(PMSCheckPackage("sound"));
    EXPECT_FALSE(PMSCheckPackage("dangling"));
    EXPECT_FALSE(PMSCheckPackage("absent"));
    EXPECT_EQ(PMSGetPackageTarget("sound"), "/volume1/@appstore/sound");
    EXPECT_EQ(PMSGetPackageTarget("dangling"), "");
    // PMSReadLink gives the text of the link whether or not its target exists, unlike
    // PMSGetPackageTarget just above. For a path that is not a link, such as INFO, it gives an
    // empty string.
    EXPECT_EQ(PMSReadLink("/var/packages/dangling/target"), "/volume1/@appstore/none");
    EXPECT_EQ(PMSReadLink("/var/packages/sound/INFO"), "");

    EXPECT_TRUE(PMSCheckIsExec("/var/packages/sound/scripts/start-stop-status"));
    EXPECT_FALSE(PMSCheckIsExec("/var/packages/sound/INFO"));
    // Takes the package's registry directory, not its name, and answers false for null.
    EXPECT_TRUE(PMSCheckEnabledFile("/var/packages/sound"));
    EXPECT_FALSE(PMSCheckEnabledFile("/var/packages/system"));
    EXPECT_FALSE(PMSCheckEnabledFile(nullptr));

    std::string vol;
    EXPECT_TRUE(PMSGetPackageVol("sound", vol));
    EXPECT_EQ(vol, "/volume1");
    EXPECT_TRUE(PMSGetPackageVol("system", vol));
    // A target on a volume yields the volume, so /volume1/@appstore/sound gives /volume1. For a
    // target elsewhere the answer is the directory that holds it: /usr/local/packages/system gives
    // /usr/local/packages.
    EXPECT_EQ(vol, "/usr/local/packages");
    EXPECT_FALSE(PMSGetPackageVol("absent", vol));
    EXPECT_FALSE(PMSGetPackageVol("", vol));
    EXPECT_TRUE(
        tavotest::SyslogContains("Failed to resovle package target /var/packages/absent/target"));
}

// A refusal carries a platform error that tells the cases apart: 0x2900 for too little space,
// 0x8400 for an unusable volume and 0x0600 for one that does not exist. Callers can tell them
// apart by that code alone, since the function itself just answers false.
TEST(VolumeStatusTest, UsableFullAndGoneVolumes) {
    tavotest::MakeDirs("/volume2");
    tavotest::SetKnob("volumes/volume2/free", "1000");
    tavotest::MakeDirs("/volume3");
    tavotest::SetKnob("volumes/volume3/unusable");

    EXPECT_TRUE(PMSCheckVolStatus("/volume1", 1));
    // The limit is inclusive: with 1000 free a request for 1000 passes and one for 1001 fails.
    EXPECT_TRUE(PMSCheckVolStatus("/volume2", 1000));
    TLIBCErrSetEx(0, "", 0);
    EXPECT_FALSE(PMSCheckVolStatus("/volume2", 1001));
    EXPECT_EQ(TLIBCErrGet(), 0x2900);
    EXPECT_FALSE(PMSCheckVolStatus("/volume3", 1));
    EXPECT_EQ(TLIBCErrGet(), 0x8400);
    EXPECT_FALSE(PMSCheckVolStatus("/volume9", 1));
    EXPECT_EQ(TLIBCErrGet(), 0x0600);
    // A missing volume is reported through the return value and the error code, without this line
    // in the log.
    EXPECT_FALSE(tavotest::SyslogContains("Failed to get volume info /volume9"));
    EXPECT_FALSE(PMSCheckVolStatus(nullptr, 1));
}

TEST(DefaultVolumeTest, SaveAndRead) {
    std::string vol;
    EXPECT_FALSE(PMSGetPackageDefVol(vol));
    ASSERT_TRUE(PMSSavePackageDefVolPath("/volume1"));
    EXPECT_TRUE(PMSGetPackageDefVol(vol));
    EXPECT_EQ(vol, "/volume1");

    // Not a volume: the default is cleared.
    ASSERT_TRUE(PMSSavePackageDefVolPath("/usr/local"));
    // Clearing stores an empty value and keeps the key; at() would throw if the key had been
    // removed.
    EXPECT_EQ(tavotest::ReadKeyValueFile("/etc/tavoinfo.conf").at("pkg_def_intall_vol"), "");
    EXPECT_FALSE(PMSGetPackageDefVol(vol));

    // A volume that does not exist makes the save fail, whereas /usr/local above succeeded and
    // cleared the default.
    EXPECT_FALSE(PMSSavePackageDefVolPath("/volume7"));
    EXPECT_FALSE(PMSSavePackageDefVolPath(nullptr));

    // A stored volume that is gone is reported empty.
    tavotest::WriteFile("/etc/tavoinfo.conf", "pkg_def_intall_vol=\"/volume7\"\n");
    // Filled beforehand so that the empty string afterwards proves the function overwrites its
    // output even when it answers false.
    vol = "x";
    EXPECT_FALSE(PMSGetPackageDefVol(vol));
    EXPECT_EQ(vol, "");
}

// The second argument is an upper limit in bytes and 0 means no limit. For the 100-byte file, 10
// reads ten bytes, while 0 and 1000 both read all 100. The size is the number of bytes read and
// may be left out by passing null.
TEST(ReadFileTest, LimitAndWholeFile) {
    const std::string text(100, 'z');
    tavotest::WriteFile("/tmp/f", text);
    std::string out;
    uint64_t size = 0;
    ASSERT_TRUE(PMReadFile("/tmp/f", 10, out, &size));
    EXPECT_EQ(out, std::string(10, 'z'));
    EXPECT_EQ(size, 10u);
    ASSERT_TRUE(PMReadFile("/tmp/f", 0, out, nullptr));
    EXPECT_EQ(out, text);
    ASSERT_TRUE(PMReadFile("/tmp/f", 1000, out, &size));
    EXPECT_EQ(size, 100u);
    EXPECT_FALSE(PMReadFile("/tmp/missing", 0, out, nullptr));
    EXPECT_FALSE(PMReadFile(nullptr, 0, out, nullptr));
}

TEST(TempDirTest, VolumeFirstThenSystem) {
    std::string dir;
    ASSERT_TRUE(PMSGetTmpDir(0, dir));
    EXPECT_EQ(dir, "/volume1/@tmp");
    EXPECT_TRUE(tavotest::IsDir(dir));

    tavotest::MakeDirs("/volume2");
    // The extra path chooses the volume: /volume2/share lies on /volume2, so the directory is made
    // there and not on /volume1.
    ASSERT_TRUE(PMSGetTmpDir(0, "/volume2/share", dir));
    EXPECT_EQ(dir, "/volume2/@tmp");

    tavotest::SetKnob("volumes/volume1/unusable");
    tavotest::SetKnob("volumes/volume2/unusable");
    // With no usable volume this function fails and empties dir; it does not turn to the system
    // directories itself. A caller that wants them has to ask PMSGetSystemTmpDir next.
    EXPECT_FALSE(PMSGetTmpDir(0, dir));
    EXPECT_EQ(dir, "");
    ASSERT_TRUE(PMSGetSystemTmpDir(0, dir));
    // Either answer is right, because the choice depends on how much room /tmp has on the machine
    // running the test.
    EXPECT_TRUE(dir == "/tmp/@tmp" || dir == "/var/@tmp") << dir;
}

TEST(TempDirTest, SmallTmpFallsBackToVarWithPrivateMode) {
    // A 1 MiB /tmp has less than the 10 MiB margin.
    if (mount("tmpfs", "/tmp", "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here";
    std::string dir;
    TLIBCErrSetEx(0, "", 0);
    const bool ok = PMSGetSystemTmpDir(0, dir);
    // Unmounted before the assertions, since a failing ASSERT_TRUE returns from the test and would
    // leave the tiny /tmp mounted for whatever runs next.
    umount("/tmp");
    ASSERT_TRUE(ok);
    EXPECT_EQ(dir, "/var/@tmp");
    EXPECT_EQ(tavotest::FileMode("/var/@tmp"), 0700);
}

TEST(TempDirTest, DownloadDirectoryOnTheRequestedVolume) {
    tavotest::MakeDirs("/volume2");
    std::string dir;
    ASSERT_TRUE(PMSCreateDownloadTmpDir("/volume2", "app", 0, dir));
    EXPECT_EQ(dir, "/volume2/@tmp/@tavopkg/@download/app");
    EXPECT_TRUE(tavotest::IsDir(dir));

    tavotest::SetKnob("volumes/volume2/unusable");
    // When the requested volume is unusable the call still succeeds, on another volume. Callers
    // must therefore use the returned dir and not assume it lies on the volume they named.
    ASSERT_TRUE(PMSCreateDownloadTmpDir("/volume2", "app", 0, dir));
    EXPECT_EQ(dir, "/volume1/@tmp/@tavopkg/@download/app");

    // A name that would leave the download directory is refused.
    for (const char *name : {"../../etc", "a/b", "..", ""}) {
        EXPECT_FALSE(PMSCreateDownloadTmpDir("/volume1", name, 0, dir)) << name;
    }
    // This is where "../../etc" would have led: two levels up from
    // /volume1/@tmp/@tavopkg/@download is /volume1/@tmp.
    EXPECT_FALSE(tavotest::Exists("/volume1/@tmp/etc"));
}

TEST(ListDirTest, LinkIsKeptWhenCurrentAndReplacedWhenStale) {
    std::string dir;
    ASSERT_TRUE(PMSGetListTmpDir(dir));
    EXPECT_EQ(dir, "/volume1/@tmp/pkglist.tmp/");
    EXPECT_EQ(tavotest::ReadLink("/tmp/pkglist.tmp"), dir);
    // The marker survives the next call only if the directory is reused; emptying or recreating it
    // would lose the file.
    tavotest::WriteFile(dir + "keep", "1");
    ASSERT_TRUE(PMSGetListTmpDir(dir));
    EXPECT_TRUE(tavotest::Exists(dir + "keep"));

    // An old list directory of ours is removed when the link moves.
    tavotest::MakeDirs("/tmp/@tmp/pkglist.tmp");
    // symlink fails when its path already exists, so the current link has to go before a stale one
    // can be planted.
    unlink("/tmp/pkglist.tmp");
    symlink("/tmp/@tmp/pkglist.tmp/", "/tmp/pkglist.tmp");
    ASSERT_TRUE(PMSGetListTmpDir(dir));
    EXPECT_FALSE(tavotest::Exists("/tmp/@tmp/pkglist.tmp"));
    EXPECT_EQ(tavotest::ReadLink("/tmp/pkglist.tmp"), dir);

    // A link that someone pointed elsewhere does not get that directory removed.
    tavotest::WriteFile("/srv/precious/data", "1");
    unlink("/tmp/pkglist.tmp");
    symlink("/srv/precious", "/tmp/pkglist.tmp");
    ASSERT_TRUE(PMSGetListTmpDir(dir));
    // Only the link may be replaced here. Whether the old directory is removed depends on where it
    // lies, and /srv/precious is not a list directory.
    EXPECT_TRUE(tavotest::Exists("/srv/precious/data"));
    EXPECT_EQ(tavotest::ReadLink("/tmp/pkglist.tmp"), dir);
}

// Slashes are merged at the seam and nowhere else: "/var//" and "//x" give "/var/x", while "a//b"
// keeps its own. An empty part adds no slash, so "" and "x" give the relative "x", not "/x".
TEST(JoinPathTest, ExactlyOneSlashBetweenParts) {
    const struct {
        const char *a, *b, *joined;
    } cases[] = {
        {"/var", "x", "/var/x"},  {"/var/", "x", "/var/x"},
        {"/var", "/x", "/var/x"}, {"/var//", "//x", "/var/x"},
        {"/", "x", "/x"},         {"/", "/x", "/x"},
        {"a", "b/c/", "a/b/c/"},  {"", "x", "x"},
        {"/var", "", "/var"},     {"", "", ""},
        {"a//b", "c", "a//b/c"},  {"/var/", "", "/var/"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(PMSJoinPath(c.a, c.b), c.joined) << "[" << c.a << "] + [" << c.b << "]";
    EXPECT_EQ(PMSJoinPath("/v/", "/a/", "/b"), "/v/a/b");
}

// The places made from a package name, each with the directory it lies in and the text before
// the name in its own component.
struct NamedPlace {
    const char *what;
    std::function<std::string(const std::string &)> make;
    // Written without a trailing slash, because ExpectPlacesApart adds the one between root and
    // component.
    std::string root;
    std::string prefix;
};

const std::string kCache = "/volume1/@tmp/pkglist.tmp/";

// The roots are spelled out: they are where stored registries and volumes already are.
std::vector<NamedPlace> NamedPlaces() {
    // Some makers are handed a base with a trailing slash, such as "/volume1/", and others one
    // without, so the exact comparison also catches a doubled or missing slash.
    return {
        {"registry directory", [](const std::string &n) { return PMSRegistryDir(n); },
         "/var/packages", ""},
        {"registry aside", [](const std::string &n) { return PMSRegistryAsidePath(n); },
         "/var/packages/@tavopkg", "@tavopkg-aside."},
        {"volume directory",
         [](const std::string &n) { return PMSVolumePackageDir("/volume1/", n); },
         "/volume1/@appstore", ""},
        {"target aside",
         [](const std::string &n) {
             // The aside is derived from the package's directory, not from its name:
             // /volume1/@appstore/app becomes /volume1/@appstore/@tavopkg-aside.app, in the same
             // parent.
             return PMSTargetAsidePath(PMSVolumePackageDir("/volume1", n));
         },
         "/volume1/@appstore", "@tavopkg-aside."},
        {"download directory",
         [](const std::string &n) { return PMSDownloadDir("/volume1/@tmp/", n); },
         "/volume1/@tmp/@tavopkg/@download", ""},
        {"image cache", [](const std::string &n) { return PMSImageCacheDir(kCache, "INST", n); },
         "/volume1/@tmp/pkglist.tmp/icon/INST", ""},
    };
}

// The entries of a package's registry directory, each made from the name.
std::vector<std::pair<const char *, std::function<std::string(const std::string &)>>>
RegistryEntries() {
    // The first member is both the label and the expected path below the package's registry
    // directory.
    return {
        {"INFO", [](const std::string &n) { return PMSRegistryInfoPath(n); }},
        {"scripts", [](const std::string &n) { return PMSRegistryScriptsDir(n); }},
        {"scripts/postinst",
         [](const std::string &n) { return PMSRegistryScriptPath(n, "postinst"); }},
        {"conf", [](const std::string &n) { return PMSRegistryConfDir(n); }},
        {"WIZARD_UIFILES", [](const std::string &n) { return PMSRegistryWizardDir(n); }},
        {"target", [](const std::string &n) { return PMSRegistryTargetLink(n); }},
        {"etc", [](const std::string &n) { return PMSRegistryEtcLink(n); }},
        {"enabled", [](const std::string &n) { return PMSRegistryEnabledPath(n); }},
    };
}

// Places of the library's own that lie beside the packages' places.
std::vector<std::string> OwnPlaces() {
    // The list directory ends in a slash. That does no harm because ExpectPlacesApart passes these
    // as the first argument of Within, never as the second, where the added slash would double and
    // match nothing.
    return {PMSJournalDir(), PMSRegistryListingIndexPath(), PMSVolumeTmpDir("/volume1"),
            PMSPrivateTmpDir("/volume1/@tmp"), PMSListDir("/volume1/@tmp")};
}

// Whether path is inside dir or is dir.
bool Within(const std::string &path, const std::string &dir) {
    // The slash is part of the comparison, so /volume1/@appstore/app@ is not taken to lie inside
    // /volume1/@appstore/app. A path shorter than dir compares unequal.
    return path == dir || path.compare(0, dir.size() + 1, dir + "/") == 0;
}

// Names a package may well have, and names chosen to meet the library's own places.
const char *const kNames[] = {"app",
                              "App",
                              "a",
                              "a.b",
                              "a..b",
                              ".app",
                              "app.",
                              "a b",
                              "app@",
                              "a@b",
                              "\xc3\xa4pp",
                              "INFO",
                              "target",
                              "appstore",
                              "pkglist.tmp",
                              "icon",
                              "tavopkg-aside.app"};

// Each place of a name is one component below its own directory, that component is the name (with
// its place's prefix), and no two names, nor a name and the library, share a place.
void ExpectPlacesApart(const std::vector<std::string> &names) {
    // The owner is kept beside each path so that a clash can be told from two places of the same
    // package. Names in the list must differ, as a repeated one would count as the same owner.
    std::vector<std::pair<std::string, std::string>> taken;  // place, whose
    for (const std::string &p : OwnPlaces()) taken.emplace_back(p, "the library");
    for (const std::string &name : names) {
        SCOPED_TRACE("name \"" + name + "\"");
        // Names the library refuses are passed over silently, so a caller that expects a name to
        // be checked has to assert that it is legal.
        if (!PMSIsLegalPackageName(name)) continue;
        for (const NamedPlace &place : NamedPlaces()) {
            const std::string made = place.make(name);
            EXPECT_EQ(place.root + "/" + place.prefix + name, made) << place.what;
            taken.emplace_back(made, name);
        }
        const std::string dir = PMSRegistryDir(name);
        for (const auto &entry : RegistryEntries())
            EXPECT_EQ(dir + "/" + entry.first, entry.second(name));
    }
    // A package's place may lie in one of the library's (its aside in the journal directory), but
    // never is one, nor holds one, nor meets a place of another package.
    for (const auto &a : taken) {
        // Visits the pairs in both orders, because Within tests one direction: whether b lies in
        // a.
        for (const auto &b : taken) {
            if (a.second == b.second || a.second == "the library") continue;
            EXPECT_FALSE(Within(b.first, a.first))
                << b.first << " of " << b.second << " lies in " << a.first << " of " << a.second;
        }
    }
}

// The places no name enters, where the NAS and stored state expect them.
TEST(PlacesTest, FixedPlaces) {
    const struct {
        std::string made;
        const char *expected;
    } cases[] = {
        {PMSRegistryRoot(), "/var/packages"},
        {PMSJournalDir(), "/var/packages/@tavopkg"},
        {PMSRegistryListingIndexPath(), "/var/packages/@tavopkg:listing"},
        {PMSVolumeAppStoreDir("/volume1"), "/volume1/@appstore"},
        {PMSVolumeTmpDir("/volume2"), "/volume2/@tmp"},
        {PMSSystemTmpDir(), "/tmp/@tmp"},
        {PMSRootTmpDir(), "/var/@tmp"},
        {PMSPrivateTmpDir("/volume1/@tmp"), "/volume1/@tmp/@tavopkg"},
        {PMSDownloadRootDir("/volume1/@tmp"), "/volume1/@tmp/@tavopkg/@download"},
        {PMSFallbackCacheDir(), "/tmp/@tavopkg/"},
        {PMSListLink(), "/tmp/pkglist.tmp"},
        {PMSListDir("/volume1/@tmp"), "/volume1/@tmp/pkglist.tmp/"},
        // No cache directory: nothing relative to wherever the caller stands.
        {PMSImageCacheDir("", "INST", "app"), ""},
    };
    for (const auto &c : cases) EXPECT_EQ(c.expected, c.made);
}

// The second loop is needed because ExpectPlacesApart skips illegal names; without it, a library
// that refused them all would pass.
TEST(PlacesTest, EveryNamesPlaceIsItsOwn) {
    ExpectPlacesApart(std::vector<std::string>(std::begin(kNames), std::end(kNames)));
    // Every name above is one a package may have.
    for (const char *name : kNames) EXPECT_TRUE(PMSIsLegalPackageName(name)) << name;
}

// The names of the library's and the platform's own places, and names read as options, are no
// package's.
TEST(PlacesTest, NamesOfTheSystemsPlacesAreRefused) {
    // Each would meet a place already in use or be misread. "@tavopkg" as a registry directory is
    // the journal directory, and "@tavopkg-aside.app" in @appstore is the target aside of "app".
    const char *const reserved[] = {"@tavopkg", "@tavopkg-aside.app", "@appstore",
                                    "@tmp",     "@download",          "-rf"};
    for (const char *name : reserved) EXPECT_FALSE(PMSIsLegalPackageName(name)) << name;
    std::vector<std::string> names(std::begin(kNames), std::end(kNames));
    names.insert(names.end(), std::begin(reserved), std::end(reserved));
    ExpectPlacesApart(names);
}

// A name that would climb out of its place, cut a path short or take the platform's metadata
// place is refused before any path is made of it.
TEST(PlacesTest, NamesThatLeaveTheirPlaceAreRefused) {
    // Held as std::string so that a name can contain a NUL. The explicit length 3 matters: built
    // from the bare literal, the name would end at the NUL and become the harmless "a".
    const std::string hostile[] = {"",
                                   ".",
                                   "..",
                                   "a/b",
                                   "/etc",
                                   "../etc",
                                   "app/..",
                                   std::string("a\0b", 3),
                                   "x:y",
                                   "a<b",
                                   "a>b",
                                   "a=b",
                                   "@tavometa",
                                   "@tavometa-x",
                                   std::string(492, 'a')};
    for (const std::string &name : hostile) {
        EXPECT_FALSE(PMSIsLegalPackageName(name)) << "\"" << name << "\"";
        // The reason names what is wrong; a C string ends at the NUL, so that case has none.
        if (name.find('\0') == std::string::npos) {
            EXPECT_NE(nullptr, PMSIllegalNameReason(name.c_str(), ":/<>=")) << "\"" << name << "\"";
        }
    }
    // Together with the 492-character name refused above, this fixes the longest accepted name at
    // 491.
    EXPECT_TRUE(PMSIsLegalPackageName(std::string(491, 'a')));
}

// A path counts when it lies strictly below a @tavopkg/@download directory, whichever temporary
// directory that is in. A ".." component is refused wherever it appears, even in app/.. which ends
// at the download directory itself, but dots inside a name, as in app..x, are allowed.
TEST(PlacesTest, DownloadPlacesOnly) {
    EXPECT_TRUE(PMSIsDownloadPath(PMSDownloadDir("/volume1/@tmp", "app")));
    EXPECT_TRUE(PMSIsDownloadPath("/tmp/@tmp/@tavopkg/@download/app/file.tpk"));
    EXPECT_FALSE(PMSIsDownloadPath("/volume1/@tmp/@tavopkg/@download"));
    EXPECT_FALSE(PMSIsDownloadPath("/volume1/@tmp/@tavopkg/@download/../../../etc"));
    EXPECT_FALSE(PMSIsDownloadPath("/volume1/@tmp/@tavopkg/@download/app/.."));
    EXPECT_FALSE(PMSIsDownloadPath("/volume1/@tmp/@tavopkg/@download/.."));
    EXPECT_FALSE(PMSIsDownloadPath("/volume1/@tmp/@tavopkg/@download/"));
    EXPECT_TRUE(PMSIsDownloadPath("/volume1/@tmp/@tavopkg/@download/app..x"));
    EXPECT_FALSE(PMSIsDownloadPath("/var/packages/app"));
}

}  // namespace
