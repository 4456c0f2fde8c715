#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "tavopkg/package_info.h"
#include "util/barrier.h"

static const char kLogSource[] = "pkgtool";

namespace TAVOPackageTool {

namespace {

bool isSeparator(char c) { return c == '.' || c == '-' || c == '_'; }

// One component of a version text; a separator in the last position stays
// with the token before it, so "1.2." reads as "1", "2.".
std::string readToken(const std::string &s, size_t &pos) {
    const size_t n = s.size();
    if (pos >= n) return std::string();
    if (pos == n - 1) {
        pos = n;
        return s.substr(n - 1);
    }
    if (isSeparator(s[pos])) {
        ++pos;
        return std::string();
    }
    for (size_t q = pos + 1; q < n - 1; ++q) {
        if (isSeparator(s[q])) {
            std::string tok = s.substr(pos, q - pos);
            pos = q + 1;
            return tok;
        }
    }
    std::string tok = s.substr(pos);
    pos = n;
    return tok;
}

uint64_t tokenNumber(const std::string &tok) {
    if (tok.empty()) return 0;
    // strtoll saturates at the 64-bit limits on overflow, which is the reading we want.
    return static_cast<uint64_t>(strtoll(tok.c_str(), nullptr, 10));
}

// -1 when a is less than b, 0 equal, 1 greater.
int compareVersions(const std::string &a, const std::string &b) {
    size_t pa = 0, pb = 0;
    for (;;) {
        const std::string tb = readToken(b, pb);
        const std::string ta = readToken(a, pa);
        const uint64_t na = tokenNumber(ta);
        const uint64_t nb = tokenNumber(tb);
        if (na > nb) return 1;
        if (na < nb) return -1;
        // Once either side runs out, the rest of the other is not looked at.
        if (ta.empty() || tb.empty()) return 0;
    }
}

}  // namespace

bool PackageBasicInfo::compare(const PackageBasicInfo &other, PKG_VERSION_COMPOP op) const try {
    if (name != other.name) return false;
    if (op <= PKG_VERSION_ANY || op > PKG_VERSION_LE) return true;
    const int c = compareVersions(version, other.version);
    switch (op) {
        case PKG_VERSION_EQ:
            return c == 0;
        case PKG_VERSION_GT:
            return c > 0;
        case PKG_VERSION_LT:
            return c < 0;
        case PKG_VERSION_GE:
            return c >= 0;
        case PKG_VERSION_LE:
            return c <= 0;
        default:
            return true;
    }
} catch (...) {
    return PKG_ESCAPED(false);
}

void PackageBasicInfoMap::insertPackagae(std::string name, std::string version, bool hasReportUrl,
                                         PKG_VERSION_COMPOP op) try {
    if (find(name) != end()) return;
    PackageBasicInfo rec;
    rec.name = name;
    rec.version = std::move(version);
    rec.op = op;
    rec.hasReportUrl = hasReportUrl;
    emplace(std::move(name), std::move(rec));
} catch (...) {
    PKG_ESCAPED_VOID();
}

}  // namespace TAVOPackageTool
