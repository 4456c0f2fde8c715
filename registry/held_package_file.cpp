// A package file held for several readings by path (tar, the signing tool) and by descriptor.

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <tavoplatform/error.h>
#include <unistd.h>

#include <string>

#include "registry/registry_private.h"
#include "tavopkg/registry_paths.h"
#include "util/fs.h"
#include "util/process_stamp.h"

namespace TAVOPackageTool {

namespace {

const int kOpenFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
const int kErrNoSpace = 0x2900;

}  // namespace

bool PMSOpenPackageFile(const std::string &file, HeldPackageFile &h) {
    h.fd.reset(open(file.c_str(), kOpenFlags | O_NOFOLLOW));
    // A link is opened as what it names, but whoever may change the link may swap the file.
    const bool link = !h.fd && errno == ELOOP;
    if (link) h.fd.reset(open(file.c_str(), kOpenFlags));
    struct stat st;
    if (!h.fd || fstat(h.fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    h.path = file;
    h.size = static_cast<uint64_t>(st.st_size);
    std::string absolute = file;
    if (absolute.empty() || absolute[0] != '/') {
        char cwd[4096] = {0};
        absolute = getcwd(cwd, sizeof cwd) ? std::string(cwd) + "/" + file : std::string();
    }
    h.reachable = link || absolute.empty() || !Util::OutOfOthersReach(h.fd.get(), absolute);
    return true;
}

bool PMSKeepPackageFileOutOfReach(HeldPackageFile &h, std::string &why, bool &noRoom) {
    noRoom = false;
    if (!h.reachable) return true;
    // A place with room for the copy; tagged, so that a sweep removes it once its maker is gone.
    std::string base;
    if (!PMSGetTmpDir(h.size, base) && !PMSGetSystemTmpDir(h.size, base)) {
        noRoom = TLIBCErrGet() == kErrNoSpace;
        why = noRoom ? "no temporary place has room for a private copy of it"
                     : "no temporary place for a private copy of it can be made";
        return false;
    }
    h.copyDir = Util::TempDir(base + "/tpkcopy" + Util::OwnerTag() + ".");
    if (!h.copyDir) {
        noRoom = errno == ENOSPC || errno == EDQUOT;
        why =
            "no private directory for a copy of it can be made in " + base + ": " + strerror(errno);
        return false;
    }
    const std::string copy = h.copyDir.path() + "/package.tpk";
    uint64_t copied = 0;
    if (!Util::CopyToNewFile(h.fd.get(), copy, copied)) {
        noRoom = errno == ENOSPC || errno == EDQUOT;
        why = "no private copy of it can be made at " + copy + ": " + strerror(errno);
        return false;
    }
    h.fd.reset(open(copy.c_str(), kOpenFlags | O_NOFOLLOW));
    if (!h.fd) {
        why = "its private copy " + copy + " cannot be read";
        return false;
    }
    h.path = copy;
    h.size = copied;
    h.reachable = false;
    return true;
}

bool PMSHoldPackageFile(const std::string &file, HeldPackageFile &h, std::string &why) {
    if (!PMSOpenPackageFile(file, h)) {
        why = "it is not a regular file that can be read";
        return false;
    }
    bool noRoom = false;
    return PMSKeepPackageFileOutOfReach(h, why, noRoom);
}

}  // namespace TAVOPackageTool
