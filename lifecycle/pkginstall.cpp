// Fresh install of a package file, the install progress file, and what follows a
// successful install.

#include <fcntl.h>
#include <sys/stat.h>
#include <tavoplatform/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "lifecycle/install_hook.h"
#include "lifecycle/pkginstall_steps.h"
#include "lifecycle/pkgrecover.h"
#include "registry/operation.h"
#include "registry/package_manager_private.h"
#include "registry/registry_private.h"
#include "tavopkg/info_file.h"
#include "tavopkg/install_progress.h"
#include "tavopkg/package_log.h"
#include "tavopkg/package_manager.h"
#include "tavopkg/registry_paths.h"
#include "tavopkg/services.h"
#include "util/barrier.h"
#include "util/fs.h"
#include "util/log.h"

namespace TAVOPackageTool {

static const char kLogSource[] = "pkginstall";

using namespace Lifecycle;

std::string PMSGetProgressPath(const std::string &name) try {
    return "/tmp/install_progress_" + name;
} catch (...) {
    return PKG_ESCAPED(std::string());
}

double PMSGetProgress(const std::string &name) try {
    if (!PMSIsLegalPackageName(name)) {
        return -1.0;
    }
    const std::string path = PMSGetProgressPath(name);
    // /tmp is everyone's: a link or fifo planted at the path is not read, nor waited on.
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return -1.0;
    }
    double progress = -1.0;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1) {
        close(fd);
        return -1.0;
    }
    // One try: the tool's watcher polls and must never hang on a writer's lock.
    if (TLIBCFileLockTimeByFile(fd, TLIBC_FILE_LOCK_SH, 0) != 0) {
        PKG_LOG("%s:%d Failed to Lock file, %s, %m", path.c_str());
    } else {
        char buf[65] = {0};
        if (TLIBCRead(fd, buf, 64) >= 0) {
            progress = strtod(buf, nullptr);
        }
        TLIBCFileUnlockByFile(fd);
    }
    close(fd);
    return progress;
} catch (...) {
    return PKG_ESCAPED(-1.0);
}

bool PackageManager::post_install(const PackageInfo &info) try {
    d->packageInfo = info;
    if (DefaultNotifyHook hook = GetDefaultNotifyHook()) {
        hook();
    }
    return true;
} catch (...) {
    return PKG_ESCAPED_FOR(*this, false);
}

namespace {

void removeProgress(const std::string &name) { PMSRemovePath(PMSGetProgressPath(name)); }

}  // namespace

void Lifecycle::ResetProgressFile(const std::string &name) {
    // /tmp is everyone's: a fresh file of root's is renamed over whatever is at the path (a link,
    // a fifo, a file of someone else's), so that no link planted again meanwhile is written
    // through. Should that fail, nothing is left there, and the scripts are not given the path.
    const std::string path = PMSGetProgressPath(name);
    if (!PMSMakeOwnFile(path, 0644)) {
        PKG_LOG("%s:%d Failed to create %s, %m", path.c_str());
        PMSRemovePath(path);
    }
}

namespace {

// A fresh install, handed from step to step; recovery rebuilds it from the journal.
struct Fresh : Op::Context {
    Fresh(PackageManager &m, const InstallRequest &req) : Op::Context(m), c(req) {
        kind = "install";
    }
    InstallRequest c;
    std::string logFile;
    ScriptContext script;
};

bool lockStep(Fresh &f) { return f.op.lock(180); }

bool extract(Fresh &f) {
    if (!PrepareWorkDir(f.mgr, f.c, PKG_INSTALL, &f.j)) return false;
    f.name = f.c.info.package;
    f.places = {f.c.workDir, f.c.root, PMSRegistryRoot()};
    bool running = false;
    f.mgr.getServiceStatus(f.name, running, false);
    if (f.mgr.getResult() != PKG_ERR_NOT_INSTALLED) {
        return PKG_FAIL(f.mgr, PKG_ERR_INSTALLED_ALREADY, "%s:%d Package %s already installed",
                        f.name.c_str());
    }
    f.j.target = f.c.root + "/" + f.name;
    return true;
}

// What a step left in the working place of the install goes with it.
void undoExtract(Fresh &f) { RemoveWorkDir(f.j.workDir); }

bool payload(Fresh &f) {
    if (!UnpackPayload(f.mgr, f.c, PKG_INSTALL)) return false;
    f.logFile = f.mgr.getRandomLogFilePath();
    ResetProgressFile(f.name);
    f.script = InstallScriptContext(f.c, f.logFile);
    return true;
}

bool preinst(Fresh &f) {
    return RunInstallScript(f.mgr, f.c.workDir + "/scripts/preinst", "preinst", f.c.info,
                            PKG_INSTALL, f.script, f.name,
                            "%s:%d Failed to run preinst script for %s, [%d]");
}

bool resources(Fresh &f) { return AcquireBeforeInstall(f.mgr, f.c); }

void undoResources(Fresh &f) { ReleaseBeforeInstall(f.j); }

bool move(Fresh &f) {
    const std::string &target = f.j.target;
    if (Util::Exists(target) && !RemoveOrMoveAside(target, f.c.info, PKG_INSTALL, f.name)) {
        return Fail(f.mgr, PKG_ERR_FAILED);
    }
    // A rename when the working directory is on the target's volume, else mv copies.
    std::string command;
    if (rename((f.c.workDir + "/package").c_str(), target.c_str()) != 0 &&
        RunCommand(f.c.info, PKG_INSTALL, {"/bin/mv", "-f", f.c.workDir + "/package", target},
                   &command, &f.mgr) != 0) {
        return PKG_FAIL(f.mgr, NoSpaceOr(f.c.root, PKG_ERR_FAILED),
                        "%s:%d Failed to move package files, %s", command.c_str());
    }
    if (Util::Exists(PMSRegistryDir(f.name))) {
        RemoveLogged(f.c.info, PKG_INSTALL, PMSRegistryDir(f.name));
    }
    return true;
}

// Nothing of that name was installed before: what stands at its target or in the registry now
// is this install's.
void undoMove(Fresh &f) {
    RemoveTree(f.j.target);
    RemoveTree(PMSRegistryDir(f.j.name));
}

bool registerStep(Fresh &f) {
    if (!ReloadAndRegister(f.mgr, f.c, PKG_INSTALL, f.j.target,
                           "%s:%d Failed to register package for %s")) {
        return false;
    }
    return SyncInstalled(f.mgr, f.name, f.j.target);
}

void undoRegister(Fresh &f) { RemoveTree(PMSRegistryDir(f.j.name)); }

// From here on the package is installed; a crash is finished, not undone.
bool postinst(Fresh &f) {
    AcquireAfterInstall(f.mgr, f.c);
    if (!RunInstallScript(f.mgr, PMSRegistryScriptPath(f.name, "postinst"), "postinst", f.c.info,
                          PKG_INSTALL, f.script, f.name,
                          "%s:%d Failed to run postinst script for %s, %d")) {
        return false;
    }
    // The package stays registered; only the report says the resources are missing.
    return f.mgr.getResult() != PKG_ERR_RESOURCE_ACQUIRE;
}

bool services(Fresh &f) {
    // Configured: whatever a failed configuration recorded earlier no longer holds.
    unlink(PMSRegistryConfigFailedPath(f.name).c_str());
    f.mgr.post_install(f.c.info);
    f.mgr.RestartServices(PKG_INSTALL, 0);
    removeProgress(f.name);
    return true;
}

// A package the user cannot start runs whenever the system runs.
bool start(Fresh &f) {
    if (f.c.start || !f.c.info.startable) {
        StartInstalled(f.mgr, PKG_INSTALL, f.name, f.c.lang, f.c.user, nullptr);
    }
    return true;
}

bool done(Fresh &) { return true; }

const Op::Step<Fresh> kFreshInstall[] = {
    {"lock", lockStep, nullptr},
    {"extract", extract, undoExtract},
    {"payload", payload, nullptr},
    {"preinst", preinst, nullptr},
    {"resources", resources, undoResources},
    {"move", move, undoMove},
    {"register", registerStep, undoRegister},
    {"postinst", postinst, nullptr},
    {"services", services, nullptr},
    {"start", start, nullptr},
    {"done", done, nullptr},
};
const size_t kFreshCommit = Op::IndexOf(kFreshInstall, "postinst");

// The end steps of every install, however it ended.
void endInstall(Fresh &f, bool ok) {
    if (f.mgr.getResult() != PKG_ERR_LOCK) RemoveWorkDir(f.c.workDir);
    char entry[4352] = {0};
    snprintf(entry, sizeof(entry), "%s %s %s %s", parseInstallTypeToStr(PKG_INSTALL),
             f.c.info.package.c_str(), f.c.info.version.c_str(), ok ? "successfully" : "failed");
    PMSWriteSysLog(entry);
    PMSCheckServiesStatus(f.c.info, nullptr, PKG_INSTALL, -1);
    if (f.j.active() && !f.keepJournal) DropJournal(f.j.name);
}

}  // namespace

bool PackageManager::install_package(const std::string &file, const std::string &volume,
                                     const std::string &root, const std::string &workBase,
                                     bool start, const Json::Value *wizard, const char *lang,
                                     const char *user) try {
    const auto body = [&]() -> bool {
        PackageFile pf;
        if (!PackageFileToRead(*this, file, pf)) {
            return false;
        }
        const std::string &tpk = pf.path;
        return InstallPackageFile(*this, {tpk, file, volume, root, workBase + "/pkginstall", start,
                                          wizard, lang, user, PackageInfo()});
    };
    return Op::Answer(*this, body(), "install");
} catch (...) {
    return PKG_ESCAPED_FOR(*this, false);
}

bool Lifecycle::InstallPackageFile(PackageManager &mgr, const InstallRequest &req) {
    Fresh f(mgr, req);
    f.j.op = "install";
    f.j.volume = req.volume;
    f.j.start = req.start;
    const bool ok = Op::Run(f, kFreshInstall, kFreshCommit);
    if (!ok && f.stoppedAfterCommit) {
        NoteConfiguration(mgr, f.j, ok, f.failedStep, f.c.start || !f.c.info.startable);
    }
    endInstall(f, ok);
    return ok;
}

bool Lifecycle::RecoverInstall(PackageManager &mgr, Journal &j, std::string &action) {
    const std::string root = ParentDir(j.target);
    InstallRequest req{j.file,  j.file,  j.volume, root,    j.workDir,
                       j.start, nullptr, nullptr,  nullptr, PackageInfo()};
    Fresh f(mgr, req);
    f.j = j;
    f.name = j.name;
    f.c.info.package = j.name;
    f.c.info.version = j.newVersion;
    if (Op::IndexOf(kFreshInstall, j.step) >= kFreshCommit &&
        !LoadRegisteredRecord(j.name, f.c.info)) {
        action = "left broken: its registered INFO cannot be read";
        return false;
    }
    f.logFile = mgr.getRandomLogFilePath();
    f.script = InstallScriptContext(f.c, f.logFile);
    bool rolledBack = false;
    const bool ok = Op::Resume(f, kFreshInstall, kFreshCommit, rolledBack);
    RemoveWorkDir(j.workDir);
    removeProgress(j.name);
    if (rolledBack) {
        action = "removed: the install had not finished";
        return false;
    }
    NoteConfiguration(mgr, f.j, ok, f.failedStep, f.c.start || !f.c.info.startable);
    action = ok ? "completed: version " + f.c.info.version + " is installed"
                : "completed with a failed step (" + f.failedStep + "): version " +
                      f.c.info.version + " is installed";
    return ok;
}

}  // namespace TAVOPackageTool
