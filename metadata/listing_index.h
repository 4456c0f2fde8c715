#pragma once

// A listing loads every installed package's INFO; most of them have not changed since the last
// listing. The index keeps, per package, where the values the INFO's reading gave the listing's
// keys lie in the INFO (a listing reads just them from it, the icons, which are most of its
// bytes, only when it asks for them), the package's target volume, whether its enabled marker is
// there and the fields a short listing shows, with what one stat of the INFO and of the package's
// directory showed when they were read (the directory's times change with every entry made,
// removed or renamed in it: the target link, the enabled marker, an INFO put in place). A
// listing takes a package from it only while both stats are the same and were old enough when
// the index was written that a change since could not hide in the same tick of the file times;
// everything else is read from the INFO as before.

#include <sys/types.h>
#include <tavoplatform/file.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace TAVOPackageTool {

struct PackageListing;

// What one lstat (or stat) of a file showed; mode 0: there was nothing.
struct ListingStamp {
    uint64_t mode = 0, dev = 0, ino = 0;
    int64_t size = 0, mtimeSec = 0, mtimeNsec = 0, ctimeSec = 0, ctimeNsec = 0;
};

// What a package's entries show beside its INFO: whether the enabled marker is there, whether
// the target leads to a directory. Each as 0 (no) or 1 (yes) that the stats vouch for, or 2:
// ask each time (the marker is a link; the target is not a plain directory or absence at an
// absolute path). A target's answer holds while the directory that holds it (its stat
// parentStamp taken before the target was looked at) shows no entry made or removed.
struct ListingState {
    int enabled = 2, target = 2;
    std::string targetPath;
    ListingStamp parentStamp;
};

// The directory that holds the target at targetPath (a plain absolute path).
std::string_view ListingParentOf(const std::string &targetPath);

// What one reading of an INFO gives the index: where the value of each key asked lies in the
// file, the fields a short listing shows and the entries' state. Made where the INFO is read
// (any thread); ok when the reading may go into the index.
struct ListingDraft {
    bool ok = false;
    std::string volume, version, displayname;
    struct Ref {
        uint32_t key, at, len;
    };
    std::vector<Ref> refs;
    ListingState state;
    // state was looked at before the reading: the reading takes the target volume from its link.
    bool stated = false;
    // The body the index keeps of it, and the body's sum (made by ListingIndex::draftBody).
    std::string body;
    uint64_t sum = 0;
};

// The draft of a reading whose values (count of them, null for a key not found) point into
// block (size bytes, the file's bytes as read); false when one does not.
bool PMSMakeListingDraft(const char *const *values, size_t count, const char *block, size_t size,
                         ListingDraft &draft);

class ListingIndex {
  public:
    // keys: the texts of the keys a listing asks (count of them, null for one not asked) in
    // language; tail: the keys read only when a listing asks for the icons; registryFd: the
    // registry directory. Reads the index when it can be trusted whole.
    ListingIndex(int registryFd, const std::string &language, const char *const *keys,
                 const bool *tail, size_t count);
    ~ListingIndex();
    ListingIndex(const ListingIndex &) = delete;
    ListingIndex &operator=(const ListingIndex &) = delete;

    // Begins to take the stats of the packages the index holds, in the background, while the
    // caller reads the registry; with answers, the same threads look up what a short listing
    // shows of each (findListing then only takes it).
    void stampAhead(bool answers);
    // The stats of every package of names: those stampAhead took (it waits for them), the
    // others when stampFor or a lookup asks. A package is then named by its place at in names,
    // with its name.
    void stampAll(const std::vector<std::string> &names);
    // Takes the stats of the package at (from any thread, each package by one) below the
    // registry descriptor dir (-1: the index's own), before its INFO is read.
    void stampFor(size_t at, const std::string &name, int dir);

    // Whether the index holds name as its INFO and directory still are: values (count of
    // them) then point at what the reading gave each key (null for a key the INFO lacks, and
    // for the icons unless icons) and volume is the target volume.
    bool find(size_t at, const std::string &name, const char **values, std::string &volume,
              bool icons);
    // The same for a short listing's fields.
    bool findListing(size_t at, const std::string &name, PackageListing &out);
    // findListing of every name of names (those of stampAll) into out[first + i] (out grows
    // to hold them), loaded[i] set for each answered: what stampAhead's threads made is moved
    // in, not made again.
    void findListings(const std::vector<std::string> &names, std::vector<PackageListing> &out,
                      size_t first, std::vector<char> &loaded);
    // The reading of name's INFO that find() did not answer: kept for the next listing, when the
    // stats taken before the reading allow (the draft is used up). Called in the listing's order;
    // draftBody() (from any thread) makes what it writes.
    void record(size_t at, const std::string &name, ListingDraft &draft);
    void draftBody(ListingDraft &draft) const;
    // Writes the index when this listing found it stale and it can (root only); a listing that
    // cannot write it works as well, only slower.
    void finish();

    // The state of name's entries, looked at now (from any thread) below the registry
    // descriptor dir (-1: the index's own), and the answers it gives.
    ListingState stateNow(const std::string &name, int dir);
    bool enabledOf(const std::string &name, const ListingState &state) const;
    bool enabledNow(std::string_view name, int dir = -1) const;
    bool hasTargetOf(std::string_view name, const ListingState &state, int dir = -1) const;

    using Stamp = ListingStamp;

  private:
    struct Entry {
        std::string_view name;
        Stamp info, dir;
        uint64_t at = 0, len = 0;  // the body in the index file
        uint64_t sum = 0;
        bool used = false;
        // The target's answer and the directory that vouches for it (parents_).
        uint32_t target = 2, parent = 0;
        std::string_view targetPath;
        // This listing asked the target again: its answer holds while the directory's stat
        // (parents_[parent].now) shows no change.
        bool reasked = false;
    };
    // An entry this listing read from the INFO, its body already in the new index.
    struct Fresh {
        std::string name;
        Stamp info, dir;
        uint64_t at = 0, len = 0;
        uint64_t sum = 0;
        ListingState state;
    };
    struct Parent {
        std::string_view path;
        Stamp stamp;
        Stamp now;  // its stat in this listing, taken before any target in it is looked at
    };
    // The stats of one package, taken before its INFO is read.
    struct Stamped {
        Stamp info, dir;
        bool ok = false;
        bool taken = false;
    };
    using AheadStamp = Stamped;
    // What the threads of stampAhead found of a row for a short listing (listed_[r] when Found).
    enum Answer : uint8_t { None, Changed, Young, Garbled, Found };
    // The short listing's answer of row r, whose stats are a, below the registry descriptor dir.
    void answerAhead(size_t r, const AheadStamp &a, int dir);
    // Takes row r's answer into out; false when it has none.
    bool takeAnswer(size_t r, PackageListing &out);
    // Stats taken by several threads: run() starts the helpers on one(i, registry descriptor)
    // for every i below count, finish() takes the caller's share and waits for them.
    class Stamping {
      public:
        explicit Stamping(int registry) : registry_(registry) {}
        ~Stamping() { stop(); }
        Stamping(const Stamping &) = delete;
        Stamping &operator=(const Stamping &) = delete;
        void run(const std::function<void(size_t, int)> &one, size_t count);
        void finish();
        // Waits for the helpers without the work left.
        void stop();

      private:
        void share(bool ownFd);
        void keep(std::exception_ptr e);
        int registry_;
        std::function<void(size_t, int)> work_;
        size_t count_ = 0;
        std::atomic<size_t> next_{0};
        std::vector<std::thread> helpers_;
        std::mutex thrownMutex_;
        std::exception_ptr thrown_;
    };
    static constexpr size_t kNoEntry = SIZE_MAX;
    // A body of the index, read.
    struct Body {
        std::string_view volume, version, displayname;
        int enabled = 0;  // 0 no, 1 yes, 2 ask
        // Where each key's value lies in the INFO.
        struct Ref {
            uint32_t key, at, len;
        } refs[64];
        uint32_t refCount = 0;
    };

    bool parse();
    bool trusted(const Stamp &s) const;
    // lstat of name's INFO and directory below the registry descriptor dir.
    static bool takeStamps(int dir, std::string_view name, Stamp &info, Stamp &dirStamp);
    // Whether name is the one at at of the listing's names (stampAll).
    bool named(size_t at, const std::string &name) const;
    // The row of name (kNoEntry: none).
    size_t entryNamed(const std::string &name);
    // Whether e's target leads to a directory: the index's answer while the directory that holds
    // the target shows no change, else asked again.
    bool targetOf(Entry &e, std::string_view name, int dir);
    // The stats of name for find() and record(): stampAll's, or taken now.
    const Stamped &stamped(size_t at, const std::string &name);
    // The trusted, unchanged entry of name and its body read; null when there is none.
    Entry *lookUp(size_t at, const std::string &name, Body &body, bool refs);
    // refs: with where each value lies (a short listing needs none).
    bool readBody(const Entry &e, Body &body, bool refs);
    bool readRefs(const std::string &name, const Stamp &info, const Body &body, const char **values,
                  bool icons);
    void use(Entry &e);
    // The len bytes at at of the index, mapped; null when the file holds fewer.
    const char *bytesAt(uint64_t at, uint64_t len);
    // The new index, begun at its first body; false when it cannot be written.
    bool begin();
    bool append(const char *data, size_t size);
    bool flush();
    void abandon();

    int registry_;
    std::string language_;
    std::vector<std::string> keys_;  // "" for a key not asked
    std::vector<bool> tail_;
    // The index, mapped: it is only ever replaced whole (a rename), never written in place.
    const char *data_ = nullptr;
    uint64_t size_ = 0;
    uint64_t bodiesEnd_ = 0;  // where the bodies end and the table begins
    std::string_view table_;
    int64_t writtenSec_ = 0, writtenNsec_ = 0;
    int64_t nowSec_ = 0, nowNsec_ = 0;  // this listing's start: the next index's writing
    // The rows, in the index's order; by name, made at the first lookup out of that order.
    std::vector<Entry> entries_;
    std::unordered_map<std::string_view, size_t> byName_;
    size_t cursor_ = 0;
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

    // The listing's names (stampAll), the row of each (kNoEntry: none) and the stats of those
    // the index does not hold, by their place in names.
    const std::vector<std::string> *names_ = nullptr;
    std::vector<size_t> entryAt_;
    std::vector<Stamped> stamps_;
    Stamped single_;
    // The stats stampAhead takes, by row (kept for the listing), and the short listing's
    // answers it found.
    std::vector<AheadStamp> ahead_;
    std::vector<Answer> answers_;
    std::vector<PackageListing> listed_;
    // The directories that hold targets, as the index had them, and their stats now (those of
    // the index taken when it is read, any other at its first use by this listing).
    std::vector<Parent> parents_;
    std::mutex parentsMutex_;
    std::unordered_map<std::string, Stamp> parentsNow_;
    // The stat of the directory path now: taken once a listing, at its first use.
    Stamp parentNow(std::string_view path);
    static constexpr size_t kQuickParents = 8;
    struct QuickParent {
        std::string path;
        Stamp stamp;
    };
    QuickParent quick_[kQuickParents];
    std::atomic<size_t> quickCount_{0};
    std::atomic<bool> reasked_{false};  // a target was asked again: the index is rewritten
    // The values read for the last find().
    std::string read_;

    // The new index, written in large pieces as the listing goes, so that it is never held
    // whole and goes out in a few writes.
    TLIBC_ATOMIC_FILE *out_ = nullptr;
    uint64_t outAt_ = 0;
    bool outFailed_ = false;
    std::string pending_;

    // Last: its helpers end before anything they use goes.
    Stamping aheadStamping_{registry_};
};

}  // namespace TAVOPackageTool
