// Reads a package file with the tar reader the library uses (platform/tar), so that the bytes
// signed are those tar extracts, and hashes the bytes before the signature member.

#include "archive.h"

#include <errno.h>
#include <openssl/evp.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "tar/tar_reader.h"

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

// The file front to back, every byte hashed (and copied) as it is read. The digest as it stood
// before the last header the reader began is kept: that is what a signature before that header
// covers.
class HashingSource : public tarread::Source {
  public:
    HashingSource(int fd, EVP_MD_CTX *md, EVP_MD_CTX *atHeader, int copyTo)
        : fd_(fd), md_(md), atHeader_(atHeader), copyTo_(copyTo), buf_(1 << 20) {}

    int64_t read(unsigned char *dst, uint64_t n) override {
        uint64_t done = 0;
        while (done < n) {
            const size_t chunk = static_cast<size_t>(std::min<uint64_t>(n - done, buf_.size()));
            const ssize_t r = ::read(fd_, buf_.data(), chunk);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) {
                error_ = std::string("cannot read the file: ") + strerror(errno);
                return -1;
            }
            if (r == 0) break;
            const size_t got = static_cast<size_t>(r);
            if (EVP_DigestUpdate(md_, buf_.data(), got) != 1) {
                error_ = "cannot hash the file";
                return -1;
            }
            if (copyTo_ >= 0 && !writeAll(copyTo_, buf_.data(), got)) {
                error_ = std::string("cannot write the signed copy: ") + strerror(errno);
                return -1;
            }
            if (dst) memcpy(dst + done, buf_.data(), got);
            done += got;
        }
        return static_cast<int64_t>(done);
    }
    std::string error() const override { return error_; }
    void header(uint64_t offset) override {
        if (EVP_MD_CTX_copy_ex(atHeader_, md_) != 1) error_ = "cannot hash the file";
        headerAt_ = offset;
    }
    uint64_t headerAt() const { return headerAt_; }

  private:
    int fd_;
    EVP_MD_CTX *md_;
    EVP_MD_CTX *atHeader_;
    int copyTo_;
    std::vector<unsigned char> buf_;
    uint64_t headerAt_ = 0;
    std::string error_;
};

bool isSignatureHeader(const tarread::Entry &e) {
    if (e.extended || e.kind != tarread::Kind::File || e.stored != kSignatureMember) return false;
    // POSIX ustar puts a path prefix at 345; GNU headers keep other fields there.
    const unsigned char *h = e.header;
    return !(memcmp(h + 257, "ustar\0", 6) == 0 && h[345] != 0);
}

}  // namespace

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
    MdCtx atHeader(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    MdCtx covered(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!md || !atHeader || !covered || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) {
        out.error = "cannot hash the file";
        return ScanResult::kIoError;
    }
    HashingSource src(fd, md.get(), atHeader.get(), copyTo);
    tarread::Reader reader(src);
    auto broken = [&](const std::string &why) {
        out.error = why;
        return ScanResult::kBroken;
    };
    for (;;) {
        tarread::Entry e;
        const tarread::Next next = reader.next(e);
        if (next == tarread::Next::Failed) {
            out.error = reader.why();
            return ScanResult::kIoError;
        }
        if (next == tarread::Next::Refused) return broken(reader.why());
        if (next == tarread::Next::End) {
            if (reader.members() == 0) return broken("the file holds no archive members");
            if (!out.hasSignature) {
                // What came before the end blocks (or all of it, when it has none).
                out.signedLength = src.headerAt();
                if (EVP_MD_CTX_copy_ex(covered.get(), atHeader.get()) != 1) {
                    out.error = "cannot hash the file";
                    return ScanResult::kIoError;
                }
            }
            break;
        }
        if (out.hasSignature) return broken("the signature member is not the last member");
        if (!isSignatureHeader(e)) continue;
        if (e.size > kMaxSignatureSize) return broken("the signature member is too large");
        out.hasSignature = true;
        out.signedLength = e.headerOffset;
        if (EVP_MD_CTX_copy_ex(covered.get(), atHeader.get()) != 1) {
            out.error = "cannot hash the file";
            return ScanResult::kIoError;
        }
        out.signature.resize(static_cast<size_t>(e.size));
        if (e.size > 0 &&
            !reader.data(reinterpret_cast<unsigned char *>(&out.signature[0]), e.size)) {
            out.error = reader.why();
            return ScanResult::kBroken;
        }
    }
    // The copy holds what was signed: the signature member and the end go.
    if (copyTo >= 0 && (ftruncate(copyTo, static_cast<off_t>(out.signedLength)) != 0 ||
                        lseek(copyTo, static_cast<off_t>(out.signedLength), SEEK_SET) < 0)) {
        out.error = std::string("cannot write the signed copy: ") + strerror(errno);
        return ScanResult::kIoError;
    }
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(covered.get(), out.digest, &len) != 1 || len != sizeof out.digest) {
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
