#pragma once

// One reading of tar archives for everything that looks inside a package file before GNU tar
// extracts it: the library's checks and the code-signing tool. It answers each member as GNU tar
// extracts it and refuses every header sequence on which tar readers are known to part ways (an
// extended path beside a GNU long name, two long names for one member, a size in base-256 or
// from an extended header, sparse and other rare kinds, a prefix field that only some readers
// use, data after the end, a member named twice), so that what is checked is what is extracted.
// It knows nothing of packages.

#include <cstdint>
#include <set>
#include <string>

namespace tarread {

// The bytes of an archive, front to back.
class Source {
  public:
    virtual ~Source() = default;
    // Reads up to n bytes into dst, or skips them when dst is null; fewer only at the end of the
    // data. -1 when the data cannot be read (error() says why).
    virtual int64_t read(unsigned char *dst, uint64_t n) = 0;
    virtual std::string error() const = 0;
    // Told before each header block is read, with the offset of its first byte.
    virtual void header(uint64_t /*offset*/) {}
};

// A range of an open regular file, read with pread; skipping reads nothing.
class FdSource : public Source {
  public:
    FdSource(int fd, uint64_t offset, uint64_t size) : fd_(fd), at_(offset), left_(size) {}
    int64_t read(unsigned char *dst, uint64_t n) override;
    std::string error() const override { return error_; }

  private:
    int fd_;
    uint64_t at_;
    uint64_t left_;
    std::string error_;
};

enum class Kind { File, HardLink, Symlink, CharDevice, BlockDevice, Directory, Fifo };

struct Entry {
    std::string name;    // as GNU tar extracts it: no leading "/", no empty or "." parts, no
                         // trailing "/"; "" for the top directory
    std::string stored;  // as the archive gives it (long names and extended paths applied)
    Kind kind = Kind::File;
    char type = '0';            // the type flag
    std::string link;           // of a link, as stored
    uint64_t size = 0;          // bytes of data (files only)
    unsigned mode = 0;          // the permission bits
    uint64_t headerOffset = 0;  // of its first header (long-name and extended ones count)
    uint64_t dataOffset = 0;
    bool extended = false;           // long-name or extended headers came before its own
    unsigned char header[512] = {};  // its own header block
};

enum class Next {
    Member,   // e holds the next member; its data is read with data() or skipped by next()
    End,      // the archive ended well (whatever follows its end is zero)
    Refused,  // why() says what was not accepted
    Failed,   // the source failed (why() says how)
};

class Reader {
  public:
    explicit Reader(Source &src) : src_(src) {}
    Next next(Entry &e);
    // Reads exactly n more bytes of the current member's data; false when it has fewer, or the
    // source fails (why() says which).
    bool data(unsigned char *dst, uint64_t n);
    const std::string &why() const { return why_; }
    // Bytes consumed so far.
    uint64_t offset() const { return off_; }
    // How many members were answered.
    uint64_t members() const { return count_; }

  private:
    bool readExactly(unsigned char *dst, uint64_t n, bool &short_);
    Next refuse(const std::string &why);
    Next fail();
    bool checkRestIsZero(Next &out);

    Source &src_;
    uint64_t off_ = 0;
    uint64_t dataLeft_ = 0;  // of the current member, padding included
    uint64_t dataSize_ = 0;  // of the current member, padding excluded
    uint64_t count_ = 0;
    bool ended_ = false;
    Next last_ = Next::End;  // what the archive ended with, once ended_
    std::string why_;
    std::set<std::string> files_;  // names of members that are not directories
    std::set<std::string> dirs_;
};

// The name as GNU tar extracts it (see Entry::name).
std::string NormalizedName(const std::string &stored);

// The data of a gzip file as gzip -d gives it: streams one after the other are one, and zeros
// after the last are ignored. It fails (error() says why) where gzip fails: damaged or cut
// data, or anything else after the last stream.
class GzipSource : public Source {
  public:
    explicit GzipSource(Source &compressed);
    ~GzipSource() override;
    GzipSource(const GzipSource &) = delete;
    GzipSource &operator=(const GzipSource &) = delete;
    int64_t read(unsigned char *dst, uint64_t n) override;
    std::string error() const override { return error_; }
    // Whether the data it gave begins as gzip data does: compressed twice.
    bool compressedTwice() const { return twice_; }

  private:
    bool fill();
    Source &in_;
    void *z_;          // the zlib stream
    bool ok_ = false;  // the stream was set up
    bool twice_ = false;
    uint64_t given_ = 0;  // bytes of data given so far
    unsigned char head_[2] = {};
    bool done_ = false;
    bool inputEnded_ = false;
    unsigned char buf_[64 * 1024];
    std::string error_;
};

}  // namespace tarread
