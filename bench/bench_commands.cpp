// Whole commands as users run them, in a fresh sandbox: each is a process of its own, started and
// waited for from outside (posix_spawn, wait4), its output to /dev/null, timed against its peer
// or floor in interleaved pairs.
//
//   7 listing   tavopkg list --json at 5,000 packages, warm (its index in use) and cold (the index
//               gone, every INFO changed), against dpkg-query -W over a dpkg database of the same
//               packages, a C reader of the INFO files and the library's listing as a process;
//               its growth from 1,000 to 10,000; its peak memory, its index's size, its calls
//   8 order     the dependency order of 5,000 as a process against a C reader of the two fields
//               it needs piped to tsort
//   9 install   tavopkg install of 100 and 200 MB payloads (random, text) against dpkg --root -i
//               of a gzip .deb with the same payload, and against its floor (tar xf, tar zxf, mv);
//               tavopkg uninstall against dpkg --root -r
//  10 start-all tavopkg start-all of 200 packages against a shell loop running the same scripts
//  11 feed      tavopkg feed of 1,000 package files against a shell loop doing what any feed must:
//               copy every file, read its payload to its end, hash it
//
// BENCH_FIGURES=7,8 measures only those groups; BENCH_PAYLOAD_MIB=N one payload size of N MB.
// bench_commands --with N COMMAND...: runs COMMAND (a shell, perf, strace) beside the warm registry
// of N packages and the dpkg database of figure 7 (/var/bench/dpkg), to look into a figure.

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "report.h"
#include "tavopkg/tavopkg.h"
#include "workload.h"

using namespace TAVOPackageTool;

namespace {

const char kTool[] = "/usr/tavo/bin/tavopkg";
const char kDpkgDir[] = "/var/bench/dpkg";
const char kIndex[] = "/var/packages/@tavopkg:listing";

std::string g_benchDir;  // where this program and its helpers are

std::string helper(const char *name) { return g_benchDir + "/" + name; }

// A sample of a whole process: set-up (not timed) then the run; a run shorter than 20 ms is
// repeated, set-up and all, within its turn so that it is not measured at the clock's grain.
bench::Sample process(std::vector<std::string> argv, std::function<void()> setup = nullptr) {
    return [argv, setup]() {
        double total = 0;
        int runs = 0;
        do {
            if (setup) setup();
            const bench::Ran r = bench::spawnTimed(argv);
            if (r.status != 0)
                bench::die("%s %s exited %d: %s", argv[0].c_str(),
                           argv.size() > 1 ? argv[1].c_str() : "", r.status,
                           bench::readFile(bench::kLastErrors).c_str());
            total += r.seconds;
            ++runs;
        } while (total < 0.02);
        return total / runs;
    };
}

bench::Sample pipeline(std::vector<std::string> a, std::vector<std::string> b) {
    return [a, b]() {
        double total = 0;
        int runs = 0;
        do {
            const bench::Ran r = bench::spawnPipeTimed(a, b);
            if (r.status != 0) bench::die("%s | %s failed", a[0].c_str(), b[0].c_str());
            total += r.seconds;
            ++runs;
        } while (total < 0.02);
        return total / runs;
    };
}

std::vector<std::string> listJson() { return {kTool, "list", "--json"}; }

std::vector<std::string> dpkgQuery() {
    return {"/usr/bin/dpkg-query", std::string("--admindir=") + kDpkgDir, "-W",
            "-f=${Package} ${Version} ${Status}\n"};
}

uint64_t sizeOf(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// The registry of n packages in place, settled and listed once, so that its index is in use.
const bench::RegistryStats &useWarm(size_t n) {
    const bench::RegistryStats &st = bench::RegistrySwap::use(n);
    if (bench::spawnTimed(listJson()).status != 0) bench::die("tavopkg list failed");
    return st;
}

// The peak resident size of a run of argv, started from the small bench_floor.
double peakOf(const std::vector<std::string> &argv) {
    std::vector<std::string> run = {helper("bench_floor"), "peak"};
    run.insert(run.end(), argv.begin(), argv.end());
    const std::string out = "/tmp/bench-peak.txt";
    if (bench::spawnTimed(run, out).status != 0) bench::die("%s failed", argv[0].c_str());
    return atof(bench::readFile(out).c_str());
}

void touchEveryInfo(size_t n) {
    const struct timespec now[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
    for (size_t i = 0; i < n; ++i) {
        const std::string path = "/var/packages/" + bench::packageName(i) + "/INFO";
        if (utimensat(AT_FDCWD, path.c_str(), now, 0) != 0)
            bench::die("cannot touch %s", path.c_str());
    }
}

// System calls of one run of argv by strace -f -c: calls by name.
std::map<std::string, long> syscalls(const std::vector<std::string> &argv) {
    std::map<std::string, long> calls;
    const std::string out = "/tmp/bench-strace.txt";
    std::vector<std::string> traced = {"/usr/bin/strace", "-f", "-c", "-o", out};
    traced.insert(traced.end(), argv.begin(), argv.end());
    if (access(traced[0].c_str(), X_OK) != 0 || bench::spawnTimed(traced).status != 0) return calls;
    std::istringstream lines(bench::readFile(out));
    std::string line;
    while (std::getline(lines, line)) {
        // "% time  seconds  usecs/call  calls  [errors]  syscall"
        std::istringstream f(line);
        std::vector<std::string> w;
        std::string word;
        while (f >> word) w.push_back(word);
        if (w.size() < 5 || w[0].find_first_not_of("0123456789.") != std::string::npos) continue;
        calls[w.back()] = atol(w[3].c_str());
    }
    return calls;
}

long statCalls(const std::map<std::string, long> &calls) {
    long n = 0;
    for (const auto &c : calls)
        if (c.first.find("stat") != std::string::npos && c.first != "statfs" &&
            c.first != "fstatfs")
            n += c.second;
    return n;
}

long callsOf(const std::map<std::string, long> &calls, const char *name) {
    const auto it = calls.find(name);
    return it == calls.end() ? 0 : it->second;
}

void listingFigures(int pairs) {
    const size_t n = 5000;
    const bench::RegistryStats &st = useWarm(n);
    const uint64_t statusBytes = bench::makeDpkgDatabase(kDpkgDir);
    const std::string s = std::to_string(n);

    // Warm: the index answers for every package.
    const auto warm =
        bench::pairedMany(process(listJson()),
                          {process(dpkgQuery()), process({helper("bench_floor"), "read"}),
                           process({helper("bench_procs"), "list-bare"})},
                          pairs);
    bench::figure("7", "list --json warm vs dpkg-query -W, " + s, n, warm[0], 1.0, "<= 1");
    bench::figure("7", "list --json warm vs C reader of the INFOs, " + s, n, warm[1], 0, "-");
    bench::figure("7", "list --json vs library listing as a process, " + s, n, warm[2], 0, "-");

    // Cold: the index gone (the first listing after it was lost), and every INFO changed a
    // moment ago (after a firmware update rewrote them): both read every INFO and write the index.
    const auto gone =
        bench::paired(process(listJson(), [] { unlink(kIndex); }), process(dpkgQuery()), pairs);
    bench::figure("7", "list --json cold (index gone) vs dpkg-query -W, " + s, n, gone, 2.0,
                  "<= 2");
    const auto changed = bench::paired(process(listJson(),
                                               [n] {
                                                   touchEveryInfo(n);
                                                   // Older than the index's margin for a change in
                                                   // the same tick, so that this listing writes the
                                                   // index anew.
                                                   usleep(1100 * 1000);
                                               }),
                                       process(dpkgQuery()), pairs);
    bench::figure("7", "list --json cold (every INFO changed) vs dpkg-query -W, " + s, n, changed,
                  2.0, "<= 2");

    // Sizes and memory, warm and cold.
    useWarm(n);
    const double info = static_cast<double>(st.infoBytes);
    const double index = static_cast<double>(sizeOf(kIndex));
    bench::figureBytes("7", "listing index vs dpkg status file, " + s, n, index,
                       static_cast<double>(statusBytes), 2.0 * static_cast<double>(statusBytes),
                       "<= 2x the status file");
    char target[64];
    snprintf(target, sizeof target, "<= %.1f MiB (0.5x INFO)", 0.5 * info / 1048576.0);
    const double warmPeak = peakOf(listJson());
    bench::figureBytes("7", "peak RSS, list --json warm, " + s, n, warmPeak, info, 0.5 * info,
                       target);
    unlink(kIndex);
    const double coldPeak = peakOf(listJson());
    bench::figureBytes("7", "peak RSS, list --json cold, " + s, n, coldPeak, info, 0.5 * info,
                       target);

    // The calls a listing makes: stats per package warm (its index's own check, the tool's
    // enabled marker and target), and the writes of a cold listing (the index in large pieces).
    const auto warmCalls = syscalls(listJson());
    if (!warmCalls.empty()) {
        bench::figureCount("7", "stat calls per package, list --json warm, " + s, n,
                           static_cast<double>(statCalls(warmCalls)) / n, 0, 0, "-");
        bench::figureCount("7", "openat calls, list --json warm, " + s, n,
                           static_cast<double>(callsOf(warmCalls, "openat")), 0, 0, "-");
        unlink(kIndex);
        const auto coldCalls = syscalls(listJson());
        bench::figureCount("7", "write calls, list --json cold, " + s, n,
                           static_cast<double>(callsOf(coldCalls, "write")), 0, 0, "-");
        const auto dpkgCalls = syscalls(dpkgQuery());
        bench::figureCount("7", "stat calls, dpkg-query -W (reference), " + s, n,
                           static_cast<double>(statCalls(dpkgCalls)), 0, 0, "-");
    }

    // Growth: the cost per package at 10,000 against that at 1,000, warm, from the same rounds
    // (the registry is swapped in before each run: a rename, not timed).
    useWarm(1000);
    useWarm(10000);
    auto at = [](size_t size, std::vector<std::string> argv) {
        return process(std::move(argv), [size] { bench::RegistrySwap::use(size); });
    };
    const auto growth = bench::pairedMany(at(10000, listJson()), {at(1000, listJson())}, pairs);
    bench::RegistrySwap::use(1000);
    bench::makeDpkgDatabase("/var/bench/dpkg-1000");
    bench::RegistrySwap::use(10000);
    bench::makeDpkgDatabase("/var/bench/dpkg-10000");
    auto dpkgAt = [](const char *dir) {
        return process({"/usr/bin/dpkg-query", std::string("--admindir=") + dir, "-W",
                        "-f=${Package} ${Version} ${Status}\n"});
    };
    const auto peerGrowth =
        bench::paired(dpkgAt("/var/bench/dpkg-10000"), dpkgAt("/var/bench/dpkg-1000"), pairs);
    const bench::Paired ours =
        bench::pairedOf(growth[0].oursTimes, 10000, growth[0].floorTimes, 1000);
    const bench::Paired peer =
        bench::pairedOf(peerGrowth.oursTimes, 10000, peerGrowth.floorTimes, 1000);
    bench::figure("7", "list --json per-package cost, 10000 vs 1000", 10000, ours, 1.2,
                  "<= 1.2 (flat)");
    bench::figure("7", "dpkg-query per-package cost, 10000 vs 1000 (reference)", 10000, peer, 0,
                  "-");
    bench::series("7: tavopkg list --json", 1000, growth[0].floor);
    bench::series("7: tavopkg list --json", 10000, growth[0].ours);
    bench::series("7: dpkg-query -W", 1000, peerGrowth.floor);
    bench::series("7: dpkg-query -W", 10000, peerGrowth.ours);
    bench::RegistrySwap::use(n);
}

void orderFigures(int pairs) {
    const size_t n = 5000;
    bench::RegistrySwap::use(n);
    const auto p =
        bench::paired(process({helper("bench_procs"), "order"}),
                      pipeline({helper("bench_floor"), "fields"}, {"/usr/bin/tsort"}), pairs);
    bench::figure("8", "dependency order as a process vs two fields | tsort, 5000", n, p, 1.0,
                  "<= 1");
}

// --- install and uninstall ----------------------------------------------------

const char kName[] = "bigpkg";
const char kSrc[] = "/var/bench-install";

struct Payload {
    std::string tpk, deb, floor;
};

// The package file, the .deb and the floor's script of one payload.
Payload preparePayload(size_t mib, bool random) {
    const std::string kind = std::to_string(mib) + (random ? "-random" : "-text");
    const std::string src = std::string(kSrc) + "/" + kind;
    Payload p{src + "/bigpkg.tpk", src + "/bigpkg.deb", src + "/floor.sh"};
    bench::removeTree(src);
    const std::string pkg = src + "/pkg";
    bench::makePayload(src + "/payload", mib,
                       random ? bench::PayloadKind::Random : bench::PayloadKind::Text);
    bench::makeDirs(pkg);
    if (bench::run({"/bin/tar", "czf", pkg + "/package.tgz", "-C", src + "/payload", "."}) != 0)
        bench::die("cannot pack the payload");
    bench::Rng rng(9);
    // The checksum the install checks: the MD5 of package.tgz.
    if (bench::spawnTimed({"/usr/bin/md5sum", pkg + "/package.tgz"}, src + "/md5").status != 0)
        bench::die("md5sum failed");
    std::string info = bench::infoText(kName, 8000, "", rng);
    const size_t at = info.find("checksum=\"");
    const size_t end = info.find('\n', at);
    info.replace(at, end - at, "checksum=\"" + bench::readFile(src + "/md5").substr(0, 32) + "\"");
    // It needs no system service and no free port (the machine is shared: a port another
    // program listens on would refuse it): the payload is what is measured.
    for (const char *key :
         {"install_dep_services=", "start_dep_services=", "adminport=", "checkport="}) {
        const size_t line = info.find(std::string("\n") + key);
        if (line != std::string::npos) info.erase(line + 1, info.find('\n', line + 1) - line);
    }
    bench::writeFile(pkg + "/INFO", info);
    bench::makeDirs(pkg + "/scripts");
    for (const char *s : {"start-stop-status", "preinst", "postinst", "preuninst", "postuninst",
                          "preupgrade", "postupgrade"})
        bench::writeFile(pkg + "/scripts/" + s, "#!/bin/sh\nexit 0\n", 0755);
    bench::writeFile(pkg + "/PACKAGE_ICON.PNG", std::string(3000, 'i'));
    if (bench::run({"/bin/tar", "cf", p.tpk, "-C", pkg, "INFO", "scripts", "PACKAGE_ICON.PNG",
                    "package.tgz"}) != 0)
        bench::die("cannot build the package file");
    bench::removeTree(pkg);

    bench::makeFloorAndDeb(src, p.tpk, p.floor, p.deb);
    return p;
}

const char kDpkgRoot[] = "/var/bench-install/dpkgroot";

void freshDpkgRoot() {
    bench::removeTree(kDpkgRoot);
    const std::string root = kDpkgRoot;
    bench::makeDirs(root + "/var/lib/dpkg/info");
    bench::makeDirs(root + "/var/lib/dpkg/updates");
    bench::writeFile(root + "/var/lib/dpkg/status", "");
    bench::writeFile(root + "/var/lib/dpkg/available", "");
}

std::vector<std::string> dpkg(const std::string &action, const std::string &what) {
    return {"/usr/bin/dpkg",
            std::string("--root=") + kDpkgRoot,
            "--force-not-root",
            "--force-script-chrootless",
            "--log=/dev/null",
            action,
            what};
}

void uninstallOurs() {
    if (PMSCheckPackage(kName) && bench::run({kTool, "uninstall", kName}) != 0)
        bench::die("uninstall failed");
    bench::removeTree(std::string("/volume1/@appstore/") + kName);
}

std::vector<std::string> installOurs(const Payload &p) {
    return {kTool, "install", p.tpk, "--volume", "/volume1"};
}

void installFigures(int pairs) {
    const char *e = getenv("BENCH_PAYLOAD_MIB");
    const std::vector<size_t> sizes =
        e && atoi(e) > 0 ? std::vector<size_t>{size_t(atoi(e))} : std::vector<size_t>{100, 200};
    for (size_t mib : sizes) {
        for (bool random : {true, false}) {
            const Payload p = preparePayload(mib, random);
            const std::string what = std::to_string(mib) + " MB " + (random ? "random" : "text");
            const long n = static_cast<long>(mib);
            auto synced = [](std::function<void()> f) {
                return [f] {
                    f();
                    bench::run({"/bin/sync"});
                };
            };
            const auto r = bench::pairedMany(
                process(installOurs(p), synced(uninstallOurs)),
                {process(dpkg("-i", p.deb), synced(freshDpkgRoot)),
                 process({"/bin/sh", p.floor},
                         synced([] { bench::removeTree("/volume1/@appstore/floorpkg"); }))},
                pairs);
            bench::figure("9", "install vs dpkg --root -i, " + what, n, r[0], 1.0, "<= 1");
            bench::figure("9", "install vs its floor (tar xf, tar zxf, mv), " + what, n, r[1], 1.1,
                          "<= 1.1");
            if (mib == sizes.front() && random) {
                // Uninstall of the same payload: each side installs first (not timed).
                const auto u = bench::paired(process({kTool, "uninstall", kName}, synced([&p] {
                                                         uninstallOurs();
                                                         if (bench::run(installOurs(p)) != 0)
                                                             bench::die("install failed");
                                                     })),
                                             process(dpkg("-r", kName), synced([&p] {
                                                         freshDpkgRoot();
                                                         if (bench::run(dpkg("-i", p.deb)) != 0)
                                                             bench::die("dpkg -i failed");
                                                     })),
                                             pairs);
                bench::figure("9", "uninstall vs dpkg --root -r, " + what, n, u, 1.5, "<= 1.5");
            }
            uninstallOurs();
            bench::removeTree(std::string(kSrc) + "/" + std::to_string(mib) +
                              (random ? "-random" : "-text"));
        }
    }
}

// --- start-all ----------------------------------------------------------------

void startAllFigures(int pairs) {
    const size_t n = 200;
    const std::string loop = bench::makeBootRegistry(n);
    const auto p = bench::paired(process({kTool, "start-all"}), process({"/bin/sh", loop}), pairs);
    bench::figure("10", "start-all vs a shell loop, 200 packages", n, p, 1.3, "<= 1.3");
}

// --- feed ---------------------------------------------------------------------

void feedFigures(int pairs) {
    const size_t n = 1000;
    const std::string dir = "/var/bench-feed";
    bench::removeTree(dir);
    bench::makeDirs(dir + "/payload");
    bench::makeDirs(dir + "/in");
    bench::writeFile(dir + "/payload/README", "a small payload\n");
    if (bench::run({"/bin/tar", "-C", dir + "/payload", "-czf", dir + "/package.tgz", "README"}) !=
        0)
        bench::die("cannot make the payload");
    bench::Rng rng(5000 + n);
    for (size_t i = 0; i < n; ++i) {
        const std::string name = bench::packageName(i);
        std::string info = bench::infoText(name, rng.range(1000, 20000), "", rng);
        // Its checksum is made up; a package file has none or the right one.
        const size_t at = info.find("checksum=");
        info.erase(at, info.find('\n', at) + 1 - at);
        const std::string src = dir + "/src/" + name;
        bench::makeDirs(src);
        bench::writeFile(src + "/INFO", info);
        if (bench::run({"/bin/cp", dir + "/package.tgz", src + "/package.tgz"}) != 0 ||
            bench::run({"/bin/tar", "-C", src, "-cf", dir + "/in/" + name + ".tpk", "INFO",
                        "package.tgz"}) != 0)
            bench::die("cannot make the package file of %s", name.c_str());
    }
    const std::string floor = "#!/bin/sh\nset -e\nrm -rf " + dir + "/floor\nmkdir " + dir +
                              "/floor\nfor f in " + dir + "/in/*.tpk; do\n  cp \"$f\" " + dir +
                              "/floor/\n  tar -xOf \"$f\" package.tgz | gzip -dc "
                              ">/dev/null\ndone\nmd5sum " +
                              dir + "/floor/*.tpk >" + dir + "/md5\n";
    bench::writeFile(dir + "/floor.sh", floor, 0755);
    const auto p = bench::paired(process({kTool, "feed", dir + "/in", "-o", dir + "/out"}),
                                 process({"/bin/sh", dir + "/floor.sh"}), pairs);
    bench::figure("11", "feed of 1000 package files vs copy, read and hash them", n, p, 1.0,
                  "<= 1");
}

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    char self[4096];
    const ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
    if (len <= 0) bench::die("cannot find myself");
    self[len] = '\0';
    g_benchDir = std::string(self).substr(0, std::string(self).find_last_of('/'));
    if (argc > 3 && strcmp(argv[1], "--with") == 0) {
        useWarm(static_cast<size_t>(atol(argv[2])));
        bench::makeDpkgDatabase(kDpkgDir);
        std::vector<std::string> cmd(argv + 3, argv + argc);
        return bench::run(cmd, false);
    }
    const int pairs = bench::pairsWanted();
    printf("\n");
    if (bench::figureWanted("7")) listingFigures(pairs);
    if (bench::figureWanted("8")) orderFigures(pairs);
    // The installs work on an empty registry, as on a new NAS.
    bench::RegistrySwap::park();
    if (bench::figureWanted("9")) installFigures(pairs);
    if (bench::figureWanted("10")) startAllFigures(pairs);
    if (bench::figureWanted("11")) feedFigures(pairs);
    benchmark::Shutdown();
    return 0;
}
