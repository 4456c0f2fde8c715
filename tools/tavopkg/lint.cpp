// The package-folder lint. It reads the author's files as text, line by line,
// because the system's own readers skip what they cannot use without a word:
// a key with a blank before "=", a misspelt key or a carriage return at the end
// of a value all reach the package silently. The key names come from the
// library's INFO key table; what each value must look like is kept here, in
// kKeyRules, and nowhere else in the tool.

#include "tools/tavopkg/lint.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "tavopkg/info_file.h"
#include "tavopkg/info_text.h"
#include "tavopkg/json_util.h"
#include "tavopkg/package_info.h"
#include "tavopkg/registry_paths.h"
#include "tavopkg/script_env.h"
#include "tavopkg/wizard.h"

namespace tavocli {

namespace TP = TAVOPackageTool;

namespace {

// How the value of an INFO key must look.
enum class Rule {
    // Neither this rule nor kUnread makes checkValue say anything: the key is known, so it escapes
    // the unknown-key warning, and its value is left alone.
    kText,         // any text
    // Only the empty value is caught under this rule. A key that is absent altogether has no entry
    // to judge and comes from the shared text check as a MissingKey finding.
    kRequired,     // text, present and not empty
    kName,         // the package name
    kVersion,      // a package version: digits and separators
    kYes,          // "yes" turns it on; anything else is off
    kNo,           // "no" turns it off; anything else is on
    kPort,         // decimal, 0 to 65536
    kInteger,      // decimal, 64 bits
    kFirmware,     // major.minor-build
    kArchList,     // blank-separated architecture names
    kServiceList,  // blank-separated dependency-service names
    kRestartList,  // blank-separated restartable-service keys
    kDepString,    // name[relation version]:...
    kUiDir,        // a folder name of the payload
    kFilled,       // written by build or install; the author's value is replaced
    kUnread,       // listed but not read by the system
};

// One row of the table that ties a library key to the shape its value must have. The row holds the
// enum and not the name, so the spelling of a key stays in the library's map alone.
struct KeyRule {
    TP::PKG_INFO_TYPE key;
    Rule rule;
};

// The order of the rows does not matter, since RulesByName turns them into a map. A key left out
// here is still known as long as the library maps it, but it falls back to plain text and its
// value is not checked. If a key stood here twice, the first row would win.
const KeyRule kKeyRules[] = {
    {TP::PKG_INFO_PACKAGE, Rule::kName},
    {TP::PKG_INFO_VERSION, Rule::kVersion},
    {TP::PKG_INFO_DESCRIPTION, Rule::kRequired},
    {TP::PKG_INFO_DISPLAYNAME, Rule::kText},
    {TP::PKG_INFO_MAINTAINER, Rule::kRequired},
    {TP::PKG_INFO_DISTRIBUTOR, Rule::kText},
    {TP::PKG_INFO_ARCH, Rule::kArchList},
    {TP::PKG_INFO_MODEL, Rule::kText},
    {TP::PKG_INFO_ADMINPROTOCOL, Rule::kText},
    {TP::PKG_INFO_ADMINURL, Rule::kText},
    {TP::PKG_INFO_ADMINPORT, Rule::kPort},
    {TP::PKG_INFO_FIRMWARE, Rule::kFirmware},
    {TP::PKG_INFO_LMXUIDIR, Rule::kUiDir},
    {TP::PKG_INFO_LMXAPPNAME, Rule::kText},
    {TP::PKG_INFO_CHECKPORT, Rule::kNo},
    {TP::PKG_INFO_STARTABLE, Rule::kNo},
    {TP::PKG_INFO_HELPURL, Rule::kText},
    {TP::PKG_INFO_INSTALL_REBOOT, Rule::kYes},
    {TP::PKG_INFO_INSTALL_DEP_PACKAGES, Rule::kDepString},
    {TP::PKG_INFO_INSTALL_DEP_SERVICES, Rule::kServiceList},
    {TP::PKG_INFO_INSTUNINST_RESTART_SERVICES, Rule::kRestartList},
    {TP::PKG_INFO_STARTSTOP_RESTART_SERVICES, Rule::kRestartList},
    {TP::PKG_INFO_START_DEP_SERVICES, Rule::kServiceList},
    {TP::PKG_INFO_CHECKSUM, Rule::kFilled},
    {TP::PKG_INFO_PACKAGE_ICON, Rule::kFilled},
    {TP::PKG_INFO_PACKAGE_ICON_120, Rule::kFilled},
    {TP::PKG_INFO_PACKAGE_ICON_256, Rule::kFilled},
    {TP::PKG_INFO_REPORT_URL, Rule::kText},
    {TP::PKG_INFO_SUPPORT_CENTER, Rule::kYes},
    {TP::PKG_INFO_SUPPORT_AAPROFILE, Rule::kYes},
    {TP::PKG_INFO_SUPPORT_URL, Rule::kText},
    {TP::PKG_INFO_ALLOW_ALTPORT, Rule::kUnread},
    {TP::PKG_INFO_EXTRACTSIZE, Rule::kInteger},
    {TP::PKG_INFO_INSTALL_CONFLICT_PACKAGES, Rule::kDepString},
    {TP::PKG_INFO_SUPPORT_CONF_FOLDER, Rule::kYes},
    {TP::PKG_INFO_DISTRIBUTOR_URL, Rule::kText},
    {TP::PKG_INFO_MAINTAINER_URL, Rule::kText},
    {TP::PKG_INFO_SILENT_INSTALL, Rule::kYes},
    {TP::PKG_INFO_SILENT_UPGRADE, Rule::kYes},
    {TP::PKG_INFO_SILENT_UNINSTALL, Rule::kYes},
    {TP::PKG_INFO_INSTALL_TYPE, Rule::kText},
};

// The file names lintScripts accepts in scripts/. Another name there gets a warning and is not
// looked at further. Of these, start-stop-status is the one whose absence or emptiness is an
// error.
const char *const kScripts[] = {"start-stop-status", "preinst",    "postinst",   "preuninst",
                                "postuninst",        "preupgrade", "postupgrade"};
// The prefix decides how lintDepFile reads the value: keys that begin with "lmx_" take a system
// version, the others a package version. A new key needs a prefix that leads it to the right
// branch.
const char *const kDepFileKeys[] = {"lmx_min_ver", "lmx_max_ver", "pkg_min_ver", "pkg_max_ver"};
// Unlike kServiceNames below, this list decides what is known as well as what is suggested: a
// member of conf/resource that is not here is warned about.
const char *const kResourceWorkers[] = {"sdk-plugins"};
// Used for the "did you mean" hint alone. Whether a service is known is asked of PMSGetServiceBit,
// so a name added here changes the hints and not what the lint accepts.
const char *const kServiceNames[] = {"apache-web", "php_disable_safe_exec_dir", "ssh", "pgsql"};

// Looks the name up with find, so that an enum value the library does not map gives an empty
// string and not an exception or a new entry.
std::string KeyText(TP::PKG_INFO_TYPE key) {
    const auto it = TP::g_MappingPKGInfoFields.find(key);
    return it == TP::g_MappingPKGInfoFields.end() ? std::string() : it->second;
}

// The map is built on the first call and shared from then on; callers get a reference that stays
// valid for the life of the program.
const std::map<std::string, Rule> &RulesByName() {
    static const std::map<std::string, Rule> rules = [] {
        std::map<std::string, Rule> m;
        // emplace leaves an entry that is already there as it is. The table's rules must therefore
        // go in before the library's whole key list; the other way round each key would already
        // stand as kText and its real rule would be dropped.
        for (const KeyRule &r : kKeyRules) m.emplace(KeyText(r.key), r.rule);
        // A key the library knows but this table does not describe is plain text.
        for (const auto &k : TP::g_MappingPKGInfoFields) m.emplace(k.second, Rule::kText);
        // Shown to people by the package's feed entry (tavopkg feed); the system ignores it.
        m.emplace("changelog", Rule::kText);
        return m;
    }();
    return rules;
}

// The candidates for the hint about an unknown key. "changelog" and the language keys are accepted
// elsewhere but are not in this list, so a misspelling of them is not led back to them by
// distance, only by a difference in letter case.
std::vector<std::string> KnownKeys() {
    std::vector<std::string> keys;
    for (const auto &k : TP::g_MappingPKGInfoFields) keys.push_back(k.second);
    return keys;
}

// displayname_LANG and description_LANG: the localised texts (LANG such as enu, cht).
bool IsLanguageKey(const std::string &key) {
    for (const char *base : {"displayname_", "description_"}) {
        const size_t n = strlen(base);
        // The length must be exact, so one suffix of three lower-case letters passes:
        // "displayname_enu" is 12 + 3 = 15 characters long. "displayname_en" fails on length and
        // "displayname_ENU" on the letter test.
        if (key.size() == n + 3 && key.compare(0, n, base) == 0 &&
            std::all_of(key.begin() + n, key.end(), [](char c) { return c >= 'a' && c <= 'z'; }))
            return true;
    }
    return false;
}

// lstat looks at the name itself, so a link whose target is gone still exists here. That lets the
// callers go on to report the link, where stat would make it look like a missing file.
bool Exists(const std::string &p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

// A link to a folder is not a folder here, because lstat does not follow it. The checks that ask
// this therefore treat a linked scripts/ or conf/ as if the folder were not there.
bool IsDir(const std::string &p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool ReadWhole(const std::string &path, std::string &out) {
    return TP::PMReadFile(path.c_str(), 0, out, nullptr);
}

bool IsLink(const std::string &p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Shared by INFO and the scripts so that both say the same thing. rel is the path below the
// package folder, as it also appears in the finding's file field.
std::string LinkHere(const std::string &rel) {
    return rel +
           " is a link: the system refuses a package with a link here; put the file itself "
           "in the folder";
}

// Makes a prefix fit for a shell variable out of a package name: "my-app" becomes "MY_APP". The
// casts to unsigned char are needed because isalnum and toupper are undefined for negative char
// values, which bytes above 0x7F may be.
std::string Uppered(std::string s) {
    for (char &c : s)
        c = isalnum(static_cast<unsigned char>(c))
                ? static_cast<char>(toupper(static_cast<unsigned char>(c)))
                : '_';
    return s;
}

std::string Lowered(std::string s) {
    for (char &c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

// The INFO the system reads is at most this large; build adds a checksum and an extract size.
const size_t kMaxInfo = 1 << 20;
// Room kept free for the lines build appends. An INFO of 1048448 bytes plus 128 is exactly 1048576
// and passes; one byte more is reported by lintInfo.
const size_t kBuildAdds = 128;
// An icon becomes Base64 in the registry's INFO, which listings and status read.
const uint64_t kMaxIcon = 1 << 20;

}  // namespace

// readdir gives names in whatever order the file system has them; sorting makes two runs over the
// same folder report in the same order. A folder that is missing or cannot be opened gives an
// empty list, so callers need no check of their own before they loop.
std::vector<std::string> SortedEntries(const std::string &dir) {
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d)) {
            const std::string n = e->d_name;
            if (n != "." && n != "..") names.push_back(n);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

namespace {

// An empty string is not a number here. The port, integer and firmware rules lean on that: "7.-1"
// is refused because the part between dot and dash is empty.
bool AllDigits(const std::string &s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The one place that says where a version is split. VersionProblem uses it both for the character
// at hand and for the one after it.
bool IsVersionSeparator(char c) { return c == '.' || c == '-' || c == '_'; }

// Why v is not a usable version, or empty. Versions are compared part by part
// at '.', '-' and '_'; an empty part ends the comparison and letters count as 0.
std::string VersionProblem(const std::string &v) {
    // The order of the tests matters: v[0] may be looked at only once the string is known to hold
    // something.
    if (v.empty()) return "it is empty";
    if (!isdigit(static_cast<unsigned char>(v[0]))) return "it does not begin with a digit";
    for (size_t i = 0; i < v.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(v[i]);
        if (IsVersionSeparator(static_cast<char>(c))) {
            // This test must come before the look at v[i + 1]. With "1.0-" the last dash is at i =
            // 3 and i + 1 equals the size; with "1..2" the dot at i = 1 is followed by another and
            // the part between them is empty.
            if (i + 1 == v.size()) return "it ends with a separator";
            if (IsVersionSeparator(v[i + 1])) return "it has an empty part between separators";
            continue;
        }
        if (!isalnum(c))
            return std::string("it holds the character '") + static_cast<char>(c) +
                   "' (use digits and the separators . - _)";
    }
    return "";
}

// Asked once VersionProblem has found nothing. "1.0b" is a usable version, so it earns a warning
// and not an error.
bool HasLetters(const std::string &v) {
    return std::any_of(v.begin(), v.end(),
                       [](char c) { return isalpha(static_cast<unsigned char>(c)); });
}

// Splits at runs of white space, so leading, trailing and doubled blanks give no empty words. An
// empty value gives no words at all, and the list rules then report nothing.
std::vector<std::string> Words(const std::string &s) {
    std::vector<std::string> out;
    std::istringstream in(s);
    std::string w;
    while (in >> w) out.push_back(w);
    return out;
}

// Holds what one run over one folder gathers. lintInfo fills keys_, and the script, payload and
// wizard checks read the package name from there; each check appends to findings_. The private
// checks take paths relative to the folder and put dir_ in front themselves, so that messages show
// the short path.
class Linter {
  public:
    explicit Linter(std::string dir) : dir_(std::move(dir)) {}

    std::vector<LintFinding> run() {
        // INFO has to come first, because the later checks read keys_. When it fails the others
        // still run, with keys_ empty, so the author sees the faults of the scripts and the
        // payload in the same run.
        const bool infoOk = lintInfo();
        lintScripts();
        lintPayload();
        lintConf();
        lintWizards();
        lintIcons();
        // The loader has the last word on INFO; it is asked only when the text
        // checks found nothing it would trip over, so that its reason is news.
        if (infoOk && !hasError("INFO")) {
            // The record is thrown away; only whether the load succeeds counts.
            TP::PackageInfo rec;
            if (!TP::PMSLoadPKGInfoFile(dir_, rec, nullptr))
                error("INFO", 0, "INFO does not load (the system log has the loader's reason)");
        }
        // Hands the list over and leaves the member without it, so a Linter is good for one run.
        // LintPackageFolder makes a new one for each call.
        return std::move(findings_);
    }

  private:
    // What INFO says for one key. The line is kept so that a value judged later can still be
    // reported where it stands.
    struct Entry {
        std::string value;  // without the wrapping quotes
        int line = 0;
    };

    // A line of 0 means the finding is about the file as a whole; LintLine then prints no number,
    // and lintInfo sorts such findings of INFO after the numbered ones.
    void add(const std::string &file, int line, bool isError, const std::string &message) {
        findings_.push_back({file, line, isError, message});
    }
    void error(const std::string &file, int line, const std::string &m) {
        add(file, line, true, m);
    }
    void warn(const std::string &file, int line, const std::string &m) {
        add(file, line, false, m);
    }
    // Looks for errors alone: warnings about INFO do not keep run from asking the loader.
    bool hasError(const std::string &file) const {
        for (const auto &f : findings_)
            if (f.error && f.file == file) return true;
        return false;
    }

    // Says in the lint's words what the shared text rules found in file; a CR only at its
    // first line, with the count of such lines.
    void report(const std::string &file, const std::vector<TP::KeyTextFinding> &found,
                int crTotal) {
        for (const TP::KeyTextFinding &f : found) {
            const int n = f.line;
            switch (f.fault) {
                case TP::KeyTextFault::ByteOrderMark:
                    error(file, n,
                          "the file begins with a UTF-8 byte-order mark: the system reads the "
                          "first key with it; save the file without the mark");
                    break;
                case TP::KeyTextFault::CarriageReturn:
                    // insert tells whether the file name is new to the set, so one message stands
                    // for the whole file. This also holds across calls, which lintDepFile needs,
                    // since it calls report for each line separately.
                    if (crReported_.insert(file).second)
                        error(file, n,
                              "carriage return at the end of the line (" + std::to_string(crTotal) +
                                  " line(s) end in CR LF): the value would keep it; save the "
                                  "file with plain LF line ends");
                    break;
                case TP::KeyTextFault::ControlCharacter: {
                    // The cast keeps a char that is negative on this platform from being widened
                    // to an int with its upper bits set, which %02X would print as eight digits.
                    char buf[96];
                    snprintf(buf, sizeof buf, "control character 0x%02X in the line",
                             static_cast<unsigned char>(f.text[0]));
                    error(file, n, buf);
                    break;
                }
                case TP::KeyTextFault::BlankLine:
                    warn(file, n, "the line holds only blanks");
                    break;
                case TP::KeyTextFault::NotKeyLine:
                    error(file, n, "not a key=\"value\" line: \"" + f.text + "\"");
                    break;
                case TP::KeyTextFault::NoKey:
                    error(file, n, "the line has no key before \"=\"");
                    break;
                case TP::KeyTextFault::BlanksAroundEquals:
                    error(file, n,
                          "spaces around \"=\": the system reads the key as \"" + f.text +
                              "\"; write " + f.key +
                              "=\"...\" with nothing between key, \"=\" and value");
                    break;
                case TP::KeyTextFault::SingleQuotes:
                    error(file, n,
                          "single quotes around the value of \"" + f.key +
                              "\": the system keeps them in the value; write " + f.key +
                              "=\"...\"");
                    break;
                case TP::KeyTextFault::OpenQuote:
                    error(file, n,
                          "the value of \"" + f.key +
                              "\" opens a quote that it does not close: the system keeps the "
                              "quote in the value");
                    break;
                case TP::KeyTextFault::QuoteThenBlanks:
                    error(file, n,
                          "blanks after the closing quote of \"" + f.key +
                              "\": the system keeps the quotes and the blanks in the value; end "
                              "the line with the quote");
                    break;
                case TP::KeyTextFault::ValueOverLines:
                    error(file, n,
                          "the value of \"" + f.key + "\" goes on over " + f.text +
                              " lines: the system reads the first line alone, with its opening "
                              "quote; write the value on one line");
                    break;
                case TP::KeyTextFault::NulByte:
                    error(file, n, "a NUL byte in the line: the system cuts the value there");
                    break;
                case TP::KeyTextFault::Utf16:
                    // Reported for the whole file and not for a line. lintInfo stops at this
                    // finding, because there are no keys left to judge.
                    error(file, 0,
                          "the file is UTF-16 text, so the system reads no key of it; save it "
                          "as UTF-8 (iconv -f UTF-16 -t UTF-8)");
                    break;
                case TP::KeyTextFault::MissingKey:
                    error(file, 0, "the required key \"" + f.key + "\" is missing");
                    break;
                // Dropped here so that one fault is not told twice: for INFO, checkValue says it
                // under kRequired and kName, where the value can be quoted.
                case TP::KeyTextFault::EmptyKey:
                case TP::KeyTextFault::IllegalName:
                    break;  // the key rules below say it with the value
            }
        }
    }

    bool lintInfo() {
        const std::string path = dir_ + "/INFO";
        if (!Exists(path)) {
            error("INFO", 0, "INFO is missing: every package needs one");
            return false;
        }
        if (IsLink(path)) {
            error("INFO", 0, LinkHere("INFO"));
            return false;
        }
        std::string text;
        if (!ReadWhole(path, text)) {
            error("INFO", 0, std::string("INFO cannot be read: ") + strerror(errno));
            return false;
        }
        // The reading goes on after this error. The size does not hinder the other checks, and the
        // author learns of them in the same run.
        if (text.size() + kBuildAdds > kMaxInfo)
            error("INFO", 0,
                  "INFO is " + std::to_string(text.size()) +
                      " bytes: with the checksum and extractsize that build adds it passes the "
                      "1 MiB (1048576 bytes) the system reads of INFO, and the install refuses "
                      "it; keep long texts in files of the payload");
        const TP::InfoTextCheck check = TP::PMSCheckInfoText(text);
        report("INFO", check.findings, check.crLines);
        // Without this stop a UTF-16 INFO would go on through the key loop and the dependency
        // check. Returning false also tells run not to ask the loader.
        for (const TP::KeyTextFinding &f : check.findings)
            if (f.fault == TP::KeyTextFault::Utf16) return false;
        const auto &rules = RulesByName();
        const std::vector<std::string> known = KnownKeys();
        for (const TP::KeyTextLine &line : check.lines) {
            // A line marked as misread does not enter keys_. Its fault was told by report above,
            // and a value taken from it would lead the later checks astray.
            if (line.misread) continue;
            const std::string &key = line.key;
            const int n = line.line;
            if (!rules.count(key) && !IsLanguageKey(key)) {
                // Keys are read as written: "PACKAGE" is not "package".
                const std::string lower = Lowered(key);
                // A difference in case alone is settled first and exactly: "PACKAGE" is "package"
                // once lowered, and that is the hint. Only when the lowered key is still unknown
                // does NearestWord look for a close one, and it may answer with nothing.
                const std::string near =
                    rules.count(lower) || IsLanguageKey(lower) ? lower : NearestWord(lower, known);
                warn("INFO", n,
                     "unknown key \"" + key + "\"" +
                         (near.empty() ? "" : " (did you mean \"" + near + "\"?)") +
                         "; the system ignores it");
            }
            // Looked up before the assignment below, which overwrites the entry and its line.
            // After the loop keys_ holds the value that wins, with the line it stands on.
            auto it = keys_.find(key);
            if (it != keys_.end())
                warn("INFO", n,
                     "the key \"" + key + "\" is given again (first on line " +
                         std::to_string(it->second.line) + "); this later value wins");
            keys_[key] = Entry{line.value, n};
        }
        // Values are judged after all lines are read, so a value replaced by a later line is not
        // reported. Language keys have no entry in the rules and pass by here unchecked.
        for (const auto &kv : keys_) {
            const auto r = rules.find(kv.first);
            if (r != rules.end()) checkValue(kv.first, r->second, kv.second);
        }
        checkDepFileChoice();
        // In line order, the findings about the file as a whole last.
        std::stable_sort(findings_.begin(), findings_.end(),
                         [](const LintFinding &a, const LintFinding &b) {
                             auto rank = [](const LintFinding &f) {
                                 if (f.file != "INFO") return INT32_MAX;
                                 return f.line ? f.line : INT32_MAX - 1;
                             };
                             return rank(a) < rank(b);
                         });
        return true;
    }

    // Judges one value by the rule of its key and reports at the entry's line. Errors are kept for
    // values that stop or spoil the package; a value the system merely ignores or reads otherwise
    // than the author may think gets a warning.
    void checkValue(const std::string &key, Rule rule, const Entry &e) {
        const std::string &v = e.value;
        const int n = e.line;
        auto quoted = [&](const std::string &s) { return "\"" + s + "\""; };
        switch (rule) {
            case Rule::kText:
            case Rule::kUnread:
                break;
            case Rule::kRequired:
                if (v.empty()) error("INFO", n, "the required key " + quoted(key) + " is empty");
                break;
            case Rule::kName: {
                // The blank-free relation signs are forbidden in a name because dependency items
                // are cut at them, and ':' because it separates the items. PackageNameProblem must
                // forbid the same characters, or a name could pass there and fail here.
                const std::string why = TP::PMSNameProblem(v, ":/<>=");
                if (!why.empty())
                    error("INFO", n, "the package name " + quoted(v) + " is not allowed: " + why);
                break;
            }
            case Rule::kVersion: {
                const std::string why = VersionProblem(v);
                if (!why.empty())
                    error("INFO", n, "the version " + quoted(v) + " is not a version: " + why);
                else if (HasLetters(v))
                    warn("INFO", n,
                         "the version " + quoted(v) +
                             " holds letters; they count for nothing when versions are compared");
                break;
            }
            case Rule::kYes:
            case Rule::kNo: {
                // The key looks for one word; every other word means the opposite.
                const char *word = rule == Rule::kYes ? "yes" : "no";
                // Letter case is ignored, so "YES" is as good as "yes", and both words pass for
                // either kind of key. Anything else gets the warning, the empty value too: "true"
                // for a kYes key means off, and "false" for a kNo key means on.
                if (strcasecmp(v.c_str(), "yes") != 0 && strcasecmp(v.c_str(), "no") != 0)
                    warn("INFO", n,
                         quoted(key) + " is " + quoted(v) + ": only \"" + word + "\" turns it " +
                             (rule == Rule::kYes ? "on, so it is off" : "off, so it is on"));
                break;
            }
            case Rule::kPort: {
                // The tests run from left to right and the first two guard stol: it throws on text
                // without digits and on numbers out of range. "70000" has five digits and fails at
                // the comparison, while "123456" is refused by its length and is never converted.
                const bool digits = AllDigits(v);
                if (!digits || v.size() > 5 || std::stol(v) > 65536)
                    error("INFO", n, "adminport " + v + " is not a port number (0 to 65536)");
                break;
            }
            case Rule::kInteger:
                // Eighteen digits always fit in a signed 64-bit number, whose largest value has
                // nineteen. The length test thus rules out overflow without converting the text.
                if (!AllDigits(v) || v.size() > 18)
                    warn("INFO", n, quoted(key) + " is " + quoted(v) + ", not a decimal number");
                break;
            case Rule::kFirmware: {
                const size_t dot = v.find('.');
                // The dash is sought from the dot on, so the middle part has a length that is not
                // negative. For "7.0-0001" the dot is at 1 and the dash at 3, which gives "7", "0"
                // and "0001". Without a dot the first term of full is false and the substr calls
                // are not reached.
                const size_t dash = v.find('-', dot == std::string::npos ? 0 : dot);
                const bool full = dot != std::string::npos && dash != std::string::npos &&
                                  AllDigits(v.substr(0, dot)) &&
                                  AllDigits(v.substr(dot + 1, dash - dot - 1)) &&
                                  AllDigits(v.substr(dash + 1));
                if (!full) {
                    // Tells a version that is merely short from one that does not read. "7" and
                    // "7.0" are partial and get a warning; "7-1" has no dot and is not all digits,
                    // so it is an error, and so is an empty value.
                    const bool partial =
                        AllDigits(v) ||
                        (dot != std::string::npos && dash == std::string::npos &&
                         AllDigits(v.substr(0, dot)) && AllDigits(v.substr(dot + 1)));
                    if (partial)
                        warn("INFO", n,
                             "firmware " + quoted(v) +
                                 " lacks parts; write major.minor-build (such as 7.0-0001)");
                    else
                        error("INFO", n,
                              "firmware " + quoted(v) +
                                  " is not of the form major.minor-build (such as "
                                  "7.0-0001); the parts that do not read count as 0");
                }
                break;
            }
            case Rule::kArchList:
                for (const std::string &a : Words(v))
                    if (TP::PMSGetArchBit(a) == 0)
                        warn("INFO", n,
                             "the architecture \"" + a + "\" is unknown; no machine will match it");
                break;
            case Rule::kServiceList: {
                // The candidates for the hint, copied because NearestWord takes a vector. The copy
                // is made once for the value and not for each word.
                const std::vector<std::string> names(std::begin(kServiceNames),
                                                     std::end(kServiceNames));
                for (const std::string &s : Words(v))
                    if (TP::PMSGetServiceBit(s) == 0) {
                        const std::string near = NearestWord(s, names);
                        warn("INFO", n,
                             quoted(key) + " names the unknown service " + quoted(s) +
                                 (near.empty() ? "" : " (did you mean " + quoted(near) + "?)") +
                                 "; it is ignored");
                    }
                break;
            }
            case Rule::kRestartList: {
                // Here the library's own map both decides what is known and supplies the hints, so
                // a service added there needs no change in the lint.
                std::vector<std::string> names;
                for (const auto &s : TP::g_MappingPKGRestartServices) names.push_back(s.first);
                for (const std::string &s : Words(v))
                    if (!TP::g_MappingPKGRestartServices.count(s)) {
                        const std::string near = NearestWord(s, names);
                        warn("INFO", n,
                             quoted(key) + " names the unknown service " + quoted(s) +
                                 (near.empty() ? "" : " (did you mean " + quoted(near) + "?)") +
                                 "; it is ignored");
                    }
                break;
            }
            case Rule::kDepString:
                checkDepString(key, v, n);
                break;
            case Rule::kUiDir:
                // An empty value means there is no desktop folder, which is allowed. The folder is
                // looked for only when package/ is a real folder; if the payload comes as
                // package.tgz the lint does not look inside it, and the name alone is checked.
                if (!v.empty()) {
                    const std::string why = TP::PMSNameProblem(v, ":/");
                    if (!why.empty())
                        error("INFO", n, "lmxuidir \"" + v + "\" is not allowed: " + why);
                    else if (IsDir(dir_ + "/package") && !IsDir(dir_ + "/package/" + v))
                        error("INFO", n,
                              "lmxuidir \"" + v +
                                  "\" is not a folder of package/: the desktop link would lead "
                                  "nowhere and the package would never count as running");
                }
                break;
            case Rule::kFilled:
                // The rule covers two cases. A checksum left over in the author's INFO does no
                // harm and is passed in silence; the icon keys get the warning, because an author
                // who fills them by hand would find the text replaced.
                if (key == "checksum") break;  // build writes it; a stale one is replaced
                warn("INFO", n,
                     quoted(key) +
                         " is written by the install from the package's icon file; "
                         "ship the PNG file instead");
                break;
        }
    }

    // name[relation version] items separated by ':'; blanks are part of names.
    void checkDepString(const std::string &key, const std::string &v, int n) {
        // The condition is <= so that the loop also ends cleanly on an empty tail: for "a:" the
        // second round finds an empty item at pos 2 and skips it, and pos becomes 3. pos is moved
        // on before the first continue, so no early exit can repeat an item.
        size_t pos = 0;
        while (pos <= v.size()) {
            size_t end = v.find(':', pos);
            if (end == std::string::npos) end = v.size();
            const std::string item = v.substr(pos, end - pos);
            pos = end + 1;
            if (item.empty()) continue;
            const std::string where = "\"" + key + "\": the item \"" + item + "\"";
            // Once the blank is reported the rest is skipped: the name and version cut from such
            // an item would carry the blank and bring further messages about the same mistake.
            if (item.find(' ') != std::string::npos) {
                error("INFO", n,
                      where +
                          " holds a blank, which becomes part of the name or version; "
                          "write name>=1.0 with nothing between");
                continue;
            }
            size_t at = std::string::npos;
            size_t len = 0;
            // The two-character relations must be tried first. In "foo>=1.0" the sign ">=" is
            // found at 3 with length 2, which leaves "foo" and "1.0"; if ">" came first, the
            // version would be cut as "=1.0" and be reported as wrong.
            for (const char *rel : {"<=", ">=", "<", ">", "="}) {
                const size_t p = item.rfind(rel);
                if (p != std::string::npos) {
                    at = p;
                    len = strlen(rel);
                    break;
                }
            }
            // A bare name is a complete item: the dependency holds for whatever version is
            // installed.
            if (at == std::string::npos) continue;
            const std::string name = item.substr(0, at);
            const std::string version = item.substr(at + len);
            if (version.empty()) {
                error("INFO", n, where + " has a relation but no version; it is ignored");
            } else if (name.empty()) {
                // The checks go from the missing parts to the malformed ones, so each item gets
                // one message. In "a<b>=1" the cut is made at ">=", the name is left as "a<b", and
                // the sign still in it gives away the second relation.
                error("INFO", n, where + " has no package name");
            } else if (name.find_first_of("<>=") != std::string::npos) {
                error("INFO", n, where + " has more than one relation; give one per item");
            } else {
                const std::string why = VersionProblem(version);
                if (!why.empty())
                    error("INFO", n,
                          where + " has the version \"" + version + "\", which " +
                              "is not a version: " + why);
            }
        }
    }

    void checkDepFileChoice() {
        const auto conf = keys_.find("support_conf_folder");
        // Needs the key to be present and to say yes in whatever letter case. Where useFiles is
        // true conf is therefore a real entry, and the lines below may use its line number.
        const bool useFiles =
            conf != keys_.end() && strcasecmp(conf->second.value.c_str(), "yes") == 0;
        if (useFiles && !IsDir(dir_ + "/conf"))
            error("INFO", conf->second.line,
                  "support_conf_folder is \"yes\" but the folder has no conf/: the installed "
                  "package would count as broken");
        // Each dependency file with the INFO key it takes the place of. With support_conf_folder
        // on, the file wins and the key is warned about; with it off, the file is the one that is
        // not read.
        const struct {
            const char *file;
            const char *key;
        } pairs[] = {{"conf/PKG_DEPS", "install_dep_packages"},
                     {"conf/PKG_CONX", "install_conflict_packages"}};
        for (const auto &p : pairs) {
            const bool fileThere = Exists(dir_ + "/" + p.file);
            const auto k = keys_.find(p.key);
            if (fileThere && !useFiles)
                warn(p.file, 0,
                     std::string(p.file) +
                         " is read only when INFO has support_conf_folder=\"yes\"");
            if (fileThere && useFiles && k != keys_.end())
                warn("INFO", k->second.line,
                     std::string("\"") + p.key + "\" is ignored: " + p.file + " is used instead");
        }
    }

    void lintScripts() {
        const std::string scripts = dir_ + "/scripts";
        // A linked scripts/ also ends here. The finding names the control script and not the
        // folder, since that is the file the author has to supply.
        if (!IsDir(scripts)) {
            error("scripts/start-stop-status", 0,
                  "scripts/start-stop-status is missing: every package needs its control script, "
                  "which the system runs with start, stop, status and log");
            return;
        }
        const std::set<std::string> lifecycle(std::begin(kScripts), std::end(kScripts));
        if (!Exists(scripts + "/start-stop-status"))
            error("scripts/start-stop-status", 0,
                  "scripts/start-stop-status is missing: every package needs its control script, "
                  "which the system runs with start, stop, status and log");
        for (const std::string &name : SortedEntries(scripts)) {
            const std::string rel = "scripts/" + name;
            if (!lifecycle.count(name)) {
                warn(rel, 0, rel + " is not one of the lifecycle scripts; nothing runs it");
                continue;
            }
            // Only the control script is needed for the package to work, so it alone turns an
            // empty file into an error; an empty lifecycle script is just not run.
            checkProgram(rel, name == "start-stop-status");
            checkTargetWrites(rel);
        }
    }

    // A line of a script that writes into the package's target: an upgrade replaces the target,
    // so what was written there is lost. Found by its words, so it is a warning.
    void checkTargetWrites(const std::string &rel) {
        std::string text;
        // Links and unreadable files are left in silence here. checkProgram runs just before on
        // the same file and reports a link itself.
        if (IsLink(dir_ + "/" + rel) || !ReadWhole(dir_ + "/" + rel, text)) return;
        const auto name = keys_.find("package");
        // The second form has no closing brace on purpose of matching: it finds
        // "${TAVOPKG_PKGDEST}" as well as forms with an expansion after the name, such as
        // "${TAVOPKG_PKGDEST%/}". The target link below is added only when INFO gives a name to
        // build it from.
        std::vector<std::string> targets = {"$TAVOPKG_PKGDEST", "${TAVOPKG_PKGDEST"};
        if (name != keys_.end() && !name->second.value.empty())
            targets.push_back(TP::PMSRegistryTargetLink(name->second.value));
        // The trailing blank keeps a word such as "cp" from matching at the start of a longer one.
        // The search is plain text and knows nothing of quoting or of where a command begins.
        static const char *const kWriters[] = {"mkdir ", "touch ",   "cp ",    "mv ",    "tee ",
                                               "ln ",    "install ", "sed -i", "chmod ", "rm "};
        int n = 0;
        // The last line counts even without a newline at its end: nl then becomes the size of the
        // text and pos goes one past it, which ends the loop.
        for (size_t pos = 0; pos < text.size();) {
            size_t nl = text.find('\n', pos);
            if (nl == std::string::npos) nl = text.size();
            const std::string line = text.substr(pos, nl - pos);
            pos = nl + 1;
            ++n;
            const size_t start = line.find_first_not_of(" \t");
            if (start == std::string::npos || line[start] == '#') continue;
            size_t at = std::string::npos;
            // find gives npos when the word is missing, and npos is the largest size_t, so min
            // keeps the earliest place where one of the targets stands and stays at npos when none
            // does.
            for (const std::string &t : targets) at = std::min(at, line.find(t));
            if (at == std::string::npos) continue;
            // Written to: a redirection onto the target, or a command that makes or changes files.
            bool writes =
                line.find('>') != std::string::npos && line.rfind('>', at) != std::string::npos;
            // Both tests look to the left of the target. In "echo x > $TAVOPKG_PKGDEST/log" the
            // '>' at 7 comes before the target at 9, so it is a write; in "cat $TAVOPKG_PKGDEST/a
            // > /tmp/b" the '>' comes after it and the line is passed. A command word that is not
            // in the line gives npos, which is not below at.
            for (const char *w : kWriters) writes = writes || line.find(w) < at;
            if (!writes) continue;
            const std::string etc = TP::PMSRegistryEtcLink(
                name != keys_.end() && !name->second.value.empty() ? name->second.value : "NAME");
            warn(rel, n,
                 rel +
                     " writes into the package's target ($TAVOPKG_PKGDEST), which an upgrade "
                     "replaces: what it writes there is lost; keep data in the configuration "
                     "folder the etc link names (" +
                     etc + ") or in a shared folder");
            // One warning for a script is enough to make the point, so the search ends at the
            // first line that writes.
            return;
        }
    }

    // A file the system runs as a program. needed: without it the package does not work.
    void checkProgram(const std::string &rel, bool needed, bool fixedByBuild = true) {
        // The checks run from what makes the rest pointless to the details: a missing file is left
        // to the caller, and a link, a special file or an empty one ends the method. The tests on
        // the first bytes, the mode bit and the interpreter can then each add a finding of their
        // own.
        const std::string path = dir_ + "/" + rel;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) return;
        if (S_ISLNK(st.st_mode)) {
            error(rel, 0, LinkHere(rel));
            return;
        }
        if (!S_ISREG(st.st_mode)) {
            error(rel, 0, rel + " is not a regular file");
            return;
        }
        if (st.st_size == 0) {
            if (needed)
                error(rel, 0, rel + " is empty: the system counts the package as broken");
            else
                warn(rel, 0, rel + " is empty, so the system never runs it");
            return;
        }
        std::string head;
        {
            std::ifstream in(path, std::ios::binary);
            char buf[4] = {0};
            in.read(buf, sizeof buf);
            // gcount is what was really read. A file shorter than four bytes gives a shorter head,
            // and the zeros left in buf do not become part of it.
            head.assign(buf, static_cast<size_t>(in.gcount()));
        }
        // Scripts and ELF programs are both accepted. The ELF mark is written as two literals
        // because E is a hexadecimal digit: in one piece the escape would take it in as part of
        // the number.
        if (head.compare(0, 2, "#!") != 0 && head !=
                                                 "\x7f"
                                                 "ELF")
            error(rel, 1,
                  rel +
                      " does not begin with \"#!\" (such as #!/bin/sh): the system runs it as a "
                      "program");
        // The same missing bit weighs differently by caller. For files in scripts/ the package
        // file gets them executable, so a warning will do; lintWizards passes false for its
        // scripts, where the mode counts as it stands, and gets an error.
        if (!(st.st_mode & S_IXUSR)) {
            if (fixedByBuild)
                warn(rel, 0,
                     rel +
                         " is not executable here (chmod +x); the package file gets it executable");
            else
                error(rel, 0,
                      rel + " is not executable (chmod +x): the system runs it as a program");
        }
        if (head.compare(0, 2, "#!") == 0) {
            std::string first;
            std::ifstream in(path, std::ios::binary);
            std::getline(in, first);
            if (!first.empty() && first.back() == '\r') {
                // The CR must be looked for before the interpreter is cut out, since it would stay
                // on the path. For "#!/bin/sh\r", 10 characters long, substr(2, 7) leaves
                // "/bin/sh", and the message shows the \r after it in readable form.
                error(rel, 1,
                      rel +
                          " has CR LF line ends: the system cannot find the interpreter "
                          "\"" +
                          first.substr(2, first.size() - 3) + "\\r\"");
            } else {
                // Takes the path between the "#!" and the first blank after it: "#! /usr/bin/env
                // bash" gives "/usr/bin/env". If nothing but blanks follows, find_first_not_of
                // gives npos, erase empties the string, and the test below reports an empty name.
                std::string interp = first.substr(2);
                interp.erase(0, interp.find_first_not_of(" \t"));
                interp = interp.substr(0, interp.find_first_of(" \t"));
                // access looks at the machine the lint runs on, so the answer is true for that
                // system.
                if (interp.empty() || access(interp.c_str(), X_OK) != 0)
                    error(rel, 1,
                          rel + " names the interpreter \"" + interp +
                              "\", which the system does not have: use one it has, such as "
                              "#!/bin/sh");
            }
        }
    }

    void lintPayload() {
        // Either form of the payload is enough, and having both is not reported here.
        if (!Exists(dir_ + "/package") && !Exists(dir_ + "/package.tgz"))
            error("package", 0, "the folder has neither a package/ folder nor a package.tgz");
        // build packs these as they are; the install refuses links among them.
        for (const char *m : {"LICENSE", "PACKAGE_ICON.PNG", "PACKAGE_ICON_120.PNG",
                              "PACKAGE_ICON_256.PNG", "package.tgz"})
            checkKinds(m, false);
        // A payload packed with its own folder around it lands one folder down in the target.
        const std::vector<std::string> top = SortedEntries(dir_ + "/package");
        // Found by name and not with [], which would add an empty entry to keys_ when INFO has no
        // package key.
        const auto name = keys_.find("package");
        // Only a folder that stands alone in package/ and is called "package" or like the package
        // itself is suspect. A single folder of another name, such as bin, is an ordinary layout.
        if (top.size() == 1 && IsDir(dir_ + "/package/" + top[0]) &&
            (top[0] == "package" || (name != keys_.end() && top[0] == name->second.value)))
            warn("package", 0,
                 "everything in package/ is under package/" + top[0] +
                     "/, so it installs to TARGET/" + top[0] +
                     "/...; move its contents up into package/ if they belong at the top of the "
                     "target");
        // The kinds are checked for whole trees here; checkKinds walks down by itself.
        for (const char *m : {"conf", "WIZARD_UIFILES"})
            if (IsDir(dir_ + "/" + m)) checkKinds(m, false);
        if (Exists(dir_ + "/package")) checkKinds("package", true);
    }

    // What the install refuses or changes in what build packs as it is: links (except
    // in the payload), devices, FIFOs and sockets, and the setuid, setgid and sticky bits.
    void checkKinds(const std::string &rel, bool payload) {
        struct stat st;
        if (lstat((dir_ + "/" + rel).c_str(), &st) != 0) return;
        if (S_ISLNK(st.st_mode)) {
            // Inside the payload links are allowed and pass without a word, but package/ itself
            // must be a real folder. Elsewhere a link at whatever depth is an error.
            if (!payload || rel == "package")
                error(rel, 0,
                      rel +
                          " is a link: the system refuses a package with a link here; "
                          "put the file itself in the folder");
            // Links are left here before the recursion below, so the walk does not follow them: it
            // stays inside the package folder and cannot run in a circle.
            return;
        }
        if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
            error(rel, 0,
                  rel +
                      " is a device, FIFO or socket: the system refuses a package "
                      "that holds one");
            return;
        }
        if (payload && (st.st_mode & (S_ISUID | S_ISGID | S_ISVTX)))
            warn(rel, 0,
                 rel +
                     " has the setuid, setgid or sticky bit, which the install takes "
                     "away (set such modes in postinst)");
        // Reached for folders that passed the tests above; the path grows with each level, so a
        // finding names the full way to the file. payload is handed down unchanged and decides for
        // the whole tree.
        if (S_ISDIR(st.st_mode))
            for (const std::string &n : SortedEntries(dir_ + "/" + rel))
                checkKinds(rel + "/" + n, payload);
    }

    // Sectioned dependency files: [name] headers with the version keys below them.
    void lintDepFile(const std::string &rel) {
        std::string text;
        if (!ReadWhole(dir_ + "/" + rel, text)) {
            error(rel, 0, rel + " cannot be read");
            return;
        }
        const std::vector<std::string> keys(std::begin(kDepFileKeys), std::end(kDepFileKeys));
        std::set<std::string> sections;
        std::string section;
        int crTotal = 0;
        // Counted ahead of the main loop, because the message about CR LF comes at the first such
        // line and already gives the total. The search goes on two bytes further, past the pair
        // just found.
        for (size_t p = text.find("\r\n"); p != std::string::npos; p = text.find("\r\n", p + 2))
            ++crTotal;
        int n = 0;
        for (size_t pos = 0; pos < text.size();) {
            size_t nl = text.find('\n', pos);
            if (nl == std::string::npos) nl = text.size();
            std::string line = text.substr(pos, nl - pos);
            pos = nl + 1;
            ++n;
            // Made anew for each line, as report tells everything in the list it is given.
            // PMSCheckLineChars looks at the characters first, before the line is taken as a
            // comment, a header or a key, so comments are covered as well.
            std::vector<TP::KeyTextFinding> found;
            TP::PMSCheckLineChars(n, line, found);
            report(rel, found, crTotal);
            // Marks how many findings were already reported. PMSSplitKeyLine appends to the same
            // list, and only what lies beyond this mark is reported after it; passing the whole
            // list again would repeat the earlier ones.
            const size_t kept = found.size();
            if (line.empty() || line[0] == '#') continue;
            if (line[0] == '[') {
                // The line is known not to be empty, so back() may be called. "[a]" with three
                // characters is the shortest header; "[]" names no package and is refused.
                if (line.back() != ']' || line.size() < 3) {
                    error(rel, n, "a section header is [package-name]: \"" + line + "\"");
                    continue;
                }
                section = line.substr(1, line.size() - 2);
                // The section is entered all the same, so the keys below a repeated header are
                // still checked.
                if (!sections.insert(section).second)
                    warn(rel, n, "the package \"" + section + "\" is declared twice");
                continue;
            }
            TP::KeyTextLine read;
            const bool keyLine = TP::PMSSplitKeyLine(n, line, found, read);
            report(rel, std::vector<TP::KeyTextFinding>(found.begin() + kept, found.end()),
                   crTotal);
            // What was wrong with such a line has just been reported, and its key and value are
            // not fit for the checks below.
            if (!keyLine || read.misread) continue;
            const std::string &key = read.key;
            const std::string &value = read.value;
            if (section.empty()) {
                error(rel, n, "\"" + key + "\" stands before the first [package-name] header");
                continue;
            }
            if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
                const std::string near = NearestWord(key, keys);
                warn(rel, n,
                     "unknown key \"" + key + "\"" +
                         (near.empty() ? "" : " (did you mean \"" + near + "\"?)") +
                         "; the system ignores it");
                continue;
            }
            if (key.compare(0, 4, "lmx_") == 0) {
                int a = 0, b = 0, c = 0;
                char rest = 0;
                // The %c after the third number catches what follows it: "7.0-1" gives 3 and
                // passes, "7.0-1b" gives 4 and is refused. An empty value gives a result below 1.
                // The look at the first character is needed because %d would also take leading
                // blanks or a sign.
                const int got = sscanf(value.c_str(), "%d.%d-%d%c", &a, &b, &c, &rest);
                if (got < 1 || got > 3 || !isdigit(static_cast<unsigned char>(value[0])))
                    error(rel, n,
                          "\"" + key + "\" is \"" + value +
                              "\", not a system version major.minor-build");
            } else {
                const std::string why = VersionProblem(value);
                if (!why.empty())
                    error(rel, n,
                          "\"" + key + "\" is \"" + value + "\", which is not a version: " + why);
            }
        }
    }

    void lintConf() {
        // The two files are checked whenever they exist, also when INFO does not turn them on;
        // checkDepFileChoice has a warning of its own for that case.
        for (const char *f : {"conf/PKG_DEPS", "conf/PKG_CONX"})
            if (Exists(dir_ + "/" + f)) lintDepFile(f);
        const std::string resource = dir_ + "/conf/resource";
        if (!Exists(resource)) return;
        Json::Value v;
        // The type test has to come before getMemberNames below, which jsoncpp allows on objects
        // and null values only.
        if (!TP::fromFile(v, resource) || !v.isObject()) {
            error("conf/resource", 0, "conf/resource is not a JSON object");
            return;
        }
        const std::vector<std::string> workers(std::begin(kResourceWorkers),
                                               std::end(kResourceWorkers));
        for (const std::string &m : v.getMemberNames())
            if (std::find(workers.begin(), workers.end(), m) == workers.end()) {
                const std::string near = NearestWord(m, workers);
                warn("conf/resource", 0,
                     "conf/resource declares the unknown resource \"" + m + "\"" +
                         (near.empty() ? "" : " (did you mean \"" + near + "\"?)") +
                         "; nothing sets it up");
            }
    }

    void lintWizards() {
        const std::string wizards = dir_ + "/WIZARD_UIFILES";
        if (!IsDir(wizards)) return;
        std::vector<std::string> bases;
        for (const auto &m : TP::g_UIFileMapping) bases.push_back(m.second);
        for (const std::string &n : SortedEntries(wizards)) {
            const std::string rel = "WIZARD_UIFILES/" + n;
            // The name must be longer than its ending, so a file called just ".sh" is not taken
            // for a script.
            const bool script = n.size() > 3 && n.compare(n.size() - 3, 3, ".sh") == 0;
            std::string stem = script ? n.substr(0, n.size() - 3) : n;
            bool knownName = false;
            // A stem matches by itself or with "_" and exactly three more characters.
            // "install_uifile_enu.sh" loses its ".sh", and what is left is four longer than
            // "install_uifile" and begins with "install_uifile_".
            for (const std::string &b : bases)
                if (stem == b ||
                    (stem.size() == b.size() + 4 && stem.compare(0, b.size() + 1, b + "_") == 0))
                    knownName = true;
            if (!knownName) {
                warn(rel, 0,
                     rel +
                         " is not a wizard file name (install_uifile, upgrade_uifile or "
                         "uninstall_uifile, with _LANG and .sh if wanted); it is never shown");
                continue;
            }
            if (script) {
                // A script has its output shown as the wizard, so its text is not parsed as JSON
                // here; it is checked as a program, and being empty or not executable is an error.
                checkProgram(rel, true, false);
                continue;
            }
            if (IsLink(wizards + "/" + n)) continue;  // checkKinds says so
            std::string text;
            if (!ReadWhole(wizards + "/" + n, text)) {
                error(rel, 0, rel + " cannot be read");
                continue;
            }
            Json::Reader reader;
            Json::Value pages;
            bool parsed = false;
            // jsoncpp reports most faults by returning false, but it can also throw, for instance
            // on nesting that is too deep. Caught here, the fault stays with this file and the
            // lint goes on to the next one.
            try {
                parsed = reader.parse(text, pages, false);
            } catch (const std::exception &e) {
                error(rel, 0, rel + " is not valid JSON: " + e.what());
                continue;
            }
            if (!parsed) {
                const std::vector<Json::Reader::StructuredError> errs =
                    reader.getStructuredErrors();
                const size_t at = errs.empty() ? 0 : static_cast<size_t>(errs[0].offset_start);
                // The parser gives a byte offset, which is turned into a line by counting the
                // newlines before it. min keeps the end of the range inside the text if the offset
                // lies beyond it.
                const int line =
                    1 + static_cast<int>(std::count(
                            text.begin(), text.begin() + std::min(at, text.size()), '\n'));
                const size_t lineStart = text.rfind('\n', at == 0 ? 0 : at - 1);
                // Counts in bytes from 1. In "[\n  x" with the fault at offset 4, the newline is
                // at 1, so the line is 2 and the column is 4 - 2 + 1 = 3.
                const size_t column = at - (lineStart == std::string::npos ? 0 : lineStart + 1) + 1;
                error(rel, line,
                      rel + " is not valid JSON: " +
                          (errs.empty() ? std::string("it does not parse") : errs[0].message) +
                          " (line " + std::to_string(line) + ", column " + std::to_string(column) +
                          ")");
                continue;
            }
            // Text that is valid JSON may still not be a wizard. This test comes after the parse
            // above so that a syntax fault is told with its line and column, and only a wrong
            // structure ends up with this general message.
            if (!TP::PMReadUIFileContent(wizards + "/" + n, pages)) {
                error(
                    rel, 0,
                    rel + " is not a wizard (a JSON array of pages, each with an \"items\" array)");
                continue;
            }
            checkWizardKeys(rel, pages);
        }
    }

    // The answers of keys the script environment keeps for itself never reach the scripts.
    void checkWizardKeys(const std::string &rel, const Json::Value &pages) {
        // Lasts for one file: a key used on several pages is told once for that file, and again
        // for another file that uses it, such as a translation.
        std::set<std::string> seen;
        for (const Json::Value &page : pages)
            for (const Json::Value &item : page["items"]) {
                // Indexing by name is an error in jsoncpp on a value that is not an object, so the
                // type is tested before each step down. Items without subitems have no keys and
                // are passed over.
                if (!item.isObject() || !item["subitems"].isArray()) continue;
                for (const Json::Value &sub : item["subitems"]) {
                    if (!sub.isObject() || !sub["key"].isString()) continue;
                    const std::string key = sub["key"].asString();
                    const std::string why = TP::PMSWizardKeyProblem(key);
                    // The order counts: a key without a problem is not put into the set, and
                    // insert then fails for one already reported. The name proposed in the message
                    // joins the package name and the key, so "my-app" and "PORT" give
                    // "MY_APP_PORT".
                    if (why.empty() || !seen.insert(key).second) continue;
                    warn(rel, 0,
                         "the wizard key \"" + key + "\" never reaches the scripts: " + why +
                             "; name it after the package (such as " +
                             Uppered(keys_.count("package") ? keys_["package"].value : "APP") +
                             "_" + key + ")");
                }
            }
    }

    void lintIcons() {
        for (const char *icon :
             {"PACKAGE_ICON.PNG", "PACKAGE_ICON_120.PNG", "PACKAGE_ICON_256.PNG"}) {
            const std::string path = dir_ + "/" + icon;
            if (!Exists(path)) continue;
            std::string head;
            std::ifstream in(path, std::ios::binary);
            char buf[8] = {0};
            in.read(buf, sizeof buf);
            head.assign(buf, static_cast<size_t>(in.gcount()));
            // The length is given with the literal and the head is compared as a whole, so a file
            // shorter than the eight bytes of the PNG signature fails too. Nothing after the
            // signature is looked at.
            if (head != std::string("\x89PNG\r\n\x1a\n", 8))
                warn(icon, 0, std::string(icon) + " is not a PNG image");
            struct stat st;
            // An icon of exactly 1 MiB still passes. Base64 makes four characters out of three
            // bytes, so the text in INFO is about a third larger than the file.
            if (lstat(path.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) > kMaxIcon)
                warn(icon, 0,
                     std::string(icon) + " is " + std::to_string(st.st_size) +
                         " bytes, over 1 MiB: the install keeps it as Base64 in the registry's "
                         "INFO, which every listing and status reads; make it smaller");
        }
    }

    // The folder as the caller gave it; each path is made by adding "/" and the relative name.
    std::string dir_;
    // Stays empty when INFO is missing, a link, unreadable or UTF-16, so whoever wants a key must
    // be ready not to find it.
    std::map<std::string, Entry> keys_;
    std::set<std::string> crReported_;  // the files whose CR line ends were reported
    // In the order in which the checks run, but for the part lintInfo sorts.
    std::vector<LintFinding> findings_;
};

// The number of single-character insertions, deletions and replacements that turn a into b. One
// row of the usual table is enough: before round i, row[j] is the distance between the first i - 1
// characters of a and the first j of b, and the round brings it up to i characters.
size_t EditDistance(const std::string &a, const std::string &b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diag = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            // The old value has to be saved before it is overwritten, because the next column
            // needs it as its diagonal neighbour. In the min below, row[j] is still from the
            // previous round while row[j - 1] is already from this one.
            const size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diag = up;
        }
    }
    return row[b.size()];
}

}  // namespace

std::string NearestWord(const std::string &word, const std::vector<std::string> &candidates) {
    std::string best;
    size_t bestDistance = 0;
    for (const std::string &c : candidates) {
        const size_t d = EditDistance(word, c);
        // Only a smaller distance replaces the best so far, so of several equally near words the
        // first in the list is kept. An empty best marks that no candidate was taken yet.
        if (best.empty() || d < bestDistance) {
            best = c;
            bestDistance = d;
        }
    }
    // Two edits are allowed up to a length of 8, then a third of the length. "sssh" is one edit
    // from "ssh", which is offered; "nginx" is four from "pgsql", the nearest of the service
    // names, and gets no hint. With no candidates best is empty and is returned as it is.
    const size_t limit = std::max<size_t>(2, word.size() / 3);
    return bestDistance <= limit ? best : "";
}

std::vector<LintFinding> LintPackageFolder(const std::string &dir) { return Linter(dir).run(); }

// Lets other parts of the tool test a name by the same rule as lintInfo without a folder at hand.
// An empty answer means that the name is allowed.
std::string PackageNameProblem(const std::string &name) {
    return TP::PMSNameProblem(name, ":/<>=");
}

// Gives the file:line form that editors and compilers use. With shown as "demo" or "demo/" a
// finding reads "demo/INFO:3: error: ..."; the slash is added only when it is missing, and an
// empty shown leaves the file name alone.
std::string LintLine(const LintFinding &f, const std::string &shown) {
    std::string where = shown;
    if (!where.empty() && where.back() != '/') where += '/';
    where += f.file;
    if (f.line > 0) where += ":" + std::to_string(f.line);
    return where + ": " + (f.error ? "error" : "warning") + ": " + f.message;
}

// The line is given even when it is 0, so that each object has the same four members; a reader
// must take 0 as the whole file.
Json::Value LintJson(const LintFinding &f) {
    Json::Value o;
    o["file"] = f.file;
    o["line"] = f.line;
    o["severity"] = f.error ? "error" : "warning";
    o["message"] = f.message;
    return o;
}

// Errors stop in either mode, and strict makes a warning weigh the same. An empty list does not
// stop, even when strict is set.
bool LintStops(const std::vector<LintFinding> &findings, bool strict) {
    for (const auto &f : findings)
        if (f.error || strict) return true;
    return false;
}

// Goes to standard error, so that the findings do not mix with an answer on standard output.
void PrintLint(const std::vector<LintFinding> &findings, const std::string &shown) {
    for (const auto &f : findings) fprintf(stderr, "%s\n", LintLine(f, shown).c_str());
}

}  // namespace tavocli
