#include <md5.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "internal.h"
#include "tavoplatform/hash.h"
#include "tavoplatform/keyfile.h"
#include "tavoplatform/misc.h"

using namespace tavoplat;

static const char kSrc[] = "identity";

namespace {

const char kDefaultsInfo[] = "/etc.defaults/tavoinfo.conf";
const char kVersionFile[] = "/etc.defaults/VERSION";

// A missing file, a missing key and a read failure all end as "", so callers cannot tell them
// apart. Values past 1023 bytes are cut.
std::string keyOf(const char *file, const char *key) {
    char buf[1024] = {0};
    if (TLIBCFileGetKeyValue(file, key, buf, sizeof(buf)) <= 0) return "";
    return buf;
}

}  // namespace

extern "C" {

int TAVOMYHBServerConfigGet(PTAVOMYHBSERVERCONFIG cfg) {
    if (!cfg) {
        setErr(kErrInvalid, kSrc, __LINE__);
        return -1;
    }
    memset(cfg, 0, sizeof(*cfg));
    int r = TLIBCFileGetKeyValue(kDefaultsInfo, "package_server", cfg->szServerUrl,
                                 sizeof(cfg->szServerUrl));
    if (r < 0) return -1;
    // A key with an empty value still reads as 1, hence the look at the first byte; both cases
    // count as not found.
    if (r == 0 || !cfg->szServerUrl[0]) {
        setErr(kErrNotFound, kSrc, __LINE__);
        return -1;
    }
    return 0;
}

int TLIBCIsPocketBox(void) { return exists(statePath("no-data-volumes")) ? 1 : 0; }

int TAVOIsSwapEnable(const char * /*name*/) { return exists(statePath("swap-enabled")) ? 1 : 0; }

int TLIBHbinfoUserAgentGet(const char *component, char *buf, int size) {
    if (!buf || size <= 0) {
        setErr(kErrInvalid, kSrc, __LINE__);
        return -1;
    }
    // Majorversion 7, minorversion 1, buildnumber 42, unique "u" and product "p" give "LMX/7.1-42
    // (u; p)"; a key that cannot be read leaves its place empty.
    std::string ua = "LMX/" + keyOf(kVersionFile, "majorversion") + "." +
                     keyOf(kVersionFile, "minorversion") + "-" +
                     keyOf(kVersionFile, "buildnumber") + " (" + keyOf(kDefaultsInfo, "unique") +
                     "; " + keyOf(kDefaultsInfo, "product") + ")";
    if (component && *component) ua += std::string(" ") + component;
    // The NUL needs room too: 20 characters fit only from size 21. A short buffer gets an empty
    // string, not a cut one.
    if (ua.size() + 1 > static_cast<size_t>(size)) {
        buf[0] = '\0';
        setErr(kErrRange, kSrc, __LINE__);
        return -1;
    }
    memcpy(buf, ua.c_str(), ua.size() + 1);
    return static_cast<int>(ua.size());
}

int TAVOHbtokenGenerateToken(char **pBuf, int *pSize) {
    if (!pBuf || !*pBuf || !pSize || *pSize <= 0) {
        setErr(kErrInvalid, kSrc, __LINE__);
        return -1;
    }
    std::string input(*pBuf, strnlen(*pBuf, static_cast<size_t>(*pSize)));
    input += keyOf(kDefaultsInfo, "unique");
    char hex[MD5_DIGEST_STRING_LENGTH];
    MD5Data(reinterpret_cast<const uint8_t *>(input.data()), input.size(), hex);
    (*pBuf)[0] = '\0';
    return TLIBCStrCat(pBuf, pSize, hex);
}
}
