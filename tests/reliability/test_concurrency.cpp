// Concurrent callers: eight processes install, start, stop and uninstall
// packages of their own again and again while two more query status and
// lists. The package lock makes the lifecycle callers wait their turn, so
// every operation succeeds; the registry ends empty and consistent, and every
// package-log entry is whole.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "reliability_fixtures.h"
#include "support/support.h"
#include "tavopkg/package_manager.h"
#include "tavopkg/registry_paths.h"

using namespace TAVOPackageTool;

namespace {

const int kWorkers = 8;
const int kRounds = 5;
const char kLog[] = "/var/log/tavopkg.log";

std::string Name(int w) { return "conc" + std::to_string(w); }

// One worker's rounds; the number of operations that failed (0 when all succeeded).
int Worker(int w, const std::string &file) {
    const std::string name = Name(w);
    int failed = 0;
    auto check = [&](bool ok, const char *what, PackageManager &m) {
        if (!ok) {
            fprintf(stderr, "%s: %s failed with %d\n", name.c_str(), what, m.getResult());
            ++failed;
        }
    };
    for (int r = 0; r < kRounds; ++r) {
        {
            PackageManager m;
            check(m.install("admin", file, "/volume1", false, nullptr, "enu", false), "install", m);
        }
        {
            PackageManager m;
            check(m.init() && m.serviceControl(name, true, nullptr), "start", m);
        }
        {
            PackageManager m;
            check(m.init() && m.serviceControl(name, false, nullptr), "stop", m);
        }
        {
            PackageManager m;
            check(m.init() && m.uninstall(name, nullptr, "enu", PKG_UNINSTALL, false, "admin"),
                  "uninstall", m);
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
        for (int w = 0; w < kWorkers; ++w) {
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

TEST(ConcurrentCallers, EightLifecycleCallersAndTwoQueryLoops) {
    std::vector<std::string> files;
    for (int w = 0; w < kWorkers; ++w) {
        files.push_back("/tmp/conc/" + Name(w) + ".tpk");
        tavotest::WriteFile(files.back(),
                            reltest::TarArchive(reltest::PackageMembers(
                                Name(w), "1.0", reltest::MakePayload(Name(w), 1, 64 << 10, 20))));
    }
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

    // The registry ends as it began.
    EXPECT_TRUE(reltest::PackageLockFree());
    for (int w = 0; w < kWorkers; ++w) {
        EXPECT_FALSE(tavotest::Exists("/var/packages/" + Name(w))) << Name(w);
        EXPECT_FALSE(tavotest::Exists("/volume1/@appstore/" + Name(w))) << Name(w);
        EXPECT_FALSE(tavotest::Exists("/tmp/rel-running-" + Name(w))) << Name(w);
        EXPECT_EQ(kRounds, reltest::CountRecord("postinst", Name(w), "1.0")) << Name(w);
        EXPECT_EQ(kRounds, reltest::CountRecord("postuninst", Name(w), "1.0")) << Name(w);
    }
    PackageManager m;
    EXPECT_TRUE(m.enumPackages(static_cast<const char *>(nullptr)).empty());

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
