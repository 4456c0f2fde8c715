// Commands for package authors and for looking inside packages:
//   init NAME [DIR]   a new package source folder that builds and installs as it stands
//   lint DIR          the checks that build makes before it packs
//   contents FILE     the INFO and the members of a package file
//   files NAME        what an installed package owns on this machine

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "tavopkg/json_util.h"
#include "tavopkg/package_manager.h"
#include "tavopkg/package_verdict.h"
#include "tavopkg/registry_paths.h"
#include "tools/tavopkg/cli.h"
#include "tools/tavopkg/lint.h"

namespace tavocli {

namespace {

// --- init ---------------------------------------------------------------------

struct TemplateFile {
    const char *path;  // relative to the new folder; NAME is replaced
    // This is the exact final mode. WriteNew sets it again with fchmod, so the umask cannot change
    // it.
    mode_t mode;
    const char *text;  // @NAME@ is replaced by the package name, @TARGET@ by its target link
};

// CmdInit writes these in this order and stops at the first failure. It makes only the scripts and
// package folders beforehand, so an entry in another subfolder needs that folder added to
// CmdInit's list, or its open fails.
const TemplateFile kTemplate[] = {
    {"INFO", 0644,
     "package=\"@NAME@\"\n"
     "version=\"1.0-0001\"\n"
     "displayname=\"@NAME@\"\n"
     "description=\"What @NAME@ does, in one sentence.\"\n"
     "maintainer=\"Your name\"\n"
     "arch=\"noarch\"\n"
     "firmware=\"7.0-0001\"\n"},
    {"scripts/start-stop-status", 0755,
     "#!/bin/sh\n"
     "# Control script of @NAME@. The system runs it with one argument:\n"
     "#   start, stop   exit 0 when done; anything else fails the operation\n"
     "#   status        exit 0 while running, 3 when stopped, 150 when broken\n"
     "#   log           print the messages the user may read\n"
     "# This template only keeps a marker file; start your own service here.\n"
     "dest=\"${TAVOPKG_PKGDEST:-@TARGET@}\"\n"
     "marker=\"$dest/var/running\"\n"
     "case \"$1\" in\n"
     "start)\n"
     "    mkdir -p \"$dest/var\" && touch \"$marker\"\n"
     "    ;;\n"
     "stop)\n"
     "    rm -f \"$marker\"\n"
     "    ;;\n"
     "status)\n"
     "    [ -f \"$marker\" ] && exit 0\n"
     "    exit 3\n"
     "    ;;\n"
     "log)\n"
     "    ;;\n"
     "*)\n"
     "    exit 1\n"
     "    ;;\n"
     "esac\n"
     "exit 0\n"},
    {"scripts/postinst", 0755,
     "#!/bin/sh\n"
     "# Runs once the payload is in place ($TAVOPKG_PKGDEST) and the package is\n"
     "# registered. A non-zero exit fails the install; a line written to\n"
     "# $TAVOPKG_TEMP_LOGFILE is shown to the user.\n"
     "exit 0\n"},
    {"scripts/preupgrade", 0755,
     "#!/bin/sh\n"
     "# Runs before an installed version ($TAVOPKG_OLD_PKGVER) is replaced by this\n"
     "# one; a non-zero exit stops the upgrade with the old version in place.\n"
     "exit 0\n"},
    {"scripts/postupgrade", 0755,
     "#!/bin/sh\n"
     "# Runs after an upgrade from $TAVOPKG_OLD_PKGVER has put this version in place.\n"
     "exit 0\n"},
    {"package/README", 0644,
     "Everything in this folder is the payload of @NAME@: the system unpacks it into\n"
     "the package's target folder, which scripts find as $TAVOPKG_PKGDEST.\n"},
};

// Scans left to right and never rescans what it inserted, so a replacement that contains the mark
// cannot loop. In "a@NAME@b" the mark is found at 1, "a" and the replacement are appended, the
// search goes on at 7, and "b" ends the text. The mark must not be empty: pos would then never
// advance.
std::string Replace(const std::string &text, const std::string &mark, const std::string &by) {
    std::string out;
    for (size_t pos = 0;;) {
        const size_t at = text.find(mark, pos);
        // With no further mark, at is npos and the count is far larger than the text; substr cuts
        // it at the end, so this same line also copies the tail.
        out += text.substr(pos, at - pos);
        if (at == std::string::npos) break;
        out += by;
        pos = at + mark.size();
    }
    return out;
}

// The target link goes in first, so the outer pass also covers the text it brought in. The name
// goes in last and is not searched for marks again.
std::string Fill(const std::string &text, const std::string &name) {
    return Replace(Replace(text, "@TARGET@", TAVOPackageTool::PMSRegistryTargetLink(name)),
                   "@NAME@", name);
}

// Writes a new file; never replaces one, never follows a link.
bool WriteNew(const std::string &path, const std::string &text, mode_t mode, std::string &why) {
    // O_EXCL makes the open fail with EEXIST for whatever already stands at the path, even a
    // dangling link, so the writes and the fchmod below touch only a file created here.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        why = path + ": " + strerror(errno);
        return false;
    }
    size_t done = 0;
    while (done < text.size()) {
        // A write may take only part of the text, so done counts the bytes accepted and the next
        // round starts there. An interrupted call leaves done unchanged and is tried again; a
        // return of 0 counts as failure, so the loop cannot spin.
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            why = path + ": " + strerror(errno);
            close(fd);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    // The umask must not take the execute bit from the scripts.
    if (fchmod(fd, mode) != 0 || close(fd) != 0) {
        why = path + ": " + strerror(errno);
        return false;
    }
    return true;
}

// Makes one level only: a missing parent is an error. An existing path counts as success, which
// lets CmdInit fill an empty folder that was already there.
bool MakeDir(const std::string &path, std::string &why) {
    if (mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) return true;
    why = path + ": " + strerror(errno);
    return false;
}

// --- reading a package file ---------------------------------------------------

const char *TypeWord(char type) {
    // These are the type flags of tar headers. '7' marks a contiguous file, which is shown like an
    // ordinary one.
    switch (type) {
        case '5':
            return "dir";
        case '2':
            return "link";
        case '1':
            return "hardlink";
        case '0':
        case '7':
            return "file";
        default:
            return "other";
    }
}

// INFO lines for people: the long base64 icon texts are shortened.
std::string ShownInfoLine(const std::string &line) {
    const size_t eq = line.find('=');
    // The 12 characters compared are a prefix, so keys such as package_icon_120 are shortened too.
    // The number counts everything after the '=', quotes included: package_icon= followed by 200
    // characters in quotes is 215 long, with eq at 12, and shows 202. A line of 120 characters or
    // fewer stays whole.
    if (eq != std::string::npos && line.compare(0, 12, "package_icon") == 0 && line.size() > 120)
        return line.substr(0, eq) + "=(" + std::to_string(line.size() - eq - 1) +
               " bytes of base64)";
    return line;
}

// --- files of an installed package ------------------------------------------

struct Owned {
    std::string path;
    std::string type;  // "file", "dir", "link", "other"
    // Filled in for regular files only; folders, links and other types keep 0.
    int64_t size = 0;
    std::string target;  // of a link
};

// Appends path and, with recurse, the tree below it, each folder before its contents. A path that
// cannot be examined adds nothing, so callers may pass places that a package need not have.
void AddPath(const std::string &path, std::vector<Owned> &out, bool recurse) {
    struct stat st;
    // lstat describes a link itself, not what it leads to. The folder test before the recursion
    // depends on that: with stat, a link to a parent folder could send the walk round in circles.
    if (lstat(path.c_str(), &st) != 0) return;
    Owned o;
    o.path = path;
    if (S_ISLNK(st.st_mode)) {
        o.type = "link";
        o.target = TAVOPackageTool::PMSReadLink(path);
    } else if (S_ISDIR(st.st_mode)) {
        o.type = "dir";
    } else if (S_ISREG(st.st_mode)) {
        o.type = "file";
        o.size = static_cast<int64_t>(st.st_size);
    } else {
        o.type = "other";
    }
    out.push_back(o);
    if (!recurse || !S_ISDIR(st.st_mode)) return;  // links are listed, never followed
    for (const std::string &n : SortedEntries(path)) AddPath(path + "/" + n, out, true);
}

}  // namespace

int CmdInit(const Args &args) {
    const bool json = args.json();
    // Read without a size check, as in the other commands here: the caller must already have made
    // sure that the first positional argument is present.
    const std::string name = args.positional[0];
    // Must come before the name is used: it becomes the default folder and is put unescaped into
    // INFO's quoted values and the text of the scripts.
    const std::string why = PackageNameProblem(name);
    if (!why.empty()) return ReportError("\"" + name + "\" cannot be a package name: " + why, json);
    const std::string dir = args.positional.size() > 1 ? args.positional[1] : name;
    struct stat st;
    // A link is refused even when it leads to an empty folder, because lstat does not see a
    // directory there. If lstat fails for a reason other than a missing path, MakeDir meets the
    // problem and reports it.
    if (lstat(dir.c_str(), &st) == 0) {
        const bool emptyDir = S_ISDIR(st.st_mode) && [&] {
            DIR *d = opendir(dir.c_str());
            // A folder that cannot be read counts as not empty, so init leaves it alone.
            if (!d) return false;
            int n = 0;
            while (readdir(d)) ++n;
            closedir(d);
            // readdir also returns "." and "..": an empty folder gives 2, and a single file in it
            // already gives 3.
            return n <= 2;
        }();
        if (!emptyDir)
            return ReportError(dir + " already exists; init makes a new folder and changes none",
                               json);
    }
    std::string problem;
    bool ok = MakeDir(dir, problem);
    // The parent has to exist before its subfolders. Once ok is false, MakeDir is not called
    // again, so problem keeps the first reason.
    for (const char *sub : {"/scripts", "/package"}) ok = ok && MakeDir(dir + sub, problem);
    Json::Value made(Json::arrayValue);
    for (const TemplateFile &f : kTemplate) {
        if (!ok) break;
        ok = WriteNew(dir + "/" + f.path, Fill(f.text, name), f.mode, problem);
        if (ok) made.append(f.path);
    }
    // Nothing is rolled back. Once a subfolder has been made, a second init on the same folder is
    // refused as not empty, so the user has to remove the remains first.
    if (!ok)
        return ReportError("cannot make the package folder " + dir + ": " + problem +
                               " (what was made so far stays)",
                           json);
    if (json) {
        Json::Value o;
        o["name"] = name;
        o["folder"] = dir;
        o["files"] = made;
        PrintJson(o);
    } else {
        printf("Made the package folder %s for %s:\n", dir.c_str(), name.c_str());
        for (const auto &f : made) printf("  %s\n", f.asString().c_str());
        // The source is the folder but the output is named after the package: init foo /tmp/x
        // suggests building /tmp/x into foo.tpk.
        printf(
            "Edit INFO (description, maintainer) and the scripts, then:\n"
            "  tavopkg build %s -o %s.tpk && tavopkg install %s.tpk --start\n",
            dir.c_str(), name.c_str(), name.c_str());
    }
    return kExitOk;
}

int CmdLint(const Args &args) {
    const bool json = args.json();
    const std::string src = args.positional[0];
    struct stat st;
    // stat follows links, so unlike init this accepts a link to a folder.
    if (stat(src.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return ReportError("not a package source folder: " + src, json);
    const std::vector<LintFinding> findings = LintPackageFolder(src);
    // The verdict is kept apart from the error count because --strict can let warnings alone stop
    // a build. The JSON can then show ok false with errors 0; the exit status follows the same
    // verdict.
    const bool stops = LintStops(findings, args.has("--strict"));
    int errors = 0;
    for (const auto &f : findings) errors += f.error ? 1 : 0;
    if (json) {
        Json::Value o;
        o["folder"] = src;
        o["ok"] = !stops;
        o["errors"] = errors;
        o["warnings"] = static_cast<int>(findings.size()) - errors;
        Json::Value list(Json::arrayValue);
        for (const auto &f : findings) list.append(LintJson(f));
        o["findings"] = list;
        PrintJson(o);
    } else {
        PrintLint(findings, src);
        if (findings.empty())
            printf("%s: no findings\n", src.c_str());
        else
            printf("%s: %d error(s), %d warning(s)\n", src.c_str(), errors,
                   static_cast<int>(findings.size()) - errors);
    }
    return stops ? kExitFailed : kExitOk;
}

int CmdContents(const Args &args) {
    const bool json = args.json();
    const std::string file = args.positional[0];
    if (!IsRegularFile(file)) return ReportError("not a package file: " + file, json);
    // The reading the install's verdict makes: what it lists is what tar extracts.
    std::vector<TAVOPackageTool::PackageFileMember> members;
    std::string why, infoText;
    // A false result can still leave the members read before the trouble. They are shown below
    // along with the reason, and the command then exits as failed.
    const bool readWhole = TAVOPackageTool::PMSListPackageFile(file, members, why, &infoText);
    bool hasInfo = false;
    // Only a regular member listed as exactly INFO counts; a link or folder of that name does not.
    for (const auto &m : members) hasInfo = hasInfo || (m.name == "INFO" && m.type == '0');
    struct stat st;
    const long long fileSize =
        stat(file.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
    // Only a file that yielded no member at all is turned away here. An archive that breaks off
    // later goes on to the listing.
    if (!readWhole && members.empty())
        return ReportError(file + " is not a package file (a tar archive): " + why, json);

    if (json) {
        Json::Value o;
        o["file"] = file;
        o["size"] = static_cast<Json::Int64>(fileSize);
        // null means there is no INFO member, which a reader can tell from an INFO with empty
        // text.
        o["info_text"] = hasInfo ? Json::Value(infoText) : Json::Value();
        PackageManager mgr;
        PackageInfo rec;
        // The parsed record is asked for only when the archive was read to its end. A null info
        // beside a non-null info_text therefore means that the reading broke off or the query
        // failed.
        if (hasInfo && readWhole &&
            mgr.queryPackageFileInfo(file, rec, TAVOPackageTool::PKG_NONE, LangOrNull(args)))
            o["info"] = PackageToJson(rec);
        else
            o["info"] = Json::Value();
        Json::Value list(Json::arrayValue);
        for (const auto &m : members) {
            Json::Value e;
            e["name"] = m.name;
            e["type"] = TypeWord(m.type);
            e["size"] = static_cast<Json::Int64>(m.size);
            if (m.type == '2' || m.type == '1') e["link"] = m.link;
            list.append(e);
        }
        o["members"] = list;
        if (!readWhole) o["refused"] = why;
        PrintJson(o);
        return readWhole ? kExitOk : kExitFailed;
    }
    printf("%s (%lld bytes)\n", file.c_str(), fileSize);
    if (hasInfo) {
        printf("\nINFO:\n");
        size_t pos = 0;
        while (pos < infoText.size()) {
            size_t nl = infoText.find('\n', pos);
            // A last line without a newline is still printed. For "a\nb" the second search finds
            // nothing, nl becomes 3, "b" is shown, and pos 4 ends the loop. A final newline adds
            // no empty line.
            if (nl == std::string::npos) nl = infoText.size();
            printf("  %s\n", ShownInfoLine(infoText.substr(pos, nl - pos)).c_str());
            pos = nl + 1;
        }
    } else {
        printf("\nINFO: missing (this file would not install)\n");
    }
    printf("\nMembers:\n");
    Table t({"SIZE", "TYPE", "NAME"});
    for (const auto &m : members) {
        std::string name = m.name;
        if (m.type == '2' || m.type == '1') name += " -> " + m.link;
        t.add({std::to_string(m.size), TypeWord(m.type), name});
    }
    t.print();
    if (!readWhole) {
        // Goes to stderr, so the listing on stdout holds members only.
        fprintf(stderr, "tavopkg: %s: the rest is not read: %s; the install refuses the file\n",
                file.c_str(), why.c_str());
        return kExitFailed;
    }
    return kExitOk;
}

int CmdFiles(const Args &args) {
    const bool json = args.json();
    const std::string name = args.positional[0];
    // The name is joined into several paths below, so it has to pass this check before the first
    // of them is built.
    const std::string why = PackageNameProblem(name);
    if (!why.empty()) return ReportError("\"" + name + "\" is not a package name: " + why, json);
    const std::string reg = TAVOPackageTool::PMSRegistryDir(name);
    struct stat st;
    // The registry folder decides whether the package is installed; files left in the other places
    // do not count, nor does a link in its place.
    if (lstat(reg.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        PackageManager mgr;
        // The manager is made only to carry the code, so that this failure is reported in the same
        // form as one from a manager operation.
        mgr.setResult(TAVOPackageTool::PKG_ERR_NOT_INSTALLED);
        return ReportFailure("files " + name, ManagerFailure(mgr), json);
    }
    std::vector<Owned> owned;
    AddPath(reg, owned, true);
    const std::string target = TAVOPackageTool::PMSGetPackageTarget(name);
    if (!target.empty()) AddPath(target, owned, true);
    AddPath("/usr/tavo/etc/packages/" + name, owned, true);
    // Without recurse only the entry itself is listed, even if it is a real folder.
    AddPath("/usr/tavo/tavoman/webman/3rdparty/" + name, owned, false);
    // Plug-in links the package's resources made while it runs.
    Json::Value own;
    if (TAVOPackageTool::fromFile(own, reg + "/conf/resource.own") && own.isObject()) {
        // JsonCpp's lookup by key requires an object or null, so the type is tested before going
        // one level down. Any other shape gives null, and the loop is skipped.
        const Json::Value plugins =
            own["sdk-plugins"].isObject() ? own["sdk-plugins"]["plugins"] : Json::Value();
        // Entries that are not strings, or that do not start with the 19 characters of the plug-in
        // folder, are passed over. A recorded link that is gone drops out in AddPath.
        if (plugins.isArray())
            for (const auto &p : plugins)
                if (p.isString() && p.asString().compare(0, 19, "/usr/local/libexec/") == 0)
                    AddPath(p.asString(), owned, false);
    }
    if (json) {
        Json::Value o;
        o["name"] = name;
        // Empty when the package has no target; the files below then come from the other places
        // only.
        o["target"] = target;
        Json::Value list(Json::arrayValue);
        for (const Owned &f : owned) {
            Json::Value e;
            e["path"] = f.path;
            e["type"] = f.type;
            e["size"] = static_cast<Json::Int64>(f.size);
            if (f.type == "link") e["link"] = f.target;
            list.append(e);
        }
        o["files"] = list;
        PrintJson(o);
        return kExitOk;
    }
    // The text form shows the type by its ending: an arrow for a link, a slash for a folder. Type
    // "other" prints like a plain file; only the JSON tells them apart.
    for (const Owned &f : owned) {
        if (f.type == "link")
            printf("%s -> %s\n", f.path.c_str(), f.target.c_str());
        else if (f.type == "dir")
            printf("%s/\n", f.path.c_str());
        else
            printf("%s\n", f.path.c_str());
    }
    return kExitOk;
}

}  // namespace tavocli
