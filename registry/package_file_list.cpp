// The members of a package file for people who look inside it (tavopkg contents).

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "registry/package_archive.h"
#include "tavopkg/package_verdict.h"
#include "util/barrier.h"
#include "util/raii.h"

static const char kLogSource[] = "pkgtool";

namespace TAVOPackageTool {

bool PMSListPackageFile(const std::string &path, std::vector<PackageFileMember> &members,
                        std::string &why, std::string *info) try {
    members.clear();
    Util::Fd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st;
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        why = "it cannot be read";
        return false;
    }
    std::vector<Archive::Member> read;
    const bool ok =
        Archive::CheckPackageFile(fd.get(), static_cast<uint64_t>(st.st_size), why, &read);
    for (const Archive::Member &m : read) {
        PackageFileMember one;
        one.name = m.name;
        one.type = m.type;
        one.size = m.size;
        one.link = m.link;
        one.mode = m.mode;
        members.push_back(one);
        // The INFO an install reads: the member named exactly so.
        if (!info || m.name != "INFO" || m.type != '0' || m.size > (1 << 20)) continue;
        info->assign(static_cast<size_t>(m.size), '\0');
        size_t got = 0;
        while (got < info->size()) {
            const ssize_t r = pread(fd.get(), &(*info)[got], info->size() - got,
                                    static_cast<off_t>(m.offset + got));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            got += static_cast<size_t>(r);
        }
        info->resize(got);
    }
    return ok;
} catch (...) {
    return PKG_ESCAPED(false);
}

}  // namespace TAVOPackageTool
