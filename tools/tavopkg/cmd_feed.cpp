// feed: publishes the package files of a folder as a feed that any static web server can host.
//
// Every file is copied into the new feed folder first and judged there, so that what the verdict
// passed is the very bytes the feed offers. The feed's entries carry what the catalogue mapping
// and the upgrade check read, taken from the judged record; what a machine decides for itself
// (its firmware, what it has installed) is left to it: dependency ranges are published as
// written, not as they apply here.

#include "tools/tavopkg/cmd_feed.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <tavoplatform/hash.h>
#include <tavoplatform/keyfile.h>
#include <tavoplatform/misc.h>
#include <tavoplatform/process_runner.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

#include "tar/tar_reader.h"
#include "tavopkg/dependency_decl.h"
#include "tavopkg/info_text.h"
#include "tavopkg/json_util.h"
#include "tavopkg/package_verdict.h"
#include "tools/tavopkg/cli.h"
#include "tools/tavopkg/json_text.h"

namespace tavocli {

namespace {

using TAVOPackageTool::PackageBasicInfo;
using TAVOPackageTool::PackageVerdict;
using TAVOPackageTool::VerdictFinding;

// Largest members read: INFO (icons may be in it), a dependency file, an icon. An image the
// machines' image cache takes is at most kMaxImage bytes and at least kMinImage.
constexpr uint64_t kMaxInfo = uint64_t{16} << 20;
constexpr uint64_t kMaxConf = uint64_t{1} << 20;
// One byte less than 2 MiB (2097152). ReadMembers uses it as the cap for reading an icon, and
// Thumbnail uses it again for icons that come from INFO.
constexpr uint64_t kMaxImage = 2097151;
constexpr uint64_t kMinImage = 11;
// What machines take of a feed reply unless their reply_max_size says otherwise.
constexpr uint64_t kReplyMax = uint64_t{32} << 20;

struct Icon {
    const char *member;
    const char *key;    // the INFO key that may hold it instead, base64
    const char *label;  // its size, in the thumbnail's name
};

// Row i belongs to hasIcon[i], iconSize[i] and icon[i] of Members, and the loops over the rows run
// to 3. Another icon size therefore means changing the table, the arrays and the loops together.
const Icon kIcons[] = {
    {"PACKAGE_ICON.PNG", "package_icon", "72"},
    {"PACKAGE_ICON_120.PNG", "package_icon_120", "120"},
    {"PACKAGE_ICON_256.PNG", "package_icon_256", "256"},
};

// The members of a package file the feed reads besides the record.
struct Members {
    std::string info;
    // Kept apart from the texts because an empty file is not the same as none: with the conf
    // folder in use, an empty conf/PKG_DEPS still keeps FeedEntry from falling back on the INFO
    // key.
    bool hasDeps = false, hasConx = false;
    std::string deps, conx;  // conf/PKG_DEPS, conf/PKG_CONX
    // Stays true for an icon that was too large to read. Thumbnail then reports the size from
    // iconSize and does not look for the INFO key instead.
    bool hasIcon[3] = {false, false, false};
    uint64_t iconSize[3] = {0, 0, 0};
    std::string icon[3];  // empty when it was too large to read
    int64_t newest = 0;   // the newest time stamp of a member (a build's one time stamp)
};

// One note for the author: a finding of the verdict or of the feed itself.
struct Note {
    std::string file;  // the package file in DIR
    std::string id;
    std::string member;
    // 0 stands for no line; NoteLine then prints the member without a number.
    int line = 0;
    std::string cause;
    std::string fix;
    int code = 0;  // for a refusal
};

// A judged file. Its record is kept without its icons, and its members are read only when it
// is published: a folder of a thousand packages is not held in memory whole.
struct Candidate {
    std::string file;  // its name in DIR
    std::string copy;  // its copy in the stage
    std::string md5;
    // Like md5, first that of the copy taken from DIR. Signing changes the file, so CmdFeed
    // replaces both in the candidate it publishes.
    uint64_t size = 0;
    TAVOPackageTool::PackageInfo info;
    // Empty in the candidates ReadPackages returns; filled only in the working copy CmdFeed makes
    // for the package it is publishing.
    Members members;
};

// The two kinds of file must not be mixed up: a finding's file is a member inside the package and
// goes to member, while the note's file is the package's own name in DIR.
Note FromFinding(const std::string &file, const VerdictFinding &f) {
    Note n;
    n.file = file;
    n.id = f.id;
    n.member = f.file;
    n.line = f.line;
    n.cause = f.cause;
    n.fix = f.fix;
    n.code = f.code;
    return n;
}

// For notes about a package file as a whole: member and line stay unset. A code is passed only for
// a refusal; with the default 0 NoteJson writes neither code nor name.
Note FeedNote(const std::string &file, const char *id, const std::string &cause,
              const std::string &fix, int code = 0) {
    Note n;
    n.file = file;
    n.id = id;
    n.cause = cause;
    n.fix = fix;
    n.code = code;
    return n;
}

// A file name for people: as it is when it is plain, else quoted with C escapes, so that a
// name holding a newline or a quote cannot pass for other output.
std::string Shown(const std::string &name) {
    // An empty name is not plain either, so it comes out as "" in quotes and does not vanish from
    // the message. A blank fails the test c > 0x20, which is why "my app.tpk" is quoted.
    bool plain = !name.empty();
    for (unsigned char c : name)
        plain = plain && c > 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '\'';
    if (plain) return name;
    std::string s = "\"";
    for (unsigned char c : name) {
        if (c == '"' || c == '\\') {
            s += '\\';
            s += static_cast<char>(c);
        } else if (c == '\n') {
            s += "\\n";
        } else if (c == '\t') {
            s += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            char buf[8];
            snprintf(buf, sizeof buf, "\\x%02x", c);
            s += buf;
        } else {
            // Bytes of 0x80 and above are copied as they are, so a UTF-8 name stays readable
            // inside the quotes. A single quote also lands here: it makes the name quoted but
            // needs no escape between double quotes.
            s += static_cast<char>(c);
        }
    }
    return s + "\"";
}

std::string NoteLine(const Note &n, const std::string &dir) {
    std::string where = Shown(dir + "/" + n.file) + ": ";
    if (!n.member.empty()) where += n.member + (n.line ? ":" + std::to_string(n.line) : "") + ": ";
    return where + n.cause + (n.fix.empty() ? "" : "; " + n.fix);
}

Json::Value NoteJson(const Note &n) {
    Json::Value v;
    v["file"] = n.file;
    v["finding"] = n.id;
    v["member"] = n.member;
    v["line"] = n.line;
    v["cause"] = n.cause;
    v["fix"] = n.fix;
    if (n.code) {
        v["code"] = n.code;
        v["name"] = ResultName(n.code);
    }
    return v;
}

// The base URL as links start with it: http or https, a host, no user name or password, no
// query, fragment, blank, quote or character outside ASCII (those are written percent-encoded);
// no "/" at its end.
bool CheckBaseUrl(std::string &url, std::string &why) {
    const bool http = strncasecmp(url.c_str(), "http://", 7) == 0;
    const bool https = strncasecmp(url.c_str(), "https://", 8) == 0;
    if (!http && !https) {
        why = "--base-url must begin with http:// or https://, the only ways machines download";
        return false;
    }
    for (unsigned char c : url) {
        // The test for c <= 0x20 has to come before strchr: strchr finds the terminating zero of
        // its string, so a zero byte would count as a listed character by accident and not by
        // rule.
        if (c <= 0x20 || c >= 0x7f || strchr("\"'<>\\^`{|}?#", c)) {
            why =
                "--base-url holds a character that a link cannot carry as it is (blanks, quotes, "
                "?, # and letters outside ASCII must be percent-encoded)";
            return false;
        }
    }
    while (!url.empty() && url.back() == '/') url.pop_back();
    const size_t host = url.find("://") + 3;
    if (host >= url.size() || url[host] == '/') {
        why = "--base-url names no host";
        return false;
    }
    // The links go to every machine and are anyone's to read who reads the feed.
    if (url.find('@', host) < url.find('/', host)) {
        why =
            "--base-url holds a user name or password (before its \"@\"), which the feed would "
            "show to everyone who reads it; serve the feed where machines need none";
        return false;
    }
    return true;
}

bool EndsWithTpk(const std::string &name) {
    return name.size() > 4 && strcasecmp(name.c_str() + name.size() - 4, ".tpk") == 0;
}

// Reads a number from a tar header: octal digits up to a zero byte or n characters, blanks
// skipped. "0000644" gives 6*64 + 4*8 + 4 = 420. A field without digits, or with any other
// character, gives -1, which the caller's max() then ignores. With n of 12 the value has at most
// 36 bits; n must stay at 21 or less for int64_t to hold it.
int64_t OctalField(const unsigned char *p, size_t n) {
    int64_t v = 0;
    bool any = false;
    for (size_t i = 0; i < n && p[i]; ++i) {
        if (p[i] == ' ') continue;
        if (p[i] < '0' || p[i] > '7') return -1;
        v = v * 8 + (p[i] - '0');
        any = true;
    }
    return any ? v : -1;
}

// Reads the members the feed needs from the judged copy with the tar reader the verdict reads
// with, so that both see the same members.
bool ReadMembers(const std::string &path, Members &m, std::string &why) {
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        // The message is put together before close, which may change errno.
        why = std::string("cannot open its copy: ") + strerror(errno);
        if (fd >= 0) close(fd);
        return false;
    }
    tarread::FdSource src(fd, 0, static_cast<uint64_t>(st.st_size));
    tarread::Reader reader(src);
    tarread::Entry e;
    bool ok = true;
    for (;;) {
        const tarread::Next next = reader.next(e);
        if (next == tarread::Next::End) break;
        if (next != tarread::Next::Member) {
            why = "its archive cannot be read: " + reader.why();
            ok = false;
            break;
        }
        // Bytes 136 to 147 of a tar header are the modification time. It is taken before the kind
        // is tested, so that folders and links count towards the newest stamp too. CmdFeed hands
        // the result to the signing step.
        m.newest = std::max(m.newest, OctalField(e.header + 136, 12));
        if (e.kind != tarread::Kind::File) continue;
        // Null until the name matches a member the feed wants; everything still null after the
        // icon loop is passed over unread.
        std::string *into = nullptr;
        uint64_t cap = 0;
        if (e.name == "INFO") {
            into = &m.info;
            cap = kMaxInfo;
        } else if (e.name == "conf/PKG_DEPS") {
            m.hasDeps = true;
            into = &m.deps;
            cap = kMaxConf;
        } else if (e.name == "conf/PKG_CONX") {
            m.hasConx = true;
            into = &m.conx;
            cap = kMaxConf;
        }
        for (int i = 0; i < 3; ++i) {
            if (e.name != kIcons[i].member) continue;
            m.hasIcon[i] = true;
            m.iconSize[i] = e.size;
            into = &m.icon[i];
            cap = kMaxImage;
        }
        if (!into) continue;
        // Tested before the string is resized, so the size a header claims cannot make the tool
        // allocate more than the cap. INFO and the dependency files are needed for a true entry,
        // so one over its cap ends the reading with an error; an icon is optional and is skipped,
        // leaving its size for Thumbnail to report.
        if (e.size > cap) {
            if (into == &m.info || into == &m.deps || into == &m.conx) {
                why = e.name + " is larger than the " + std::to_string(cap >> 20) +
                      " MiB a feed reads of it";
                ok = false;
                break;
            }
            continue;  // an icon too large for any machine: left out with a note
        }
        // The string takes exactly the member's size, and the reader writes straight into it.
        // Should a wanted name come up twice, the later member is read over the earlier one.
        into->resize(e.size);
        if (!reader.data(reinterpret_cast<unsigned char *>(&(*into)[0]), e.size)) {
            why = "its member " + e.name + " cannot be read: " + reader.why();
            ok = false;
            break;
        }
    }
    close(fd);
    return ok;
}

// The INFO keys as the system reads them, the last of a repeated key winning.
std::map<std::string, std::string> InfoKeys(const std::string &text) {
    // Lines marked misread add nothing, so they do not replace a good value that an earlier line
    // gave the same key.
    std::map<std::string, std::string> keys;
    for (const TAVOPackageTool::KeyTextLine &l : TAVOPackageTool::PMSCheckInfoText(text).lines)
        if (!l.misread) keys[l.key] = l.value;
    return keys;
}

// The sections of a dependency file as the JSON form of dependencies: the package's own
// versions and the operating-system ranges, which each machine applies for itself.
bool DependencyObject(FeedStage &stage, const std::string &rel, const std::string &text,
                      Json::Value &out, std::string &why) {
    // The section functions work on a path, so the text that ReadMembers holds in memory is first
    // written to a scratch file in the stage. rel names that file, and it must not clash with
    // anything the feed keeps, since it is removed again below.
    if (!stage.writeFile(rel, text, why)) return false;
    const std::string path = stage.path() + "/" + rel;
    PTLIBSZLIST sections = TLIBCSzListAlloc(1024);
    PTLIBSZHASH hash = TLIBCSzHashAlloc(1024);
    bool ok = sections && hash && TLIBCFileEnumSection(path.c_str(), &sections) >= 0;
    out = Json::Value(Json::objectValue);
    for (int i = 0; ok && i < sections->nItem; ++i) {
        const char *name = TLIBCSzListGet(sections, i);
        if (!name) continue;
        // One hash serves all sections. Without emptying it, a pkg_min_ver read for one package
        // would also show up under the next one that sets none.
        TLIBCHashRemoveAll(hash);
        if (TLIBCFileGetSection(path.c_str(), name, &hash) < 0) continue;
        Json::Value decl(Json::objectValue);
        for (const char *key : {"pkg_min_ver", "pkg_max_ver", "lmx_min_ver", "lmx_max_ver"})
            if (const char *v = TLIBCSzHashGetValue(hash, key)) decl[key] = v;
        // Added even when none of the four keys is set: a section without ranges still names a
        // package, and {} says that it is meant in any version.
        out[name] = decl;
    }
    if (!ok) why = "cannot read the dependency file " + rel;
    // Reached on success and on failure alike, and either allocation may have failed, hence the
    // tests. The scratch file goes as well, so that it does not end up in the finished feed.
    if (sections) TLIBCSzListFree(sections);
    if (hash) TLIBCSzHashFree(hash);
    stage.remove(rel);
    return ok;
}

std::string Joined(const std::vector<std::string> &words) {
    std::string s;
    for (const std::string &w : words) s += (s.empty() ? "" : " ") + w;
    return s;
}

// The icon's bytes and the extension of its kind; false (with a note) when no machine would
// take it as an image.
bool Thumbnail(const Candidate &c, const std::map<std::string, std::string> &keys, int i,
               std::string &bytes, const char *&ext, std::vector<Note> &notes) {
    // The member wins over the INFO key. what names the source that was used, so the notes on size
    // and kind point the author at the right place.
    const std::string what = c.members.hasIcon[i] ? std::string(kIcons[i].member)
                                                  : std::string("INFO's ") + kIcons[i].key;
    uint64_t size = 0;
    if (c.members.hasIcon[i]) {
        bytes = c.members.icon[i];
        size = c.members.iconSize[i];
    } else {
        const auto it = keys.find(kIcons[i].key);
        // The one false without a note: a package need not ship an icon of every size, so having
        // neither the member nor the key is nothing to warn about.
        if (it == keys.end() || it->second.empty()) return false;
        const std::string &text = it->second;
        // Base64 yields three bytes for four characters, so a buffer of the text's own length is
        // more than enough. len goes in as the room there is and comes back as the bytes decoded.
        // The text is part of an INFO of at most 16 MiB, so its size fits an int.
        std::vector<unsigned char> buf(text.size() + 4);
        int len = static_cast<int>(buf.size());
        // A quick bound ahead of the decoding. An image of 2097151 bytes takes 2796204 base64
        // characters, and the limit of 4194302 leaves room for line breaks. The exact limit is
        // applied to the decoded bytes further down.
        if (text.size() > kMaxImage * 2 ||
            !TAVOEncodingBase64Decode(text.c_str(), static_cast<int>(text.size()), buf.data(),
                                      &len)) {
            notes.push_back(FeedNote(c.file, "feed-icon-unreadable",
                                     "INFO's " + std::string(kIcons[i].key) +
                                         " is not base64 of an image of at most " +
                                         std::to_string(kMaxImage) + " bytes; the feed shows none",
                                     "ship the icon as the file " + std::string(kIcons[i].member)));
            return false;
        }
        bytes.assign(reinterpret_cast<const char *>(buf.data()), static_cast<size_t>(len));
        size = bytes.size();
    }
    // Goes by size and not by bytes.size(), because a member over the cap was never read and its
    // bytes are empty. For the same reason this test has to precede the look at the first bytes,
    // which would call such an icon neither PNG nor JPEG.
    if (size > kMaxImage || size < kMinImage) {
        notes.push_back(
            FeedNote(c.file, "feed-icon-size",
                     what + " is " + std::to_string(size) + " bytes; machines show images of " +
                         std::to_string(kMinImage) + " to " + std::to_string(kMaxImage) +
                         " bytes, so the feed leaves it out",
                     "make the icon smaller (a 256x256 PNG is a few KiB)"));
        return false;
    }
    // The first bytes decide, not the member's name: a PACKAGE_ICON.PNG that holds a JPEG is
    // published with the ending jpg, so that a web server picks the type that fits the content.
    if (bytes.compare(0, 8, "\x89PNG\r\n\x1a\n", 8) == 0) {
        ext = "png";
    } else if (bytes.compare(0, 3, "\xff\xd8\xff", 3) == 0) {
        ext = "jpg";
    } else {
        notes.push_back(
            FeedNote(c.file, "feed-icon-kind",
                     what + " is neither a PNG nor a JPEG image; the feed leaves it out",
                     "save the icon as PNG"));
        return false;
    }
    return true;
}

// The entry of the feed for a package: every member the catalogue mapping and the upgrade check
// read, and what else people and pages show of a package on offer.
Json::Value FeedEntry(const Candidate &c, const std::map<std::string, std::string> &keys,
                      const std::string &link, const std::vector<std::string> &thumbnails,
                      FeedStage &stage, std::string &why) {
    // c must be the candidate as it is published, with its members read and, for a signed feed,
    // its new md5 and size. On failure the result is a null value with why set, and the caller has
    // to test for that. Most values come from the judged record; keys serves what is taken as INFO
    // has it.
    const TAVOPackageTool::PackageInfo &info = c.info;
    auto key = [&](const char *k) {
        auto it = keys.find(k);
        return it == keys.end() ? std::string() : it->second;
    };
    Json::Value e(Json::objectValue);
    // Leaves out empty values, so an entry has no member for what the package does not state.
    // package and version above bypass this and are written in any case.
    auto text = [&](const char *member, const std::string &value) {
        if (!value.empty()) e[member] = value;
    };
    e["package"] = info.package;
    e["version"] = info.version;
    text("dname", info.displayname);
    text("desc", info.description);
    // The texts of every language the package has; a machine shows its own.
    for (const auto &k : keys) {
        for (const auto &pair :
             {std::make_pair("displayname_", "dname_"), std::make_pair("description_", "desc_")}) {
            const size_t n = strlen(pair.first);
            // The rest after the prefix must be exactly three small letters: displayname_enu has
            // 12 + 3 characters and becomes dname_enu, while displayname_en or displayname_ENU is
            // passed over.
            if (k.first.size() == n + 3 && k.first.compare(0, n, pair.first) == 0 &&
                std::all_of(k.first.begin() + n, k.first.end(),
                            [](char ch) { return ch >= 'a' && ch <= 'z'; }))
                text((pair.second + k.first.substr(n)).c_str(), k.second);
        }
    }
    text("maintainer", info.maintainer);
    text("maintainer_url", info.maintainer_url);
    text("distributor", info.distributor);
    text("distributor_url", info.distributor_url);
    e["silent_install"] = info.silent_install;
    e["silent_upgrade"] = info.silent_upgrade;
    e["silent_uninstall"] = info.silent_uninstall;
    e["support_conf_folder"] = info.support_conf_folder;
    // A test release asks its testers to report to report_url.
    e["beta"] = info.hasReportUrl || !info.report_url.empty();
    e["link"] = link;
    e["size"] = static_cast<Json::UInt64>(c.size);
    e["md5"] = c.md5;
    text("depsers", Joined(TAVOPackageTool::PMSExplodeString(key("install_dep_services"), " ")));

    // As the loader reads them: the dependency files when the package uses its conf folder,
    // else the INFO keys.
    struct Decl {
        // One row for dependencies and one for conflicts. file says whether the package has the
        // conf member, rel is the scratch name for DependencyObject, object and string are the
        // entry's members for the two forms, and infoKey is the fallback. fileText refers into c,
        // so the rows are good only while c lives.
        bool file;
        const std::string &fileText;
        const char *rel;
        const char *object;
        const char *string;
        const char *infoKey;
    };
    const Decl decls[] = {
        {c.members.hasDeps, c.members.deps, "deps.ini", "conf_deppkgs", "deppkgs",
         "install_dep_packages"},
        {c.members.hasConx, c.members.conx, "conx.ini", "conf_conxpkgs", "conflictpkgs",
         "install_conflict_packages"},
    };
    for (const Decl &d : decls) {
        // Both conditions count: a conf file in a package that does not support the conf folder is
        // ignored in favour of the INFO key. The choice is made for each row, so dependencies may
        // come from a file and conflicts from INFO. A file without sections adds no member, and
        // the INFO key is not consulted then.
        if (info.support_conf_folder && d.file) {
            Json::Value object;
            if (!DependencyObject(stage, d.rel, d.fileText, object, why)) return Json::Value();
            if (!object.empty()) e[d.object] = object;
        } else {
            text(d.string, key(d.infoKey));
        }
    }
    text("arch", Joined(info.arch));
    text("model", Joined(info.model));
    text("firmware", FirmwareText(info));
    text("changelog", key("changelog"));
    if (!thumbnails.empty()) {
        Json::Value t(Json::arrayValue);
        for (const std::string &u : thumbnails) t.append(u);
        e["thumbnail"] = t;
    }
    return e;
}

// The file name of a package's files in the feed: its name and version when both are plain
// words (letters, digits, '.', '_', '-'; the same for every web server and object store), else
// their plain letters and a digest. Unique without regard to case.
std::string Stem(const std::string &name, const std::string &version,
                 std::set<std::string> &taken) {
    // An empty string is not plain, so a package without a version gets a name with a digest.
    auto plain = [](const std::string &s) {
        return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char ch) {
            return isalnum(ch) || ch == '.' || ch == '_' || ch == '-';
        });
    };
    auto lower = [](std::string s) {
        for (char &ch : s) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
        return s;
    };
    // "foo" at "1.2-3" gives foo-1.2-3. Joining with "-" can make two packages meet: "a-1" at "2"
    // and "a" at "1-2" both give a-1-2, which is one reason for looking in taken.
    std::string stem = name + "-" + version;
    if (!plain(name) || !plain(version) || name[0] == '.' || taken.count(lower(stem))) {
        std::string kept;
        for (unsigned char ch : name + "-" + version)
            if (isalnum(ch) || ch == '.' || ch == '_' || ch == '-') kept += static_cast<char>(ch);
        while (!kept.empty() && kept[0] == '.') kept.erase(0, 1);
        // A digest of the name and version: the same package gets the same name every run.
        const std::string digest = FeedMd5Hex(name + '\n' + version).substr(0, 16);
        // At most 64 characters of the readable part, a "-" and 16 hex digits, which keeps the
        // name short however long the version is. The digest is made with a newline between name
        // and version, so a-1 at 2 and a at 1-2 get different ones.
        stem = kept.substr(0, 64) + "-" + digest;
    }
    // Stored in small letters, because a file system or store that ignores case would let
    // Foo-1.tpk and foo-1.tpk overwrite each other.
    taken.insert(lower(stem));
    return stem;
}

// The publisher's key for the feed's keyrings: its public key and expiry, from the key store.
struct Keyring {
    std::string name;
    std::string pem;
    std::string expires;  // YYYY-MM-DD, empty for never
};

// out receives the tool's standard output and why its error output, on success as well, so only
// the return value tells whether it worked.
bool RunCodesign(const std::vector<std::string> &args, std::string &out, std::string &why) {
    TAVOUtils::ProcessRunner tool("/usr/bin/php", "/usr/bin/php", "-dopen_basedir=/",
                                  "/usr/tavo/bin/codesign.php");
    tool.addArguments(args);
    const int rc = tool.run(true, true);
    out = tool.getCapturedOutput();
    why = tool.getCapturedOutputErr();
    // The callers put their own words in front of why, so the tool's ten-character prefix and the
    // newlines at the end are cut off to let the text stand inside a sentence.
    if (why.compare(0, 10, "codesign: ") == 0) why.erase(0, 10);
    while (!why.empty() && why.back() == '\n') why.pop_back();
    if (rc != 0 && why.empty()) why = "the signing tool failed (status " + std::to_string(rc) + ")";
    return rc == 0;
}

// Lists the store, finds the key, makes sure that it can sign, and only then exports its public
// half. k is complete only when this returns true; a failed export may already have touched k.pem.
bool LoadKeyring(const std::string &name, Keyring &k, std::string &why) {
    std::string out;
    Json::Value list;
    if (!RunCodesign({"--list"}, out, why) || !TAVOPackageTool::fromString(list, out)) {
        why = "the key store cannot be listed: " + why;
        return false;
    }
    // Points into list, which therefore has to outlive it. The search passes over keys of kind
    // "feed", even one that has the wanted name.
    const Json::Value *found = nullptr;
    for (const Json::Value &key : list["keys"])
        if (key["name"] == name && key["kind"] != "feed") found = &key;
    if (!found) {
        why =
            "the key store has no key named " + name + " (make one: tavopkg keys new " + name + ")";
        return false;
    }
    // Any one of the three rules the key out. The message names one cause only, in the order
    // revoked, expired, no private key, so a revoked key that has also expired is reported as
    // revoked.
    if (!(*found)["private"].asBool() || (*found)["revoked"].asBool() ||
        (*found)["expired"].asBool()) {
        why = "the key " + name + " cannot sign: " +
              ((*found)["revoked"].asBool()   ? "it is revoked"
               : (*found)["expired"].asBool() ? "it has expired"
                                              : "the system holds no private key for it");
        return false;
    }
    if (!RunCodesign({"--export", name}, k.pem, why)) {
        why = "the public key of " + name + " cannot be had: " + why;
        return false;
    }
    k.name = name;
    // The store writes "never" for a key without an expiry. That word is not passed on: expires
    // stays empty, and CmdFeed then leaves the member out of the keyring.
    const std::string date = (*found)["expires_date"].asString();
    if (date != "never") k.expires = date;
    return true;
}

// Reads DIR's package files into the stage and judges each; the refused ones go to refused.
bool ReadPackages(const std::string &dir, FeedStage &stage, bool signing,
                  std::vector<Candidate> &out, std::vector<Note> &refused, std::vector<Note> &notes,
                  std::string &why) {
    // The files are looked at and opened relative to this descriptor, so all of them come from the
    // same folder even if dir is renamed or replaced during the run.
    const int dirfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0) {
        why = "cannot open the folder " + dir + ": " + strerror(errno);
        return false;
    }
    std::vector<std::string> names;
    // fdopendir takes over the descriptor it is given, and closedir closes it. The listing
    // therefore gets a duplicate, while dirfd stays open for the loop below.
    const int listfd = fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
    DIR *d = listfd >= 0 ? fdopendir(listfd) : nullptr;
    if (!d) {
        why = "cannot read the folder " + dir + ": " + strerror(errno);
        if (listfd >= 0) close(listfd);
        close(dirfd);
        return false;
    }
    // Hidden files are an editor's or a copy's, not the author's packages.
    while (struct dirent *e = readdir(d))
        if (e->d_name[0] != '.' && EndsWithTpk(e->d_name)) names.push_back(e->d_name);
    closedir(d);
    // readdir has no fixed order. Sorting makes the numbering of the copies, the order of the
    // notes and the choice between identical files the same on every run.
    std::sort(names.begin(), names.end());
    if (!stage.makeDir("incoming", why)) {
        close(dirfd);
        return false;
    }
    TAVOPackageTool::VerdictOptions options;
    // The feed's texts are its own, the same whatever this machine's language.
    options.lang = "enu";
    // A file the feed signs again is judged without the signature it has now.
    options.signatureChecked = signing;
    // The copies are named 1.tpk, 2.tpk and so on, so no odd character of an author's file name
    // gets into the paths of the stage.
    int n = 0;
    for (const std::string &name : names) {
        // Leaves with the files read so far and still returns true. The caller must ask
        // Cancelled() before using the list, as CmdFeed does; otherwise part of a folder would be
        // published as the whole.
        if (Cancelled()) break;
        struct stat st;
        // A file that went away after the listing is passed over without a word.
        if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISLNK(st.st_mode)) {
            notes.push_back(FeedNote(name, "feed-link",
                                     "it is a link, which the feed does not follow",
                                     "put the package file itself in the folder"));
            continue;
        }
        // A folder, pipe or device whose name ends in .tpk is no package file and is skipped
        // silently; a link was given a note above, since its author probably expects it to be
        // published.
        if (!S_ISREG(st.st_mode)) continue;
        Candidate c;
        c.file = name;
        c.copy = "incoming/" + std::to_string(++n) + ".tpk";
        // The name may stand for something else than a moment ago. O_NOFOLLOW makes the open fail
        // on a link, and O_NONBLOCK keeps it from waiting for a writer if the name is now a pipe.
        const int fd = openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        std::string problem;
        const bool copied = fd >= 0 && stage.copyIn(fd, c.copy, c.md5, c.size, problem);
        // When the open failed, copyIn was not called, so errno is still that of openat. Otherwise
        // problem holds what copyIn said.
        if (fd < 0) problem = std::string("cannot open it: ") + strerror(errno);
        if (fd >= 0) close(fd);
        if (!copied) {
            refused.push_back(FeedNote(name, "feed-copy", problem,
                                       "make sure the file can be read and the feed's folder "
                                       "has room",
                                       TAVOPackageTool::PKG_ERR_FAILED));
            continue;
        }
        const std::string copy = stage.path() + "/" + c.copy;
        const PackageVerdict v = TAVOPackageTool::PMSJudgePackageFile(copy, options);
        const VerdictFinding *refusal = FileRefusal(v);
        // A record that could not be read is a refusal even when the verdict names none, since the
        // entry is built from that record.
        if (!refusal && !v.recordRead) {
            refused.push_back(FeedNote(name, "info-not-loaded", "its INFO cannot be read",
                                       "run tavopkg lint on its folder",
                                       TAVOPackageTool::PKG_ERR_BROKEN));
        } else if (refusal) {
            refused.push_back(FromFinding(name, *refusal));
        }
        // The copy of a refused file has no further use, so its room in the stage is given back
        // before the next file is copied. The loop goes on, so that one run reports every refused
        // file.
        if (refusal || !v.recordRead) {
            stage.remove(c.copy);
            continue;
        }
        // Warnings only. What is marked machine holds for the computer that builds the feed and
        // says nothing about those that will read it.
        for (const VerdictFinding &f : v.findings)
            if (!f.error && !f.machine) notes.push_back(FromFinding(name, f));
        // Only the record outlives the verdict. The strings of its three icons are swapped with
        // empty ones, which releases their memory, as clear() need not do; Thumbnail later takes
        // the icons from the copy itself.
        c.info = v.info;
        for (std::string *icon :
             {&c.info.package_icon, &c.info.package_icon_120, &c.info.package_icon_256})
            std::string().swap(*icon);
        out.push_back(std::move(c));
    }
    close(dirfd);
    return true;
}

// Answers "a op b" by version, so with PKG_VERSION_EQ it tests for equality in spite of its name.
// Both sides get a's package name, so a and b must be files of the same package, as they are
// within a group of Choose.
bool Newer(const Candidate &a, const Candidate &b, TAVOPackageTool::PKG_VERSION_COMPOP op) {
    PackageBasicInfo x, y;
    x.name = y.name = a.info.package;
    x.version = a.info.version;
    y.version = b.info.version;
    return x.compare(y, op);
}

// Holds pointers into the candidate list given to Choose. That list must neither grow nor go away
// while a Chosen is in use.
struct Chosen {
    const Candidate *c;
    std::vector<const Candidate *> older;  // left out for it
};

// The newest file of each package; two different files of its newest version are refused,
// since machines could not tell which they were offered.
std::map<std::string, Chosen> Choose(const std::vector<Candidate> &all, std::vector<Note> &refused,
                                     std::vector<Note> &notes) {
    // An ordered map, so packages are handled and published by name, whatever their files are
    // called.
    std::map<std::string, std::vector<const Candidate *>> byName;
    for (const Candidate &c : all) byName[c.info.package].push_back(&c);
    std::map<std::string, Chosen> chosen;
    for (auto &group : byName) {
        std::vector<const Candidate *> &files = group.second;
        // A group exists only because a file was put in it, so there is a first one. The
        // comparison is strict, so among files of equal version the first by file name stays.
        const Candidate *newest = files[0];
        for (const Candidate *c : files)
            if (Newer(*c, *newest, TAVOPackageTool::PKG_VERSION_GT)) newest = c;
        Chosen pick{newest, {}};
        bool clash = false;
        for (const Candidate *c : files) {
            if (c == newest) continue;
            // Take a.tpk and b.tpk at 1.2 and c.tpk at 1.0: a is newest and c goes to older. If b
            // has a's md5 it is noted as the same file; if not, b is refused and the package gets
            // no entry in chosen.
            if (!Newer(*c, *newest, TAVOPackageTool::PKG_VERSION_EQ)) {
                pick.older.push_back(c);
            } else if (c->md5 != newest->md5) {
                clash = true;
                refused.push_back(
                    FeedNote(c->file, "feed-same-version",
                             "it and " + Shown(newest->file) + " are both " + group.first + " " +
                                 newest->info.version +
                                 " but differ, so machines could not tell which "
                                 "one they were offered",
                             "keep one of them in the folder, or give the other a new version",
                             TAVOPackageTool::PKG_ERR_FAILED));
            } else {
                notes.push_back(FeedNote(
                    c->file, "feed-same-file",
                    "it is the same file as " + Shown(newest->file) + "; the feed offers it once",
                    ""));
            }
        }
        if (!clash) chosen.emplace(group.first, pick);
    }
    return chosen;
}

// refused must not be empty: its first note gives the code for the whole run. The notes and
// refusals go to stderr with or without --json, the summary sentence last, and the JSON carries
// both lists again.
int FeedFailure(const std::string &what, const std::string &dir, const std::vector<Note> &refused,
                const std::vector<Note> &notes, const std::string &out, bool json) {
    for (const Note &n : notes) fprintf(stderr, "tavopkg: warning: %s\n", NoteLine(n, dir).c_str());
    for (const Note &n : refused)
        fprintf(stderr, "tavopkg: refused: %s\n", NoteLine(n, dir).c_str());
    Json::Value failure =
        CodeFailure(refused[0].code ? refused[0].code : TAVOPackageTool::PKG_ERR_FAILED);
    failure["message"] = std::to_string(refused.size()) + " of the package files " +
                         (refused.size() == 1 ? "is" : "are") + " refused; " + out +
                         " is as it was";
    Json::Value list(Json::arrayValue);
    for (const Note &n : refused) list.append(NoteJson(n));
    failure["params"]["refused"] = list;
    Json::Value warnings(Json::arrayValue);
    for (const Note &n : notes) warnings.append(NoteJson(n));
    failure["params"]["warnings"] = warnings;
    fprintf(stderr, "tavopkg: %s failed: %s\n", what.c_str(),
            failure["message"].asString().c_str());
    if (json) {
        Json::Value o;
        o["error"] = ErrorObject(what, failure);
        PrintJson(o);
    }
    return kExitFailed;
}

}  // namespace

int CmdFeed(const Args &args) {
    const bool json = args.json();
    const std::string dir = args.positional[0];
    const std::string out = args.get("-o", "feed");
    const std::string what = "feed " + dir;
    std::string base = args.get("--base-url", "http://127.0.0.1:" + std::to_string(kFeedServePort));
    std::string why;
    // The usage shown is that of the first command in FeedCommands(), so feed has to stay at the
    // head of that table.
    if (!CheckBaseUrl(base, why)) return UsageError(FeedCommands()[0], why);
    const std::string signer = args.get("--sign");
    // An empty name would look the same as no --sign further down and give an unsigned feed, so it
    // is turned down here.
    if (args.has("--sign") && signer.empty())
        return UsageError(FeedCommands()[0], "--sign needs the name of a key");
    CatchCancel(false);

    // Loaded before the stage is opened or a file copied, so a key that is missing, revoked or
    // expired ends the run at once.
    Keyring keyring;
    if (!signer.empty() && !LoadKeyring(signer, keyring, why))
        return ReportError(what + " failed: cannot sign with " + signer + ": " + why, json);
    struct stat st;
    // stat follows links, so DIR itself may be a link to a folder, unlike the package files in it.
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return ReportError(what + " failed: " + dir + " is not a folder", json);
    FeedStage stage;
    if (!stage.open(out, why)) return ReportError(what + " failed: " + why, json);

    std::vector<Candidate> all;
    std::vector<Note> refused, notes;
    if (!ReadPackages(dir, stage, !signer.empty(), all, refused, notes, why))
        return ReportError(what + " failed: " + why + "; " + out + " is as it was", json);
    if (Cancelled()) {
        fprintf(stderr, "tavopkg: %s cancelled; %s is as it was\n", what.c_str(), out.c_str());
        return kExitCancelled;
    }
    const std::map<std::string, Chosen> chosen = Choose(all, refused, notes);
    // Waits until after Choose, so that clashes of version are reported in the same run as files
    // refused for themselves. Nothing has been placed in the feed's folders yet.
    if (!refused.empty()) return FeedFailure(what, dir, refused, notes, out, json);

    Json::Value entries(Json::arrayValue);
    Json::Value published(Json::arrayValue);
    Json::Value leftOut(Json::arrayValue);
    std::set<std::string> taken;
    bool ok = stage.makeDir(kFeedPackages, why) && stage.makeDir(kFeedThumbnails, why);
    for (const auto &pick : chosen) {
        if (!ok) break;
        const Candidate &c = *pick.second.c;
        // taken is shared by all turns of the loop, which is what keeps the names unique across
        // packages.
        const std::string stem = Stem(c.info.package, c.info.version, taken);
        const std::string rel = std::string(kFeedPackages) + "/" + stem + ".tpk";
        // A rename inside the stage, so the feed gets the judged copy itself and not a second
        // copy. The mode is set outright to let a web server under another account read the file.
        // From here on c.copy no longer exists.
        if (renameat(stage.fd(), c.copy.c_str(), stage.fd(), rel.c_str()) != 0 ||
            fchmodat(stage.fd(), rel.c_str(), 0644, 0) != 0) {
            why = "cannot place " + rel + " in the feed: " + strerror(errno);
            ok = false;
            break;
        }
        // A copy, so that the members read next, icons included, are freed at the end of this
        // turn. c in the list stays without them.
        Candidate pub = c;
        const std::string path = stage.path() + "/" + rel;
        if (!ReadMembers(path, pub.members, why)) {
            why = "cannot read " + Shown(c.file) + " again: " + why;
            ok = false;
            break;
        }
        if (!signer.empty()) {
            // Gets the newest time stamp found in the package, a value that depends only on the
            // file and not on when the feed is made.
            if (!SignPackageFile(path, signer, pub.members.newest, why)) {
                why = "cannot sign " + Shown(c.file) + " with " + signer + ": " + why;
                ok = false;
                break;
            }
            // The md5 and size taken while copying no longer fit the signed file, and machines
            // would check their download against them. The mode is set again in case signing wrote
            // the file anew.
            pub.md5 = FeedFileMd5(path, pub.size);
            if (pub.md5.empty() || fchmodat(stage.fd(), rel.c_str(), 0644, 0) != 0) {
                why = "cannot read back the signed " + rel;
                ok = false;
                break;
            }
        }
        const std::map<std::string, std::string> keys = InfoKeys(pub.members.info);
        std::vector<std::string> thumbnails;
        for (int i = 0; i < 3 && ok; ++i) {
            std::string bytes;
            const char *ext = nullptr;
            // No thumbnail of this size is no failure: the reason, if there is one, is in notes
            // and the entry simply lists fewer images.
            if (!Thumbnail(pub, keys, i, bytes, ext, notes)) continue;
            const std::string name = stem + "_" + kIcons[i].label + "." + ext;
            ok = stage.writeFile(std::string(kFeedThumbnails) + "/" + name, bytes, why);
            thumbnails.push_back(base + "/" + kFeedThumbnails + "/" + name);
        }
        const std::string link = base + "/" + rel;
        Json::Value e = FeedEntry(pub, keys, link, thumbnails, stage, why);
        if (!ok || e.isNull()) {
            ok = false;
            break;
        }
        entries.append(e);
        // Only for the report at the end. These values are not part of feed.json; path and file
        // let the author match the published name to the file in DIR.
        Json::Value p;
        p["name"] = c.info.package;
        p["version"] = c.info.version;
        p["file"] = c.file;
        p["path"] = rel;
        p["link"] = link;
        p["size"] = static_cast<Json::UInt64>(pub.size);
        p["md5"] = pub.md5;
        published.append(p);
        for (const Candidate *o : pick.second.older) {
            Json::Value l;
            l["name"] = o->info.package;
            l["version"] = o->info.version;
            l["file"] = o->file;
            l["newer"] = c.info.version;
            leftOut.append(l);
        }
    }
    // Still holds the copies that were not chosen, the older versions and the duplicates. They
    // must be gone before the commit, or they would become part of the feed.
    stage.remove("incoming");

    Json::Value feed(Json::objectValue);
    feed["packages"] = entries;
    if (ok && !signer.empty()) {
        // The public key is published twice: inside feed.json with its publisher and expiry, and
        // as a file of its own. Only the key's public half from LoadKeyring is written.
        Json::Value ring(Json::objectValue);
        ring["publisher"] = keyring.name;
        ring["key"] = keyring.pem;
        if (!keyring.expires.empty()) ring["expires"] = keyring.expires;
        feed["keyrings"].append(ring);
        ok = stage.writeFile(kFeedKeyring, keyring.pem, why);
    }
    std::string text;
    JsonText(text).value(feed);
    text += '\n';
    // With ok false this is skipped, so why still holds the first cause for the report below.
    ok = ok && stage.writeFile(kFeedFile, text, why);
    if (ok && text.size() > kReplyMax)
        notes.push_back(FeedNote(kFeedFile, "feed-too-large",
                                 "the feed is " + std::to_string(text.size()) +
                                     " bytes; machines refuse a reply of more than " +
                                     std::to_string(kReplyMax) +
                                     " bytes unless their "
                                     "reply_max_size allows it",
                                 "split the packages over two feeds"));
    // The last look for a cancel in this function. Placed ahead of the commit, it lets a cancelled
    // run end with OUT untouched.
    if (ok && Cancelled()) {
        fprintf(stderr, "tavopkg: %s cancelled; %s is as it was\n", what.c_str(), out.c_str());
        return kExitCancelled;
    }
    // A build that failed never gets to commit, as || stops at the first true side. A failed
    // commit is reported the same way, with its own cause in why.
    if (!ok || !stage.commit(why))
        return ReportError(what + " failed: " + why + "; " + out + " is as it was", json);

    // Printed only now because the icon and size notes arise while the feed is built. They go to
    // stderr, which keeps them apart from the JSON or the table.
    for (const Note &n : notes) fprintf(stderr, "tavopkg: warning: %s\n", NoteLine(n, dir).c_str());
    if (!stage.leftOver().empty())
        fprintf(stderr,
                "tavopkg: warning: what stood at %s before is now %s: it no longer looked like a "
                "feed, so it was kept\n",
                out.c_str(), stage.leftOver().c_str());
    const std::string url = base + "/" + kFeedFile;
    if (json) {
        Json::Value o;
        o["ok"] = true;
        o["folder"] = out;
        o["url"] = url;
        o["base_url"] = base;
        o["packages"] = published;
        o["left_out"] = leftOut;
        Json::Value warnings(Json::arrayValue);
        for (const Note &n : notes) warnings.append(NoteJson(n));
        o["warnings"] = warnings;
        if (!signer.empty()) o["signed_by"] = signer;
        PrintJson(o);
        return kExitOk;
    }
    // The text made by joining signer lives until the end of this statement, so its c_str() is
    // good for the call but could not be stored for later.
    printf("Wrote the feed %s: %u package%s%s\n", out.c_str(), published.size(),
           published.size() == 1 ? "" : "s",
           signer.empty() ? "" : (", signed by " + signer).c_str());
    Table t({"NAME", "VERSION", "FROM"});
    for (const Json::Value &p : published)
        t.add({p["name"].asString(), p["version"].asString(), Shown(p["file"].asString())});
    if (!t.empty()) t.print();
    for (const Json::Value &l : leftOut)
        printf("  left out: %s %s (%s), %s is newer\n", l["name"].asString().c_str(),
               l["version"].asString().c_str(), Shown(l["file"].asString()).c_str(),
               l["newer"].asString().c_str());
    printf("Machines add it by its address: %s\n", url.c_str());
    return kExitOk;
}

const std::vector<Command> &FeedCommands() {
    // The help texts hold the port and so are built at run time, while the commands keep only
    // their c_str() pointers. All of them are static for that reason, and the strings must be
    // declared before the table that points into them.
    static const std::string port = std::to_string(kFeedServePort);
    static const std::string feedHelp =
        "Publishes the package files (*.tpk) of the folder DIR as a feed that any static web\n"
        "server or object store can host, written to the folder OUT (default: feed):\n"
        "feed.json (one entry per package, at its newest version), packages/ (the files,\n"
        "under plain names), thumbnails/ (from the icons) and, when signed, keyring.pem.\n"
        "Each file is judged as an install judges it; one that an install would refuse for\n"
        "what the file is (not for this machine) refuses the feed, with the cause and fix,\n"
        "and OUT stays as it was. The same files give the same bytes; OUT is replaced whole.\n"
        "  -o OUT, --output OUT\n"
        "                  the feed folder: new, empty, or one that feed wrote before\n"
        "  --base-url URL  the address OUT is served at, which the links start with\n"
        "                  (default: http://127.0.0.1:" +
        port +
        ", where feed serve serves it)\n"
        "  --sign NAME     sign the feed's copies with the key store's key NAME and publish\n"
        "                  its public key as the feed's keyring (see tavopkg keys)\n"
        "  --json          print what was published, left out and noted as JSON";
    static const std::string serveHelp =
        "Serves the feed folder OUT on http://127.0.0.1:N/ (default " + port +
        "; 0 takes a free\n"
        "port) until SIGTERM or Ctrl-C, for trying a feed on this machine. It prints the\n"
        "feed's address first. Only regular files inside OUT are served, never through a link.\n"
        "  --port N        the port (0 to 65535)";
    static const std::vector<Command> commands = {
        {"feed",
         "feed DIR [-o OUT] [--base-url URL] [--sign NAME] [--json]",
         feedHelp.c_str(),
         {{"-o", "--output", true},
          {"--base-url", nullptr, true},
          {"--sign", nullptr, true},
          {"--json", nullptr, false}},
         1,
         1,
         CmdFeed},
        {"feed serve",
         "feed serve OUT [--port N]",
         serveHelp.c_str(),
         {{"--port", nullptr, true, 65535}},
         1,
         1,
         CmdFeedServe},
    };
    return commands;
}

}  // namespace tavocli
