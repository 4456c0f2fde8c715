#pragma once

// A listing loads every installed package's INFO; most of them have not changed since the last
// listing. The index keeps, per package, the values the INFO's reading gave the listing's keys
// and the package's target volume, with what one stat of the INFO and of the target link showed
// when they were read. A listing takes a package from it only while both stats are the same and
// were old enough when the index was written that a change since could not hide in the same tick
// of the file times; everything else is read from the INFO as before.

#include <sys/types.h>
#include <tavoplatform/file.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace TAVOPackageTool {

class ListingIndex {
  public:
    // keys: the texts of the keys a listing asks (count of them, null for one not asked) in
    // language; registryFd: the registry directory. Reads the index when it can be trusted whole.
    ListingIndex(int registryFd, const std::string &language, const char *const *keys,
                 size_t count);
    ~ListingIndex();
    ListingIndex(const ListingIndex &) = delete;
    ListingIndex &operator=(const ListingIndex &) = delete;

    // Whether the index holds name as its INFO and target link still are: values (count of
    // them) then point at what the reading gave each key (null for a key the INFO lacks) and
    // volume is the target volume. Either way it takes the stats that record() keeps, so
    // call it before the INFO is read.
    bool find(const std::string &name, const char **values, std::string &volume);
    // The reading of name's INFO that find() did not answer loaded with these values: kept
    // for the next listing, when the stats taken before the reading allow.
    void record(const std::string &name, const char *const *values, const std::string &volume);
    // Writes the index when this listing found it stale and it can (root only); a listing that
    // cannot write it works as well, only slower.
    void finish();

    // What one lstat of a file showed; mode 0: there was nothing.
    struct Stamp {
        uint64_t mode = 0, dev = 0, ino = 0;
        int64_t size = 0, mtimeSec = 0, mtimeNsec = 0, ctimeSec = 0, ctimeNsec = 0;
    };

  private:
    struct Entry {
        std::string_view name;
        Stamp info, link;
        uint64_t at = 0, len = 0;  // the body in the index file
        uint64_t sum = 0;
        bool used = false;
    };
    // An entry this listing read from the INFO, its body already in the new index.
    struct Fresh {
        std::string name;
        Stamp info, link;
        uint64_t at = 0, len = 0;
        uint64_t sum = 0;
    };

    bool parse();
    bool trusted(const Stamp &s) const;
    void takeStamps(const std::string &name);
    // The len bytes at at of the index, mapped; null when the file holds fewer.
    const char *bytesAt(uint64_t at, uint64_t len);
    // The new index, begun at its first body; false when it cannot be written.
    bool begin();
    bool append(const char *data, size_t size);
    void abandon();

    int registry_;
    std::string language_;
    std::vector<std::string> keys_;  // "" for a key not asked
    // The index, mapped: it is only ever replaced whole (a rename), never written in place.
    // What a listing has touched of it is let go every few megabytes, so that the listing never
    // holds the index beside the records made of it.
    const char *data_ = nullptr;
    uint64_t size_ = 0;
    uint64_t touched_ = 0;
    uint64_t bodiesEnd_ = 0;  // where the bodies end and the table begins
    std::string_view table_;
    int64_t writtenSec_ = 0, writtenNsec_ = 0;
    int64_t nowSec_ = 0, nowNsec_ = 0;  // this listing's start: the next index's writing
    std::unordered_map<std::string_view, Entry> entries_;
    bool present_ = false;  // something was at the index's path
    bool valid_ = false;    // and it was read whole
    size_t used_ = 0;
    // What the new index holds, in the order of this listing (the next one goes the same way
    // through the registry, so it reads the file from front to back): an entry of the old
    // index (old) or one read from the INFO (fresh_[at]).
    struct Order {
        Entry *old;
        size_t fresh;
    };
    std::vector<Order> order_;
    std::vector<Fresh> fresh_;
    size_t freshOld_ = 0;      // fresh entries that a new index would trust
    size_t youngMatches_ = 0;  // entries unchanged but too young to trust
    bool garbled_ = false;     // a body did not match its sum

    // The new index, written body by body as the listing goes, so that it is never held whole.
    TLIBC_ATOMIC_FILE *out_ = nullptr;
    uint64_t outAt_ = 0;
    bool outFailed_ = false;
    std::string scratch_;

    // The stats find() took, for the record() of the same name.
    std::string pendingName_;
    Stamp pendingInfo_, pendingLink_;
    bool pendingOk_ = false;
};

}  // namespace TAVOPackageTool
