// The worker interface and the path helpers that workers use.

#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <tavoplatform/tavoplatform.h>
#include <unistd.h>

#include <string>

#include "tavopkg/resource.h"
#include "util/barrier.h"
#include "util/log.h"

namespace TAVOPackageTool {
namespace Resource {

// Turns paths a package supplies into ones a worker may use. ResolveRelPath puts base and the
// joined path through realpath and accepts only what lies below base; IsLegalRelPath asks the same
// question and drops the resolved path. ResolveVolPath goes from a package's target, a directory
// or a link, to the volume that holds it. The calls share no state, and out is set only on
// success.
static const char kLogSource[] = "worker_iface";

namespace {

const size_t kPathMax = 4096;

bool resolve(const std::string &path, std::string &out) {
    char buf[kPathMax > PATH_MAX ? kPathMax : PATH_MAX + 1];
    memset(buf, 0, sizeof(buf));
    if (realpath(path.c_str(), buf) == nullptr) {
        return false;
    }
    out = buf;
    return true;
}

}  // namespace

WorkerIface::~WorkerIface() = default;

namespace Util {

bool ResolveRelPath(const std::string &base, const std::string &rel, std::string &out) try {
    std::string joined;
    std::string realBase;
    // realpath drops "..", "." and every link, so whatever climbs out of base
    // by either way shows in the prefix test.
    if (!resolve(base + "/" + rel, joined) || !resolve(base, realBase)) {
        return false;
    }
    const size_t n = realBase.size();
    if (joined.compare(0, n, realBase) != 0 || joined.size() <= n || joined[n] != '/') {
        return false;
    }
    out = base + joined.substr(n);
    return true;
} catch (...) {
    return PKG_ESCAPED(false);
}

bool IsLegalRelPath(const std::string &base, const std::string &rel) try {
    std::string scratch;
    return ResolveRelPath(base, rel, scratch);
} catch (...) {
    return PKG_ESCAPED(false);
}

bool ResolveVolPath(const RuntimeInfo &info, std::string &out) try {
    struct stat st;
    if (lstat(info.target.c_str(), &st) != 0) {
        PKG_LOG("%s:%d Failed to lstat %s (%m)", info.target.c_str());
        return false;
    }
    std::string path;
    if (S_ISDIR(st.st_mode)) {
        path = info.target;
    } else if (S_ISLNK(st.st_mode)) {
        char buf[kPathMax];
        memset(buf, 0, sizeof(buf));
        if (readlink(info.target.c_str(), buf, sizeof(buf) - 1) < 0) {
            PKG_LOG("%s:%d Failed to readlink %s (%m)", info.target.c_str());
            return false;
        }
        path = buf;
    } else {
        PKG_LOG("%s:%d %s is neither a folder nor a symbolic link", info.target.c_str());
        return false;
    }
    VOLPATHINFO vol;
    memset(&vol, 0, sizeof(vol));
    if (VolumePathParseEx(path.c_str(), &vol) != 0) {
        PKG_LOG("%s:%d Failed to get volume path from %s", info.target.c_str());
        return false;
    }
    out = vol.szVolPath;
    return true;
} catch (...) {
    return PKG_ESCAPED(false);
}

}  // namespace Util
}  // namespace Resource
}  // namespace TAVOPackageTool
