#include <tavoplatform/keyfile.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tavopkg/dependency_decl.h"
#include "util/barrier.h"

static const char kLogSource[] = "pkgtool";

namespace TAVOPackageTool {

namespace {

int readVersionKey(const char *key) {
    char buf[64];
    memset(buf, 0, sizeof buf);
    // A missing key and an unreadable file both give 0, like a value without leading digits.
    if (TLIBCFileGetKeyValue("/etc.defaults/VERSION", key, buf, sizeof buf) <= 0) return 0;
    return static_cast<int>(strtol(buf, nullptr, 10));
}

}  // namespace

void PMSGetSystemVersion(int *major, int *minor, int *build) try {
    const int ma = readVersionKey("majorversion");
    const int mi = readVersionKey("minorversion");
    const int bu = readVersionKey("buildnumber");
    if (major) *major = ma;
    if (minor) *minor = mi;
    if (build) *build = bu;
} catch (...) {
    PKG_ESCAPED_VOID();
}

void PMSParseSystemVersion(const char *text, int *major, int *minor, int *build) try {
    int v[3] = {0, 0, 0};
    if (text) (void)sscanf(text, "%d.%d-%d", &v[0], &v[1], &v[2]);  // what it cannot read stays 0
    if (major) *major = v[0];
    if (minor) *minor = v[1];
    if (build) *build = v[2];
} catch (...) {
    PKG_ESCAPED_VOID();
}

int PMSCompareSystemVersion(int major, int minor, int build) try {
    int s[3];
    PMSGetSystemVersion(&s[0], &s[1], &s[2]);
    if (major == 0 && minor == 0 && build == 0) return 0;
    const int r[3] = {major, minor, build};
    for (int i = 0; i < 3; ++i) {
        if (s[i] > r[i]) return 1;
        if (s[i] < r[i]) return -1;
    }
    return 0;
} catch (...) {
    return PKG_ESCAPED(int(0));
}

}  // namespace TAVOPackageTool
