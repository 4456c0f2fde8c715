// The listing's index of the registry: a listing served from it is the listing of the INFO
// files, and nothing that changed behind its back, nor a bad index, makes it lie.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "registry_fixtures.h"
#include "support/support.h"
#include "tavopkg/info_file.h"
#include "tavopkg/package_listing.h"
#include "tavopkg/package_manager.h"
#include "tavopkg/registry_paths.h"

using namespace TAVOPackageTool;

namespace {

const std::string kIndex = "/var/packages/@tavopkg:listing";

// Every field of a record, so that two listings compare whole.
std::string Describe(const PackageInfo &p) {
    std::ostringstream o;
    auto list = [&o](const std::vector<std::string> &v) {
        for (const std::string &s : v) o << s << ",";
        o << "|";
    };
    auto deps = [&o](const DepPkgVector &v) {
        for (const PackageBasicInfo &d : v) o << d.name << "/" << d.version << "/" << d.op << ",";
        o << "|";
    };
    o << p.package << "|" << p.version << "|" << p.description << "|" << p.description_enu << "|"
      << p.maintainer << "|" << p.maintainer_url << "|" << p.distributor << "|" << p.distributor_url
      << "|" << p.adminurl << "|" << p.displayname << "|" << p.license << "|" << p.lmxuidir << "|"
      << p.lmxappname << "|" << p.helpurl << "|" << p.checksum << "|" << p.package_icon << "|"
      << p.package_icon_120 << "|" << p.package_icon_256 << "|" << p.report_url << "|"
      << p.hasReportUrl << p.support_center << p.support_aaprofile << "|" << p.targetVolume << "|"
      << p.support_url << "|" << p.instuninst_restart_services << "|"
      << p.startstop_restart_services << "|" << p.install_dep_services << "|"
      << p.start_dep_services << "|" << p.adminport << "|" << p.scriptMask << "|" << p.archMask
      << "|" << p.checkport << p.startable << p.install_reboot << p.hasUninstallWizard << "|"
      << p.firmwareMajor << "." << p.firmwareMinor << "." << p.firmwareBuild << "|" << p.extractsize
      << "|" << p.support_conf_folder << p.silent_install << p.silent_upgrade << p.silent_uninstall
      << "|" << p.install_type << "|" << p.link << "|" << p.size << "|" << p.type << "|" << p.md5
      << "|" << p.wizardUI.toStyledString() << "|";
    list(p.adminprotocol);
    list(p.arch);
    list(p.model);
    deps(p.install_dep_packages);
    deps(p.install_conflict_packages);
    return o.str();
}

// The bytes this process has read through read(2) so far: a listing served from the index
// reads no INFO file.
uint64_t BytesRead() {
    std::ifstream io("/proc/self/io");
    std::string key;
    uint64_t value = 0;
    while (io >> key >> value)
        if (key == "rchar:") return value;
    ADD_FAILURE() << "no rchar in /proc/self/io";
    return 0;
}

struct Listed {
    std::vector<std::string> records;  // sorted
    std::vector<std::string> broken;   // sorted
    std::vector<std::string> shorts;   // the short listing's, sorted
    std::vector<std::string> log;      // what the listing sent to syslog
    uint64_t read = 0;                 // bytes it read
};

// The short listing alone, before any other listing writes the index anew.
std::vector<std::string> ShortsOnly(size_t &brokenCount) {
    PackageManager pm;
    std::vector<PackageListing> shorts;
    std::vector<std::string> broken;
    PMSListPackages(pm, shorts, broken);
    std::vector<std::string> out;
    for (const PackageListing &p : shorts)
        out.push_back(p.name + "|" + p.version + "|" + p.displayname + "|" + p.targetVolume + "|" +
                      (p.enabled ? "enabled" : "disabled") + "|" +
                      (p.hasTarget ? "target" : "no target"));
    std::sort(out.begin(), out.end());
    brokenCount = broken.size();
    return out;
}

// icons false: the listing without the icons.
Listed ListAll(bool icons = true) {
    Listed l;
    const size_t logged = tavotest::SyslogMessages().size();
    const uint64_t before = BytesRead();
    {
        PackageManager pm;
        std::vector<PackageInfo> out;
        if (icons)
            pm.enumPackageInfoByPath(PMSRegistryRoot().c_str(), out, l.broken, nullptr);
        else
            PMSEnumPackageInfoWithoutIcons(pm, PMSRegistryRoot().c_str(), out, l.broken, nullptr);
        for (const PackageInfo &p : out) l.records.push_back(Describe(p));
    }
    l.read = BytesRead() - before;
    {
        PackageManager pm;
        std::vector<PackageListing> shorts;
        std::vector<std::string> broken;
        PMSListPackages(pm, shorts, broken);
        for (const PackageListing &p : shorts)
            l.shorts.push_back(p.name + "|" + p.version + "|" + p.displayname + "|" +
                               p.targetVolume + "|" + (p.enabled ? "enabled" : "disabled") + "|" +
                               (p.hasTarget ? "target" : "no target"));
        std::sort(l.shorts.begin(), l.shorts.end());
        EXPECT_EQ(l.broken.size(), broken.size());
    }
    std::sort(l.records.begin(), l.records.end());
    std::sort(l.broken.begin(), l.broken.end());
    const std::vector<std::string> all = tavotest::SyslogMessages();
    l.log.assign(all.begin() + static_cast<std::ptrdiff_t>(std::min(logged, all.size())),
                 all.end());
    return l;
}

// An INFO this large is read whole only when the index does not answer for it: its icon is
// read (and only it) when a listing with the icons asks, its padding (a key no listing asks)
// never.
const size_t kIconBytes = 48 * 1024;
const size_t kPadBytes = 16 * 1024;
const size_t kInfoBytes = kIconBytes + kPadBytes;

tavotest::PackageDir Indexed(const std::string &name, tavotest::KeyValues extra = {}) {
    extra.push_back({"padding", std::string(kPadBytes, 'P')});
    extra.push_back({"package_icon", std::string(kIconBytes, 'A')});
    return regtest::package(name, std::move(extra));
}

// Until every file made so far is older than the index's margin for a change in the same tick.
void Settle() { std::this_thread::sleep_for(std::chrono::milliseconds(1300)); }

struct stat StatOf(const std::string &path) {
    struct stat st;
    memset(&st, 0, sizeof st);
    EXPECT_EQ(0, lstat(path.c_str(), &st)) << path;
    return st;
}

// Rewrites path with content of the same size and puts its times back: only ctime shows it.
void RewriteKeepingTimes(const std::string &path, const std::string &content) {
    const struct stat before = StatOf(path);
    ASSERT_EQ(static_cast<size_t>(before.st_size), content.size()) << path;
    {
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        f.write(content.data(), static_cast<std::streamsize>(content.size()));
    }
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, 0));
    const struct stat after = StatOf(path);
    ASSERT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
    ASSERT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
    ASSERT_EQ(before.st_ino, after.st_ino);
}

// The mixed registry: plain packages, localized texts, links to other volumes and none, a
// package whose INFO names another, one read through a link, conf-folder packages and broken
// INFOs, and a directory without one.
void MakeMixedRegistry() {
    tavotest::MakePackageDir(Indexed("plain"));
    tavotest::MakePackageDir(Indexed("texts", {{"displayname", "Texts"},
                                               {"displayname_ger", "Texte"},
                                               {"description_ger", "Beschreibung"},
                                               {"description_enu", "English"},
                                               {"adminport", "8080"},
                                               {"adminprotocol", "http https"},
                                               {"install_dep_packages", "plain>=1.0:other"},
                                               {"install_conflict_packages", "old<2"},
                                               {"firmware", "7.1-60000"},
                                               {"extractsize", "5000000000"},
                                               {"silent_install", "yes"},
                                               {"report_url", "http://r.invalid/"}}));
    tavotest::PackageDir v2 = Indexed("onvolume2");
    v2.target = "/volume2/@appstore/onvolume2";
    tavotest::MakePackageDir(v2);
    tavotest::PackageDir off = Indexed("offvolume");
    off.target = "/usr/local/packages/@appstore/offvolume";
    tavotest::MakePackageDir(off);
    tavotest::PackageDir unlinked = Indexed("unlinked");
    unlinked.target = "-";
    tavotest::MakePackageDir(unlinked);
    tavotest::MakePackageDir(Indexed("alias"));
    tavotest::WriteFile("/var/packages/alias/INFO",
                        tavotest::InfoText("plain", "3.0-0003", regtest::baseInfo()));
    tavotest::MakePackageDir(Indexed("viaLink"));
    tavotest::WriteFile("/var/tmp-info", tavotest::ReadFile("/var/packages/viaLink/INFO"));
    ASSERT_EQ(0, unlink("/var/packages/viaLink/INFO"));
    ASSERT_EQ(0, symlink("/var/tmp-info", "/var/packages/viaLink/INFO"));
    tavotest::PackageDir conf = Indexed("confdeps", {{"support_conf_folder", "yes"}});
    conf.files["conf/PKG_DEPS"] = "[plain]\npkg_min_ver=1.0\n";
    tavotest::MakePackageDir(conf);
    tavotest::MakePackageDir(regtest::package("nomaintainer", {{"maintainer", ""}}));
    tavotest::MakePackageDir(regtest::package("badport", {{"adminport", "70000"}}));
    tavotest::MakeDirs("/var/packages/noinfo");
}

void SetLanguage(const std::string &language) {
    tavotest::WriteKeyValueFile("/etc/tavoinfo.conf", tavotest::KeyValues{{"language", language}});
}

}  // namespace

TEST(ListingIndex, ServedListingIsTheListingOfTheInfoFiles) {
    MakeMixedRegistry();
    Settle();
    for (const char *language : {"enu", "ger", "fre"}) {
        SCOPED_TRACE(language);
        SetLanguage(language);
        // The first listing in a language reads every INFO (the index was of another language
        // or absent) and writes the index; the second is served from it.
        const Listed fromInfo = ListAll();
        ASSERT_TRUE(tavotest::Exists(kIndex));
        const struct stat written = StatOf(kIndex);
        EXPECT_EQ(0644, written.st_mode & 07777);
        EXPECT_EQ(0u, written.st_uid);
        const Listed served = ListAll();
        EXPECT_EQ(fromInfo.records, served.records);
        EXPECT_EQ(fromInfo.broken, served.broken);
        EXPECT_EQ(fromInfo.log, served.log);
        // The entry whose INFO names another package is broken under its own name.
        EXPECT_EQ((std::vector<std::string>{"alias", "badport", "nomaintainer"}), served.broken);
        EXPECT_EQ(7u, served.records.size());
        EXPECT_GE(fromInfo.read, 7 * kInfoBytes);
        // With the icons, the indexed packages' values are read from where the index says they
        // lie (the icons are most of each INFO).
        EXPECT_LE(served.read, fromInfo.read) << served.read;
        EXPECT_EQ(written.st_ino, StatOf(kIndex).st_ino) << "a listing that found it all fresh";

        // The listing without the icons is served from the same index, reading no more of the
        // indexed packages' INFO files than their values without the icons and the padding.
        const Listed bare = ListAll(false);
        EXPECT_GE(bare.read, 2 * kInfoBytes) << bare.read;
        EXPECT_LT(bare.read, 2 * kInfoBytes + kPadBytes) << bare.read;
        ASSERT_EQ(0, rename(kIndex.c_str(), "/var/index-aside"));
        {
            const ReadOnlyListingScope noIndex;
            const Listed bareFromInfo = ListAll(false);
            EXPECT_EQ(bareFromInfo.records, bare.records);
            EXPECT_EQ(bareFromInfo.broken, bare.broken);
            EXPECT_EQ(bareFromInfo.log, bare.log);
            EXPECT_NE(bareFromInfo.records, served.records) << "no icons";
        }
        ASSERT_EQ(0, rename("/var/index-aside", kIndex.c_str()));
    }

    // An index that a listing without the icons wrote serves a listing with them.
    ASSERT_EQ(0, unlink(kIndex.c_str()));
    Listed full;
    {
        const ReadOnlyListingScope noIndex;
        full = ListAll();
    }
    ListAll(false);
    const Listed servedAfterBare = ListAll();
    EXPECT_EQ(full.records, servedAfterBare.records);
    EXPECT_LE(servedAfterBare.read, full.read);

    // What the stats of an indexed package's own INFO and target link do not show: the INFO
    // read through a link, the conf files, the target link of the package an INFO names.
    std::string linked = tavotest::ReadFile("/var/tmp-info");
    const size_t at = linked.find("description=\"d\"");
    ASSERT_NE(std::string::npos, at);
    linked[at + 13] = 'L';
    RewriteKeepingTimes("/var/tmp-info", linked);
    tavotest::WriteFile("/var/packages/confdeps/conf/PKG_DEPS", "[texts]\npkg_min_ver=2.0\n");
    ASSERT_EQ(0, unlink("/var/packages/plain/target"));
    tavotest::MakeDirs("/volume2/@appstore/plain");
    ASSERT_EQ(0, symlink("/volume2/@appstore/plain", "/var/packages/plain/target"));
    const Listed changed = ListAll();
    ASSERT_EQ(0, unlink(kIndex.c_str()));
    const Listed fromInfo = ListAll();
    EXPECT_EQ(fromInfo.records, changed.records);
    EXPECT_TRUE(
        std::any_of(fromInfo.records.begin(), fromInfo.records.end(),
                    [](const std::string &r) { return r.find("|L|") != std::string::npos; }));
}

TEST(ListingIndex, ChangesBehindItsBackAreSeen) {
    const struct Case {
        const char *what;
        std::function<void()> change;
        std::function<bool(const Listed &)> seen;
    } cases[] = {
        {"same size, mtime put back",
         [] {
             std::string info = tavotest::ReadFile("/var/packages/pkg/INFO");
             const size_t at = info.find("description=\"d\"");
             ASSERT_NE(std::string::npos, at);
             info[at + 13] = 'X';
             RewriteKeepingTimes("/var/packages/pkg/INFO", info);
         },
         [](const Listed &l) { return l.records[0].find("|X|") != std::string::npos; }},
        {"replaced by a file of the same size and times",
         [] {
             std::string info = tavotest::ReadFile("/var/packages/pkg/INFO");
             const size_t at = info.find("description=\"d\"");
             info[at + 13] = 'Y';
             const struct stat before = StatOf("/var/packages/pkg/INFO");
             tavotest::WriteFile("/var/packages/pkg/INFO.new", info);
             const struct timespec times[2] = {before.st_atim, before.st_mtim};
             ASSERT_EQ(0, utimensat(AT_FDCWD, "/var/packages/pkg/INFO.new", times, 0));
             ASSERT_EQ(0, rename("/var/packages/pkg/INFO.new", "/var/packages/pkg/INFO"));
         },
         [](const Listed &l) { return l.records[0].find("|Y|") != std::string::npos; }},
        {"target link moved to another volume",
         [] {
             ASSERT_EQ(0, unlink("/var/packages/pkg/target"));
             tavotest::MakeDirs("/volume2/@appstore/pkg");
             ASSERT_EQ(0, symlink("/volume2/@appstore/pkg", "/var/packages/pkg/target"));
         },
         [](const Listed &l) { return l.records[0].find("|/volume2|") != std::string::npos; }},
        {"target link removed", [] { ASSERT_EQ(0, unlink("/var/packages/pkg/target")); },
         [](const Listed &l) { return l.records[0].find("|/volume1|") == std::string::npos; }},
        {"package removed", [] { tavotest::RemoveAll("/var/packages/pkg"); },
         [](const Listed &l) { return l.records.empty() && l.shorts.empty(); }},
        {"enabled marker made", [] { tavotest::WriteFile("/var/packages/pkg/enabled", ""); },
         [](const Listed &l) { return l.shorts[0].find("|enabled|") != std::string::npos; }},
        {"target directory gone", [] { tavotest::RemoveAll("/volume1/@appstore/pkg"); },
         [](const Listed &l) { return l.shorts[0].find("|no target") != std::string::npos; }},
        {"target link moved, the short listing",
         [] {
             ASSERT_EQ(0, unlink("/var/packages/pkg/target"));
             tavotest::MakeDirs("/volume2/@appstore/pkg");
             ASSERT_EQ(0, symlink("/volume2/@appstore/pkg", "/var/packages/pkg/target"));
         },
         [](const Listed &l) { return l.shorts[0].find("|/volume2|") != std::string::npos; }},
        {"a displayname added",
         [] {
             std::string info = tavotest::ReadFile("/var/packages/pkg/INFO");
             info += "displayname=\"Q\"\n";
             tavotest::WriteFile("/var/packages/pkg/INFO", info);
         },
         [](const Listed &l) { return l.shorts[0].find("|Q|") != std::string::npos; }},
        {"INFO broken",
         [] {
             std::string info = tavotest::ReadFile("/var/packages/pkg/INFO");
             const size_t at = info.find("maintainer=\"m\"");
             ASSERT_NE(std::string::npos, at);
             info[at] = 'X';
             RewriteKeepingTimes("/var/packages/pkg/INFO", info);
         },
         [](const Listed &l) { return l.records.empty() && l.broken.size() == 1; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        tavotest::RemoveAll("/var/packages");
        tavotest::MakePackageDir(Indexed("pkg"));
        Settle();
        ListAll();
        const Listed served = ListAll(false);
        ASSERT_EQ(1u, served.records.size());
        ASSERT_LT(served.read, kPadBytes) << "the index did not answer";
        ASSERT_TRUE(served.records[0].find("|/volume1|") != std::string::npos);
        ASSERT_EQ(1u, served.shorts.size());
        ASSERT_EQ("pkg|1.0-0001|pkg|/volume1|disabled|target", served.shorts[0]);
        c.change();
        // The short listing sees the change by itself, from the index it finds stale, as it
        // does after a full listing wrote the index anew.
        size_t shortBroken = 0;
        const std::vector<std::string> shortFirst = ShortsOnly(shortBroken);
        const Listed after = ListAll();
        EXPECT_TRUE(c.seen(after)) << (after.records.empty() ? "" : after.records[0].substr(0, 80));
        EXPECT_EQ(after.shorts, shortFirst);
        EXPECT_EQ(after.broken.size(), shortBroken);
    }
}

TEST(ListingIndex, AChangeInTheTickOfTheWritingIsNotHidden) {
    tavotest::MakePackageDir(Indexed("old"));
    tavotest::MakePackageDir(Indexed("gone"));
    Settle();
    ListAll();
    // A package made just now goes into the index that the removal of another has the listing
    // write: the INFO's times are within the margin of the writing, so the next listing cannot
    // tell a change made in the same tick from none and reads the INFO.
    tavotest::MakePackageDir(Indexed("pkg"));
    tavotest::RemoveAll("/var/packages/gone");
    const struct stat before = StatOf(kIndex);
    ListAll();
    ASSERT_NE(before.st_ino, StatOf(kIndex).st_ino) << "the index was not written anew";
    std::string info = tavotest::ReadFile("/var/packages/pkg/INFO");
    const size_t at = info.find("description=\"d\"");
    ASSERT_NE(std::string::npos, at);
    info[at + 13] = 'Z';
    RewriteKeepingTimes("/var/packages/pkg/INFO", info);
    const Listed next = ListAll();
    ASSERT_EQ(2u, next.records.size());
    EXPECT_EQ(0u, next.records[1].find("pkg|1.0-0001|Z|")) << next.records[1].substr(0, 40);
    // Nothing changed since, but the entry is still as young: read again, not trusted, and
    // the index is not written for it (a new one would not trust it either).
    const struct stat young = StatOf(kIndex);
    const Listed again = ListAll(false);
    EXPECT_GE(again.read, kInfoBytes);
    EXPECT_LT(again.read, kInfoBytes + kPadBytes) << "the old package is answered from the index";
    EXPECT_EQ(young.st_ino, StatOf(kIndex).st_ino);
    // Once older than the margin it is written into the index and answered from it.
    Settle();
    ListAll();
    const Listed settled = ListAll(false);
    EXPECT_LT(settled.read, kPadBytes);
    EXPECT_EQ(again.records, settled.records);
}

TEST(ListingIndex, ABadIndexIsIgnoredAndWrittenAnew) {
    const struct Case {
        const char *what;
        std::function<void(const std::string &valid)> spoil;
        uint64_t unanswered;  // packages read from their INFO: 2 when the index is ignored whole
    } cases[] = {
        {"a value garbled",
         [](const std::string &valid) {
             std::string bad = valid;
             // The bodies hold the target volume; the table does not.
             const size_t at = bad.rfind("/volume1");
             ASSERT_NE(std::string::npos, at);
             bad[at + 1] = 'V';
             tavotest::WriteFile(kIndex, bad);
         },
         1},
        {"its table garbled",
         [](const std::string &valid) {
             std::string bad = valid;
             // The table follows the bodies: the last name in the file is one of its rows.
             const size_t at = bad.rfind("pkg");
             ASSERT_NE(std::string::npos, at);
             bad[at + 2] = 'h';
             tavotest::WriteFile(kIndex, bad);
         },
         2},
        {"truncated",
         [](const std::string &valid) {
             tavotest::WriteFile(kIndex, valid.substr(0, valid.size() / 2));
         },
         2},
        {"cut to its header",
         [](const std::string &valid) { tavotest::WriteFile(kIndex, valid.substr(0, 20)); }, 2},
        {"another user's",
         [](const std::string &) { ASSERT_EQ(0, chown(kIndex.c_str(), 65534, 65534)); }, 2},
        {"writable by others",
         [](const std::string &) { ASSERT_EQ(0, chmod(kIndex.c_str(), 0666)); }, 2},
        {"a link to a copy",
         [](const std::string &valid) {
             tavotest::WriteFile("/var/index-copy", valid);
             ASSERT_EQ(0, unlink(kIndex.c_str()));
             ASSERT_EQ(0, symlink("/var/index-copy", kIndex.c_str()));
         },
         2},
        {"a fifo",
         [](const std::string &) {
             ASSERT_EQ(0, unlink(kIndex.c_str()));
             ASSERT_EQ(0, mkfifo(kIndex.c_str(), 0644));
         },
         2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        tavotest::RemoveAll("/var/packages");
        tavotest::RemoveAll("/var/index-copy");
        tavotest::MakePackageDir(Indexed("pkg"));
        tavotest::MakePackageDir(Indexed("second"));
        Settle();
        const Listed reference = ListAll(false);
        ASSERT_LT(ListAll(false).read, kPadBytes) << "the index did not answer";
        const std::string valid = tavotest::ReadFile(kIndex);
        c.spoil(valid);
        if (::testing::Test::HasFatalFailure()) return;
        const Listed spoiled = ListAll(false);
        EXPECT_EQ(reference.records, spoiled.records);
        EXPECT_GE(spoiled.read, c.unanswered * kInfoBytes) << "a bad index answered";
        // Written anew as root's own regular file, which the next listing uses.
        const struct stat st = StatOf(kIndex);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(0u, st.st_uid);
        EXPECT_EQ(0644, st.st_mode & 07777);
        const Listed next = ListAll(false);
        EXPECT_LT(next.read, kPadBytes);
        EXPECT_EQ(reference.records, next.records);
        if (tavotest::Exists("/var/index-copy")) {
            EXPECT_TRUE(tavotest::ReadFile("/var/index-copy") == valid) << "written through a link";
        }
    }
}

TEST(ListingIndex, WrittenWholeOrNotAtAll) {
    // Listings killed at any moment of writing the index leave either the last complete index
    // or a new complete one at its path, never a part.
    for (int i = 0; i < 8; ++i) tavotest::MakePackageDir(Indexed("pkg" + std::to_string(i)));
    Settle();
    const Listed reference = ListAll(false);
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Every listing finds one entry stale (a fresh file time) and writes the index.
            for (;;) {
                const struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
                utimensat(AT_FDCWD, "/var/packages/pkg0/INFO", times, 0);
                PackageManager pm;
                std::vector<PackageInfo> out;
                pm.enumPackageInfo(out, nullptr);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5 + 7 * round));
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        // Whatever is at the path is whole: the listing is answered from it for all but the
        // entry just touched.
        const Listed after = ListAll(false);
        EXPECT_EQ(reference.records, after.records);
        EXPECT_LT(after.read, kInfoBytes + kPadBytes) << "the index at its path was not whole";
    }
}

TEST(ListingIndex, AReadOnlyScopeLeavesTheIndexAsItIs) {
    tavotest::MakePackageDir(Indexed("pkg"));
    Settle();
    {
        const ReadOnlyListingScope dryRun;
        EXPECT_EQ(1u, ListAll().records.size());
        EXPECT_FALSE(tavotest::Exists(kIndex));
    }
    ListAll();
    ASSERT_TRUE(tavotest::Exists(kIndex));
    const struct stat written = StatOf(kIndex);
    tavotest::MakePackageDir(Indexed("second"));
    tavotest::RemoveAll("/var/packages/pkg");
    {
        const ReadOnlyListingScope dryRun;
        const Listed listed = ListAll();
        ASSERT_EQ(1u, listed.records.size());
        EXPECT_EQ(0u, listed.records[0].find("second|"));
    }
    EXPECT_EQ(written.st_ino, StatOf(kIndex).st_ino);
    EXPECT_EQ(written.st_mtim.tv_nsec, StatOf(kIndex).st_mtim.tv_nsec);
}

// A registry large enough that the listing reads its INFO files several at a time: cold, warm
// and short, it lists what loading each package by itself gives, in the directory's order.
TEST(ListingIndex, ManyPackagesListAsEachLoadsAlone) {
    // Enough that the index's table goes out in more than one piece.
    for (int i = 0; i < 400; ++i) {
        const std::string name = "many" + std::to_string(i);
        tavotest::KeyValues extra = {{"displayname", "Many " + std::to_string(i)},
                                     {"package_icon", std::string(100 + i, 'A')}};
        if (i % 17 == 0) extra.push_back({"maintainer", ""});  // broken
        if (i % 23 == 0) extra.push_back({"support_conf_folder", "yes"});
        tavotest::MakePackageDir(regtest::package(name, extra));
        if (i % 29 == 0)
            tavotest::WriteFile("/var/packages/" + name + "/INFO",
                                tavotest::InfoText("many1", "9.0", regtest::baseInfo()));
        if (i % 3 == 0) tavotest::WriteFile("/var/packages/" + name + "/enabled", "");
    }
    // What each package gives loaded by itself, in the directory's order.
    std::vector<std::string> order, expected, expectedBroken, expectedShorts;
    {
        DIR *d = opendir("/var/packages");
        ASSERT_NE(nullptr, d);
        while (struct dirent *e = readdir(d))
            if (e->d_name[0] != '.' && e->d_name[0] != '@') order.push_back(e->d_name);
        closedir(d);
    }
    for (const std::string &name : order) {
        PackageInfo p;
        if (PMSLoadPKGInfoFile("/var/packages/" + name, p, nullptr) && p.package == name) {
            expected.push_back(Describe(p));
            expectedShorts.push_back(
                name + "|" + p.version + "|" + p.displayname + "|" + p.targetVolume + "|" +
                (tavotest::Exists("/var/packages/" + name + "/enabled") ? "enabled" : "disabled") +
                "|target");
        } else {
            expectedBroken.push_back(name);
        }
    }
    std::sort(expectedShorts.begin(), expectedShorts.end());
    ASSERT_GT(expectedBroken.size(), 20u);
    // The bytes of INFO files a short listing reads.
    auto shortRead = [] {
        const uint64_t before = BytesRead();
        PackageManager pm;
        std::vector<PackageListing> shorts;
        std::vector<std::string> broken;
        PMSListPackages(pm, shorts, broken);
        return BytesRead() - before;
    };
    auto check = [&](const char *what) {
        SCOPED_TRACE(what);
        PackageManager pm;
        std::vector<PackageInfo> out;
        std::vector<std::string> broken;
        pm.enumPackageInfoByPath(PMSRegistryRoot().c_str(), out, broken, nullptr);
        std::vector<std::string> records;
        for (const PackageInfo &p : out) records.push_back(Describe(p));
        EXPECT_EQ(expected, records);
        EXPECT_EQ(expectedBroken, broken);
        const Listed l = ListAll();
        EXPECT_EQ(expectedShorts, l.shorts);
    };
    check("cold");
    Settle();
    check("writing the index");
    check("warm");
    {
        // Changes behind the index's back, seen by a short listing alone: its answers are the
        // ones a full listing's fresh index then gives.
        Settle();
        for (int i = 1; i < 400; i += 37) {
            const std::string dir = "/var/packages/many" + std::to_string(i);
            if (i % 2) tavotest::WriteFile(dir + "/enabled", "");
            std::string info = tavotest::ReadFile(dir + "/INFO");
            const size_t at = info.find("Many ");
            if (at != std::string::npos) info.replace(at, 5, "Changed ");
            tavotest::WriteFile(dir + "/INFO", info);
        }
        size_t shortBroken = 0;
        const std::vector<std::string> shortFirst = ShortsOnly(shortBroken);
        const Listed after = ListAll();
        EXPECT_EQ(after.shorts, shortFirst);
        EXPECT_EQ(after.broken.size(), shortBroken);
        EXPECT_NE(expectedShorts, shortFirst) << "nothing changed";
        for (int i = 1; i < 400; i += 37) {
            const std::string dir = "/var/packages/many" + std::to_string(i);
            unlink((dir + "/enabled").c_str());
            if (i % 3 == 0) tavotest::WriteFile(dir + "/enabled", "");
            std::string info = tavotest::ReadFile(dir + "/INFO");
            const size_t at = info.find("Changed ");
            if (at != std::string::npos) info.replace(at, 8, "Many ");
            tavotest::WriteFile(dir + "/INFO", info);
        }
        Settle();
        check("changed back");
    }
    // Served from the index: only what it never holds (broken and conf-folder packages) is read.
    const uint64_t warm = shortRead();
    ASSERT_EQ(0, unlink(kIndex.c_str()));
    {
        const ReadOnlyListingScope noIndex;
        EXPECT_LT(warm * 4, shortRead()) << "the index did not answer";
    }
    check("index gone");
}
