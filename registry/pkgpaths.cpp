#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <tavoplatform/file.h>
#include <tavoplatform/keyfile.h>
#include <tavoplatform/proc.h>
#include <tavoplatform/volume.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "registry/registry_private.h"
#include "tavopkg/info_file.h"
#include "tavopkg/registry_paths.h"
#include "util/barrier.h"
#include "util/fs.h"
#include "util/log.h"
#include "util/process_stamp.h"
#include "util/raii.h"

static const char kLogSource[] = "pkgtool";

namespace TAVOPackageTool {

namespace {

const char kSystemInstallPath[] = "/usr/local/packages";
const uint64_t k10MiB = 10485760ULL;
const uint64_t k200MiB = 209715200ULL;
const uint32_t kNone = static_cast<uint32_t>(-1);
// The platform's codes for a value out of range and for memory that is not there.
const int kErrTooBig = 0xBF00;
const int kErrNoMemory = 0x0200;

int mkdirs(const std::string &path, uint32_t mode) {
    return PMSMkdirP(path.c_str(), nullptr, 1, kNone, kNone, mode);
}

// Creates a temporary directory (parents too) with mode: shared ones sticky, the library's own
// private; false (logged, platform error set) when it cannot be made or is not ours.
bool makeTmpDir(const std::string &dir, unsigned mode) {
    if (PMSPrepareDir(dir, mode)) return true;
    // PMSPrepareDir leaves the cause in errno, which picks the code here: EROFS gives 0x8400,
    // EACCES gives 0x0300.
    PKG_SET_ERR(PMSMkdirErrnoToCode(errno));
    PKG_LOG("%s:%d Failed to mkdir : %s , errno=%m", dir.c_str());
    return false;
}

// The leading 1 is the sticky bit: every user may create entries, but only an entry's owner, the
// directory's owner or root may rename or delete them.
const unsigned kShared = 01777;
const unsigned kPrivate = 0700;

// Whether anyone may add or rename entries in the directory that holds path.
bool inSharedDir(const std::string &path) {
    // The parent is worked out from the text alone: "a" gives ".", "/tmp" gives "/", "/tmp/a/b"
    // gives "/tmp/a". A parent that cannot be examined counts as not shared, so PMSPrepareDir then
    // refuses instead of removing anything.
    const size_t slash = path.find_last_of('/');
    const std::string parent = slash == std::string::npos ? "."
                               : slash == 0               ? "/"
                                                          : path.substr(0, slash);
    struct stat st;
    return stat(parent.c_str(), &st) == 0 && (st.st_mode & S_IWOTH);
}

// A directory of ours and not a link.
bool ownDir(const struct stat &st) { return S_ISDIR(st.st_mode) && st.st_uid == geteuid(); }

// Needs no length check: compare() clamps to the end of s, so a shorter s simply compares unequal.
// endsWith does need one, because its start offset is an unsigned difference that would wrap.
bool startsWith(const std::string &s, const std::string &prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

bool endsWith(const std::string &s, const std::string &suffix) {
    return s.size() >= suffix.size() &&
           s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string parentOf(const std::string &path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// A name beside path that nobody can guess beforehand.
std::string besideName(const std::string &path, const char *what) {
    char word[16];
    snprintf(word, sizeof word, "%08X", static_cast<unsigned>(Util::RandomWord()));
    return path + what + word;
}

// Puts fresh (a file, link or directory of ours beside path) at path, whatever stands there, in
// one step: what stood there is swapped out to fresh's name and removed. No moment is left in
// which someone who keeps making path again (a directory, which a rename would not replace) could
// keep ours from it.
bool putInPlace(const std::string &fresh, const std::string &path) {
    for (int tries = 0; tries < 16; ++tries) {
        if (renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0)
            return true;
        if (errno == EINVAL || errno == ENOSYS) break;  // a file system without these renames
        if (errno != EEXIST) return false;
        if (renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0) {
            PMSRemovePath(fresh);
            return true;
        }
        if (errno != ENOENT) return false;  // gone meanwhile: placed by the next try
    }
    // A rename replaces a file, a link or an empty directory at once; anything else is moved
    // aside to a name nobody knows first.
    std::vector<std::string> aside;
    bool placed = false;
    for (int tries = 0; tries < 32; ++tries) {
        if (rename(fresh.c_str(), path.c_str()) == 0) {
            placed = true;
            break;
        }
        if (errno != ENOTEMPTY && errno != EEXIST && errno != ENOTDIR && errno != EISDIR) break;
        const std::string old = besideName(path, ".old.");
        if (rename(path.c_str(), old.c_str()) == 0) aside.push_back(old);
    }
    const int e = errno;
    for (const std::string &old : aside) PMSRemovePath(old);
    errno = placed ? 0 : e;
    return placed;
}

// Whether anyone besides its owner may add, rename or remove entries of a directory.
bool openToOthers(const struct stat &st) { return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

// Why a private directory of root's may not be made in dir, or null when it may: dir is ours and
// open to no one else unless sticky, and on the way to it there is no link of someone else's nor,
// in a place open to others, a directory someone else made (and so may rename).
const char *unsafeParent(const std::string &dir) {
    bool inOpenPlace = false;
    for (size_t end = dir.find('/', 1);; end = dir.find('/', end + 1)) {
        const std::string at = dir.substr(0, end);
        struct stat st;
        if (!at.empty() && at.back() != '/') {
            if (lstat(at.c_str(), &st) != 0) return "it cannot be read";
            if (st.st_uid != geteuid()) {
                if (S_ISLNK(st.st_mode)) return "a link of someone else's leads there";
                if (inOpenPlace) return "someone else made a directory on the way";
            }
            if (!S_ISLNK(st.st_mode)) inOpenPlace = openToOthers(st);
        }
        if (end == std::string::npos) break;
    }
    struct stat st;
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return "it is not a directory";
    if (st.st_uid != geteuid()) return "it is not root's";
    if (openToOthers(st) && !(st.st_mode & S_ISVTX)) return "others may rename what it holds";
    return nullptr;
}

}  // namespace

// An empty or absent path is a no-op, and no result is reported. Callers learn of a failed removal
// from the mkdir or symlink that follows.
void PMSRemovePath(const std::string &path) {
    struct stat st;
    if (path.empty() || lstat(path.c_str(), &st) != 0) return;
    if (!S_ISDIR(st.st_mode)) {
        unlink(path.c_str());
        return;
    }
    // No trailing '/': should path become a link meanwhile, rm removes the link alone.
    TLIBCExec("/bin/rm", "-rf", path.c_str(), static_cast<char *>(nullptr));
}

bool PMSPrepareDir(const std::string &dirIn, unsigned mode) {
    std::string dir = dirIn;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    if (mkdirs(dir, mode) != 0) return false;
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0) return false;
    // A private place that others could write into, while it was theirs or stood open, holds
    // nothing to trust: in a shared place it is made afresh, as someone else's is.
    const bool meantPrivate = (mode & (S_IWGRP | S_IWOTH)) == 0;
    if (!ownDir(st) || (meantPrivate && openToOthers(st) && inSharedDir(dir))) {
        if (!inSharedDir(dir)) {
            PKG_LOG("%s:%d Refuse to use %s: not a directory of root's", dir.c_str());
            errno = EPERM;
            return false;
        }
        PKG_LOG("%s:%d Replace %s: %s", dir.c_str(),
                ownDir(st) ? "it was open to others" : "not a directory of root's");
        // Made beside it under a name nobody knows and renamed over it: whoever keeps making
        // the path again cannot keep ours from it.
        Util::TempDir fresh(dir + ".new.");
        if (!fresh) return false;
        if (chmod(fresh.path().c_str(), mode & 07777) != 0 || !putInPlace(fresh.path(), dir)) {
            if (errno == 0) errno = EPERM;
            return false;
        }
        fresh.release();
        if (lstat(dir.c_str(), &st) != 0 || !ownDir(st)) {
            errno = EPERM;
            return false;
        }
    }
    if ((st.st_mode & 07777) == (mode & 07777)) return true;
    // Ours, made wider by an older version or narrower by the umask: exactly mode again, on the
    // directory itself.
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    Util::Fd owner(fd);
    struct stat again;
    if (fstat(fd, &again) != 0 || !ownDir(again) || again.st_ino != st.st_ino) {
        errno = EPERM;
        return false;
    }
    return fchmod(fd, mode & 07777) == 0;
}

std::string PMSMakePrivateDir(const std::string &prefix) {
    const std::string parent = parentOf(prefix);
    struct stat st;
    // A working base that is gone (a temporary place cleared meanwhile) is made again, root's.
    if (lstat(parent.c_str(), &st) != 0 && errno == ENOENT && mkdirs(parent, 0755) != 0) {
        PKG_LOG("%s:%d Failed to mkdir %s, %m", parent.c_str());
        return std::string();
    }
    if (const char *why = unsafeParent(parent)) {
        PKG_LOG("%s:%d Refuse to make a private directory in %s: %s", parent.c_str(), why);
        errno = EPERM;
        return std::string();
    }
    return Util::TempDir(prefix).release();
}

bool PMSMakeOwnFile(const std::string &path, unsigned mode) {
    for (int tries = 0; tries < 16; ++tries) {
        const std::string fresh = besideName(path, ".new.");
        Util::Fd fd(open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                         mode & 07777));
        if (!fd) {
            if (errno == EEXIST) continue;
            return false;
        }
        // Exactly mode, whatever the umask.
        if (fchmod(fd.get(), mode & 07777) != 0 || !putInPlace(fresh, path)) {
            const int e = errno;
            unlink(fresh.c_str());
            errno = e;
            return false;
        }
        return true;
    }
    errno = EEXIST;
    return false;
}

// Expects the errno of a failed PMSPrepareDir or mkdir. Whatever has no case of its own, ENOSPC
// for instance, becomes 0x8100.
int PMSMkdirErrnoToCode(int err) {
    switch (err) {
        case EPERM:
        case EACCES:
            return 0x0300;
        case ENOENT:
            return 0x0600;
        case ENOTDIR:
            return 0xa000;
        case EROFS:
            return 0x8400;
        case ERANGE:
            return 0xbf00;
        default:
            return 0x8100;
    }
}

std::string PMSReadLink(const std::string &path) try {
    char buf[4096] = {0};
    ssize_t n = readlink(path.c_str(), buf, sizeof(buf) - 1);
    if (n <= 0) return std::string();
    return std::string(buf, static_cast<size_t>(n));
} catch (...) {
    return PKG_ESCAPED(std::string());
}

bool PMSCheckIsExec(const std::string &path) try {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return false;
    return (st.st_mode & S_IXUSR) && st.st_size > 0;
} catch (...) {
    return PKG_ESCAPED(false);
}

bool PMSCheckEnabledFile(const char *regDir) try {
    if (!regDir) return false;
    return TLIBCFileExist(PMSJoinPath(regDir, "enabled").c_str()) == 1;
} catch (...) {
    return PKG_ESCAPED(false);
}

bool PMSCheckPackage(const std::string &name) try {
    if (!PMSCheckNameOrNotInstalled(nullptr, name)) return false;
    if (access(PMSRegistryDir(name).c_str(), F_OK) != 0) return false;
    if (access(PMSRegistryInfoPath(name).c_str(), F_OK) != 0) return false;
    return Util::IsDir(PMSRegistryTargetLink(name));
} catch (...) {
    return PKG_ESCAPED(false);
}

std::string PMSGetPackageTarget(const std::string &name) try {
    if (!PMSCheckNameOrNotInstalled(nullptr, name)) return std::string();
    const std::string link = PMSRegistryTargetLink(name);
    if (!Util::IsDir(link)) return std::string();
    return PMSReadLink(link);
} catch (...) {
    return PKG_ESCAPED(std::string());
}

bool PMSGetSystemInstallPath(std::string &out) try {
    if (!PMSPrepareDir(kSystemInstallPath, 0755)) {
        PKG_LOG("%s:%d Failed to mkdir %s, %m", kSystemInstallPath);
        return false;
    }
    out = kSystemInstallPath;
    return true;
} catch (...) {
    return PKG_ESCAPED(false);
}

bool PMSGetPackageVol(const std::string &name, std::string &out) try {
    if (name.empty() || !PMSCheckNameOrNotInstalled(nullptr, name)) return false;
    const std::string link = PMSRegistryTargetLink(name);
    const std::string target = PMSReadLink(link);
    if (target.empty()) {
        PKG_LOG("%s:%d Failed to resovle package target %s", link.c_str());
        return false;
    }
    std::string sys;
    if (PMSGetSystemInstallPath(sys) && startsWith(target, sys)) {
        out = sys;
        return true;
    }
    VOLPATHINFO info;
    memset(&info, 0, sizeof(info));
    if (VolumePathParseEx(target.c_str(), &info) < 0) {
        PKG_LOG("%s:%d Failed to parse volume path: %s", target.c_str());
        return false;
    }
    out = info.szVolPath;
    return true;
} catch (...) {
    return PKG_ESCAPED(false);
}

bool PMSGetTmpDir(uint64_t size, const char *volPath, std::string &out) try {
    out.clear();
    std::string vol;
    if (volPath) {
        TAVOMOUNTVOLINFO mi;
        memset(&mi, 0, sizeof(mi));
        if (TAVOMountVolInfoGet(volPath, &mi) == 0 && mi.isUsable && mi.ullFreeBytes > size)
            vol = mi.szVolPath;
    }
    if (vol.empty()) {
        TAVOMOUNTVOLINFO mi;
        memset(&mi, 0, sizeof(mi));
        unsigned int status = 0;
        if (VolumeAvailGet(size + k10MiB, &mi, &status) == -1) {
            PKG_LOG("%s:%d VolumeAvailGet() failed!! tavoerr=[0x%04X]", TLIBCErrGet());
            return false;
        }
        if (status & VOL_AVAIL_NO_SPACE) {
            PKG_SET_ERR(0x2900);
            return false;
        }
        if (!(status & VOL_AVAIL_HAS_VOLUME)) {
            PKG_SET_ERR(0x8300);
            return false;
        }
        if (!mi.isUsable) {
            PKG_SET_ERR(0xdd00);
            return false;
        }
        vol = mi.szVolPath;
    }
    const std::string dir = PMSVolumeTmpDir(vol);
    if (!makeTmpDir(dir, kShared)) {
        return false;
    }
    out = dir;
    return true;
} catch (...) {
    return PKG_ESCAPED(false);
}

bool PMSGetTmpDir(uint64_t size, std::string &out) try {
    return PMSGetTmpDir(size, nullptr, out);
} catch (...) {
    return PKG_ESCAPED(false);
}

bool PMSGetSystemTmpDir(uint64_t size, std::string &out) try {
    struct statfs sf;
    if (statfs("/tmp", &sf) == 0) {
        const uint64_t avail =
            static_cast<uint64_t>(sf.f_bsize) * static_cast<uint64_t>(sf.f_bavail);
        if (avail >= size + k10MiB) {
            if (PMSPrepareDir(PMSSystemTmpDir(), kShared)) {
                out = PMSSystemTmpDir();
                return true;
            }
        } else {
            PKG_SET_ERR(0x2900);
        }
    }
    struct statvfs sv;
    if (statvfs("/", &sv) != 0) return false;
    const uint64_t free = static_cast<uint64_t>(sv.f_frsize) * static_cast<uint64_t>(sv.f_bfree);
    if (free < size + k200MiB) {
        PKG_SET_ERR(0x2900);
        return false;
    }
    if (!PMSPrepareDir(PMSRootTmpDir(), kPrivate)) {
        PKG_SET_ERR(0x0c00);
        return false;
    }
    out = PMSRootTmpDir();
    return true;
} catch (...) {
    return PKG_ESCAPED(false);
}

std::string PMSGetUniqueTmpPath() {
    std::string base;
    if (!PMSGetTmpDir(0, base) && !PMSGetSystemTmpDir(0, base)) base = "/tmp";
    // Tagged with its maker, so that what a killed run leaves here is swept once it is gone.
    const std::string tag = Util::OwnerTag();
    for (;;) {
        const uint32_t r = Util::RandomWord();
        char buf[4096] = {0};
        snprintf(buf, sizeof(buf), "%s/tavopkg%s.%X%X", base.c_str(), tag.c_str(),
                 static_cast<unsigned>(time(nullptr)), r);
        struct stat st;
        if (lstat(buf, &st) != 0) return buf;
    }
}

bool PMSGetListTmpDir(std::string &out) try {
    out.clear();
    const std::string listLink = PMSListLink();
    std::string old;
    struct stat st;
    // /tmp is everyone's: only a link that root made names a list directory of ours.
    const bool ownLink =
        lstat(listLink.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && st.st_uid == geteuid();
    if (ownLink && Util::IsDir(listLink)) old = PMSReadLink(listLink);
    std::string dir;
    if (!PMSGetTmpDir(k10MiB, dir) && !PMSGetSystemTmpDir(k10MiB, dir)) return false;
    out = PMSListDir(dir);
    const std::string listDir = out.substr(0, out.size() - 1);
    // A cache directory that is not ours alone is not trusted: it is made afresh.
    if (!PMSPrepareDir(listDir, kPrivate)) {
        PKG_LOG("%s:%d Failed to mkdir %s, %m", out.c_str());
        return false;
    }
    if (old == out) return true;
    if (!old.empty() && (endsWith(old, "/pkglist.tmp/") || endsWith(old, "/pkglist.tmp"))) {
        while (old.size() > 1 && old.back() == '/') old.pop_back();
        PMSRemovePath(old);
    }
    // Made beside it and renamed over whatever stands at the link's name, so that someone who
    // keeps making a directory there cannot keep the link from being ours.
    for (int tries = 0; tries < 16; ++tries) {
        const std::string fresh = besideName(listLink, ".new.");
        if (symlink(out.c_str(), fresh.c_str()) != 0) {
            if (errno == EEXIST) continue;
            break;
        }
        if (putInPlace(fresh, listLink)) return true;
        const int e = errno;
        unlink(fresh.c_str());
        errno = e;
        break;
    }
    PKG_LOG("%s:%d Failed to symlink [%s] to [%s]. %m", listLink.c_str(), out.c_str());
    return false;
} catch (...) {
    return PKG_ESCAPED(false);
}

std::string PMSFallbackCacheDir() try {
    // /tmp is everyone's: the place is root's alone, made afresh when it is anyone else's or
    // stood open, or there is none.
    const std::string dir = PMSPrivateTmpDir("/tmp");
    if (!PMSPrepareDir(dir, kPrivate)) {
        PKG_LOG("%s:%d Failed to mkdir %s, %m", dir.c_str());
        return std::string();
    }
    return dir + "/";
} catch (...) {
    return PKG_ESCAPED(std::string());
}

namespace {

// A null vol lets PMSGetTmpDir choose the volume. out is set only once all three levels are ready.
bool createDownloadDir(const char *vol, const char *name, uint64_t size, std::string &out) {
    std::string base;
    bool system = false;
    if (!PMSGetTmpDir(size, vol, base)) {
        if (!PMSGetSystemTmpDir(size, base)) return false;
        system = true;
    }
    // Private from here down: nobody else may swap a package file between its download, its
    // checks and its install.
    std::string dir = PMSPrivateTmpDir(base);
    if (!makeTmpDir(dir, kPrivate)) {
        return false;
    }
    // Each level gets its own call, from the top down, because PMSPrepareDir checks owner and mode
    // only on the last component.
    dir = PMSDownloadRootDir(base);
    if (!makeTmpDir(dir, kPrivate)) {
        return false;
    }
    if (system) {
        // Clears regular files lying directly in the download root that were last modified at
        // least 24 hours ago. The per-package directories are left alone by -type f and -maxdepth
        // 1.
        const char *const argv[] = {
            "/usr/bin/find", dir.c_str(), "-type", "f",  "!", "-mtime", "-1", "-maxdepth", "1",
            "-exec",         "rm",        "-rf",   "{}", ";", nullptr};
        TLIBCExecv("/usr/bin/find", argv, 1);
    }
    dir = PMSDownloadDir(base, name);
    if (!makeTmpDir(dir, kPrivate)) {
        return false;
    }
    out = dir;
    return true;
}

}  // namespace

bool PMSCreateDownloadTmpDir(const char *vol, const char *name, uint64_t size,
                             std::string &out) try {
    // The name comes from a server's catalogue: it must stay one directory below @download.
    if (!name || !PMSCheckNameOrNotInstalled(nullptr, name)) {
        PKG_SET_ERR(0x0D00);
        return false;
    }
    if (vol && *vol && PMSCheckVolStatus(vol, size) && createDownloadDir(vol, name, size, out))
        return true;
    return createDownloadDir(nullptr, name, size, out);
} catch (...) {
    return PKG_ESCAPED(false);
}

bool PMSGetPackageDefVol(std::string &out) try {
    char buf[256] = {0};
    if (TLIBCFileGetKeyValue("/etc/tavoinfo.conf", "pkg_def_intall_vol", buf, sizeof(buf)) <= 0 ||
        buf[0] == '\0')
        return false;
    out = buf;
    if (PMSCheckVolStatus(buf, k200MiB)) return true;
    if (TLIBCErrGet() == TAVO_ERR_VOLUME_GONE) out.clear();
    return false;
} catch (...) {
    return PKG_ESCAPED(false);
}

bool PMSSavePackageDefVolPath(const char *path) try {
    if (!path) return false;
    const std::string value = startsWith(path, "/volume") ? path : "";
    if (!value.empty() && !PMSCheckVolStatus(value.c_str(), k200MiB)) return false;
    if (TLIBCINFOSetKeyValue("pkg_def_intall_vol", value.c_str()) < 0) {
        PKG_LOG("%s:%d Failed to set info key [%s] to [%s]", "pkg_def_intall_vol", value.c_str());
        return false;
    }
    return true;
} catch (...) {
    return PKG_ESCAPED(false);
}

bool PMReadFile(const char *path, int64_t limit, std::string &out, uint64_t *size) try {
    if (!path) {
        PKG_LOG("%s:%d Bad Parameters");
        return false;
    }
    // Package files are read as root: a link would hand over whatever it points to, and a
    // fifo or device would block the read or never end. The checks hold for what is read.
    Util::Fd fd(open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st;
    if (fd.get() < 0 || fstat(fd.get(), &st) != 0) {
        PKG_LOG("%s:%d Stat %s error, %s", path, strerror(errno));
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        PKG_LOG("%s:%d Failed to open file %s", path);
        return false;
    }
    uint64_t amount = static_cast<uint64_t>(st.st_size);
    if (limit > 0 && static_cast<uint64_t>(limit) < amount) amount = static_cast<uint64_t>(limit);
    // Checked against what this build can hold (the 32-bit one holds less than 4 GiB):
    // counted in size_t, 4 GiB - 1 bytes and one more would be none.
    std::string data;
    if (amount >= 0x100000000ULL || amount >= data.max_size()) {
        PKG_LOG("%s:%d Failed to read file %s: %llu bytes are too many to read whole", path,
                static_cast<unsigned long long>(amount));
        PKG_SET_ERR(kErrTooBig);
        errno = EFBIG;
        return false;
    }
    try {
        data.resize(static_cast<size_t>(amount));
    } catch (...) {
        PKG_LOG("%s:%d Memory error");
        PKG_SET_ERR(kErrNoMemory);
        errno = ENOMEM;
        return false;
    }
    size_t got = 0;
    while (got < data.size()) {
        const ssize_t n = read(fd.get(), &data[got], data.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    if (got != data.size()) {
        PKG_LOG("%s:%d Failed to read file %s", path);
        return false;
    }
    out.swap(data);
    if (size) *size = amount;
    return true;
} catch (...) {
    return PKG_ESCAPED(false);
}

}  // namespace TAVOPackageTool
