/*
 * Checks package files around their unpacking and builds the tar arguments for it.
 * CheckPackageFile() reads the headers of the outer archive itself and refuses damage, devices,
 * FIFOs and links in the link-free places. PayloadExtractArgs() makes tar print a listing of the
 * inner archive while extracting, which CheckPayloadListing() then judges line by line.
 * SecureTree() walks an unpacked directory, applies the rules for kinds and links to what is
 * really there, and settles owner and mode. The checks return false with the reason in why.
 */
#include "registry/package_archive.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "registry/tar_archive.h"
#include "util/log.h"
#include "util/raii.h"

static const char kLogSource[] = "pkgtool";

namespace TAVOPackageTool {
namespace Archive {

namespace {

const uint64_t kBlock = 512;
// GNU long names and pax headers are short texts; more is no package of ours.
const uint64_t kMaxMetaSize = 1 << 20;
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

// A member name as tar extracts it: no leading "/", no empty or "." components.
std::string normalize(const std::string &name) {
    std::string out;
    size_t pos = 0;
    // The "<=" lets the last part through; pos then lands one past the end. "./conf//a/" gives
    // "conf/a", and ".." parts are kept.
    while (pos <= name.size()) {
        size_t end = name.find('/', pos);
        if (end == std::string::npos) end = name.size();
        const std::string part = name.substr(pos, end - pos);
        if (!part.empty() && part != ".") {
            if (!out.empty()) out += '/';
            out += part;
        }
        pos = end + 1;
    }
    return out;
}

// A numeric header field: octal text, or GNU base-256 when the first byte has its top bit.
bool parseNumber(const unsigned char *p, size_t n, uint64_t &value) {
    value = 0;
    if (n > 0 && (p[0] & 0x80)) {
        if (p[0] == 0xff) return false;  // negative
        // The other seven bits begin a big-endian number, so final bytes 01 00 after zeros mean
        // 256.
        value = p[0] & 0x7f;
        for (size_t i = 1; i < n; ++i) {
            // The shift below would lose these top eight bits, so a number this large is refused.
            if (value >> 56) return false;
            value = (value << 8) | p[i];
        }
        return true;
    }
    size_t i = 0;
    while (i < n && (p[i] == ' ' || p[i] == '\0')) ++i;
    for (; i < n && p[i] >= '0' && p[i] <= '7'; ++i) {
        if (value >> 60) return false;
        value = (value << 3) | static_cast<uint64_t>(p[i] - '0');
    }
    // Padding alone may follow the digits: "0000644" with a NUL is 420, while "0008" fails.
    for (; i < n; ++i)
        if (p[i] != ' ' && p[i] != '\0') return false;
    return true;
}

bool checksumOk(const unsigned char *h) {
    uint64_t want = 0;
    if (!parseNumber(h + 148, 8, want)) return false;
    uint64_t unsignedSum = 0;
    int64_t signedSum = 0;
    for (size_t i = 0; i < kBlock; ++i) {
        // The sum is defined with its own eight bytes counted as spaces.
        const unsigned char c = (i >= 148 && i < 156) ? ' ' : h[i];
        unsignedSum += c;
        signedSum += static_cast<signed char>(c);
    }
    // Some old tar programs summed signed chars. The two sums differ when a header has bytes above
    // 0x7F, and either is accepted.
    return want == unsignedSum || static_cast<int64_t>(want) == signedSum;
}

std::string textField(const unsigned char *p, size_t n) {
    const char *s = reinterpret_cast<const char *>(p);
    // A text that fills its field has no NUL, so the length is bounded by the field.
    return std::string(s, strnlen(s, n));
}

bool allZero(const unsigned char *p) {
    for (size_t i = 0; i < kBlock; ++i)
        if (p[i]) return false;
    return true;
}

bool readAt(int fd, uint64_t off, void *buf, size_t n) {
    size_t got = 0;
    while (got < n) {
        ssize_t r =
            pread(fd, static_cast<char *>(buf) + got, n - got, static_cast<off_t>(off + got));
        if (r < 0 && errno == EINTR) continue;
        // Reaching the end of the file before n bytes is a failure too, so true means buf is full.
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

// The path, linkpath and size records of a pax extended header.
void parsePax(const std::string &data, std::string &path, std::string &link, bool &hasSize,
              uint64_t &size) {
    size_t pos = 0;
    while (pos < data.size()) {
        size_t sp = data.find(' ', pos);
        if (sp == std::string::npos) return;
        // A record is "LEN KEY=VALUE" and a newline, and LEN counts the whole of it, its own
        // digits included. In "12 path=abc" plus newline, len is 12 and sp is 2, so the 9 bytes
        // after the space are taken and the newline dropped.
        const uint64_t len = strtoull(data.substr(pos, sp - pos).c_str(), nullptr, 10);
        // A length of 0 would keep the loop in place, and one that ends before the space would
        // make the subtraction below wrap. Records read so far stay in effect.
        if (len == 0 || pos + len > data.size() || sp + 1 > pos + len) return;
        std::string record = data.substr(sp + 1, pos + len - sp - 1);
        if (!record.empty() && record.back() == '\n') record.pop_back();
        const size_t eq = record.find('=');
        if (eq != std::string::npos) {
            const std::string key = record.substr(0, eq);
            const std::string value = record.substr(eq + 1);
            if (key == "path") path = value;
            if (key == "linkpath") link = value;
            if (key == "size") {
                hasSize = true;
                size = strtoull(value.c_str(), nullptr, 10);
            }
        }
        pos += len;
    }
}

// Why a member of this kind and name may not be in a package file; empty when it may.
std::string refusal(char type, const std::string &name) {
    switch (type) {
        case '0':
        case '\0':
        case '7':
        case 'C':
        case 'S':
        case '5':
        case 'D':
            return std::string();
        case '1':
        case '2':
            // Links are allowed elsewhere: "./conf/x" is refused, "target/x" is not.
            if (IsLinkFreePlace(normalize(name))) return "member " + name + " is a link";
            return std::string();
        case '3':
        case '4':
            return "member " + name + " is a device";
        case '6':
            return "member " + name + " is a FIFO";
        default:
            // Kinds not listed are refused, so a new one has to be allowed here on purpose.
            return "member " + name + " is of an unknown kind";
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

// Members are appended to list in archive order, without volume labels. A refused member is
// already in the list when the call fails, so the list is complete just after true.
bool CheckPackageFile(const std::string &path, std::string &why, std::vector<Member> *list) {
    // O_NONBLOCK keeps the open from waiting on a FIFO; the kind is then tested on the descriptor
    // that is read.
    Util::Fd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st;
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        why = "it cannot be read";
        return false;
    }
    const uint64_t fileSize = static_cast<uint64_t>(st.st_size);
    // What extension headers say about the next real member, kept across rounds of the loop until
    // that member is done.
    std::string longName, longLink, paxPath, paxLink;
    bool paxHasSize = false;
    uint64_t paxSize = 0;
    uint64_t members = 0;
    unsigned char h[kBlock];
    for (uint64_t off = 0;;) {
        // Earlier rounds made sure that off is not beyond the end, so off equal to fileSize means
        // the last member was complete.
        if (off + kBlock > fileSize || !readAt(fd.get(), off, h, kBlock)) {
            // tar accepts an archive that ends without its zero blocks.
            if (off == fileSize && members > 0) return true;
            why = members > 0 ? "it is cut short" : "it is no tar archive";
            return false;
        }
        if (allZero(h)) {
            if (members > 0) return true;
            why = "it holds no member";
            return false;
        }
        // A bad first header means that this is another kind of file; a later one means damage.
        if (!checksumOk(h)) {
            why = members > 0 ? "it has a damaged member header" : "it is no tar archive";
            return false;
        }
        const char type = static_cast<char>(h[156]);
        uint64_t size = 0;
        if (!parseNumber(h + 124, 12, size)) {
            why = "it has a damaged member header";
            return false;
        }
        // A pax size belongs to the member itself. An extension header in between keeps its own
        // size, or the next header would be sought in the wrong place.
        if (paxHasSize && type != 'x' && type != 'g' && type != 'L' && type != 'K') size = paxSize;
        const uint64_t data = off + kBlock;
        // Data fills whole blocks: 0 stays 0, 1 and 512 take 512, and 513 takes 1024.
        const uint64_t padded = (size + kBlock - 1) / kBlock * kBlock;
        // The first two tests catch sums that wrap around, the third a member that runs past the
        // end of the file.
        if (padded < size || data + padded < data || data + padded > fileSize) {
            why = "it is cut short";
            return false;
        }
        const uint64_t next = data + padded;

        if (type == 'L' || type == 'K' || type == 'x' || type == 'g') {
            // Tested before the buffer is made, so a damaged size cannot claim much memory.
            if (size > kMaxMetaSize) {
                why = "it has an oversized member header";
                return false;
            }
            std::string text(static_cast<size_t>(size), '\0');
            if (size > 0 && !readAt(fd.get(), data, &text[0], text.size())) {
                why = "it cannot be read";
                return false;
            }
            // GNU tar counts the closing NUL in the size; c_str() cuts the name there.
            if (type == 'L') longName = text.c_str();
            if (type == 'K') longLink = text.c_str();
            if (type == 'x') parsePax(text, paxPath, paxLink, paxHasSize, paxSize);
            // Leaves out the clearing at the end of the loop, so the values reach the member they
            // describe.
            off = next;
            continue;
        }
        if (type != 'V') {
            std::string name = textField(h, 100);
            // Only the POSIX form has a prefix field; GNU keeps other data there.
            if (memcmp(h + 257, "ustar\0", 6) == 0) {
                // The ustar form splits a long path over two fields: prefix "a/b" and name "c"
                // mean "a/b/c".
                const std::string prefix = textField(h + 345, 155);
                if (!prefix.empty()) name = prefix + "/" + name;
            }
            // The later assignment wins: a GNU long name over a pax path, and that over the
            // header's own name.
            if (!paxPath.empty()) name = paxPath;
            if (!longName.empty()) name = longName;
            if (list) {
                Member m;
                m.name = name;
                m.type = type;
                uint64_t mode = 0;
                // Keeps the permission, set-id and sticky bits; a field that cannot be parsed
                // leaves the member's mode as constructed.
                if (parseNumber(h + 100, 8, mode)) m.mode = static_cast<unsigned>(mode & 07777);
                // Where the data starts in the file, so that a reader can fetch it without walking
                // the headers.
                m.offset = data;
                m.size = size;
                list->push_back(m);
            }
            const std::string reason = refusal(type, name);
            if (!reason.empty()) {
                why = reason;
                return false;
            }
            ++members;
        }
        longName.clear();
        longLink.clear();
        paxPath.clear();
        paxLink.clear();
        paxHasSize = false;
        off = next;
    }
}

std::vector<std::string> PayloadExtractArgs(const std::string &tgz, const std::string &dir) {
    // The escape quoting matters to CheckPayloadListing(): a newline inside a name is printed as
    // an escape, so it cannot begin a line of its own.
    std::vector<std::string> argv = ExtractArgs(tgz, dir, {}, true);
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
