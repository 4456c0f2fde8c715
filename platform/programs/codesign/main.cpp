// The NAS's code-signing tool (run as "php codesign.php ..."):
//   --verify FILE                exit status: who signed FILE (see below)
//   --inspect FILE               the same, with a JSON report on standard output
//   --addserver KEYRINGS URL     the feed URL's keyrings replace its earlier ones
//   --delserver URL              forgets the feed's keyrings
//   --newkey NAME [--system] [--days N | --expires YYYY-MM-DD]
//   --trust PEMFILE --name NAME [--days N | --expires YYYY-MM-DD]
//   --revoke NAME|ID  --export NAME  --list  --sign FILE NAME [--time SECONDS]
// Verify statuses: 0 the system's own publisher, 1 another known publisher, 2 unknown
// publisher, 3 no signature, 4 expired or revoked key, 5 broken package; 6 the key store is
// refused, 7 any other failure, 8 usage.

#include <errno.h>
#include <fcntl.h>
#include <json/json.h>
#include <libgen.h>
#include <openssl/crypto.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "archive.h"
#include "keys.h"
#include "store.h"

using namespace codesign;

namespace {

// Runs one command, chosen by the first argument and the number of arguments after it; the command
// function's return value becomes the process's exit status. Commands that change keys open a
// Store, lock it, load it, edit its in-memory lists and save them, in that order, while those that
// only read skip the lock. A package goes through ScanArchive, and signedMessage turns the
// resulting digest and length into the text that cmdSign signs and check verifies, so both sides
// depend on the same bytes. Verification asks the knob file first, then whether a store exists,
// and only then looks at the signature.
enum Status {
    kSystem = 0,
    kKnown = 1,
    kUnknown = 2,
    kUnsigned = 3,
    kExpired = 4,
    kBroken = 5,
    kStoreRefused = 6,
    kFailure = 7,
    kUsage = 8,
};

const char kStateDir[] = "/var/tavo/platform";
// While this file exists, cmdVerify answers from it and opens neither the key store nor the
// package.
const char kKnob[] = "/var/tavo/platform/codesign/verify-status";
// Stands both in the signature member's "format" field and on the first line of the signed
// message. Changing it makes check turn away packages signed before the change.
const char kFormat[] = "tavo-codesign-1";
// 3 * 365 is 1095 days, which expiryOf turns into 94,608,000 seconds. Leap days are not counted.
constexpr int64_t kDefaultDays = int64_t{3} * 365;
constexpr size_t kMaxKeyrings = 1 << 20;
// Bounds how many distinct keys one --addserver run takes from a feed. Skipped and duplicate
// keyrings do not count towards it.
constexpr size_t kMaxFeedKeys = 64;

// Owns one descriptor and closes it on every way out of a scope, which lets the commands return
// early. Copying is off because two owners would close the same number twice, and the second close
// could hit a descriptor opened since. A negative value means there is nothing to close.
class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() {
        if (fd_ >= 0) close(fd_);
    }
    int get() const { return fd_; }

  private:
    int fd_;
};

// One line of the platform's action record, written whole.
void record(const std::vector<std::string> &words) {
    // The line is built first and handed over in one write, and O_APPEND puts it at the end of the
    // file even when several tools run at once. The words "codesign", "--delserver" and a URL
    // become those three with single spaces between them. Line breaks inside a word turn into
    // spaces, so one action stays one line. A failed open or write is passed over, and the command
    // goes on without its record.
    std::string line;
    for (const std::string &w : words) line += (line.empty() ? "" : " ") + w;
    std::replace(line.begin(), line.end(), '\n', ' ');
    line += '\n';
    Fd fd(open((std::string(kStateDir) + "/actions.log").c_str(),
               O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (fd.get() >= 0 && write(fd.get(), line.data(), line.size()) < 0) {
    }
}

// Hands the status back so that a command can report and leave in one statement, as in "return
// fail(kUsage, why)".
int fail(int status, const std::string &why) {
    fprintf(stderr, "codesign: %s\n", why.c_str());
    return status;
}

// The empty indentation makes the writer put the whole value on one line, so a caller can read one
// report as one line of output.
void printJson(const Json::Value &v) {
    Json::StreamWriterBuilder w;
    w["indentation"] = "";
    printf("%s\n", Json::writeString(w, v).c_str());
}

bool parseJson(const std::string &text, Json::Value &out) {
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    // An object that names a member twice fails to parse, so a signature or keyring cannot carry
    // two values for the same field. The parser's own error text is dropped, and callers report in
    // their own words.
    builder["rejectDupKeys"] = true;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    return reader->parse(text.data(), text.data() + text.size(), &out, &errors);
}

// Reads a small regular file given on the command line.
bool readSmallFile(const std::string &path, size_t max, std::string &out, std::string &why) {
    // O_NONBLOCK keeps the open from waiting when the path is a FIFO without a writer; the
    // regular-file test below then refuses it. Type and size come from the open descriptor, so
    // they describe the very file that is read.
    Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat st;
    if (fd.get() < 0 || fstat(fd.get(), &st) != 0) {
        why = "cannot open " + path + ": " + strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > max) {
        why = path + " is not a regular file of at most " + std::to_string(max) + " bytes";
        return false;
    }
    // The size of out tells ReadExactly how much to read. A file that shrinks after fstat
    // therefore fails instead of giving a shorter text.
    out.assign(static_cast<size_t>(st.st_size), '\0');
    if (!ReadExactly(fd.get(), out)) {
        why = "cannot read " + path;
        return false;
    }
    return true;
}

// Publisher names: a letter or digit, then letters, digits, '.', '_' or '-'; at most 64.
bool validName(const std::string &n) {
    // The first character rule also keeps an option from being taken as a name: in "--name --days
    // 30" the value found is "--days", which is refused for its leading '-'. The cast matters
    // because isalnum is undefined for negative char values.
    if (n.empty() || n.size() > 64 || !isalnum(static_cast<unsigned char>(n[0]))) return false;
    for (char c : n)
        if (!isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-')
            return false;
    return true;
}

// Matches the form KeyId gives: 32 digest bytes as 64 lowercase hex digits. Uppercase is refused
// because ids are compared as plain strings, so a key must have one spelling.
bool isHexId(const std::string &s) {
    if (s.size() != 64) return false;
    for (char c : s)
        if (!isdigit(static_cast<unsigned char>(c)) && (c < 'a' || c > 'f')) return false;
    return true;
}

// The message a signature signs: the format, the key, and the covered bytes' digest and length.
std::string signedMessage(const std::string &keyId, const Scan &scan) {
    // Four lines, each ended by a line break, the last one too. Any change to their order, the
    // separators or the number format changes the signed bytes, and existing signatures would stop
    // verifying. The member's publisher, time and algorithm are not part of the message.
    return std::string(kFormat) + "\n" + keyId + "\n" + Hex(scan.digest, sizeof scan.digest) +
           "\n" + std::to_string(scan.signedLength) + "\n";
}

// The expiry from --days N or --expires DATE; default three years from now.
bool expiryOf(const std::vector<std::string> &opts, int64_t &expires, std::string &why) {
    // The default stands unless an option replaces it. When several expiry options are given, the
    // last one wins, since each overwrites expires. Options meant for other code, such as --name,
    // are stepped over.
    expires = Now() + kDefaultDays * 86400;
    for (size_t i = 0; i < opts.size(); ++i) {
        if (opts[i] == "--days" && i + 1 < opts.size()) {
            char *end = nullptr;
            errno = 0;
            long long d = strtoll(opts[i + 1].c_str(), &end, 10);
            // All the text must be digits strtoll accepts: "30d" leaves end at 'd' and is refused,
            // and an empty value reads as 0 and fails the lower bound. The upper bound gives at
            // most 36500 * 86400 = 3,153,600,000 seconds, more than a signed 32-bit number holds,
            // hence the 64-bit product below.
            if (errno || !end || *end || d < 1 || d > 36500) {
                why = "--days wants a number of days from 1 to 36500";
                return false;
            }
            expires = Now() + static_cast<int64_t>(d) * 86400;
            ++i;
        } else if (opts[i] == "--expires" && i + 1 < opts.size()) {
            if (!ParseDate(opts[i + 1], expires)) {
                why = "--expires wants a date YYYY-MM-DD";
                return false;
            }
            ++i;
        }
    }
    return true;
}

// Gives the value after the first occurrence of name. A missing option, or one at the very end
// with no value, gives an empty string, which validName refuses, so cmdTrust needs no separate
// test for either.
std::string optionValue(const std::vector<std::string> &opts, const std::string &name) {
    for (size_t i = 0; i + 1 < opts.size(); ++i)
        if (opts[i] == name) return opts[i + 1];
    return "";
}

bool hasFlag(const std::vector<std::string> &opts, const std::string &name) {
    return std::find(opts.begin(), opts.end(), name) != opts.end();
}

// One key as reports show it. Revocation is looked up in the store by id, because a Key does not
// carry it itself, and expiry is judged against the caller's now. An expires of 0 stands for no
// expiry and is shown as "never". The "private" member only tells whether a private key is held,
// not the key.
Json::Value keyJson(const Store &store, const Key &k, int64_t now) {
    Json::Value v(Json::objectValue);
    v["name"] = k.name;
    v["kind"] = k.kind;
    if (!k.feed.empty()) v["feed"] = k.feed;
    v["id"] = k.id;
    v["algorithm"] = k.algorithm;
    v["created"] = static_cast<Json::Int64>(k.created);
    v["expires"] = static_cast<Json::Int64>(k.expires);
    v["expires_date"] = k.expires ? FormatDate(k.expires) : "never";
    v["expired"] = IsExpired(k, now);
    v["revoked"] = IsRevoked(store, k.id);
    v["private"] = k.hasPrivate;
    return v;
}

// Opens an existing store, or tells why not (absent: no store yet).
int openStore(Store &store, bool create, bool changing, bool &absent) {
    std::string why;
    if (!store.open(create, absent, why)) {
        if (absent)
            return fail(kFailure, std::string("there is no key store yet (") + kStoreDir +
                                      "); make a key first");
        return fail(kStoreRefused, "key store refused: " + why);
    }
    // The lock is taken before load, so a command that waited for another one reads what that one
    // saved. Loading first would let the later save write an old list over the other's change.
    // Readers do without the lock because save replaces keys.json in one rename, and they see
    // either the old list or the new one.
    if (changing && !store.lock(why)) return fail(kFailure, why);
    if (!store.load(why)) return fail(kStoreRefused, "key store refused: " + why);
    // Zero means the store is ready. Any other value is an exit status whose message is already
    // printed, so callers just return it.
    return 0;
}

// --- verification -------------------------------------------------------------

struct Report {
    // Starting from kFailure lets check return early on an open or read error after setting just
    // the reason.
    int status = kFailure;
    std::string reason;
    // Points into the keys list of the store given to check. The store must outlive the report,
    // and its list must not change while the report is in use.
    const Key *key = nullptr;
    std::string keyId;
    std::string claimedPublisher;
    bool revoked = false;
};

// The best key the store has for id: the system's own before known ones before feeds.
const Key *findKey(const Store &store, const std::string &id) {
    const Key *best = nullptr;
    // A lower rank wins, and the strict comparison keeps the first of equals. If a feed and
    // --trust both brought the same key, the known entry (rank 1) beats the feed's (rank 2), so
    // the report shows the name given with --trust.
    auto rank = [](const Key &k) { return k.kind == "system" ? 0 : k.kind == "known" ? 1 : 2; };
    for (const Key &k : store.keys)
        if (k.id == id && (!best || rank(k) < rank(*best))) best = &k;
    return best;
}

// Works through the questions in a fixed order, and the first one that fails settles the status:
// can the file be read, is it a sound archive, does it have a signature, does the signature parse,
// is the key known, do the bytes match, is the key still valid. A changed package signed with a
// revoked key is therefore reported as broken, not as revoked.
Report check(const Store &store, const std::string &file) {
    Report r;
    Fd fd(open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) {
        r.reason = "cannot open " + file + ": " + strerror(errno);
        return r;
    }
    Scan scan;
    switch (ScanArchive(fd.get(), scan)) {
        case ScanResult::kIoError:
            r.reason = scan.error;
            return r;
        case ScanResult::kBroken:
            r.status = kBroken;
            r.reason = "the package file is not a well-formed archive: " + scan.error;
            return r;
        case ScanResult::kOk:
            break;
    }
    if (!scan.hasSignature) {
        r.status = kUnsigned;
        r.reason = "the package has no signature";
        return r;
    }
    // The member is text: no control characters but line breaks and tabs.
    Json::Value sig;
    bool text = true;
    for (unsigned char c : scan.signature)
        if (c < 0x20 && c != '\n' && c != '\r' && c != '\t') text = false;
    std::string raw;
    // The order matters: the members are looked at only once the text has parsed as an object.
    // FromBase64 comes last and leaves the decoded signature in raw for Verify below.
    if (!text || !parseJson(scan.signature, sig) || !sig.isObject() ||
        sig.get("format", "").asString() != kFormat || !sig["key"].isString() ||
        !isHexId(sig["key"].asString()) || !sig["signature"].isString() ||
        !FromBase64(sig["signature"].asString(), raw)) {
        r.status = kBroken;
        r.reason = "the signature does not parse";
        return r;
    }
    r.keyId = sig["key"].asString();
    // This is just what the member says of itself. It goes into the report under its own name,
    // apart from the publisher taken from the store, and plays no part in the status.
    if (sig["publisher"].isString()) r.claimedPublisher = sig["publisher"].asString();
    r.key = findKey(store, r.keyId);
    // Without a public key the signature cannot be tested, so this status says nothing about
    // whether the contents were changed.
    if (!r.key) {
        r.status = kUnknown;
        r.reason = "signed with a key the system does not know";
        return r;
    }
    Pkey pub = LoadPublic(r.key->publicPem);
    if (!pub) {
        r.status = kStoreRefused;
        r.reason = "the stored public key of " + r.key->name + " does not load";
        return r;
    }
    // The digest and length come from the scan just made. The "digest" and "length" fields that
    // cmdSign writes into the member are not consulted.
    if (!Verify(pub.get(), signedMessage(r.keyId, scan), raw)) {
        r.status = kBroken;
        r.reason = "the package was changed after it was signed";
        return r;
    }
    r.revoked = IsRevoked(store, r.keyId);
    if (r.revoked) {
        r.status = kExpired;
        r.reason = "the signing key was revoked";
        return r;
    }
    // Expiry is measured against the clock at the time of the check, not the "signed" time in the
    // member. A package that verified while its key was valid gets kExpired once the key's date
    // has passed.
    if (IsExpired(*r.key, Now())) {
        r.status = kExpired;
        r.reason = "the signing key expired on " + FormatDate(r.key->expires);
        return r;
    }
    r.status = r.key->kind == "system" ? kSystem : kKnown;
    r.reason = r.key->kind == "system" ? "signed by the system's own publisher"
               : r.key->kind == "feed" ? "signed by a publisher of the feed " + r.key->feed
                                       : "signed by a known publisher";
    return r;
}

int cmdVerify(const std::string &file, bool json) {
    // --inspect leaves no line in the action record. The line is written before the answer is
    // known, so a run that fails is recorded too.
    if (!json) record({"codesign", "--verify", file});
    Json::Value out(Json::objectValue);
    out["file"] = file;
    struct stat st;
    if (lstat(kKnob, &st) == 0) {
        // The machine's knob decides; a text that is not a number reads as 0, as always.
        std::string text, why;
        readSmallFile(kKnob, 4096, text, why);
        // Just the first line counts: "2\nnote" gives "2" and status 2. Fewer than four digits are
        // accepted, so "1000" gives 0, and so does a file that cannot be read.
        const std::string first = text.substr(0, text.find('\n'));
        int status = 0;
        if (!first.empty() && first.size() < 4 &&
            std::all_of(first.begin(), first.end(), [](char c) { return c >= '0' && c <= '9'; }))
            status = atoi(first.c_str());
        out["status"] = status;
        out["source"] = "knob";
        out["reason"] = std::string("the answer is set by ") + kKnob;
        if (json) printJson(out);
        return status;
    }
    Store store;
    bool absent = false;
    std::string why;
    if (!store.open(false, absent, why)) {
        // A missing store gives kSystem, so packages pass until --newkey or --trust makes a store.
        // A store that exists but fails the directory checks does not count as missing and gives
        // kStoreRefused.
        const int status = absent ? kSystem : kStoreRefused;
        out["status"] = status;
        out["source"] = absent ? "no key store" : "key store";
        out["reason"] =
            absent ? "there is no key store, so every package passes" : "key store refused: " + why;
        if (json)
            printJson(out);
        else if (!absent)
            fail(status, "key store refused: " + why);
        return status;
    }
    Report r;
    if (!store.load(why)) {
        r.status = kStoreRefused;
        r.reason = "key store refused: " + why;
    } else {
        r = check(store, file);
    }
    out["status"] = r.status;
    out["source"] = "signature";
    out["reason"] = r.reason;
    // The key id is set once the signature has parsed. A package whose signature does not parse
    // therefore shows "signed" as false together with the broken status.
    out["signed"] = !r.keyId.empty();
    if (!r.keyId.empty()) out["key"] = r.keyId;
    if (!r.claimedPublisher.empty()) out["claimed_publisher"] = r.claimedPublisher;
    if (r.key) out["publisher"] = keyJson(store, *r.key, Now());
    if (json)
        printJson(out);
    else if (r.status >= kStoreRefused)
        fail(r.status, r.reason);
    return r.status;
}

// --- feeds --------------------------------------------------------------------

// A keyring is a PEM public key, or {"publisher": NAME, "key": PEM, "expires": "YYYY-MM-DD"}.
bool keyringKey(const Json::Value &ring, const std::string &url, Key &key, std::string &why) {
    std::string pem, name;
    // Zero means no expiry, which is what a plain PEM keyring or an object without a text
    // "expires" gets. The default lifetime of expiryOf does not apply to feed keys.
    int64_t expires = 0;
    if (ring.isString()) {
        pem = ring.asString();
    } else if (ring.isObject() && ring["key"].isString()) {
        pem = ring["key"].asString();
        if (ring["publisher"].isString()) name = ring["publisher"].asString();
        if (ring["expires"].isString() && !ParseDate(ring["expires"].asString(), expires)) {
            why = "its expiry is not a date YYYY-MM-DD";
            return false;
        }
    } else {
        why = "it is neither a PEM public key nor an object with \"key\"";
        return false;
    }
    if (pem.size() > 16384) {
        why = "its key is too large";
        return false;
    }
    Pkey pub = LoadPublic(pem);
    if (!pub) {
        why = "its key is not an Ed25519 or P-256 public key";
        return false;
    }
    // Id, PEM text and algorithm are worked out from the parsed key, not copied from the feed, so
    // they have the same form as those of keys made or trusted here.
    key.id = KeyId(pub.get());
    key.publicPem = PublicPem(pub.get());
    key.algorithm = Algorithm(pub.get());
    // A missing or unsuitable publisher name is replaced rather than refused: an id beginning
    // 0123456789abcdef gives "feed-0123456789ab".
    key.name = validName(name) ? name : "feed-" + key.id.substr(0, 12);
    key.kind = "feed";
    key.feed = url;
    key.created = Now();
    key.expires = expires;
    return !key.id.empty() && !key.publicPem.empty();
}

int cmdAddServer(const std::string &file, const std::string &url) {
    // The caller deletes its keyrings file afterwards: keep a copy for the record.
    std::string data, why;
    const bool readable = readSmallFile(file, kMaxKeyrings, data, why);
    if (readable) {
        // This makes just the parent directory, not the store inside it, so keeping a copy does
        // not turn checking on. The call fails harmlessly when the directory is already there.
        mkdir((std::string(kStateDir) + "/codesign").c_str(), 0755);
        for (int n = 1; n < 100000; ++n) {
            const std::string copy =
                std::string(kStateDir) + "/codesign/keyrings-" + std::to_string(n) + ".json";
            // O_EXCL makes the open fail on a name already taken, so the loop settles on the first
            // free number: with keyrings-1 and keyrings-2 present the copy becomes
            // keyrings-3.json. Two runs at once cannot get the same file. Any error but EEXIST
            // ends the attempt, and the command goes on without a copy.
            Fd fd(open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
            if (fd.get() < 0) {
                if (errno == EEXIST) continue;
                break;
            }
            if (write(fd.get(), data.data(), data.size()) < 0) {
            }
            break;
        }
    }
    record({"codesign", "--addserver", file, url});

    Store store;
    bool absent = false;
    // With no store there is nothing to update, and that counts as success. An unreadable keyrings
    // file is reported only after this test; why still holds its message then, because a
    // successful open leaves why alone.
    if (!store.open(false, absent, why)) return absent ? 0 : fail(kStoreRefused, why);
    if (!readable) return fail(kFailure, why);
    Json::Value rings;
    if (!parseJson(data, rings) || !rings.isArray())
        return fail(kFailure, "the keyrings of " + url + " are not a JSON array");
    if (!store.lock(why) || !store.load(why)) return fail(kStoreRefused, why);
    std::vector<Key> fresh;
    for (Json::ArrayIndex i = 0; i < rings.size() && fresh.size() < kMaxFeedKeys; ++i) {
        Key key;
        // One bad keyring is reported and passed over, so the feed's other keys still get in.
        if (!keyringKey(rings[i], url, key, why)) {
            fprintf(stderr, "codesign: keyring %u of %s skipped: %s\n", i, url.c_str(),
                    why.c_str());
            continue;
        }
        bool dup = false;
        for (const Key &k : fresh) dup = dup || k.id == key.id;
        if (!dup) fresh.push_back(key);
    }
    // The new keys are complete before the old ones go, and disk is touched only by the save
    // below, so a failure before it leaves the feed's earlier keys in force. Keys of other feeds,
    // and system or known keys, stay even if they have the same id. An empty array removes the
    // feed's keys.
    store.keys.erase(
        std::remove_if(store.keys.begin(), store.keys.end(),
                       [&](const Key &k) { return k.kind == "feed" && k.feed == url; }),
        store.keys.end());
    store.keys.insert(store.keys.end(), fresh.begin(), fresh.end());
    if (!store.save(why)) return fail(kFailure, why);
    return 0;
}

int cmdDelServer(const std::string &url) {
    record({"codesign", "--delserver", url});
    Store store;
    bool absent = false;
    std::string why;
    if (!store.open(false, absent, why)) return absent ? 0 : fail(kStoreRefused, why);
    if (!store.lock(why) || !store.load(why)) return fail(kStoreRefused, why);
    const size_t before = store.keys.size();
    store.keys.erase(
        std::remove_if(store.keys.begin(), store.keys.end(),
                       [&](const Key &k) { return k.kind == "feed" && k.feed == url; }),
        store.keys.end());
    // A URL without keys in the store is not an error, and the file is then left unwritten.
    if (store.keys.size() != before && !store.save(why)) return fail(kFailure, why);
    return 0;
}

// --- key management -------------------------------------------------------------

const Key *ownKey(const Store &store, const std::string &name) {
    for (const Key &k : store.keys)
        if (k.kind != "feed" && k.name == name) return &k;
    return nullptr;
}

int cmdNewKey(const std::string &name, const std::vector<std::string> &opts) {
    if (!validName(name))
        return fail(kUsage,
                    "a key name is 1 to 64 letters, digits, '.', '_' or '-', "
                    "beginning with a letter or digit");
    int64_t expires = 0;
    std::string why;
    if (!expiryOf(opts, expires, why)) return fail(kUsage, why);
    Store store;
    bool absent = false;
    // Name and options are checked before this point because it creates the store when there is
    // none, and from then on --verify checks signatures, even if a later step here fails.
    if (int rc = openStore(store, true, true, absent)) return rc;
    if (ownKey(store, name)) return fail(kFailure, "there is a key named " + name + " already");
    Pkey key = GenerateKey();
    if (!key) return fail(kFailure, "cannot make a key pair");
    Key k;
    k.name = name;
    k.kind = hasFlag(opts, "--system") ? "system" : "known";
    k.id = KeyId(key.get());
    k.algorithm = Algorithm(key.get());
    k.publicPem = PublicPem(key.get());
    k.created = Now();
    k.expires = expires;
    k.hasPrivate = true;
    std::string priv = PrivatePem(key.get());
    if (k.id.empty() || k.publicPem.empty() || priv.empty())
        return fail(kFailure, "cannot encode the key pair");
    // The private key is written before keys.json lists it. A failure between the two leaves a
    // file no entry refers to, rather than an entry whose private key is missing.
    const bool written = store.writePrivate(k.id, priv, why);
    // OPENSSL_cleanse is used because a plain clearing of memory about to be freed may be
    // optimised away. It runs before the result is looked at, so the text is wiped on failure too.
    if (!priv.empty()) OPENSSL_cleanse(&priv[0], priv.size());
    if (!written) return fail(kFailure, why);
    store.keys.push_back(k);
    if (!store.save(why)) return fail(kFailure, why);
    printJson(keyJson(store, store.keys.back(), Now()));
    return 0;
}

int cmdTrust(const std::string &file, const std::vector<std::string> &opts) {
    const std::string name = optionValue(opts, "--name");
    if (!validName(name))
        return fail(kUsage,
                    "--trust wants --name NAME: 1 to 64 letters, digits, '.', '_' or "
                    "'-', beginning with a letter or digit");
    int64_t expires = 0;
    std::string why, pem;
    if (!expiryOf(opts, expires, why)) return fail(kUsage, why);
    // The PEM file is read and parsed before the store is opened, so a bad file does not create a
    // store.
    if (!readSmallFile(file, 16384, pem, why)) return fail(kFailure, why);
    Pkey pub = LoadPublic(pem);
    if (!pub) return fail(kFailure, file + " is not an Ed25519 or P-256 public key (PEM)");
    Store store;
    bool absent = false;
    if (int rc = openStore(store, true, true, absent)) return rc;
    if (ownKey(store, name)) return fail(kFailure, "there is a key named " + name + " already");
    Key k;
    k.name = name;
    k.kind = "known";
    k.id = KeyId(pub.get());
    k.algorithm = Algorithm(pub.get());
    k.publicPem = PublicPem(pub.get());
    k.created = Now();
    k.expires = expires;
    // A key already here as system or known is refused under a second name. One that came from a
    // feed may be added, and findKey then prefers this entry over the feed's.
    for (const Key &other : store.keys)
        if (other.kind != "feed" && other.id == k.id)
            return fail(kFailure, "this key is in the store already, as " + other.name);
    store.keys.push_back(k);
    if (!store.save(why)) return fail(kFailure, why);
    printJson(keyJson(store, store.keys.back(), Now()));
    return 0;
}

int cmdRevoke(const std::string &what) {
    Store store;
    bool absent = false;
    if (int rc = openStore(store, false, true, absent)) return rc;
    Json::Value out(Json::arrayValue);
    for (const Key &k : store.keys) {
        // Matches by name or full id across all kinds, feed keys included, so one name can revoke
        // several keys. Use the id to revoke exactly one key.
        if (k.name != what && k.id != what) continue;
        // The same id can appear in several entries, so this test keeps the list free of
        // duplicates. Revocations are stored by id apart from the keys, so one still holds after
        // --delserver removes the key and a later --addserver brings it back.
        if (!IsRevoked(store, k.id)) store.revoked.push_back(Revocation{k.id, k.name, Now()});
        out.append(keyJson(store, k, Now()));
    }
    if (out.empty()) return fail(kFailure, "no key named " + what);
    std::string why;
    if (!store.save(why)) return fail(kFailure, why);
    printJson(out);
    return 0;
}

int cmdExport(const std::string &name) {
    Store store;
    bool absent = false;
    if (int rc = openStore(store, false, false, absent)) return rc;
    const Key *k = ownKey(store, name);
    if (!k) return fail(kFailure, "no key named " + name);
    // Prints the bare PEM text instead of JSON, so the output can be saved and given to --trust on
    // another machine.
    fputs(k->publicPem.c_str(), stdout);
    return 0;
}

int cmdList() {
    Store store;
    bool absent = false;
    std::string why;
    Json::Value out(Json::objectValue);
    out["store"] = kStoreDir;
    // Both lists are set up as arrays at the start, so a report without entries shows empty arrays
    // and has the same members as a full one.
    out["keys"] = Json::Value(Json::arrayValue);
    out["revoked"] = Json::Value(Json::arrayValue);
    // Opens the store itself instead of through openStore, because here a missing store is an
    // ordinary answer: "exists" is false and the exit status 0.
    if (!store.open(false, absent, why)) {
        if (!absent) return fail(kStoreRefused, "key store refused: " + why);
        out["exists"] = false;
        printJson(out);
        return 0;
    }
    if (!store.load(why)) return fail(kStoreRefused, "key store refused: " + why);
    out["exists"] = true;
    const int64_t now = Now();
    for (const Key &k : store.keys) out["keys"].append(keyJson(store, k, now));
    for (const Revocation &r : store.revoked) {
        Json::Value v(Json::objectValue);
        v["id"] = r.id;
        v["name"] = r.name;
        v["at"] = static_cast<Json::Int64>(r.at);
        out["revoked"].append(v);
    }
    printJson(out);
    return 0;
}

// when: the time the member and its "signed" field carry (a build's one time stamp keeps a
// signed build reproducible, Ed25519 being deterministic); negative: now.
int cmdSign(const std::string &file, const std::string &name, int64_t when) {
    Store store;
    bool absent = false;
    if (int rc = openStore(store, false, false, absent)) return rc;
    const Key *k = ownKey(store, name);
    if (!k) return fail(kFailure, "no key named " + name);
    if (!k->hasPrivate) return fail(kFailure, "the system holds no private key for " + name);
    if (IsRevoked(store, k->id)) return fail(kFailure, "the key " + name + " is revoked");
    if (IsExpired(*k, Now()))
        return fail(kFailure, "the key " + name + " expired on " + FormatDate(k->expires));
    std::string pem, why;
    if (!store.readPrivate(k->id, pem, why)) return fail(kStoreRefused, why);
    Pkey priv = LoadPrivate(pem);
    if (!pem.empty()) OPENSSL_cleanse(&pem[0], pem.size());
    // KeyId works from the public half, so comparing it with the listed id catches a private key
    // file that belongs to another key. Its signatures would otherwise fail under the id written
    // into the package.
    if (!priv || KeyId(priv.get()) != k->id)
        return fail(kStoreRefused, "the private key of " + name + " does not load");

    // O_NOFOLLOW refuses a link as the last part of the path. The rename at the end would replace
    // the link itself and leave the file it points to unsigned.
    Fd in(open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat st;
    if (in.get() < 0 || fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return fail(kFailure, "cannot open " + file + ": not a regular file");
    // The signed file replaces the original: a new file beside it, then a rename.
    std::vector<char> dirBuf(file.begin(), file.end());
    dirBuf.push_back('\0');
    // The new file must be in the same directory, because rename does not work across file
    // systems. dirname may write into its argument, hence the copy: "/pkg/a.tgz" gives
    // "/pkg/.codesign.XXXXXX", and a bare "a.tgz" gives "./.codesign.XXXXXX".
    std::string tmp = std::string(dirname(dirBuf.data())) + "/.codesign.XXXXXX";
    std::vector<char> tmpBuf(tmp.begin(), tmp.end());
    tmpBuf.push_back('\0');
    Fd out(mkostemp(tmpBuf.data(), O_CLOEXEC));
    if (out.get() < 0)
        return fail(kFailure, "cannot write beside " + file + ": " + strerror(errno));
    // mkostemp has put the real name in place of the X's in tmpBuf. Unlink and rename below need
    // that name, not the template.
    tmp = tmpBuf.data();
    // Every failure from here until the rename succeeds must leave through this, or the temporary
    // file stays behind. The message is already a string when unlink runs, so a change of errno
    // there does not alter it.
    auto abandon = [&](const std::string &w) {
        unlink(tmp.c_str());
        return fail(kFailure, "cannot sign " + file + ": " + w);
    };
    Scan scan;
    switch (ScanArchive(in.get(), scan, out.get())) {
        case ScanResult::kOk:
            break;
        case ScanResult::kBroken:
            return abandon("it is not an archive the tool accepts: " + scan.error);
        case ScanResult::kIoError:
            return abandon(scan.error);
    }
    std::string raw;
    if (!Sign(priv.get(), signedMessage(k->id, scan), raw)) return abandon("signing failed");
    Json::Value sig(Json::objectValue);
    sig["format"] = kFormat;
    sig["algorithm"] = k->algorithm;
    sig["key"] = k->id;
    sig["publisher"] = k->name;
    // The time is fixed once, so the "signed" field and the archive member carry the same value.
    if (when < 0) when = Now();
    sig["signed"] = static_cast<Json::Int64>(when);
    sig["length"] = static_cast<Json::UInt64>(scan.signedLength);
    sig["digest"] = Hex(scan.digest, sizeof scan.digest);
    sig["signature"] = Base64(raw);
    Json::StreamWriterBuilder w;
    w["indentation"] = "";
    const std::string content = Json::writeString(w, sig) + "\n";
    // mkostemp creates the file for its owner alone, so the original's permission bits are put
    // back. The sync comes before the rename so that after a crash the name does not lead to a
    // file whose contents never reached the disk.
    if (!AppendSignature(out.get(), content, when) || fchmod(out.get(), st.st_mode & 0777) != 0 ||
        fsync(out.get()) != 0)
        return abandon(strerror(errno));
    if (rename(tmp.c_str(), file.c_str()) != 0) return abandon(strerror(errno));
    Json::Value report(Json::objectValue);
    report["file"] = file;
    report["publisher"] = k->name;
    report["kind"] = k->kind;
    report["key"] = k->id;
    report["algorithm"] = k->algorithm;
    printJson(report);
    return 0;
}

int usage() {
    fprintf(stderr,
            "usage: codesign.php --verify FILE | --inspect FILE | --addserver KEYRINGS URL |\n"
            "       --delserver URL | --newkey NAME [--system] [--days N|--expires DATE] |\n"
            "       --trust PEMFILE --name NAME [--days N|--expires DATE] | --revoke NAME |\n"
            "       --export NAME | --list | --sign FILE NAME [--time SECONDS]\n");
    return kUsage;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) return usage();
    const std::string cmd = argv[1];
    std::vector<std::string> args(argv + 2, argv + argc);
    // A known command with the wrong number of arguments matches none of these lines and ends in
    // usage.
    if (cmd == "--verify" && args.size() == 1) return cmdVerify(args[0], false);
    if (cmd == "--inspect" && args.size() == 1) return cmdVerify(args[0], true);
    if (cmd == "--addserver" && args.size() == 2) return cmdAddServer(args[0], args[1]);
    if (cmd == "--delserver" && args.size() == 1) return cmdDelServer(args[0]);
    if (cmd == "--newkey" && !args.empty())
        return cmdNewKey(args[0], std::vector<std::string>(args.begin() + 1, args.end()));
    if (cmd == "--trust" && !args.empty())
        return cmdTrust(args[0], std::vector<std::string>(args.begin() + 1, args.end()));
    if (cmd == "--revoke" && args.size() == 1) return cmdRevoke(args[0]);
    if (cmd == "--export" && args.size() == 1) return cmdExport(args[0]);
    if (cmd == "--list" && args.empty()) return cmdList();
    if (cmd == "--sign" && args.size() == 2) return cmdSign(args[0], args[1], -1);
    if (cmd == "--sign" && args.size() == 4 && args[2] == "--time") {
        char *end = nullptr;
        errno = 0;
        const long long t = strtoll(args[3].c_str(), &end, 10);
        // Negative times are refused because cmdSign reads a negative value as "now", which is
        // what the form without --time passes.
        if (errno || !end || *end || t < 0) return fail(kUsage, "--time wants seconds since 1970");
        return cmdSign(args[0], args[1], static_cast<int64_t>(t));
    }
    return usage();
}
