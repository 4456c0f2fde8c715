#pragma once

// Fixtures of the lifecycle tests: package files with the INFO keys the loader
// insists on, and scripts that record when they ran and what they saw.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/support.h"
#include "tavopkg/package_manager.h"

namespace lctest {

// Every script appends one line here: "<script> <arg> <TAVOPKG_PKGVER> <TAVOPKG_OLD_PKGVER>".
const char kRecord[] = "/tmp/lifecycle-record";

inline tavotest::KeyValues baseInfo(tavotest::KeyValues extra = {}) {
    tavotest::KeyValues kv = {{"maintainer", "m"}, {"description", "d"}, {"arch", "noarch"}};
    for (auto &p : extra) {
        bool replaced = false;
        for (auto &q : kv) {
            if (q.first == p.first) {
                q.second = p.second;
                replaced = true;
            }
        }
        if (!replaced) kv.push_back(p);
    }
    return kv;
}

// A script that records itself as "<script> <name> <version> <old version>"; exits with code.
inline std::string recordScript(const std::string &script, int code = 0) {
    return "printf '%s %s %s %s\\n' '" + script +
           "' \"$TAVOPKG_PKGNAME\" \"$TAVOPKG_PKGVER\" \"$TAVOPKG_OLD_PKGVER\" >> " + kRecord +
           "\nexit " + std::to_string(code) + "\n";
}

// A control script that records start and stop ("start-stop-status start <name>") and
// answers status from a marker file; the name only ever reaches the shell as a variable.
inline std::string controlScript() {
    return "marker=\"/tmp/running-$TAVOPKG_PKGNAME\"\n"
           "case \"$1\" in\n"
           " start) touch \"$marker\"; printf 'start-stop-status start %s\\n' \"$TAVOPKG_PKGNAME\" "
           ">> " +
           std::string(kRecord) +
           "; exit 0 ;;\n"
           " stop) rm -f \"$marker\"; printf 'start-stop-status stop %s\\n' \"$TAVOPKG_PKGNAME\" "
           ">> " +
           kRecord +
           "; exit 0 ;;\n"
           " status) [ -e \"$marker\" ] && exit 0; exit 3 ;;\n"
           "esac\nexit 0\n";
}

// A package file with a control script and every lifecycle script recording itself.
inline tavotest::Tpk recordingTpk(const std::string &name, const std::string &version,
                                  tavotest::KeyValues extra = {}) {
    tavotest::Tpk t;
    t.name = name;
    t.version = version;
    t.info = baseInfo(std::move(extra));
    t.payload = {{"bin/app", "payload " + version}};
    t.scripts["start-stop-status"] = controlScript();
    for (const char *s :
         {"preinst", "postinst", "preuninst", "postuninst", "preupgrade", "postupgrade"})
        t.scripts[s] = recordScript(s);
    return t;
}

// Lines of the script record.
inline std::vector<std::string> record() { return tavotest::ReadLines(kRecord); }

// Lines of the record that begin with prefix.
inline std::vector<std::string> recordOf(const std::string &prefix) {
    std::vector<std::string> out;
    for (const auto &l : record())
        if (l.compare(0, prefix.size(), prefix) == 0) out.push_back(l);
    return out;
}

// Builds the tpk at path and installs it through the install entry.
inline bool buildAndInstall(TAVOPackageTool::PackageManager &mgr, const std::string &path,
                            const tavotest::Tpk &tpk, bool start = false,
                            bool stopDependants = false, const std::string &volume = "/volume1") {
    tavotest::BuildTpk(path, tpk);
    return mgr.install("admin", path, volume, start, nullptr, "enu", stopDependants);
}

}  // namespace lctest
