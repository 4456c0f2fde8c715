#include "metadata/listing_index.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <tavoplatform/file.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tavopkg/info_file.h"
#include "tavopkg/registry_paths.h"
#include "util/raii.h"

namespace TAVOPackageTool {

namespace {

const char kMagic[8] = {'T', 'P', 'K', 'L', 'I', 'D', 'X', '2'};
// The footer: where the table begins, its length, its sum, and the magic again.
const size_t kFooter = 3 * sizeof(uint64_t) + sizeof kMagic;
// Bodies are copied from the old index to the new one this much at a time.
const uint64_t kCopyChunk = uint64_t(1) << 16;
// How much of the mapped index a listing touches before it lets the pages go.
const uint64_t kResident = uint64_t(8) << 20;
// A table row without its name: the name's length, two stats, the body's place, size and sum.
const size_t kMinTableEntry = 4 + 2 * 64 + 3 * 8;
// A file time within this much of the index's writing may share its tick with a change made
// after the stat: such an entry is read from the INFO until a later index shows it older.
const int64_t kMarginSec = 1;
// An index larger than this is not read (nor one that does not fit in memory on i386).
const uint64_t kMaxBytes = uint64_t(1) << 30;

// The live ReadOnlyListingScopes of this thread.
thread_local int t_readOnly = 0;

uint64_t rotl(uint64_t v, int n) { return (v << n) | (v >> (64 - n)); }

// A 64-bit digest of the bytes, four words at a time: a garbled index must not be trusted in
// part, and summing it must cost little beside reading it.
uint64_t digest(const char *p, size_t n) {
    const uint64_t k1 = 0x9E3779B185EBCA87ull, k2 = 0xC2B2AE3D27D4EB4Full;
    uint64_t h[4] = {k1 + k2, k2, 0, 0 - k1};
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        for (int lane = 0; lane < 4; ++lane) {
            uint64_t w;
            memcpy(&w, p + i + size_t(8) * size_t(lane), 8);
            h[lane] = rotl(h[lane] + w * k2, 31) * k1;
        }
    }
    uint64_t out = rotl(h[0], 1) + rotl(h[1], 7) + rotl(h[2], 12) + rotl(h[3], 18) + n;
    for (; i < n; ++i) out = rotl(out ^ (static_cast<unsigned char>(p[i]) * k1), 11) * k2;
    out ^= out >> 33;
    out *= k2;
    out ^= out >> 29;
    return out;
}

ListingIndex::Stamp stampOf(const struct stat &st) {
    ListingIndex::Stamp s;
    s.mode = st.st_mode;
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    s.size = st.st_size;
    s.mtimeSec = st.st_mtim.tv_sec;
    s.mtimeNsec = st.st_mtim.tv_nsec;
    s.ctimeSec = st.st_ctim.tv_sec;
    s.ctimeNsec = st.st_ctim.tv_nsec;
    return s;
}

bool sameStamp(const ListingIndex::Stamp &a, const ListingIndex::Stamp &b) {
    return a.mode == b.mode && a.dev == b.dev && a.ino == b.ino && a.size == b.size &&
           a.mtimeSec == b.mtimeSec && a.mtimeNsec == b.mtimeNsec && a.ctimeSec == b.ctimeSec &&
           a.ctimeNsec == b.ctimeNsec;
}

// Whether the time (sec, nsec) is before (limitSec, limitNsec).
bool before(int64_t sec, int64_t nsec, int64_t limitSec, int64_t limitNsec) {
    return sec < limitSec || (sec == limitSec && nsec < limitNsec);
}

// Whether a file time of s is within the margin of (or after) the time sec, nsec.
bool youngAt(const ListingIndex::Stamp &s, int64_t sec, int64_t nsec) {
    if (s.mode == 0) return false;
    const int64_t limit = sec - kMarginSec;
    return !before(s.mtimeSec, s.mtimeNsec, limit, nsec) ||
           !before(s.ctimeSec, s.ctimeNsec, limit, nsec);
}

// lstat of rel below dir; mode 0 when nothing is there, false when it could not be asked.
bool stampAt(int dir, const char *rel, ListingIndex::Stamp &out) {
    struct stat st;
    out = ListingIndex::Stamp();
    if (fstatat(dir, rel, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        out = stampOf(st);
        return true;
    }
    return errno == ENOENT;
}

class Writer {
  public:
    explicit Writer(std::string &out) : out_(out) {}
    void u32(uint32_t v) { out_.append(reinterpret_cast<const char *>(&v), sizeof v); }
    void u64(uint64_t v) { out_.append(reinterpret_cast<const char *>(&v), sizeof v); }
    void i64(int64_t v) { u64(static_cast<uint64_t>(v)); }
    void text(std::string_view s) {
        u32(static_cast<uint32_t>(s.size()));
        out_.append(s.data(), s.size());
    }
    void stamp(const ListingIndex::Stamp &s) {
        u64(s.mode);
        u64(s.dev);
        u64(s.ino);
        i64(s.size);
        i64(s.mtimeSec);
        i64(s.mtimeNsec);
        i64(s.ctimeSec);
        i64(s.ctimeNsec);
    }

  private:
    std::string &out_;
};

// Reads what Writer wrote; every length is checked against the bytes left.
class Reader {
  public:
    Reader(const char *p, size_t n, size_t at) : p_(p), n_(n), at_(at) {}
    size_t at() const { return at_; }
    bool done() const { return at_ == n_; }
    bool u32(uint32_t &v) { return take(&v, sizeof v); }
    bool u64(uint64_t &v) { return take(&v, sizeof v); }
    bool i64(int64_t &v) {
        uint64_t u;
        if (!u64(u)) return false;
        v = static_cast<int64_t>(u);
        return true;
    }
    bool bytes(size_t len, const char *&at) {
        if (len > n_ - at_) return false;
        at = p_ + at_;
        at_ += len;
        return true;
    }
    bool text(std::string_view &s) {
        uint32_t len;
        const char *at;
        if (!u32(len) || !bytes(len, at)) return false;
        s = std::string_view(at, len);
        return true;
    }
    bool stamp(ListingIndex::Stamp &s) {
        return u64(s.mode) && u64(s.dev) && u64(s.ino) && i64(s.size) && i64(s.mtimeSec) &&
               i64(s.mtimeNsec) && i64(s.ctimeSec) && i64(s.ctimeNsec);
    }

  private:
    bool take(void *v, size_t size) {
        if (size > n_ - at_) return false;
        memcpy(v, p_ + at_, size);
        at_ += size;
        return true;
    }
    const char *p_;
    size_t n_, at_;
};

std::string baseName(const std::string &path) { return path.substr(path.find_last_of('/') + 1); }

// rel of name below the registry directory into buf; false when it does not fit.
bool relPath(char *buf, size_t size, const std::string &name, const char *entry) {
    const int len = snprintf(buf, size, "%s/%s", name.c_str(), entry);
    return len > 0 && static_cast<size_t>(len) < size;
}

}  // namespace

ReadOnlyListingScope::ReadOnlyListingScope() { ++t_readOnly; }
ReadOnlyListingScope::~ReadOnlyListingScope() { --t_readOnly; }

ListingIndex::ListingIndex(int registryFd, const std::string &language, const char *const *keys,
                           size_t count)
    : registry_(registryFd), language_(language) {
    for (size_t i = 0; i < count; ++i) keys_.push_back(keys[i] ? keys[i] : "");
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    nowSec_ = now.tv_sec;
    nowNsec_ = now.tv_nsec;
    if (registry_ < 0) return;

    const std::string name = baseName(PMSRegistryListingIndexPath());
    Util::Fd fd(openat(registry_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    present_ = fd || errno != ENOENT;
    struct stat st;
    // Only root's own regular file, that no one else may write, is believed.
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 ||
        (st.st_mode & 022) != 0 || static_cast<uint64_t>(st.st_size) > kMaxBytes)
        return;
    size_ = static_cast<uint64_t>(st.st_size);
    // Mapped, not read: a copy of it would cost as much as reading the INFO files.
    void *map = size_
                    ? mmap(nullptr, static_cast<size_t>(size_), PROT_READ, MAP_PRIVATE, fd.get(), 0)
                    : MAP_FAILED;
    if (map == MAP_FAILED) {
        size_ = 0;
        return;
    }
    data_ = static_cast<const char *>(map);
    const char *edge = nullptr;
    if (size_ < sizeof kMagic + kFooter || memcmp(data_, kMagic, sizeof kMagic) != 0 ||
        !(edge = bytesAt(size_ - kFooter, kFooter)) ||
        memcmp(edge + 24, kMagic, sizeof kMagic) != 0)
        return;
    uint64_t tableAt, tableLen, sum;
    memcpy(&tableAt, edge, 8);
    memcpy(&tableLen, edge + 8, 8);
    memcpy(&sum, edge + 16, 8);
    if (tableAt < sizeof kMagic || tableAt > size_ - kFooter ||
        tableLen != size_ - kFooter - tableAt)
        return;
    table_ = std::string_view(data_ + tableAt, static_cast<size_t>(tableLen));
    if (sum != digest(table_.data(), table_.size())) return;
    bodiesEnd_ = tableAt;
    if (!parse()) {
        entries_.clear();
        return;
    }
    valid_ = true;
}

ListingIndex::~ListingIndex() {
    abandon();
    if (data_) munmap(const_cast<char *>(data_), static_cast<size_t>(size_));
}

const char *ListingIndex::bytesAt(uint64_t at, uint64_t len) {
    if (!data_ || at > size_ || len > size_ - at) return nullptr;
    // Pages of the file read so far are let go (a later look maps them again): the index may
    // be as large as the records a listing makes of it.
    touched_ += len;
    if (touched_ > kResident) {
        madvise(const_cast<char *>(data_), static_cast<size_t>(size_), MADV_DONTNEED);
        touched_ = len;
    }
    return data_ + at;
}

// The file: the magic; the bodies (target volume and key/value pairs); the table (the
// writing's time, the language, the keys asked, and per package its name, stats, and where
// its body lies with the body's sum); the footer (the table's place, length and sum, and the
// magic). The table is checked whole when the index is read, each body before it is used.
bool ListingIndex::parse() {
    Reader r(table_.data(), table_.size(), 0);
    std::string_view language;
    uint32_t keyCount;
    if (!r.i64(writtenSec_) || !r.i64(writtenNsec_) || !r.text(language) || language != language_ ||
        !r.u32(keyCount) || keyCount != keys_.size())
        return false;
    // The same keys asked in the same order: pairs name their key by its place.
    for (const std::string &key : keys_) {
        std::string_view k;
        if (!r.text(k) || k != key) return false;
    }
    uint32_t count;
    if (!r.u32(count) || count > (table_.size() - r.at()) / kMinTableEntry) return false;
    entries_.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        Entry e;
        std::string_view name;
        if (!r.text(name) || name.empty() || !r.stamp(e.info) || !r.stamp(e.link) || !r.u64(e.at) ||
            !r.u64(e.len) || !r.u64(e.sum) || e.at < sizeof kMagic || e.at > bodiesEnd_ ||
            e.len > bodiesEnd_ - e.at)
            return false;
        e.name = name;
        if (!entries_.emplace(name, e).second) return false;
    }
    return r.done();
}

bool ListingIndex::trusted(const Stamp &s) const { return !youngAt(s, writtenSec_, writtenNsec_); }

void ListingIndex::takeStamps(const std::string &name) {
    char rel[4096];
    pendingName_ = name;
    pendingOk_ = relPath(rel, sizeof rel, name, "INFO") && stampAt(registry_, rel, pendingInfo_) &&
                 S_ISREG(pendingInfo_.mode) && relPath(rel, sizeof rel, name, "target") &&
                 stampAt(registry_, rel, pendingLink_);
}

bool ListingIndex::find(const std::string &name, const char **values, std::string &volume) {
    if (registry_ < 0) return false;
    takeStamps(name);
    if (!pendingOk_ || !valid_) return false;
    const auto it = entries_.find(name);
    if (it == entries_.end()) return false;
    Entry &e = it->second;
    if (!sameStamp(e.info, pendingInfo_) || !sameStamp(e.link, pendingLink_)) return false;
    if (!trusted(e.info) || !trusted(e.link)) {
        // Unchanged, as far as the stats tell, but too young to be sure of.
        ++youngMatches_;
        return false;
    }
    // A body that cannot be read whole, does not match its sum, or does not parse, is
    // garbled: none of it is used, and the index is written anew.
    const char *body = bytesAt(e.at, e.len);
    if (!body || digest(body, static_cast<size_t>(e.len)) != e.sum) {
        garbled_ = true;
        return false;
    }
    Reader r(body, static_cast<size_t>(e.len), 0);
    std::string_view vol;
    uint32_t pairs;
    if (!r.text(vol) || !r.u32(pairs)) {
        garbled_ = true;
        return false;
    }
    for (size_t i = 0; i < keys_.size(); ++i) values[i] = nullptr;
    for (uint32_t j = 0; j < pairs; ++j) {
        uint32_t key = 0, len = 0;
        const char *value = nullptr;
        if (!r.u32(key) || key >= keys_.size() || keys_[key].empty() || values[key] ||
            !r.u32(len) || len == UINT32_MAX || !r.bytes(size_t(len) + 1, value) ||
            value[len] != '\0') {
            garbled_ = true;
            return false;
        }
        values[key] = value;
    }
    if (!r.done()) {
        garbled_ = true;
        return false;
    }
    volume.assign(vol.data(), vol.size());
    if (!e.used) {
        e.used = true;
        ++used_;
        order_.push_back({&e, 0});
    }
    return true;
}

bool ListingIndex::begin() {
    if (out_) return true;
    if (outFailed_ || registry_ < 0 || geteuid() != 0 || t_readOnly > 0) return false;
    outFailed_ = true;  // until it is open
    // Written only to the registry this listing read.
    const std::string path = PMSRegistryListingIndexPath();
    struct stat here, read;
    const size_t slash = path.find_last_of('/');
    if (stat(path.substr(0, slash ? slash : 1).c_str(), &here) != 0 ||
        fstat(registry_, &read) != 0 || here.st_dev != read.st_dev || here.st_ino != read.st_ino)
        return false;
    // Not written through a link or into anything else that stands at its path.
    struct stat old;
    const std::string name = baseName(path);
    if (fstatat(registry_, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(old.st_mode) &&
        unlinkat(registry_, name.c_str(), 0) != 0)
        return false;
    out_ = TLIBCFileAtomicOpen(path.c_str(), 0644);
    if (!out_) return false;
    outFailed_ = false;
    outAt_ = 0;
    return append(kMagic, sizeof kMagic);
}

bool ListingIndex::append(const char *data, size_t size) {
    if (!out_) return false;
    if (TLIBCFileAtomicWrite(out_, data, size) != 0) {
        abandon();
        outFailed_ = true;
        return false;
    }
    outAt_ += size;
    return true;
}

// The new index is not written: its temporary file goes.
void ListingIndex::abandon() {
    if (out_) TLIBCFileAtomicAbort(out_);
    out_ = nullptr;
}

void ListingIndex::record(const std::string &name, const char *const *values,
                          const std::string &volume) {
    if (registry_ < 0 || !pendingOk_ || pendingName_ != name) return;
    pendingOk_ = false;
    // A file time ahead of this listing would keep the entry untrusted for as long: it is read
    // from the INFO each time instead of rewriting the index each time.
    if (!before(pendingInfo_.mtimeSec, pendingInfo_.mtimeNsec, nowSec_, nowNsec_) ||
        !before(pendingInfo_.ctimeSec, pendingInfo_.ctimeNsec, nowSec_, nowNsec_))
        return;
    if (!begin()) return;
    scratch_.clear();
    Writer w(scratch_);
    w.text(volume);
    uint32_t pairs = 0;
    for (size_t i = 0; i < keys_.size(); ++i)
        if (values[i]) ++pairs;
    w.u32(pairs);
    for (size_t i = 0; i < keys_.size(); ++i) {
        if (!values[i]) continue;
        w.u32(static_cast<uint32_t>(i));
        w.text(values[i]);
        scratch_ += '\0';
    }
    Fresh f;
    f.name = name;
    f.info = pendingInfo_;
    f.link = pendingLink_;
    f.at = outAt_;
    f.len = scratch_.size();
    f.sum = digest(scratch_.data(), scratch_.size());
    if (!append(scratch_.data(), scratch_.size())) return;
    if (!youngAt(f.info, nowSec_, nowNsec_) && !youngAt(f.link, nowSec_, nowNsec_)) ++freshOld_;
    order_.push_back({nullptr, fresh_.size()});
    fresh_.push_back(std::move(f));
}

void ListingIndex::finish() {
    if (registry_ < 0 || geteuid() != 0 || t_readOnly > 0) return;
    // Written when that helps a later listing: a package that changed or is new and that a new
    // index would trust, a package gone, a bad index. A young entry alone would be as untrusted
    // in a new index as in the old one.
    const bool stale = freshOld_ > 0 || garbled_ ||
                       (present_ && (!valid_ || used_ + youngMatches_ != entries_.size()));
    if (!stale || !begin()) {
        abandon();
        return;
    }
    // The bodies of the entries this listing used, from the old index to the new one, after the
    // fresh ones and in the order this listing used them: the next listing goes the same way.
    for (const Order &o : order_) {
        if (!o.old) continue;
        Entry &e = *o.old;
        const uint64_t at = outAt_;
        for (uint64_t done = 0; done < e.len;) {
            const uint64_t n = std::min<uint64_t>(kCopyChunk, e.len - done);
            const char *from = bytesAt(e.at + done, n);
            if (!from || !append(from, static_cast<size_t>(n))) {
                abandon();
                return;
            }
            done += n;
        }
        e.at = at;
    }

    std::string table;
    Writer w(table);
    w.i64(nowSec_);
    w.i64(nowNsec_);
    w.text(language_);
    w.u32(static_cast<uint32_t>(keys_.size()));
    for (const std::string &key : keys_) w.text(key);
    w.u32(static_cast<uint32_t>(used_ + fresh_.size()));
    auto row = [&](std::string_view name, const Stamp &info, const Stamp &link, uint64_t at,
                   uint64_t len, uint64_t sum) {
        w.text(name);
        w.stamp(info);
        w.stamp(link);
        w.u64(at);
        w.u64(len);
        w.u64(sum);
    };
    for (const Order &o : order_) {
        if (o.old) {
            row(o.old->name, o.old->info, o.old->link, o.old->at, o.old->len, o.old->sum);
        } else {
            const Fresh &f = fresh_[o.fresh];
            row(f.name, f.info, f.link, f.at, f.len, f.sum);
        }
    }

    const uint64_t tableAt = outAt_;
    std::string footer;
    Writer fw(footer);
    fw.u64(tableAt);
    fw.u64(table.size());
    fw.u64(digest(table.data(), table.size()));
    footer.append(kMagic, sizeof kMagic);
    if (!append(table.data(), table.size()) || !append(footer.data(), footer.size())) return;
    // A failure leaves the old index, which the stats still check entry by entry.
    TLIBC_ATOMIC_FILE *out = out_;
    out_ = nullptr;
    TLIBCFileAtomicCommit(out);
}

}  // namespace TAVOPackageTool
