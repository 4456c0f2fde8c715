// How often an install extracts each member of the package file: a wrapper in front of
// /bin/tar logs every run, and each run's member arguments (with none, the whole archive less
// what it excludes) are counted against the members of the file.

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "reliability_fixtures.h"
#include "support/support.h"
#include "tavopkg/package_manager.h"

using namespace TAVOPackageTool;

namespace {

const char kTarLog[] = "/tmp/tar-runs";

// Whether an extraction naming names (a directory's name covers what lies below it) takes member.
bool Covers(const std::vector<std::string> &names, const std::string &member) {
    for (const std::string &n : names)
        if (member == n || member.compare(0, n.size() + 1, n + "/") == 0) return true;
    return false;
}

// Member name -> how many tar runs extracted it from file.
std::map<std::string, int> Extractions(const std::string &file,
                                       const std::vector<reltest::TarMember> &members) {
    std::map<std::string, int> count;
    for (const std::string &line : tavotest::ReadLines(kTarLog)) {
        std::istringstream words(line);
        std::string mode, archive, w;
        words >> mode >> archive;
        if (archive != file) continue;
        std::vector<std::string> named, excluded;
        bool afterDir = false;
        while (words >> w) {
            if (w == "-C") {
                words >> w;
                afterDir = true;
            } else if (w.compare(0, 10, "--exclude=") == 0) {
                excluded.push_back(w.substr(10));
            } else if (afterDir && w[0] != '-') {
                named.push_back(w);
            }
        }
        for (const reltest::TarMember &m : members) {
            std::string name = m.name;
            if (!name.empty() && name.back() == '/') name.pop_back();
            if (named.empty() ? !Covers(excluded, name) : Covers(named, name)) ++count[name];
        }
    }
    return count;
}

}  // namespace

TEST(Extractions, AnInstallExtractsEachMemberOfThePackageFileOnce) {
    std::vector<reltest::TarMember> m =
        reltest::PackageMembers("onceonly", "1.0-0001", {{"bin/app", "app\n"}});
    m.push_back(reltest::Dir("conf/"));
    m.push_back(reltest::File("conf/PKG_DEPS", ""));
    m.push_back(reltest::File("LICENSE", "use it\n"));
    m.push_back(reltest::File("PACKAGE_ICON.PNG", "icon-72"));
    m.push_back(reltest::File("PACKAGE_ICON_256.PNG", "icon-256"));
    const std::string file = "/tmp/onceonly.tpk";
    tavotest::WriteFile(file, reltest::TarArchive(m));

    reltest::WrapCommands();
    tavotest::WriteFile(reltest::kHook, std::string("case \"$0\" in */tar) echo \"$*\" >> ") +
                                            kTarLog + " ;; esac\n");
    PackageManager pm;
    const bool ok = pm.install(nullptr, file, "/volume1", false, nullptr, nullptr, true);
    unlink(reltest::kHook);
    ASSERT_TRUE(ok) << pm.getResult();

    const std::map<std::string, int> count = Extractions(file, m);
    for (const reltest::TarMember &e : m) {
        std::string name = e.name;
        if (name.back() == '/') name.pop_back();
        SCOPED_TRACE(name);
        const auto it = count.find(name);
        // The payload is read where it lies in the package file, never copied out of it.
        if (name == "package.tgz") {
            EXPECT_EQ(count.end(), it) << tavotest::ReadFile(kTarLog);
            continue;
        }
        ASSERT_NE(count.end(), it) << "never extracted:\n" << tavotest::ReadFile(kTarLog);
        // INFO and conf are read once for the install entry's record, before the volume and
        // the working directory are known, and once into the working directory.
        const int most = name == "INFO" || Covers({"conf"}, name) ? 2 : 1;
        EXPECT_LE(it->second, most) << tavotest::ReadFile(kTarLog);
    }
    // The icons stored are those of the one extraction.
    const std::string info = tavotest::ReadFile("/var/packages/onceonly/INFO");
    EXPECT_NE(std::string::npos, info.find("package_icon=")) << info;
    EXPECT_NE(std::string::npos, info.find("package_icon_256=")) << info;
}

// The payload's tar ends before it has read its input: the install fails, neither hangs on the
// payload nor dies of the broken pipe, and leaves nothing behind.
TEST(Extractions, PayloadTarThatStopsReadingFailsTheInstallCleanly) {
    const std::string file = "/tmp/quitter.tpk";
    tavotest::WriteFile(file,
                        reltest::TarArchive(reltest::PackageMembers(
                            "quitter", "1.0-0001", reltest::MakePayload("q", 2, 1 << 20, 3))));
    reltest::WrapCommands();
    tavotest::WriteFile(reltest::kHook, "case \"$0 $*\" in */tar*-vv*) exit 2 ;; esac\n");
    PackageManager pm;
    const bool ok = pm.install(nullptr, file, "/volume1", false, nullptr, nullptr, true);
    unlink(reltest::kHook);
    EXPECT_FALSE(ok);
    EXPECT_NE(pm.getResult(), PKG_ERR_NONE);
    EXPECT_FALSE(tavotest::Exists("/var/packages/quitter"));
    EXPECT_FALSE(tavotest::Exists("/volume1/@appstore/quitter"));
    EXPECT_EQ(tavotest::Sh("ls /volume1/@tmp | grep pkginstall").out, "");
}
