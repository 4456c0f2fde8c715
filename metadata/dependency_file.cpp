/*
 * Reads a key file whose section names are package names and appends their version limits to the
 * caller's vector. It lists the sections first, then reads each into one reused hash table, skips
 * it if the system version is out of range, and pushes what remains. The INFO loader uses it for
 * dependencies and conflicts alike.
 */
#include <tavoplatform/keyfile.h>

#include "tavopkg/dependency_decl.h"
#include "util/barrier.h"
#include "util/log.h"
#include "util/raii.h"

namespace TAVOPackageTool {

static const char kLogSource[] = "pkgdependence";

namespace {

// Whether the system version lies outside the section's lmx_min_ver / lmx_max_ver.
bool outsideSystemRange(PTLIBSZHASH hash) {
    int maj, min, build;
    if (const char *v = TLIBCSzHashGetValue(hash, "lmx_min_ver")) {
        PMSParseSystemVersion(v, &maj, &min, &build);
        // Both bounds are inclusive: a system equal to a bound compares as neither -1 nor 1.
        if (PMSCompareSystemVersion(maj, min, build) == -1) return true;
    }
    if (const char *v = TLIBCSzHashGetValue(hash, "lmx_max_ver")) {
        PMSParseSystemVersion(v, &maj, &min, &build);
        if (PMSCompareSystemVersion(maj, min, build) == 1) return true;
    }
    return false;
}

}  // namespace

int PMSLoadDepConfFile(const char *path, DepPkgVector &out) try {
    if (!path) {
        PKG_LOG("%s:%d Bad parameters");
        return -1;
    }
    Util::SzList sections(1024);
    if (!sections) {
        PKG_LOG("%s:%d Failed to TLIBCSzListAlloc, errno=0X%X", TLIBCErrGet());
        PKG_SET_ERR(0x0200);
        return -1;
    }
    if (TLIBCFileEnumSection(path, sections.addr()) < 0) {
        PKG_LOG("%s:%d Failed to TLIBCFileEnumSection %s, errno=0X%X", path, TLIBCErrGet());
        return -1;
    }
    const int count = sections.get()->nItem;
    if (count <= 0) return 0;

    Util::SzHash hash(1024);
    if (!hash) {
        PKG_LOG("%s:%d failed to TLIBCSzHashAlloc, tavo_error=[%X]", TLIBCErrGet());
        return -1;
    }
    for (int i = 0; i < count; ++i) {
        const char *name = TLIBCSzListGet(sections.get(), i);
        if (!name) continue;
        // The table is shared by all sections; a pkg_min_ver left from the previous one could
        // otherwise pass for this one's.
        TLIBCHashRemoveAll(hash.get());
        const int nFields = TLIBCFileGetSection(path, name, hash.addr());
        if (nFields < 0) {
            PKG_LOG(
                "%s:%d failed to TLIBCFileGetSection, path: %s, section name: %s, nFields: %d, "
                "tavo_error=[%X]\n",
                path, name, nFields, TLIBCErrGet());
            continue;
        }
        if (outsideSystemRange(hash.get())) continue;
        const char *minVer = TLIBCSzHashGetValue(hash.get(), "pkg_min_ver");
        const char *maxVer = TLIBCSzHashGetValue(hash.get(), "pkg_max_ver");
        // With pkg_min_ver 1.0 and pkg_max_ver 2.0 the package gets two entries, GE 1.0 and LE
        // 2.0.
        if (minVer) out.pushDepPkg(name, minVer, PKG_VERSION_GE);
        if (maxVer) out.pushDepPkg(name, maxVer, PKG_VERSION_LE);
        if (!minVer && !maxVer) out.pushDepPkg(name, "0", PKG_VERSION_ANY);
    }
    // Counts the sections listed, skipped ones included, not the entries pushed.
    return count;
} catch (...) {
    return PKG_ESCAPED(-1);
}

}  // namespace TAVOPackageTool
