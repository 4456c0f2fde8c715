#include "tavopkg/package_limits.h"

#include <tavoplatform/file.h>
#include <tavoplatform/hash.h>
#include <tavoplatform/keyfile.h>

#include <cstdlib>
#include <cstring>

#include "tavopkg/json_util.h"
#include "util/barrier.h"
#include "util/log.h"
#include "util/raii.h"

namespace TAVOPackageTool {

static const char kLogSource[] = "pkg_third_party_check_limit";

namespace {

const char kLimitsFile[] = "/etc.defaults/tavopackageslimit.conf";

// A missing component counts as 0, and strtol() stops at the first non-digit: "12b" gives 12,
// "beta" gives 0.
long component(PTLIBSZLIST list, int i) {
    const char *c = TLIBCSzListGet(list, i);
    return c ? strtol(c, nullptr, 10) : 0;
}

// a >= b under the limits' own rule: a version that runs out of components
// continues with zeros, so 7.0 and 7.0.0 are equal.
bool notLess(const std::string &a, const std::string &b) {
    Util::SzList la(32), lb(32);
    // Failure gives false as well, so the plain minimum check then reports -2 instead of letting
    // the version through.
    if (!la || !lb) {
        PKG_LOG("%s:%d Failed to TLIBCSzListAlloc().[0x%04X %s:%d]", PKG_ERR_ARGS);
        return false;
    }
    if (TLIBCStrTok(a.c_str(), ".-_", la.addr()) < 0 ||
        TLIBCStrTok(b.c_str(), ".-_", lb.addr()) < 0) {
        PKG_LOG("%s:%d Failed to TLIBCStrTok().[0x%04X %s:%d]", PKG_ERR_ARGS);
        return false;
    }
    const int n = la.get()->nItem > lb.get()->nItem ? la.get()->nItem : lb.get()->nItem;
    for (int i = 0; i < n; ++i) {
        const long x = component(la.get(), i), y = component(lb.get(), i);
        if (x != y) return x > y;
    }
    return true;
}

// Text of a bound; arrays and objects carry none.
std::string boundText(const Json::Value &v) {
    if (v.isString() || v.isNumeric() || v.isBool()) return v.asString();
    return std::string();
}

// Blocks a version that an entry covers: [x] covers x and everything below it, [a, b] only what
// lies strictly between. With [["1.0"], ["2.0", "3.0"]], 2.5 is blocked, while 1.5 and 3.0 pass.
int checkRangeList(const Json::Value &list, const std::string &version, std::string &required) {
    const Json::Value &first = list[0u];
    if (first.size() == 1)
        required = boundText(first[0u]);
    else if (first.size() == 2)
        required = boundText(first[1u]);

    int answer = -1;
    bool blocked = false;
    std::string bound;
    for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
        const Json::Value &entry = list[i];
        // An entry that is no array ends the check with what the entries before it decided: -2 if
        // one blocked, otherwise -1.
        if (!entry.isArray()) return answer;
        if (entry.size() == 1) {
            const std::string x = boundText(entry[0u]);
            if (notLess(x, version)) {
                answer = -2;
                blocked = true;
            }
            bound = x;
        } else if (entry.size() == 2) {
            const std::string a = boundText(entry[0u]), b = boundText(entry[1u]);
            if (!notLess(a, version) && !notLess(version, b)) {
                answer = -2;
                blocked = true;
            }
            bound = b;
        }
        // Keeps the highest bound of the list, not that of the blocking entry: with [["1.0"],
        // ["2.0", "3.0"]], version 0.9 is blocked by the first entry, yet required ends as 3.0.
        if (notLess(bound, required)) required = bound;
    }
    if (!blocked) {
        required = version;
        return 0;
    }
    return -2;
}

}  // namespace

int PMSThirdPartyCheckLimit(const char *szPackageName, const char *szVersion,
                            std::string &required) try {
    if (!szPackageName) {
        PKG_LOG("%s:%d Invaild Argument (%s)=[%d]\n", "__null != szPackageName", 0);
        PKG_SET_ERR(0x0D00);
        return -1;
    }
    if (!szVersion) {
        PKG_LOG("%s:%d Invaild Argument (%s)=[%d]\n", "NULL != szVersion", 0);
        PKG_SET_ERR(0x0D00);
        return -1;
    }
    char buf[512];
    memset(buf, 0, sizeof buf);
    const int r = TLIBCFileGetKeyValue(kLimitsFile, szPackageName, buf, sizeof buf);
    if (r < 0) {
        PKG_LOG("%s:%d TLIBCFileGetKeyValue() failed, tavoerr=0x%04X", TLIBCErrGet());
        return -1;
    }
    if (r == 0) return 0;

    return PMSCheckLimitValue(buf, szVersion, required);
} catch (...) {
    return PKG_ESCAPED(static_cast<int>(PKG_ERR_LIMIT_CHECK));
}

int PMSCheckLimitValue(const std::string &value, const std::string &version,
                       std::string &required) try {
    if (value == "system") return -3;
    if (value == "non") return -4;

    Json::Value limit;
    if (fromString(limit, value) && limit.isArray() && !limit.empty()) {
        const Json::Value &first = limit[0u];
        if (first.isString()) {
            const std::string lower = first.asString();
            const std::string upper = boundText(limit.get(1u, Json::Value()));
            if (notLess(lower, version)) return 0;
            if (notLess(version, upper)) return 0;
            required = upper;
            return -2;
        }
        if (first.isArray()) return checkRangeList(limit, version, required);
    }
    required = value;
    return notLess(version, value) ? 0 : -2;
} catch (...) {
    return PKG_ESCAPED(static_cast<int>(PKG_ERR_LIMIT_CHECK));
}

std::map<std::string, std::string> PMSLoadPackageLimits(const std::vector<std::string> &names) try {
    std::map<std::string, std::string> limits;
    if (names.empty() || TLIBCFileExist(kLimitsFile) != 1) return limits;
    Util::SzList keys(static_cast<int>(names.size()) + 1);
    Util::SzHash values(1024);
    if (!keys || !values) return limits;
    for (const std::string &n : names) TLIBCSzListPush(keys.addr(), n.c_str());
    // One reading of the file for all of them.
    if (TLIBCFileGetKeys(kLimitsFile, keys.get(), values.addr(), "=") < 0) return limits;
    for (const std::string &n : names) {
        const char *value = TLIBCSzHashGetValue(values.get(), n.c_str());
        if (value && *value) limits[n] = value;
    }
    return limits;
} catch (...) {
    return PKG_ESCAPED((std::map<std::string, std::string>()));
}

int PMSThirdPartyCheckLimit(const char *szPackageName, const char *szVersion) try {
    std::string required;
    return PMSThirdPartyCheckLimit(szPackageName, szVersion, required);
} catch (...) {
    return PKG_ESCAPED(static_cast<int>(PKG_ERR_LIMIT_CHECK));
}

}  // namespace TAVOPackageTool
