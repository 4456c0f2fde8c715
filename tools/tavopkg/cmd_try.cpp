// try: a package's whole life in a throw-away simulated NAS. The tool lints and builds
// where it was called (try_outer.cpp), then runs itself again inside a fresh sandbox,
// which installs, starts, stops, upgrades and removes the package and compares the file
// system with the state before the install (try_steps.cpp).

#include <stdlib.h>

#include "tavopkg/json_util.h"
#include "tools/tavopkg/cli.h"
#include "tools/tavopkg/try.h"

namespace tavocli {

int CmdTry(const Args &args) {
    const char *state = getenv(trying::kStateVar);
    if (!state || !*state || !getenv("TAVOSIM_IN_SANDBOX")) return trying::Outer(args);
    // Inside the sandbox the outer run started: its preparations are in the state file.
    Json::Value s;
    if (!TAVOPackageTool::fromFile(s, state) || !s.isObject())
        return ReportError(std::string("cannot read the try's state file ") + state, args.json());
    unsetenv(trying::kStateVar);
    return trying::Inner(s, args.json());
}

}  // namespace tavocli
