// Concurrent callers: eight processes install, start, stop and uninstall three
// packages that they share, again and again, while two more query status and
// lists. The package lock makes the lifecycle callers wait their turn: a probe
// in every script finds the lock held by someone else, every operation either
// succeeds or finds its package gone (another caller uninstalled it), the
// registry ends consistent, and every package-log entry is whole.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "reliability_fixtures.h"
#include "support/support.h"
#include "tavopkg/info_file.h"
#include "tavopkg/package_manager.h"
#include "tavopkg/recovery.h"
#include "tavopkg/registry_paths.h"

using namespace TAVOPackageTool;

namespace {

const int kWorkers = 8;
const int kPackages = 3;
const int kRounds = 5;
const char kLog[] = "/var/log/tavopkg.log";
const char kProbes[] = "/tmp/conc-probes";

// The package worker w works on, shared with the others of the same remainder.
std::string Name(int w) { return "conc" + std::to_string(w % kPackages); }

// One worker's rounds; the number of operations that failed (0 when all succeeded).
int Worker(int w, const std::string &file) {
    const std::string name = Name(w);
    int failed = 0;
    // Another caller may have uninstalled the package meanwhile.
    auto check = [&](bool ok, const char *what, PackageManager &m) {
        if (!ok && m.getResult() != PKG_ERR_NOT_INSTALLED) {
            fprintf(stderr, "%s: %s failed with %d\n", name.c_str(), what, m.getResult());
            ++failed;
        }
    };
    // Each caller begins its round at another point, so that uninstalls meet running packages
    // (a stop inside) and installs meet installed ones (an upgrade).
    for (int k = 0; k < kRounds * 4; ++k) {
        PackageManager m;
        switch ((k + w) % 4) {
            case 0:
                check(m.install("admin", file, "/volume1", true, nullptr, "enu", true), "install",
                      m);
                break;
            case 1:
                check(m.init() && m.serviceControl(name, false, nullptr), "stop", m);
                break;
            case 2:
                check(m.init() && m.serviceControl(name, true, nullptr), "start", m);
                break;
            default:
                check(m.init() && m.uninstall(name, nullptr, "enu", PKG_UNINSTALL, false, "admin"),
                      "uninstall", m);
                break;
        }
    }
    return failed;
}

// Where "YYYY/MM/DD HH:MM:SS" and a tab begin in l, or npos.
size_t StampAt(const std::string &l) {
    static const char kShape[] = "dddd/dd/dd dd:dd:dd\t";
    const size_t n = sizeof kShape - 1;
    for (size_t at = 0; at + n <= l.size(); ++at) {
        size_t i = 0;
        while (i < n && (kShape[i] == 'd' ? isdigit(static_cast<unsigned char>(l[at + i])) != 0
                                          : l[at + i] == kShape[i]))
            ++i;
        if (i == n) return at;
    }
    return std::string::npos;
}

bool ScriptLine(const std::string &l) {
    return l.compare(0, 10, "\t\t\tBegin:\t") == 0 || l.compare(0, 8, "\t\t\tEnd:\t") == 0;
}

// The fixture's control script answers 0 or 3, so a package is running (0),
// stopped (3) or not installed (255). While its registration is being made or
// removed a reader may also find it without its control script (4) or its
// target (150), see the script vanish between its lookup and its run (259), or
// see the shell fail to open a script that an uninstall removed after the
// kernel had started it (2). No limits and no script answering 1 are
// involved, so 1 and 256 to 258 can never be right.
bool PossibleStatus(int s) {
    return s == 0 || s == 2 || s == 3 || s == 4 || s == 150 || s == 255 || s == 259;
}

// Queries until the stop file appears; the count of answers that make no sense.
int QueryLoop(const std::string &stopFile, int &rounds) {
    int bad = 0;
    std::map<int, int> seen;
    rounds = 0;
    while (!tavotest::Exists(stopFile)) {
        PackageManager m;
        for (int w = 0; w < kPackages; ++w) {
            const int s = m.getPkgStatus(Name(w));
            ++seen[s];
            if (!PossibleStatus(s)) {
                fprintf(stderr, "status %d for %s\n", s, Name(w).c_str());
                ++bad;
            }
        }
        std::vector<PackageInfo> infos;
        m.enumPackageInfo(infos);
        for (const auto &i : infos) {
            // a listed package is one of ours, whole: never a half-written record
            if (i.package.compare(0, 4, "conc") != 0 || i.version != "1.0") {
                fprintf(stderr, "listed \"%s\" \"%s\"\n", i.package.c_str(), i.version.c_str());
                ++bad;
            }
        }
        m.enumPackages(static_cast<const char *>(nullptr));
        ++rounds;
    }
    for (const auto &kv : seen) fprintf(stderr, "status %d seen %d times\n", kv.first, kv.second);
    return bad;
}

}  // namespace

TEST(ConcurrentCallers, EightLifecycleCallersOnThreePackagesAndTwoQueryLoops) {
    std::vector<std::string> files;
    for (int w = 0; w < kWorkers; ++w) {
        files.push_back("/tmp/conc/" + Name(w) + ".tpk");
        if (tavotest::Exists(files.back())) continue;
        tavotest::WriteFile(files.back(),
                            reltest::TarArchive(reltest::PackageMembers(
                                Name(w), "1.0", reltest::MakePayload(Name(w), 1, 64 << 10, 20))));
    }
    // Every lifecycle script and every start and stop of every caller asks who holds the lock:
    // always the caller that runs the script (its parent). A status query takes no lock.
    tavotest::WriteFile(
        reltest::kHook,
        std::string("case \"$1\" in status|log) ;; *)\n"
                    " i=\":$(stat -c %i /tmp/lock/lock_pkg)\"\n"
                    " if awk -v p=\"$PPID\" -v i=\"$i\" '$2 == \"FLOCK\" && $5 == p && "
                    "substr($6, length($6) - length(i) + 1) == i { f = 1 } END { exit !f }' "
                    "/proc/locks; then echo held; else echo \"not its caller's: $0 $1 ppid=$PPID "
                    "i=$i $(grep FLOCK /proc/locks | tr '\\n' ';')\"; fi >> ") +
            kProbes + " ;;\nesac\n");
    const std::string stop = "/tmp/conc/stop";

    std::vector<pid_t> workers, queries;
    for (int w = 0; w < kWorkers; ++w)
        workers.push_back(reltest::ForkOperation([&, w] { return Worker(w, files[w]) == 0; }));
    for (int q = 0; q < 2; ++q)
        queries.push_back(reltest::ForkOperation([&] {
            int rounds = 0;
            const int bad = QueryLoop(stop, rounds);
            fprintf(stderr, "query loop: %d rounds\n", rounds);
            return bad == 0 && rounds > 0;
        }));

    for (int w = 0; w < kWorkers; ++w)
        EXPECT_EQ(0, reltest::WaitChild(workers[w])) << Name(w) << " had failed operations";
    tavotest::WriteFile(stop, "");
    for (pid_t q : queries) EXPECT_EQ(0, reltest::WaitChild(q)) << "a query loop saw nonsense";
    printf("concurrent lifecycle operations run: %d, in %d processes, with 2 query loops\n",
           kWorkers * kRounds * 4, kWorkers);

    tavotest::RemoveAll(reltest::kHook);
    const std::vector<std::string> probes = tavotest::ReadLines(kProbes);
    EXPECT_FALSE(probes.empty());
    for (const std::string &p : probes) EXPECT_EQ("held", p) << "a script ran without its lock";

    // Each package ends whole or gone; every install of it (postinst, also of an upgrade) was
    // undone by one removal (postuninst, also of an upgrade's old version), but the one that
    // stays.
    EXPECT_TRUE(reltest::PackageLockFree());
    EXPECT_TRUE(PMSListPendingJournals().empty());
    for (int w = 0; w < kPackages; ++w) {
        const std::string name = Name(w);
        PackageInfo info;
        const bool installed = PMSLoadPKGInfoFile("/var/packages/" + name, info);
        EXPECT_EQ(installed, tavotest::Exists("/var/packages/" + name)) << name << " half there";
        EXPECT_EQ(installed, tavotest::IsDir("/volume1/@appstore/" + name)) << name;
        EXPECT_EQ(reltest::CountRecord("postinst", name, "1.0") - (installed ? 1 : 0),
                  reltest::CountRecord("postuninst", name, "1.0"))
            << name;
    }

    // Every entry is one time stamp and its text; the line a script entry
    // carries follows it at once, never split by another process's entry.
    // Commands print into the log too (unprefixed, maybe in pieces), so an
    // entry may start after a piece of their output on the same line.
    const std::vector<std::string> lines = tavotest::ReadLines(kLog);
    ASSERT_FALSE(lines.empty());
    auto head = [&](size_t i) {
        return StampAt(lines[i]) != std::string::npos && lines[i].back() == ':';
    };
    int begins = 0, ends = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string &l = lines[i];
        if (ScriptLine(l)) {
            EXPECT_TRUE(i > 0 && head(i - 1)) << "line " << i << " lost its head: " << l;
            (l[3] == 'B' ? begins : ends)++;
            continue;
        }
        EXPECT_EQ(std::string::npos, l.find("\t\t\tBegin:\t")) << "line " << i << " is torn: " << l;
        EXPECT_EQ(std::string::npos, l.find("\t\t\tEnd:\t")) << "line " << i << " is torn: " << l;
        if (head(i)) {
            EXPECT_TRUE(i + 1 < lines.size() && ScriptLine(lines[i + 1]))
                << "line " << i << " lost its tail: " << l;
        }
    }
    EXPECT_EQ(begins, ends) << "script entries without their end";
}
