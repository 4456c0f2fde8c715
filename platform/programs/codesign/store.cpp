// The key store on disk:
//   /var/tavo/platform/codesign/          root, not writable by others
//     store/                              root, 0700: its existence turns real checking on
//       keys.json                         root, 0600: public keys and the revocation list
//       private/<id>.pem                  root, 0600: private keys made here
//       .lock                             serialises changes

#include "store.h"

#include <errno.h>
#include <fcntl.h>
#include <json/json.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <sstream>

namespace codesign {

// Keeps the key lists and private keys on disk and reaches them through directory descriptors.
// Store::open walks down from the platform directory, checks each directory on the way and keeps
// the last descriptor, which the other methods need, so it must come first. A change then takes
// lock, load, an edit of the in-memory lists and save. Files are read through readStoreFile, which
// checks owner and mode, and replaced through writeStoreFile, which renames a finished file into
// place.
const char kStoreDir[] = "/var/tavo/platform/codesign/store";

namespace {

const char kStateDir[] = "/var/tavo/platform";
// 4 << 20 is 4,194,304 bytes. The limit is tested before memory for the file is set aside.
constexpr off_t kMaxStoreFile = 4 << 20;
constexpr off_t kMaxKeyFile = 64 << 10;

class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() {
        if (fd_ >= 0) close(fd_);
    }
    int get() const { return fd_; }
    // Gives the descriptor up without closing it. Store::open uses this to keep the directory open
    // after its local Fd is gone.
    int release() {
        int f = fd_;
        fd_ = -1;
        return f;
    }

  private:
    int fd_;
};

std::string octal(mode_t m) {
    char buf[8];
    // The mask drops the file type and leaves at most four octal digits, so the buffer is large
    // enough: a directory of mode 0755 gives "0755", a sticky shared one "1777".
    snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(m & 07777));
    return buf;
}

// A directory of the store's path: root-owned and not writable by others. Directories above
// the tool's own may be shared when they are sticky.
bool dirAcceptable(int fd, const std::string &path, bool own, std::string &why) {
    struct stat st;
    if (fstat(fd, &st) != 0) {
        why = "cannot inspect " + path + ": " + strerror(errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        why = path + " is not a directory";
        return false;
    }
    if (own && st.st_uid != 0) {
        why = path + " is not owned by root";
        return false;
    }
    // 022 is write access for group or others. An own directory of mode 0775 is refused; one above
    // it passes with 1777 but not with 0777, since the sticky bit keeps users from renaming or
    // removing entries that are not theirs.
    if ((st.st_mode & 022) && !(!own && (st.st_mode & S_ISVTX))) {
        why = path + " is writable by others (mode " + octal(st.st_mode) + ")";
        return false;
    }
    return true;
}

// Opens name below dir (never through a link); when create, makes it with mode first.
int openDir(int dir, const char *name, bool create, mode_t mode) {
    int fd = openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && create) {
        // EEXIST is accepted because another run may have made the directory since the first open.
        // A directory that was there at the first open keeps its mode, and dirAcceptable judges
        // it.
        if (mkdirat(dir, name, mode) != 0 && errno != EEXIST) return -1;
        fd = openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // mkdir's mode passed through the umask (narrower at worst); the store's mode is ours to
        // set.
        if (fd >= 0) (void)fchmod(fd, mode);
    }
    return fd;
}

// Reads a file of the store: regular, root-owned, no access for others beyond forbidden.
bool readStoreFile(int dir, const std::string &where, const std::string &name, mode_t forbidden,
                   off_t max, std::string &out, bool &missing, std::string &why) {
    // Absence is reported through missing, with why left alone, because load takes it as an empty
    // store while readPrivate takes it as a failure.
    missing = false;
    Fd fd(openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    const std::string shown = where + "/" + name;
    if (fd.get() < 0) {
        if (errno == ENOENT) {
            missing = true;
        } else {
            why = "cannot open " + shown + ": " + strerror(errno);
        }
        return false;
    }
    struct stat st;
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        why = shown + " is not a regular file";
        return false;
    }
    if (st.st_uid != 0) {
        why = shown + " is not owned by root";
        return false;
    }
    // With 022, as for keys.json, mode 0644 passes and 0664 does not. With 077, as for private
    // keys, even 0640 is refused.
    if (st.st_mode & forbidden) {
        why = shown + " is open to others (mode " + octal(st.st_mode) + ")";
        return false;
    }
    if (st.st_size > max) {
        why = shown + " is too large";
        return false;
    }
    out.assign(static_cast<size_t>(st.st_size), '\0');
    if (!ReadExactly(fd.get(), out)) {
        why = "cannot read " + shown;
        return false;
    }
    return true;
}

// Replaces name below dir: a new 0600 file beside it, synced, renamed over it.
bool writeStoreFile(int dir, const std::string &where, const std::string &name,
                    const std::string &data, std::string &why) {
    // Process 1234 writes keys.json as ".keys.json.new.1234". A crashed run with the same process
    // id may have left that name behind, so it is removed first, or O_EXCL would make the open
    // fail.
    const std::string tmp = "." + name + ".new." + std::to_string(getpid());
    const std::string shown = where + "/" + name;
    unlinkat(dir, tmp.c_str(), 0);
    Fd fd(openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
        why = "cannot write " + shown + ": " + strerror(errno);
        return false;
    }
    size_t done = 0;
    bool ok = fchmod(fd.get(), 0600) == 0;
    // A write may take just part of the data, so the loop goes on from done. An interrupted call
    // is repeated, and a write of zero bytes counts as failure, which keeps the loop from
    // spinning.
    while (ok && done < data.size()) {
        ssize_t w = write(fd.get(), data.data() + done, data.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0)
            ok = false;
        else
            done += static_cast<size_t>(w);
    }
    // The data must be on disk before the rename; otherwise a crash could leave the name on an
    // incomplete file with the old one gone. Up to the rename a failure leaves the old file
    // untouched.
    ok = ok && fsync(fd.get()) == 0;
    if (!ok || renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) {
        why = "cannot write " + shown + ": " + strerror(errno);
        unlinkat(dir, tmp.c_str(), 0);
        return false;
    }
    (void)fsync(dir);  // the new file is in place; only the rename's durability is in doubt
    return true;
}

Json::Int64 int64Of(const Json::Value &v) { return v.isInt64() ? v.asInt64() : 0; }

}  // namespace

// Closing the lock file also releases the lock, so it is held until the Store goes out of scope,
// after the command's save.
Store::~Store() {
    if (lock_ >= 0) close(lock_);
    if (dir_ >= 0) close(dir_);
}

bool Store::open(bool create, bool &absent, std::string &why) {
    absent = false;
    // Opened without O_NOFOLLOW, so the platform directory itself may be reached through a link;
    // the directories below it may not.
    Fd base(::open(kStateDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (base.get() < 0) {
        // Even with create the platform directory is not made here. Its absence is then an error
        // and not "no store yet".
        if (errno == ENOENT && !create) {
            absent = true;
        } else {
            why = std::string("cannot open ") + kStateDir + ": " + strerror(errno);
        }
        return false;
    }
    if (!dirAcceptable(base.get(), kStateDir, false, why)) return false;
    const std::string codesignDir = std::string(kStateDir) + "/codesign";
    Fd cs(openDir(base.get(), "codesign", create, 0755));
    if (cs.get() < 0) {
        if (errno == ENOENT)
            absent = true;
        else
            why = "cannot open " + codesignDir + ": " + strerror(errno);
        return false;
    }
    if (!dirAcceptable(cs.get(), codesignDir, true, why)) return false;
    Fd store(openDir(cs.get(), "store", create, 0700));
    if (store.get() < 0) {
        if (errno == ENOENT)
            absent = true;
        else
            why = std::string("cannot open ") + kStoreDir + ": " + strerror(errno);
        return false;
    }
    if (!dirAcceptable(store.get(), kStoreDir, true, why)) return false;
    // Replaces the descriptor of an earlier open, and only once all checks have passed, so a
    // failed open leaves dir_ as it was.
    if (dir_ >= 0) close(dir_);
    dir_ = store.release();
    return true;
}

bool Store::lock(std::string &why) {
    // A separate file is locked because save puts a new file in place of keys.json, and a lock on
    // the old one would not hold back a run that opens the new one. The call waits until the other
    // holder is done.
    lock_ = openat(dir_, ".lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lock_ < 0 || flock(lock_, LOCK_EX) != 0) {
        why = std::string("cannot lock ") + kStoreDir + ": " + strerror(errno);
        return false;
    }
    return true;
}

bool Store::load(std::string &why) {
    keys.clear();
    revoked.clear();
    std::string text;
    bool missing = false;
    // A missing keys.json gives true with both lists empty; any other failure gives false with why
    // set.
    if (!readStoreFile(dir_, kStoreDir, "keys.json", 022, kMaxStoreFile, text, missing, why))
        return missing;  // a store without keys yet
    Json::Value root;
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors) ||
        !root.isObject()) {
        why = std::string(kStoreDir) + "/keys.json does not parse";
        return false;
    }
    for (const Json::Value &k : root["keys"]) {
        if (!k.isObject()) continue;
        Key key;
        key.name = k.get("name", "").asString();
        key.kind = k.get("kind", "").asString();
        key.feed = k.get("feed", "").asString();
        key.id = k.get("id", "").asString();
        key.algorithm = k.get("algorithm", "").asString();
        key.publicPem = k.get("public", "").asString();
        key.created = int64Of(k["created"]);
        key.expires = int64Of(k["expires"]);
        key.hasPrivate = k.get("private", false).asBool();
        // An entry without an id or public key cannot be matched or verified, so it is passed
        // over. Since save writes just what is in memory, the next change also drops it from the
        // file.
        if (key.id.empty() || key.publicPem.empty()) continue;
        keys.push_back(key);
    }
    for (const Json::Value &r : root["revoked"]) {
        if (!r.isObject()) continue;
        Revocation rev{r.get("id", "").asString(), r.get("name", "").asString(), int64Of(r["at"])};
        if (!rev.id.empty()) revoked.push_back(rev);
    }
    return true;
}

// Writes both lists whole, so it must follow a successful load; otherwise the entries on disk are
// replaced by whatever memory holds.
bool Store::save(std::string &why) {
    Json::Value root(Json::objectValue);
    root["format"] = 1;
    Json::Value list(Json::arrayValue);
    for (const Key &key : keys) {
        Json::Value k(Json::objectValue);
        k["name"] = key.name;
        k["kind"] = key.kind;
        if (!key.feed.empty()) k["feed"] = key.feed;
        k["id"] = key.id;
        k["algorithm"] = key.algorithm;
        k["public"] = key.publicPem;
        k["created"] = static_cast<Json::Int64>(key.created);
        k["expires"] = static_cast<Json::Int64>(key.expires);
        k["private"] = key.hasPrivate;
        list.append(k);
    }
    root["keys"] = list;
    Json::Value revs(Json::arrayValue);
    for (const Revocation &r : revoked) {
        Json::Value v(Json::objectValue);
        v["id"] = r.id;
        v["name"] = r.name;
        v["at"] = static_cast<Json::Int64>(r.at);
        revs.append(v);
    }
    root["revoked"] = revs;
    Json::StreamWriterBuilder w;
    w["indentation"] = " ";
    return writeStoreFile(dir_, kStoreDir, "keys.json", Json::writeString(w, root) + "\n", why);
}

bool Store::readPrivate(const std::string &id, std::string &pem, std::string &why) {
    Fd priv(openDir(dir_, "private", false, 0700));
    if (priv.get() < 0) {
        why = std::string("cannot open ") + kStoreDir + "/private: " + strerror(errno);
        return false;
    }
    if (!dirAcceptable(priv.get(), std::string(kStoreDir) + "/private", true, why)) return false;
    bool missing = false;
    // A private key is for root alone: any access of group or others refuses it.
    if (!readStoreFile(priv.get(), std::string(kStoreDir) + "/private", id + ".pem", 077,
                       kMaxKeyFile, pem, missing, why)) {
        // readStoreFile sets no message for a missing file, so it is supplied here, with the first
        // 16 of the id's digits.
        if (missing) why = "the private key of " + id.substr(0, 16) + " is missing";
        return false;
    }
    return true;
}

bool Store::writePrivate(const std::string &id, const std::string &pem, std::string &why) {
    // The directory is made with the first private key, so a store that only trusts public keys
    // has none.
    Fd priv(openDir(dir_, "private", true, 0700));
    if (priv.get() < 0) {
        why = std::string("cannot make ") + kStoreDir + "/private: " + strerror(errno);
        return false;
    }
    if (!dirAcceptable(priv.get(), std::string(kStoreDir) + "/private", true, why)) return false;
    return writeStoreFile(priv.get(), std::string(kStoreDir) + "/private", id + ".pem", pem, why);
}

// The caller sets the size of out to the number of bytes wanted. For 10 bytes, reads of 6 and 4
// succeed, while 6 and then end of file gives false. An empty out succeeds without reading.
bool ReadExactly(int fd, std::string &out) {
    size_t got = 0;
    while (got < out.size()) {
        ssize_t r = read(fd, &out[got], out.size() - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

// Compares ids alone, so a revocation covers the key under any name and from any feed.
bool IsRevoked(const Store &store, const std::string &id) {
    for (const Revocation &r : store.revoked)
        if (r.id == id) return true;
    return false;
}

// The moment of expiry already counts as expired: with expires 1000, a now of 999 is valid and
// 1000 is not. A key set to expire on a date therefore stops at the start of that day in UTC. Zero
// means it does not expire.
bool IsExpired(const Key &key, int64_t now) { return key.expires != 0 && now >= key.expires; }

}  // namespace codesign
