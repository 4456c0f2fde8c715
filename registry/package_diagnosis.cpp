// The diagnosis of a package file: what in it, as other tools or a hand make it, would keep it
// from installing or running, said as its author has to mend it. It reads member headers and
// a few small members straight from the file; nothing is extracted and nothing of it runs.

#include <errno.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "registry/package_archive.h"
#include "registry/registry_private.h"
#include "tavopkg/errcode.h"
#include "tavopkg/info_file.h"
#include "tavopkg/info_text.h"
#include "tavopkg/install_checks.h"
#include "tavopkg/package_log.h"
#include "util/log.h"
#include "util/raii.h"

// Turns one package file into a list of findings, a result code and, where INFO yields one, the
// package name. PMSDiagnosePackageFileWith builds a Diagnosis, whose run() loads the member
// headers, then checks the layout, INFO, the payload and the scripts in that order. The order
// matters: later steps look members up by name, and the payload step needs the checksum text and
// the error state that the INFO step leaves. A failed header or layout check ends the run, while
// later faults add up. PMSLogPackageFileDiagnosis then writes the finished result to the logs.
static const char kLogSource[] = "pkgtool";

namespace TAVOPackageTool {

namespace {

// INFO and the scripts are small texts; more than this is no package of ours.
const uint64_t kMaxText = 1 << 20;

// Faults in these scripts are reported as warnings, unlike those of start-stop-status, so they
// leave the result code alone.
const char *const kLifecycleScripts[] = {"preinst",    "postinst",   "preuninst",
                                         "postuninst", "preupgrade", "postupgrade"};

// Ends inside an open quotation: whoever appends it has to add the member names and the closing
// quote.
const char kBuildHint[] =
    "build it with \"tavopkg build DIR\", or with "
    "\"tar -cf FILE.tpk -C DIR";

// What kind of compressed or archive data bytes begin; "gzip" for gzip, empty when unknown.
std::string dataKind(const std::string &b) {
    // False when b is shorter than the magic, so short or empty data matches nothing and is never
    // read past its end.
    auto starts = [&](const char *magic, size_t n) {
        return b.size() >= n && memcmp(b.data(), magic, n) == 0;
    };
    if (starts("\x1f\x8b", 2)) return "gzip";
    if (starts("BZh", 3)) return "bzip2";
    // NOLINTNEXTLINE(bugprone-string-literal-with-embedded-nul): compared by length, NULs included
    if (starts("\xfd"
               "7zXZ\0",
               6))
        return "xz";
    if (starts("\x28\xb5\x2f\xfd", 4)) return "zstd";
    if (starts("\x5d\0\0", 3)) return "lzma";  // NOLINT(bugprone-string-literal-with-embedded-nul)
    if (starts("PK\x03\x04", 4)) return "zip";
    // The tar magic sits at offset 257 of the first header, so callers must pass more than the
    // first few bytes; both of them read up to 512.
    if (b.size() >= 263 && memcmp(b.data() + 257, "ustar", 5) == 0) return "plain tar";
    return std::string();
}

// Fills out with exactly n bytes from off, or fails: reaching the end of the file early counts as
// failure, while n of 0 succeeds with an empty out. The buffer is allocated up front, so callers
// bound n before calling. pread leaves the file offset alone, so reads may come in any order.
bool readBytes(int fd, uint64_t off, uint64_t n, std::string &out) {
    out.assign(static_cast<size_t>(n), '\0');
    size_t got = 0;
    while (got < out.size()) {
        const ssize_t r = pread(fd, &out[got], out.size() - got, static_cast<off_t>(off + got));
        // A signal may interrupt the read before any byte arrives; that is retried, not taken for
        // an error.
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

// Tar marks a plain file with '0', with NUL in old archives, or with '7' for a contiguous file;
// all three carry data at the member's offset.
bool isRegular(const Archive::Member &m) {
    return m.type == '0' || m.type == '\0' || m.type == '7';
}

// The first component of a stored member name, "./" and "/" dropped.
std::string topName(const std::string &name) {
    // Prefixes are dropped repeatedly: ".//./INFO" gives "INFO", "scripts/postinst" gives
    // "scripts", and "./" or "." gives an empty string. A name such as ".hidden" keeps its dot.
    size_t pos = 0;
    while (pos < name.size()) {
        if (name[pos] == '/') {
            ++pos;
        } else if (name.compare(pos, 2, "./") == 0) {
            pos += 2;
        } else if (name.substr(pos) == ".") {
            pos += 1;
        } else {
            break;
        }
    }
    const std::string rest = name.substr(pos);
    return rest.substr(0, rest.find('/'));
}

// Serves a single run(): members, findings and the result gather in its fields and are not reset.
// Each step reports through add() and returns early when its later checks would only repeat or
// build on a fault already found.
class Diagnosis {
  public:
    // O_NONBLOCK keeps the open from hanging when the path is a FIFO. A failed open is not
    // reported here; run() and notTar() test fd_ themselves.
    Diagnosis(const std::string &path, bool checksum)
        : path_(path),
          checksum_(checksum),
          fd_(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)) {}

    PackageFileDiagnosis run() {
        std::string why;
        if (!Archive::CheckPackageFile(path_, why, &members_)) {
            notTar(why);
            return finish();
        }
        if (!fd_) {
            add(true, "", 0, "the package file cannot be read");
            return finish();
        }
        // The map points into members_, which must not change from here on. When a name is stored
        // twice the later member replaces the earlier one in the map.
        for (const Archive::Member &m : members_) byName_[m.name] = &m;
        // Without a top-level INFO the lookups by exact name that follow would miss too, and bury
        // the real cause under further findings.
        if (!layout()) return finish();
        info();
        payload();
        scripts();
        return finish();
    }

  private:
    // The first error sets the general code and later ones leave it as it is; warnings never touch
    // it, so a result with only warnings keeps code 0. A line of 0 means the finding concerns the
    // whole file, and an empty file name the whole package.
    void add(bool error, const std::string &file, int line, const std::string &message) {
        PackageFileFinding f;
        f.error = error;
        f.file = file;
        f.line = line;
        f.message = message;
        result_.findings.push_back(f);
        if (error && result_.code == 0) result_.code = PKG_ERR_BROKEN;
    }

    PackageFileDiagnosis finish() {
        // Errors first; each kind keeps the order of the members.
        std::vector<PackageFileFinding> sorted;
        for (const auto &f : result_.findings)
            if (f.error) sorted.push_back(f);
        for (const auto &f : result_.findings)
            if (!f.error) sorted.push_back(f);
        result_.findings = sorted;
        return result_;
    }

    // Matches the stored name exactly, so "./INFO" is not found as "INFO".
    const Archive::Member *member(const std::string &name) const {
        auto it = byName_.find(name);
        return it == byName_.end() ? nullptr : it->second;
    }

    // The size is tested before the read, so a header claiming a huge member cannot cause a huge
    // allocation.
    bool text(const Archive::Member &m, std::string &out) {
        return isRegular(m) && m.size <= kMaxText && readBytes(fd_.get(), m.offset, m.size, out);
    }

    void notTar(const std::string &why) {
        std::string head;
        // A file shorter than 512 bytes fails this read and leaves kind empty, so it gets the
        // general message below.
        const std::string kind = fd_ && readBytes(fd_.get(), 0, 512, head) ? dataKind(head) : "";
        // Data with a tar header was refused for some other reason, which why already explains;
        // the compression advice would mislead there.
        if (!kind.empty() && kind != "plain tar") {
            add(true, "", 0,
                "the package file is " + kind +
                    "-compressed; a package file is a plain (uncompressed) tar archive: " +
                    kBuildHint + " INFO package.tgz ...\" (no compression option)");
            return;
        }
        add(true, "", 0, "the file is not a package: " + why);
    }

    // INFO must be a top-level member named exactly so: tar finds "INFO", not "./INFO".
    bool layout() {
        if (member("INFO")) return true;
        // Works out why INFO was not found, trying the likeliest packing mistakes in turn. The set
        // merges members under one directory and sorts the names for the suggested command.
        std::set<std::string> tops;
        bool dotted = false;
        for (const Archive::Member &m : members_) {
            if (m.name.compare(0, 2, "./") == 0) dotted = true;
            const std::string top = topName(m.name);
            if (!top.empty()) tops.insert(top);
        }
        std::string names;
        // Each name gets a leading blank, so INFO and scripts become " INFO scripts" and can
        // follow the directory in the command directly.
        auto listed = [&](const std::set<std::string> &set) {
            std::string out;
            for (const auto &n : set) out += " " + n;
            return out;
        };
        if (dotted && tops.count("INFO")) {
            add(true, "", 0,
                "the members are stored under \"./\" (\"./INFO\"; the archive was made with "
                "\"tar -C DIR .\"), so INFO is not found; " +
                    std::string(kBuildHint) + listed(tops) + "\"");
            return false;
        }
        // One common top directory suggests that the parent was packed. With hello/INFO and
        // hello/package.tgz, tops holds only "hello" and inner becomes INFO and package.tgz, so
        // the advice names hello as the directory to build from.
        if (tops.size() == 1) {
            const std::string top = *tops.begin();
            std::set<std::string> inner;
            for (const Archive::Member &m : members_) {
                std::string rest = m.name.substr(m.name.find(top) + top.size());
                while (!rest.empty() && rest[0] == '/') rest.erase(0, 1);
                const std::string t = topName(rest);
                if (!t.empty()) inner.insert(t);
            }
            if (inner.count("INFO")) {
                add(true, "", 0,
                    "every member is under the top directory \"" + top +
                        "/\", so INFO is not found; the package's files must be at the top: " +
                        "build it with \"tavopkg build " + top +
                        "\", or with \"tar -cf FILE.tpk -C " + top + listed(inner) + "\"");
                return false;
            }
        }
        add(true, "INFO", 0,
            "the package file has no INFO; " + std::string(kBuildHint) + " INFO package.tgz ...\"");
        return false;
    }

    // Works in two passes. Faults in how the text is written come first and end the step, because
    // a key that is misread for such a fault would otherwise also be reported as missing. Only a
    // cleanly written INFO goes on to the checks of keys and name.
    void info() {
        const Archive::Member *m = member("INFO");
        std::string t;
        if (!m || !text(*m, t)) {
            add(true, "INFO", 0, "INFO is not a readable file of at most 1 MiB");
            return;
        }
        const InfoTextCheck check = PMSCheckInfoText(t);
        bool textFault = false;
        // CR line ends, blanks and single quotes tend to recur on many lines; each kind is
        // reported once, at its first finding.
        bool crSeen = false, blankSeen = false, quoteSeen = false;
        for (const KeyTextFinding &f : check.findings) {
            switch (f.fault) {
                case KeyTextFault::ByteOrderMark:
                    add(true, "INFO", 1,
                        "INFO begins with a UTF-8 byte-order mark, so its first key is not read; "
                        "save it without the mark");
                    textFault = true;
                    break;
                case KeyTextFault::CarriageReturn:
                    if (!crSeen)
                        add(true, "INFO", f.line,
                            "INFO has CR (DOS) line ends, which become part of the values; "
                            "convert it to LF line ends (\"sed -i 's/\\r$//' INFO\")");
                    crSeen = textFault = true;
                    break;
                case KeyTextFault::BlanksAroundEquals:
                    if (!blankSeen)
                        add(true, "INFO", f.line,
                            "INFO has blanks around \"=\" (" + f.key +
                                " = ...), so the key is not read; write " + f.key + "=\"value\"");
                    blankSeen = textFault = true;
                    break;
                case KeyTextFault::SingleQuotes:
                    if (!quoteSeen)
                        add(true, "INFO", f.line,
                            "INFO quotes a value with single quotes (" + f.key +
                                "='...'), which become part of the value; write " + f.key +
                                "=\"value\"");
                    quoteSeen = textFault = true;
                    break;
                // The remaining faults concern missing keys or the name and wait for the second
                // pass.
                default:
                    break;
            }
        }
        // The last line of a key wins, as the system reads it.
        auto value = [&check](const std::string &key, bool wellRead) -> const KeyTextLine * {
            // wellRead leaves out lines marked as misread; without it they count too, which lets a
            // name be recovered from a faulty INFO.
            for (auto it = check.lines.rbegin(); it != check.lines.rend(); ++it)
                if (it->key == key && (!wellRead || !it->misread)) return &*it;
            return nullptr;
        };
        if (textFault) {
            // The name meant, for the log entries that say why the file was refused.
            const KeyTextLine *meant = value("package", false);
            // The text is known to be faulty, so the name is taken over only if it is legal;
            // otherwise the package stays unnamed.
            if (meant && PMSIsLegalPackageName(meant->value)) result_.package = meant->value;
            return;
        }
        std::string illegal;
        for (const KeyTextFinding &f : check.findings) {
            if (f.fault == KeyTextFault::MissingKey || f.fault == KeyTextFault::EmptyKey)
                add(true, "INFO", 0, "INFO lacks the key " + f.key + ", which every package needs");
            if (f.fault == KeyTextFault::IllegalName) illegal = f.text;
        }
        const KeyTextLine *name = value("package", true);
        // Leaves package and checksumValue_ empty, and with the latter empty payload() skips its
        // digest comparison.
        if (!name || name->value.empty()) return;
        if (!illegal.empty()) {
            add(true, "INFO", 0,
                "\"" + name->value + "\" is not a legal package name (" + illegal +
                    "); the package is not registered under it: choose a name of letters, "
                    "digits, '-', '_' and '.'");
            return;
        }
        result_.package = name->value;
        const KeyTextLine *checksum = value("checksum", true);
        // An absent key and an empty value end up the same: there is nothing to compare.
        checksumValue_ = checksum ? checksum->value : "";
    }

    // Checks the compression by content, not by file name. A missing package.tgz gives no finding
    // here.
    void payload() {
        const Archive::Member *m = member("package.tgz");
        if (!m || !isRegular(*m)) return;
        std::string head;
        // A payload under 512 bytes is read whole; an empty one gives an empty head and is
        // reported as not being gzip.
        if (!readBytes(fd_.get(), m->offset, m->size < 512 ? m->size : 512, head)) return;
        const std::string kind = dataKind(head);
        if (kind != "gzip") {
            add(true, "package.tgz", 0,
                "package.tgz is " +
                    (kind.empty() ? std::string("not a gzip archive")
                                  : "a " + kind + " archive, not gzip") +
                    "; make it with \"tar -czf package.tgz -C PAYLOAD_DIR .\"");
            return;
        }
        // Hashing reads the entire payload, so it is done only when asked for, when INFO names a
        // checksum, and when no error has been found yet.
        if (!checksum_ || checksumValue_.empty() || result_.code != 0) return;
        std::string digest;
        // A digest that cannot be computed gives no finding, since nothing is then known about a
        // mismatch.
        if (!md5Of(*m, digest)) return;
        if (digest != checksumValue_) {
            add(true, "package.tgz", 0,
                "the checksum in INFO (" + checksumValue_ +
                    ") does not match package.tgz: INFO is stale; build the package again with "
                    "\"tavopkg build DIR\", or set checksum to the MD5 of package.tgz");
            // Replaces the general code that add() has just set. Script errors found later keep
            // this one, because add() fills in a code only while it is 0.
            result_.code = PKG_ERR_CODESIGN_5;
        }
    }

    // The MD5 of a member, read from the file in place: nothing is extracted for it, so a
    // diagnosis leaves no working directory behind.
    bool md5Of(const Archive::Member &m, std::string &hex) {
        // The context is freed on every return path, including the failures inside the loop.
        std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX *)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) return false;
        std::string buf;
        for (uint64_t done = 0; done < m.size;) {
            // Reads at most 1 MiB at a time, so memory use does not grow with the payload: 2.5 MiB
            // takes reads of 1, 1 and 0.5 MiB. An empty member skips the loop and gives the MD5 of
            // no data.
            const uint64_t n = m.size - done < (1 << 20) ? m.size - done : (1 << 20);
            if (!readBytes(fd_.get(), m.offset + done, n, buf) ||
                EVP_DigestUpdate(ctx.get(), buf.data(), buf.size()) != 1)
                return false;
            done += n;
        }
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) return false;
        // payload() compares the digest with the text in INFO character by character, so the
        // letter case matters.
        static const char kHex[] = "0123456789abcdef";
        hex.clear();
        for (unsigned int i = 0; i < len; ++i) {
            // The high half of the byte comes first: 0x3a adds '3', then 'a'.
            hex += kHex[md[i] >> 4];
            hex += kHex[md[i] & 15];
        }
        return true;
    }

    // control selects both the severity and the wording: true makes a finding an error, false a
    // warning. A script that is absent or not a regular file is passed over.
    void script(const std::string &name, bool control) {
        const std::string rel = "scripts/" + name;
        const Archive::Member *m = member(rel);
        if (!m || !isRegular(*m)) return;
        const std::string what = control ? "the package cannot be started, stopped or asked "
                                           "its status"
                                         : "the " + name + " step fails or is skipped";
        // Tests the owner's execute bit as stored in the header. There is no return afterwards, so
        // a script can be reported for its mode and its text in one run.
        if ((m->mode & 0100) == 0)
            add(control, rel, 0,
                rel + " is stored without its execute bit, so " +
                    (control ? what : "the install skips it") + "; \"chmod +x " + rel +
                    "\" and build again");
        std::string t;
        if (!text(*m, t)) return;
        const size_t cr = t.find('\r');
        if (cr != std::string::npos) {
            const int line = 1 + static_cast<int>(std::count(t.begin(), t.begin() + cr, '\n'));
            add(control, rel, line,
                rel + " has CR (DOS) line ends, so its interpreter is not found and " + what +
                    "; convert it to LF line ends (\"sed -i 's/\\r$//' " + rel + "\")");
            return;
        }
        // An empty script ends up here too, as it has no first two bytes to match.
        if (t.compare(0, 2, "#!") != 0) {
            add(control, rel, 1,
                rel + " has no interpreter line, so it cannot be run and " + what +
                    "; begin it with \"#!/bin/sh\"");
            return;
        }
        // Takes the first line without "#!". For "#! /bin/sh -e" the newline is at 13, so 11
        // characters from position 2 remain; dropping the leading blank and cutting at the next
        // one leaves "/bin/sh". The newline cannot come before position 2, so the subtraction does
        // not wrap.
        std::string first =
            t.substr(2, t.find('\n') == std::string::npos ? std::string::npos : t.find('\n') - 2);
        const size_t b = first.find_first_not_of(" \t");
        first = b == std::string::npos ? "" : first.substr(b);
        const std::string interp = first.substr(0, first.find_first_of(" \t"));
        // Tested against the running system, so the same package may give different findings on
        // different machines. A bare "#!" line gives an empty name and is reported as well.
        if (interp.empty() || access(interp.c_str(), X_OK) != 0)
            add(control, rel, 1,
                rel + " names the interpreter \"" + interp +
                    "\", which this system does not have, so " + what +
                    "; use one the system has, such as \"#!/bin/sh\"");
    }

    void scripts() {
        script("start-stop-status", true);
        for (const char *name : kLifecycleScripts) script(name, false);
    }

    const std::string path_;
    const bool checksum_;
    // Owns the members that byName_ points to.
    std::vector<Archive::Member> members_;
    std::map<std::string, const Archive::Member *> byName_;
    Util::Fd fd_;
    // Stays empty until info() accepts both the text and the name.
    std::string checksumValue_;
    PackageFileDiagnosis result_;
};

}  // namespace

// An empty path gets its own message here, without any attempt to open it.
PackageFileDiagnosis PMSDiagnosePackageFileWith(const std::string &file, bool checksum) {
    if (file.empty()) {
        PackageFileDiagnosis d;
        d.code = PKG_ERR_BROKEN;
        PackageFileFinding f;
        f.error = true;
        f.message = "no package file was given";
        d.findings.push_back(f);
        return d;
    }
    return Diagnosis(file, checksum).run();
}

PackageFileDiagnosis PMSDiagnosePackageFile(const std::string &file) {
    return PMSDiagnosePackageFileWith(file, true);
}

// Writes two entries per finding, one to the tool's own log and one to the system log; a diagnosis
// without findings writes nothing.
void PMSLogPackageFileDiagnosis(const PackageFileDiagnosis &d, PKG_INSTALLATION_TYPE type,
                                const std::string &file) {
    for (const PackageFileFinding &f : d.findings) {
        const std::string where =
            f.file.empty() ? "" : f.file + (f.line ? ":" + std::to_string(f.line) : "") + ": ";
        PKG_LOG("%s:%d %s: %s%s%s", file.c_str(), where.c_str(),
                f.error ? "" : "warning: ", f.message.c_str());
        // One line in the shape of the operations' own entries, so that readers file it
        // under the package.
        std::string entry = std::string(parseInstallTypeToStr(type)) + " " +
                            (d.package.empty() ? std::string("(unknown package)") : d.package) +
                            ": " + (f.error ? "Refused " : "Warning for ") + file + ": " + where +
                            f.message;
        PMSWriteSysLog(entry.c_str());
    }
}

}  // namespace TAVOPackageTool
