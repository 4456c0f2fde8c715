// start, stop, restart and status of one installed package.

#include <cstdio>

#include "tavopkg/info_file.h"
#include "tavopkg/package_manager.h"
#include "tavopkg/recovery.h"
#include "tavopkg/registry_paths.h"
#include "tools/tavopkg/cli.h"

namespace tavocli {

namespace {

// The running packages that depend on name, in the order they stop (name excluded).
std::vector<std::string> RunningDependants(const std::string &name) {
    PackageManager mgr;
    std::vector<std::string> order;
    // The result of this call is not examined. If it adds no names, the list stays empty and the
    // caller treats name as having no dependants. The order can hold name itself, so the loop
    // below drops it.
    mgr.getDependencyOrder(name.c_str(), order, false);
    std::vector<std::string> out;
    for (const auto &n : order)
        if (n != name) out.push_back(n);
    return out;
}

// Puts sep before a name only once text holds something, so {"a", "b"} becomes "a, b", a single
// name stands bare and an empty list gives an empty string.
std::string Join(const std::vector<std::string> &names, const char *sep = ", ") {
    std::string text;
    for (const auto &n : names) text += (text.empty() ? "" : sep) + n;
    return text;
}

// Fails early, with the registry's own answer, for a name that is not installed.
bool RequireInstalled(PackageManager &mgr, const std::string &name) {
    // The record itself is of no use here; only whether it can be had counts. On false the callers
    // hand mgr to ManagerFailure, so the cause has to be left in mgr before returning.
    PackageInfo info;
    if (mgr.getPackageInfo(name, info)) return true;
    // An upgrade under way (or cut short) has the package aside for a while: the library waits
    // for it, recovers it, and answers then.
    if (TAVOPackageTool::PMSIsLegalPackageName(name) && OperationUnderWay(name)) return true;
    // A result that mgr already holds is more exact than a plain "not installed" and is kept. Only
    // when the lookup failed without setting one is the code filled in, since the callers would
    // otherwise report a failure that carries no error.
    if (mgr.getResult() == TAVOPackageTool::PKG_ERR_NONE)
        mgr.setResult(TAVOPackageTool::PKG_ERR_NOT_INSTALLED);
    return false;
}

// Reports the package's status after a start, stop or restart.
int ReportControlled(const char *done, const std::string &name, bool json,
                     const Json::Value *stoppedDependants) {
    // The status is asked for after the operation, so the answer tells what the package is now and
    // not what was requested. It does not change the exit code: a package that stopped again right
    // after its start is still reported with kExitOk and its real status word.
    PackageManager probe;
    const int st = probe.getPkgStatus(name);
    if (json) {
        Json::Value out;
        out["ok"] = true;
        out["name"] = name;
        out["status"] = st;
        out["status_text"] = StatusWord(st);
        // Null and empty differ here. Restart and configure pass null and the member is absent,
        // while start and stop pass an array, which is empty for a start and for a stop without
        // dependants.
        if (stoppedDependants) out["stopped_dependants"] = *stoppedDependants;
        PrintJson(out);
    } else {
        printf("%s %s; it is %s.\n", done, name.c_str(), StatusWord(st).c_str());
    }
    return kExitOk;
}

// The shared body of start and stop. The checks, the announcement, the operation and the report
// are the same for both; on chooses the operation and the wording. A start insists on an installed
// package, while a stop skips that check when the INFO is broken.
int Control(const Args &args, bool on) {
    const bool json = args.json();
    const std::string name = args.positional[0];
    const std::string what = std::string(on ? "start " : "stop ") + name;
    PackageManager mgr;
    // A package whose INFO no longer loads can still be stopped.
    if (!mgr.init() || (!(!on && HasBrokenInfo(name)) && !RequireInstalled(mgr, name)))
        return ReportFailure(what, ManagerFailure(mgr), json);
    // Gathered before the stop because both the message printed ahead of it and the JSON printed
    // after it use this list. A start stops nothing, so it gets an empty one.
    const std::vector<std::string> dependants =
        on ? std::vector<std::string>() : RunningDependants(name);
    CatchCancel(false);
    AnnounceLockWait(180);
    if (!json && !dependants.empty())
        printf("Stopping first the packages that depend on %s: %s\n", name.c_str(),
               Join(dependants).c_str());
    const bool ok =
        mgr.serviceControl(on ? TAVOPackageTool::PKG_START : TAVOPackageTool::PKG_STOP, name, on,
                           LangOrNull(args), args.cstr("--user"), nullptr, true);
    // Comes before the test of ok, so that what a script had to say is shown for a failed
    // operation too.
    ShowScriptMessage(mgr, json);
    if (!ok) {
        Json::Value failure = ManagerFailure(mgr);
        AddOutcome(failure, name, on ? "start" : "stop");
        return ReportFailure(what, failure, json);
    }
    Json::Value deps(Json::arrayValue);
    for (const auto &d : dependants) deps.append(d);
    return ReportControlled(on ? "Started" : "Stopped", name, json, &deps);
}

}  // namespace

int CmdStart(const Args &args) { return Control(args, true); }
int CmdStop(const Args &args) { return Control(args, false); }

// Unlike a stop, a restart makes no exception for a broken INFO: the package must pass
// RequireInstalled. Nor does it collect dependants, hence the null in its report.
int CmdRestart(const Args &args) {
    const bool json = args.json();
    const std::string name = args.positional[0];
    PackageManager mgr;
    if (!mgr.init() || !RequireInstalled(mgr, name))
        return ReportFailure("restart " + name, ManagerFailure(mgr), json);
    CatchCancel(false);
    AnnounceLockWait(180);
    if (!mgr.serviceControlRestart(name)) {
        Json::Value failure = ManagerFailure(mgr);
        AddOutcome(failure, name, "restart");
        return ReportFailure("restart " + name, failure, json);
    }
    return ReportControlled("Restarted", name, json, nullptr);
}

// Does not check first that the package is installed; PMSFinishConfiguration decides, and its
// failure is read from mgr. The step named in the outcome is the last one mgr reached, as a
// configuration has several places to fail, where start and stop name themselves.
int CmdConfigure(const Args &args) {
    const bool json = args.json();
    const std::string name = args.positional[0];
    const std::string what = "configure " + name;
    PackageManager mgr;
    if (!mgr.init()) return ReportFailure(what, ManagerFailure(mgr), json);
    CatchCancel(false);
    AnnounceLockWait(180);
    if (!TAVOPackageTool::PMSFinishConfiguration(mgr, name)) {
        Json::Value failure = ManagerFailure(mgr);
        AddOutcome(failure, name, mgr.getLastStep());
        return ReportFailure(what, failure, json);
    }
    return ReportControlled("Configured", name, json, nullptr);
}

// What keeps the package from running as it should, for status and list: a failed
// configuration, an INFO that no longer loads.
std::string UnconfiguredText(const std::string &name) {
    // An empty text means there is no record of a failed configuration, and CmdStatus tests for
    // just that. With the step "postinst" and the reason "exit 1" the text begins "not configured:
    // its postinst failed (exit 1)".
    Json::Value record;
    if (!TAVOPackageTool::PMSGetConfigurationFailure(name, record)) return std::string();
    return "not configured: its " + record["step"].asString() + " failed (" +
           record["reason"].asString() + "); run \"tavopkg configure " + name +
           "\" or install it again";
}

int CmdStatus(const Args &args) {
    const bool json = args.json();
    const std::string name = args.positional[0];
    PackageManager mgr;
    // The code decides everything below: 0 is running, 1 to 4 count as stopped, 255 is not
    // installed, and any other value is a state that has an error to explain.
    const int st = mgr.getPkgStatus(name);
    PackageInfo info;
    // The result is left aside on purpose of the output: for a package that is not installed info
    // stays blank, and the JSON then has an empty version.
    PackageManager::getInstallPackageInfo(name, info);
    // The name is checked first, and && stops there, so no registry path is built from a name that
    // is not a legal package name.
    const bool enabled =
        TAVOPackageTool::PMSIsLegalPackageName(name) &&
        TAVOPackageTool::PMSCheckEnabledFile(TAVOPackageTool::PMSRegistryDir(name).c_str());
    const std::string pending = PendingText(name);
    const bool brokenInfo = HasBrokenInfo(name);
    const std::string unconfigured = UnconfiguredText(name);
    if (json) {
        Json::Value out;
        out["name"] = name;
        if (!pending.empty()) out["recovery_pending"] = pending;
        if (brokenInfo) out["problem"] = BrokenInfoText();
        // Written after the broken INFO on the same key, so a failed configuration replaces that
        // text when both hold. The plain output prints two Problem lines instead.
        if (!unconfigured.empty()) {
            out["problem"] = unconfigured;
            out["configured"] = false;
        }
        out["version"] = info.version;
        out["status"] = st;
        out["status_text"] = StatusWord(st);
        out["running"] = st == 0;
        out["enabled"] = enabled;
        out["installed"] = st != 255;
        // Left out for 0 to 4, which are ordinary states. A status of 255 gets an error here as
        // well, next to "installed": false.
        if (st != 0 && !(st >= 1 && st <= 4)) out["error"] = StatusFailure(name, st);
        PrintJson(out);
    } else if (st == 255 && pending.empty()) {
        fprintf(stderr, "tavopkg: %s is not installed\n", name.c_str());
    } else if (st == 255) {
        PrintFields({{"Package", name}, {"Status", "not installed"}, {"Recovery", pending}});
    } else {
        std::string volume;
        TAVOPackageTool::PMSGetPackageVol(name, volume);
        PrintFields({{"Package", name},
                     {"Version", info.version},
                     {"Status", StatusWord(st)},
                     {"Enabled", enabled ? "yes (starts at boot)" : "no"},
                     {"Volume", volume}});
        if (!pending.empty()) PrintFields({{"Recovery", pending}});
        if (brokenInfo) PrintFields({{"Problem", BrokenInfoText()}});
        if (!unconfigured.empty()) PrintFields({{"Problem", unconfigured}});
    }
    // 0 running, 3 stopped (as init scripts answer), 1 when it cannot be told.
    if (st == 0) return kExitOk;
    // What remains below this line, 255 included, exits with kExitFailed, so a script can tell a
    // stopped package from one that is absent or in trouble.
    if (st >= 1 && st <= 4) return kExitStopped;
    return kExitFailed;
}

}  // namespace tavocli
