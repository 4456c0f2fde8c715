// Walks a tar archive the way tar will read it, refusing whatever could make the two readings
// differ, and hashes the bytes before the signature member.

#include "archive.h"

#include <errno.h>
#include <openssl/evp.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <vector>

namespace codesign {

// Walks a tar archive header by header, taking a SHA-256 of the bytes ahead of the signature
// member, and builds such a member for appending. ScanArchive drives the walk: it fetches each
// 512-byte header through one Reader without hashing it, validates it, and hashes the header and
// its data only once it is known not to be the signature. The Reader's offset is what signedLength
// comes from. AppendSignature writes a header that isSignatureHeader must recognise, so the two
// have to change together.
const char kSignatureMember[] = "SIGNATURE";

namespace {

constexpr size_t kBlock = 512;
// Long-name and extended headers larger than this are refused.
constexpr uint64_t kMaxMetaSize = 1 << 20;

using MdCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// write may take only part of the buffer, so the loop advances by what was taken and retries after
// a signal. On false, part of the data may already be out.
bool writeAll(int fd, const unsigned char *p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Sequential reader that hashes (and copies) what it is told is covered.
class Reader {
  public:
    // size is fixed before reading starts and limits the whole walk: bytes appended to the file
    // later are not looked at. The descriptors and md stay the caller's. A negative copyTo turns
    // copying off.
    Reader(int fd, uint64_t size, EVP_MD_CTX *md, int copyTo)
        : fd_(fd), size_(size), md_(md), copyTo_(copyTo), buf_(1 << 20) {}

    uint64_t offset() const { return off_; }
    // Cannot wrap as long as read is asked for no more than this, which ScanArchive checks before
    // its reads.
    uint64_t left() const { return size_ - off_; }
    const std::string &error() const { return error_; }

    // Reads exactly n bytes into dst (may be null: skipped), covered or not.
    bool read(unsigned char *dst, uint64_t n, bool covered) {
        while (n > 0) {
            // Even skipped data passes through the 1 MiB buffer, since it may have to be hashed; a
            // huge member needs no more memory than a small one.
            size_t chunk = n < buf_.size() ? static_cast<size_t>(n) : buf_.size();
            ssize_t r = ::read(fd_, buf_.data(), chunk);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) {
                error_ = r < 0 ? std::string("cannot read the file: ") + strerror(errno)
                               : "the file shrank while it was read";
                return false;
            }
            const size_t got = static_cast<size_t>(r);
            if (covered && !cover(buf_.data(), got)) return false;
            if (dst) {
                memcpy(dst, buf_.data(), got);
                dst += got;
            }
            off_ += got;
            n -= got;
        }
        return true;
    }

    // Gives the same bytes to the digest and the copy, so the copy holds what was hashed. It
    // leaves off_ alone, because ScanArchive calls it directly for a header that read has already
    // counted.
    bool cover(const unsigned char *p, size_t n) {
        if (EVP_DigestUpdate(md_, p, n) != 1) {
            error_ = "cannot hash the file";
            return false;
        }
        if (copyTo_ >= 0 && !writeAll(copyTo_, p, n)) {
            error_ = std::string("cannot write the signed copy: ") + strerror(errno);
            return false;
        }
        return true;
    }

    // True when every byte up to the end is zero; false with error otherwise.
    bool restIsZero(bool &zero) {
        // The answer comes back in zero; the return value reports only read failures, so callers
        // have to check both.
        zero = true;
        while (left() > 0) {
            size_t chunk = left() < buf_.size() ? static_cast<size_t>(left()) : buf_.size();
            ssize_t r = ::read(fd_, buf_.data(), chunk);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) {
                error_ = r < 0 ? std::string("cannot read the file: ") + strerror(errno)
                               : "the file shrank while it was read";
                return false;
            }
            for (ssize_t i = 0; i < r; ++i)
                if (buf_[static_cast<size_t>(i)] != 0) zero = false;
            off_ += static_cast<uint64_t>(r);
        }
        return true;
    }

  private:
    int fd_;
    uint64_t size_;
    EVP_MD_CTX *md_;
    int copyTo_;
    std::vector<unsigned char> buf_;
    uint64_t off_ = 0;
    std::string error_;
};

bool allZero(const unsigned char *p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i]) return false;
    return true;
}

// An octal field: optional leading blanks, digits, then NUL or blank to the end.
bool parseOctal(const unsigned char *f, size_t n, uint64_t &v) {
    size_t i = 0;
    while (i < n && f[i] == ' ') ++i;
    v = 0;
    size_t digits = 0;
    for (; i < n && f[i] >= '0' && f[i] <= '7'; ++i, ++digits) {
        // With v below 2^60, v * 8 + 7 stays below 2^63, so the next digit cannot overflow.
        if (v >> 60) return false;
        v = v * 8 + (f[i] - '0');
    }
    for (; i < n; ++i)
        if (f[i] != ' ' && f[i] != 0) return false;
    // A field of nothing but blanks or NULs is refused, not read as zero.
    return digits > 0;
}

// The size field: octal, or GNU base-256 for large members.
bool parseSize(const unsigned char *h, uint64_t &size) {
    const unsigned char *f = h + 124;
    if (f[0] & 0x80) {
        if (f[0] != 0x80) return false;  // negative, or more than 88 bits
        size = 0;
        for (int i = 1; i < 12; ++i) {
            // Below 2^55 the shift by 8 stays below 2^63, so an oversized value is refused before
            // bits are lost. The bytes 0x80, nine zeros, 0x02, 0x00 give 512.
            if (size >> 55) return false;
            size = (size << 8) | f[i];
        }
        return size <= INT64_MAX;
    }
    return parseOctal(f, 12, size);
}

// Sums the header with the checksum's own field, bytes 148 to 155, counted as blanks. Some old tar
// programs added the bytes as signed, so either total is accepted: a byte 0xE9 adds 233 to one and
// -23 to the other.
bool checksumOk(const unsigned char *h) {
    uint64_t stored = 0;
    if (!parseOctal(h + 148, 8, stored)) return false;
    uint64_t unsignedSum = 0;
    int64_t signedSum = 0;
    for (size_t i = 0; i < kBlock; ++i) {
        const unsigned char c = (i >= 148 && i < 156) ? ' ' : h[i];
        unsignedSum += c;
        signedSum += static_cast<signed char>(c);
    }
    return stored == unsignedSum || static_cast<int64_t>(stored) == signedSum;
}

// Extended-header records "LEN KEY=VALUE\n"; a record that changes how many bytes tar
// reads for a member (size, sparse maps) would let tar and us part ways.
bool paxAcceptable(const std::string &data, std::string &why) {
    size_t pos = 0;
    while (pos < data.size()) {
        size_t len = 0, i = pos;
        // LEN counts the whole record, including its own digits, the blank and the newline: "12
        // path=abc\n" is 12 bytes and yields the record "path=abc". The loop stops once len
        // reaches the data size, which keeps it from overflowing.
        while (i < data.size() && data[i] >= '0' && data[i] <= '9' && len < data.size())
            len = len * 10 + static_cast<size_t>(data[i++] - '0');
        if (i == pos || i >= data.size() || data[i] != ' ' || len == 0 || len > data.size() - pos ||
            data[pos + len - 1] != '\n') {
            why = "an extended header does not parse";
            return false;
        }
        // Bytes pos to i are digits and a blank, so the newline found at pos + len - 1 lies past i
        // and this length cannot go negative.
        const std::string record = data.substr(i + 1, pos + len - 1 - (i + 1));
        const size_t eq = record.find('=');
        if (eq == std::string::npos) {
            why = "an extended header does not parse";
            return false;
        }
        const std::string key = record.substr(0, eq);
        // compare looks at the first ten characters only, so every key that starts with GNU.sparse
        // is refused.
        if (key == "size" || key.compare(0, 10, "GNU.sparse") == 0) {
            why = "an extended header overrides a member's size (\"" + key + "\")";
            return false;
        }
        pos += len;
    }
    return true;
}

// Takes only a regular-file header with exactly the signature name; the test for a NUL after it
// keeps a name such as SIGNATURE.txt from matching.
bool isSignatureHeader(const unsigned char *h) {
    const char type = static_cast<char>(h[156]);
    if (type != '0' && type != '\0') return false;
    const size_t n = strlen(kSignatureMember);
    if (memcmp(h, kSignatureMember, n) != 0 || h[n] != 0) return false;
    // POSIX ustar puts a path prefix at 345; GNU headers keep other fields there.
    if (memcmp(h + 257, "ustar\0", 6) == 0 && h[345] != 0) return false;
    return true;
}

}  // namespace

// fd is rewound first, so its earlier position does not matter, and it is left where reading
// stopped. The copy is written as the walk goes, so after kBroken or kIoError it may hold just the
// first part of the archive.
ScanResult ScanArchive(int fd, Scan &out, int copyTo) {
    out = Scan();
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        out.error = "not a regular file";
        return ScanResult::kIoError;
    }
    if (lseek(fd, 0, SEEK_SET) != 0) {
        out.error = std::string("cannot read the file: ") + strerror(errno);
        return ScanResult::kIoError;
    }
    MdCtx md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) {
        out.error = "cannot hash the file";
        return ScanResult::kIoError;
    }
    Reader in(fd, static_cast<uint64_t>(st.st_size), md.get(), copyTo);
    uint64_t headerAt = 0;
    // headerAt is captured by reference, so the message names the last header read, or byte 0 when
    // none was.
    auto broken = [&](const std::string &why) {
        out.error = why + " (the header at byte " + std::to_string(headerAt) + ")";
        return ScanResult::kBroken;
    };
    auto ioError = [&]() {
        out.error = in.error();
        return ScanResult::kIoError;
    };

    bool pendingMeta = false;  // a long-name or extended header applies to the next header
    bool members = false;
    unsigned char h[kBlock];
    for (;;) {
        if (in.left() == 0) {
            if (pendingMeta) return broken("the archive ends after a long-name header");
            if (!members) return broken("the file holds no archive members");
            out.signedLength = in.offset();
            break;
        }
        if (in.left() < kBlock) return broken("the archive ends inside a header");
        headerAt = in.offset();
        if (!in.read(h, kBlock, false)) return ioError();

        // Tested ahead of checksumOk, which would refuse a zero block for having no checksum
        // digits. signedLength stops at this block, where a signature member can take its place.
        if (allZero(h, kBlock)) {
            // The end of the archive: tar reads on after a lone zero block, so nothing but
            // zeros may follow.
            if (pendingMeta) return broken("the archive ends after a long-name header");
            if (!members) return broken("the file holds no archive members");
            out.signedLength = headerAt;
            bool zero = true;
            if (!in.restIsZero(zero)) return ioError();
            if (!zero) return broken("data follows the end of the archive");
            break;
        }
        if (!checksumOk(h)) return broken("a header's checksum is wrong");
        uint64_t size = 0;
        if (!parseSize(h, size)) return broken("a header's size does not parse");
        // Member data fills whole blocks: a size of 700 takes up 1024 bytes. Checking padded here
        // lets the reads below ask for size or padded bytes without running past the end.
        const uint64_t padded = (size + kBlock - 1) / kBlock * kBlock;
        if (padded < size || padded > in.left()) return broken("a member runs past the end");

        // After a long-name or extended header tar could give this member another name, so it then
        // counts as an ordinary one. The test has to come before the header is hashed, because a
        // signature cannot cover itself.
        if (!pendingMeta && isSignatureHeader(h)) {
            if (size > kMaxSignatureSize) return broken("the signature member is too large");
            out.signedLength = headerAt;
            out.hasSignature = true;
            out.signature.resize(static_cast<size_t>(size));
            if (!in.read(reinterpret_cast<unsigned char *>(&out.signature[0]), size, false))
                return ioError();
            // The rest includes the padding of the signature's last block, so non-zero padding is
            // refused as well.
            bool zero = true;
            if (!in.restIsZero(zero)) return ioError();
            if (!zero) return broken("the signature member is not the last member");
            break;
        }

        members = true;
        if (!in.cover(h, kBlock)) return ioError();
        const char type = static_cast<char>(h[156]);
        switch (type) {
            case '0':
            case '\0':
            case '7':
                pendingMeta = false;
                if (!in.read(nullptr, padded, true)) return ioError();
                break;
            case '1':
            case '2':
            case '3':
            case '4':
            case '5':
            case '6':
                // tar reads no data for these; a size would shift its reading from ours.
                if (size != 0) return broken("a link, directory or device member has a size");
                pendingMeta = false;
                break;
            case 'L':
            case 'K':
            case 'x':
            case 'g': {
                if (size > kMaxMetaSize)
                    return broken("a long-name or extended header is too large");
                // The padding is hashed with the content but cut off before parsing, since its
                // bytes are not records.
                std::string data(static_cast<size_t>(padded), '\0');
                if (!in.read(reinterpret_cast<unsigned char *>(&data[0]), padded, true))
                    return ioError();
                data.resize(static_cast<size_t>(size));
                if (type == 'x' || type == 'g') {
                    std::string why;
                    if (!paxAcceptable(data, why)) return broken(why);
                }
                // A 'g' header sets defaults for later members and may stand last; the other three
                // describe the next member, which therefore has to exist.
                if (type != 'g') pendingMeta = true;
                break;
            }
            default:
                return broken(std::string("a member has the unsupported type '") +
                              (type >= 0x20 && type < 0x7f ? std::string(1, type) : "?") + "'");
        }
    }
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(md.get(), out.digest, &len) != 1 || len != sizeof out.digest) {
        out.error = "cannot hash the file";
        return ScanResult::kIoError;
    }
    return ScanResult::kOk;
}

// Writes at the current position of fd, which has to be the end of the covered bytes; nothing here
// moves there or checks it.
bool AppendSignature(int fd, const std::string &content, int64_t mtime) {
    unsigned char h[kBlock];
    memset(h, 0, sizeof h);  // the zeroed block ends every field that memcpy fills below
    // NOLINTNEXTLINE(bugprone-not-null-terminated-result)
    memcpy(h, kSignatureMember, strlen(kSignatureMember));
    snprintf(reinterpret_cast<char *>(h + 100), 8, "%07o", 0644);
    snprintf(reinterpret_cast<char *>(h + 108), 8, "%07o", 0);
    snprintf(reinterpret_cast<char *>(h + 116), 8, "%07o", 0);
    snprintf(reinterpret_cast<char *>(h + 124), 12, "%011llo",
             static_cast<unsigned long long>(content.size()) & 077777777777ULL);
    const unsigned long long kMaxOctal11 = 077777777777ULL;
    // The octal field has no sign, so a time before 1970 is stored as zero.
    unsigned long long when = mtime < 0 ? 0 : static_cast<unsigned long long>(mtime);
    snprintf(reinterpret_cast<char *>(h + 136), 12, "%011llo", when & kMaxOctal11);
    h[156] = '0';
    memcpy(h + 257, "ustar  ", 8);  // GNU magic and version, as tar writes them
    memcpy(h + 265, "root", 4);     // NOLINT(bugprone-not-null-terminated-result)
    memcpy(h + 297, "root", 4);     // NOLINT(bugprone-not-null-terminated-result)
    // The field holds blanks while the sum is taken, as checksumOk expects. The largest sum, 512 *
    // 255 = 130560, is 377000 in octal, so six digits are enough; the field ends up as digits,
    // NUL, blank.
    memset(h + 148, ' ', 8);
    unsigned int sum = 0;
    for (unsigned char c : h) sum += c;
    snprintf(reinterpret_cast<char *>(h + 148), 8, "%06o", sum);
    h[155] = ' ';

    std::string tail(reinterpret_cast<const char *>(h), kBlock);
    tail += content;
    tail.resize((tail.size() + kBlock - 1) / kBlock * kBlock, '\0');
    tail.resize(tail.size() + 2 * kBlock, '\0');  // end of archive
    off_t pos = lseek(fd, 0, SEEK_CUR);
    if (pos < 0) return false;
    const uint64_t total = static_cast<uint64_t>(pos) + tail.size();
    const uint64_t record = 20 * kBlock;
    // Records are 10240 bytes, counted from the start of the file. With pos 3072 and 100 bytes of
    // content, tail is 512 + 512 + 1024 = 2048 bytes and total 5120, so 5120 zeros follow. The
    // outer modulo adds nothing when the record is already full.
    tail.resize(tail.size() + static_cast<size_t>((record - total % record) % record), '\0');
    return writeAll(fd, reinterpret_cast<const unsigned char *>(tail.data()), tail.size());
}

}  // namespace codesign
