#pragma once

// Fixtures shared by the registry tests: installed packages with the INFO
// keys the loader insists on, and scripts that record their environment.

#include <string>
#include <utility>

#include "support/support.h"

namespace regtest {

// INFO keys every fixture package carries.
inline tavotest::KeyValues baseInfo(tavotest::KeyValues extra = {}) {
    tavotest::KeyValues kv = {{"maintainer", "m"}, {"description", "d"}, {"arch", "noarch"}};
    for (auto &p : extra) {
        bool replaced = false;
        for (auto &q : kv)
            if (q.first == p.first) {
                q.second = p.second;
                replaced = true;
            }
        if (!replaced) kv.push_back(p);
    }
    return kv;
}

inline tavotest::PackageDir package(const std::string &name, tavotest::KeyValues extra = {}) {
    tavotest::PackageDir p;
    p.name = name;
    p.info = baseInfo(std::move(extra));
    return p;
}

// A control script that answers "status" with code and prints log lines for "log".
inline std::string statusScript(int code, const std::string &log = "") {
    return "case \"$1\" in\n status) exit " + std::to_string(code) + " ;;\n log) printf '" + log +
           "'; exit 0 ;;\nesac\nexit 0\n";
}

// A script body that writes its TAVOPKG_ variables (sorted) to file, plus any extra names.
inline std::string envDumpScript(const std::string &file) {
    return "env | grep -E '^(TAVOPKG_|wiz_)' | sort > '" + file + "'\nexit 0\n";
}

}  // namespace regtest
