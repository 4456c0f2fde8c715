#include "tavoplatform/keyfile.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal.h"

using namespace tavoplat;

static const char kSrc[] = "keyfile";

namespace {

enum class Load { Ok, Missing, Failed };

// Reads a file's lines; a file that is not there (or a path through a non-directory)
// is missing, any other failure is a failure.
Load loadLines(const char *file, std::vector<std::string> &lines, bool &endsWithNewline) {
    lines.clear();
    endsWithNewline = true;
    std::string data;
    if (!readFile(file, data)) {
        if (errno == ENOENT || errno == ENOTDIR) return Load::Missing;
        setErr(errFromErrno(errno), kSrc, __LINE__);
        return Load::Failed;
    }
    size_t pos = 0;
    while (pos < data.size()) {
        size_t nl = data.find('\n', pos);
        if (nl == std::string::npos) {
            lines.push_back(data.substr(pos));
            endsWithNewline = false;
            break;
        }
        lines.push_back(data.substr(pos, nl - pos));
        pos = nl + 1;
    }
    return Load::Ok;
}

// A file's bytes with a NUL after them, in a malloc'ed buffer that is not
// zeroed first (a hash may take it over whole).
class FileBytes {
  public:
    FileBytes() = default;
    FileBytes(const FileBytes &) = delete;
    FileBytes &operator=(const FileBytes &) = delete;
    ~FileBytes() { free(buf_); }
    // Starts from a buffer of cap bytes read into before (null: none).
    void adopt(char *buf, size_t cap) {
        free(buf_);
        buf_ = buf;
        cap_ = buf ? cap : 0;
        len_ = 0;
    }
    char *data() { return buf_; }
    size_t size() const { return len_; }
    // Room for n bytes and the NUL, keeping what was read.
    bool reserve(size_t n) {
        if (n + 1 <= cap_) return true;
        char *grown = static_cast<char *>(realloc(buf_, n + 1));
        if (!grown) return false;
        buf_ = grown;
        cap_ = n + 1;
        return true;
    }
    void setSize(size_t n) {
        len_ = n;
        buf_[n] = '\0';
    }
    size_t capacity() const { return cap_ ? cap_ - 1 : 0; }
    // Hands the buffer (allocated() bytes) to the caller.
    size_t allocated() const { return cap_; }
    char *release() {
        char *b = buf_;
        buf_ = nullptr;
        cap_ = len_ = 0;
        return b;
    }

  private:
    char *buf_ = nullptr;
    size_t cap_ = 0, len_ = 0;
};

// Reads a file that must be a regular file: a fifo (which would block a
// reader with no writer) or a device is refused, not waited on. Every listing
// reads each package's INFO this way, so it costs one open, fstat and read:
// a regular file reads short only at its end, so a short read once the size
// fstat gave is reached needs no second read to see the end.
Load readKeyFile(const char *file, FileBytes &data) {
    const int fd = open(file, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return Load::Missing;
        setErr(errFromErrno(errno), kSrc, __LINE__);
        return Load::Failed;
    }
    struct stat st;
    int err = 0;
    if (fstat(fd, &st) != 0)
        err = errno;
    else if (!S_ISREG(st.st_mode))
        err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    // One byte more than the file, to see its end in the same read.
    size_t len = 0;
    if (!err && !data.reserve(static_cast<size_t>(st.st_size > 0 ? st.st_size : 0) + 1))
        err = ENOMEM;
    while (!err) {
        if (len == data.capacity() &&
            !data.reserve(data.capacity() * 2)) {  // longer than fstat said
            err = ENOMEM;
            break;
        }
        const size_t asked = data.capacity() - len;
        const ssize_t n = read(fd, data.data() + len, asked);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) err = errno;
        if (n <= 0) break;
        len += static_cast<size_t>(n);
        if (static_cast<size_t>(n) < asked && len >= static_cast<size_t>(st.st_size)) break;
    }
    close(fd);
    if (err) {
        setErr(errFromErrno(err), kSrc, __LINE__);
        return Load::Failed;
    }
    data.setSize(len);
    return Load::Ok;
}

bool isSkipped(const std::string &line) { return line.empty() || line[0] == '#'; }

bool isSectionHeader(const std::string &line, std::string *name) {
    if (line.size() < 2 || line.front() != '[' || line.back() != ']') return false;
    if (name) *name = line.substr(1, line.size() - 2);
    return true;
}

// Splits a key line at sep; false for lines that hold no key.
bool splitLine(const std::string &line, const std::string &sep, std::string &key,
               std::string &value) {
    if (isSkipped(line)) return false;
    size_t at = line.find(sep);
    if (at == std::string::npos) return false;
    key = line.substr(0, at);
    value = line.substr(at + sep.size());
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
    return true;
}

int copyOut(const std::string &value, char *buf, int size) {
    if (!buf || size <= 0) return 1;
    size_t n =
        value.size() < static_cast<size_t>(size - 1) ? value.size() : static_cast<size_t>(size - 1);
    memcpy(buf, value.data(), n);
    buf[n] = '\0';
    return 1;
}

// Lays out one line from format, filling its first %s with key and its second with value;
// only %s and %% are interpreted, so a value can never act as a format.
std::string layoutLine(const char *format, const std::string &key, const std::string &value) {
    const char *fmt = format ? format : "%s=\"%s\"\n";
    std::string out;
    int filled = 0;
    for (const char *p = fmt; *p; ++p) {
        if (p[0] == '%' && p[1] == 's') {
            out += filled == 0 ? key : (filled == 1 ? value : std::string());
            ++filled;
            ++p;
        } else if (p[0] == '%' && p[1] == '%') {
            out += '%';
            ++p;
        } else {
            out += *p;
        }
    }
    if (out.empty() || out.back() != '\n') out += '\n';
    return out;
}

bool validKey(const char *key) {
    return key && *key && key[0] != '#' && key[0] != '[' && !strchr(key, '=') && !strchr(key, '\n');
}

// The keys a caller asks for, in an open-addressed table: one hash and one
// comparison per line of the file. Up to kInline keys it lives on the stack:
// every INFO of a listing is read with some forty.
class KeySet {
  public:
    struct Slot {
        const char *key = nullptr;
        size_t len = 0;
        int index = 0;
        bool found = false;
        char *keyAt = nullptr, *value = nullptr;  // in the file's bytes, once found
    };

    // Room for n keys.
    explicit KeySet(size_t n) {
        size_t cap = 16;
        while (cap < 2 * n) cap *= 2;
        if (cap > kInline * 2) {
            heap_.assign(cap, Slot());
            slots_ = heap_.data();
        } else {
            slots_ = inline_;
        }
        cap_ = cap;
    }
    KeySet(const KeySet &) = delete;
    KeySet &operator=(const KeySet &) = delete;

    // False when key was asked already (under an earlier index).
    bool insert(const char *key, int index) {
        const std::string_view k(key);
        Slot *s = probe(k);
        if (s->key) return false;
        s->key = key;
        s->len = k.size();
        s->index = index;
        ++count_;
        return true;
    }

    Slot *find(std::string_view k) {
        Slot *s = probe(k);
        return s->key ? s : nullptr;
    }

    // Calls f(slot) for every key found, in the order the keys were asked,
    // until f answers false.
    template <typename F>
    void forEachFound(F f) {
        Slot *few[kInline];
        std::vector<Slot *> many;
        Slot **found = few;
        if (count_ > kInline) {
            many.resize(count_);
            found = many.data();
        }
        size_t n = 0;
        for (size_t i = 0; i < cap_; ++i)
            if (slots_[i].found) found[n++] = &slots_[i];
        std::sort(found, found + n,
                  [](const Slot *a, const Slot *b) { return a->index < b->index; });
        for (size_t i = 0; i < n; ++i)
            if (!f(*found[i])) return;
    }

  private:
    static constexpr size_t kInline = 64;

    // Length and three bytes: key names differ there, and it costs a few
    // instructions instead of a pass over every byte of every line's key.
    static size_t hash(std::string_view k) {
        if (k.empty()) return 0;
        const auto b = [&k](size_t i) {
            return static_cast<size_t>(static_cast<unsigned char>(k[i]));
        };
        return ((k.size() * 31 + b(0)) * 31 + b(k.size() / 2)) * 31 + b(k.size() - 1);
    }
    // The slot that holds k, or the empty slot where it would go (the table
    // is never more than half full).
    Slot *probe(std::string_view k) {
        const size_t mask = cap_ - 1;
        for (size_t i = hash(k) & mask;; i = (i + 1) & mask) {
            Slot &s = slots_[i];
            if (!s.key || (s.len == k.size() && memcmp(s.key, k.data(), k.size()) == 0)) return &s;
        }
    }

    Slot inline_[kInline * 2];
    std::vector<Slot> heap_;
    Slot *slots_ = nullptr;
    size_t cap_ = 0;
    size_t count_ = 0;
};

// Scans data (size bytes, NUL-terminated at size) in place for the keys of
// wanted, terminating each wanted key and value inside the buffer and handing
// them to take(slot, key, value, length); take answers false to stop. Answers the number of
// distinct keys found. Every listing reads each package's INFO this way, and
// copying each line and value (base64 icons included) cost more than reading
// the file.
template <typename Take>
int scanKeys(char *buf, size_t size, const char *sep, KeySet &wanted, Take take) {
    const std::string_view separator = (sep && *sep) ? sep : "=";
    int found = 0;
    size_t pos = 0;
    while (pos < size) {
        const char *nlp = static_cast<const char *>(memchr(buf + pos, '\n', size - pos));
        const size_t end = nlp ? static_cast<size_t>(nlp - buf) : size;
        const std::string_view line(buf + pos, end - pos);
        const size_t lineStart = pos;
        pos = end + 1;
        if (line.empty() || line[0] == '#') continue;
        const size_t at = line.find(separator);
        if (at == std::string_view::npos) continue;
        KeySet::Slot *slot = wanted.find(line.substr(0, at));
        if (!slot) continue;
        size_t vBegin = lineStart + at + separator.size();
        size_t vEnd = end;
        if (vEnd - vBegin >= 2 && buf[vBegin] == '"' && buf[vEnd - 1] == '"') {
            ++vBegin;
            --vEnd;
        }
        // The line is done with, so its key and value are terminated in place
        // (the key on its separator, the value at most at size, where the
        // buffer holds its own NUL).
        buf[lineStart + at] = '\0';
        buf[vEnd] = '\0';
        if (!take(*slot, buf + lineStart, buf + vBegin, vEnd - vBegin)) return found;
        if (!slot->found) {
            slot->found = true;
            ++found;
        }
    }
    return found;
}

int saveLines(const char *file, const std::vector<std::string> &lines) {
    std::string data;
    for (const auto &l : lines) {
        data += l;
        data += '\n';
    }
    if (!writeText(file, data)) {
        setErr(errFromErrno(errno), kSrc, __LINE__);
        return -1;
    }
    return 0;
}

}  // namespace

extern "C" {

int TLIBCFileGetKeyValue(const char *file, const char *key, char *buf, int size) {
    if (!file || !key) {
        setErr(kErrInvalid, kSrc, __LINE__);
        return -1;
    }
    if (buf && size > 0) buf[0] = '\0';
    std::string data;
    if (!readFile(file, data)) {
        if (errno == ENOENT || errno == ENOTDIR) return 0;
        setErr(errFromErrno(errno), kSrc, __LINE__);
        return -1;
    }
    // Scanned in place: the system's configuration is read this way for
    // every script run.
    const std::string_view all(data), wanted(key);
    bool found = false;
    std::string_view value;
    size_t pos = 0;
    while (pos < all.size()) {
        size_t nl = all.find('\n', pos);
        if (nl == std::string_view::npos) nl = all.size();
        const std::string_view line = all.substr(pos, nl - pos);
        pos = nl + 1;
        if (line.empty() || line[0] == '#') continue;
        const size_t at = line.find('=');
        if (at == std::string_view::npos || line.substr(0, at) != wanted) continue;
        value = line.substr(at + 1);
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        found = true;  // keep going: the last one wins
    }
    if (!found) return 0;
    return copyOut(std::string(value), buf, size);
}

int TLIBCFileSetKeyValue(const char *file, const char *key, const char *value, const char *format) {
    if (!file || !validKey(key) || !value || strchr(value, '\n')) {
        setErr(kErrInvalid, kSrc, __LINE__);
        return -1;
    }
    std::vector<std::string> lines;
    bool nl;
    if (loadLines(file, lines, nl) == Load::Failed) return -1;
    std::string newLine = layoutLine(format, key, value);
    newLine.pop_back();
    std::vector<std::string> out;
    bool placed = false;
    std::string k, v;
    for (const auto &line : lines) {
        if (splitLine(line, "=", k, v) && k == key) {
            // The first line takes the new value; later repeats would shadow it.
            if (!placed) out.push_back(newLine);
            placed = true;
            continue;
        }
        out.push_back(line);
    }
    if (!placed) out.push_back(newLine);
    return saveLines(file, out);
}

int TLIBCFileRemoveKey(const char *file, const char *key) {
    if (!file || !validKey(key)) {
        setErr(kErrInvalid, kSrc, __LINE__);
        return -1;
    }
    std::vector<std::string> lines;
    bool nl;
    Load l = loadLines(file, lines, nl);
    if (l == Load::Failed) return -1;
    if (l == Load::Missing) return 0;
    std::vector<std::string> out;
    bool removed = false;
    std::string k, v;
    for (const auto &line : lines) {
        if (splitLine(line, "=", k, v) && k == key) {
            removed = true;
            continue;
        }
        out.push_back(line);
    }
    if (!removed) return 0;
    return saveLines(file, out);
}

int TLIBCINFOSetKeyValue(const char *key, const char *value) {
    return TLIBCFileSetKeyValue(TAVO_INFO_FILE, key, value, nullptr);
}

int TLIBCINFORemoveKey(const char *key) { return TLIBCFileRemoveKey(TAVO_INFO_FILE, key); }

int TLIBCFileGetKeys(const char *file, PTLIBSZLIST keys, PTLIBSZHASH *pHash, const char *sep) {
    if (!file || !keys || !pHash || !*pHash) {
        setErr(kErrInvalid, kSrc, __LINE__);
        return -1;
    }
    KeySet wanted(static_cast<size_t>(keys->nItem > 0 ? keys->nItem : 0));
    for (int i = 0; i < keys->nItem; ++i)
        if (keys->ppszItem[i]) wanted.insert(keys->ppszItem[i], i);
    // An empty hash lends the buffer of its last file, so that a listing reading
    // file after file into one hash allocates none.
    FileBytes data;
    if ((*pHash)->nItem == 0) {
        size_t cap = 0;
        char *lent = hashTakeBlock(*pHash, cap);
        data.adopt(lent, cap);
    }
    switch (readKeyFile(file, data)) {
        case Load::Missing:
            return 0;
        case Load::Failed:
            return -1;
        case Load::Ok:
            break;
    }
    // A hash that holds nothing takes the file's bytes whole, and the keys and
    // values found point into them: copying each value (the base64 icons of an
    // INFO are most of it) cost more than reading the file. Taken before the
    // scan, so a failure part way leaves no pointer into freed bytes. Its keys
    // go in in the order they were asked, the order in which a caller that
    // asked for many is likely to look them up.
    const size_t bytes = data.size() + 1;
    const bool inBlock =
        (*pHash)->nItem == 0 && hashAdoptBlock(*pHash, data.data(), data.allocated());
    char *const block = inBlock ? data.release() : nullptr;
    bool failed = false;
    const int found = scanKeys(inBlock ? block : data.data(), bytes - 1, sep, wanted,
                               [&](KeySet::Slot &slot, char *key, char *value, size_t) {
                                   if (!inBlock) {
                                       failed = TLIBCSzHashSetValue(pHash, slot.key, value) < 0;
                                       return !failed;
                                   }
                                   if (!slot.found) slot.keyAt = key;
                                   slot.value = value;  // the last one wins
                                   return true;
                               });
    if (inBlock)
        wanted.forEachFound([&](const KeySet::Slot &slot) {
            failed = !hashAppendInBlock(pHash, slot.keyAt, slot.value);
            return !failed;
        });
    return failed ? -1 : found;
}

int TLIBCFileGetSection(const char *file, const char *section, PTLIBSZHASH *pHash) {
    if (!file || !section || !pHash || !*pHash) {
        setErr(kErrInvalid, kSrc, __LINE__);
        return -1;
    }
    std::vector<std::string> lines;
    bool nl;
    Load l = loadLines(file, lines, nl);
    if (l == Load::Failed) return -1;
    bool in = false;
    std::set<std::string> found;
    std::string name, k, v;
    for (const auto &line : lines) {
        if (isSectionHeader(line, &name)) {
            in = name == section;
            continue;
        }
        if (!in || !splitLine(line, "=", k, v)) continue;
        if (TLIBCSzHashSetValue(pHash, k.c_str(), v.c_str()) < 0) return -1;
        found.insert(k);
    }
    return static_cast<int>(found.size());
}

int TLIBCFileEnumSection(const char *file, PTLIBSZLIST *pList) {
    if (!file || !pList || !*pList) {
        setErr(kErrInvalid, kSrc, __LINE__);
        return -1;
    }
    TLIBCSzListRemoveAll(*pList);
    std::vector<std::string> lines;
    bool nl;
    Load l = loadLines(file, lines, nl);
    if (l == Load::Failed) return -1;
    std::set<std::string> seen;
    std::string name;
    for (const auto &line : lines) {
        if (!isSectionHeader(line, &name) || !seen.insert(name).second) continue;
        if (TLIBCSzListPush(pList, name.c_str()) < 0) return -1;
    }
    return (*pList)->nItem;
}

int TLIBCFileGetSectionValue(const char *file, const char *section, const char *key, char *buf,
                             int size) {
    if (!file || !section || !key) {
        setErr(kErrInvalid, kSrc, __LINE__);
        return -1;
    }
    if (buf && size > 0) buf[0] = '\0';
    std::vector<std::string> lines;
    bool nl;
    Load l = loadLines(file, lines, nl);
    if (l == Load::Failed) return -1;
    bool in = false, found = false;
    std::string name, k, v, value;
    for (const auto &line : lines) {
        if (isSectionHeader(line, &name)) {
            in = name == section;
            continue;
        }
        if (in && splitLine(line, "=", k, v) && k == key) {
            value = v;
            found = true;
        }
    }
    if (!found) return 0;
    return copyOut(value, buf, size);
}

int TLIBCFileReplaceSubStr(const char *file, const char *from, const char *to) {
    if (!file || !from || !*from || !to) {
        setErr(kErrInvalid, kSrc, __LINE__);
        return -1;
    }
    std::string data;
    if (!readFile(file, data)) {
        setErr(errFromErrno(errno), kSrc, __LINE__);
        return -1;
    }
    std::string out;
    size_t pos = 0, n = 0, flen = strlen(from);
    for (;;) {
        size_t at = data.find(from, pos);
        if (at == std::string::npos) break;
        out.append(data, pos, at - pos);
        out += to;
        pos = at + flen;
        ++n;
    }
    if (n == 0) return 0;
    out.append(data, pos, std::string::npos);
    if (!writeText(file, out)) {
        setErr(errFromErrno(errno), kSrc, __LINE__);
        return -1;
    }
    return static_cast<int>(n);
}
}
