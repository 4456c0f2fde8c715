#include "registry/package_archive.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "registry/tar_archive.h"
#include "tar/tar_reader.h"
#include "util/log.h"
#include "util/raii.h"

static const char kLogSource[] = "pkgtool";

namespace TAVOPackageTool {
namespace Archive {

namespace {

// Deeper than any package needs; each level holds a descriptor while it is walked.
const int kMaxDepth = 256;

// A directory here covers itself and everything below it, a file just its exact place at the top:
// "INFO" is link-free, "sub/INFO" is not.
const char *const kLinkFreeDirs[] = {"scripts", "WIZARD_UIFILES", "conf", "package"};
const char *const kLinkFreeFiles[] = {"INFO",
                                      "LICENSE",
                                      "package.tgz",
                                      "PACKAGE_ICON.PNG",
                                      "PACKAGE_ICON_120.PNG",
                                      "PACKAGE_ICON_256.PNG"};

std::string normalize(const std::string &name) { return tarread::NormalizedName(name); }

char typeOf(tarread::Kind kind, char flag) {
    switch (kind) {
        case tarread::Kind::File:
            return '0';
        case tarread::Kind::HardLink:
            return '1';
        case tarread::Kind::Symlink:
            return '2';
        case tarread::Kind::CharDevice:
            return '3';
        case tarread::Kind::BlockDevice:
            return '4';
        case tarread::Kind::Directory:
            return '5';
        case tarread::Kind::Fifo:
            return '6';
    }
    return flag;
}

// Why a member of this kind and name may not be in a package file; empty when it may.
std::string refusal(char type, const std::string &name) {
    switch (type) {
        case '1':
        case '2':
            if (IsLinkFreePlace(normalize(name))) return "member " + name + " is a link";
            return std::string();
        case '3':
        case '4':
            return "member " + name + " is a device";
        case '6':
            return "member " + name + " is a FIFO";
        default:
            return std::string();
    }
}

}  // namespace

bool IsLinkFreePlace(const std::string &rel) {
    // Normalizing here lets callers pass a name in any spelling, with "./" or doubled slashes.
    const std::string norm = normalize(rel);
    const std::string first = norm.substr(0, norm.find('/'));
    for (const char *dir : kLinkFreeDirs)
        if (first == dir) return true;
    for (const char *file : kLinkFreeFiles)
        if (norm == file) return true;
    return false;
}

std::vector<std::string> ExtractArgs(const std::string &archive, const std::string &dir,
                                     const std::vector<std::string> &members, bool gzip) {
    // The two --no-same options keep tar, even as root, from restoring the stored owners and from
    // ignoring the umask.
    std::vector<std::string> argv = {"/bin/tar", gzip ? "zxf" : "xf", TarArchive(archive),    "-C",
                                     dir,        "--no-same-owner",   "--no-same-permissions"};
    // With no members named, tar extracts the whole archive.
    argv.insert(argv.end(), members.begin(), members.end());
    return argv;
}

std::vector<std::string> MembersPresent(const std::vector<Member> &members,
                                        const std::vector<std::string> &wanted) {
    std::vector<std::string> out;
    for (const std::string &w : wanted) {
        for (const Member &m : members) {
            // tar matches a name as stored, and a directory name matches what lies below it.
            if (m.name == w || m.name.compare(0, w.size() + 1, w + "/") == 0) {
                // tar fails for a name that it does not find, so just names with a match are kept.
                // "conf" matches "conf/a" but not "config", and one match is enough.
                out.push_back(w);
                break;
            }
        }
    }
    return out;
}

namespace {

// What GNU tar does not extract as the archive says: a member that leaves the tree it is
// extracted into, that lies below a link the archive made, or a hard link to a file the archive
// has not given before it.
class TreeRules {
  public:
    // Why the member is refused; empty when it is not.
    std::string check(const tarread::Entry &e, const std::string &what) {
        if (leaves(e.name)) return what + " " + e.stored + " leaves the folder it is unpacked into";
        for (size_t slash = e.name.find('/'); slash != std::string::npos;
             slash = e.name.find('/', slash + 1)) {
            const std::string above = e.name.substr(0, slash);
            if (links_.count(above))
                return what + " " + e.stored + " lies below the link " + above +
                       ", which tar does not write through";
            if (files_.count(above))
                return what + " " + e.stored + " lies below the file " + above +
                       ", which is no folder";
        }
        // No file system takes a longer name of one folder or file.
        for (size_t pos = 0; pos < e.name.size();) {
            size_t end = e.name.find('/', pos);
            if (end == std::string::npos) end = e.name.size();
            if (end - pos > 255)
                return what + " " + e.stored + " has a name part longer than 255 bytes";
            pos = end + 1;
        }
        if (e.kind == tarread::Kind::HardLink) {
            const std::string target = normalize(e.link);
            if (leaves(target) || !files_.count(target) || !regular_.count(target))
                return what + " " + e.stored + " is a hard link to " + e.link +
                       ", which is not a file given before it";
        }
        if (e.kind == tarread::Kind::Symlink) links_.insert(e.name);
        if (e.kind != tarread::Kind::Directory && e.kind != tarread::Kind::Symlink)
            files_.insert(e.name);
        if (e.kind == tarread::Kind::File || e.kind == tarread::Kind::HardLink)
            regular_.insert(e.name);
        return std::string();
    }

  private:
    static bool leaves(const std::string &norm) {
        return norm == ".." || norm.compare(0, 3, "../") == 0 ||
               norm.find("/../") != std::string::npos ||
               (norm.size() >= 3 && norm.compare(norm.size() - 3, 3, "/..") == 0);
    }
    std::set<std::string> links_;
    std::set<std::string> files_;    // every member that is no folder and no link
    std::set<std::string> regular_;  // files and hard links to them
};

}  // namespace

bool CheckPackageFile(const std::string &path, std::string &why, std::vector<Member> *list) {
    Util::Fd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st;
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        why = "it cannot be read";
        return false;
    }
    return CheckPackageFile(fd.get(), static_cast<uint64_t>(st.st_size), why, list);
}

bool CheckPackageFile(int fd, uint64_t size, std::string &why, std::vector<Member> *list) {
    tarread::FdSource src(fd, 0, size);
    tarread::Reader reader(src);
    TreeRules tree;
    for (;;) {
        tarread::Entry e;
        switch (reader.next(e)) {
            case tarread::Next::End:
                if (reader.members() > 0) return true;
                why = reader.offset() == 0 ? "it is no tar archive" : "it holds no member";
                return false;
            case tarread::Next::Refused:
                why = reader.members() == 0 && reader.offset() <= 512 &&
                              reader.why().compare(0, 19, "a header's checksum") == 0
                          ? "it is no tar archive"
                          : reader.why();
                return false;
            case tarread::Next::Failed:
                why = reader.why();
                return false;
            case tarread::Next::Member:
                break;
        }
        if (list) {
            Member m;
            m.name = e.stored;
            m.path = e.name;
            m.type = typeOf(e.kind, e.type);
            m.mode = e.mode;
            m.offset = e.dataOffset;
            m.size = e.size;
            m.link = e.link;
            list->push_back(m);
        }
        std::string reason = refusal(typeOf(e.kind, e.type), e.stored);
        // A second name of a file of those places is a link to it all the same.
        if (reason.empty() && e.kind == tarread::Kind::HardLink && IsLinkFreePlace(e.link))
            reason = "member " + e.stored + " is a hard link to " + e.link;
        if (reason.empty()) reason = tree.check(e, "member");
        if (!reason.empty()) {
            why = reason;
            return false;
        }
    }
}

namespace {

// The tar data of a payload on its way to tar's standard input: every byte the reader reads,
// and every byte it skips, is written to out. A member's headers are held back until the member
// is accepted, so that tar never meets a member that is refused.
class TeeSource : public tarread::Source {
  public:
    TeeSource(tarread::Source &in, int out) : in_(in), out_(out) {}
    int64_t read(unsigned char *dst, uint64_t n) override {
        uint64_t done = 0;
        while (done < n) {
            unsigned char *at = dst ? dst + done : buf_;
            const uint64_t want = dst ? n - done : std::min<uint64_t>(n - done, sizeof buf_);
            const int64_t got = in_.read(at, want);
            if (got < 0) {
                error_ = in_.error();
                return -1;
            }
            if (got == 0) break;
            if (holding_)
                held_.append(reinterpret_cast<const char *>(at), static_cast<size_t>(got));
            else if (!give(at, static_cast<size_t>(got)))
                return -1;
            done += static_cast<uint64_t>(got);
            if (static_cast<uint64_t>(got) < want) break;
        }
        return static_cast<int64_t>(done);
    }
    std::string error() const override { return error_; }
    void header(uint64_t) override { holding_ = true; }
    // What was held goes out; false when out takes no more.
    bool release() {
        holding_ = false;
        const bool ok = give(reinterpret_cast<const unsigned char *>(held_.data()), held_.size());
        held_.clear();
        return ok;
    }
    bool closed() const { return closed_; }

  private:
    bool give(const unsigned char *p, size_t n) {
        while (n > 0) {
            const ssize_t w = write(out_, p, n);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                closed_ = true;
                error_ = "tar stopped reading the payload";
                return false;
            }
            p += w;
            n -= static_cast<size_t>(w);
        }
        return true;
    }
    tarread::Source &in_;
    int out_;
    bool holding_ = false;
    bool closed_ = false;
    std::string held_;
    std::string error_;
    unsigned char buf_[256 * 1024];
};

// The payload's reading to its end, for CheckPayload and StreamPayload (tee) alike.
bool readPayload(tarread::Source &data, const tarread::GzipSource &gzip, TeeSource *tee,
                 std::string &why, std::set<std::string> *tops) {
    tarread::Reader reader(data);
    TreeRules tree;
    auto released = [&]() {
        if (!tee || tee->release()) return true;
        why = "package.tgz cannot be unpacked: " + tee->error();
        return false;
    };
    for (;;) {
        tarread::Entry e;
        switch (reader.next(e)) {
            case tarread::Next::End:
                return released();
            case tarread::Next::Failed:
                why = "package.tgz cannot be unpacked: " + reader.why();
                return false;
            case tarread::Next::Refused:
                why = gzip.compressedTwice() && reader.members() == 0
                          ? "package.tgz is gzip-compressed twice, so tar finds no archive in it"
                      : reader.why().find("unsupported type") != std::string::npos
                          ? "package.tgz holds a device, FIFO or unknown member: " + reader.why()
                          : "package.tgz is refused: " + reader.why();
                return false;
            case tarread::Next::Member:
                break;
        }
        if (e.kind == tarread::Kind::CharDevice || e.kind == tarread::Kind::BlockDevice ||
            e.kind == tarread::Kind::Fifo) {
            why = "package.tgz holds a device, FIFO or unknown member: " + e.stored +
                  (e.kind == tarread::Kind::Fifo ? " (a FIFO)" : " (a device)");
            return false;
        }
        const std::string reason = tree.check(e, "package.tgz member");
        if (!reason.empty()) {
            why = reason;
            return false;
        }
        if (tops && !e.name.empty())
            tops->insert(
                e.name.substr(0, e.name.find('/')) +
                (e.name.find('/') == std::string::npos && e.kind != tarread::Kind::Directory
                     ? " (a file)"
                     : ""));
        if (!released()) return false;
    }
}

}  // namespace

bool CheckPayload(int fd, uint64_t offset, uint64_t size, std::string &why,
                  std::set<std::string> *tops) {
    tarread::FdSource compressed(fd, offset, size);
    tarread::GzipSource data(compressed);
    return readPayload(data, data, nullptr, why, tops);
}

bool StreamPayload(int fd, uint64_t offset, uint64_t size, int out, std::string &why,
                   bool &outClosed, std::set<std::string> *tops) {
    tarread::FdSource compressed(fd, offset, size);
    tarread::GzipSource data(compressed);
    // Large enough to hold a stretch of the payload: it lives on the heap.
    std::unique_ptr<TeeSource> tee(new TeeSource(data, out));
    const bool ok = readPayload(*tee, data, tee.get(), why, tops);
    outClosed = tee->closed();
    return ok;
}

std::vector<std::string> PayloadExtractArgs(const std::string &dir) {
    // The tar data comes on standard input, inflated by StreamPayload.
    std::vector<std::string> argv = ExtractArgs("-", dir);
    // The long listing, one escaped line a member, as the extraction goes.
    for (const char *opt : {"-vv", "--numeric-owner", "--quoting-style=escape"})
        argv.emplace_back(opt);
    return argv;
}

bool CheckPayloadListing(const std::string &out, std::string &why) {
    // Each member is one line that starts with its kind: regular file, directory, link, hard
    // link, contiguous file or volume label. The directories tar makes for members that name
    // none are listed as directories too.
    size_t pos = 0;
    while (pos < out.size()) {
        size_t end = out.find('\n', pos);
        if (end == std::string::npos) end = out.size();
        const std::string line = out.substr(pos, end - pos);
        pos = end + 1;
        if (line.empty()) continue;
        // A line beginning "drwxr-xr-x" passes; one beginning "crw" or "prw" is refused.
        if (strchr("-dlhCV", line[0]) == nullptr) {
            why = "package.tgz holds a device, FIFO or unknown member: " + line.substr(0, 256);
            return false;
        }
    }
    return true;
}

namespace {

// What the levels of one walk share. why refers to the caller's string, so a reason set deep down
// is there when the walk returns.
struct Walk {
    bool packageLayout;
    std::string &why;
    uid_t uid = geteuid();
    gid_t gid = getegid();
};

// Owner ours, mode limited to 0755.
bool settle(int fd, const struct stat &st, const std::string &rel, Walk &w) {
    // The owner comes first, since a change of owner can clear set-id bits and the mode set
    // afterwards is then final. Both calls use the descriptor, so they reach the object that was
    // examined.
    if ((st.st_uid != w.uid || st.st_gid != w.gid) && fchown(fd, w.uid, w.gid) != 0) {
        w.why = "the owner of " + rel + " cannot be changed";
        return false;
    }
    const mode_t mode = st.st_mode & 07777;
    // Bits are taken away and not added: 04775 becomes 0755, while 0600 stays as it is.
    if (mode != (mode & 0755) && fchmod(fd, mode & 0755) != 0) {
        w.why = "the mode of " + rel + " cannot be changed";
        return false;
    }
    return true;
}

bool walkDir(int dirFd, const std::string &rel, int depth, Walk &w) {
    if (depth > kMaxDepth) {
        w.why = rel + " is nested too deeply";
        return false;
    }
    std::vector<std::string> names;
    {
        // Closing the directory stream closes its descriptor, so it gets a copy; dirFd is still
        // needed for the calls below. The names are collected first so that the stream is closed
        // before the walk goes deeper.
        const int copy = dup(dirFd);
        Util::Dir d(copy >= 0 ? fdopendir(copy) : nullptr);
        if (!d) {
            // A failed fdopendir() does not take over the copy.
            if (copy >= 0) close(copy);
            w.why = (rel.empty() ? std::string(".") : rel) + " cannot be read";
            return false;
        }
        while (struct dirent *e = readdir(d.get())) {
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                names.emplace_back(e->d_name);
        }
    }
    for (const std::string &name : names) {
        const std::string child = rel.empty() ? name : rel + "/" + name;
        struct stat st;
        if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            w.why = child + " cannot be read";
            return false;
        }
        const bool linkFree = w.packageLayout && IsLinkFreePlace(child);
        if (S_ISLNK(st.st_mode)) {
            if (linkFree) {
                w.why = child + " is a link";
                return false;
            }
            // Links in other places stay, and are neither followed nor settled.
            continue;
        }
        if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
            // Removed although the walk fails, so that it does not remain in the unpacked tree.
            unlinkat(dirFd, name.c_str(), 0);
            w.why = child + " is a device, FIFO or socket";
            return false;
        }
        // The open fails when the entry has become a link, or is no longer a directory, since
        // fstatat() saw it.
        const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC |
                          (S_ISDIR(st.st_mode) ? O_DIRECTORY : 0);
        Util::Fd fd(openat(dirFd, name.c_str(), flags));
        struct stat now;
        // Device and inode must agree, so what is settled below is the object examined above.
        if (!fd || fstat(fd.get(), &now) != 0 || now.st_ino != st.st_ino ||
            now.st_dev != st.st_dev) {
            w.why = child + " cannot be opened";
            return false;
        }
        // A second name would let the content be changed from elsewhere. Directories have higher
        // link counts by nature, so the test is for regular files.
        if (S_ISREG(now.st_mode) && linkFree && now.st_nlink > 1) {
            w.why = child + " is a hard link";
            return false;
        }
        if (!settle(fd.get(), now, child, w)) return false;
        if (S_ISDIR(now.st_mode) && !walkDir(fd.get(), child, depth + 1, w)) return false;
    }
    return true;
}

}  // namespace

bool SecureTree(const std::string &dir, bool packageLayout, std::string &why) {
    Util::Fd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        why = dir + " cannot be opened";
        return false;
    }
    Walk w{packageLayout, why};
    // The top becomes the package's directory too: tar gives it the mode of a "./" member, and
    // a directory made for it has whatever the caller's umask lets through.
    struct stat st;
    if (fstat(fd.get(), &st) != 0 || !settle(fd.get(), st, ".", w)) {
        // settle() gives its own reason but a failed fstat() gives none. This relies on why being
        // empty when the call begins.
        if (why.empty()) why = dir + " cannot be read";
        return false;
    }
    // The empty name makes child names relative to the top, as IsLinkFreePlace() expects them.
    return walkDir(fd.get(), std::string(), 0, w);
}

}  // namespace Archive
}  // namespace TAVOPackageTool
