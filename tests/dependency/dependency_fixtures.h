/*
 * Turns a short package description into an installed package directory for the tests. install()
 * copies the fields of a Pkg into a tavotest::PackageDir, picks a control script and enabled
 * marker from its state, and hands the result to tavotest::MakePackageDir. The list form does this
 * package by package, in list order. splitNames serves the checking side and cuts a names text
 * back into pieces, so tests can compare it without fixing the order.
 */
#pragma once

// Installed packages for the dependency tests, in a few running states.

#include <string>
#include <utility>
#include <vector>

#include "support/support.h"

namespace deptest {

enum class State {
    Running,   // status answers 0, enabled marker present
    Stopped,   // status answers 3, no marker
    Enabled,   // status answers 3, enabled marker present (stopped by shutdown)
    NoScript,  // no control script at all
};

struct Pkg {
    Pkg(std::string name_, std::string version_ = "1.0", std::string deps_ = "",
        std::string conflicts_ = "", State state_ = State::Running, bool startable_ = true)
        : name(std::move(name_)),
          version(std::move(version_)),
          deps(std::move(deps_)),
          conflicts(std::move(conflicts_)),
          state(state_),
          startable(startable_) {}
    // A string literal reaches Pkg in one user-defined conversion here; going through std::string
    // would take two, which implicit conversion does not allow.
    Pkg(const char *name_) : Pkg(std::string(name_)) {}

    std::string name;
    std::string version;
    std::string deps;       // install_dep_packages, e.g. "a>=1.0:b"
    std::string conflicts;  // install_conflict_packages
    State state;
    bool startable;
    std::string displayname;  // default: "<name> app"
};

inline void install(const Pkg &p) {
    tavotest::PackageDir d;
    d.name = p.name;
    d.version = p.version;
    d.info = {{"maintainer", "tester"},
              {"description", "test package"},
              {"displayname", p.displayname.empty() ? p.name + " app" : p.displayname}};
    // Optional keys are added only when set, so a package without dependencies has no such key
    // instead of an empty one.
    if (!p.deps.empty()) d.info.emplace_back("install_dep_packages", p.deps);
    if (!p.conflicts.empty()) d.info.emplace_back("install_conflict_packages", p.conflicts);
    if (!p.startable) d.info.emplace_back("startable", "no");
    switch (p.state) {
        case State::Running:
            d.scripts["start-stop-status"] = "exit 0";
            d.enabled = true;
            break;
        case State::Stopped:
            // Only the status argument answers 3; other arguments fall through to exit 0.
            d.scripts["start-stop-status"] = "[ \"$1\" = status ] && exit 3\nexit 0";
            break;
        case State::Enabled:
            d.scripts["start-stop-status"] = "[ \"$1\" = status ] && exit 3\nexit 0";
            d.enabled = true;
            break;
        case State::NoScript:
            break;
    }
    tavotest::MakePackageDir(d);
}

inline void install(const std::vector<Pkg> &pkgs) {
    for (const auto &p : pkgs) install(p);
}

// The pieces of a ", "-joined names text.
inline std::vector<std::string> splitNames(const std::string &names) {
    std::vector<std::string> out;
    size_t pos = 0;
    // Empty text gives no pieces. For "a, b" the separator is found at 1, "a" is pushed, pos
    // becomes 3, and the last piece "b" ends the loop.
    while (!names.empty()) {
        size_t next = names.find(", ", pos);
        out.push_back(
            names.substr(pos, next == std::string::npos ? std::string::npos : next - pos));
        if (next == std::string::npos) break;
        pos = next + 2;
    }
    return out;
}

}  // namespace deptest
