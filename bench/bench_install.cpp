// Install: PackageManager::install of a package whose payload is 200 MB
// (half of it compressible), against a shell script that runs the same tar
// extractions and the same mv. Side by side, as a peer without a target,
// dpkg --root installing a .deb with the same payload into a scratch root.

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "report.h"
#include "tavopkg/tavopkg.h"
#include "workload.h"

using namespace TAVOPackageTool;

namespace {

const char kName[] = "bigpkg";
const char kSrc[] = "/var/bench-install";
const char kTpk[] = "/var/bench-install/bigpkg.tpk";
const char kDeb[] = "/var/bench-install/bigpkg.deb";
const char kFloor[] = "/var/bench-install/floor.sh";

size_t payloadMiB() {
    const char *e = getenv("BENCH_PAYLOAD_MIB");
    return e && atoi(e) > 0 ? static_cast<size_t>(atoi(e)) : 200;
}

// 2 MiB files, alternately random (incompressible) and text-like.
void makePayload(const std::string &dir) {
    bench::makeDirs(dir + "/bin");
    bench::makeDirs(dir + "/share");
    bench::Rng rng(5);
    const size_t files = payloadMiB() / 2;
    for (size_t i = 0; i < files; ++i) {
        std::string data;
        data.reserve(2 << 20);
        if (i % 2 == 0) {
            while (data.size() < (2u << 20)) {
                const uint64_t v = rng.next();
                data.append(reinterpret_cast<const char *>(&v), sizeof v);
            }
        } else {
            size_t line = 0;
            while (data.size() < (2u << 20))
                data += "line " + std::to_string(line++) + ": the quick brown fox " +
                        std::to_string(rng.range(0, 999)) + " jumps over the lazy dog\n";
            data.resize(2u << 20);
        }
        bench::writeFile(dir + (i % 2 ? "/share/data" : "/bin/blob") + std::to_string(i), data);
    }
}

std::string sh(const std::string &s) { return "'" + s + "'"; }

void prepare() {
    static bool done = false;
    if (done) return;
    done = true;
    bench::removeTree(kSrc);
    const std::string src = kSrc;
    const std::string pkg = src + "/pkg";
    makePayload(src + "/payload");
    bench::makeDirs(pkg);
    if (bench::run({"/bin/tar", "czf", pkg + "/package.tgz", "-C", src + "/payload", "."}) != 0)
        bench::die("cannot pack the payload");
    bench::Rng rng(9);
    std::string info = bench::infoText(kName, 8000, "", rng);
    bench::writeFile(pkg + "/INFO", info);
    bench::makeDirs(pkg + "/scripts");
    for (const char *s : {"start-stop-status", "preinst", "postinst", "preuninst", "postuninst",
                          "preupgrade", "postupgrade"})
        bench::writeFile(pkg + "/scripts/" + s, "#!/bin/sh\nexit 0\n", 0755);
    bench::writeFile(pkg + "/PACKAGE_ICON.PNG", std::string(3000, 'i'));
    if (bench::run({"/bin/tar", "cf", kTpk, "-C", pkg, "INFO", "scripts", "PACKAGE_ICON.PNG",
                    "package.tgz"}) != 0)
        bench::die("cannot build the package file");

    // The floor: the tar extractions and the mv that an install runs, from
    // a shell script; mkdir and rm of the working directory as well.
    const std::string w = "/volume1/@tmp/floor/pkginstall";
    const std::string q = "/volume1/@tmp/floor/query";
    std::string f = "#!/bin/sh\n";
    f += "mkdir -p " + sh(q) + "\n";
    for (const char *m : {"INFO", "conf"}) f += "tar xf " + sh(kTpk) + " -C " + sh(q) + " " + m + " --no-same-owner 2>/dev/null\n";
    for (const char *s : {"start-stop-status", "preinst", "postinst", "preuninst", "postuninst",
                          "preupgrade", "postupgrade"})
        f += "tar xf " + sh(kTpk) + " -C " + sh(q) + " scripts/" + s + " --no-same-owner --no-same-permissions 2>/dev/null\n";
    f += "tar xf " + sh(kTpk) + " -C " + sh(q) + " LICENSE --no-same-owner 2>/dev/null\n";
    f += "rm -rf " + sh(q) + "\n";
    f += "mkdir -p " + sh(w) + "\n";
    f += "tar xf " + sh(kTpk) + " -C " + sh(w) + " INFO\n";
    f += "tar xf " + sh(kTpk) + " -C " + sh(w) + " conf 2>/dev/null\n";
    f += "tar xf " + sh(kTpk) + " -C " + sh(w) + "\n";
    f += "mkdir -p " + sh(w + "/package") + "\n";
    f += "tar zxf " + sh(w + "/package.tgz") + " -C " + sh(w + "/package") + "\n";
    f += "mv -f " + sh(w + "/package") + " /volume1/@appstore/floorpkg\n";
    for (const char *icon : {"PACKAGE_ICON.PNG", "PACKAGE_ICON_120.PNG", "PACKAGE_ICON_256.PNG"})
        f += "tar xf " + sh(kTpk) + " -C " + sh(w) + " " + icon + " 2>/dev/null\n";
    f += "rm -rf " + sh(w) + "\n";
    bench::writeFile(kFloor, f, 0755);

    // The peer: a .deb with the same payload under /opt/bigpkg.
    const std::string deb = src + "/deb";
    bench::makeDirs(deb + "/DEBIAN");
    bench::makeDirs(deb + "/opt");
    if (rename((src + "/payload").c_str(), (deb + "/opt/bigpkg").c_str()) != 0) bench::die("rename");
    bench::writeFile(deb + "/DEBIAN/control",
                     "Package: bigpkg\nVersion: 1.0\nArchitecture: all\nMaintainer: Bench "
                     "<bench@example.invalid>\nDescription: benchmark payload\n");
    if (bench::run({"/usr/bin/dpkg-deb", "-Zgzip", "--root-owner-group", "--build", deb, kDeb}) != 0)
        bench::die("cannot build the .deb");
    bench::removeTree(deb);
}

void uninstallOurs() {
    PackageManager pm;
    if (PMSCheckPackage(kName) && !pm.uninstall(kName, nullptr, nullptr, PKG_UNINSTALL, true, nullptr))
        bench::die("uninstall failed");
    bench::removeTree(std::string("/volume1/@appstore/") + kName);
}

void BM_Install(benchmark::State &state) {
    prepare();
    for (auto _ : state) {
        uninstallOurs();
        bench::run({"/bin/sync"});
        const double t0 = bench::nowSeconds();
        PackageManager pm;
        const bool ok = pm.install(nullptr, kTpk, "/volume1", false, nullptr, nullptr, false);
        state.SetIterationTime(bench::nowSeconds() - t0);
        if (!ok) {
            state.SkipWithError(("install failed, result " + std::to_string(pm.getResult())).c_str());
            break;
        }
    }
}

void BM_InstallFloor(benchmark::State &state) {
    prepare();
    for (auto _ : state) {
        bench::removeTree("/volume1/@appstore/floorpkg");
        bench::run({"/bin/sync"});
        const double t0 = bench::nowSeconds();
        const int rc = bench::run({"/bin/sh", kFloor});
        state.SetIterationTime(bench::nowSeconds() - t0);
        if (rc != 0) state.SkipWithError("floor script failed");
    }
}

void BM_InstallDpkg(benchmark::State &state) {
    prepare();
    const std::string root = "/var/bench-install/dpkgroot";
    for (auto _ : state) {
        bench::removeTree(root);
        bench::makeDirs(root + "/var/lib/dpkg/info");
        bench::makeDirs(root + "/var/lib/dpkg/updates");
        bench::writeFile(root + "/var/lib/dpkg/status", "");
        bench::writeFile(root + "/var/lib/dpkg/available", "");
        bench::run({"/bin/sync"});
        const double t0 = bench::nowSeconds();
        const int rc = bench::run({"/usr/bin/dpkg", "--root=" + root, "--force-not-root",
                                   "--force-script-chrootless", "--log=/dev/null", "-i", kDeb});
        state.SetIterationTime(bench::nowSeconds() - t0);
        if (rc != 0) state.SkipWithError("dpkg failed");
    }
}

}  // namespace

#define REPS Iterations(1)->Repetitions(5)->ComputeStatistics("min", bench::minOf)->ReportAggregatesOnly(true)->UseManualTime()->Unit(benchmark::kMillisecond)

BENCHMARK(BM_InstallFloor)->REPS;
BENCHMARK(BM_Install)->REPS;
BENCHMARK(BM_InstallDpkg)->REPS;

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    bench::Collector c;
    benchmark::RunSpecifiedBenchmarks(&c);
    printf("\n");
    const std::string mib = std::to_string(payloadMiB());
    bench::figure("3", "install, " + mib + " MB payload", static_cast<long>(payloadMiB()),
                  c.seconds("BM_Install"), c.seconds("BM_InstallFloor"), 1.3, "<= 1.3");
    bench::figure("3", "dpkg --root, same payload (peer)", static_cast<long>(payloadMiB()),
                  c.seconds("BM_InstallDpkg"), c.seconds("BM_InstallFloor"), 0, "-");
    bench::figure("3", "install vs dpkg --root (peer)", static_cast<long>(payloadMiB()),
                  c.seconds("BM_Install"), c.seconds("BM_InstallDpkg"), 0, "-");
    benchmark::Shutdown();
    return 0;
}
