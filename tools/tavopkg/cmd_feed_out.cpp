// The feed folder being written: made fresh and private beside OUT, filled file by file, synced,
// and swapped in whole, so that a web server serving OUT never sees half a feed and a failed or
// interrupted run leaves OUT as it was.

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <md5.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "tools/tavopkg/cmd_feed.h"

namespace tavocli {

namespace {

std::string Errno() { return strerror(errno); }

// Names the stage is made under: nobody can guess them, so nobody can plant anything there.
std::string RandomHex() {
    unsigned char buf[8];
    size_t got = 0;
    while (got < sizeof buf) {
        const ssize_t n = getrandom(buf + got, sizeof buf - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::string();
        got += static_cast<size_t>(n);
    }
    static const char kHex[] = "0123456789abcdef";
    std::string s;
    for (unsigned char c : buf) {
        s += kHex[c >> 4];
        s += kHex[c & 0xf];
    }
    return s;
}

class Md5 {
  public:
    Md5() { MD5Init(&ctx_); }
    void update(const void *p, size_t n) { MD5Update(&ctx_, static_cast<const uint8_t *>(p), n); }
    std::string hex() {
        char text[MD5_DIGEST_STRING_LENGTH];
        return MD5End(&ctx_, text);
    }

  private:
    MD5_CTX ctx_;
};

bool WriteAll(int fd, const char *p, size_t n) {
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Reads from to its end, hashing it, and writes it to to unless to is -1.
bool HashCopy(int from, int to, std::string &md5, uint64_t &size, std::string &why) {
    Md5 hash;
    size = 0;
    std::vector<char> buf(1 << 20);
    for (;;) {
        const ssize_t n = read(from, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            why = "cannot read it: " + Errno();
            return false;
        }
        if (n == 0) break;
        hash.update(buf.data(), static_cast<size_t>(n));
        size += static_cast<uint64_t>(n);
        if (to >= 0 && !WriteAll(to, buf.data(), static_cast<size_t>(n))) {
            why = "cannot copy it into the feed: " + Errno();
            return false;
        }
    }
    md5 = hash.hex();
    if (md5.empty()) why = "cannot hash it (MD5)";
    return !md5.empty();
}

// The names in the folder open at fd (which stays open); false when it cannot be read.
bool Names(int fd, std::vector<std::string> &out) {
    const int dup = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    DIR *d = dup >= 0 ? fdopendir(dup) : nullptr;
    if (!d) {
        if (dup >= 0) close(dup);
        return false;
    }
    rewinddir(d);
    while (struct dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) out.push_back(e->d_name);
    }
    closedir(d);
    return true;
}

// Removes name in the folder dirfd with all it holds, following no link.
void RemoveTreeAt(int dirfd, const std::string &name) {
    const int fd = openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        unlinkat(dirfd, name.c_str(), 0);
        return;
    }
    std::vector<std::string> names;
    Names(fd, names);
    for (const std::string &n : names) {
        if (unlinkat(fd, n.c_str(), 0) != 0) RemoveTreeAt(fd, n);
    }
    close(fd);
    unlinkat(dirfd, name.c_str(), AT_REMOVEDIR);
}

// Whether the folder open at fd is empty or holds what a feed folder holds; why names what
// else it holds.
bool IsFeedFolder(int fd, std::string &why) {
    std::vector<std::string> names;
    if (!Names(fd, names)) {
        why = "it cannot be read: " + Errno();
        return false;
    }
    if (names.empty()) return true;
    bool hasFeed = false;
    for (const std::string &n : names) {
        struct stat st;
        if (fstatat(fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            why = "its " + n + " cannot be read: " + Errno();
            return false;
        }
        const bool file = S_ISREG(st.st_mode) && (n == kFeedFile || n == kFeedKeyring);
        const bool dir = S_ISDIR(st.st_mode) && (n == kFeedPackages || n == kFeedThumbnails);
        if (!file && !dir) {
            why = "it holds " + n + ", which tavopkg feed does not write";
            return false;
        }
        hasFeed = hasFeed || n == kFeedFile;
    }
    if (!hasFeed) why = std::string("it holds no ") + kFeedFile;
    return hasFeed;
}

// Removes the stages that runs killed while they copied left in the folder parent: of this
// user, holding their "incoming" folder, and locked by no run (a run holds its stage locked
// from its start). What else has such a name is not touched.
void SweepStale(int parent, const std::string &stem) {
    std::vector<std::string> names;
    if (!Names(parent, names)) return;
    for (const std::string &n : names) {
        if (n.compare(0, stem.size(), stem) != 0) continue;
        const int fd = openat(parent, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st, in;
        const bool stale = fstat(fd, &st) == 0 && st.st_uid == geteuid() &&
                           fstatat(fd, "incoming", &in, AT_SYMLINK_NOFOLLOW) == 0 &&
                           S_ISDIR(in.st_mode) && flock(fd, LOCK_EX | LOCK_NB) == 0;
        if (stale) RemoveTreeAt(parent, n);
        close(fd);
    }
}

}  // namespace

FeedStage::~FeedStage() {
    if (!committed_ && parent_ >= 0 && !name_.empty()) RemoveTreeAt(parent_, name_);
    if (fd_ >= 0) close(fd_);
    if (parent_ >= 0) close(parent_);
}

bool FeedStage::open(const std::string &out, std::string &why) {
    out_ = out;
    std::string p = out;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    const size_t slash = p.rfind('/');
    base_ = slash == std::string::npos ? p : p.substr(slash + 1);
    std::string parent = slash == std::string::npos ? std::string(".")
                         : slash == 0               ? "/"
                                                    : p.substr(0, slash);
    if (base_.empty() || base_ == "." || base_ == "..") {
        why = "the feed folder " + out + " must end in a name of its own";
        return false;
    }
    char real[PATH_MAX];
    if (!realpath(parent.c_str(), real)) {
        why = "the folder " + parent + " of " + out + " cannot be reached: " + Errno();
        return false;
    }
    parentPath_ = real;
    parent_ = ::open(real, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent_ < 0) {
        why = "the folder " + parentPath_ + " cannot be opened: " + Errno();
        return false;
    }
    struct stat st;
    if (fstatat(parent_, base_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) {
            why = out + " is a link; a feed is written to a folder itself, never through a link";
            return false;
        }
        if (!S_ISDIR(st.st_mode)) {
            why = out + " is not a folder";
            return false;
        }
        const int fd =
            openat(parent_, base_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        std::string what;
        const bool ok = fd >= 0 && IsFeedFolder(fd, what);
        if (fd < 0) what = "it cannot be opened: " + Errno();
        if (fd >= 0) close(fd);
        if (!ok) {
            why = out + " cannot be replaced by a feed: " + what +
                  " (give a new folder, an empty one, or one that tavopkg feed wrote)";
            return false;
        }
    } else if (errno != ENOENT) {
        why = out + " cannot be looked at: " + Errno();
        return false;
    }
    // A long OUT name is cut in the stage's name, which must stay a legal file name.
    const std::string stem = "." + base_.substr(0, 200) + ".new-";
    SweepStale(parent_, stem);
    for (int attempt = 0; attempt < 10 && fd_ < 0; ++attempt) {
        const std::string r = RandomHex();
        if (r.empty()) {
            why = "no random name can be had for the folder beside " + out + ": " + Errno();
            return false;
        }
        if (mkdirat(parent_, (stem + r).c_str(), 0700) != 0) {
            if (errno == EEXIST) continue;
            why = "cannot make a folder beside " + out + " in " + parentPath_ + ": " + Errno();
            return false;
        }
        name_ = stem + r;
        fd_ = openat(parent_, name_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // Locked while this run lives: another run's sweep leaves it alone.
        if (fd_ < 0 || flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            why = "cannot open the folder made beside " + out + ": " + Errno();
            return false;
        }
    }
    if (fd_ < 0) {
        why = "cannot make a folder of a fresh name beside " + out;
        return false;
    }
    path_ = parentPath_ + (parentPath_ == "/" ? "" : "/") + name_;
    return true;
}

bool FeedStage::makeDir(const std::string &rel, std::string &why) {
    if (mkdirat(fd_, rel.c_str(), 0700) != 0) {
        why = "cannot make " + rel + " in the feed: " + Errno();
        return false;
    }
    const int fd = openat(fd_, rel.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const bool ok = fd >= 0 && fchmod(fd, 0755) == 0;
    if (fd >= 0) close(fd);
    if (!ok) why = "cannot open " + rel + " of the feed: " + Errno();
    return ok;
}

bool FeedStage::writeFile(const std::string &rel, const std::string &data, std::string &why) {
    const int fd =
        openat(fd_, rel.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        why = "cannot make " + rel + " in the feed: " + Errno();
        return false;
    }
    const bool ok =
        WriteAll(fd, data.data(), data.size()) && fchmod(fd, 0644) == 0 && fsync(fd) == 0;
    if (!ok) why = "cannot write " + rel + " of the feed: " + Errno();
    if (close(fd) != 0 && ok) {
        why = "cannot write " + rel + " of the feed: " + Errno();
        return false;
    }
    return ok;
}

bool FeedStage::copyIn(int from, const std::string &rel, std::string &md5, uint64_t &size,
                       std::string &why) {
    const int fd =
        openat(fd_, rel.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        why = "cannot make a copy in the feed: " + Errno();
        return false;
    }
    bool ok = HashCopy(from, fd, md5, size, why);
    if (ok && fsync(fd) != 0) {
        why = "cannot copy it into the feed: " + Errno();
        ok = false;
    }
    close(fd);
    return ok;
}

void FeedStage::remove(const std::string &rel) {
    if (unlinkat(fd_, rel.c_str(), 0) != 0) RemoveTreeAt(fd_, rel);
}

bool FeedStage::commit(std::string &why) {
    // What the stage holds is on disk before its name says it is the feed.
    std::vector<std::string> names;
    Names(fd_, names);
    for (const std::string &n : names) {
        const int fd = openat(fd_, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;  // a file, synced when it was written
        const bool synced = fsync(fd) == 0;
        close(fd);
        if (!synced) {
            why = "cannot sync " + n + " of the feed: " + Errno();
            return false;
        }
    }
    if (fchmod(fd_, 0755) != 0 || fsync(fd_) != 0) {
        why = "cannot finish the feed folder: " + Errno();
        return false;
    }
    struct stat st;
    const bool standing = fstatat(parent_, base_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (!standing) {
        if (renameat2(parent_, name_.c_str(), parent_, base_.c_str(), RENAME_NOREPLACE) == 0) {
            committed_ = true;
            // The rename is made: a folder that cannot be synced cannot take it back.
            (void)fsync(parent_);
            return true;
        }
        if (errno != EEXIST && errno != ENOTEMPTY) {
            why = "cannot rename the new feed to " + out_ + ": " + Errno();
            return false;
        }
    }
    // OUT stands there: it must still be one that may be replaced.
    const int old = openat(parent_, base_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    std::string what;
    const bool replaceable = old >= 0 && IsFeedFolder(old, what);
    if (old >= 0) close(old);
    if (!replaceable) {
        why = out_ +
              " cannot be replaced by a feed: " + (old < 0 ? "it is no longer a folder" : what);
        return false;
    }
    if (renameat2(parent_, name_.c_str(), parent_, base_.c_str(), RENAME_EXCHANGE) != 0) {
        const bool noSwap = errno == EINVAL;
        why = "cannot put the new feed in the place of " + out_ + ": " + Errno();
        if (noSwap)
            why +=
                " (this file system cannot swap two folders in one step: write the feed on a "
                "local disk and copy it)";
        return false;
    }
    committed_ = true;
    (void)fsync(parent_);
    // The old feed now has the stage's name; what is no feed (it changed since it was looked
    // at) is left where it is.
    const int gone =
        openat(parent_, name_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const bool feed = gone >= 0 && IsFeedFolder(gone, what);
    if (gone >= 0) close(gone);
    if (feed)
        RemoveTreeAt(parent_, name_);
    else
        leftOver_ = path_;
    return true;
}

std::string FeedFileMd5(const std::string &path, uint64_t &size) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::string();
    std::string md5, why;
    if (!HashCopy(fd, -1, md5, size, why)) md5.clear();
    close(fd);
    return md5;
}

std::string FeedMd5Hex(const std::string &data) {
    Md5 hash;
    hash.update(data.data(), data.size());
    return hash.hex();
}

}  // namespace tavocli
