// try, inside the sandbox: every step after the build, one after the other, each with the
// library's own calls, until one fails.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "tavopkg/info_file.h"
#include "tavopkg/json_util.h"
#include "tavopkg/package_manager.h"
#include "tavopkg/registry_paths.h"
#include "tools/tavopkg/try.h"

namespace tavocli {
namespace trying {

namespace {

// The run inside the sandbox: every step after the build.
class InnerRun {
  public:
    InnerRun(const Json::Value &state, bool json) : state_(state), json_(json), report_(json) {
        // The steps done before the sandbox started go in without being printed again, so the
        // final JSON lists them ahead of the ones added here.
        for (const Json::Value &s : state["steps"]) report_.addQuiet(StepFromJson(s));
        name_ = state["package"].asString();
        version_ = state["version"].asString();
        file_ = state["file"].asString();
        volume_ = state["volume"].asString();
        if (state.isMember("wizard")) {
            wizard_ = state["wizard"];
            // Kept apart from the value so that an empty set of answers still differs from none:
            // steps() passes a null pointer only when the state has no wizard member.
            haveWizard_ = true;
        }
    }

    // The bool from steps() only chooses the verdict and the exit code; the details are already in
    // report_ by then.
    int run() { return finish(steps()); }

    // Ends the try before its first step: its machine could not be made.
    int refuse(const std::string &why) {
        report_.add(
            Failed("sandbox", Timer(), "cannot give the package a machine of its own: " + why));
        // Going through finish gives a refused try the same JSON members or FAIL line as one that
        // failed in a step.
        return finish(false);
    }

  private:
    // Prints the ending and turns the result into the exit code. In text mode the steps were
    // printed as they came, so only the verdict is left; in JSON mode this is the one place where
    // the report is written.
    int finish(bool ok) {
        if (json_) {
            Json::Value o;
            o["ok"] = ok;
            o["name"] = name_;
            o["package"] = name_;  // the older name of the member
            o["version"] = version_;
            o["volume"] = volume_;
            o["steps"] = report_.json();
            Json::Value l(Json::arrayValue);
            for (const Change &c : left_) {
                Json::Value e;
                e["path"] = c.path;
                e["change"] = c.kind;
                l.append(e);
            }
            // Present even when empty. If a step failed before leftovers() ran, an empty list
            // means that nothing was compared, not that nothing was left.
            o["left_behind"] = l;
            Json::Value k(Json::arrayValue);
            for (const std::string &p : kept_) k.append(p);
            o["kept"] = k;
            const std::string failed = report_.failedStep();
            if (!failed.empty()) o["failed_step"] = failed;
            PrintJson(o);
        } else {
            printf("%s: %s %s %s\n", ok ? "PASS" : "FAIL", name_.c_str(), version_.c_str(),
                   ok ? "went through its whole life" : "failed (see the step above)");
        }
        return ok ? kExitOk : kExitFailed;
    }

    // The common end of the steps: records the step and says whether the try goes on. A skipped
    // step lets it go on, so callers can return the result directly.
    bool pass(const Step &s) {
        report_.add(s);
        return s.outcome != "failed";
    }

    // The package's real target folder, for finding its processes.
    std::string target() const { return RealPath(TAVOPackageTool::PMSGetPackageTarget(name_)); }

    bool install(const std::string &step, const std::string &file, const Json::Value *wizard,
                 const std::string &what) {
        Timer t;
        std::string failure, output;
        if (!Install(file, volume_, wizard, failure, output))
            return pass(Failed(step, t, "not installed: " + failure, output));
        PackageInfo info;
        // Read back from the installed package, so the message names the version that is in place
        // rather than the one the state announced.
        PackageManager::getInstallPackageInfo(name_, info);
        std::string vol;
        TAVOPackageTool::PMSGetPackageVol(name_, vol);
        // An empty volume_ means that no volume was given or found, and then there is nothing to
        // compare with.
        if (!volume_.empty() && vol != volume_)
            return pass(Failed(step, t, what + " put the package on " + vol + ", not on " + volume_,
                               output));
        // Taken straight after the install and before any start, so that it holds what the install
        // itself wrote and nothing of the running program. upgrade() relies on this to tell the
        // two apart.
        installedFiles_ = writtenIntoTarget(target(), file);
        return pass(Done(step, t, what + ": " + name_ + " " + info.version + " on " + vol));
    }

    bool control(const std::string &step, bool on) {
        Timer t;
        std::string failure, output;
        if (!Control(name_, on, failure, output))
            return pass(Failed(step, t, std::string(on ? "start" : "stop") + " failed: " + failure,
                               output));
        return pass(Done(step, t, on ? "started" : "stopped"));
    }

    bool expectRunning(const std::string &step) {
        Timer t;
        // Marked before the status call, so that a failure can show what was logged from then on.
        LogMark mark;
        const int st = Status(name_);
        // Status 0 is the one value that counts as running; another value fails the step and is
        // shown both as a word and as a number.
        if (st != 0)
            return pass(Failed(
                step, t,
                "the status is " + StatusWord(st) + " (" + std::to_string(st) + "), not running",
                mark.since()));
        return pass(Done(step, t, "status says running"));
    }

    // Checks the stop in three ways, each catching what the one before may miss: the library's
    // status, the control script's own answer, and processes that are still alive. The caller
    // passes the target it resolved before the stop.
    bool expectStopped(const std::string &step, const std::string &target) {
        Timer t;
        LogMark mark;
        const int st = Status(name_);
        if (st == 0)
            return pass(
                Failed(step, t, "the status still says running after the stop", mark.since()));
        std::string said;
        // Here exit 0 is the failure: a script that reports success for a stopped package fails
        // the step, even though Status() above did not say running.
        if (ScriptStatus(name_, said) == 0)
            return pass(Failed(step, t,
                               "its control script's status still says running (exit 0) after "
                               "the stop",
                               said));
        const std::vector<std::string> alive = Lingering(name_, target, 3);
        if (!alive.empty())
            return pass(Failed(step, t, "the stop left its process running: " + Join(alive, ", "),
                               mark.since()));
        return pass(Done(step, t, "status says " + StatusWord(st) + ", no process left"));
    }

    // Stops and starts the package around the system services it declares.
    bool services(uint32_t depends, uint32_t restarts) {
        // Both arguments are bit masks, and zero in both means there is nothing to exercise. The
        // skipped step still counts as passed.
        if (!depends && !restarts) return pass(Skipped("services", "declares no system service"));
        Timer t;
        LogMark mark;
        PackageManager mgr;
        std::vector<std::string> done;
        if (depends) {
            const std::vector<uint32_t> list = {depends};
            // The flag after the list chooses the direction: false stops the package, true starts
            // it again below. The stop has to come first, or the start would prove nothing.
            if (!mgr.serviceControlByService(list, false, false))
                return pass(Failed("services", t,
                                   "the stop around the system service failed: " + FailureText(mgr),
                                   Output(mgr, mark)));
            if (!mgr.serviceControlByService(list, true, false))
                return pass(Failed("services", t,
                                   "the start after the system service failed: " + FailureText(mgr),
                                   Output(mgr, mark)));
            Json::Value names;
            PackageManager::parseService(depends, names);
            for (const Json::Value &n : names) done.push_back(n.asString());
        }
        if (restarts) {
            if (!mgr.RestartServicesAction(restarts))
                return pass(Failed("services", t,
                                   "restarting its system services failed: " + FailureText(mgr),
                                   Output(mgr, mark)));
            // Restarted services are named by their mask in hexadecimal: bits 1 and 4 set together
            // give "restart mask 0x5". Eight digits and the end mark fit into b.
            done.push_back("restart mask 0x" + [&] {
                char b[16];
                snprintf(b, sizeof b, "%x", restarts);
                return std::string(b);
            }());
        }
        // Asked once, after both kinds of service change, so a package that did not survive either
        // of them fails here.
        const int st = Status(name_);
        if (st != 0)
            return pass(Failed(
                "services", t,
                "after the system services restarted it is " + StatusWord(st) + ", not running",
                mark.since()));
        return pass(Done("services", t, "still running after " + Join(done, ", ")));
    }

    // Upgrades from what is installed to file; the data files must survive.
    // The files and links in the target that the payload of installed did not bring: what
    // the package wrote there, relative to the target, with the inode of each.
    std::map<std::string, ino_t> writtenIntoTarget(const std::string &tgt,
                                                   const std::string &installed) const {
        std::map<std::string, ino_t> out;
        // Without a resolved target there is nothing to walk, and an empty prefix would spoil the
        // relative paths below.
        if (tgt.empty()) return out;
        const std::set<std::string> payload = PayloadMembers(installed);
        Snapshot s;
        Walk(tgt, s, 0);
        for (const auto &kv : s) {
            struct stat st;
            // Folders are not counted as data. lstat looks at a link itself and not at what it
            // points to; a file that vanished since the walk is left out.
            if (kv.second.compare(0, 4, "dir ") == 0 || lstat(kv.first.c_str(), &st) != 0) continue;
            // The extra 1 drops the slash: with the target "/volume1/x", the path
            // "/volume1/x/var/log" becomes "var/log", the form in which it is looked up in the
            // payload.
            const std::string rel = kv.first.substr(tgt.size() + 1);
            if (!payload.count(rel)) out[rel] = st.st_ino;
        }
        return out;
    }

    // Upgrades from installed (the package file of what is installed) to file. The data files
    // of the configuration folder must survive. What the package's scripts wrote into its
    // target as it was installed, and is still the same file now, is data that the upgrade,
    // which replaces the target, loses: it fails the step. What a running package wrote there
    // since (a log, or the half of a write that its stop broke off) is only named.
    bool upgrade(const std::string &step, const std::string &file, const std::string &installed,
                 const std::string &what, bool wasRunning) {
        Timer t;
        // The data files, the target and the inodes must all be collected before Install, which
        // replaces what they describe.
        const std::set<std::string> data = DataFiles(name_);
        const std::string tgt = target();
        const std::map<std::string, ino_t> now = writtenIntoTarget(tgt, installed);
        // Holds what has both the path and the inode recorded at install. If the install wrote a
        // (inode 10) and b (inode 11), and the running package replaced b (now 12) and added c,
        // then now has a, b and c, but kept has only a.
        std::map<std::string, ino_t> kept;
        for (const auto &w : now) {
            const auto it = installedFiles_.find(w.first);
            if (it != installedFiles_.end() && it->second == w.second) kept.insert(w);
        }
        std::string failure, output;
        // No wizard answers are passed for an upgrade, unlike for the first install.
        if (!Install(file, volume_, nullptr, failure, output))
            return pass(Failed(step, t, what + " failed: " + failure, output));
        // Gone, or made anew by the new version's scripts: what was in it is lost either way.
        std::vector<std::string> gone;
        for (const auto &w : kept) {
            struct stat st;
            // The same name with another inode counts as lost: the new version made a new file
            // there, and the old content did not come through.
            if (lstat((tgt + "/" + w.first).c_str(), &st) != 0 || st.st_ino != w.second)
                gone.push_back(w.first);
        }
        if (!gone.empty()) {
            std::string out;
            for (const std::string &rel : gone) out += "lost " + tgt + "/" + rel + "\n";
            return pass(Failed(
                step, t,
                what + ": lost on upgrade: " + gone.front() +
                    (gone.size() > 1 ? " and " + std::to_string(gone.size() - 1) + " more" : "") +
                    ", which the package wrote into its target " + tgt +
                    ", and an upgrade replaces the target; keep data in its configuration "
                    "folder (" +
                    TAVOPackageTool::PMSRegistryEtcLink(name_) + ") or a shared folder",
                Trimmed(out + output)));
        }
        // The files in kept have all survived once this point is reached, so what lands here was
        // written or replaced after the install. It goes into the message of a passed step and
        // fails nothing.
        std::vector<std::string> notKept;
        for (const auto &w : now) {
            struct stat st;
            if (lstat((tgt + "/" + w.first).c_str(), &st) != 0 || st.st_ino != w.second)
                notKept.push_back(w.first);
        }
        std::vector<std::string> lost;
        for (const std::string &f : data)
            if (access(f.c_str(), F_OK) != 0) lost.push_back(f);
        if (!lost.empty())
            return pass(Failed(step, t,
                               what + " lost the data file(s) " + Join(lost, ", ") +
                                   " that the old version's scripts wrote",
                               output));
        const int st = Status(name_);
        // Checked only when the caller says the package ran before; an upgrade of a stopped
        // package need not start it.
        if (wasRunning && st != 0)
            return pass(Failed(step, t,
                               what + ": the package ran before and is " + StatusWord(st) + " now",
                               output));
        PackageInfo info;
        PackageManager::getInstallPackageInfo(name_, info);
        return pass(Done(step, t,
                         what + ": " + info.version + ", " + std::to_string(data.size()) +
                             " data file(s) kept" +
                             (notKept.empty() ? ""
                                              : "; what it wrote into its target while running "
                                                "is gone or made anew: " +
                                                    Join(notKept, ", "))));
    }

    bool uninstall(const std::string &step) {
        Timer t;
        LogMark mark;
        PackageManager mgr;
        // uninstall is called only if init succeeded; a failure of either ends in the same
        // message, with the reason taken from mgr.
        const bool ok = mgr.init() && mgr.uninstall(name_, nullptr, nullptr,
                                                    TAVOPackageTool::PKG_UNINSTALL, false, nullptr);
        const std::string output = Output(mgr, mark);
        if (!ok) return pass(Failed(step, t, "uninstall failed: " + FailureText(mgr), output));
        const std::string registry = TAVOPackageTool::PMSRegistryDir(name_);
        // A successful return is not enough: the registry folder must be gone as well.
        if (access(registry.c_str(), F_OK) == 0)
            return pass(
                Failed(step, t, "the registry folder " + registry + " is still there", output));
        return pass(Done(step, t, "uninstalled"));
    }

    bool leftovers(const std::string &step, const Snapshot &before) {
        Timer t;
        // The target is gone after the uninstall, so an empty one is passed and the processes are
        // looked for by the package's name.
        const std::vector<std::string> alive = Lingering(name_, "", 1);
        if (!alive.empty())
            return pass(Failed(
                step, t,
                "processes of the package still run after the uninstall: " + Join(alive, ", ")));
        // Compare appends to kept_, and this method runs a second time for an upgrade from an old
        // version; without the clearing, the first run's paths would be listed again.
        kept_.clear();
        // InstalledPlaces is asked after the uninstall, so that it covers the packages that stay.
        // Asked earlier, it would include this package's own folders and hide what was left in
        // them.
        left_ = Compare(before, TakeSnapshot(), name_, InstalledPlaces(), kept_);
        std::string keptNote;
        // Paths kept by design are mentioned but do not fail the step; only left_ decides.
        if (!kept_.empty())
            keptNote = "; kept by design: " + kept_.front() + (kept_.size() > 1 ? ", ..." : "");
        if (!left_.empty()) {
            std::string out;
            for (const Change &c : left_) out += c.kind + " " + c.path + "\n";
            std::string first = left_.front().path + " (" + left_.front().kind + ")";
            return pass(Failed(step, t,
                               "the package left " + std::to_string(left_.size()) +
                                   " thing(s) behind: " + first +
                                   (left_.size() > 1 ? ", ..." : "") + keptNote,
                               Trimmed(out)));
        }
        return pass(Done(step, t, "nothing left behind" + keptNote));
    }

    // Takes the package through its life in a fixed order and returns at the first failed step.
    // Later steps rely on earlier ones: upgrade-self expects the package started by start-again,
    // and leftovers needs the snapshot taken before the install.
    bool steps() {
        PackageInfo info;
        {
            PackageManager probe;
            probe.queryPackageFileInfo(file_, info, TAVOPackageTool::PKG_NONE, nullptr);
        }
        // The name in the state comes first; the package file supplies it only when that one is
        // empty.
        if (name_.empty()) name_ = info.package;
        if (volume_.empty()) {
            // Picks the lowest numbered volume there is: with /volume2 and /volume3 present,
            // volume_ becomes "/volume2". If there is none it stays empty, and install() then
            // skips its volume check.
            for (int n = 1; n <= 64 && volume_.empty(); ++n)
                if (IsDir("/volume" + std::to_string(n))) volume_ = "/volume" + std::to_string(n);
        }
        // The masks are joined bit by bit, so a service named in both is asked for once.
        ProvideMachine(volume_, info.install_dep_services | info.start_dep_services);
        {
            PackageManager mgr;
            mgr.init();
        }

        // The packages it needs are part of the machine it is tried on.
        int n = 0;
        // One timer spans all the needed packages, so the time of a failure includes those
        // installed before it.
        Timer t;
        // Each one is installed and started before the next, in the order of the state's list, so
        // a package that needs another from the list must come after it.
        for (const Json::Value &w : state_["with"]) {
            const std::string file = w.asString();
            PackageInfo dep;
            {
                PackageManager probe;
                probe.queryPackageFileInfo(file, dep, TAVOPackageTool::PKG_NONE, nullptr);
            }
            ProvideMachine(volume_, dep.install_dep_services | dep.start_dep_services);
            std::string failure, output;
            if (!Install(file, volume_, nullptr, failure, output))
                return pass(
                    Failed("with", t, "installing " + file + " failed: " + failure, output));
            if (!Control(dep.package, true, failure, output))
                return pass(
                    Failed("with", t, "starting " + dep.package + " failed: " + failure, output));
            ++n;
        }
        if (n) pass(Done("with", t, std::to_string(n) + " package(s) it needs installed"));

        // Taken after the needed packages are in place and before the package under test is, so
        // that the files of the former are not counted as left behind.
        const Snapshot before = TakeSnapshot();
        const Json::Value *wizard = haveWizard_ ? &wizard_ : nullptr;
        if (!install("install", file_, wizard,
                     haveWizard_
                         ? "installed with the answers " + TAVOPackageTool::toString(wizard_)
                         : "installed"))
            return false;
        if (!control("start", true)) return false;
        if (!expectRunning("running")) return false;
        // Resolved before the stop, while the package is known to be installed and running, for
        // the process search in expectStopped.
        const std::string tgt = target();
        if (!control("stop", false)) return false;
        if (!expectStopped("stopped", tgt)) return false;
        if (!control("start-again", true)) return false;
        if (!expectRunning("running-again")) return false;
        PackageInfo now;
        // The service masks come from the installed package, not from the query of the file above.
        PackageManager::getInstallPackageInfo(name_, now);
        if (!services(now.start_dep_services,
                      now.instuninst_restart_services | now.startstop_restart_services))
            return false;
        // Installs the same file over itself, so it serves both as the new package and as the
        // payload list of the installed one.
        if (!upgrade("upgrade-self", file_, file_, "the upgrade to the same version", true))
            return false;
        if (!uninstall("uninstall")) return false;
        if (!leftovers("leftovers", before)) return false;

        // Without an old version the try ends here, passed; the second life starts only after the
        // first went through completely.
        if (!state_.isMember("from")) return true;
        const std::string old = state_["from"].asString();
        PackageInfo oldInfo;
        {
            PackageManager probe;
            probe.queryPackageFileInfo(old, oldInfo, TAVOPackageTool::PKG_NONE, nullptr);
        }
        // A file whose package name could not be read gets past this test, and the install has to
        // deal with it; a different name stops the try before anything is changed.
        if (!oldInfo.package.empty() && oldInfo.package != name_)
            return pass(Failed("install-old", Timer(),
                               old + " holds the package " + oldInfo.package + ", not " + name_));
        // A new baseline, so that what changed during the first life is not blamed on the second.
        const Snapshot beforeOld = TakeSnapshot();
        if (!install("install-old", old, wizard, "installed the old version")) return false;
        if (!control("start-old", true)) return false;
        // The third argument is the old file, since that is what is installed: with the new file's
        // payload list, files that only the old version shipped would look like data written by
        // the package.
        if (!upgrade("upgrade", file_, old, "the upgrade from " + oldInfo.version, true))
            return false;
        if (!expectRunning("running-upgraded")) return false;
        if (!uninstall("uninstall-upgraded")) return false;
        return leftovers("leftovers-upgraded", beforeOld);
    }

    Json::Value state_;
    bool json_;
    Report report_;
    std::string name_, version_, file_, volume_;
    Json::Value wizard_;
    bool haveWizard_ = false;
    // The result of the latest leftovers() call, held for finish; with an old version given, the
    // second life's result replaces the first's.
    std::vector<Change> left_;
    std::vector<std::string> kept_;
    // What the scripts wrote into the target as the last install ran, by inode.
    std::map<std::string, ino_t> installedFiles_;
};

}  // namespace

int Inner(const Json::Value &state, bool json) {
    InnerRun run(state, json);
    Confinement machine;
    machine.fresh = NasStatePlaces();
    // The working folder has to be reachable from inside, because the package files named in the
    // state were put there.
    machine.reachable = {state["work"].asString()};
    machine.copyBack = state["keep"].asBool();
    std::string error;
    const int rc = RunConfined(
        machine, [&] { return run.run(); }, error);
    // A negative value means that the machine could not be set up, so refuse records that and
    // prints the ending; otherwise the value is the exit code from run().
    return rc >= 0 ? rc : run.refuse(error);
}

}  // namespace trying
}  // namespace tavocli
