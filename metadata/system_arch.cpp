#include <tavoplatform/keyfile.h>

#include <cstdio>
#include <cstring>

#include "metadata/system_unique.h"
#include "tavopkg/info_file.h"
#include "util/barrier.h"
#include "util/log.h"

namespace TAVOPackageTool {

static const char kLogSource[] = "pkgtool";

namespace {

const char kTavoInfoDefaults[] = "/etc.defaults/tavoinfo.conf";
const int kUniqueSize = 256;

// The identity of the innermost live SystemUniqueScope of this thread.
thread_local const std::string *t_scopedUnique = nullptr;

// The system's "unique" key into buf (size bytes, cut when longer); false when
// it is missing or empty.
bool readUnique(char *buf, int size) {
    buf[0] = '\0';
    // An empty scoped identity counts too: a scope that found none keeps giving false without
    // another file read.
    if (t_scopedUnique) {
        snprintf(buf, static_cast<size_t>(size), "%s", t_scopedUnique->c_str());
    } else if (TLIBCFileGetKeyValue(kTavoInfoDefaults, "unique", buf, size) <= 0) {
        buf[0] = '\0';
    }
    return buf[0] != '\0';
}

}  // namespace

// Reads before it installs itself, so a nested scope copies the outer one's identity. The thread
// keeps a pointer to unique_, so scopes must end on their own thread, in reverse order.
SystemUniqueScope::SystemUniqueScope() : outer_(t_scopedUnique) {
    char buf[kUniqueSize];
    readUnique(buf, sizeof buf);
    unique_ = buf;
    t_scopedUnique = &unique_;
}

SystemUniqueScope::~SystemUniqueScope() { t_scopedUnique = outer_; }

std::string PMSGetSystemArchString() try {
    char unique[128];
    if (!readUnique(unique, sizeof unique)) {
        PKG_LOG("%s:%d system unique not found");
        return std::string();
    }
    const std::string u(unique);
    const size_t first = u.find('_');
    if (first == std::string::npos || first + 1 >= u.size()) return std::string();
    const size_t second = u.find('_', first + 1);
    if (second == std::string::npos) return std::string();
    return u.substr(first + 1, second - first - 1);
} catch (...) {
    return PKG_ESCAPED(std::string());
}

uint32_t PMSGetSystemArch() try {
    const std::string arch = PMSGetSystemArchString();
    if (arch.empty()) return 0;
    const uint32_t bit = PMSGetArchBit(arch);
    return bit ? bit : PKG_ARCH_UNKNOWN;
} catch (...) {
    return PKG_ESCAPED(uint32_t(0));
}

bool PMSCheckPackageArchMatched(const PackageInfo &info) try {
    const uint32_t sys = PMSGetSystemArch();
    if (sys == 0) {
        PKG_LOG("%s:%d Failed to get system arch");
        return false;
    }
    if (sys != PKG_ARCH_UNKNOWN) return (info.archMask & sys) != 0;
    // The table does not know this machine: only an explicit name or noarch fits.
    if (info.archMask == PKG_ARCH_NOARCH) return true;
    const std::string name = PMSGetSystemArchString();
    for (const std::string &a : info.arch)
        if (a == name) return true;
    return false;
} catch (...) {
    return PKG_ESCAPED(false);
}

bool PMSCheckPackageModelMatched(const PackageInfo &info) try {
    char unique[kUniqueSize];
    if (!readUnique(unique, sizeof unique)) {
        PKG_LOG("%s:%d system unique not found");
        return false;
    }
    if (info.model.empty()) return true;
    for (const std::string &m : info.model)
        if (m == unique) return true;
    return false;
} catch (...) {
    return PKG_ESCAPED(false);
}

bool PMSCheckPackageArchModelMatched(const PackageInfo &info) try {
    return PMSCheckPackageArchMatched(info) && PMSCheckPackageModelMatched(info);
} catch (...) {
    return PKG_ESCAPED(false);
}

}  // namespace TAVOPackageTool
