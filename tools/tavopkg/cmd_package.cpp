// install, uninstall and check: putting a package file on the system and
// taking a package off it.

#include <stdlib.h>
#include <tavoplatform/process_runner.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "tavopkg/info_file.h"
#include "tavopkg/install_checks.h"
#include "tavopkg/install_progress.h"
#include "tavopkg/json_util.h"
#include "tavopkg/package_manager.h"
#include "tavopkg/registry_paths.h"
#include "tavopkg/script_env.h"
#include "tools/tavopkg/cli.h"

namespace tavocli {

// Carries out install, uninstall and check by joining the package library to the command line.
// Install and check first have the file judged into a verdict, whose findings are printed and
// whose refusal, if there is one, decides what follows. With --dry-run the two changing commands
// only list the steps they would take, under a read-only scope. A real run sets up cancelling
// before it calls PackageManager, then shows the scripts' message and turns the manager's result
// into text or JSON. A cancel is looked at again after that call, because it changes the exit code
// even when the work was finished.
bool ReadWizard(const Args &args, Json::Value &out, std::string &error) {
    if (!args.has("--wizard")) return true;
    std::string text = args.get("--wizard");
    // An @ in front names a file: "@answers.json" reads answers.json, while any other text is
    // taken as the JSON itself.
    if (!text.empty() && text[0] == '@') {
        std::ifstream in(text.substr(1));
        if (!in) {
            error = "cannot read the wizard answers file " + text.substr(1);
            return false;
        }
        std::stringstream ss;
        ss << in.rdbuf();
        text = ss.str();
    }
    // Valid JSON is not enough: a list such as [1] is refused too, because the answers are looked
    // up by key.
    if (!TAVOPackageTool::fromString(out, text) || !out.isObject()) {
        error = "the wizard answers must be a JSON object, such as '{\"KEY\": \"value\"}'";
        return false;
    }
    return true;
}

const Command &CommandNamed(const char *name) {
    for (const Command &c : Commands())
        if (std::string(name) == c.name) return c;
    // A name that is not in the table gives the first command, so the caller always has a usage
    // text to show. This needs a table that is not empty.
    return Commands().front();
}

namespace {

// Shows the step under way and the progress a package's install scripts report.
class ScriptProgressWatcher : public Watcher {
  public:
    ScriptProgressWatcher(const std::string &name, bool enabled) {
        // Without a terminal, or without a package name to ask about, no thread is started and
        // onStep merely stores values that nobody draws.
        if (!enabled || name.empty()) return;
        // The name is copied into the thread, as the caller's string may go first. The object
        // itself is shared through this, so it must outlive the thread; the members are already
        // built when the constructor's body runs.
        start([this, name] {
            Progress bar("  " + name, true);
            bool shown = false;
            std::string step;
            while (!stopping()) {
                // A negative value means that no script has reported progress, and the install's
                // own fraction is drawn instead.
                const double p = TAVOPackageTool::PMSGetProgress(name);
                {
                    // The lock is held just for the copy, so the installing thread does not wait
                    // in onStep while the bar is drawn.
                    std::lock_guard<std::mutex> g(mutex_);
                    step = step_;
                }
                if (p >= 0) {
                    // Scripts may report a fraction or a percentage: 0.45 is used as it is and 45
                    // becomes 0.45. Exactly 1 counts as a fraction, so it means finished and not
                    // one percent.
                    bar.update(p > 1 ? p / 100.0 : p, step);
                    shown = true;
                } else if (!step.empty()) {
                    // Before the first step there is nothing to name, so no bar is drawn until a
                    // step or a script's progress is known.
                    bar.update(fraction_.load(), step);
                    shown = true;
                }
                // Five looks a second; this is also about the longest the loop takes to notice
                // that it should stop.
                usleep(200 * 1000);
            }
            // A quick install may end before a bar was drawn, and then no closing word is printed
            // either.
            if (shown) bar.done(succeeded() ? "done" : "failed");
        });
    }
    // The progress callback of the install: runs in the installing thread.
    void onStep(const TAVOPackageTool::InstallProgress &p) {
        std::lock_guard<std::mutex> g(mutex_);
        step_ = p.step;
        fraction_.store(p.fraction);
    }
    // The thread uses this object: end it before the object goes.
    ~ScriptProgressWatcher() { stop(); }

  private:
    // Guards step_, which the installing thread writes and the drawing thread reads. fraction_ is
    // atomic and can be read without it, so step and fraction may for a moment belong to different
    // steps.
    std::mutex mutex_;
    std::string step_;
    std::atomic<double> fraction_{0};
};

// Fixed text that the dry run prints and puts in its JSON. It is not built from the verdict, so a
// check that is added or dropped has to be changed here by hand.
const char kCheckNames[] =
    "the archive and its members, INFO, the payload, the scripts, the checksum, the signature, "
    "firmware version and limits, admin port, conflicts, system services, version order, "
    "architecture and model, dependencies, dependency cycle, space";

void PrintSteps(const std::vector<std::string> &steps) {
    printf("Steps:\n");
    int n = 0;
    for (const auto &s : steps) printf("  %d. %s\n", ++n, s.c_str());
}

Json::Value StepsJson(const std::vector<std::string> &steps) {
    // Made an array from the start, so that an empty list comes out as [] and not as null.
    Json::Value out(Json::arrayValue);
    for (const auto &s : steps) out.append(s);
    return out;
}

// Here bit is one of the PKG_SCRIPT_ flags; the record's mask has it set when the package brings
// that script.
bool HasScript(const PackageInfo &info, int bit) { return (info.scriptMask & bit) != 0; }

// Plans from the verdict and the installed record, without calling the install. The list of steps
// is kept by hand, so a change to the order in which the library works must be repeated here or
// the plan misleads.
int DryRunInstall(const Args &args, const std::string &file) {
    // The scope needs a name although nothing uses it: a temporary would end at this line, while
    // this one covers every read down to the return.
    const TAVOPackageTool::ReadOnlyListingScope changesNothing;
    const bool json = args.json();
    const TAVOPackageTool::PackageVerdict verdict = JudgePackageFile(file, args);
    const TAVOPackageTool::VerdictFinding *broken = FileRefusal(verdict);
    // Only a refusal that --force cannot lift ends the run here. A forcible one goes on, so that
    // the plan is still shown beside it.
    if (broken && !broken->forcible)
        return ReportVerdict("install " + file, file, verdict, *broken, "", json);
    // Without a readable INFO there is no name or version to plan with, so this has to come before
    // verdict.info is used.
    if (!verdict.recordRead)
        return ReportError("not a package file (its INFO cannot be read): " + file, json,
                           TAVOPackageTool::PKG_ERR_BROKEN);
    // The false asks what stands in the way without --force; further down the same question is
    // asked with true.
    const TAVOPackageTool::VerdictFinding *refusal =
        TAVOPackageTool::PMSVerdictRefusal(verdict, false);
    PrintFindings(verdict, file, refusal);
    const PackageInfo &offered = verdict.info;
    const std::string name = offered.package;
    PackageInfo before;
    // Every mode other than "install" is laid out as an upgrade, with the old package's removal
    // among the steps.
    const bool upgrade = verdict.mode != "install";
    if (upgrade) PackageManager::getInstallPackageInfo(name, before);
    // The installed record may give no version; the verdict's figure then fills the gap in the
    // steps and in the output.
    if (before.version.empty()) before.version = verdict.installedVersion;
    std::string volume = verdict.volume;
    // The verdict's volume comes first. Failing that, an upgrade stays on the volume where the
    // package is, and a new package takes the default volume or else --volume.
    if (volume.empty() && upgrade) {
        TAVOPackageTool::PMSGetPackageVol(name, volume);
    } else if (volume.empty()) {
        // As the install entry: the default volume, else the one asked for.
        if (!TAVOPackageTool::PMSGetPackageDefVol(volume) || volume.empty())
            volume = args.get("--volume");
    }
    // With no volume known the path is built on the word VOLUME, so the step can still be read.
    const std::string target =
        TAVOPackageTool::PMSVolumePackageDir(volume.empty() ? std::string("VOLUME") : volume, name);
    // Any start value but 0 would do, since the steps below ask only whether the status is 0, a
    // running package.
    int status = 255;
    if (upgrade) {
        PackageManager probe;
        status = probe.getPkgStatus(name);
    }
    using namespace TAVOPackageTool;
    std::vector<std::string> steps;
    steps.push_back("extract INFO, conf and scripts; check the architecture and the limits");
    steps.push_back("unpack package.tgz");
    // Two packages take part: preupgrade comes from the offered one, while preuninst and
    // postuninst come from the one installed. Mixing up offered and before would list scripts that
    // do not run.
    if (upgrade) {
        if (status == 0) steps.push_back("stop " + name + " and the running packages that need it");
        if (HasScript(offered, PKG_SCRIPT_PREUPGRADE)) steps.push_back("run preupgrade");
        if (HasScript(before, PKG_SCRIPT_PREUNINST))
            steps.push_back("run preuninst of " + before.version);
        steps.push_back("remove the payload of " + before.version);
        if (HasScript(before, PKG_SCRIPT_POSTUNINST))
            steps.push_back("run postuninst of " + before.version);
    }
    if (HasScript(offered, PKG_SCRIPT_PREINST)) steps.push_back("run preinst");
    steps.push_back("acquire the package's resources");
    steps.push_back("move the payload to " + target);
    steps.push_back("register it in " + PMSRegistryDir(name));
    if (HasScript(offered, PKG_SCRIPT_POSTINST)) steps.push_back("run postinst");
    if (upgrade && HasScript(offered, PKG_SCRIPT_POSTUPGRADE)) steps.push_back("run postupgrade");
    steps.push_back("restart the system services it names");
    // An upgrade starts the package again only if it was running, a new install only with --start;
    // a package that is not startable gets the step in both cases. A stopped, startable package
    // that is upgraded without more thus has no start step.
    if (upgrade ? (status == 0 || !offered.startable) : (args.has("--start") || !offered.startable))
        steps.push_back(upgrade ? "start it again" : "start it");

    Json::Value failure;
    const bool force = args.has("--force");
    const bool passes = refusal == nullptr;
    if (refusal) failure = VerdictFailure(verdict, *refusal);
    // With --force the run goes ahead only if no refusal is left once the forcible ones are set
    // aside. One forcible finding with --force gives checks_passed false and would_run true.
    const bool wouldRun = passes || (force && !TAVOPackageTool::PMSVerdictRefusal(verdict, true));
    if (json) {
        Json::Value out;
        out["dry_run"] = true;
        out["name"] = name;
        out["version"] = offered.version;
        out["mode"] = upgrade ? "upgrade" : "install";
        out["previous_version"] = upgrade ? before.version : "";
        out["volume"] = volume;
        out["checks"] = kCheckNames;
        out["checks_passed"] = passes;
        // The refusal is reported even when --force gets past it, so "error" and a true
        // "would_run" can stand together.
        if (!passes) out["error"] = ErrorObject("install " + file, failure);
        out["would_run"] = wouldRun;
        out["steps"] = StepsJson(steps);
        PrintJson(out);
        return wouldRun ? kExitOk : kExitFailed;
    }
    printf("Dry run: nothing is changed.\n");
    if (upgrade)
        printf("Would upgrade %s %s -> %s on %s\n", name.c_str(), before.version.c_str(),
               offered.version.c_str(), volume.empty() ? "(unknown volume)" : volume.c_str());
    else
        printf("Would install %s %s on %s\n", name.c_str(), offered.version.c_str(),
               volume.empty() ? "(the volume the install finds)" : volume.c_str());
    printf("Checks: %s\n", kCheckNames);
    if (passes) {
        printf("  all passed\n");
    } else {
        // This branch is reached only with a refusal, so failure is filled and refusal is not
        // null. The ending says nothing of --force when it would not help.
        printf("  refused: %s (%s, %d)%s\n", failure["message"].asString().c_str(),
               failure["name"].asString().c_str(), failure["code"].asInt(),
               !refusal->forcible ? ""
               : force            ? "; --force installs it all the same"
                                  : "; --force would install it all the same");
    }
    PrintSteps(steps);
    return wouldRun ? kExitOk : kExitFailed;
}

// Builds its plan from the installed record, as there is no package file to judge. Like the plan
// for an install, its steps are kept by hand.
int DryRunUninstall(const Args &args, const std::string &name) {
    const TAVOPackageTool::ReadOnlyListingScope changesNothing;
    const bool json = args.json();
    PackageInfo info;
    if (!PackageManager::getInstallPackageInfo(name, info)) {
        Json::Value f = CodeFailure(TAVOPackageTool::PKG_ERR_NOT_INSTALLED);
        return ReportFailure("uninstall " + name, f, json);
    }
    std::vector<std::string> names;
    // True is taken to mean that no installed package needs this one, in spite of how the call
    // reads; otherwise names holds those that do.
    const bool free = PackageManager::arePackagesDepended(name, LangOrNull(args), names);
    std::string dependants;
    for (const auto &n : names) dependants += (dependants.empty() ? "" : ", ") + n;
    // Dependants are the one obstacle weighed here, and --force overrides them.
    const bool wouldRun = free || args.has("--force");
    PackageManager probe;
    const int status = probe.getPkgStatus(name);
    using namespace TAVOPackageTool;
    std::vector<std::string> steps;
    if (status == 0) steps.push_back("stop " + name + " and the running packages that need it");
    // The order tells what each script can still see: preuninst runs while the files are there,
    // postuninst after they are gone but before the registry folder is removed.
    if (HasScript(info, PKG_SCRIPT_PREUNINST)) steps.push_back("run preuninst");
    steps.push_back("release the package's resources");
    steps.push_back("remove " + PMSGetPackageTarget(name));
    if (HasScript(info, PKG_SCRIPT_POSTUNINST)) steps.push_back("run postuninst");
    steps.push_back("remove " + PMSRegistryDir(name));
    if (json) {
        Json::Value out;
        out["dry_run"] = true;
        out["name"] = name;
        out["version"] = info.version;
        out["would_run"] = wouldRun;
        if (!free) {
            Json::Value f = CodeFailure(PKG_ERR_DEPENDED);
            f["params"]["deppkg"] = dependants;
            out["error"] = ErrorObject("uninstall " + name, f);
        }
        out["steps"] = StepsJson(steps);
        PrintJson(out);
        return wouldRun ? kExitOk : kExitFailed;
    }
    printf("Dry run: nothing is changed.\nWould uninstall %s %s\n", name.c_str(),
           info.version.c_str());
    if (!free)
        printf("  refused: installed packages depend on it: %s%s\n", dependants.c_str(),
               args.has("--force") ? "; --force removes it all the same" : "");
    PrintSteps(steps);
    return wouldRun ? kExitOk : kExitFailed;
}

}  // namespace

int CmdInstall(const Args &args) {
    const bool json = args.json();
    const std::string file = args.positional[0];
    if (!IsRegularFile(file))
        return ReportError("no such package file: " + file, json, TAVOPackageTool::PKG_ERR_BROKEN);
    Json::Value wizard;
    std::string problem;
    // Read before the dry run branches off, so wrong answers are refused there as well, and before
    // anything is changed.
    if (!ReadWizard(args, wizard, problem)) return UsageError(CommandNamed("install"), problem);
    if (args.has("--dry-run")) return DryRunInstall(args, file);
    // Set up before the file is judged, so that a cancel during the checks is seen by the test
    // ahead of the install.
    CatchCancel(false);
    const std::string what = "install " + file;
    // What the library's install refuses, it refuses itself (and logs); what only the tool's
    // checks refuse, --force lets through. The payload is read once, by the install as it
    // unpacks it: its checks, checksum and warnings come from there.
    const TAVOPackageTool::PackageVerdict verdict = JudgePackageFile(file, args, false, true);
    const TAVOPackageTool::VerdictFinding *refusal =
        TAVOPackageTool::PMSVerdictRefusal(verdict, false);
    if (refusal && refusal->forcible && !args.has("--force")) {
        PrintFindings(verdict, file, refusal);
        Json::Value failure = VerdictFailure(verdict, *refusal);
        // The outcome is marked "check", which sets a refusal here apart from a failure inside one
        // of the install's steps.
        AddOutcome(failure, verdict.info.package, "check");
        fprintf(stderr,
                "tavopkg: refused by the pre-install checks; nothing was installed (--force "
                "installs it all the same)\n");
        return ReportFailure(what, failure, json);
    }
    PrintFindings(verdict, file, nullptr);
    const PackageInfo &offered = verdict.info;
    PackageInfo before;
    // The old record must be read now, since after the install the same call gives the new one. A
    // file whose INFO gave no name is not looked up.
    const bool wasInstalled =
        !offered.package.empty() && PackageManager::getInstallPackageInfo(offered.package, before);
    if (!json && !offered.package.empty()) {
        if (wasInstalled)
            printf("Upgrading %s %s -> %s\n", offered.package.c_str(), before.version.c_str(),
                   offered.version.c_str());
        else
            printf("Installing %s %s\n", offered.package.c_str(), offered.version.c_str());
    }

    // The last moment at which a cancel needs nothing undone; from here on it is up to the library
    // how far the install goes.
    if (Cancelled()) {
        fprintf(stderr, "tavopkg: cancelled before the install began; nothing was changed\n");
        return kExitCancelled;
    }
    TAVOPackageTool::InstallOptions opt;
    opt.volume = args.get("--volume");
    opt.start = args.has("--start");
    // Set only when the option was given, so that opt.wizard otherwise keeps its default.
    if (args.has("--wizard")) opt.wizard = wizard;
    opt.lang = args.get("--lang");
    opt.user = args.get("--user");
    opt.stopDependants = true;
    // --force also switches off the payload checksum, so a package with a stale one can go in.
    opt.checksum = !args.has("--force");
    // The ids already printed. The callback holds this set by reference, so it has to live until
    // the install returns.
    std::set<std::string> told;
    opt.payloadFinding = [&](const TAVOPackageTool::VerdictFinding &f) {
        // A repair may unpack the payload twice.
        if (told.insert(f.id).second) PrintFinding(f, file);
    };
    AnnounceLockWait(180);
    PackageManager mgr;
    bool ok;
    {
        // The inner block ends the drawing thread before anything else is printed, so bar and
        // messages do not mix. opt.progress still refers to watch afterwards, so opt must not be
        // used for another install.
        ScriptProgressWatcher watch(offered.package, !json && StdoutIsTerminal());
        opt.progress = [&watch](const TAVOPackageTool::InstallProgress &p) { watch.onStep(p); };
        ok = mgr.install(file, opt);
        // Stopping with the outcome lets the bar close with "done" or "failed"; the destructor
        // alone would not know which.
        watch.stop(ok);
    }
    ShowScriptMessage(mgr, json);
    // Code and step are tested together, because the same code from another step is an ordinary
    // failure and is handled below.
    if (!ok && mgr.getResult() == TAVOPackageTool::PKG_ERR_CODESIGN_5 &&
        mgr.getLastStep() == "payload") {
        // The stale checksum: refused as the checks before the install refuse it.
        Json::Value failure = ManagerFailure(mgr);
        failure["finding"] = "checksum-stale";
        AddOutcome(failure, offered.package, "check");
        fprintf(stderr,
                "tavopkg: refused by the pre-install checks; nothing was installed (--force "
                "installs it all the same)\n");
        return ReportFailure(what, failure, json);
    }
    if (!ok) {
        Json::Value failure = ManagerFailure(mgr);
        AddOutcome(failure, offered.package, mgr.getLastStep());
        ReportFailure(what, failure, json);
        // The step under way was let finish, and what the install had done was undone: the
        // state above is what it left.
        if (Cancelled())
            fprintf(stderr, "tavopkg: cancelled before step %s; what the %s had done was undone\n",
                    mgr.getLastStep().c_str(), wasInstalled ? "upgrade" : "install");
        // A cancel wins over the failure code, since the failure is then how the cancelled install
        // ended.
        return Cancelled() ? kExitCancelled : kExitFailed;
    }
    // Past its point of no return (the package registered) an install is finished, so that the
    // package is whole.
    if (Cancelled())
        fprintf(stderr,
                "tavopkg: cancelled once the package was registered; the %s was let finish so that "
                "it is whole\n",
                wasInstalled ? "upgrade" : "install");

    // A repair that could not put back all the files of the broken installation says where
    // they are.
    const std::string kept = mgr.getMapParam("kept");
    // With --json this note is left out here, and the folder is given as "kept" in the result.
    if (!kept.empty() && !json)
        fprintf(stderr,
                "tavopkg: the files of the broken installation that the new one replaces are "
                "kept in %s\n",
                kept.c_str());
    // Read again after the install, so the version shown is the one registered and not the one the
    // file promised.
    PackageInfo now;
    PackageManager::getInstallPackageInfo(offered.package, now);
    std::string volume;
    TAVOPackageTool::PMSGetPackageVol(offered.package, volume);
    // The status is asked of a second manager, which leaves the result and parameters in mgr as
    // the install set them; they are still needed below.
    PackageManager status;
    const int st = status.getPkgStatus(offered.package);
    // The install itself succeeded; a start that failed fails the command, saying why.
    const Json::Value startFailed = mgr.getJsonParam("start_failed");
    // A start fails in two ways: the library says so in start_failed, or --start was given and the
    // status is not 0. Without --start a stopped package is no failure.
    const bool startOk = !startFailed.isObject() && !(args.has("--start") && st != 0);
    if (!startOk) {
        const std::string why =
            startFailed.isObject() ? startFailed["reason"].asString() : "it is " + StatusWord(st);
        // Goes to standard error in both modes, so the JSON on standard output stays whole.
        fprintf(stderr, "tavopkg: %s %s %s; start failed: %s (see tavopkg log %s)\n",
                offered.package.c_str(), now.version.c_str(),
                wasInstalled ? "upgraded" : "installed", why.c_str(), offered.package.c_str());
        if (startFailed.isObject() && startFailed["run"].isObject())
            for (const auto &l : startFailed["run"]["last_lines"])
                fprintf(stderr, "    | %s\n", l.asString().c_str());
    }
    if (json) {
        Json::Value out;
        out["ok"] = true;
        out["mode"] = wasInstalled ? "upgrade" : "install";
        out["name"] = offered.package;
        out["version"] = now.version;
        out["previous_version"] = wasInstalled ? before.version : "";
        out["volume"] = volume;
        out["status"] = st;
        out["status_text"] = StatusWord(st);
        if (!kept.empty()) out["kept"] = kept;
        if (!startOk) {
            // The fields above stay, as the package is installed; only "ok" turns false and an
            // error marked "start" is added. The library's reason, if it gave one, replaces the
            // manager's message.
            out["ok"] = false;
            Json::Value failure = ManagerFailure(mgr);
            AddOutcome(failure, offered.package, "start");
            if (startFailed.isObject()) failure["message"] = startFailed["reason"];
            out["error"] = ErrorObject(what, failure);
        }
        PrintJson(out);
    } else {
        printf("%s %s %s on %s; it is %s.\n", wasInstalled ? "Upgraded" : "Installed",
               offered.package.c_str(), now.version.c_str(),
               volume.empty() ? "(unknown volume)" : volume.c_str(), StatusWord(st).c_str());
    }
    // A cancel that came too late still gives its own exit code, even though the package is
    // installed and was reported so.
    if (Cancelled()) return kExitCancelled;
    return startOk ? kExitOk : kExitFailed;
}

int CmdUninstall(const Args &args) {
    const bool json = args.json();
    const std::string name = args.positional[0];
    Json::Value wizard;
    std::string problem;
    if (!ReadWizard(args, wizard, problem)) return UsageError(CommandNamed("uninstall"), problem);
    if (args.has("--dry-run")) return DryRunUninstall(args, name);
    PackageManager mgr;
    if (!mgr.init()) return ReportFailure("uninstall " + name, ManagerFailure(mgr), json);
    PackageInfo info;
    // A record that cannot be read does not end the run by itself. It ends only if the registry
    // folder is missing too and no operation on that name is under way, so a package with a
    // damaged record still reaches the uninstall.
    if (!mgr.getPackageInfo(name, info)) {
        // No error and no record together mean the package is not there, so a code is set for the
        // report; a real read error keeps its own.
        if (mgr.getResult() == TAVOPackageTool::PKG_ERR_NONE)
            mgr.setResult(TAVOPackageTool::PKG_ERR_NOT_INSTALLED);
        // An operation under way may have it aside for a while: the library waits and answers.
        if (access(TAVOPackageTool::PMSRegistryDir(name).c_str(), F_OK) != 0 &&
            !(TAVOPackageTool::PMSIsLegalPackageName(name) && OperationUnderWay(name)))
            return ReportFailure("uninstall " + name, ManagerFailure(mgr), json);
    }
    CatchCancel(false);
    AnnounceLockWait(180);
    const bool ok =
        mgr.uninstall(name, args.has("--wizard") ? &wizard : nullptr, LangOrNull(args),
                      TAVOPackageTool::PKG_UNINSTALL, args.has("--force"), args.cstr("--user"));
    ShowScriptMessage(mgr, json);
    if (!ok) {
        Json::Value failure = ManagerFailure(mgr);
        AddOutcome(failure, name, mgr.getLastStep());
        // The report is printed first and its code kept, so that the note on a cancel follows it
        // and can change what is returned.
        const int code = ReportFailure("uninstall " + name, failure, json);
        if (Cancelled())
            fprintf(stderr, "tavopkg: cancelled before step %s; the package stays installed\n",
                    mgr.getLastStep().c_str());
        return Cancelled() ? kExitCancelled : code;
    }
    // Once its preuninst has begun a package is on its way out: a cancel lets it go.
    if (Cancelled())
        fprintf(stderr,
                "tavopkg: cancelled once its removal had begun; the uninstall was let "
                "finish\n");
    // What failed past the point the uninstall goes on from (its postuninst) is said, not hidden.
    const std::string warning = mgr.getMapParam("warning");
    if (json) {
        Json::Value out;
        out["ok"] = true;
        out["name"] = name;
        // This version was read before the removal; the record it came from is gone by now.
        out["version"] = info.version;
        if (!warning.empty()) out["warning"] = warning;
        PrintJson(out);
    } else {
        printf("Uninstalled %s %s.\n", name.c_str(), info.version.c_str());
        if (!warning.empty())
            fprintf(stderr, "tavopkg: warning: uninstall %s: %s\n", name.c_str(), warning.c_str());
    }
    // The removal is complete here, yet a cancel still shows in the exit code.
    return Cancelled() ? kExitCancelled : kExitOk;
}

int CmdCheck(const Args &args) {
    const bool json = args.json();
    const std::string file = args.positional[0];
    if (!IsRegularFile(file)) return ReportError("no such package file: " + file, json);
    const TAVOPackageTool::PackageVerdict verdict = JudgePackageFile(file, args);
    // Judged as if without --force, so a forcible refusal also counts as "cannot be installed";
    // the "forcible" field tells a script that it could be overridden.
    const TAVOPackageTool::VerdictFinding *refusal =
        TAVOPackageTool::PMSVerdictRefusal(verdict, false);
    const bool ok = refusal == nullptr;
    const std::string displayName = verdict.info.displayname;
    // The refusal may be read only when ok is false, as it is null otherwise. An empty list stands
    // in for it, so that the code below needs no second case.
    const Json::Value messages = ok ? Json::Value(Json::arrayValue) : refusal->messages;
    PrintFindings(verdict, file, nullptr);
    if (json) {
        Json::Value out;
        out["ok"] = ok;
        out["file"] = file;
        out["displayname"] = displayName;
        // A refusal may carry no list of messages; the field is an array all the same, so a reader
        // can loop over it without a test.
        out["messages"] = messages.isArray() ? messages : Json::Value(Json::arrayValue);
        out["text"] = MessageText(messages);
        if (!ok) {
            out["code"] = refusal->code;
            out["name"] = ResultName(refusal->code);
            out["finding"] = refusal->id;
            out["cause"] = TAVOPackageTool::PMSVerdictText(*refusal);
            out["forcible"] = refusal->forcible;
        }
        out["mode"] = verdict.mode;
        out["findings"] = FindingsJson(verdict);
        PrintJson(out);
    } else if (ok) {
        printf("%s: %s can be installed.\n", file.c_str(),
               displayName.empty() ? "the package" : displayName.c_str());
    } else {
        printf("%s: %s cannot be installed: %s\n", file.c_str(),
               displayName.empty() ? "the package" : displayName.c_str(),
               TAVOPackageTool::PMSVerdictText(*refusal).c_str());
        // The stored messages are printed as they are, joined by spaces, beside the worded cause
        // on the line above.
        if (messages.isArray() && !messages.empty()) {
            std::string raw;
            for (const auto &m : messages) raw += (raw.empty() ? "" : " ") + m.asString();
            printf("  message: %s\n", raw.c_str());
        }
    }
    return ok ? kExitOk : kExitFailed;
}

}  // namespace tavocli
