// Boot: serviceControlOnOffALL starting N enabled packages whose control
// scripts do nothing, against a shell loop that runs the same scripts with
// "start". N = 50, 100, 200 for the scaling plot; the target is at 200.

#include <stdio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "report.h"
#include "tavopkg/tavopkg.h"
#include "workload.h"

using namespace TAVOPackageTool;

namespace {

size_t g_made = 0;

// N installed, enabled packages with random dependencies among them; the
// desktop links exist, as they do after the previous shutdown.
void makeBootRegistry(size_t n) {
    if (g_made == n) return;
    if (access("/var/packages", F_OK) == 0) bench::removeTree("/var/packages");
    bench::removeTree("/usr/tavo/tavoman/webman/3rdparty");
    bench::makeDirs("/usr/tavo/tavoman/webman/3rdparty");
    bench::makeRegistry("/var/packages", n, 4000 + n);
    // The packages need the web server (start_dep_services): the NAS has it on.
    bench::makeDirs("/var/tavo/platform/services/sitehost");
    bench::writeFile("/var/tavo/platform/services/sitehost/enabled", "");
    std::string loop = "#!/bin/sh\n";
    for (size_t i = 0; i < n; ++i) {
        const std::string name = bench::packageName(i);
        bench::writeFile("/var/packages/" + name + "/enabled", "");
        bench::makeDirs("/volume1/@appstore/" + name + "/ui");
        loop += "/var/packages/" + name + "/scripts/start-stop-status start\n";
    }
    bench::writeFile("/var/bench-boot-floor.sh", loop, 0755);
    PackageManager pm;
    if (!pm.serviceControlOnOffALL(true, false)) bench::die("boot start failed");
    g_made = n;
}

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    const int pairs = bench::pairsWanted();
    printf("\n");
    for (long n : {50L, 100L, 200L}) {
        const std::string s = std::to_string(n);
        makeBootRegistry(static_cast<size_t>(n));
        const bench::Paired p =
            bench::paired(bench::timed([] {
                              PackageManager pm;
                              if (!pm.serviceControlOnOffALL(true, false))
                                  bench::die("boot start failed");
                          }),
                          bench::timed([] {
                              if (bench::run({"/bin/sh", "/var/bench-boot-floor.sh"}) != 0)
                                  bench::die("floor failed");
                          }),
                          pairs);
        bench::figure("4", "boot start, " + s + " packages", n, p, n == 200 ? 1.5 : 0,
                      n == 200 ? "<= 1.5" : "-");
        bench::series("4: serviceControlOnOffALL", n, p.ours);
        bench::series("4: floor (shell loop)", n, p.floor);
    }
    benchmark::Shutdown();
    return 0;
}
