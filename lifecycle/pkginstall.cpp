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
#include "registry/package_manager_private.h"
#include "registry/registry_private.h"
#include "tavopkg/info_file.h"
#include "tavopkg/install_progress.h"
#include "tavopkg/package_log.h"
#include "tavopkg/package_manager.h"
#include "tavopkg/registry_paths.h"
#include "tavopkg/services.h"
#include "util/fs.h"
#include "util/log.h"

namespace TAVOPackageTool {

static const char kLogSource[] = "pkginstall";

using namespace Lifecycle;

std::string PMSGetProgressPath(const std::string &name) { return "/tmp/install_progress_" + name; }

double PMSGetProgress(const std::string &name) {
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
}

bool PackageManager::post_install(const PackageInfo &info) {
    d->packageInfo = info;
    if (DefaultNotifyHook hook = GetDefaultNotifyHook()) {
        hook();
    }
    return true;
}

namespace {

void removeProgress(const std::string &name) { PMSRemovePath(PMSGetProgressPath(name)); }

}  // namespace

void Lifecycle::ResetProgressFile(const std::string &name) {
    // /tmp is everyone's: whatever is at the path (a link, a fifo, a file of someone else's)
    // goes, and a regular file of root's is made before a script can write through it.
    const std::string path = PMSGetProgressPath(name);
    PMSRemovePath(path);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        PKG_LOG("%s:%d Failed to create %s, %m", path.c_str());
        return;
    }
    close(fd);
}

namespace {

bool freshInstallSteps(PackageManager &mgr, InstallRequest &c, Journal &j) {
    if (!mgr.ExLock(180)) {
        return Fail(mgr, PKG_ERR_LOCK);
    }
    if (!PrepareWorkDir(mgr, c, PKG_INSTALL, &j)) {
        return false;
    }
    const std::string name = c.info.package;

    bool running = false;
    mgr.getServiceStatus(name, running, false);
    if (mgr.getResult() != PKG_ERR_NOT_INSTALLED) {
        return PKG_FAIL(mgr, PKG_ERR_INSTALLED_ALREADY, "%s:%d Package %s already installed",
                        name.c_str());
    }
    if (!UnpackPayload(mgr, c.workDir, c.info, PKG_INSTALL)) {
        return false;
    }

    const std::string logFile = mgr.getRandomLogFilePath();
    ResetProgressFile(name);

    // From here on things outside the working directory change: a crash must find the journal.
    j.target = c.root + "/" + name;
    SaveStep(j, kStepPreinst);

    const ScriptContext script = InstallScriptContext(c, logFile);
    if (!RunInstallScript(mgr, c.workDir + "/scripts/preinst", "preinst", c.info, PKG_INSTALL,
                          script, name, "%s:%d Failed to run preinst script for %s, [%d]") ||
        !AcquireBeforeInstall(mgr, c)) {
        return false;
    }

    const std::string target = j.target;
    Step(mgr, name, "move");
    SaveStep(j, kStepMove);
    if (Util::Exists(target) && !RemoveOrMoveAside(target, c.info, PKG_INSTALL, name)) {
        return false;
    }
    // A rename when the working directory is on the target's volume, else mv copies.
    std::string command;
    if (rename((c.workDir + "/package").c_str(), target.c_str()) != 0 &&
        RunCommand(c.info, PKG_INSTALL, {"/bin/mv", "-f", c.workDir + "/package", target}, &command,
                   &mgr) != 0) {
        return PKG_FAIL(mgr, PKG_ERR_FAILED, "%s:%d Failed to move package files, %s",
                        command.c_str());
    }
    if (!name.empty() && Util::Exists(PMSRegistryDir(name))) {
        RunCommand(c.info, PKG_INSTALL, {"/bin/rm", "-rf", PMSRegistryDir(name)});
    }

    if (!mgr.ExLock(180)) {
        return PKG_FAIL(mgr, PKG_ERR_LOCK, "%s:%d Failed to lock, %s", name.c_str());
    }
    if (!ReloadAndRegister(mgr, c, PKG_INSTALL, target,
                           "%s:%d Failed to register package for %s")) {
        // Registration took back what it wrote; the payload moved in for it goes too, or
        // it would pass for half an installed package.
        RunCommand(c.info, PKG_INSTALL, {"/bin/rm", "-rf", target});
        return false;
    }
    SaveStep(j, kStepRegistered);
    AcquireAfterInstall(mgr, c);
    if (!RunInstallScript(mgr, PMSRegistryScriptPath(name, "postinst"), "postinst", c.info,
                          PKG_INSTALL, script, name,
                          "%s:%d Failed to run postinst script for %s, %d")) {
        return false;
    }
    SaveStep(j, kStepPostinstDone);
    // The package stays registered; only the report says the resources are missing.
    if (mgr.getResult() == PKG_ERR_RESOURCE_ACQUIRE) {
        return false;
    }

    mgr.post_install(c.info);
    Step(mgr, name, "services");
    mgr.RestartServices(PKG_INSTALL, 0);
    removeProgress(name);

    // A package the user cannot start runs whenever the system runs.
    if (c.start || !c.info.startable) {
        Step(mgr, name, "start");
        mgr.serviceControl(PKG_INSTALL, name, true, c.lang, c.user, nullptr, true);
    }
    Step(mgr, name, "done");
    return true;
}

}  // namespace

bool PackageManager::install_package(const std::string &file, const std::string &volume,
                                     const std::string &root, const std::string &workBase,
                                     bool start, const Json::Value *wizard, const char *lang,
                                     const char *user) {
    PackageFile pf;
    if (!PackageFileToRead(*this, file, pf)) {
        return false;
    }
    const std::string &tpk = pf.path;
    return InstallPackageFile(*this, {tpk, file, volume, root, workBase + "/pkginstall", start,
                                      wizard, lang, user, PackageInfo()});
}

bool Lifecycle::InstallPackageFile(PackageManager &mgr, const InstallRequest &req) {
    InstallRequest c = req;
    Journal j;
    j.op = "install";
    j.volume = c.volume;
    j.start = c.start;
    bool ok = freshInstallSteps(mgr, c, j);
    // A failed install is left as it stands for the install entry; a crash from here on
    // only leaves the working directory to clear.
    if (!j.name.empty()) {
        SaveStep(j, kStepDone);
    }

    if (mgr.getResult() != PKG_ERR_LOCK) {
        RunCommand(c.info, PKG_INSTALL, {"/bin/rm", "-rf", c.workDir});
    }
    char entry[4352] = {0};
    snprintf(entry, sizeof(entry), "%s %s %s %s", parseInstallTypeToStr(PKG_INSTALL),
             c.info.package.c_str(), c.info.version.c_str(), ok ? "successfully" : "failed");
    PMSWriteSysLog(entry);
    PMSCheckServiesStatus(c.info, nullptr, PKG_INSTALL, -1);
    if (!j.name.empty()) {
        DropJournal(j.name);
    }
    return ok;
}

}  // namespace TAVOPackageTool
