#pragma once

// Small helpers shared by the metadata tests.

#include <sstream>
#include <string>

#include "tavopkg/package_info.h"

namespace metatest {

// "name|version|op" of every record, joined by ";".
inline std::string Describe(const TAVOPackageTool::DepPkgVector &v) {
    std::ostringstream out;
    for (size_t i = 0; i < v.size(); ++i) {
        if (i) out << ";";
        out << v[i].name << "|" << v[i].version << "|" << static_cast<int>(v[i].op);
    }
    return out.str();
}

}  // namespace metatest
