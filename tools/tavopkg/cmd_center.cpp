// center: the package center's web page on 127.0.0.1.

#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "tools/package-center/center.h"
#include "tools/tavopkg/cli.h"

namespace tavocli {

// Checks the port, the user and the program's own path, then hands control to the package center
// and turns its result into an exit code; a port such as "80x" or "70000" is refused.
int CmdCenter(const Args &args) {
    const std::string portText = args.get("--port", "5080");
    char *end = nullptr;
    const long port = strtol(portText.c_str(), &end, 10);
    if (portText.empty() || *end != '\0' || port < 0 || port > 65535)
        return ReportError("--port: not a port number: " + portText, false);
    if (geteuid() != 0) return ReportError("center: must run as root", false);
    // The operations run this very program.
    char self[PATH_MAX];
    // readlink adds no NUL, so one byte is held back for it.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return ReportError("center: cannot tell where this program is", false);
    self[n] = '\0';
    return tavocenter::RunCenter(static_cast<int>(port), self) == 0 ? kExitOk : kExitFailed;
}

}  // namespace tavocli
