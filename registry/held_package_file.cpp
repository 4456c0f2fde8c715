// A package file held for several readings by path (tar, the signing tool) and by descriptor.

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "registry/registry_private.h"
#include "util/fs.h"

namespace TAVOPackageTool {

bool PMSHoldPackageFile(const std::string &file, HeldPackageFile &h, std::string &why) {
    const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    h.fd.reset(open(file.c_str(), flags | O_NOFOLLOW));
    // A link is opened as what it names, but whoever may change the link may swap the file.
    const bool link = !h.fd && errno == ELOOP;
    if (link) h.fd.reset(open(file.c_str(), flags));
    struct stat st;
    if (!h.fd || fstat(h.fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        why = "it is not a regular file that can be read";
        return false;
    }
    h.path = file;
    h.size = static_cast<uint64_t>(st.st_size);
    std::string absolute = file;
    if (absolute.empty() || absolute[0] != '/') {
        char cwd[4096] = {0};
        absolute = getcwd(cwd, sizeof cwd) ? std::string(cwd) + "/" + file : std::string();
    }
    if (!link && Util::OutOfOthersReach(h.fd.get(), absolute)) return true;
    if (!PMSMakeTempDir(h.copyDir)) {
        why = "no private copy of it can be made in the temporary place";
        return false;
    }
    const std::string copy = h.copyDir.path() + "/package.tpk";
    uint64_t copied = 0;
    if (!Util::CopyToNewFile(h.fd.get(), copy, copied)) {
        why = std::string("no private copy of it can be made: ") + strerror(errno);
        return false;
    }
    h.fd.reset(open(copy.c_str(), flags | O_NOFOLLOW));
    if (!h.fd) {
        why = "its private copy cannot be read";
        return false;
    }
    h.path = copy;
    h.size = copied;
    return true;
}

}  // namespace TAVOPackageTool
