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
#include <exception>
#include <thread>

#include "tavopkg/info_file.h"
#include "tavopkg/package_listing.h"
#include "tavopkg/registry_paths.h"
#include "util/cores.h"
#include "util/raii.h"

namespace TAVOPackageTool {

namespace {

const char kMagic[8] = {'T', 'P', 'K', 'L', 'I', 'D', 'X', '3'};
// The footer: where the table begins, its length, its sum, and the magic again.
const size_t kFooter = 3 * sizeof(uint64_t) + sizeof kMagic;
// Bodies are copied from the old index to the new one this much at a time.
const uint64_t kCopyChunk = uint64_t(1) << 16;
// The new index goes out in writes of this size, its table made in pieces of this size.
const size_t kWriteChunk = size_t(1) << 18;
const size_t kTablePiece = size_t(1) << 16;
// Below this many packages the stats are taken one after another; above, by up to eight
// threads (more gained nothing on a machine of fifteen cores), a piece of this many at a time.
const size_t kParallelFrom = 256;
const unsigned kMaxThreads = 8;
const size_t kStampPiece = 32;
// A table row without its texts: the name's length, two stats, the body's place, size and sum,
// the target's answer, its directory and its path's length.
const size_t kMinTableEntry = 4 + 2 * 64 + 3 * 8 + 3 * 4;
// A file time within this much of the index's writing may share its tick with a change made
// after the stat: such an entry is read from the INFO until a later index shows it older.
const int64_t kMarginSec = 1;
// A target whose answer no directory vouches for (there is no target link).
const uint32_t kNoParent = UINT32_MAX;
// An index larger than this is not read (nor one that does not fit in memory on i386).
const uint64_t kMaxBytes = uint64_t(1) << 30;

// The live ReadOnlyListingScopes of this thread.
thread_local int t_readOnly = 0;

uint64_t rotl(uint64_t v, int n) { return (v << n) | (v >> (64 - n)); }

// A 64-bit digest of bytes, four words at a time: a garbled index must not be trusted in
// part, and summing it must cost little beside reading it. Fed in pieces or whole, the same.
class Digest {
  public:
    void update(const char *p, size_t n) {
        n_ += n;
        if (carried_) {
            const size_t take = std::min(sizeof carry_ - carried_, n);
            memcpy(carry_ + carried_, p, take);
            carried_ += take;
            p += take;
            n -= take;
            if (carried_ < sizeof carry_) return;
            block(carry_);
            carried_ = 0;
        }
        for (; n >= sizeof carry_; p += sizeof carry_, n -= sizeof carry_) block(p);
        memcpy(carry_, p, n);
        carried_ = n;
    }
    uint64_t final() const {
        uint64_t out = rotl(h_[0], 1) + rotl(h_[1], 7) + rotl(h_[2], 12) + rotl(h_[3], 18) + n_;
        for (size_t i = 0; i < carried_; ++i)
            out = rotl(out ^ (static_cast<unsigned char>(carry_[i]) * k1), 11) * k2;
        out ^= out >> 33;
        out *= k2;
        out ^= out >> 29;
        return out;
    }

  private:
    static constexpr uint64_t k1 = 0x9E3779B185EBCA87ull, k2 = 0xC2B2AE3D27D4EB4Full;
    void block(const char *p) {
        for (int lane = 0; lane < 4; ++lane) {
            uint64_t w;
            memcpy(&w, p + size_t(8) * size_t(lane), 8);
            h_[lane] = rotl(h_[lane] + w * k2, 31) * k1;
        }
    }
    uint64_t h_[4] = {k1 + k2, k2, 0, 0 - k1};
    uint64_t n_ = 0;
    char carry_[32];
    size_t carried_ = 0;
};

uint64_t digest(const char *p, size_t n) {
    Digest d;
    d.update(p, n);
    return d.final();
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
bool relPath(char *buf, size_t size, std::string_view name, const char *entry) {
    const size_t len = strlen(entry);
    if (name.size() + 1 + len >= size) return false;
    memcpy(buf, name.data(), name.size());
    buf[name.size()] = '/';
    memcpy(buf + name.size() + 1, entry, len + 1);
    return true;
}

}  // namespace

ReadOnlyListingScope::ReadOnlyListingScope() { ++t_readOnly; }
ReadOnlyListingScope::~ReadOnlyListingScope() { --t_readOnly; }

ListingIndex::ListingIndex(int registryFd, const std::string &language, const char *const *keys,
                           const bool *tail, size_t count)
    : registry_(registryFd), language_(language) {
    for (size_t i = 0; i < count; ++i) {
        keys_.push_back(keys[i] ? keys[i] : "");
        tail_.push_back(tail[i]);
    }
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    nowSec_ = now.tv_sec;
    nowNsec_ = now.tv_nsec;
    // A body's keys are read into fixed room, each named by one byte.
    if (keys_.size() > sizeof Body().refs / sizeof Body().refs[0]) registry_ = -1;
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
    // Mapped, not read: a listing reads only the bodies of the packages it lists.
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
        byName_.clear();
        return;
    }
    valid_ = true;
    // The directories that hold targets, before any target in them is looked at.
    for (Parent &p : parents_) p.now = parentNow(p.path);
}

ListingIndex::~ListingIndex() {
    // The helpers read the mapped index.
    aheadStamping_.stop();
    abandon();
    if (data_) munmap(const_cast<char *>(data_), static_cast<size_t>(size_));
}

const char *ListingIndex::bytesAt(uint64_t at, uint64_t len) {
    if (!data_ || at > size_ || len > size_ - at) return nullptr;
    return data_ + at;
}

// The file: the magic; the bodies (target volume, enabled marker, the short listing's fields,
// the key/value pairs, and where the keys by reference lie in the INFO); the table (the
// writing's time, the language, the keys asked, and per package its name, stats, and where its
// body lies with the body's sum); the footer (the table's place, length and sum, and the magic).
// The table is checked whole when the index is read, each body before it is used.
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
    // The directories that hold targets, with their stats when the index was written.
    uint32_t parents;
    if (!r.u32(parents) || parents > (table_.size() - r.at()) / (4 + 64)) return false;
    parents_.resize(parents);
    for (Parent &p : parents_)
        if (!r.text(p.path) || p.path.empty() || !r.stamp(p.stamp)) return false;
    uint32_t count;
    if (!r.u32(count) || count > (table_.size() - r.at()) / kMinTableEntry) return false;
    entries_.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        Entry &e = entries_.emplace_back();
        std::string_view name;
        if (!r.text(name) || name.empty() || !r.stamp(e.info) || !r.stamp(e.dir) || !r.u64(e.at) ||
            !r.u64(e.len) || !r.u64(e.sum) || e.at < sizeof kMagic || e.at > bodiesEnd_ ||
            e.len > bodiesEnd_ - e.at || !r.u32(e.target) || e.target > 2 || !r.u32(e.parent) ||
            (e.parent != kNoParent && e.parent >= parents) || !r.text(e.targetPath))
            return false;
        e.name = name;
    }
    return r.done();
}

bool ListingIndex::trusted(const Stamp &s) const { return !youngAt(s, writtenSec_, writtenNsec_); }

bool ListingIndex::takeStamps(int dir, std::string_view name, Stamp &info, Stamp &dirStamp) {
    char rel[4096];
    if (name.size() + sizeof "/INFO" > sizeof rel) return false;
    memcpy(rel, name.data(), name.size());
    memcpy(rel + name.size(), "/INFO", sizeof "/INFO");
    if (!stampAt(dir, rel, info) || !S_ISREG(info.mode)) return false;
    rel[name.size()] = '\0';
    return stampAt(dir, rel, dirStamp) && S_ISDIR(dirStamp.mode);
}

bool ListingIndex::named(size_t at, const std::string &name) const {
    if (!names_ || at >= names_->size()) return false;
    const std::string &n = (*names_)[at];
    return &n == &name || n == name;
}

void ListingIndex::Stamping::run(const std::function<void(size_t, int)> &one, size_t count) {
    thrown_ = nullptr;
    // A stat is a path walk in the kernel, and most of a warm listing: several go at once, each
    // thread with a descriptor of the registry of its own (threads that share one contend for
    // its reference count at every call). The work goes in small pieces to whichever is free.
    work_ = one;
    count_ = count;
    next_.store(0);
    const unsigned threads = count < kParallelFrom ? 1 : std::min(kMaxThreads, Util::UsableCores());
    for (unsigned t = 1; t < threads; ++t) {
        try {
            helpers_.emplace_back([this] {
                // What a helper throws is thrown again by finish(): a thread must not end the
                // process.
                try {
                    share(true);
                } catch (...) {
                    keep(std::current_exception());
                }
            });
        } catch (...) {
            break;  // the ones there are, and the caller, share the work
        }
    }
}

void ListingIndex::Stamping::share(bool ownFd) {
    Util::Fd own(ownFd ? openat(registry_, ".", O_PATH | O_DIRECTORY | O_CLOEXEC) : -1);
    const int dir = own ? own.get() : registry_;
    for (;;) {
        const size_t first = next_.fetch_add(kStampPiece);
        if (first >= count_) return;
        const size_t end = std::min(count_, first + kStampPiece);
        for (size_t i = first; i < end; ++i) work_(i, dir);
    }
}

void ListingIndex::Stamping::keep(std::exception_ptr e) {
    const std::lock_guard<std::mutex> lock(thrownMutex_);
    if (!thrown_) thrown_ = std::move(e);
    next_.store(count_);  // the others stop too
}

void ListingIndex::Stamping::finish() {
    try {
        if (work_) share(false);
    } catch (...) {
        keep(std::current_exception());
    }
    stop();
    if (thrown_) std::rethrow_exception(thrown_);
}

void ListingIndex::Stamping::stop() {
    next_.store(count_);
    for (std::thread &h : helpers_) h.join();
    helpers_.clear();
    work_ = nullptr;
}

void ListingIndex::stampAhead(bool answers) {
    if (registry_ < 0 || !valid_ || entries_.empty()) return;
    // The packages the index holds are stamped while the registry is read: most of them are
    // the listing's.
    ahead_.resize(entries_.size());
    if (answers) {
        answers_.assign(entries_.size(), None);
        listed_.resize(entries_.size());
    }
    aheadStamping_.run(
        [this, answers](size_t r, int dir) {
            AheadStamp &a = ahead_[r];
            a.ok = takeStamps(dir, entries_[r].name, a.info, a.dir);
            if (answers && a.ok) answerAhead(r, a, dir);
        },
        entries_.size());
}

void ListingIndex::answerAhead(size_t r, const AheadStamp &a, int dir) {
    Entry &e = entries_[r];
    Body body;
    if (!sameStamp(e.info, a.info) || !sameStamp(e.dir, a.dir)) {
        answers_[r] = Changed;
    } else if (!trusted(e.info) || !trusted(e.dir)) {
        answers_[r] = Young;
    } else if (!readBody(e, body, false)) {
        answers_[r] = Garbled;
    } else {
        PackageListing &out = listed_[r];
        out.name.assign(e.name.data(), e.name.size());
        out.version.assign(body.version.data(), body.version.size());
        out.displayname.assign(body.displayname.data(), body.displayname.size());
        out.targetVolume.assign(body.volume.data(), body.volume.size());
        out.enabled = body.enabled == 2 ? enabledNow(e.name, dir) : body.enabled == 1;
        out.hasTarget = targetOf(e, e.name, dir);
        answers_[r] = Found;
    }
}

bool ListingIndex::takeAnswer(size_t r, PackageListing &out) {
    const Answer a = answers_[r];
    if (a == Young) ++youngMatches_;
    if (a == Garbled) garbled_ = true;
    if (a != Found) return false;
    out = std::move(listed_[r]);
    use(entries_[r]);
    return true;
}

void ListingIndex::findListings(const std::vector<std::string> &names,
                                std::vector<PackageListing> &out, size_t first,
                                std::vector<char> &loaded) {
    const size_t n = names.size();
    // Most often the registry is read in the order the index was written: the answers are then
    // already where the listing wants them.
    bool inPlace = names_ == &names && first == out.size() && n == answers_.size();
    for (size_t i = 0; inPlace && i < n; ++i) inPlace = entryAt_[i] == i;
    if (inPlace) {
        out.insert(out.end(), std::make_move_iterator(listed_.begin()),
                   std::make_move_iterator(listed_.end()));
        for (size_t i = 0; i < n; ++i) {
            const Answer a = answers_[i];
            if (a == Young) ++youngMatches_;
            if (a == Garbled) garbled_ = true;
            loaded[i] = a == Found;
            if (a == Found) use(entries_[i]);
        }
        return;
    }
    if (out.size() < first + n) out.resize(first + n);
    for (size_t i = 0; i < n; ++i) loaded[i] = findListing(i, names[i], out[first + i]);
}

void ListingIndex::stampAll(const std::vector<std::string> &names) {
    if (registry_ < 0) return;
    aheadStamping_.finish();
    // The names outlive the listing's lookups and records.
    names_ = &names;
    entryAt_.assign(names.size(), kNoEntry);
    size_t held = 0;
    for (size_t i = 0; i < names.size() && !ahead_.empty(); ++i)
        if ((entryAt_[i] = entryNamed(names[i])) != kNoEntry) ++held;
    // Those the index does not hold (all of them when there is none) are stamped by whoever
    // reads their INFO (stampFor), just before it reads it.
    if (held < names.size()) stamps_.resize(names.size());
    order_.reserve(names.size());
    fresh_.reserve(names.size() - held);
}

void ListingIndex::stampFor(size_t at, const std::string &name, int dir) {
    if (registry_ < 0 || at >= stamps_.size() || entryAt_[at] != kNoEntry || !named(at, name) ||
        stamps_[at].taken)
        return;
    Stamped &s = stamps_[at];
    s.ok = takeStamps(dir >= 0 ? dir : registry_, name, s.info, s.dir);
    s.taken = true;
}

size_t ListingIndex::entryNamed(const std::string &name) {
    // The rows are in the order of the listing that wrote them, which this one most likely
    // follows: the next row is asked first, and the rows are hashed only when it is not it.
    if (cursor_ < entries_.size() && entries_[cursor_].name == name) return cursor_++;
    if (byName_.empty())
        for (size_t r = 0; r < entries_.size(); ++r) byName_.emplace(entries_[r].name, r);
    const auto it = byName_.find(name);
    if (it == byName_.end()) return kNoEntry;
    cursor_ = it->second + 1;
    return it->second;
}

const ListingIndex::Stamped &ListingIndex::stamped(size_t at, const std::string &name) {
    if (named(at, name)) {
        if (entryAt_[at] != kNoEntry) return ahead_[entryAt_[at]];
        if (!stamps_[at].taken) stampFor(at, name, registry_);
        return stamps_[at];
    }
    single_ = Stamped();
    single_.ok = takeStamps(registry_, name, single_.info, single_.dir);
    single_.taken = true;
    return single_;
}

std::string_view ListingParentOf(const std::string &targetPath) {
    const size_t slash = targetPath.find_last_of('/');
    return slash == 0 || slash == std::string::npos ? std::string_view("/")
                                                    : std::string_view(targetPath).substr(0, slash);
}

namespace {

// An absolute path without "." or ".." components, doubled or trailing slashes: its parent
// directory and last name are what the text says.
bool plainPath(const std::string &p) {
    if (p.size() < 2 || p[0] != '/' || p.back() == '/' || p.find("//") != std::string::npos)
        return false;
    return (p + "/").find("/./") == std::string::npos &&
           (p + "/").find("/../") == std::string::npos;
}

// What an lstat of path says of a target there: 1 a directory, 0 nothing, 2 anything else.
int targetAt(const std::string &path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return errno == ENOENT ? 0 : 2;
    return S_ISDIR(st.st_mode) ? 1 : 2;
}

}  // namespace

ListingIndex::Stamp ListingIndex::parentNow(std::string_view path) {
    // Most targets lie in one or two directories, asked by every reading thread: those taken
    // first are looked up without the lock (a slot is filled before it is counted, and never
    // changed after).
    const size_t known = quickCount_.load(std::memory_order_acquire);
    for (size_t i = 0; i < known; ++i)
        if (quick_[i].path == path) return quick_[i].stamp;
    const std::lock_guard<std::mutex> lock(parentsMutex_);
    const std::string key(path);
    const auto it = parentsNow_.find(key);
    if (it != parentsNow_.end()) return it->second;
    struct stat st;
    Stamp stamp;
    if (stat(key.c_str(), &st) == 0) stamp = stampOf(st);
    parentsNow_.emplace(key, stamp);
    const size_t count = quickCount_.load(std::memory_order_relaxed);
    if (count < kQuickParents) {
        quick_[count].path = key;
        quick_[count].stamp = stamp;
        quickCount_.store(count + 1, std::memory_order_release);
    }
    return stamp;
}

ListingState ListingIndex::stateNow(const std::string &name, int dir) {
    ListingState s;
    char rel[4096];
    struct stat st;
    if (registry_ < 0) return s;
    const int registry = dir >= 0 ? dir : registry_;
    if (relPath(rel, sizeof rel, name, "enabled")) {
        if (fstatat(registry, rel, &st, AT_SYMLINK_NOFOLLOW) != 0)
            s.enabled = errno == ENOENT ? 0 : 2;
        else if (S_ISREG(st.st_mode))
            s.enabled = 1;
    }
    if (!relPath(rel, sizeof rel, name, "target")) return s;
    char link[4096];
    const ssize_t n = readlinkat(registry, rel, link, sizeof link - 1);
    if (n < 0) {
        // No target at all: the package directory's stat vouches for that.
        if (errno == ENOENT) s.target = 0;
        return s;
    }
    s.targetPath.assign(link, static_cast<size_t>(n));
    if (!plainPath(s.targetPath)) return s;
    // The directory first, then what is in it: a change in between shows in its stat.
    s.parentStamp = parentNow(ListingParentOf(s.targetPath));
    if (s.parentStamp.mode == 0) return s;
    s.target = targetAt(s.targetPath);
    return s;
}

bool ListingIndex::enabledOf(const std::string &name, const ListingState &state) const {
    if (state.enabled != 2) return state.enabled == 1;
    return enabledNow(name);
}

bool ListingIndex::hasTargetOf(std::string_view name, const ListingState &state, int dir) const {
    if (state.target != 2) return state.target == 1;
    char rel[4096];
    struct stat st;
    return registry_ >= 0 && relPath(rel, sizeof rel, name, "target") &&
           fstatat(dir >= 0 ? dir : registry_, rel, &st, 0) == 0 && S_ISDIR(st.st_mode);
}

bool ListingIndex::targetOf(Entry &e, std::string_view name, int dir) {
    ListingState s;
    s.target = static_cast<int>(e.target);
    if (e.target == 2 || e.parent == kNoParent) return hasTargetOf(name, s, dir);
    const Parent &p = parents_[e.parent];
    const Stamp now = p.now;
    if (now.mode != 0 && sameStamp(now, p.stamp) && trusted(p.stamp))
        return hasTargetOf(name, s, dir);
    // Something in that directory changed: this package's target is looked at again, and the
    // new index keeps what it showed.
    s.target = now.mode ? targetAt(std::string(e.targetPath)) : 2;
    e.reasked = true;
    e.target = static_cast<uint32_t>(s.target);
    if (!youngAt(now, nowSec_, nowNsec_)) reasked_ = true;
    return hasTargetOf(name, s, dir);
}

bool ListingIndex::enabledNow(std::string_view name, int dir) const {
    if (registry_ < 0) return false;
    char rel[4096];
    struct stat st;
    return relPath(rel, sizeof rel, name, "enabled") &&
           fstatat(dir >= 0 ? dir : registry_, rel, &st, 0) == 0;
}

bool ListingIndex::readBody(const Entry &e, Body &body, bool refs) {
    // A body that cannot be read whole, does not match its sum, or does not parse, is
    // garbled: none of it is used, and the index is written anew.
    const char *at = bytesAt(e.at, e.len);
    if (!at || digest(at, static_cast<size_t>(e.len)) != e.sum) return false;
    Reader r(at, static_cast<size_t>(e.len), 0);
    uint32_t enabled, count;
    if (!r.text(body.volume) || !r.u32(enabled) || enabled > 2 || !r.text(body.version) ||
        !r.text(body.displayname) || !r.u32(count) || count > keys_.size())
        return false;
    body.enabled = static_cast<int>(enabled);
    body.refCount = count;
    // A short listing needs no value: the places are only counted.
    const char *rest = nullptr;
    if (!refs) return r.bytes(size_t(count) * 9, rest) && r.done();
    uint64_t seen = 0;
    for (uint32_t j = 0; j < count; ++j) {
        Body::Ref &ref = body.refs[j];
        const char *key = nullptr;
        if (!r.bytes(1, key)) return false;
        ref.key = static_cast<unsigned char>(*key);
        if (ref.key >= keys_.size() || keys_[ref.key].empty() || (seen >> ref.key & 1) ||
            !r.u32(ref.at) || !r.u32(ref.len) || uint64_t(ref.at) + ref.len >= UINT32_MAX)
            return false;
        seen |= uint64_t(1) << ref.key;
    }
    return r.done();
}

void ListingIndex::use(Entry &e) {
    if (e.used) return;
    e.used = true;
    ++used_;
    order_.push_back({&e, 0});
}

ListingIndex::Entry *ListingIndex::lookUp(size_t at, const std::string &name, Body &body,
                                          bool refs) {
    if (registry_ < 0 || !valid_) return nullptr;
    const size_t r = named(at, name) ? entryAt_[at] : entryNamed(name);
    if (r == kNoEntry) return nullptr;
    const Stamped &s = stamped(at, name);
    if (!s.ok) return nullptr;
    Entry *found = &entries_[r];
    Entry &e = *found;
    if (!sameStamp(e.info, s.info) || !sameStamp(e.dir, s.dir)) return nullptr;
    if (!trusted(e.info) || !trusted(e.dir)) {
        // Unchanged, as far as the stats tell, but too young to be sure of.
        ++youngMatches_;
        return nullptr;
    }
    if (!readBody(e, body, refs)) {
        garbled_ = true;
        return nullptr;
    }
    return &e;
}

// The values of the INFO whose stat was info, read from where the index says they lie (the
// icons only with icons) into values.
bool ListingIndex::readRefs(const std::string &name, const Stamp &info, const Body &body,
                            const char **values, bool icons) {
    for (size_t i = 0; i < keys_.size(); ++i) values[i] = nullptr;
    uint64_t lo = UINT64_MAX, hi = 0;
    for (uint32_t j = 0; j < body.refCount; ++j) {
        const Body::Ref &ref = body.refs[j];
        if (!icons && tail_[ref.key]) continue;
        lo = std::min<uint64_t>(lo, ref.at);
        hi = std::max<uint64_t>(hi, uint64_t(ref.at) + ref.len);
    }
    if (hi == 0) return true;
    char rel[4096];
    if (!relPath(rel, sizeof rel, name, "INFO")) return false;
    Util::Fd fd(openat(registry_, rel, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    // The file that was stat'ed, unchanged since: else the INFO is read as a whole.
    if (!fd || fstat(fd.get(), &st) != 0 || !sameStamp(stampOf(st), info) ||
        hi > static_cast<uint64_t>(st.st_size))
        return false;
    // The values lie together (the icons last): one read of the stretch that holds them.
    const size_t span = static_cast<size_t>(hi - lo);
    read_.resize(span + 1);
    for (size_t done = 0; done < span;) {
        const ssize_t n = pread(fd.get(), &read_[done], span - done, static_cast<off_t>(lo + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    // Each value ends where the reading ended it (on its closing quote or its line's end), so
    // no value holds another's end.
    for (uint32_t j = 0; j < body.refCount; ++j) {
        const Body::Ref &ref = body.refs[j];
        if (!icons && tail_[ref.key]) continue;
        char *value = &read_[static_cast<size_t>(ref.at - lo)];
        if (memchr(value, '\0', ref.len)) return false;
        value[ref.len] = '\0';
        values[ref.key] = value;
    }
    return true;
}

bool ListingIndex::find(size_t at, const std::string &name, const char **values,
                        std::string &volume, bool icons) {
    Body body;
    Entry *e = lookUp(at, name, body, true);
    if (!e) return false;
    if (!readRefs(name, e->info, body, values, icons)) return false;
    volume.assign(body.volume.data(), body.volume.size());
    use(*e);
    return true;
}

bool ListingIndex::findListing(size_t at, const std::string &name, PackageListing &out) {
    // What stampAhead's threads found of the row, taken as it is.
    const size_t r = named(at, name) ? entryAt_[at] : kNoEntry;
    if (r != kNoEntry && r < answers_.size() && answers_[r] != None) return takeAnswer(r, out);
    Body body;
    Entry *e = lookUp(at, name, body, false);
    if (!e) return false;
    out.name = name;
    out.version.assign(body.version.data(), body.version.size());
    out.displayname.assign(body.displayname.data(), body.displayname.size());
    out.targetVolume.assign(body.volume.data(), body.volume.size());
    out.enabled = body.enabled == 2 ? enabledNow(name) : body.enabled == 1;
    out.hasTarget = targetOf(*e, name, -1);
    use(*e);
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
    pending_.clear();
    pending_.reserve(kWriteChunk);
    return append(kMagic, sizeof kMagic);
}

bool ListingIndex::append(const char *data, size_t size) {
    if (!out_) return false;
    pending_.append(data, size);
    outAt_ += size;
    return pending_.size() < kWriteChunk || flush();
}

bool ListingIndex::flush() {
    if (!out_) return false;
    if (!pending_.empty() && TLIBCFileAtomicWrite(out_, pending_.data(), pending_.size()) != 0) {
        abandon();
        outFailed_ = true;
        return false;
    }
    pending_.clear();
    return true;
}

// The new index is not written: its temporary file goes.
void ListingIndex::abandon() {
    if (out_) TLIBCFileAtomicAbort(out_);
    out_ = nullptr;
    pending_.clear();
}

bool PMSMakeListingDraft(const char *const *values, size_t count, const char *block, size_t size,
                         ListingDraft &draft) {
    draft.refs.clear();
    // Every value is kept as where it lies in the INFO: the index stays small, and a value
    // that does not lie in the file's bytes (the reader decides) keeps the package out of it.
    for (size_t i = 0; i < count; ++i) {
        if (!values[i]) continue;
        const size_t len = strlen(values[i]);
        if (!block || values[i] < block || values[i] + len > block + size ||
            static_cast<uint64_t>(values[i] - block) + len >= UINT32_MAX || i > UINT8_MAX)
            return false;
        draft.refs.push_back({static_cast<uint32_t>(i), static_cast<uint32_t>(values[i] - block),
                              static_cast<uint32_t>(len)});
    }
    draft.ok = true;
    return true;
}

void ListingIndex::draftBody(ListingDraft &draft) const {
    draft.body.clear();
    if (!draft.ok) return;
    // The enabled marker as an entry of the directory: a file or nothing is what the directory's
    // stat vouches for; anything else is asked each time.
    Writer w(draft.body);
    w.text(draft.volume);
    w.u32(static_cast<uint32_t>(draft.state.enabled));
    w.text(draft.version);
    w.text(draft.displayname);
    w.u32(static_cast<uint32_t>(draft.refs.size()));
    for (const ListingDraft::Ref &ref : draft.refs) {
        if (ref.key >= keys_.size()) {
            draft.body.clear();
            return;
        }
        draft.body += static_cast<char>(ref.key);
        w.u32(ref.at);
        w.u32(ref.len);
    }
    draft.sum = digest(draft.body.data(), draft.body.size());
    // What went into the body is not kept twice while the listing lasts.
    std::vector<ListingDraft::Ref>().swap(draft.refs);
    std::string().swap(draft.volume);
    std::string().swap(draft.version);
    std::string().swap(draft.displayname);
}

void ListingIndex::record(size_t at, const std::string &name, ListingDraft &draft) {
    if (registry_ < 0 || !draft.ok) return;
    const Stamped &s = stamped(at, name);
    if (!s.ok) return;
    // A file time ahead of this listing would keep the entry untrusted for as long: it is read
    // from the INFO each time instead of rewriting the index each time.
    for (const Stamp *t : {&s.info, &s.dir})
        if (!before(t->mtimeSec, t->mtimeNsec, nowSec_, nowNsec_) ||
            !before(t->ctimeSec, t->ctimeNsec, nowSec_, nowNsec_))
            return;
    if (draft.body.empty()) return;
    if (!begin()) return;
    Fresh f;
    f.name = name;
    f.info = s.info;
    f.dir = s.dir;
    f.at = outAt_;
    f.len = draft.body.size();
    f.sum = draft.sum;
    f.state = std::move(draft.state);
    const bool appended = append(draft.body.data(), draft.body.size());
    // The draft is done with: the listing does not hold every body twice.
    std::string().swap(draft.body);
    if (!appended) return;
    if (!youngAt(f.info, nowSec_, nowNsec_) && !youngAt(f.dir, nowSec_, nowNsec_)) ++freshOld_;
    order_.push_back({nullptr, fresh_.size()});
    fresh_.push_back(std::move(f));
}

void ListingIndex::finish() {
    if (registry_ < 0 || geteuid() != 0 || t_readOnly > 0) return;
    // Written when that helps a later listing: a package that changed or is new and that a new
    // index would trust, a package gone, a bad index. A young entry alone would be as untrusted
    // in a new index as in the old one.
    const bool stale = freshOld_ > 0 || garbled_ || reasked_ ||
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
        const char *from = bytesAt(e.at, e.len);
        const uint64_t at = outAt_;
        if (!from || !append(from, static_cast<size_t>(e.len))) {
            abandon();
            return;
        }
        e.at = at;
    }

    std::string table;
    table.reserve(kTablePiece + 4096);
    Writer w(table);
    w.i64(nowSec_);
    w.i64(nowNsec_);
    w.text(language_);
    w.u32(static_cast<uint32_t>(keys_.size()));
    for (const std::string &key : keys_) w.text(key);

    // Each entry's target answer with the directory (and its stat) that vouches for it: one
    // row a directory and stat.
    struct Target {
        uint32_t answer, parent;
        std::string_view path;
    };
    std::vector<Target> targets;
    std::vector<std::pair<std::string_view, const Stamp *>> parents;
    std::unordered_map<std::string, uint32_t> parentAt;
    std::string_view lastPath;
    const Stamp *lastStamp = nullptr;
    uint32_t lastAt = kNoParent;
    auto parentOf = [&](std::string_view path, const Stamp &stamp) -> uint32_t {
        // Most targets lie in one directory: the one before is asked first.
        if (lastStamp && path == lastPath && sameStamp(stamp, *lastStamp)) return lastAt;
        lastPath = path;
        lastStamp = &stamp;
        std::string key(path);
        key.append(reinterpret_cast<const char *>(&stamp), sizeof stamp);
        const auto it = parentAt.emplace(key, static_cast<uint32_t>(parents.size()));
        if (it.second) parents.emplace_back(path, &stamp);
        lastAt = it.first->second;
        return lastAt;
    };
    for (const Order &o : order_) {
        Target t{2, kNoParent, {}};
        if (o.old && o.old->reasked) {
            const Parent &p = parents_[o.old->parent];
            t = {o.old->target, parentOf(p.path, p.now), o.old->targetPath};
        } else if (o.old) {
            t = {o.old->target,
                 o.old->parent == kNoParent
                     ? kNoParent
                     : parentOf(parents_[o.old->parent].path, parents_[o.old->parent].stamp),
                 o.old->targetPath};
        } else {
            const ListingState &st = fresh_[o.fresh].state;
            t.answer = static_cast<uint32_t>(st.target);
            t.path = st.targetPath;
            if (st.target != 2 && !st.targetPath.empty())
                t.parent = parentOf(ListingParentOf(st.targetPath), st.parentStamp);
            // An answer without its directory can only be the absence of the target link.
            if (t.parent == kNoParent && t.answer == 1) t.answer = 2;
        }
        targets.push_back(t);
    }
    w.u32(static_cast<uint32_t>(parents.size()));
    for (const auto &p : parents) {
        w.text(p.first);
        w.stamp(*p.second);
    }
    w.u32(static_cast<uint32_t>(used_ + fresh_.size()));
    // A row as Writer would write it, made in place: a row is many small fields.
    auto row = [&](std::string_view name, const Stamp &info, const Stamp &dir, uint64_t at,
                   uint64_t len, uint64_t sum, const Target &t) {
        const size_t from = table.size();
        // The name's length and text, two stats, the body's place, size and sum, the target's
        // answer and directory, the path's length and text.
        const size_t fixed = 4 + 2 * 64 + 3 * 8 + 2 * 4 + 4;
        table.resize(from + fixed + name.size() + t.path.size());
        char *p = &table[from];
        auto put = [&p](const void *v, size_t n) {
            memcpy(p, v, n);
            p += n;
        };
        auto u32 = [&put](uint32_t v) { put(&v, sizeof v); };
        auto u64 = [&put](uint64_t v) { put(&v, sizeof v); };
        auto stamp = [&u64](const Stamp &st) {
            for (uint64_t v :
                 {st.mode, st.dev, st.ino, static_cast<uint64_t>(st.size),
                  static_cast<uint64_t>(st.mtimeSec), static_cast<uint64_t>(st.mtimeNsec),
                  static_cast<uint64_t>(st.ctimeSec), static_cast<uint64_t>(st.ctimeNsec)})
                u64(v);
        };
        u32(static_cast<uint32_t>(name.size()));
        put(name.data(), name.size());
        stamp(info);
        stamp(dir);
        u64(at);
        u64(len);
        u64(sum);
        u32(t.answer);
        u32(t.parent);
        u32(static_cast<uint32_t>(t.path.size()));
        put(t.path.data(), t.path.size());
    };
    // The table goes out in pieces as it is made, summed as it goes.
    const uint64_t tableAt = outAt_;
    uint64_t tableLen = 0;
    Digest sum;
    auto piece = [&](bool last) {
        if (table.size() < kTablePiece && !last) return true;
        sum.update(table.data(), table.size());
        tableLen += table.size();
        const bool ok = append(table.data(), table.size());
        table.clear();
        return ok;
    };
    for (size_t i = 0; i < order_.size(); ++i) {
        const Order &o = order_[i];
        if (o.old) {
            row(o.old->name, o.old->info, o.old->dir, o.old->at, o.old->len, o.old->sum,
                targets[i]);
        } else {
            const Fresh &f = fresh_[o.fresh];
            row(f.name, f.info, f.dir, f.at, f.len, f.sum, targets[i]);
        }
        if (!piece(false)) return;
    }
    if (!piece(true)) return;

    std::string footer;
    Writer fw(footer);
    fw.u64(tableAt);
    fw.u64(tableLen);
    fw.u64(sum.final());
    footer.append(kMagic, sizeof kMagic);
    if (!append(footer.data(), footer.size()) || !flush()) return;
    // A failure leaves the old index, which the stats still check entry by entry.
    TLIBC_ATOMIC_FILE *out = out_;
    out_ = nullptr;
    TLIBCFileAtomicCommit(out);
}

}  // namespace TAVOPackageTool
