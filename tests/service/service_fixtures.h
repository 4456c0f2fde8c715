/*
 * Lets service tests set up packages with a chosen dependency list, state and exit codes, and then
 * see in which order they were started and stopped. A test fills a Controlled, directly or through
 * Pkg, and Install turns it into a package directory with a generated script. The script and the
 * tests share only files, so clearing the call log between two phases gives each its own record.
 */
#pragma once

// Installed packages whose control scripts write down every start and stop
// in /tmp/calls and keep their running state in /tmp/run/<name>.

#include <string>
#include <utility>
#include <vector>

#include "support/support.h"

namespace servicetest {

struct Controlled {
    std::string name;
    std::vector<std::string> deps;  // install_dep_packages
    bool enabled = true;
    bool running = false;
    int startExit = 0;
    int stopExit = 0;
    std::string message;       // left in TAVOPKG_TEMP_LOGFILE by start and stop
    // Runs after the call is logged but before the state changes, so a hook that exits leaves the
    // call on record and the state as it was.
    std::string hook;          // shell run by start and stop before they exit
    tavotest::KeyValues info;  // further INFO keys
    tavotest::FileMap files;
    tavotest::FileMap payload;
};

inline Controlled Pkg(const std::string &name, std::vector<std::string> deps, bool enabled,
                      bool running, int startExit = 0, int stopExit = 0,
                      const std::string &message = "") {
    Controlled c;
    c.name = name;
    c.deps = std::move(deps);
    c.enabled = enabled;
    c.running = running;
    c.startExit = startExit;
    c.stopExit = stopExit;
    c.message = message;
    return c;
}

// A start with a nonzero exit code leaves no state file, while a stop removes it whatever its exit
// code. The status command answers 0 while the file exists and 3 otherwise.
inline std::string ControlScript(const Controlled &c) {
    const std::string n = c.name;
    std::string msg = c.hook.empty() ? std::string() : c.hook + "; ";
    // The text is put between single quotes in the script, so it must not contain one itself.
    if (!c.message.empty()) {
        msg += "[ -n \"$TAVOPKG_TEMP_LOGFILE\" ] && printf '%s' '" + c.message +
               "' > \"$TAVOPKG_TEMP_LOGFILE\"; ";
    }
    return "case \"$1\" in\n"
           "start) echo \"" +
           n + " start\" >> /tmp/calls; " + msg +
           (c.startExit == 0 ? "touch /tmp/run/" + n + "; " : "") + "exit " +
           std::to_string(c.startExit) +
           ";;\n"
           "stop) echo \"" +
           n + " stop\" >> /tmp/calls; " + msg + "rm -f /tmp/run/" + n + "; exit " +
           std::to_string(c.stopExit) +
           ";;\n"
           "status) [ -f /tmp/run/" +
           n +
           " ] && exit 0; exit 3;;\n"
           "esac\nexit 0\n";
}

inline void Install(const Controlled &c) {
    tavotest::PackageDir dir;
    dir.name = c.name;
    dir.info = {{"maintainer", "tester"},
                {"description", "test package"},
                {"displayname", c.name + " App"}};
    std::string deps;
    for (const std::string &d : c.deps) {
        // Joins with colons: "a" and "b" become "a:b". Without dependencies the key is left out
        // altogether.
        deps += (deps.empty() ? "" : ":") + d;
    }
    if (!deps.empty()) {
        dir.info.push_back({"install_dep_packages", deps});
    }
    for (const auto &kv : c.info) {
        dir.info.push_back(kv);
    }
    dir.scripts["start-stop-status"] = ControlScript(c);
    dir.files = c.files;
    dir.payload = c.payload;
    dir.enabled = c.enabled;
    // The script only touches files in this directory, so it has to exist before the first start.
    tavotest::MakeDirs("/tmp/run");
    if (c.running) {
        tavotest::WriteFile("/tmp/run/" + c.name, "");
    }
    tavotest::MakePackageDir(dir);
}

inline std::vector<std::string> Calls() { return tavotest::ReadLines("/tmp/calls"); }

inline bool Enabled(const std::string &name) {
    return tavotest::Exists("/var/packages/" + name + "/enabled");
}

}  // namespace servicetest
