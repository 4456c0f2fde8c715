// Peak resident memory of listing 5,000 installed packages, measured on a
// fresh child process (wait4's ru_maxrss), against the total size of their
// INFO files. Also shown: an idle child (the process and its libraries) and
// a child that only keeps every INFO file's bytes in memory.

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "report.h"
#include "tavopkg/tavopkg.h"
#include "workload.h"

using namespace TAVOPackageTool;

namespace {

int child(const std::string &mode) {
    if (mode == "list") {
        PackageManager pm;
        std::vector<PackageInfo> out;
        pm.enumPackageInfo(out, nullptr);
        return out.empty() ? 1 : 0;
    }
    if (mode == "keep") {
        std::vector<std::string> all;
        for (size_t i = 0; i < 5000; ++i)
            all.push_back(bench::readFile("/var/packages/" + bench::packageName(i) + "/INFO"));
        return all.empty() ? 1 : 0;
    }
    return 0;  // idle
}

// Peak RSS in bytes of a fresh run of this program in the given mode.
double peakOf(const char *self, const char *mode) {
    pid_t pid = fork();
    if (pid < 0) bench::die("fork failed");
    if (pid == 0) {
        execl(self, self, "--child", mode, static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    struct rusage ru;
    if (wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        bench::die("the %s child failed", mode);
    return static_cast<double>(ru.ru_maxrss) * 1024.0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 3 && strcmp(argv[1], "--child") == 0) return child(argv[2]);
    const size_t n = 5000;
    const bench::RegistryStats &st = bench::RegistrySwap::use(n);
    const double info = static_cast<double>(st.infoBytes);
    const double bound = 1.5 * info + 10.0 * 1048576.0;

    const double idle = peakOf("/proc/self/exe", "idle");
    const double keep = peakOf("/proc/self/exe", "keep");
    const double list = peakOf("/proc/self/exe", "list");
    char target[64];
    snprintf(target, sizeof target, "<= %.1f MiB", bound / 1048576.0);
    bench::figureBytes("6", "peak RSS, idle process (reference)", 0, idle, info, bound, "-");
    bench::figureBytes("6", "peak RSS, INFO bytes kept (reference)", n, keep, info, bound, "-");
    bench::figureBytes("6", "peak RSS, listing 5000 packages", n, list, info, bound, target);
    return 0;
}
