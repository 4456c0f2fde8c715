// Install: PackageManager::install of a package whose payload is 200 MB
// (half of it compressible), against the three commands that no install can
// avoid (the floor: tar xf of the package file, tar zxf of its payload, mv to
// the volume), and beside dpkg --root installing a .deb with the same payload
// into a scratch root (the peer). The three run in turn, in rounds.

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

// Every path below sits under kSrc, so clearing that one directory in prepare() also drops the
// package, the .deb and the floor script of an earlier run.
const char kName[] = "bigpkg";
const char kSrc[] = "/var/bench-install";
const char kTpk[] = "/var/bench-install/bigpkg.tpk";
const char kDeb[] = "/var/bench-install/bigpkg.deb";
const char kFloor[] = "/var/bench-install/floor.sh";

// Unset, non-numeric, zero or negative values of BENCH_PAYLOAD_MIB all fall back to 200.
size_t payloadMiB() {
    const char *e = getenv("BENCH_PAYLOAD_MIB");
    return e && atoi(e) > 0 ? static_cast<size_t>(atoi(e)) : 200;
}

void prepare() {
    static bool done = false;
    if (done) return;
    done = true;
    bench::removeTree(kSrc);
    const std::string src = kSrc;
    const std::string pkg = src + "/pkg";
    // 2 MiB files, alternately random (incompressible) and text-like.
    bench::makePayload(src + "/payload", payloadMiB(), bench::PayloadKind::Mixed);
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

    // The floor: the three commands an install cannot do without; the peer: a .deb with the
    // same payload under /opt/bigpkg.
    bench::makeFloorAndDeb(src, kTpk, kFloor, kDeb);
}

// Brings the system back to a state without the package, so each round measures a first install.
// The tree is removed even when no package is registered, which clears what a broken install left
// behind.
void uninstallOurs() {
    PackageManager pm;
    if (PMSCheckPackage(kName) &&
        !pm.uninstall(kName, nullptr, nullptr, PKG_UNINSTALL, true, nullptr))
        bench::die("uninstall failed");
    bench::removeTree(std::string("/volume1/@appstore/") + kName);
}

double installOnce() {
    uninstallOurs();
    // Flushes the writes of the previous round and of the uninstall, so their write-back is not
    // charged to the timed part.
    bench::run({"/bin/sync"});
    const double t0 = bench::nowSeconds();
    PackageManager pm;
    const bool ok = pm.install(nullptr, kTpk, "/volume1", false, nullptr, nullptr, false);
    const double t = bench::nowSeconds() - t0;
    if (!ok) bench::die("install failed, result %d", static_cast<int>(pm.getResult()));
    return t;
}

double floorOnce() {
    // Must be gone before the script runs: mv onto an existing directory would put the payload
    // inside it.
    bench::removeTree("/volume1/@appstore/floorpkg");
    bench::run({"/bin/sync"});
    const double t0 = bench::nowSeconds();
    const int rc = bench::run({"/bin/sh", kFloor});
    const double t = bench::nowSeconds() - t0;
    if (rc != 0) bench::die("floor script failed");
    return t;
}

double dpkgOnce() {
    const std::string root = "/var/bench-install/dpkgroot";
    bench::removeTree(root);
    bench::makeDirs(root + "/var/lib/dpkg/info");
    bench::makeDirs(root + "/var/lib/dpkg/updates");
    // An empty status file makes dpkg see a root with nothing installed, so each round is a first
    // install and not an upgrade.
    bench::writeFile(root + "/var/lib/dpkg/status", "");
    bench::writeFile(root + "/var/lib/dpkg/available", "");
    bench::run({"/bin/sync"});
    const double t0 = bench::nowSeconds();
    const int rc = bench::run({"/usr/bin/dpkg", "--root=" + root, "--force-not-root",
                               "--force-script-chrootless", "--log=/dev/null", "-i", kDeb});
    const double t = bench::nowSeconds() - t0;
    if (rc != 0) bench::die("dpkg failed");
    return t;
}

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    prepare();
    // Results come back in the order of the list: p[0] is against the floor, p[1] against dpkg.
    const auto p = bench::pairedMany(installOnce, {floorOnce, dpkgOnce}, bench::pairsWanted());
    printf("\n");
    const std::string mib = std::to_string(payloadMiB());
    const long n = static_cast<long>(payloadMiB());
    bench::figure("3", "install vs its three commands, " + mib + " MB", n, p[0], 1.1, "<= 1.1");
    bench::figure("3", "install vs dpkg --root -i, same payload (peer)", n, p[1], 0, "-");
    benchmark::Shutdown();
    return 0;
}
