// What in a package file itself, as other tools or a hand make it, keeps it from installing or
// running, said as its author has to mend it: the first part of the verdict on a package file.
// It reads member headers and a few small members straight from the file, and the payload to
// its end; nothing is extracted and nothing of it runs.

#include <errno.h>
#include <fcntl.h>
#include <md5.h>
#include <string.h>
#include <sys/stat.h>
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
#include "tavopkg/package_verdict.h"
#include "util/barrier.h"
#include "util/log.h"
#include "util/raii.h"

// Judges one package file and says what is wrong with it as findings, each with a cause, a remedy
// and an error code or 0 for a warning. PMSDiagnosePackageFile goes through
// PMSDiagnosePackageFileWith, which opens the file, to PMSJudgePackageFileItself, where a
// Diagnosis object runs its stages in a fixed order and gathers a PackageFileJudgement.
// toDiagnosis then flattens that judgement for callers that want plain messages. The order of
// stages matters: the member headers give the name map that later stages look in, and the package
// name and checksum taken from INFO feed the payload's checks. The logging functions at the end
// write one system log entry for each finding.
static const char kLogSource[] = "pkgtool";

namespace TAVOPackageTool {

namespace {

// INFO and the scripts are small texts; more than this is no package of ours.
const uint64_t kMaxText = 1 << 20;

// start-stop-status is not in this list: scripts() checks it by itself, because its faults are
// judged as errors throughout, while most of these give warnings.
const char *const kLifecycleScripts[] = {"preinst",    "postinst",   "preuninst",
                                         "postuninst", "preupgrade", "postupgrade"};

// The text stops inside an open quotation: whoever uses it appends the member names and the
// closing quote, as in kBuildHint + " INFO package.tgz ...\"".
const char kBuildHint[] =
    "build it with \"tavopkg build DIR\", or with "
    "\"tar -cf FILE.tpk -C DIR";

// What kind of compressed or archive data bytes begin; "gzip" for gzip, empty when unknown.
std::string dataKind(const std::string &b) {
    // The length test comes first, so data shorter than a magic number simply does not match. The
    // xz magic below is split into two literals because its "7" is a hex digit and would otherwise
    // be taken into the \xfd escape.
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
    // The tar magic lies at byte 257 of the first header, not at the start, so the callers' 512
    // bytes are enough to find it. A tar without the "ustar" mark comes out as unknown.
    if (b.size() >= 263 && memcmp(b.data() + 257, "ustar", 5) == 0) return "plain tar";
    return std::string();
}

// Reads exactly n bytes or fails: a short pread is continued from where it stopped, an interrupted
// one is repeated, and the end of the file before n bytes gives false. pread leaves the
// descriptor's position alone, so reads can come in any order. The whole of n is allocated up
// front, so callers bound it first; on false, out still has n bytes and must not be used.
bool readBytes(int fd, uint64_t off, uint64_t n, std::string &out) {
    out.assign(static_cast<size_t>(n), '\0');
    size_t got = 0;
    while (got < out.size()) {
        const ssize_t r = pread(fd, &out[got], out.size() - got, static_cast<off_t>(off + got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

// Links and folders fail this test, so no stage here takes a member's offset and size for file
// data unless it is a plain file.
bool isRegular(const Archive::Member &m) { return m.type == '0'; }

// The first component of a stored member name, "./" and "/" dropped.
std::string topName(const std::string &name) {
    // Prefixes are dropped in any mix: "/./scripts/postinst" loses "/", then "./", and gives
    // "scripts". "./" and "." give an empty name, which callers leave out. A name such as
    // ".hidden" is kept, since its dot is neither followed by "/" nor alone.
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

// The finding's id from the words of a refusal of the archive's reading.
std::string archiveRefusalId(const std::string &why) {
    // The id hangs on the wording of the refusals that Archive::CheckPackageFile gives. A reworded
    // refusal still gets an id, but falls through to a more general one, so change both together.
    if (why.find(" is a device") != std::string::npos) return "member-device";
    if (why.find(" is a FIFO") != std::string::npos) return "member-fifo";
    if (why.find(" is a link") != std::string::npos ||
        why.find(" is a hard link to ") != std::string::npos)
        return "member-link";
    if (why.find(" leaves the folder") != std::string::npos ||
        why.find(" lies below the ") != std::string::npos ||
        why.find(" name part longer") != std::string::npos)
        return "member-leaves";
    if (why.find("cut short") != std::string::npos) return "file-cut";
    // These exact texts must be compared before the "it " prefix below, which would match them as
    // well and turn them into "file-unreadable".
    if (why == "it is no tar archive" || why == "it holds no member") return "file-not-tar";
    if (why.compare(0, 3, "it ") == 0) return "file-unreadable";
    return "archive-ambiguous";
}

// Differs from archiveRefusalId in that a hard link counts as leaving the folder here, because
// PMSPayloadFinding gives one remedy for all of these. Here too the id depends on the words of the
// refusal, and unknown words end as "payload-ambiguous".
std::string payloadRefusalId(const std::string &why) {
    if (why.find("compressed twice") != std::string::npos) return "payload-compressed-twice";
    if (why.find("device, FIFO") != std::string::npos) return "payload-device";
    if (why.find(" leaves the folder") != std::string::npos ||
        why.find(" lies below the ") != std::string::npos ||
        why.find(" is a hard link to ") != std::string::npos ||
        why.find(" name part longer") != std::string::npos)
        return "payload-leaves";
    if (why.find("cut short") != std::string::npos) return "payload-cut";
    if (why.find("cannot be unpacked") != std::string::npos) return "payload-damaged";
    return "payload-ambiguous";
}

// Holds the state of one judgement. The stages add to out_ and run() moves it out at the end, so
// an object serves for a single run.
class Diagnosis {
  public:
    // fd is borrowed: it must stay open until run() returns, and is not closed here. deep asks for
    // the payload to be read to its end; checksum has an effect only together with deep.
    Diagnosis(int fd, uint64_t size, bool checksum, bool deep)
        : fd_(fd), size_(size), checksum_(checksum), deep_(deep) {}

    PackageFileJudgement run() {
        std::string why;
        // The members read before a refusal stay in the judgement, but archiveRead is set only
        // after this check has passed.
        if (!Archive::CheckPackageFile(fd_, size_, why, &out_.members)) {
            notTar(why);
            return std::move(out_);
        }
        out_.archiveRead = true;
        // The map points into out_.members, so that vector must not change from here on. When a
        // name is stored twice the later member replaces the earlier one, as it does when tar
        // extracts both.
        for (const Archive::Member &m : out_.members) byName_[m.name] = &m;
        // Without an INFO found by its name the members' other names are likely off as well, so
        // the single finding of layout() stands alone instead of being followed by one for each
        // missing member.
        if (!layout()) return std::move(out_);
        // Must come before payload(), which compares the payload's top folder with out_.package
        // and its MD5 with out_.checksum; both are filled in here.
        info();
        payload();
        scripts();
        icons();
        return std::move(out_);
    }

  private:
    VerdictFinding &add(const char *id, bool error, const std::string &file, int line,
                        const std::string &cause, const std::string &fix) {
        VerdictFinding f = PMSVerdictFinding(id, error ? PKG_ERR_BROKEN : 0, cause, fix);
        f.file = file;
        f.line = line;
        if (error) f.messages.append("pkgmgr:pkgmgr_file_not_package");
        out_.findings.push_back(f);
        return out_.findings.back();
    }

    // The match is exact, on the name as stored: "INFO" does not find "./INFO". layout() relies on
    // this to tell a misplaced INFO from a usable one.
    const Archive::Member *member(const std::string &name) const {
        auto it = byName_.find(name);
        return it == byName_.end() ? nullptr : it->second;
    }

    // The size is tested before the read, so a huge member never gets allocated. Exactly 1048576
    // bytes still pass, one more does not.
    bool text(const Archive::Member &m, std::string &out) {
        return isRegular(m) && m.size <= kMaxText && readBytes(fd_, m.offset, m.size, out);
    }

    void notTar(const std::string &why) {
        std::string head;
        const std::string kind =
            readBytes(fd_, 0, size_ < 512 ? size_ : 512, head) ? dataKind(head) : "";
        // A compressed file gets its own finding, since the remedy is to leave out the
        // compression. A file that looks like plain tar was refused for another reason, which the
        // words in why explain better.
        if (!kind.empty() && kind != "plain tar") {
            add("file-compressed", true, "", 0,
                "the package file is " + kind +
                    "-compressed, but a package file is a plain (uncompressed) tar archive",
                std::string(kBuildHint) + " INFO package.tgz ...\" (no compression option)");
            return;
        }
        const std::string id = archiveRefusalId(why);
        // The remedy follows the id: an ambiguous archive has to be rebuilt, a "member-" id (the
        // first 7 characters) names a member to take out, and the rest get the plain build
        // command.
        add(id.c_str(), true, "", 0, "the file is not a package: " + why,
            id == "archive-ambiguous"
                ? "tar readers read this archive differently, so it is not installed; " +
                      std::string(kBuildHint) + " INFO package.tgz ...\""
            : id.compare(0, 7, "member-") == 0
                ? "a package file holds no device, FIFO, link in INFO, scripts/, conf/, "
                  "WIZARD_UIFILES/, the icons, LICENSE or package.tgz, and no member outside its "
                  "folder; take it out of the package's folder and build again"
                : std::string(kBuildHint) + " INFO package.tgz ...\"");
    }

    // INFO must be a top-level member named exactly so: tar finds "INFO", not "./INFO".
    bool layout() {
        if (member("INFO")) return true;
        std::set<std::string> tops;
        bool dotted = false;
        for (const Archive::Member &m : out_.members) {
            if (m.name.compare(0, 2, "./") == 0) dotted = true;
            const std::string top = topName(m.name);
            if (!top.empty()) tops.insert(top);
        }
        // Gives the names in the set's sorted order, each after a space, so that they can be
        // appended to a tar command: INFO and package.tgz become " INFO package.tgz".
        auto listed = [&](const std::set<std::string> &set) {
            std::string out;
            for (const auto &n : set) out += " " + n;
            return out;
        };
        // Both conditions are needed: "./" names without an INFO among them are a package that
        // lacks INFO, which the last finding of this method covers.
        if (dotted && tops.count("INFO")) {
            add("members-dotted", true, "", 0,
                "the members are stored under \"./\" (\"./INFO\"; the archive was made with "
                "\"tar -C DIR .\"), so INFO is not found",
                std::string(kBuildHint) + listed(tops) + "\"");
            return false;
        }
        // With one shared top folder, INFO may lie one level down. For members "demo/INFO" and
        // "demo/package.tgz" the top is "demo" and inner becomes INFO and package.tgz, so the
        // remedy can spell out the tar command with "-C demo INFO package.tgz".
        if (tops.size() == 1) {
            const std::string top = *tops.begin();
            std::set<std::string> inner;
            for (const Archive::Member &m : out_.members) {
                std::string rest = m.name.substr(m.name.find(top) + top.size());
                while (!rest.empty() && rest[0] == '/') rest.erase(0, 1);
                const std::string t = topName(rest);
                if (!t.empty()) inner.insert(t);
            }
            if (inner.count("INFO")) {
                add("members-top-folder", true, "", 0,
                    "every member is under the top directory \"" + top +
                        "/\", so INFO is not found",
                    "the package's files must be at the top: build it with \"tavopkg build " + top +
                        "\", or with \"tar -cf FILE.tpk -C " + top + listed(inner) + "\"");
                return false;
            }
        }
        add("info-missing", true, "INFO", 0, "the package file has no INFO",
            std::string(kBuildHint) + " INFO package.tgz ...\"");
        return false;
    }

    // Works in two steps. Faults of the text are reported first, and if there is one, the method
    // stops before it judges keys, because a missing key could then be a mere result of the
    // misread text. Only a text without such faults goes on to yield the package name and
    // checksum.
    void info() {
        const Archive::Member *m = member("INFO");
        std::string t;
        if (!m || !text(*m, t)) {
            add("info-unreadable", true, "INFO", 0, "INFO is not a readable file of at most 1 MiB",
                "keep INFO a plain file under 1 MiB (long texts belong in files of the payload)");
            return;
        }
        const InfoTextCheck check = PMSCheckInfoText(t);
        bool textFault = false;
        std::set<KeyTextFault> seen;
        for (const KeyTextFinding &f : check.findings) {
            // True for the first finding of a kind. Kinds that tend to recur on every line, such
            // as CR line ends, are reported once with their first line, while faults of a single
            // value, such as an open quote, are reported each time.
            const bool first = seen.insert(f.fault).second;
            switch (f.fault) {
                case KeyTextFault::Utf16:
                    add("info-utf16", true, "INFO", 1,
                        "INFO is UTF-16 text, so no key of it is read",
                        "save INFO as UTF-8 (\"iconv -f UTF-16 -t UTF-8 INFO\")");
                    textFault = true;
                    break;
                case KeyTextFault::ByteOrderMark:
                    add("info-bom", true, "INFO", 1,
                        "INFO begins with a UTF-8 byte-order mark, so its first key is not read",
                        "save it without the mark");
                    textFault = true;
                    break;
                case KeyTextFault::NulByte:
                    if (first)
                        add("info-nul", true, "INFO", f.line,
                            "INFO holds a NUL byte, where the system cuts the value short",
                            "INFO is text: remove the NUL byte");
                    textFault = true;
                    break;
                case KeyTextFault::CarriageReturn:
                    if (first)
                        add("info-crlf", true, "INFO", f.line,
                            "INFO has CR (DOS) line ends, which become part of the values",
                            "convert it to LF line ends (\"sed -i 's/\\r$//' INFO\")");
                    textFault = true;
                    break;
                case KeyTextFault::BlanksAroundEquals:
                    if (first)
                        add("info-blanks-around-equals", true, "INFO", f.line,
                            "INFO has blanks around \"=\" (" + f.key +
                                " = ...), so the key is not read",
                            "write " + f.key + "=\"value\"");
                    textFault = true;
                    break;
                case KeyTextFault::SingleQuotes:
                    if (first)
                        add("info-single-quotes", true, "INFO", f.line,
                            "INFO quotes a value with single quotes (" + f.key +
                                "='...'), which become part of the value",
                            "write " + f.key + "=\"value\"");
                    textFault = true;
                    break;
                case KeyTextFault::QuoteThenBlanks:
                    add("info-blanks-after-quote", true, "INFO", f.line,
                        "the value of " + f.key +
                            " has blanks after its closing quote, so the system keeps the quotes "
                            "and the blanks in the value",
                        "end the line with the closing quote: " + f.key + "=\"value\"");
                    textFault = true;
                    break;
                case KeyTextFault::ValueOverLines:
                    add("info-value-over-lines", true, "INFO", f.line,
                        "the value of " + f.key + " goes on over " + f.text +
                            " lines, but the system reads the first line alone, with its "
                            "opening quote",
                        "write the value on one line");
                    textFault = true;
                    break;
                case KeyTextFault::OpenQuote:
                    add("info-open-quote", true, "INFO", f.line,
                        "the value of " + f.key +
                            " opens a quote that it does not close, so the system keeps the "
                            "quote in the value",
                        "close the quote at the end of the line: " + f.key + "=\"value\"");
                    textFault = true;
                    break;
                // Missing, empty and illegal keys land here without a finding; they are taken up
                // below, once the text is known to read well.
                default:
                    break;
            }
        }
        // The last line of a key wins, as the system reads it.
        auto value = [&check](const std::string &key, bool wellRead) -> const KeyTextLine * {
            // Searches from the end, so of two "package" lines the lower one is returned. With
            // wellRead, lines marked misread are passed over; without it they count too, which
            // suits a name wanted only for the log.
            for (auto it = check.lines.rbegin(); it != check.lines.rend(); ++it)
                if (it->key == key && (!wellRead || !it->misread)) return &*it;
            return nullptr;
        };
        if (textFault) {
            // The name meant, for the log entries that say why the file was refused.
            const KeyTextLine *meant = value("package", false);
            // The name may come from a misread line, so it is taken only if it is legal; otherwise
            // it stays empty and the log says "(unknown package)". The checksum is left empty too.
            if (meant && PMSIsLegalPackageName(meant->value)) out_.package = meant->value;
            return;
        }
        std::string illegal;
        for (const KeyTextFinding &f : check.findings) {
            if (f.fault == KeyTextFault::MissingKey || f.fault == KeyTextFault::EmptyKey)
                add("info-missing-key", true, "INFO", 0,
                    "INFO lacks the key " + f.key + ", which every package needs",
                    "add " + f.key + "=\"...\" to INFO");
            if (f.fault == KeyTextFault::IllegalName) illegal = f.text;
        }
        // A missing or empty name has already been reported as a missing key in the loop above, so
        // this returns without a second finding.
        const KeyTextLine *name = value("package", true);
        if (!name || name->value.empty()) return;
        if (!illegal.empty()) {
            add("info-illegal-name", true, "INFO", name->line,
                "\"" + name->value + "\" is not a legal package name (" + illegal +
                    "); the package is not registered under it",
                "choose a name of letters, digits, '-', '_' and '.'");
            return;
        }
        out_.package = name->value;
        const KeyTextLine *checksum = value("checksum", true);
        // An empty checksum means that INFO gives none, and payload() then compares nothing.
        out_.checksum = checksum ? checksum->value : "";
    }

    // Sees only the findings made so far, so its answer depends on where in run() it is asked:
    // payload() learns of faults in INFO, but not of those that scripts() finds later.
    bool hasError() const {
        for (const VerdictFinding &f : out_.findings)
            if (f.error) return true;
        return false;
    }

    void payload() {
        const Archive::Member *m = member("package.tgz");
        if (!m || !isRegular(*m)) {
            if (!m)
                add("payload-missing", true, "package.tgz", 0,
                    "the package file has no package.tgz",
                    "put the payload in package.tgz (\"tar -czf package.tgz -C PAYLOAD_DIR .\"), "
                    "or build it with \"tavopkg build DIR\"");
            return;
        }
        std::string head;
        // 512 bytes reach past the tar magic at 257, so a package.tgz that is really an
        // uncompressed tar can be named as such in the finding.
        if (!readBytes(fd_, m->offset, m->size < 512 ? m->size : 512, head)) return;
        const std::string kind = dataKind(head);
        if (kind != "gzip") {
            add("payload-not-gzip", true, "package.tgz", 0,
                "package.tgz is " + (kind.empty() ? std::string("not a gzip archive")
                                                  : "a " + kind + " archive, not gzip"),
                "make it with \"tar -czf package.tgz -C PAYLOAD_DIR .\"");
            return;
        }
        // The install reads the payload once, as it unpacks it, with the same refusals.
        if (!deep_) return;
        std::string why;
        std::set<std::string> tops;
        // Has to succeed before tops is used, since a refusal can leave the set with only some of
        // the names.
        if (!Archive::CheckPayload(fd_, m->offset, m->size, why, &tops)) {
            out_.findings.push_back(PMSPayloadFinding(why));
            return;
        }
        VerdictFinding top;
        // The name is empty here when INFO gave no usable one; then only a top folder called
        // "package" is still recognised.
        if (PMSPayloadTopFinding(tops, out_.package, top)) out_.findings.push_back(top);
        // The MD5 reads the whole payload a second time, so it is left out when there is nothing
        // to compare with or when an error found so far already refuses the file.
        if (!checksum_ || out_.checksum.empty() || hasError()) return;
        std::string digest;
        if (!PMSPayloadMd5(fd_, m->offset, m->size, digest)) return;
        if (digest != out_.checksum)
            out_.findings.push_back(PMSStaleChecksumFinding(out_.checksum));
    }

    // control: the start-stop-status script, which every package needs; installing: a script a
    // fresh install runs (preinst, postinst), whose failure fails the install.
    void script(const std::string &name, bool control, bool installing) {
        // control makes each fault an error. For the other scripts a missing execute bit is only a
        // warning, and the remaining faults are errors just for those with installing set. After a
        // CR or a missing interpreter line the method returns, because the later tests would
        // report the same trouble again in other words.
        const std::string rel = "scripts/" + name;
        const Archive::Member *m = member(rel);
        if (!m || !isRegular(*m)) return;
        const std::string what = control      ? "the package cannot be started, stopped or asked "
                                                "its status"
                                 : installing ? "the install fails at " + name
                                              : "the " + name + " step fails";
        // Tests the owner's execute bit: 0644 & 0100 is 0 and gives the finding, 0755 & 0100 is
        // 0100 and passes. The control script goes on to the text checks afterwards, so its author
        // learns of all faults at once.
        if ((m->mode & 0100) == 0) {
            add("script-not-executable", control, rel, 0,
                rel + " is stored without its execute bit, so " +
                    (control ? what : "the install skips it"),
                "\"chmod +x " + rel + "\" and build again");
            // A script without its execute bit is never run, so its text matters not.
            if (!control) return;
        }
        const bool fails = control || installing;
        std::string t;
        if (!text(*m, t)) return;
        const size_t cr = t.find('\r');
        if (cr != std::string::npos) {
            const int line = 1 + static_cast<int>(std::count(t.begin(), t.begin() + cr, '\n'));
            add("script-crlf", fails, rel, line,
                rel + " has CR (DOS) line ends, so its interpreter is not found and " + what,
                "convert it to LF line ends (\"sed -i 's/\\r$//' " + rel + "\")");
            return;
        }
        if (t.compare(0, 2, "#!") != 0) {
            add("script-no-interpreter", fails, rel, 1,
                rel + " has no interpreter line, so it cannot be run and " + what,
                "begin it with \"#!/bin/sh\"");
            return;
        }
        // Takes the first line without its "#!": in "#!/bin/sh\n" the line feed is at index 9, so
        // 7 characters from index 2 give "/bin/sh". A script with no line feed is taken whole.
        std::string first =
            t.substr(2, t.find('\n') == std::string::npos ? std::string::npos : t.find('\n') - 2);
        const size_t b = first.find_first_not_of(" \t");
        first = b == std::string::npos ? "" : first.substr(b);
        // Arguments are cut off: "#! /usr/bin/env python3" gives "/usr/bin/env", so env is looked
        // up but python3 is not. The access() test that follows asks the system this runs on, so
        // the same package may be judged differently elsewhere.
        const std::string interp = first.substr(0, first.find_first_of(" \t"));
        if (interp.empty() || access(interp.c_str(), X_OK) != 0)
            add("script-missing-interpreter", fails, rel, 1,
                rel + " names the interpreter \"" + interp +
                    "\", which this system does not have, so " + what,
                "use one the system has, such as \"#!/bin/sh\"");
    }

    // An icon becomes Base64 in the registry's INFO, which every listing and status reads.
    void icons() {
        // Only a warning, because a large icon slows the readers of INFO but breaks nothing.
        // Base64 adds a third: an icon of 1048577 bytes, the smallest reported, becomes 1398104
        // characters.
        for (const char *icon :
             {"PACKAGE_ICON.PNG", "PACKAGE_ICON_120.PNG", "PACKAGE_ICON_256.PNG"}) {
            const Archive::Member *m = member(icon);
            if (m && isRegular(*m) && m->size > kMaxText)
                add("icon-too-large", false, icon, 0,
                    std::string(icon) + " is " + std::to_string(m->size) +
                        " bytes, over 1 MiB: the install keeps it as Base64 in the registry's "
                        "INFO, which every listing and status reads",
                    "make the icon smaller (a PNG of its size in pixels is a few KiB)");
        }
    }

    void scripts() {
        script("start-stop-status", true, false);
        for (const char *name : kLifecycleScripts)
            script(name, false, !strcmp(name, "preinst") || !strcmp(name, "postinst"));
    }

    const int fd_;
    const uint64_t size_;
    const bool checksum_;
    const bool deep_;
    // Filled by run() before layout(); points into out_.members and is of no use once out_ has
    // been moved out.
    std::map<std::string, const Archive::Member *> byName_;
    PackageFileJudgement out_;
};

PackageFileDiagnosis toDiagnosis(const PackageFileJudgement &j) {
    PackageFileDiagnosis d;
    d.package = j.package;
    // The first pass takes the errors and the second the warnings, each in the order found, so
    // that what refuses the file is read first.
    for (int pass = 0; pass < 2; ++pass) {
        for (const VerdictFinding &f : j.findings) {
            if (f.error != (pass == 0)) continue;
            PackageFileFinding one;
            one.error = f.error;
            one.file = f.file;
            one.line = f.line;
            one.message = PMSVerdictText(f);
            d.findings.push_back(one);
            if (!f.error) continue;
            // PKG_ERR_BROKEN outranks any other code wherever it stands: a stale checksum followed
            // by a broken script first sets PKG_ERR_CODESIGN_5, then PKG_ERR_BROKEN. With no such
            // error the first error's code stays, and warnings never set one.
            if (f.code == PKG_ERR_BROKEN) d.code = PKG_ERR_BROKEN;
            if (d.code == 0) d.code = f.code;
        }
    }
    return d;
}

}  // namespace

// The code alone decides the severity: 0 makes a warning, anything else an error. params and
// messages start as an empty object and an empty array, so they are written as {} and [] and not
// as null; the file, line and forcible flag are left to the caller.
VerdictFinding PMSVerdictFinding(const char *id, int code, const std::string &cause,
                                 const std::string &fix) {
    VerdictFinding f;
    f.id = id;
    f.error = code != 0;
    f.code = code;
    f.cause = cause;
    f.fix = fix;
    f.params = Json::Value(Json::objectValue);
    f.messages = Json::Value(Json::arrayValue);
    return f;
}

std::string PMSVerdictText(const VerdictFinding &f) try {
    // An empty fix leaves no dangling "; ". PMSLogPackageFileDiagnosis counts on this, because it
    // passes text that already holds the remedy.
    return f.fix.empty() ? f.cause : f.cause + "; " + f.fix;
} catch (...) {
    return PKG_ESCAPED(std::string());
}

PackageFileJudgement PMSJudgePackageFileItself(int fd, uint64_t size, bool checksum, bool payload) {
    // Without the payload's reading there is no checksum comparison either, so a call with
    // checksum true and payload false compares nothing.
    return Diagnosis(fd, size, checksum && payload, payload).run();
}

bool PMSPayloadTopFinding(const std::set<std::string> &tops, const std::string &package,
                          VerdictFinding &f) {
    // A payload packed with its folder around it lands one folder down in the target.
    if (tops.size() != 1) return false;
    const std::string &top = *tops.begin();
    // For a package "hello", tops of only "hello" or "package" give the warning; a lone "bin" does
    // not. A plain file at the top is listed as "hello (a file)" and so does not match. f is
    // untouched when the result is false.
    if (top != "package" && top != package) return false;
    f = PMSVerdictFinding("payload-one-top-folder", 0,
                          "everything in package.tgz is under " + top +
                              "/, so it installs to the package's target/" + top + "/...",
                          "make package.tgz from inside the payload folder (\"tar -czf "
                          "package.tgz -C PAYLOAD_DIR .\") if its files belong at the top of "
                          "the target");
    f.file = "package.tgz";
    return true;
}

// The one error here marked forcible, and it has a code and a message key of its own, so that
// callers can tell a stale checksum from a broken package.
VerdictFinding PMSStaleChecksumFinding(const std::string &checksum) {
    VerdictFinding f = PMSVerdictFinding(
        "checksum-stale", PKG_ERR_CODESIGN_5,
        "the checksum in INFO (" + checksum + ") does not match package.tgz: INFO is stale",
        "build the package again with \"tavopkg build DIR\", or set checksum to the MD5 of "
        "package.tgz");
    f.forcible = true;
    f.file = "package.tgz";
    f.messages.append("pkgmgr:broken_package");
    return f;
}

bool PMSPayloadMd5(int fd, uint64_t offset, uint64_t size, std::string &hex) {
    // Read from the file in place: nothing is extracted for it, so a diagnosis leaves no
    // working directory behind.
    MD5_CTX ctx;
    MD5Init(&ctx);
    std::string buf;
    for (uint64_t done = 0; done < size;) {
        // At most 1 MiB is in memory at a time: 2500000 bytes are read as 1048576, 1048576 and
        // 402848. A size of 0 skips the loop and gives the MD5 of no data. hex is set only after
        // every read has succeeded.
        const uint64_t n = size - done < (1 << 20) ? size - done : (1 << 20);
        if (!readBytes(fd, offset + done, n, buf)) return false;
        MD5Update(&ctx, reinterpret_cast<const uint8_t *>(buf.data()), buf.size());
        done += n;
    }
    char text[MD5_DIGEST_STRING_LENGTH];
    // MD5End finishes the digest and writes it as 32 lower-case hex digits and a NUL, which is why
    // the checksum in INFO is compared in that form.
    hex = MD5End(&ctx, text);
    return true;
}

// Serves any reader of a payload that has a refusal text at hand: the text becomes the cause as it
// is, and the id derived from it selects the remedy. Cut, damaged and ambiguous payloads share the
// last remedy, to pack again.
VerdictFinding PMSPayloadFinding(const std::string &why) {
    const std::string id = payloadRefusalId(why);
    VerdictFinding f = PMSVerdictFinding(
        id.c_str(), PKG_ERR_BROKEN, why,
        id == "payload-compressed-twice"
            ? "compress the payload once: \"tar -czf package.tgz -C PAYLOAD_DIR .\""
        : id == "payload-device"
            ? "take devices and FIFOs out of the payload; make them in postinst if the package "
              "needs them"
        : id == "payload-leaves"
            ? "make package.tgz from the payload folder itself (\"tar -czf package.tgz -C "
              "PAYLOAD_DIR .\"), with no \"..\" in a name, no member below a link and hard "
              "links only to files before them"
            : "make package.tgz again (\"tar -czf package.tgz -C PAYLOAD_DIR .\"), or build the "
              "package with \"tavopkg build DIR\"");
    f.file = "package.tgz";
    f.messages.append("pkgmgr:pkgmgr_file_not_package");
    return f;
}

// Unlike PMSDiagnosePackageFile it does not catch exceptions, so a caller has to be ready for
// them. A file that cannot be opened is answered with a finding, not with an exception.
PackageFileDiagnosis PMSDiagnosePackageFileWith(const std::string &file, bool checksum,
                                                bool payload) {
    if (file.empty()) {
        PackageFileDiagnosis d;
        d.code = PKG_ERR_BROKEN;
        PackageFileFinding f;
        f.error = true;
        f.message = "no package file was given";
        d.findings.push_back(f);
        return d;
    }
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO, and O_NOCTTY
    // keeps a terminal from becoming the controlling one. The kind is then tested with fstat on
    // the open descriptor, so it is that of the very file read afterwards, even if the path is
    // replaced meanwhile.
    Util::Fd fd(open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st;
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        PackageFileDiagnosis d;
        d.code = PKG_ERR_BROKEN;
        PackageFileFinding f;
        f.error = true;
        f.message = "the file is not a package: it cannot be read";
        d.findings.push_back(f);
        return d;
    }
    return toDiagnosis(
        PMSJudgePackageFileItself(fd.get(), static_cast<uint64_t>(st.st_size), checksum, payload));
}

PackageFileDiagnosis PMSDiagnosePackageFile(const std::string &file) try {
    return PMSDiagnosePackageFileWith(file, true);
} catch (...) {
    // What could not be checked does not pass.
    PackageFileDiagnosis failed;
    // Set before anything that can throw, so the refusal holds even when there is no memory for
    // the message below.
    failed.code = PKG_ERR_BROKEN;
    try {
        // Filled by position, so it depends on the order of the fields in PackageFileFinding:
        // error, file, line, message.
        failed.findings.push_back({true, std::string(), 0,
                                   "the file could not be checked: an internal error (see the "
                                   "system log)"});
    } catch (...) {
        // The code alone refuses it.
    }
    return PKG_ESCAPED(std::move(failed));
}

void PMSLogPackageFileFinding(const VerdictFinding &f, const std::string &package,
                              PKG_INSTALLATION_TYPE type, const std::string &file) {
    const std::string where =
        f.file.empty() ? "" : f.file + (f.line ? ":" + std::to_string(f.line) : "") + ": ";
    const std::string text = PMSVerdictText(f);
    PKG_LOG("%s:%d %s: %s%s%s", file.c_str(), where.c_str(),
            f.error ? "" : "warning: ", text.c_str());
    // One line in the shape of the operations' own entries, so that readers file it under the
    // package.
    std::string entry = std::string(parseInstallTypeToStr(type)) + " " +
                        (package.empty() ? std::string("(unknown package)") : package) + ": " +
                        (f.error ? "Refused " : "Warning for ") + file + ": " + where + text;
    PMSWriteSysLog(entry.c_str());
}

void PMSLogPackageFileDiagnosis(const PackageFileDiagnosis &d, PKG_INSTALLATION_TYPE type,
                                const std::string &file) {
    for (const PackageFileFinding &pf : d.findings) {
        // Rebuilds just the fields that PMSLogPackageFileFinding reads. The message goes in as the
        // cause with no fix, since toDiagnosis has already joined the two; id and code are not
        // set, so this object is fit for logging only.
        VerdictFinding f;
        f.error = pf.error;
        f.file = pf.file;
        f.line = pf.line;
        f.cause = pf.message;
        PMSLogPackageFileFinding(f, d.package, type, file);
    }
}

}  // namespace TAVOPackageTool
