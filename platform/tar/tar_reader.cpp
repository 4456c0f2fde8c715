/*
 * Walks a tar archive member by member and refuses forms that tar readers could take in different
 * ways. Reader::next skips what is left of the previous member, gathers long-name and extended
 * headers until a real header comes, checks it, and fills one Entry; Reader::data then hands out
 * that member's content. Bytes come from a Source, such as FdSource, and off_ counts them, so
 * offsets refer to the stream as the Source delivers it. After an end, a refusal or a read
 * failure, ended_ and last_ make next repeat the same answer.
 */
#include "tar/tar_reader.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

namespace tarread {

namespace {

const uint64_t kBlock = 512;
// Long names and extended headers are short texts; more is no archive worth reading.
const uint64_t kMaxMetaSize = 1 << 20;

const char kPosixMagic[] = "ustar";  // with its NUL: six bytes
const char kGnuMagic[] = "ustar  ";  // with its NUL: eight bytes, the version included

bool allZero(const unsigned char *p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i]) return false;
    return true;
}

// An octal field: leading blanks, digits, then NUL or blank to its end. empty: no digit at all.
bool parseOctal(const unsigned char *f, size_t n, uint64_t &v, bool &empty) {
    size_t i = 0;
    while (i < n && f[i] == ' ') ++i;
    v = 0;
    size_t digits = 0;
    for (; i < n && f[i] >= '0' && f[i] <= '7'; ++i, ++digits) {
        // Stops before the multiplication by 8 could lose high bits; v stays below 2^63, so
        // checksumOk can also compare it as a signed number.
        if (v >> 60) return false;
        v = v * 8 + static_cast<uint64_t>(f[i] - '0');
    }
    // "0000644" with its NUL gives 420, but "12 7" fails because a digit follows a blank. A field
    // of blanks or NULs passes with v 0 and empty set, and the caller decides whether that is
    // allowed.
    for (; i < n; ++i)
        if (f[i] != ' ' && f[i] != 0) return false;
    empty = digits == 0;
    return true;
}

// A numeric field that readers only show (owner, time): octal or GNU base-256.
bool plausibleNumber(const unsigned char *f, size_t n) {
    // The high bit of the first byte marks base-256; the value is not decoded, since nothing here
    // uses it.
    if (f[0] & 0x80) return true;
    uint64_t v = 0;
    bool empty = false;
    return parseOctal(f, n, v, empty);
}

bool checksumOk(const unsigned char *h) {
    uint64_t want = 0;
    bool empty = false;
    if (!parseOctal(h + 148, 8, want, empty) || empty) return false;
    uint64_t unsignedSum = 0;
    int64_t signedSum = 0;
    for (size_t i = 0; i < kBlock; ++i) {
        // The checksum field itself, bytes 148 to 155, is summed as if it held blanks.
        const unsigned char c = (i >= 148 && i < 156) ? ' ' : h[i];
        unsignedSum += c;
        // Some old tar programs summed signed chars, so both sums are accepted. They differ only
        // for bytes from 0x80 on: 0xE9 adds 233 to one and -23 to the other.
        signedSum += static_cast<signed char>(c);
    }
    return want == unsignedSum || static_cast<int64_t>(want) == signedSum;
}

std::string textField(const unsigned char *p, size_t n) {
    const char *s = reinterpret_cast<const char *>(p);
    // A name that fills its field has no NUL after it, so the length is bounded by the field.
    return std::string(s, strnlen(s, n));
}

// Makes a name from the archive fit for a one-line message: control bytes are written as escapes,
// a newline as \x0a, and the text is cut after 200 bytes of the name.
std::string shown(const std::string &name) {
    std::string out;
    for (unsigned char c : name.substr(0, 200)) {
        if (c < 0x20 || c == 0x7f) {
            char buf[8];
            snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return name.size() > 200 ? out + "..." : out;
}

// The records of an extended header, "LEN KEY=VALUE\n" each; false when one does not parse
// or a key is given twice (readers differ in which one wins).
bool parsePax(const std::string &data, std::map<std::string, std::string> &out, std::string &why) {
    size_t pos = 0;
    while (pos < data.size()) {
        size_t len = 0, i = pos;
        // Stopping once len reaches the size of the data keeps it from overflowing. A longer
        // number then leaves a digit where the blank must stand and is refused below.
        while (i < data.size() && data[i] >= '0' && data[i] <= '9' && len < data.size())
            len = len * 10 + static_cast<size_t>(data[i++] - '0');
        // LEN counts the whole record with its own digits, the blank and the newline: "12
        // path=a/b\n" is 12 bytes and yields "path=a/b". The order matters: i is checked before
        // data[i], and len before the last byte is looked at. Requiring len to go past the blank
        // keeps the length of the substring below from wrapping under zero.
        if (i == pos || i >= data.size() || data[i] != ' ' || len <= i - pos + 1 ||
            len > data.size() - pos || data[pos + len - 1] != '\n') {
            why = "an extended header does not parse";
            return false;
        }
        const std::string record = data.substr(i + 1, pos + len - 1 - (i + 1));
        // The first "=" splits the record, so a value may contain more of them; an empty key is
        // refused, an empty value is not.
        const size_t eq = record.find('=');
        if (eq == std::string::npos || eq == 0) {
            why = "an extended header does not parse";
            return false;
        }
        const std::string key = record.substr(0, eq);
        if (!out.emplace(key, record.substr(eq + 1)).second) {
            why = "an extended header gives \"" + shown(key) + "\" twice";
            return false;
        }
        pos += len;
    }
    return true;
}

// Keys of an extended header that change nothing of how the archive is read or where its
// members go. Anything else (size, sparse maps, character sets, names of others) is refused.
bool harmlessPaxKey(const std::string &key, bool global) {
    // next() keeps nothing from a global header, so a key that would affect later members cannot
    // be let through here.
    if (global) return key == "comment";
    static const char *const kKeys[] = {"atime", "ctime", "mtime", "uid",      "gid",
                                        "uname", "gname", "path",  "linkpath", "comment"};
    for (const char *k : kKeys)
        if (key == k) return true;
    // Extended attributes and access lists, which GNU tar sets only when asked to.
    return key.compare(0, 6, "SCHILY") == 0 || key.compare(0, 10, "LIBARCHIVE") == 0;
}

}  // namespace

int64_t FdSource::read(unsigned char *dst, uint64_t n) {
    // Clamped to the bytes left, so a result below the requested count means the end of the
    // source; Reader depends on that to tell a cut archive from a failed read.
    if (n > left_) n = left_;
    // A null dst skips by moving the position, without touching the descriptor.
    if (!dst) {
        at_ += n;
        left_ -= n;
        return static_cast<int64_t>(n);
    }
    uint64_t got = 0;
    while (got < n) {
        // pread leaves the descriptor's own position alone. at_ and left_ move only after the
        // loop, so a failed read leaves them as they were.
        const ssize_t r =
            pread(fd_, dst + got, static_cast<size_t>(n - got), static_cast<off_t>(at_ + got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            error_ = std::string("it cannot be read: ") + strerror(errno);
            return -1;
        }
        if (r == 0) {
            error_ = "it shrank while it was read";
            return -1;
        }
        got += static_cast<uint64_t>(r);
    }
    at_ += got;
    left_ -= got;
    return static_cast<int64_t>(got);
}

// Drops empty and "." parts, so "./a//b/" and "/a/b" both become "a/b", and "/" or "./" becomes
// the empty string, meaning the top. A ".." part is kept as it is and not resolved.
std::string NormalizedName(const std::string &stored) {
    std::string out;
    size_t pos = 0;
    while (pos <= stored.size()) {
        size_t end = stored.find('/', pos);
        if (end == std::string::npos) end = stored.size();
        const std::string part = stored.substr(pos, end - pos);
        if (!part.empty() && part != ".") {
            if (!out.empty()) out += '/';
            out += part;
        }
        pos = end + 1;
    }
    return out;
}

// There are two ways to return false: short_ set means the source ended early, short_ clear means
// that it failed. off_ moves by what did arrive, which lets next() see whether a header was
// missing or only partly there.
bool Reader::readExactly(unsigned char *dst, uint64_t n, bool &short_) {
    short_ = false;
    const int64_t got = src_.read(dst, n);
    if (got < 0) return false;
    off_ += static_cast<uint64_t>(got);
    short_ = static_cast<uint64_t>(got) < n;
    return !short_;
}

Next Reader::refuse(const std::string &why) {
    why_ = why;
    ended_ = true;
    return last_ = Next::Refused;
}

Next Reader::fail() {
    why_ = src_.error();
    ended_ = true;
    return last_ = Next::Failed;
}

bool Reader::data(unsigned char *dst, uint64_t n) {
    // Asking for too much sets why_ but does not end the reader, as nothing has been consumed yet.
    if (n > dataSize_) {
        why_ = "a member has less data than asked for";
        return false;
    }
    bool cut = false;
    if (!readExactly(dst, n, cut)) {
        if (cut)
            refuse("the archive is cut short inside a member");
        else
            fail();
        return false;
    }
    // dataSize_ is the content still unread, dataLeft_ the same plus padding. For a member of 700
    // bytes they start at 700 and 1024; once all content is read, 324 padding bytes remain for
    // next() to skip.
    dataSize_ -= n;
    dataLeft_ -= n;
    return true;
}

// After the first zero block: tar stops there, so nothing but zeros may follow.
bool Reader::checkRestIsZero(Next &out) {
    unsigned char buf[64 * 1024];
    for (;;) {
        const int64_t got = src_.read(buf, sizeof buf);
        if (got < 0) {
            out = fail();
            return false;
        }
        if (!allZero(buf, static_cast<size_t>(got))) {
            out = refuse("data follows the end of the archive");
            return false;
        }
        off_ += static_cast<uint64_t>(got);
        // A short read is the end of the source. When the rest is an exact multiple of the buffer,
        // a last read of 0 bytes ends the loop here.
        if (static_cast<uint64_t>(got) < sizeof buf) return true;
    }
}

Next Reader::next(Entry &e) {
    if (ended_) return last_;
    // What is left of the previous member's data.
    if (dataLeft_ > 0) {
        bool cut = false;
        if (!readExactly(nullptr, dataLeft_, cut))
            return cut ? refuse("the archive is cut short inside a member") : fail();
        dataLeft_ = dataSize_ = 0;
    }
    std::string longName, longLink;
    bool haveLongName = false, haveLongLink = false, havePax = false;
    std::map<std::string, std::string> pax;
    // Where the member begins, counting the long-name and extended headers before its real one.
    // With a long name at 0 and its text at 512, the real header is at 1024, yet headerOffset is 0
    // and dataOffset is 1536.
    uint64_t first = off_;
    unsigned char h[kBlock];
    for (;;) {
        src_.header(off_);
        const uint64_t at = off_;
        bool cut = false;
        if (!readExactly(h, kBlock, cut)) {
            if (!cut) return fail();
            // tar takes an archive that ends without its zero blocks, at a member's end.
            if (off_ == at && at == first && !haveLongName && !haveLongLink && !havePax) {
                // Not one byte of a header came and no header is waiting for its member. A partial
                // block, or an end after a long-name or extended header, falls through to the
                // refusal.
                ended_ = true;
                return last_ = Next::End;
            }
            return refuse("the archive is cut short inside a header");
        }
        const std::string where = " (the header at byte " + std::to_string(at) + ")";
        // This has to come before the checksum test, which a zero block would fail for having no
        // digits in its checksum field.
        if (allZero(h, kBlock)) {
            if (haveLongName || haveLongLink || havePax)
                return refuse("the archive ends after a long-name or extended header" + where);
            Next out = Next::End;
            if (!checkRestIsZero(out)) return out;
            ended_ = true;
            return last_ = Next::End;
        }
        if (!checksumOk(h)) return refuse("a header's checksum is wrong" + where);
        // parseOctal would reject such a size as well; testing it first gives a message that names
        // the cause.
        if (h[124] & 0x80) return refuse("a member's size is written in base-256" + where);
        uint64_t size = 0;
        bool emptySize = false;
        if (!parseOctal(h + 124, 12, size, emptySize) || emptySize)
            return refuse("a header's size does not parse" + where);
        // Data fills whole blocks: 700 becomes 1024, 512 stays 512 and 0 stays 0.
        const uint64_t padded = (size + kBlock - 1) / kBlock * kBlock;
        if (padded < size) return refuse("a header's size does not parse" + where);
        const char type = static_cast<char>(h[156]);

        // These headers describe the member that follows. Their content is kept in locals while
        // the loop reads on, so nothing carries over into a later call.
        if (type == 'L' || type == 'K' || type == 'x' || type == 'g') {
            if (size > kMaxMetaSize)
                return refuse("a long-name or extended header is too large" + where);
            // The limit above is tested before this allocation. The padding is read along with the
            // text, so that off_ lands on the next header, and is then cut off.
            std::string text(static_cast<size_t>(padded), '\0');
            if (padded > 0 &&
                !readExactly(reinterpret_cast<unsigned char *>(&text[0]), padded, cut))
                return cut ? refuse("the archive is cut short inside a header") : fail();
            text.resize(static_cast<size_t>(size));
            if (type == 'L' || type == 'K') {
                bool &have = type == 'L' ? haveLongName : haveLongLink;
                if (have) return refuse("a member has two GNU long names or links" + where);
                have = true;
                const size_t nul = text.find('\0');
                const std::string value = text.substr(0, nul);
                // The text may end in NULs, or have none: "a/b" with its NUL gives "a/b". Anything
                // other than NULs after the first one is refused, as a reader that goes by the
                // size would see a longer name.
                if (value.empty() || (nul != std::string::npos &&
                                      text.find_first_not_of('\0', nul) != std::string::npos))
                    return refuse("a GNU long name or link does not parse" + where);
                (type == 'L' ? longName : longLink) = value;
                continue;
            }
            std::map<std::string, std::string> records;
            std::string why;
            if (!parsePax(text, records, why)) return refuse(why + where);
            for (const auto &r : records) {
                if (!harmlessPaxKey(r.first, type == 'g'))
                    return refuse("an extended header sets \"" + shown(r.first) +
                                  "\", which tar readers do not all read alike" + where);
                // Code that handles names as C strings would stop at the NUL and see a shorter
                // value.
                if (r.second.find('\0') != std::string::npos)
                    return refuse("an extended header holds a NUL byte" + where);
            }
            if (type == 'g') {
                // A global header applies to no member in particular; only a comment is taken.
                if (haveLongName || haveLongLink || havePax)
                    return refuse("a global extended header stands inside a member's headers" +
                                  where);
                // The next member starts after the global header, so its headerOffset does not
                // include it.
                first = off_;
                continue;
            }
            if (havePax) return refuse("a member has two extended headers" + where);
            havePax = true;
            pax = records;
            continue;
        }

        Kind kind;
        switch (type) {
            // NUL is the old mark of a regular file and 7 that of a contiguous one; both are
            // handled as plain files, and e.type keeps the original byte.
            case '0':
            case '\0':
            case '7':
                kind = Kind::File;
                break;
            case '1':
                kind = Kind::HardLink;
                break;
            case '2':
                kind = Kind::Symlink;
                break;
            case '3':
                kind = Kind::CharDevice;
                break;
            case '4':
                kind = Kind::BlockDevice;
                break;
            case '5':
                kind = Kind::Directory;
                break;
            case '6':
                kind = Kind::Fifo;
                break;
            default:
                return refuse(std::string("a member has the unsupported type '") +
                              (type >= 0x20 && type < 0x7f ? std::string(1, type) : "?") + "'" +
                              where);
        }
        // tar reads no data for these; a size would shift its reading from another's.
        if (kind != Kind::File && size != 0)
            return refuse("a link, directory or device member has a size" + where);

        // The sixth byte is NUL in the POSIX mark and a blank in the GNU one, so a header cannot
        // match both.
        const bool posix = memcmp(h + 257, kPosixMagic, 6) == 0;
        const bool gnu = memcmp(h + 257, kGnuMagic, 8) == 0;
        if (!posix && !gnu && !allZero(h + 257, 8))
            return refuse("a header has an unknown format mark" + where);
        // Only the POSIX form has a prefix field; some readers take one from other forms too.
        const std::string prefix = textField(h + 345, 155);
        // GNU headers are let through because their format keeps other fields, such as times, in
        // these bytes; they are not taken into the name.
        if (!posix && !gnu && !allZero(h + 345, 155))
            return refuse("an old-style header fills the prefix field" + where);

        uint64_t mode = 0;
        bool emptyMode = false;
        // An empty mode field is accepted and gives mode 0.
        if (!parseOctal(h + 100, 8, mode, emptyMode) || !plausibleNumber(h + 108, 8) ||
            !plausibleNumber(h + 116, 8) || !plausibleNumber(h + 136, 12))
            return refuse("a header's mode, owner or time does not parse" + where);

        std::string name = textField(h, 100);
        // A prefix "usr/share" and a name "doc/a" make "usr/share/doc/a".
        if (posix && !prefix.empty()) name = prefix + "/" + name;
        const auto paxPath = pax.find("path");
        const auto paxLink = pax.find("linkpath");
        if (paxPath != pax.end() && haveLongName)
            return refuse("a member has both an extended path and a GNU long name" + where);
        if (paxLink != pax.end() && haveLongLink)
            return refuse("a member has both an extended link path and a GNU long link" + where);
        // A long name or extended path replaces the whole name, prefix included. As the two were
        // refused together above, their order here decides nothing.
        if (haveLongName) name = longName;
        if (paxPath != pax.end()) name = paxPath->second;
        std::string link = textField(h + 157, 100);
        if (haveLongLink) link = longLink;
        if (paxLink != pax.end()) link = paxLink->second;
        if ((haveLongLink || paxLink != pax.end()) && kind != Kind::HardLink &&
            kind != Kind::Symlink)
            return refuse("a member that is no link has a long link" + where);

        // An extended header with an empty path ends up here too, since its value replaces the
        // header's name.
        if (name.empty()) return refuse("a member has no name" + where);
        // Readers differ on whether a file named with a trailing "/" is a directory.
        if (kind == Kind::File && name.back() == '/')
            return refuse("the file member \"" + shown(name) + "\" is named as a directory" +
                          where);
        if ((kind == Kind::HardLink || kind == Kind::Symlink) && link.empty())
            return refuse("the link \"" + shown(name) + "\" has no target" + where);

        // Names are compared in normalized form, so "./a" and "a" are the same member.
        const std::string norm = NormalizedName(name);
        if (kind == Kind::Directory) {
            // A directory may be listed again, but a name cannot be both a directory and something
            // else, whichever comes first. Other members must be unique, and only a directory may
            // be the top itself.
            if (files_.count(norm))
                return refuse("the archive holds \"" + shown(name) + "\" twice" + where);
            dirs_.insert(norm);
        } else if (norm.empty() || files_.count(norm) || dirs_.count(norm)) {
            return refuse(norm.empty() ? "a member that is no directory is named as the top" + where
                                       : "the archive holds \"" + shown(name) + "\" twice" + where);
        } else {
            files_.insert(norm);
        }

        // Filled after every check has passed, so a refused header leaves the caller's entry
        // unchanged.
        e = Entry();
        e.name = norm;
        e.stored = name;
        e.kind = kind;
        e.type = type;
        // The target is passed on as stored, without the normalizing done for the name.
        e.link = link;
        e.size = size;
        // Keeps the permission, setuid, setgid and sticky bits: a stored 0100644 becomes 0644.
        e.mode = static_cast<unsigned>(mode & 07777);
        e.headerOffset = first;
        e.dataOffset = off_;
        e.extended = haveLongName || haveLongLink || havePax;
        // The raw block of the real header; long-name and extended headers are shown by e.extended
        // alone.
        memcpy(e.header, h, kBlock);
        dataSize_ = size;
        dataLeft_ = padded;
        ++count_;
        return Next::Member;
    }
}

}  // namespace tarread
