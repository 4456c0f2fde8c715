// Notifications and desktop links of started and stopped packages.

#include "service/desktop.h"

#include <tavoplatform/tavoplatform.h>

#include <string>
#include <vector>

namespace TAVOPackageTool {
namespace Service {

namespace {
const char kNotifier[] = "/usr/tavo/bin/tavolmxnotify";
}

void notifyAdministrators(const std::vector<std::string> &message) {
    // The vector holds borrowed pointers: the message strings belong to the caller and must stay
    // unchanged until the program has been run.
    std::vector<const char *> argv = {kNotifier,
                                      "-c",
                                      "TAVO.THB.PkgManApp.Instance",
                                      "-t",
                                      "false",
                                      "@administrators",
                                      "tree:leaf_packagemanage"};
    for (const std::string &arg : message) {
        argv.push_back(arg.c_str());
    }
    // The argument vector has no length of its own, so the null entry must come last to mark its
    // end.
    argv.push_back(nullptr);
    TLIBCExecv(kNotifier, argv.data(), 1);
}

int linkDesktop(const std::string &target, const std::string &link) {
    // -f replaces a link left from an earlier start instead of failing on it. Each path is an
    // argument of its own, so spaces in it do not split it.
    const char *const argv[] = {"/bin/ln", "-sf", target.c_str(), link.c_str(), nullptr};
    return TLIBCExecv(argv[0], argv, 1);
}

}  // namespace Service
}  // namespace TAVOPackageTool
