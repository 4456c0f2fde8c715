/*
 * Gives the try tests a complete package to start from, so that a test states only what it
 * changes. WritePackage lays out the tree from kGoodControl and kDaemon with the test's scripts
 * put over the defaults, ControlWith derives such a script from the good one, and Try runs the
 * tool and keeps its raw output beside the parsed report.
 */
#pragma once

// Runs `tavopkg try` and reads its report; writes the small package with a daemon that the
// try tests break in one place each.

#include <map>
#include <string>
#include <vector>

#include "tools/tools_fixtures.h"

namespace trytest {

using tooltest::Tool;

inline std::string CheckoutDir() {
    std::string here = __FILE__;  // .../tests/tools/try_fixtures.h
    for (int i = 0; i < 3; ++i) here = here.substr(0, here.rfind('/'));
    return here;
}

// The report of a try as one object; the failing step's entry, if any.
struct TryReport {
    tooltest::ToolResult run;
    Json::Value json;
    // Takes the first entry of that name, failed or not. The pointer leads into json, so it is
    // good only while this report lives unchanged.
    const Json::Value *step(const std::string &name) const {
        for (const Json::Value &s : json["steps"])
            if (s["step"].asString() == name) return &s;
        return nullptr;
    }
    std::string text() const { return run.out + run.err; }
};

inline TryReport Try(std::vector<std::string> args) {
    args.insert(args.begin(), "try");
    args.push_back("--json");
    TryReport r;
    r.run = Tool(args);
    r.json = tooltest::ParseJson(r.run);
    return r;
}

// The stop branch waits at most 30 rounds of 0.1 s, about 3 seconds, and then drops the pid file
// even if the daemon still runs.
inline const char kGoodControl[] = R"SH(#!/bin/sh
dest="$TAVOPKG_PKGDEST"
pidfile="$dest/var/d.pid"
running() { [ -f "$pidfile" ] && kill -0 "$(cat "$pidfile")" 2>/dev/null; }
case "$1" in
start)
    running && exit 0
    mkdir -p "$dest/var"
    setsid "$dest/bin/trydaemon" </dev/null >/dev/null 2>&1 &
    echo $! > "$pidfile"
    ;;
stop)
    if running; then kill "$(cat "$pidfile")"; fi
    n=0
    while running && [ $n -lt 30 ]; do sleep 0.1; n=$((n + 1)); done
    rm -f "$pidfile"
    ;;
status)
    running && exit 0
    exit 3
    ;;
esac
exit 0
)SH";

inline const char kDaemon[] = "#!/bin/sh\nwhile :; do sleep 1; done\n";

inline std::string WritePackage(const std::string &dir, const std::string &version,
                                const std::map<std::string, std::string> &scripts) {
    tavotest::RemoveAll(dir);
    tavotest::MakeDirs(dir + "/scripts");
    tavotest::MakeDirs(dir + "/package/bin");
    tavotest::WriteFile(dir + "/INFO",
                        "package=\"trypkg\"\nversion=\"" + version +
                            "\"\ndisplayname=\"Try\"\ndescription=\"d\"\nmaintainer=\"m\"\n"
                            "arch=\"noarch\"\n");
    tavotest::WriteFile(dir + "/package/bin/trydaemon", kDaemon, 0755);
    std::map<std::string, std::string> all = {
        {"start-stop-status", kGoodControl},
        {"postupgrade", "#!/bin/sh\nexit 0\n"},
    };
    // A script of the same name replaces the default and a new name is added; an empty text still
    // writes an empty file.
    for (const auto &kv : scripts) all[kv.first] = kv.second;
    for (const auto &kv : all) tavotest::WriteFile(dir + "/scripts/" + kv.first, kv.second, 0755);
    return dir;
}

// Only the first match changes: "exit 0" would alter the start branch, not the script's last line.
inline std::string ControlWith(const std::string &from, const std::string &to) {
    std::string text = kGoodControl;
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

}  // namespace trytest
