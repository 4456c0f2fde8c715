// Starting and stopping one package, together with the packages that depend
// on it.

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <tavoplatform/tavoplatform.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "registry/config_state.h"
#include "registry/failed_run.h"
#include "registry/operation.h"
#include "registry/package_manager_private.h"
#include "registry/registry_private.h"
#include "registry/time_limits.h"
#include "service/desktop.h"
#include "tavopkg/app_privilege.h"
#include "tavopkg/info_file.h"
#include "tavopkg/json_util.h"
#include "tavopkg/package_log.h"
#include "tavopkg/package_manager.h"
#include "tavopkg/registry_paths.h"
#include "tavopkg/resource.h"
#include "tavopkg/script_env.h"
#include "tavopkg/services.h"
#include "util/barrier.h"
#include "util/log.h"
#include "util/scope_guard.h"

namespace TAVOPackageTool {

static const char kLogSource[] = "pkgstartstop";

namespace {

const int kLockWait = 180;
const int kStartRuns = 10;
const size_t kEntrySize = 4352;

std::string enabledPath(const std::string &name) { return PMSRegistryEnabledPath(name); }

std::string desktopLink(const std::string &name) {
    return "/usr/tavo/tavoman/webman/3rdparty/" + name;
}

template <typename... Args>
void writeEntry(const char *fmt, Args... args) {
    char buf[kEntrySize];
    snprintf(buf, sizeof(buf), fmt, args...);
    PMSWriteSysLog(buf);
}

std::string joinNames(const std::vector<std::string> &names, const char *sep) {
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) {
            out += sep;
        }
        out += names[i];
    }
    return out;
}

// The marker a start writes: root's, 0644, one link. Every boot starts every enabled package,
// so one already there is kept rather than written (and synced) again.
bool isOwnMarker(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 &&
           st.st_nlink == 1 && (st.st_mode & 07777) == 0644;
}

// Through the one atomic write: a link at the path is replaced, never followed. False (errno
// set) when the marker cannot be made, so that the next boot would not start the package.
bool createMarker(const std::string &path) {
    if (isOwnMarker(path)) {
        return true;
    }
    if (TLIBCFileWriteAtomic(path.c_str(), "", 0, 0644) == 0) {
        return true;
    }
    const int e = errno;
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        return true;  // there already; the next boot finds it
    }
    errno = e;
    return false;
}

// A registry INFO that no longer loads (a crash, a full disk) must not keep a running
// package from stopping: its control script runs with the package's name alone.
std::string brokenInfoScript(const std::string &name, PackageInfo &rec) {
    const std::string dir = PMSRegistryDir(name);
    std::string script = PMSRegistryScriptPath(name, "start-stop-status");
    PackageInfo loaded;
    if (access(PMSRegistryInfoPath(name).c_str(), F_OK) != 0 ||
        PMSLoadPKGInfoFile(dir, loaded, nullptr) || !PMSCheckIsExec(script)) {
        return std::string();
    }
    PKG_LOG("%s:%d Stopping %s by its name alone: its INFO cannot be read", name.c_str());
    rec = PackageInfo();
    rec.package = name;
    return script;
}

// A start on a model without data volumes needs swap; turning it on takes a
// while, so a detached child does it.
void swapOnInBackground() {
    if (TLIBCIsProcAlive("swapaction") != 0 || TAVOIsSwapEnable("swapfile") != 0) {
        return;
    }
    if (TLIBCProcForkChildNoWait() != 0) {
        return;
    }
    const char *const argv[] = {"/usr/tavo/bin/swapaction", "on", nullptr};
    if (TLIBCExecv(argv[0], argv, 1) < 0) {
        PKG_LOG("%s:%d Fail to swap on");
    }
    // No destructors or atexit handlers of the parent's state in the child.
    _exit(0);
}

std::string taskId(const std::string &name) { return "@TAVOPKG_STARTSTOP_" + name; }

// A start or stop killed half way leaves its task record, which would show the
// package as starting or stopping for ever: the package's next action drops it.
void dropStaleTask(const std::string &name) {
    const LMX::TaskMgr tasks("@administrators");
    if (!tasks.hasTask(taskId(name))) {
        return;
    }
    std::unique_ptr<LMX::Task> task = tasks.getTask(taskId(name));
    if (!task) {
        return;
    }
    const Json::Value data = task->getProperty("data");
    const Json::Value pid = data.isObject() ? data["pid"] : Json::Value();
    int64_t p = 0;
    if (jsonInt64(pid, 1, INT32_MAX, p) &&
        (p == getpid() || TLIBCProcAlive(static_cast<pid_t>(p)) != 0)) {
        return;  // its process is still at work
    }
    PKG_LOG("%s:%d Removing task record %s left by a process that is gone", taskId(name).c_str());
    task->remove();
}

void reloadAppArmor(PackageManager &pm, const std::vector<PackageInfo> &records, bool load) {
    if (pm.isAppArmorSupported() && pm.ReloadPackageListAppArmor(records, load) < 0) {
        PKG_LOG("%s:%d Reload PackageList AppArmor Failed ...");
    }
}

// A package meant to run failed to start: disable it and stop its enabled dependants.
void disableAfterStartFailure(PKG_INSTALLATION_TYPE type, const PackageInfo &info, const char *lang,
                              const char *user) {
    PackageManager own;
    const std::string marker = enabledPath(info.package);
    if (TLIBCFileExist(marker.c_str()) != 1) {
        return;
    }
    std::vector<std::string> order;
    if (!own.getDependencyOrder(info.package.c_str(), order, true) || order.empty()) {
        order.assign(1, info.package);
    }
    unlink(marker.c_str());
    // Its own failures are logged; the start that failed is reported by the caller.
    (void)own.serviceControl(PKG_STOP, info.package, false, lang, user, &order, true);

    if (type == PKG_NONE || order.size() <= 1) {
        return;
    }
    std::vector<std::string> names;
    for (const std::string &pkg : order) {
        if (pkg == info.package) {
            continue;
        }
        PackageInfo rec;
        names.push_back(own.getPackageInfo(pkg, rec, lang) ? rec.displayname : std::string());
    }
    const std::string text = joinNames(names, ", ");
    if (!text.empty()) {
        Service::notifyAdministrators({"pkgmgr:dep_start_failed", info.displayname, text});
    }
}

}  // namespace

namespace {

// The packages that go with name, in the order of the action: name alone, the caller's list,
// or name with its running dependants.
std::vector<std::string> actionOrder(PackageManager &pm, const std::string &name, bool on,
                                     const std::vector<std::string> *list, bool withDependants) {
    std::vector<std::string> order;
    if (!withDependants) {
        order.push_back(name);
    } else if (list != nullptr && !list->empty()) {
        order = *list;
    } else if (!pm.getDependencyOrder(name.c_str(), order, false) || order.empty()) {
        // An order left empty (name not installed) must still try name, so
        // that the failure is reported rather than passing for success.
        order.assign(1, name);
    }
    if (on) {
        std::reverse(order.begin(), order.end());
    }
    return order;
}

// Starts or stops every package of order; the answer is that of name's own action.
bool runOrder(PackageManager &pm, PKG_INSTALLATION_TYPE type, const std::string &name, bool on,
              const char *lang, const char *user, const std::vector<std::string> &order,
              bool callerList) {
    const size_t named = on ? 0 : order.size() - 1;
    // The stop and the start of a restart are its inner steps: neither tells the
    // desktop, though the restart hands its own list down.
    const bool restart = type == PKG_RESTART;
    const MSG_TYPE own = callerList && !restart ? MSG_TYPE_NOTIFY : MSG_TYPE_SILENT;
    bool answer = true;
    for (size_t i = 0; i < order.size(); ++i) {
        if (i == named && order[i] == name) {
            answer = pm.serviceControlAction(type, name, on, lang, user, own);
        } else {
            // The answer is name's own: a dependant's failure is logged and in the package log.
            (void)pm.serviceControlAction(on ? PKG_START : PKG_STOP, order[i], on, lang, user,
                                          restart ? MSG_TYPE_SILENT : MSG_TYPE_NOTIFY);
        }
    }
    return answer;
}

}  // namespace

namespace {

// A start or stop of a package with the packages that go with it, handed from step to step.
struct Control : Op::Context {
    Control(PackageManager &m, PKG_INSTALLATION_TYPE t, const std::string &n, bool o, const char *l,
            const char *u, std::vector<std::string> *li, bool wd)
        : Op::Context(m), type(t), on(o), lang(l), user(u), list(li), withDependants(wd) {
        name = n;
        kind = o ? "start" : "stop";
    }
    PKG_INSTALLATION_TYPE type;
    bool on;
    const char *lang;
    const char *user;
    std::vector<std::string> *list;
    bool withDependants;
    std::vector<std::string> order;
    std::vector<PackageInfo> records;
    bool answer = false;
};

bool lockStep(Control &c) { return c.op.lock(kLockWait); }

bool orderStep(Control &c) {
    c.order = actionOrder(c.mgr, c.name, c.on, c.list, c.withDependants);
    if (c.order.size() > 1) {
        writeEntry("%s %s: begin to %s packages %s", parseInstallTypeToStr(c.type), c.name.c_str(),
                   c.on ? "start" : "stop", joinNames(c.order, ",").c_str());
    }
    c.mgr.getPackageInfo(c.order, c.records, nullptr);
    if (c.on) {
        reloadAppArmor(c.mgr, c.records, true);
    }
    return true;
}

bool runStep(Control &c) {
    const bool callerList = c.withDependants && c.list != nullptr && !c.list->empty();
    c.answer = runOrder(c.mgr, c.type, c.name, c.on, c.lang, c.user, c.order, callerList);
    // The answer is name's own; the packages that go with it are done either way.
    return true;
}

bool servicesStep(Control &c) {
    if (!c.on) {
        reloadAppArmor(c.mgr, c.records, false);
    }
    const PKG_ERRCODE code = c.mgr.getResult();
    c.mgr.RestartServices(c.on ? PKG_START : PKG_STOP, c.mgr.findRestartServices(c.order));
    // A service that did not restart does not hide why name's own action failed.
    if (!c.answer) c.mgr.setResult(code);
    return c.op.keepLocked(kLockWait);
}

const Op::Step<Control> kControl[] = {
    {"lock", lockStep, nullptr},
    {"order", orderStep, nullptr},
    {"run", runStep, nullptr},
    {"services", servicesStep, nullptr},
};

}  // namespace

bool PackageManager::serviceControl(PKG_INSTALLATION_TYPE type, const std::string &name, bool on,
                                    const char *lang, const char *user,
                                    std::vector<std::string> *list, bool withDependants) try {
    const auto body = [&]() -> bool {
        // The name becomes a task identifier and registry paths: nothing runs for an illegal one.
        if (!PMSCheckNameOrNotInstalled(this, name)) return false;
        dropStaleTask(name);
        LMX::Task task("@administrators", taskId(name));
        Json::Value data(Json::objectValue);
        data["id"] = name;
        data["pid"] = static_cast<Json::Int>(getpid());
        data["taskid"] = task.getTaskId();
        data["status"] = on ? "starting" : "stopping";
        task.setProperty("data", data);
        // End step: the task record goes however the action ended. The lock is the operation's.
        Util::ScopeGuard end([&] { task.remove(); });

        setResult(on ? PKG_ERR_START_FAILED : PKG_ERR_STOP_FAILED);
        Control c(*this, type, name, on, lang, user, list, withDependants);
        const size_t steps = sizeof(kControl) / sizeof(kControl[0]);
        if (!Op::Run(c, kControl, steps, 0, false) || !c.answer) {
            return false;
        }
        setResult(PKG_ERR_NONE);
        return true;
    };
    return Op::Answer(*this, body(), "start or stop");
} catch (...) {
    return PKG_ESCAPED_FOR(*this, false);
}

bool PackageManager::serviceControl(const std::string &name, bool on, const char * /*unused*/) try {
    return serviceControl(on ? PKG_START : PKG_STOP, name, on, nullptr, nullptr, nullptr, true);
} catch (...) {
    return PKG_ESCAPED_FOR(*this, false);
}

bool PackageManager::serviceControlRestart(const std::string &name) try {
    const auto body = [&]() -> bool {
        // One operation: nothing else runs between the stop and the start.
        Op::Operation op(*this);
        if (!op.lock(kLockWait)) {
            return false;
        }
        // The stop takes the running dependants down (and disables them); remember
        // them so that the start brings them back with the package.
        std::vector<std::string> order;
        if (!getDependencyOrder(name.c_str(), order, false) || order.empty()) order.assign(1, name);
        if (!serviceControl(PKG_RESTART, name, false, nullptr, nullptr, &order, true)) {
            return false;
        }
        return serviceControl(PKG_RESTART, name, true, nullptr, nullptr, &order, true);
    };
    return Op::Answer(*this, body(), "restart");
} catch (...) {
    return PKG_ESCAPED_FOR(*this, false);
}

namespace {

// One start or stop of one package, handed from step to step.
struct Action {
    Action(PackageManager &pm, PKG_INSTALLATION_TYPE type, const std::string &name, bool on,
           const char *lang, const char *user, MSG_TYPE msg)
        : pm(pm),
          type(type),
          name(name),
          on(on),
          lang(lang),
          user(user),
          msg(msg),
          verb(on ? "start" : "stop"),
          marker(enabledPath(name)),
          link(desktopLink(name)) {}

    PackageManager &pm;
    PKG_INSTALLATION_TYPE type;
    std::string name;
    bool on;
    const char *lang;
    const char *user;
    MSG_TYPE msg;
    const char *verb;
    std::string marker;  // the enabled marker
    std::string link;    // the desktop link
    PackageInfo rec;
    std::string script;   // the control script; empty when there is none
    std::string logFile;  // the script's message file
    std::string earlier;  // what the message file held before the script ran
    PackageManager run;   // this action's own failed run (the caller's keeps only its first)
    std::string failure;  // what failed, for people
};

// The record and the control script of the package; a stop of a package whose INFO no longer
// loads still finds the script.
void findScript(Action &a) {
    a.script = a.pm.getServiceScript(a.name, a.rec);
    if (!a.on && a.script.empty() && a.pm.getResult() == PKG_ERR_BROKEN) {
        a.script = brokenInfoScript(a.name, a.rec);
    }
}

// A start needs the system services the package names, a firmware that lets it run and its
// architecture and model; at boot, a package that cannot start is disabled.
bool checkStart(Action &a) {
    // Without a record (not installed) there is nothing to check, and the
    // checks would only replace the lookup's result code.
    if (!a.on || (a.script.empty() && a.rec.package.empty())) {
        return true;
    }
    const PackageInfo &rec = a.rec;
    // A package whose configuration failed does not run until it is finished.
    const std::string unconfigured = PMSConfigFailureReason(a.name);
    if (!unconfigured.empty()) {
        a.pm.insertMapParam("reason", rec.package + " is not started: " + unconfigured);
        PKG_LOG("%s:%d Fail to start %s: %s", rec.package.c_str(), unconfigured.c_str());
        return false;
    }
    const uint32_t missing = PackageManager::checkServiceStarted(rec.start_dep_services);
    if (missing != 0) {
        a.pm.setResult(PKG_ERR_SERVICE_NOT_READY);
        a.pm.setIntParam(missing);
        PKG_LOG("%s:%d Fail to start %s, [%d] serices are not enabled", rec.package.c_str(),
                static_cast<int>(missing));
        if (TLIBCFileExist(a.marker.c_str()) == 1) {
            if (TLIBCIsPocketBox() == 0) {
                a.pm.removePkgResources(PKG_STOP, rec);
            } else if (!rec.lmxuidir.empty()) {
                unlink(a.link.c_str());
            }
        }
        return false;
    }
    if (!a.pm.CanPackageStartInThisFirmware(rec)) {
        PKG_LOG("%s:%d Cannot start package [%s], version %s in this LMX version",
                rec.package.c_str(), rec.version.c_str());
        if (a.type != PKG_NONE) {
            return false;
        }
        if (TLIBCFileExist(a.marker.c_str()) == 1) {
            disableAfterStartFailure(PKG_NONE, rec, a.lang, a.user);
        }
        Service::notifyAdministrators({"pkgmgr:fail_start_lmx_version", rec.displayname});
        return false;
    }
    if (!PMSCheckPackageArchModelMatched(rec)) {
        PKG_LOG("%s:%d Cannot start package [%s], version %s", rec.package.c_str(),
                rec.version.c_str());
        if (a.type == PKG_NONE && TLIBCFileExist(a.marker.c_str()) == 1) {
            disableAfterStartFailure(PKG_NONE, rec, a.lang, a.user);
        }
        return false;
    }
    return true;
}

bool haveScript(const Action &a) {
    if (!a.script.empty()) {
        return true;
    }
    if (a.pm.getResult() == PKG_ERR_BROKEN) {
        PKG_LOG("%s:%d Package target path broken, %s", a.rec.package.c_str());
    }
    return false;
}

// The script's environment, message file and time limit.
void prepareScript(Action &a, TAVOUtils::ProcessRunner &runner) {
    a.logFile = a.pm.getLogFilePath();
    if (a.logFile.empty()) {
        a.logFile = a.pm.getRandomLogFilePath();
    }
    PMSPrepareScriptEnv(a.rec, runner, a.lang, &a.logFile, a.type, nullptr, nullptr, nullptr,
                        a.user);
    PMSLimitRunner(runner, ScriptKind::START_STOP);
}

// Before a start: its resources and the enabled marker; before a stop asked for by someone
// (not the shutdown): the marker goes.
bool prepareMarker(Action &a) {
    if (!a.on) {
        if (a.type != PKG_NONE) {
            unlink(a.marker.c_str());
        }
        return true;
    }
    if (!Resource::Acquire(Resource::TIMING_START_STOP, a.rec, nullptr, std::string())) {
        PKG_LOG("%s:%d Failed to acquire resource before start %s [0x%04X %s:%d]",
                a.rec.package.c_str(), PKG_ERR_ARGS);
        return false;
    }
    if (!createMarker(a.marker)) {
        const bool full = errno == ENOSPC || errno == EDQUOT;
        PKG_LOG("%s:%d Failed to create %s, %m", a.marker.c_str());
        Resource::Release(Resource::TIMING_START_STOP, a.rec, nullptr, std::string());
        return Fail(a.pm, full ? PKG_ERR_NO_SPACE : PKG_ERR_FAILED);
    }
    return true;
}

// Runs the control script; only a start whose script could not be run at all tries again.
// What the script said goes to the package log. A failed start gives back what it acquired
// and disables the package.
bool runScript(Action &a, TAVOUtils::ProcessRunner &runner) {
    const PackageInfo &rec = a.rec;
    // The message file is shared by every action of this manager: only
    // what this script left is news.
    a.earlier = a.msg == MSG_TYPE_NOTIFY ? PMSReadPackageLog(a.logFile) : std::string();
    int status = -1;
    for (int run = 1;; ++run) {
        status = runner.run(true, true);
        if (status == 0) {
            break;
        }
        const bool hung = PMSReportTimeout(runner);
        PKG_LOG("%s:%d Failed to %s package %s, [%d], %m", a.verb, rec.package.c_str(), status);
        a.pm.setResult(PKG_ERR_FAILED);
        if (!a.on || status != -1 || hung || run >= kStartRuns) {
            break;
        }
        sleep(1);
    }
    // The control script's output goes to the package log like every script's, so that
    // a failed start can be read there.
    std::string said = runner.getCapturedOutput() + runner.getCapturedOutputErr();
    while (!said.empty() && said.back() == '\n') said.pop_back();
    if (!said.empty()) writeEntry("%s %s: %s", a.verb, rec.package.c_str(), said.c_str());
    if (status == 0) {
        return true;
    }
    PKG_LOG("%s:%d Failed to %s package %s, [%d]", a.verb, rec.package.c_str(), status);
    // The failure in full: the script, its exit status or the limit that ended it, its last
    // lines; in the manager for the caller and in the package log.
    PMSKeepFailedRun(a.pm, runner, status, said);
    PMSKeepFailedRun(a.run, runner, status, said);
    a.failure = PMSFailedRunText(a.run.getJsonParam("run"));
    writeEntry("%s %s: %s failed: %s", a.verb, rec.package.c_str(), a.verb, a.failure.c_str());
    // What this start acquired goes back, whether or not a stop follows.
    if (a.on && !Resource::Release(Resource::TIMING_START_STOP, rec, nullptr, std::string())) {
        PKG_LOG("%s:%d Failed to release resource after failed start %s [0x%04X %s:%d]",
                rec.package.c_str(), PKG_ERR_ARGS);
    }
    if (a.on && TLIBCFileExist(a.marker.c_str()) == 1) {
        disableAfterStartFailure(a.type, rec, a.lang, a.user);
    }
    return false;
}

// After a start: the desktop link and the application privileges; after a stop: the link,
// the marker and the resources go.
void finishAction(Action &a) {
    const PackageInfo &rec = a.rec;
    if (!a.on) {
        a.pm.removePkgResources(a.type, rec);
        return;
    }
    if (!rec.lmxuidir.empty() && TLIBCFileExist(a.link.c_str()) != 1) {
        const std::string target = PMSJoinPath(PMSRegistryTargetLink(a.name), rec.lmxuidir);
        if (Service::linkDesktop(target, a.link) == -1) {
            PKG_LOG("%s:%d Failed to link %s to %s", target.c_str(), a.link.c_str());
            a.pm.setResult(PKG_ERR_FAILED);
        }
    }
    PMSSetAppPrivilege(a.user, rec.lmxappname, a.lang);
}

// What the script left in the message file goes to the administrators.
void notifyNews(const Action &a) {
    if (a.msg != MSG_TYPE_NOTIFY || a.logFile.empty()) {
        return;
    }
    const std::string text = PMSReadPackageLog(a.logFile);
    if (!text.empty() && text != a.earlier) {
        Service::notifyAdministrators({a.rec.displayname + ": " + text});
    }
}

}  // namespace

bool PackageManager::serviceControlAction(PKG_INSTALLATION_TYPE type, const std::string &name,
                                          bool on, const char *lang, const char *user,
                                          MSG_TYPE msg) try {
    const auto body = [&]() -> bool {
        if (!PMSCheckNameOrNotInstalled(this, name)) return false;
        Action a(*this, type, name, on, lang, user, msg);
        setResult(on ? PKG_ERR_START_FAILED : PKG_ERR_STOP_FAILED);
        dropStaleTask(name);
        findScript(a);
        writeEntry("%s %s: begin to %s version %s", parseInstallTypeToStr(type),
                   a.rec.package.c_str(), a.verb, a.rec.version.c_str());

        bool result = false;
        // End steps: the package log's outcome line, the service status and the script's
        // environment, however the action ended.
        Util::ScopeGuard end([&] {
            writeEntry("%s %s: %s version %s %s, result %d", parseInstallTypeToStr(type),
                       a.rec.package.c_str(), a.verb, a.rec.version.c_str(),
                       result ? "successfully" : "failed", static_cast<int>(getResult()));
            PMSCheckServiesStatus(a.rec, nullptr, type, on ? 1 : 0);
            CleanAllEnv();
        });

        if (!checkStart(a) || !haveScript(a)) return false;
        TAVOUtils::ProcessRunner runner(a.script.c_str(), "start-stop-status", a.verb);
        prepareScript(a, runner);
        if (!prepareMarker(a) || !runScript(a, runner)) return false;
        finishAction(a);
        notifyNews(a);
        getPackageInfoData() = a.rec;
        if (on && TLIBCIsPocketBox() != 0) {
            swapOnInBackground();
        }
        setResult(PKG_ERR_NONE);
        result = true;
        return true;
    };
    return Op::Answer(*this, body(), "start or stop");
} catch (...) {
    return PKG_ESCAPED_FOR(*this, false);
}

void PackageManager::removePkgResources(PKG_INSTALLATION_TYPE type, const PackageInfo &info) try {
    if (type != PKG_NONE) {
        if (!info.lmxuidir.empty()) {
            unlink(desktopLink(info.package).c_str());
        }
        unlink(enabledPath(info.package).c_str());
    }
    if (!Resource::Release(Resource::TIMING_START_STOP, info, nullptr, std::string())) {
        PKG_LOG("%s:%d Failed to release resource after stop %s [0x%04X %s:%d]",
                info.package.c_str(), PKG_ERR_ARGS);
    }
} catch (...) {
    PKG_ESCAPED_VOID();
}

}  // namespace TAVOPackageTool
