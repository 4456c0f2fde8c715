// Steps shared by fresh install, upgrade and uninstall.

#include "lifecycle/pkginstall_steps.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <tavoplatform/error.h>
#include <tavoplatform/file.h>
#include <tavoplatform/keyfile.h>
#include <tavoplatform/misc.h>
#include <tavoplatform/process_runner.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "lifecycle/package_verdict.h"
#include "registry/config_state.h"
#include "registry/failed_run.h"
#include "registry/operation.h"
#include "registry/package_archive.h"
#include "registry/registry_private.h"
#include "registry/time_limits.h"
#include "tavopkg/info_file.h"
#include "tavopkg/package_log.h"
#include "tavopkg/package_manager.h"
#include "tavopkg/registry_paths.h"
#include "tavopkg/resource.h"
#include "tavopkg/script_env.h"
#include "util/fs.h"
#include "util/log.h"
#include "util/process_stamp.h"
#include "util/raii.h"

namespace TAVOPackageTool {

// Prepares, unpacks, registers and moves package trees for the lifecycle operations, and runs
// their commands and scripts. An InstallRequest carries the data: PrepareWorkDir fills in its
// working directory and record, UnpackPayload turns package.tgz into the package folder there, and
// ReloadAndRegister reads INFO again before it registers. PrepareWorkDir needs the package lock
// held, since it clears the leftovers of earlier runs. MoveAside and MoveBack park and restore a
// directory, while the payload list tells packaged files from those that appeared later, so that
// the latter can be rescued. Failures come back as false, mostly with the cause as the manager's
// result code.
static const char kLogSource[] = "pkginstall";

namespace Lifecycle {

namespace {

// Passed to PMSRunLoggedFor for scripts, where plain commands pass -1.
const int kScriptOption = 144;

// Ties an icon file in the working directory to the INFO key that receives its Base64 text; size
// serves the log messages alone.
struct IconRow {
    const char *file;
    const char *key;
    const char *size;
};

const IconRow kIcons[] = {
    {"PACKAGE_ICON.PNG", "package_icon", "72x72"},
    {"PACKAGE_ICON_120.PNG", "package_icon_120", "120x120"},
    {"PACKAGE_ICON_256.PNG", "package_icon_256", "256x256"},
};

// argv must not be empty: its first element is the program, used both as path and as name, and the
// rest are the arguments.
TAVOUtils::ProcessRunner makeRunner(const std::vector<std::string> &argv) {
    TAVOUtils::ProcessRunner runner(argv[0].c_str(), argv[0].c_str());
    runner.addArguments(std::vector<std::string>(argv.begin() + 1, argv.end()));
    return runner;
}

// The Base64 text of a file; false (logged) when it cannot be read or encoded.
bool encodeFile(const std::string &path, std::string &out) {
    std::string data;
    uint64_t size = 0;
    if (!PMReadFile(path.c_str(), 0, data, &size)) {
        PKG_LOG("%s:%d Failed to read file %s", path.c_str());
        return false;
    }
    // The encoder hands over a heap buffer, which is copied into out and freed here.
    char *text =
        SzBase64EncodeFull(reinterpret_cast<const unsigned char *>(data.data()), data.size());
    if (!text) {
        PKG_LOG("%s:%d Failed to encode file %s", path.c_str());
        return false;
    }
    out = text;
    free(text);
    return true;
}

}  // namespace

// info is the left operand of op and other the right one. Nothing but name and version is
// compared.
bool CompareRecords(const PackageInfo &info, const PackageInfo &other, PKG_VERSION_COMPOP op) {
    PackageBasicInfo self;
    self.name = info.package;
    self.version = info.version;
    PackageBasicInfo them;
    them.name = other.package;
    them.version = other.version;
    return self.compare(them, op);
}

// Returns the run's result, which callers compare with 0 for success. command is filled before the
// run, so a failure message can quote it. mgr may be null for commands whose outcome the manager
// need not hear of.
int RunCommand(const PackageInfo &info, PKG_INSTALLATION_TYPE type,
               const std::vector<std::string> &argv, std::string *command, PackageManager *mgr) {
    TAVOUtils::ProcessRunner runner = makeRunner(argv);
    if (command) {
        *command = runner.toString();
    }
    return PMSRunLoggedFor(mgr, info, type, runner, -1);
}

bool HasScript(const std::string &path) { return PMSCheckIsExec(path); }

// Runs a package script with its environment and limits in place; both must be set on the runner
// before it is started. The old version is exported when the context has one, and the unpack
// directory when its path is not empty.
int RunScript(const std::string &path, const char *name, const PackageInfo &info,
              PKG_INSTALLATION_TYPE type, const ScriptContext &ctx, PackageManager *mgr) {
    TAVOUtils::ProcessRunner runner(path.c_str(), name);
    if (!ctx.extractDir.empty()) {
        runner.addEnv("TAVOPKG_PKGINST_TEMP_DIR", ctx.extractDir);
    }
    if (ctx.oldVersion) {
        runner.addEnv("TAVOPKG_OLD_PKGVER", *ctx.oldVersion);
    }
    PMSPrepareScriptEnv(info, runner, ctx.lang, ctx.logFile, type, ctx.wizard, ctx.volume,
                        ctx.tpkFile, ctx.user);
    PMSLimitRunner(runner, ScriptKind::LIFECYCLE);
    return PMSRunLoggedFor(mgr, info, type, runner, kScriptOption);
}

ScriptContext InstallScriptContext(const InstallRequest &req, const std::string &logFile) {
    ScriptContext ctx;
    ctx.lang = req.lang;
    ctx.logFile = &logFile;
    ctx.wizard = req.wizard;
    ctx.volume = req.volume.c_str();
    ctx.tpkFile = req.file.c_str();
    ctx.user = req.user;
    // A configuration finished later has no working directory any more.
    if (!req.workDir.empty()) ctx.extractDir = req.workDir + "/package";
    return ctx;
}

void Step(PackageManager &mgr, const std::string &name, const char *step) {
    Op::Progress(mgr, name, step);
}

bool RunInstallScript(PackageManager &mgr, const std::string &path, const char *name,
                      const PackageInfo &info, PKG_INSTALLATION_TYPE type, const ScriptContext &ctx,
                      const std::string &pkgName, const char *failText) {
    if (!HasScript(path)) {
        return true;
    }
    const int ret = RunScript(path, name, info, type, ctx, &mgr);
    if (ret == 0) {
        return true;
    }
    Util::logLine(failText, kLogSource, __LINE__, pkgName.c_str(), ret);
    return Fail(mgr, PKG_ERR_FAILED);
}

bool AcquireBeforeInstall(PackageManager &mgr, const InstallRequest &req) {
    if (Resource::Acquire(Resource::TIMING_PREINST_POSTUNINST, req.info, req.wizard, req.workDir)) {
        return true;
    }
    PKG_LOG("%s:%d Failed to acquire resource before install %s [0x%04X %s:%d]",
            req.info.package.c_str(), PKG_ERR_ARGS);
    // An old version's failed release stays the reported fault.
    if (mgr.getResult() != PKG_ERR_RESOURCE_RELEASE) {
        mgr.setResult(PKG_ERR_RESOURCE_ACQUIRE);
    }
    return false;
}

// Returns nothing because the package is registered by now. The failure is left as the manager's
// result, which the fresh install reads once postinst has run.
void AcquireAfterInstall(PackageManager &mgr, const InstallRequest &req) {
    if (!Resource::Acquire(Resource::TIMING_POSTINST_PREUNINST, req.info, req.wizard,
                           std::string())) {
        PKG_LOG("%s:%d Failed to acquire resource after install %s [0x%04X %s:%d]",
                req.info.package.c_str(), PKG_ERR_ARGS);
        // As before the install, an earlier release failure keeps its place as the reported fault.
        if (mgr.getResult() != PKG_ERR_RESOURCE_RELEASE) {
            mgr.setResult(PKG_ERR_RESOURCE_ACQUIRE);
        }
    }
}

bool ReloadAndRegister(PackageManager &mgr, InstallRequest &req, PKG_INSTALLATION_TYPE type,
                       const std::string &target, const char *registerFailText) {
    const std::string name = req.info.package;
    if (!ReloadInfo(req.file, req.shownFile, req.workDir, req.info, type, req.lang) ||
        !StoreIcons(req.workDir, name)) {
        return Fail(mgr, PKG_ERR_BAD_INFO);
    }
    if (!mgr.registerPackage(type, req.info, req.workDir, target)) {
        Util::logLine(registerFailText, kLogSource, __LINE__, name.c_str());
        return Fail(mgr, NoSpaceOr(PMSRegistryRoot(), PKG_ERR_FAILED));
    }
    return true;
}

bool RemoveOrMoveAside(const std::string &target, const PackageInfo &info,
                       PKG_INSTALLATION_TYPE type, const std::string &name) {
    if (RemoveLogged(info, type, target) == 0) {
        return true;
    }
    std::string tmp;
    if (!PMSGetTmpDir(0, target.c_str(), tmp) && !PMSGetSystemTmpDir(0, tmp)) {
        tmp = "/tmp";
    }
    Util::TempDir aside(tmp + "/pkg_");
    if (!aside) {
        PKG_LOG("%s:%d Failed to create a temp directory in %s.", (tmp + "/pkg_XXXXXX").c_str());
        return false;
    }
    std::string command;
    if (RunCommand(info, type, {"/bin/mv", "-f", target, aside.path()}, &command) != 0) {
        PKG_LOG("%s:%d Failed to run %s for %s", command.c_str(), name.c_str());
        return false;
    }
    // The name is free now; what could not be removed in place must not stay on the volume.
    // Removed here, not only at scope exit, so that the package log has the removal.
    if (RunCommand(info, type, {"/bin/rm", "-rf", aside.path()}) != 0) {
        PKG_LOG("%s:%d Failed to remove files %s", aside.path().c_str());
    }
    return true;
}

namespace {

// Lies beside the package folder and not in it, so the list does not contain itself.
const char kPayloadList[] = "/@payload.list";

// "/volume1/app" gives "/volume1"; "/app" and a name without a slash both give "/".
std::string parentOf(const std::string &path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

// Writes paths relative to root without a leading slash, a directory before its contents: rel
// "/bin" with the entry "tool" gives "bin/tool". These are the keys that rescueTree and holdsOther
// look up. A link to a directory is listed but not entered.
void listTree(const std::string &root, const std::string &rel, std::ofstream &out) {
    Util::Dir d(opendir((root + rel).c_str()));
    if (!d) {
        return;
    }
    while (struct dirent *e = readdir(d.get())) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        const std::string sub = rel + "/" + name;
        out << sub.substr(1) << '\n';
        if (Util::IsDirNoFollow(root + sub)) {
            listTree(root, sub, out);
        }
    }
}

// Moves from/rel to to/rel (parents made), by a rename or, across file systems, by mv.
void moveEntry(const std::string &from, const std::string &to) {
    const std::string parent = parentOf(to);
    PMSMkdirP(parent.c_str(), nullptr, 1, static_cast<uint32_t>(-1), static_cast<uint32_t>(-1),
              0755);
    if (rename(from.c_str(), to.c_str()) == 0) {
        return;
    }
    // No record is at hand here, so the command runs with an empty one. A failed move is logged
    // and the rescue goes on with the next entry.
    if (RunCommand(PackageInfo(), PKG_UPGRADE, {"/bin/mv", "-f", from, to}) != 0) {
        PKG_LOG("%s:%d Failed to move %s back to %s", from.c_str(), to.c_str());
    }
}

// Moves to the other tree what the payload list does not name and the other tree lacks. With "etc"
// and "etc/app.conf" listed, an "etc/user.conf" made later is moved, while the old app.conf stays
// behind.
void rescueTree(const std::string &from, const std::string &rel,
                const std::set<std::string> &payload, const std::string &to) {
    Util::Dir d(opendir((from + rel).c_str()));
    if (!d) {
        return;
    }
    // The names are collected before anything moves, because taking entries out of a directory
    // that is still being read may disturb the listing.
    std::vector<std::string> names;
    while (struct dirent *e = readdir(d.get())) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    for (const std::string &name : names) {
        const std::string sub = rel + "/" + name;
        const std::string key = sub.substr(1);
        struct stat st;
        if (lstat((from + sub).c_str(), &st) != 0) {
            continue;
        }
        // An unlisted entry that is missing on the other side goes over whole, a directory with
        // all it holds. Where both sides have the directory, its entries are decided one by one.
        // What is left stays in from.
        if (!payload.count(key) && !Util::Exists(to + sub)) {
            moveEntry(from + sub, to + sub);
        } else if (S_ISDIR(st.st_mode) && Util::IsDir(to + sub)) {
            rescueTree(from, sub, payload, to);
        }
    }
}

}  // namespace

std::string TargetAside(const std::string &target) { return PMSTargetAsidePath(target); }

std::string RegistryAside(const std::string &name) { return PMSRegistryAsidePath(name); }

// Uses rename alone, so dir and aside must be on one file system; the directory then changes place
// in a single step and is not left half copied.
bool MoveAside(const std::string &dir, const std::string &aside, const PackageInfo &info,
               PKG_INSTALLATION_TYPE type) {
    // A leftover from an earlier run would make the rename fail, since a directory cannot replace
    // one that is not empty. If this removal fails, the rename reports it.
    if (Util::Exists(aside)) {
        RunCommand(info, type, {"/bin/rm", "-rf", aside});
    }
    const std::string parent = parentOf(aside);
    // Mode 0700 keeps other users out of what is parked below.
    if (!Util::IsDir(parent) && PMSMkdirP(parent.c_str(), nullptr, 1, static_cast<uint32_t>(-1),
                                          static_cast<uint32_t>(-1), 0700) != 0) {
        PKG_LOG("%s:%d Failed to mkdir, %s", parent.c_str());
        return false;
    }
    if (rename(dir.c_str(), aside.c_str()) != 0) {
        PKG_LOG("%s:%d Failed to move %s aside to %s, %m", dir.c_str(), aside.c_str());
        return false;
    }
    return true;
}

// Undoes MoveAside. What stands at dir is deleted first, as a rename cannot replace a filled
// directory. If that deletion fails, the rename decides the outcome; when it fails too, the saved
// tree is still at aside.
bool MoveBack(const std::string &aside, const std::string &dir, const PackageInfo &info,
              PKG_INSTALLATION_TYPE type) {
    if (Util::Exists(dir) && RunCommand(info, type, {"/bin/rm", "-rf", dir}) != 0) {
        PKG_LOG("%s:%d Failed to remove files %s", dir.c_str());
    }
    if (rename(aside.c_str(), dir.c_str()) != 0) {
        PKG_LOG("%s:%d Failed to move %s back to %s, %m", aside.c_str(), dir.c_str());
        return false;
    }
    return true;
}

// Call it between UnpackPayload and the move of the package folder to its target; later the folder
// is no longer here to list.
bool WritePayloadList(const std::string &workDir) {
    std::ofstream out(workDir + kPayloadList, std::ios::trunc);
    listTree(workDir + "/package", "", out);
    // Pushes the buffered text out, so that a write error such as a full disk shows in the stream
    // state returned below.
    out.flush();
    return static_cast<bool>(out);
}

// A missing list reads as an empty set, and HoldsSaved and RescueSaved then treat every file as
// not packaged.
std::set<std::string> ReadPayloadList(const std::string &workDir) {
    std::set<std::string> out;
    std::ifstream in(workDir + kPayloadList);
    std::string line;
    while (std::getline(in, line)) {
        out.insert(line);
    }
    return out;
}

namespace {

// Stops at the first entry that is no directory and is not in the list. An unlisted empty "cache"
// gives false; with an unlisted "cache/x" inside it gives true. A directory that cannot be opened
// counts as holding nothing.
bool holdsOther(const std::string &root, const std::string &rel,
                const std::set<std::string> &payload) {
    Util::Dir d(opendir((root + rel).c_str()));
    if (!d) {
        return false;
    }
    while (struct dirent *e = readdir(d.get())) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        const std::string sub = rel + "/" + name;
        struct stat st;
        if (lstat((root + sub).c_str(), &st) != 0) {
            continue;
        }
        // Directories count by what they hold: an empty one a script made holds nothing.
        if (S_ISDIR(st.st_mode) ? holdsOther(root, sub, payload) : !payload.count(sub.substr(1))) {
            return true;
        }
    }
    return false;
}

}  // namespace

bool HoldsSaved(const std::string &dir, const std::set<std::string> &payload) {
    return holdsOther(dir, "", payload);
}

namespace {

bool sameContent(const std::string &a, const std::string &b) {
    struct stat sa, sb;
    if (lstat(a.c_str(), &sa) != 0 || lstat(b.c_str(), &sb) != 0) return false;
    if (S_ISLNK(sa.st_mode) && S_ISLNK(sb.st_mode)) {
        char la[4096], lb[4096];
        const ssize_t na = readlink(a.c_str(), la, sizeof la);
        const ssize_t nb = readlink(b.c_str(), lb, sizeof lb);
        return na >= 0 && na == nb && memcmp(la, lb, static_cast<size_t>(na)) == 0;
    }
    if (!S_ISREG(sa.st_mode) || !S_ISREG(sb.st_mode) || sa.st_size != sb.st_size) return false;
    const Util::Fd fa(open(a.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    const Util::Fd fb(open(b.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fa || !fb) return false;
    char ba[16384], bb[16384];
    for (;;) {
        const ssize_t na = read(fa.get(), ba, sizeof ba);
        if (na <= 0) return na == 0;
        ssize_t got = 0;
        while (got < na) {
            const ssize_t n = read(fb.get(), bb + got, static_cast<size_t>(na - got));
            if (n <= 0) return false;
            got += n;
        }
        if (memcmp(ba, bb, static_cast<size_t>(na)) != 0) return false;
    }
}

// True when kept/rel is left empty.
bool dropReplacedIn(const std::string &kept, const std::string &target, const std::string &rel) {
    std::vector<std::string> names;
    {
        Util::Dir d(opendir((kept + rel).c_str()));
        if (!d) return false;
        while (struct dirent *e = readdir(d.get())) {
            const std::string name = e->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
    }
    bool empty = true;
    for (const std::string &name : names) {
        const std::string sub = rel + "/" + name;
        if (Util::IsDirNoFollow(kept + sub)) {
            if (Util::IsDirNoFollow(target + sub) && dropReplacedIn(kept, target, sub) &&
                rmdir((kept + sub).c_str()) == 0)
                continue;
        } else if (sameContent(kept + sub, target + sub) && unlink((kept + sub).c_str()) == 0) {
            continue;
        }
        empty = false;
    }
    return empty;
}

}  // namespace

void DropReplaced(const std::string &kept, const std::string &target) {
    if (Util::IsDirNoFollow(kept) && Util::IsDir(target)) dropReplacedIn(kept, target, "");
}

void RescueSaved(const std::string &from, const std::set<std::string> &payload,
                 const std::string &to) {
    // Does nothing unless both trees exist, for example when no old one was kept.
    if (Util::IsDir(from) && Util::IsDir(to)) {
        rescueTree(from, "", payload, to);
    }
}

PKG_ERRCODE NoSpaceOr(const std::string &path, PKG_ERRCODE other) {
    return Util::OutOfRoom(path) ? PKG_ERR_NO_SPACE : other;
}

// Adds the icons to the INFO in dir as Base64 values. The first icon that fails ends the work, and
// those stored before it remain in INFO.
bool StoreIcons(const std::string &dir, const std::string &name) {
    const std::string info = dir + "/INFO";
    // The icons the package file's extraction left (and checked: no link), not extracted again.
    for (const IconRow &row : kIcons) {
        const std::string icon = dir + "/" + row.file;
        // An icon is optional: a missing one, or a link in its place, is passed over.
        if (!Util::IsRegularNoFollow(icon)) {
            continue;
        }
        std::string text;
        if (!encodeFile(icon, text)) {
            PKG_LOG("%s:%d Failed to encode package %s icon, %s for %s", row.size, row.file,
                    name.c_str());
            return false;
        }
        if (TLIBCFileSetKeyValue(info.c_str(), row.key, text.c_str(), "%s=\"%s\"\n") == -1) {
            PKG_LOG("%s:%d Failed to save %s icon data for %s", row.size, name.c_str());
            return false;
        }
    }
    return true;
}

// An extraction that ran out of room is no fault of the package: the caller
// must hear "no space", not "bad package". tar leaves the volume all but full.
static PKG_ERRCODE ExtractFailure(const std::string &workDir) {
    return NoSpaceOr(workDir, PKG_ERR_BAD_INFO);
}

// Uses the INFO already in dir and falls back to a new extraction when that one does not load.
// info is replaced after a successful load and not before, so on false the caller still has its
// old record.
bool ReloadInfo(const std::string &tpkFile, const std::string &shownFile, const std::string &dir,
                PackageInfo &info, PKG_INSTALLATION_TYPE type, const char *lang) {
    PackageInfo fresh;
    if (PMSLoadPKGInfoFile(dir, fresh, lang)) {
        info = fresh;
        return true;
    }
    PKG_LOG("%s:%d Failed to validate package INFO in %s", dir.c_str());
    if (RunCommand(info, type, Archive::ExtractArgs(tpkFile, dir, {"INFO"})) != 0) {
        PKG_LOG("%s:%d Failed to extract package INFO from %s", shownFile.c_str());
        return false;
    }
    // The outcome is not checked, because a package may come without conf.
    RunCommand(info, type, Archive::ExtractArgs(tpkFile, dir, {"conf"}));
    // The failed load may have left some fields filled.
    fresh = PackageInfo();
    if (!PMSLoadPKGInfoFile(dir, fresh, lang)) {
        PKG_LOG("%s:%d Failed to validate package INFO");
        return false;
    }
    info = fresh;
    return true;
}

bool KeepOutOfReach(PackageManager &mgr, const std::string &file, PackageFile &pf) {
    std::string why;
    bool noRoom = false;
    if (PMSKeepPackageFileOutOfReach(pf, why, noRoom)) {
        return true;
    }
    return PKG_FAIL(mgr, noRoom ? PKG_ERR_NO_SPACE : PKG_ERR_FAILED,
                    "%s:%d Other users may change %s, and %s: nothing installed", file.c_str(),
                    why.c_str());
}

bool PackageFileToRead(PackageManager &mgr, const std::string &file, PackageFile &pf) {
    if (!PMSOpenPackageFile(file, pf)) {
        pf.path = file;
        return true;
    }
    return KeepOutOfReach(mgr, file, pf);
}

// Working directories of runs that ended without their end steps (the process was killed):
// the package lock is ours, so none of them belongs to a run still going. Only directories of
// ours named exactly as PrepareWorkDir names them (or as older versions did, without the tag)
// go; a failed upgrade's kept one stays.
static void removeStaleWorkDirs(const std::string &workDir) {
    const size_t slash = workDir.rfind('/');
    if (slash == std::string::npos) {
        return;
    }
    const std::string parent = workDir.substr(0, slash);
    const std::string stem = workDir.substr(slash + 1) + ".";
    Util::Dir d(opendir(parent.c_str()));
    if (!d) {
        return;
    }
    std::vector<std::string> stale;
    while (const struct dirent *e = readdir(d.get())) {
        const std::string entry = e->d_name;
        struct stat st;
        const bool ours =
            entry.compare(0, stem.size(), stem) == 0 &&
            (entry.size() == stem.size() + 6 || (entry.find('.', stem.size()) + 7 == entry.size() &&
                                                 Util::TaggedByGoneProcess(entry)));
        if (ours && lstat((parent + "/" + entry).c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
            st.st_uid == geteuid()) {
            stale.push_back(parent + "/" + entry);
        }
    }
    d.reset();
    for (const std::string &dir : stale) {
        PMSRemovePath(dir);
    }
}

bool PrepareWorkDir(PackageManager &mgr, InstallRequest &req, PKG_INSTALLATION_TYPE type,
                    Journal *journal) {
    const std::string &tpkFile = req.file;
    const std::string &shown = req.shownFile;
    std::string &workDir = req.workDir;
    PackageInfo &info = req.info;
    removeStaleWorkDirs(workDir);
    // Fresh, private and unpredictable: the scripts unpacked here run as root, and the
    // temporary place is shared with every local user. Tagged with this process, so that a
    // kill before the journal names it still leaves it to the sweep.
    const std::string made = PMSMakePrivateDir(workDir + Util::OwnerTag() + ".");
    if (made.empty()) {
        return PKG_FAIL(mgr, PKG_ERR_FAILED, "%s:%d Failed to create install dir %s",
                        workDir.c_str());
    }
    workDir = made;
    // Nothing of a package file that holds what may not be extracted as root is extracted.
    std::string why;
    std::vector<Archive::Member> members;
    if (!Archive::CheckPackageFile(tpkFile, why, &members)) {
        return PKG_FAIL(mgr, PKG_ERR_BAD_INFO, "%s:%d Refused package file %s: %s", shown.c_str(),
                        why.c_str());
    }
    // INFO and conf (a package need not have conf) first, to know the package before the rest.
    const std::vector<std::string> first = Archive::MembersPresent(members, {"INFO", "conf"});
    if (first.empty() || first[0] != "INFO" ||
        RunCommand(info, type, Archive::ExtractArgs(tpkFile, workDir, first), nullptr, &mgr) != 0) {
        return PKG_FAIL(mgr, PKG_ERR_BAD_INFO, "%s:%d Failed to extract package INFO from %s",
                        shown.c_str());
    }

    if (!PMSLoadPKGInfoFile(workDir, info, req.lang)) {
        if (type == PKG_UPGRADE) {
            PKG_LOG("%s:%d Failed to validate package INFO");
        } else {
            PKG_LOG("%s:%d Failed to validate package INFO in %s", workDir.c_str());
        }
        // A partly filled record must not name the package in the end steps.
        info = PackageInfo();
        return Fail(mgr, PKG_ERR_BAD_INFO);
    }
    // The package is known: a crash from here on leaves a journal, and its recovery at least
    // clears the working directory.
    if (journal) {
        journal->name = info.package;
        journal->step = "extract";
        journal->newVersion = info.version;
        journal->file = tpkFile;
        journal->workDir = workDir;
        journal->owner = Util::ProcessStamp::Self();
        if (!SaveJournal(*journal)) {
            const int e = errno;
            journal->name.clear();
            return Fail(mgr, e == ENOSPC || e == EDQUOT ? PKG_ERR_NO_SPACE : PKG_ERR_FAILED);
        }
    }
    if (!PMSCheckPackageArchModelMatched(info)) {
        return PKG_FAIL(mgr, PKG_ERR_ARCH_MISMATCH, "%s:%d Unsupported system arch");
    }
    // The payload is read from the package file where it lies, as it is unpacked.
    const Archive::Member *tgz = nullptr;
    for (const Archive::Member &m : members)
        if (m.path == "package.tgz") tgz = &m;
    if (!tgz || tgz->type != '0') {
        return PKG_FAIL(mgr, PKG_ERR_BAD_INFO, "%s:%d Failed to locate package.tgz in %s",
                        shown.c_str());
    }
    req.payloadOffset = tgz->offset;
    req.payloadSize = tgz->size;
    // The rest: what is there already is not extracted a second time, nor is the payload.
    std::vector<std::string> rest = Archive::ExtractArgs(tpkFile, workDir);
    rest.insert(rest.end(), {"--anchored", "--no-wildcards"});
    for (const std::string &name : first) rest.push_back("--exclude=" + name);
    rest.push_back("--exclude=" + tgz->name);
    std::string command;
    if (RunCommand(info, type, rest, &command, &mgr) != 0) {
        return PKG_FAIL(mgr, ExtractFailure(workDir), "%s:%d Failed to extract package, %s",
                        command.c_str());
    }
    // Links created through other links, and anything tar kept of owners and modes.
    if (!Archive::SecureTree(workDir, true, why)) {
        return PKG_FAIL(mgr, PKG_ERR_BAD_INFO, "%s:%d Refused package file %s: %s", shown.c_str(),
                        why.c_str());
    }
    if (!mgr.CanPackageStartInThisFirmware(info)) {
        PKG_LOG("%s:%d Cannot start package [%s], version %s in this LMX version",
                info.package.c_str(), info.version.c_str());
        return false;
    }
    return true;
}

int RemoveLogged(const PackageInfo &info, PKG_INSTALLATION_TYPE type, const std::string &path) {
    // The package log has it as a run of its own, as it had the rm that did it before.
    const std::string what = "remove " + path + " (rm -rf, in process)";
    char entry[4352];
    snprintf(entry, sizeof entry, "%s\t%s %s:\n\t\t\tBegin:\t%s", parseInstallTypeToStr(type),
             info.package.c_str(), info.version.c_str(), what.c_str());
    PMSWriteSysLog(entry);
    int ret = Util::RemoveTree(path) ? 0 : 1;
    if (ret != 0) {
        PKG_LOG("%s:%d Failed to remove %s in process, %m; rm is asked", path.c_str());
    }
    snprintf(entry, sizeof entry, "%s\t%s %s:\n\t\t\tEnd:\t%s\tret=[%d]",
             parseInstallTypeToStr(type), info.package.c_str(), info.version.c_str(), what.c_str(),
             ret);
    PMSWriteSysLog(entry);
    // What this process could not remove, rm may (and its run is logged).
    if (ret != 0) ret = RunCommand(info, type, {"/bin/rm", "-rf", path});
    return ret;
}

void RemoveTree(const std::string &path) {
    if (!path.empty() && Util::Exists(path)) {
        RemoveLogged(PackageInfo(), PKG_NONE, path);
    }
}

void RemoveWorkDir(const std::string &workDir) { RemoveTree(workDir); }

std::string ParentDir(const std::string &path) { return parentOf(path); }

bool LoadRegisteredRecord(const std::string &name, PackageInfo &info) {
    if (PMSLoadPKGInfoFile(PMSRegistryDir(name), info, nullptr)) {
        return true;
    }
    info = PackageInfo();
    info.package = name;
    return false;
}

void SetEnabledMarker(const std::string &name) {
    const std::string marker = PMSRegistryEnabledPath(name);
    if (TLIBCFileWriteAtomic(marker.c_str(), "", 0, 0644) != 0) {
        PKG_LOG("%s:%d Failed to create %s, %m", marker.c_str());
    }
}

void ReleaseBeforeInstall(const Journal &j) {
    PackageInfo info;
    info.package = j.name;
    info.version = j.newVersion;
    if (!Util::IsDir(j.workDir)) return;
    if (!Resource::Release(Resource::TIMING_PREINST_POSTUNINST, info, nullptr, j.workDir)) {
        PKG_LOG("%s:%d Failed to release resource of the unfinished install of %s [0x%04X %s:%d]",
                j.name.c_str(), PKG_ERR_ARGS);
    }
}

namespace {

// Syncs the file system that path lies on, then path's directory itself.
bool syncPlace(const std::string &path) {
    const Util::Fd fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return false;
    return syncfs(fd.get()) == 0 && fsync(fd.get()) == 0;
}

// A directory the package does not have (no scripts) has nothing to sync.
bool syncDir(const std::string &path) {
    const Util::Fd fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return errno == ENOENT;
    return fsync(fd.get()) == 0;
}

}  // namespace

bool SyncInstalled(PackageManager &mgr, const std::string &name, const std::string &target) {
    const std::string reg = PMSRegistryDir(name);
    // One syncfs a file system writes out everything the move and the registration wrote there
    // (cheaper than an fsync of every file); the directories that name them follow.
    bool ok = syncPlace(reg) && syncDir(PMSRegistryScriptsDir(name)) &&
              syncDir(PMSRegistryRoot()) && syncPlace(target) && syncDir(parentOf(target));
    if (!ok) {
        const int e = errno;
        PKG_LOG("%s:%d Failed to sync the registered files of %s, %m", name.c_str());
        return Fail(mgr, e == ENOSPC || e == EDQUOT || e == EIO ? NoSpaceOr(reg, PKG_ERR_FAILED)
                                                                : PKG_ERR_FAILED);
    }
    return true;
}

void StartInstalled(PackageManager &mgr, PKG_INSTALLATION_TYPE type, const std::string &name,
                    const char *lang, const char *user, std::vector<std::string> *list) {
    if (mgr.serviceControl(type, name, true, lang, user, list, true)) return;
    const Json::Value run = mgr.getJsonParam("run");
    std::string reason = mgr.getMapParam("reason");
    if (reason.empty()) reason = PMSFailedRunText(run);
    if (reason.empty()) {
        const char *text = PMSGetResultText(mgr.getResult());
        reason = text ? text : "the start failed";
    }
    Json::Value failed(Json::objectValue);
    failed["code"] = static_cast<int>(mgr.getResult());
    failed["reason"] = reason;
    if (run.isObject()) failed["run"] = run;
    mgr.insertJsonParam("start_failed", failed);
    const std::string line = std::string(parseInstallTypeToStr(type)) + " " + name +
                             ": installed; start failed: " + reason;
    PMSWriteSysLog(line.c_str());
    PKG_LOG("%s:%d %s is installed, but its start failed: %s", name.c_str(), reason.c_str());
}

bool NoteConfiguration(PackageManager &mgr, const Journal &j, bool ok,
                       const std::string &failedStep, bool startAfter) {
    if (ok) {
        unlink(PMSRegistryConfigFailedPath(j.name).c_str());
        return false;
    }
    if (failedStep != "postinst" && failedStep != "postupgrade") return false;
    PMSRecordConfigFailure(mgr, j, failedStep, startAfter);
    return true;
}

namespace {

// Feeds the payload to tar's standard input from a thread of its own while tar runs: the
// reading, the check of its members and tar's writing go on together.
class PayloadFeeder {
  public:
    PayloadFeeder(int pkgFd, uint64_t offset, uint64_t size, int out, bool md5)
        : fd_(pkgFd), offset_(offset), size_(size), out_(out), md5_(md5) {}
    ~PayloadFeeder() { finish(); }
    PayloadFeeder(const PayloadFeeder &) = delete;
    PayloadFeeder &operator=(const PayloadFeeder &) = delete;

    bool start() {
        try {
            // The digest of the compressed bytes, beside the inflating: it takes longer.
            if (md5_) {
                digest_ = std::thread([this] {
                    try {
                        digestOk_ = PMSPayloadMd5(fd_, offset_, size_, md5Hex_);
                    } catch (...) {
                        digestOk_ = false;
                    }
                });
            }
            thread_ = std::thread([this] { feed(); });
            return true;
        } catch (...) {
            close(out_);
            finish();
            return false;
        }
    }
    // Waits for the feeding to end; true when the whole payload was read and accepted.
    bool finish() {
        if (thread_.joinable()) thread_.join();
        if (digest_.joinable()) digest_.join();
        return ok_;
    }
    const std::string &why() const { return why_; }
    // tar stopped reading before the payload's end.
    bool cut() const { return cut_; }
    const std::set<std::string> &tops() const { return tops_; }
    // The MD5 of package.tgz, when asked and read.
    bool md5(std::string &hex) const {
        hex = md5Hex_;
        return digestOk_;
    }

  private:
    void feed() {
        // A write to a pipe whose reader is gone must fail here, not end the process.
        sigset_t pipeSig;
        sigemptyset(&pipeSig);
        sigaddset(&pipeSig, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipeSig, nullptr);
        try {
            ok_ = Archive::StreamPayload(fd_, offset_, size_, out_, why_, cut_, &tops_);
        } catch (...) {
            ok_ = false;
            why_ = "package.tgz cannot be unpacked: out of memory";
        }
        // tar sees the end of its input.
        close(out_);
        if (cut_) {
            const struct timespec none = {0, 0};
            sigtimedwait(&pipeSig, nullptr, &none);
        }
    }
    int fd_;
    uint64_t offset_;
    uint64_t size_;
    int out_;
    bool md5_;
    std::thread thread_;
    std::thread digest_;
    bool ok_ = false;
    bool cut_ = false;
    bool digestOk_ = false;
    std::string why_;
    std::set<std::string> tops_;
    std::string md5Hex_;
};

}  // namespace

bool PayloadAccepted(PackageManager &mgr, const InstallRequest &req, const PackageInfo &info) {
    std::string why;
    std::vector<Archive::Member> members;
    const Util::Fd pkg(open(req.file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st;
    if (!pkg || fstat(pkg.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        !Archive::CheckPackageFile(pkg.get(), static_cast<uint64_t>(st.st_size), why, &members)) {
        return PKG_FAIL(mgr, PKG_ERR_BROKEN, "%s:%d Refused package file %s: %s",
                        req.shownFile.c_str(), why.c_str());
    }
    const Archive::Member *tgz = nullptr;
    for (const Archive::Member &m : members)
        if (m.path == "package.tgz" && m.type == '0') tgz = &m;
    if (!tgz) return true;  // the install says what is missing
    VerdictFinding f;
    std::string digest;
    if (!Archive::CheckPayload(pkg.get(), tgz->offset, tgz->size, why)) {
        f = PMSPayloadFinding(why);
    } else if (req.checksum && !info.checksum.empty() &&
               PMSPayloadMd5(pkg.get(), tgz->offset, tgz->size, digest) &&
               digest != info.checksum) {
        f = PMSStaleChecksumFinding(info.checksum);
    } else {
        return true;
    }
    PMSLogPackageFileFinding(f, info.package, PKG_INSTALL, req.shownFile);
    return FailWith(mgr, f);
}

bool UnpackPayload(PackageManager &mgr, const InstallRequest &req, PKG_INSTALLATION_TYPE type) {
    const std::string &workDir = req.workDir;
    const PackageInfo &info = req.info;
    const std::string payload = workDir + "/package";
    // tar makes the devices and FIFOs it finds before they can be refused, and the archive's
    // "./" member sets the mode of the directory it is unpacked into (the package file's may
    // have opened the working directory): it is unpacked inside a fresh private directory.
    const std::string staging = PMSMakePrivateDir(workDir + "/.payload.");
    if (staging.empty()) {
        return PKG_FAIL(mgr, NoSpaceOr(workDir, PKG_ERR_FAILED), "%s:%d Failed to create %s, %m",
                        payload.c_str());
    }
    const std::string inside = staging + "/package";
    struct stat st;
    // A package folder of the package file is unpacked into, as before.
    const bool given = lstat(payload.c_str(), &st) == 0;
    if (given ? !S_ISDIR(st.st_mode) || rename(payload.c_str(), inside.c_str()) != 0
              : mkdir(inside.c_str(), 0777) != 0) {
        PKG_LOG("%s:%d Failed to create %s", payload.c_str());
        PMSRemovePath(staging);
        return Fail(mgr, PKG_ERR_FAILED);
    }
    auto refuse = [&](const std::string &why) {
        PKG_LOG("%s:%d Refused package payload of %s: %s", req.shownFile.c_str(), why.c_str());
        PMSRemovePath(staging);
        // The owner is told what is wrong with the file, not only that it is.
        mgr.insertMapParam("reason", why);
        return Fail(mgr, PKG_ERR_BAD_INFO);
    };
    const Util::Fd pkg(open(req.file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    int pipeFds[2] = {-1, -1};
    if (!pkg || fstat(pkg.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        pipe2(pipeFds, O_CLOEXEC) != 0) {
        PKG_LOG("%s:%d Failed to read the payload of %s, %m", req.shownFile.c_str());
        PMSRemovePath(staging);
        return Fail(mgr, PKG_ERR_FAILED);
    }
    TAVOUtils::ProcessRunner tar = makeRunner(Archive::PayloadExtractArgs(inside));
    // The run owns the read end from here on.
    tar.setInput(pipeFds[0]);
    const bool md5 = req.checksum && !info.checksum.empty();
    PayloadFeeder feeder(pkg.get(), req.payloadOffset, req.payloadSize, pipeFds[1], md5);
    if (!feeder.start()) {
        close(pipeFds[0]);
        PKG_LOG("%s:%d Failed to start reading the payload of %s", req.shownFile.c_str());
        PMSRemovePath(staging);
        return Fail(mgr, PKG_ERR_FAILED);
    }
    // tar's failed run is the failure's own only when the reading did not refuse first.
    PackageManager tarRun;
    const int ret = PMSRunKeepingOutput(info, type, tar, &tarRun);
    const bool accepted = feeder.finish();
    // What the reading refuses, the verdict refuses alike; a refused member is the cause, also
    // when tar then failed on it.
    if (!accepted && !feeder.cut()) {
        const VerdictFinding f = PMSPayloadFinding(feeder.why());
        PMSLogPackageFileFinding(f, info.package, type, req.shownFile);
        PMSRemovePath(staging);
        return FailWith(mgr, f);
    }
    std::string why;
    if (!Archive::CheckPayloadListing(tar.getCapturedOutput(), why)) {
        return refuse(why);
    }
    if (ret != 0 || !accepted) {
        if (ret != 0) {
            mgr.insertJsonParam("run", tarRun.getJsonParam("run"));
            const std::string reason = tarRun.getMapParam("reason");
            if (!reason.empty()) mgr.insertMapParam("reason", reason);
        }
        PKG_LOG("%s:%d Failed to unpack package.tgz, %s", tar.toString().c_str());
        mgr.setResult(ExtractFailure(workDir));
        PMSRemovePath(staging);
        return false;
    }
    if (!Archive::SecureTree(inside, false, why)) {
        return refuse(why);
    }
    // The tool's check, asked by the caller: a forcible refusal, before any script runs.
    std::string digest;
    if (md5 && feeder.md5(digest) && digest != info.checksum) {
        const VerdictFinding f = PMSStaleChecksumFinding(info.checksum);
        PMSLogPackageFileFinding(f, info.package, type, req.shownFile);
        PMSRemovePath(staging);
        return FailWith(mgr, f);
    }
    VerdictFinding top;
    if (req.payloadFinding && PMSPayloadTopFinding(feeder.tops(), info.package, top)) {
        req.payloadFinding(top);
    }
    if (rename(inside.c_str(), payload.c_str()) != 0) {
        PKG_LOG("%s:%d Failed to move %s to %s, %m", inside.c_str(), payload.c_str());
        PMSRemovePath(staging);
        return Fail(mgr, PKG_ERR_FAILED);
    }
    rmdir(staging.c_str());
    return true;
}

}  // namespace Lifecycle
}  // namespace TAVOPackageTool
