#include <errno.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "tavopkg/registry_paths.h"
#include "util/barrier.h"
#include "util/log.h"

static const char kLogSource[] = "pkg_mkdir";

namespace TAVOPackageTool {

namespace {

// Stands for "not given" in uid, gid and mode alike, since 0 is a valid value for each.
const uint32_t kNone = static_cast<uint32_t>(-1);

// Restores the umask on every return path.
class UmaskGuard {
  public:
    explicit UmaskGuard(bool active) : active_(active) {
        if (active_) old_ = umask(0);
    }
    ~UmaskGuard() {
        if (active_) umask(old_);
    }

  private:
    bool active_;
    mode_t old_ = 0;
};

enum class Kind { Missing, Directory, Other };

Kind kindOf(const char *path) {
    struct stat st;
    // stat follows links, so a link to a directory counts as a directory and is kept even with
    // replace set.
    if (stat(path, &st) == 0) return S_ISDIR(st.st_mode) ? Kind::Directory : Kind::Other;
    // A dangling link is something that is not a directory.
    if (lstat(path, &st) == 0) return Kind::Other;
    return Kind::Missing;
}

void giveOwner(const char *path, uint32_t uid, uint32_t gid) {
    if (uid == kNone && gid == kNone) return;
    // With just one id given, the other falls back to the effective id of this process: uid 100
    // with gid kNone becomes chown(100, getegid()).
    uid_t u = uid == kNone ? geteuid() : static_cast<uid_t>(uid);
    gid_t g = gid == kNone ? getegid() : static_cast<gid_t>(gid);
    if (chown(path, u, g) != 0) {
        // best effort: the directory is usable without it
    }
}

// Makes one directory; one made meanwhile by another process counts as made.
bool makeOne(const char *path, mode_t mode) {
    if (mkdir(path, mode) == 0) return true;
    if (errno == EEXIST && kindOf(path) == Kind::Directory) return true;
    PKG_SET_ERR(0x3C00);
    return false;
}

}  // namespace

int PMSMkdirP(const char *szPath, char **stop, int replace, uint32_t uid, uint32_t gid,
              uint32_t mode) try {
    if (nullptr == szPath) {
        PKG_LOG("%s:%d Invaild Argument (%s)=[%d]\n", "__null != szPath", 0);
        PKG_SET_ERR(0x0D00);
        return -1;
    }
    if (0 == *szPath) {
        PKG_LOG("%s:%d Invaild Argument (%s)=[%d]\n", "0 != *szPath", 0);
        PKG_SET_ERR(0x0D00);
        return -1;
    }
    std::string copy;
    try {
        copy.assign(szPath);
    } catch (...) {
        PKG_SET_ERR(0x0200);
        return -1;
    }

    UmaskGuard guard(mode != kNone);
    const mode_t dirMode = mode == kNone ? 0777 : static_cast<mode_t>(mode);
    const size_t len = copy.size();
    size_t pos = (copy[0] == '/') ? 1 : 0;
    int ret = 0;
    size_t end = pos;

    while (pos < len) {
        end = copy.find('/', pos);
        if (end == std::string::npos) end = len;
        if (end == pos) {  // "//": nothing between two separators
            pos = end + 1;
            continue;
        }
        const bool last = end >= len - 1;  // "a/b" at the end or "a/b/" with a trailing '/'
        const std::string prefix = copy.substr(0, end);
        const char *p = prefix.c_str();
        Kind k = kindOf(p);
        bool made = false;
        if (k == Kind::Missing) {
            if (!makeOne(p, dirMode)) {
                ret = -1;
                break;
            }
            made = true;
        } else if (k == Kind::Other) {
            if (!replace) {
                if (last) {
                    errno = EEXIST;
                    PKG_SET_ERR(0x0800);
                } else {
                    errno = ENOTDIR;
                    PKG_SET_ERR(0xA100);
                }
                ret = -1;
                break;
            }
            remove(p);
            if (!makeOne(p, dirMode)) {
                ret = -1;
                break;
            }
            made = true;
        }
        if (made) giveOwner(p, uid, gid);
        if (last) break;
        pos = end + 1;
    }
    if (stop) *stop = const_cast<char *>(szPath) + (end < len ? end : len);
    return ret;
} catch (...) {
    return PKG_ESCAPED(-1);
}

}  // namespace TAVOPackageTool
