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
    bench::makeBootRegistry(n);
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
