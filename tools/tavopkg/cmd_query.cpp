// list, info, log and deps: read-only views of installed packages and package files.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "tavopkg/package_limits.h"
#include "tavopkg/package_listing.h"
#include "tavopkg/package_log.h"
#include "tavopkg/package_manager.h"
#include "tavopkg/recovery.h"
#include "tavopkg/registry_paths.h"
#include "tools/tavopkg/cli.h"
#include "tools/tavopkg/json_text.h"

namespace tavocli {

namespace {

// The separator goes in only once text holds something, so {"a", "b"} gives "a, b", an empty list
// gives "", and empty strings at the front add no separator.
std::string Join(const std::vector<std::string> &list, const char *sep = ", ") {
    std::string text;
    for (const auto &s : list) text += (text.empty() ? "" : sep) + s;
    return text;
}

// Prefers the recorded volume and looks it up only when that is empty or "not_volume_path". If the
// lookup fails or finds nothing, the recorded value comes back unchanged, so callers can still
// receive either of those two.
std::string VolumeOf(const std::string &name, const std::string &targetVolume) {
    // The record's loader read the target link already; a package outside the
    // volumes (or with no target) is asked for its place, as before.
    if (!targetVolume.empty() && targetVolume != "not_volume_path") return targetVolume;
    std::string vol;
    if (TAVOPackageTool::PMSGetPackageVol(name, vol) && !vol.empty()) return vol;
    return targetVolume;
}

std::string VolumeOf(const PackageInfo &info) { return VolumeOf(info.package, info.targetVolume); }

std::string FirstLine(const std::string &text) {
    const size_t nl = text.find('\n');
    return nl == std::string::npos ? text : text.substr(0, nl);
}

}  // namespace

namespace {

// The last start or stop of a package as its package log records it.
struct LastAction {
    std::string action;  // "start" or "stop"
    std::string time;    // "YYYY/MM/DD hh:mm:ss"
    // Taken from the wording of the line (" successfully, result " against " failed, result "),
    // not from the number in result.
    bool ok = false;
    int result = 0;
};

// Reads the package log once for the last start or stop of every package:
// the line "<time>\t<op> <name>: start|stop version <v> successfully|failed, result <n>".
std::map<std::string, LastAction> LastActions() {
    std::map<std::string, LastAction> out;
    // The old logs a rotation kept too, oldest first: the last word stays the newest.
    for (const std::string &file : TAVOPackageTool::PMSGetPackageLogFiles()) {
        std::ifstream in(file);
        std::string line;
        while (std::getline(in, line)) {
            // The text before the tab is the time and is stored as it stands. A line without a tab
            // cannot be such a record and is passed over.
            const size_t tab = line.find('\t');
            if (tab == std::string::npos) continue;
            const size_t colon = line.find(": ", tab + 1);
            if (colon == std::string::npos) continue;
            // The name is the word before ": ": the operation's word before it may hold blanks
            // ("(system) trigger" for the boot and shutdown runs).
            const size_t sp = line.rfind(' ', colon);
            // The time itself holds a blank, so a backward search can run past the tab when no
            // operation word precedes the name. The test against tab rejects such a line instead
            // of taking a piece of the time for the name.
            if (sp == std::string::npos || sp <= tab) continue;
            size_t at = colon + 2;
            std::string action;
            for (const char *verb : {"start", "stop"}) {
                // The verb is compared at the exact place after ": ", with " version " behind it,
                // so the words start or stop elsewhere in the line do not count. For
                // "<time>\tupgrade foo: stop version 1.2 failed, result 3" the name is foo and the
                // action is stop.
                const std::string v = std::string(verb) + " version ";
                if (line.compare(at, v.size(), v) == 0) action = verb;
            }
            if (action.empty()) continue;
            const size_t ok = line.find(" successfully, result ", at);
            const size_t failed = line.find(" failed, result ", at);
            // A start or stop line that gives no result is skipped, so it does not replace an
            // earlier one that did.
            if (ok == std::string::npos && failed == std::string::npos) continue;
            // The map entry is touched only after all the checks, so a rejected line leaves no
            // empty record. The four fields are all overwritten below, which lets a later line
            // replace an earlier one without mixing the two.
            LastAction &last = out[line.substr(sp + 1, colon - sp - 1)];
            last.action = action;
            last.time = line.substr(0, tab);
            last.ok = ok != std::string::npos;
            // The result is what follows the last blank. One surely exists, because " result " was
            // matched above.
            const size_t num = line.rfind(' ');
            last.result = atoi(line.c_str() + num + 1);
        }
    }
    return out;
}

// Takes a null pointer for a package without a recorded start or stop and shows "-" for it. The
// cut at 16 characters keeps "YYYY/MM/DD hh:mm" and drops the seconds.
std::string LastText(const LastAction *last) {
    if (!last) return "-";
    std::string t = last->action + (last->ok ? " ok" : " failed");
    return t + " " + last->time.substr(0, 16);
}

// Asks the control script of each package for its status, several at once:
// as many worker processes as the machine has cores, each asking its share
// one after another (each script under the runner's time limit). Processes,
// not threads: a script's environment is the calling process's own.
std::vector<int> LiveStatuses(const std::vector<std::string> &names) {
    // -1 marks a package that has no answer yet; the last loop asks again for each entry still
    // holding it. The result runs parallel to names.
    std::vector<int> out(names.size(), -1);
    long cores = sysconf(_SC_NPROCESSORS_ONLN);
    // Never more workers than names, and at least one when there are names even if the core count
    // cannot be read. With no names there are no workers, so nothing is forked.
    const size_t workers = std::min(names.size(), static_cast<size_t>(cores > 0 ? cores : 1));
    struct Worker {
        pid_t pid;
        int fd;
    };
    std::vector<Worker> running;
    // Output still waiting in the stdio buffers would be copied into each child by fork and could
    // then be written twice.
    fflush(nullptr);
    for (size_t w = 0; w < workers; ++w) {
        int fds[2];
        // A failed pipe or fork only ends the starting of workers. Those already running keep
        // their shares, and the shares of the missing ones are asked by this process at the end.
        if (pipe(fds) != 0) break;
        const pid_t pid = fork();
        if (pid < 0) {
            close(fds[0]);
            close(fds[1]);
            break;
        }
        if (pid == 0) {
            close(fds[0]);
            // The share is a stride, not a block: with 3 workers and 8 names, worker 1 asks for 1,
            // 4 and 7. The stride uses the planned number of workers, so shares stay disjoint even
            // if fewer could be started.
            for (size_t i = w; i < names.size(); i += workers) {
                PackageManager probe;
                const int st = probe.getPkgStatus(names[i]);
                // Room for the largest index, a blank, a signed status and the newline. The index
                // travels with the status because the parent must put the answer back in its
                // place.
                char line[64];
                const int n = snprintf(line, sizeof line, "%zu %d\n", i, st);
                // If the line cannot be written whole, the worker gives up; what it has not
                // reported stays at -1 in the parent.
                if (write(fds[1], line, static_cast<size_t>(n)) != n) _exit(1);
            }
            // _exit and not exit: the child must not run the exit handlers or flush the stdio
            // buffers it inherited from the parent.
            _exit(0);
        }
        // The parent's copy of the write end has to go, or the read below would never see the end
        // of the data. Closing it before the next fork also keeps later workers from inheriting it
        // and holding the pipe open.
        close(fds[1]);
        running.push_back({pid, fds[0]});
    }
    // Each pipe is read to its end before its worker is waited for. The other way round, a worker
    // blocked on a full pipe would never exit and both sides would hang. Workers later in the list
    // run on meanwhile.
    for (const Worker &w : running) {
        std::string text;
        char buf[4096];
        ssize_t n;
        while ((n = read(w.fd, buf, sizeof buf)) != 0) {
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) break;
            text.append(buf, static_cast<size_t>(n));
        }
        close(w.fd);
        // Collects the child so that it does not stay a zombie. Its exit status is not needed: a
        // worker that failed shows by the answers it left out.
        while (waitpid(w.pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        std::istringstream lines(text);
        size_t i;
        int st;
        // The text is read as pairs of index and status, and an index outside the result is
        // dropped.
        while (lines >> i >> st)
            if (i < out.size()) out[i] = st;
    }
    // A package no worker answered for (a worker could not start) is asked here.
    for (size_t i = 0; i < names.size(); ++i) {
        // This also covers a worker that ended before finishing its share, and a package whose
        // reported status was itself -1, which is asked a second time.
        if (out[i] != -1) continue;
        PackageManager probe;
        out[i] = probe.getPkgStatus(names[i]);
    }
    return out;
}

}  // namespace

namespace {

// One package of the listing as JSON, its members in jsoncpp's order (by name).
void ListedJson(JsonText &w, const TAVOPackageTool::PackageListing &p, const std::string &state,
                bool isBroken, const LastAction *last, const std::string &volume,
                const std::string &pending, const int *status, const std::string &problem,
                bool unconfigured) {
    // Members are written in the order of the calls, so a new one must go in at its alphabetical
    // place. configured, problem, recovery_pending and the two status members are left out when
    // they do not apply, while last is written as null when the log has no record.
    w.beginObject();
    w.key("broken");
    w.boolean(isBroken);
    if (unconfigured) {
        w.key("configured");
        w.boolean(false);
    }
    w.key("displayname");
    w.string(p.displayname);
    w.key("enabled");
    w.boolean(p.enabled);
    w.key("last");
    if (last) {
        w.beginObject();
        w.key("action");
        w.string(last->action);
        w.key("ok");
        w.boolean(last->ok);
        w.key("result");
        w.integer(last->result);
        w.key("time");
        w.string(last->time);
        w.endObject();
    } else {
        w.null();
    }
    w.key("name");
    w.string(p.name);
    if (!problem.empty()) {
        w.key("problem");
        w.string(problem);
    }
    // A pending recovery is an extra member here and leaves state as it was. The tables differ:
    // there "recovery pending" takes the place of the state.
    if (!pending.empty()) {
        w.key("recovery_pending");
        w.string(pending);
    }
    w.key("state");
    w.string(state);
    if (status) {
        w.key("status");
        w.integer(*status);
        w.key("status_text");
        w.string(StatusWord(*status));
    }
    w.key("version");
    w.string(p.version);
    w.key("volume");
    w.string(volume);
    w.endObject();
}

}  // namespace

// Collects the listing, sorts and filters it, then joins each row by name with the package log,
// the recovery journals, the failed configurations and the limits. These are loaded once before
// the row loop. Broken or blocked packages are part of the answer, not a failure, so the command
// returns kExitOk.
int CmdList(const Args &args) {
    const bool json = args.json();
    const bool live = args.has("--live");
    PackageManager mgr;
    std::vector<TAVOPackageTool::PackageListing> pkgs;
    std::vector<std::string> broken;
    // The short listing: the fields shown, from the registry's index where it can answer.
    TAVOPackageTool::PMSListPackages(mgr, pkgs, broken, LangOrNull(args));
    // Sorted by reference: moving the records themselves cost more than the sort.
    std::vector<const TAVOPackageTool::PackageListing *> sorted;
    sorted.reserve(pkgs.size());
    // These pointers go into pkgs, which must not grow or be reordered from here on.
    for (const auto &info : pkgs) sorted.push_back(&info);
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const TAVOPackageTool::PackageListing *a,
                        const TAVOPackageTool::PackageListing *b) { return a->name < b->name; });
    // The search through broken further down is a binary one and needs this order.
    std::sort(broken.begin(), broken.end());
    const std::string wanted = args.get("--volume");
    // Trailing slashes are taken off the wanted volume before comparing, so "/volume1//" matches
    // "/volume1"; a lone "/" is kept. Without --volume each package passes.
    auto onVolume = [&](const std::string &vol) {
        if (wanted.empty()) return true;
        std::string w = wanted;
        while (w.size() > 1 && w.back() == '/') w.pop_back();
        return vol == w;
    };

    std::vector<const TAVOPackageTool::PackageListing *> shown;
    std::vector<std::string> volumes, names;
    shown.reserve(sorted.size());
    volumes.reserve(sorted.size());
    for (const auto *info : sorted) {
        std::string vol = VolumeOf(info->name, info->targetVolume);
        if (!onVolume(vol)) continue;
        // shown, volumes and, with --live, names grow together. Row k below relies on this when it
        // takes volumes[k] and statuses[k].
        shown.push_back(info);
        volumes.push_back(std::move(vol));
        if (live) names.push_back(info->name);
    }
    // Asked only for the packages that passed the volume filter, since each question runs a
    // control script. Without --live the vector is empty and must not be indexed.
    const std::vector<int> statuses = live ? LiveStatuses(names) : std::vector<int>();
    const std::map<std::string, LastAction> lastActions = LastActions();
    // One read of the journal directory instead of one failed open a package.
    const std::vector<std::string> journals = TAVOPackageTool::PMSListPendingJournals();
    // The set serves the lookup per row; the vector stays in use for the closing loop over
    // journals that have no listed package.
    const std::set<std::string> journalled(journals.begin(), journals.end());
    // What keeps a package from running as it should now: a configuration that failed, and the
    // firmware's limits (asked once for all the listed packages).
    const std::vector<std::string> failedConfig = TAVOPackageTool::PMSListUnconfigured();
    const std::set<std::string> unconfigured(failedConfig.begin(), failedConfig.end());
    std::vector<std::string> listedNames;
    listedNames.reserve(shown.size());
    for (const auto *info : shown) listedNames.push_back(info->name);
    const std::map<std::string, std::string> limits =
        TAVOPackageTool::PMSLoadPackageLimits(listedNames);

    // Whether name was listed above (without --volume every package is): the list is sorted.
    auto listed = [&sorted](const std::string &name) {
        // lower_bound gives the first name that is not less than the one sought, which may be a
        // different package, hence the comparison for equality after it.
        const auto it = std::lower_bound(sorted.begin(), sorted.end(), name,
                                         [](const TAVOPackageTool::PackageListing *p,
                                            const std::string &n) { return p->name < n; });
        return it != sorted.end() && (*it)->name == name;
    };
    // The JSON answer is written as it goes, not built as a tree first.
    // It goes out in pieces of this size: never held whole, and still in a few writes.
    const size_t kPiece = size_t(1) << 18;
    std::string text;
    // The size is checked only after a whole row has been added, so the extra 4096 bytes leave
    // room for the row that crosses the limit without growing the string.
    if (json) text.reserve(kPiece + 4096);
    JsonText w(text);
    auto flushPiece = [&] {
        if (text.size() < kPiece) return;
        WriteStdout(text);
        text.clear();
    };
    if (json) {
        w.beginObject();
        w.key("packages");
        w.beginArray();
    }
    // The number of cells in the rows added below must fit these headings: five with --live, six
    // without.
    Table table(
        live ? std::vector<std::string>{"NAME", "VERSION", "STATUS", "VOLUME", "DISPLAY NAME"}
             : std::vector<std::string>{"NAME", "VERSION", "STATE", "LAST START/STOP", "VOLUME",
                                        "DISPLAY NAME"});
    for (size_t k = 0; k < shown.size(); ++k) {
        const auto &info = *shown[k];
        const bool enabled = info.enabled;
        // Recorded, not asked: a registry entry without its target is broken.
        const bool isBroken = !info.hasTarget;
        // Later findings override earlier ones: broken, enabled or disabled first, then "not
        // configured", then "blocked". A package that is both unconfigured and blocked therefore
        // shows as blocked, with the limit's text as its problem, though the JSON still carries
        // configured as false.
        std::string state = isBroken ? "broken" : enabled ? "enabled" : "disabled";
        std::string problem;
        const bool notConfigured = unconfigured.count(info.name) != 0;
        if (notConfigured) {
            state = "not configured";
            problem = UnconfiguredText(info.name);
        }
        const auto limit = limits.find(info.name);
        std::string required;
        // A package without a limit is not checked. A result other than 0 means the version may
        // not run; the version needed is added to the text only if it is known and differs from
        // the raw limit value, for example "(it needs 2.0)".
        if (limit != limits.end() &&
            TAVOPackageTool::PMSCheckLimitValue(limit->second, info.version, required) != 0) {
            state = "blocked";
            problem =
                "this firmware's limits do not let version " + info.version + " run" +
                (required.empty() || required == limit->second ? ""
                                                               : " (it needs " + required + ")");
        }
        auto it = lastActions.find(info.name);
        const LastAction *last = it == lastActions.end() ? nullptr : &it->second;
        const std::string pending =
            journalled.count(info.name) ? PendingText(info.name) : std::string();
        if (json) {
            // The status is handed over as a pointer so that null can mean it was not asked; a
            // number could not say that apart from a real status.
            ListedJson(w, info, state, isBroken, last, volumes[k], pending,
                       live ? &statuses[k] : nullptr, problem, notConfigured);
            flushPiece();
        } else if (live) {
            // A pending recovery takes two cells here, the status and the display name, because
            // what the control script answers says little about a package left half way.
            table.add({info.name, info.version,
                       pending.empty() ? StatusShort(statuses[k]) : "recovery pending", volumes[k],
                       pending.empty() ? info.displayname : pending});
        } else {
            // The last column holds one text only: the pending recovery first, then the problem,
            // and the display name when there is neither.
            table.add({info.name, info.version, pending.empty() ? state : "recovery pending",
                       LastText(last), volumes[k],
                       !pending.empty()   ? pending
                       : !problem.empty() ? problem
                                          : info.displayname});
        }
    }
    // The names below come without a known volume, so they cannot be matched against --volume and
    // are shown only when no volume was asked for.
    if (wanted.empty()) {
        for (const std::string &name : broken) {
            if (json) {
                w.beginObject();
                w.key("broken");
                w.boolean(true);
                w.key("name");
                w.string(name);
                w.key("problem");
                w.string(BrokenInfoText());
                w.key("state");
                w.string("broken");
                if (live) {
                    w.key("status");
                    // No control script is asked for a package without a readable record. The code
                    // is fixed, so that a --live answer has its status members here too.
                    w.integer(150);
                    w.key("status_text");
                    w.string(StatusWord(150));
                }
                w.endObject();
            } else if (live) {
                table.add({name, "-", "broken", "", BrokenInfoText()});
            } else {
                table.add({name, "-", "broken", "-", "", BrokenInfoText()});
            }
        }
        // A package cut short half way through may have no loadable record at all.
        for (const std::string &name : journals) {
            // Skips what already has a row. As wanted is empty here, each name in sorted was
            // shown, so listed() is the same as having been printed.
            if (listed(name) || std::binary_search(broken.begin(), broken.end(), name)) continue;
            const std::string pending = PendingText(name);
            if (json) {
                // Every member a listed package has, as far as the journal tells them.
                Json::Value j;
                TAVOPackageTool::PMSGetPendingJournal(name, j);
                // The new version is preferred, then the old one, then an empty string: with
                // new_version "" and old_version "1.2" the answer is "1.2". The type is tested
                // before each asString, since a journal value need not be a string.
                const std::string version =
                    j["new_version"].isString() && !j["new_version"].asString().empty()
                        ? j["new_version"].asString()
                    : j["old_version"].isString() ? j["old_version"].asString()
                                                  : "";
                w.beginObject();
                w.key("broken");
                w.boolean(false);
                w.key("displayname");
                w.string("");
                w.key("enabled");
                w.boolean(false);
                w.key("last");
                w.null();
                w.key("name");
                w.string(name);
                w.key("recovery_pending");
                w.string(pending);
                w.key("state");
                w.string("recovery pending");
                if (live) {
                    w.key("status");
                    // Fixed as well, and the same code CmdDeps gives for a dependency that is not
                    // installed.
                    w.integer(255);
                    w.key("status_text");
                    w.string(StatusWord(255));
                }
                w.key("version");
                w.string(version);
                w.key("volume");
                w.string(j["volume"].isString() ? j["volume"].asString() : "");
                w.endObject();
            } else if (live) {
                table.add({name, "-", "recovery pending", "", pending});
            } else {
                table.add({name, "-", "recovery pending", "-", "", pending});
            }
        }
    }
    if (json) {
        w.endArray();
        w.endObject();
        text += '\n';
        // Sends what is left after the last full piece. The broken and journal rows are not
        // flushed on their own, so they go out here too.
        WriteStdout(text);
    } else if (table.empty()) {
        // The first text has no %s; printf evaluates the extra argument and ignores it. With
        // --json an empty listing is still an object with an empty packages array.
        printf(
            wanted.empty() ? "No packages are installed.\n" : "No packages are installed on %s.\n",
            wanted.c_str());
    } else {
        table.print();
    }
    return kExitOk;
}

// The argument is settled in a fixed order: a regular file of that name, then anything with a "/"
// as a missing or unsuitable file, then an installed package. A file in the current directory thus
// wins over an installed package of the same name. Needs at least one positional argument.
int CmdInfo(const Args &args) {
    const bool json = args.json();
    const std::string arg = args.positional[0];
    const char *lang = LangOrNull(args);
    PackageManager mgr;
    PackageInfo info;
    const bool isFile = IsRegularFile(arg);
    if (isFile) {
        // One reading of the file for the verdict and the record, its signature before its
        // wizard script.
        const TAVOPackageTool::PackageVerdict verdict = JudgePackageFile(arg, args, true);
        // A refusal ends the command before any field is shown. Findings that do not refuse the
        // file are printed, and the command goes on.
        if (const TAVOPackageTool::VerdictFinding *broken = FileRefusal(verdict))
            return ReportVerdict("info " + arg, arg, verdict, *broken, "", json);
        PrintFindings(verdict, arg, nullptr);
        // The file was not refused, yet its record could not be read, so info would hold nothing
        // to show. The error is set by hand because mgr took no part in reading the file.
        if (!verdict.recordRead) {
            mgr.setResult(TAVOPackageTool::PKG_ERR_BAD_INFO);
            return ReportFailure("info " + arg, ManagerFailure(mgr), json);
        }
        info = verdict.info;
    } else if (arg.find('/') != std::string::npos) {
        // No package name has a "/": this names a file, and no package file is there.
        Json::Value f = CodeFailure(TAVOPackageTool::PKG_ERR_BROKEN);
        // Replaces the general message. access with F_OK tests only that the path exists, so a
        // directory gives "not a package file" and a mistyped path "no such package file".
        f["message"] =
            (access(arg.c_str(), F_OK) == 0 ? "not a package file: " : "no such package file: ") +
            arg;
        return ReportFailure("info " + arg, f, json);
    } else if (!mgr.getPackageInfo(arg, info, lang)) {
        // The lookup can fail without leaving an error code. Without this default the failure
        // would be reported with the code for no error.
        if (mgr.getResult() == TAVOPackageTool::PKG_ERR_NONE)
            mgr.setResult(TAVOPackageTool::PKG_ERR_NOT_INSTALLED);
        return ReportFailure("info " + arg, ManagerFailure(mgr), json);
    }

    // These keep their initial values for a package file, which has no status, volume or target on
    // this machine. The JSON then leaves the members out, and the text form passes empty strings.
    int st = -1;
    std::string vol;
    std::string target;
    if (!isFile) {
        PackageManager probe;
        st = probe.getPkgStatus(info.package);
        vol = VolumeOf(info);
        target = TAVOPackageTool::PMSGetPackageTarget(info.package);
    }
    std::vector<std::string> deps;
    for (const auto &d : info.install_dep_packages) deps.push_back(DeclarationText(d));
    std::vector<std::string> conflicts;
    for (const auto &d : info.install_conflict_packages) conflicts.push_back(DeclarationText(d));
    Json::Value services;
    // The two masks are joined with a bitwise or, so a service needed both for installing and for
    // starting is named once.
    PackageManager::parseService(info.install_dep_services | info.start_dep_services, services);
    std::vector<std::string> serviceNames;
    for (const auto &s : services) serviceNames.push_back(s.asString());

    if (json) {
        Json::Value out = PackageToJson(info);
        out["source"] = isFile ? "file" : "installed";
        if (isFile) {
            out["file"] = arg;
        } else {
            out["status"] = st;
            out["status_text"] = StatusWord(st);
            out["volume"] = vol;
            out["target"] = target;
        }
        PrintJson(out);
        return kExitOk;
    }
    std::string arch = Join(info.arch, " ");
    // Values that do not apply are passed as empty strings, such as an admin port or extract size
    // of 0. An empty architecture list is the exception and reads "all". Only the first line of
    // the license is shown, as the text may run long.
    PrintFields({
        {"Package", info.package},
        {"Version", info.version},
        {"Display name", info.displayname},
        {"Description", info.description},
        {"Maintainer",
         info.maintainer + (info.maintainer_url.empty() ? "" : " <" + info.maintainer_url + ">")},
        {"Distributor", info.distributor},
        {"Source", isFile ? "package file " + arg : "installed"},
        {"Status", isFile ? "" : StatusWord(st)},
        {"Volume", vol},
        {"Target", target},
        {"Architectures", arch.empty() ? "all" : arch},
        {"Models", Join(info.model, " ")},
        {"Needs firmware", FirmwareText(info)},
        {"Depends on", Join(deps)},
        {"Conflicts with", Join(conflicts)},
        {"Needs services", Join(serviceNames)},
        {"Admin port", info.adminport ? std::to_string(info.adminport) : ""},
        {"Admin URL", info.adminurl},
        {"Startable", info.startable ? "" : "no (runs whenever the system runs)"},
        {"Scripts", Join(ScriptNames(info.scriptMask), " ")},
        {"Wizard", info.wizardUI.isArray() && !info.wizardUI.empty()
                       ? std::to_string(info.wizardUI.size()) + " page(s) of questions"
                       : ""},
        {"Install type", info.install_type},
        {"Extract size", info.extractsize ? std::to_string(info.extractsize) : ""},
        {"Checksum", info.checksum},
        {"License", info.license.empty() ? "" : FirstLine(info.license)},
    });
    return kExitOk;
}

namespace {

// The library's own file commands (tar, rm, mv, ...) are not the package's scripts; one that
// failed is shown all the same, since what it said is often why the operation failed.
bool FileCommand(const TAVOPackageTool::PackageLogEntry &e) {
    // rfind with position 0 can match only at the start, so this is a prefix test. A file command
    // whose end was not logged has an empty outcome and counts as a file command too; an entry
    // without a command never does.
    return (e.command.rfind("/bin/", 0) == 0 || e.command.rfind("/usr/bin/", 0) == 0) &&
           e.outcome != "failed";
}

Json::Value LogEntryJson(const TAVOPackageTool::PackageLogEntry &e) {
    Json::Value one;
    one["time"] = e.time;
    one["user"] = e.user;
    one["action"] = e.action;
    one["name"] = e.name;
    // Made an array from the start, so an entry without versions gives [] and not null.
    Json::Value versions(Json::arrayValue);
    for (const auto &v : e.versions) versions.append(v);
    one["versions"] = versions;
    one["outcome"] = e.outcome;
    one["text"] = e.text;
    // Without a command there is no exit status or output to tell, so the three members come
    // together or not at all.
    if (!e.command.empty()) {
        one["command"] = e.command;
        one["exit_status"] = e.exitStatus;
        one["output"] = e.output;
    }
    return one;
}

}  // namespace

// Writes the entries while the log is being read and holds back the opening until the first one
// turns up. That leaves room to answer with an error alone when there is neither an entry nor an
// installed package.
int CmdLog(const Args &args) {
    const bool json = args.json();
    const bool all = args.has("--all");
    const std::string name = args.positional[0];
    PackageManager mgr;
    std::string scriptLog;
    const bool installed = TAVOPackageTool::PMSCheckPackage(name);
    // Asked only for an installed package; otherwise scriptLog stays empty, and the JSON gives it
    // as an empty string.
    if (installed) scriptLog = mgr.getPackageLog(name);
    const std::string logPath = TAVOPackageTool::PMSGetPackageLogPath();

    // The entries go out as they are read, in pieces: a long log is never held whole.
    const size_t kPiece = size_t(1) << 18;
    std::string text;
    JsonText w(text);
    bool begun = false;
    int shown = 0;
    // Safe to call repeatedly: only the first call writes the opening. begun also records whether
    // the log had any entry for this name.
    auto begin = [&] {
        if (begun) return;
        begun = true;
        if (json) {
            w.beginObject();
            w.key("entries");
            w.beginArray();
        } else {
            text += "Package log of " + name + " (" + logPath +
                    (all ? "" : "; --all adds the file commands that succeeded") + "):\n";
        }
    };
    TAVOPackageTool::PMSForEachPackageLogEntry(name, [&](TAVOPackageTool::PackageLogEntry &e) {
        // Comes before the filter on purpose: a package whose entries are all hidden file commands
        // still has a log, so it gets the heading and "(no entries)", not the error.
        begin();
        if (FileCommand(e) && !all) return true;
        ++shown;
        if (json) {
            w.value(LogEntryJson(e));
        } else {
            std::string line;
            // An entry without a command prints its own text. One with a command is put together
            // as, for example, "install foo 1.2: /bin/rm -> exit 1"; with an empty outcome the
            // exit status means nothing, and "(did not end)" stands in its place.
            if (e.command.empty()) {
                line = e.text;
            } else {
                line = e.action + " " + e.name + (e.versions.empty() ? "" : " " + e.versions[0]) +
                       ": " + e.command +
                       (e.outcome.empty() ? "  (did not end)"
                                          : "  -> exit " + std::to_string(e.exitStatus));
            }
            // A tab would jump to the next tab stop and upset the columns, so it becomes one
            // blank.
            for (char &c : line)
                if (c == '\t') c = ' ';
            text += "  " + e.time + "  " + line + "\n";
            std::istringstream lines(e.output);
            std::string out;
            // The 19 blanks are as wide as the time "YYYY/MM/DD hh:mm:ss", which puts the bar
            // under the first letter of the entry's text. Empty output lines are dropped.
            while (std::getline(lines, out))
                if (!out.empty()) text += "  " + std::string(19, ' ') + "  | " + out + "\n";
        }
        // Checked after each whole entry, so a piece can exceed the limit by the length of the
        // last one.
        if (text.size() >= kPiece) {
            WriteStdout(text);
            text.clear();
        }
        return true;
    });
    // Nothing has been written at this point, since begun is still false, so the error is the
    // whole answer. An installed package without entries goes on.
    if (!begun && !installed)
        return ReportError("no log entries for " + name + " (and it is not installed)", json,
                           TAVOPackageTool::PKG_ERR_NOT_INSTALLED);
    // Does nothing if an entry already opened the answer. For an installed package with an empty
    // log it opens the array that is closed just below.
    begin();
    if (json) {
        w.endArray();
        w.key("installed");
        w.boolean(installed);
        w.key("log");
        w.string(logPath);
        w.key("name");
        w.string(name);
        w.key("script_log");
        w.string(scriptLog);
        w.endObject();
        text += '\n';
        WriteStdout(text);
        return kExitOk;
    }
    // Counts the entries printed, not those read, so this also appears when the filter hid them
    // all.
    if (!shown) text += "  (no entries)\n";
    if (installed) {
        text += "Messages of its control script:\n";
        if (scriptLog.empty()) {
            text += "  (none)\n";
        } else {
            std::istringstream lines(scriptLog);
            std::string line;
            while (std::getline(lines, line)) text += "  " + line + "\n";
        }
    }
    WriteStdout(text);
    return kExitOk;
}

// Answers three questions about an installed package: what it needs, who needs it, and what stops
// along with it. Like CmdInfo it needs one positional argument and turns a lookup that failed
// without a code into "not installed".
int CmdDeps(const Args &args) {
    const bool json = args.json();
    const std::string name = args.positional[0];
    const char *lang = LangOrNull(args);
    PackageManager mgr;
    PackageInfo info;
    if (!mgr.getPackageInfo(name, info, lang)) {
        if (mgr.getResult() == TAVOPackageTool::PKG_ERR_NONE)
            mgr.setResult(TAVOPackageTool::PKG_ERR_NOT_INSTALLED);
        return ReportFailure("deps " + name, ManagerFailure(mgr), json);
    }
    Json::Value dependsOn(Json::arrayValue);
    Table depTable({"DEPENDS ON", "WANTED", "INSTALLED", "STATUS"});
    for (const auto &d : info.install_dep_packages) {
        PackageInfo dep;
        const bool have = PackageManager::getInstallPackageInfo(d.name, dep);
        PackageManager probe;
        // The control script is asked only if the dependency is installed. A missing one gets 255
        // without a question, an empty version in the JSON and "-" in the table.
        const int st = have ? probe.getPkgStatus(d.name) : 255;
        Json::Value one;
        one["name"] = d.name;
        one["wanted"] = DeclarationText(d);
        one["installed_version"] = have ? dep.version : "";
        one["status"] = st;
        one["status_text"] = StatusWord(st);
        dependsOn.append(one);
        depTable.add({d.name, DeclarationText(d), have ? dep.version : "-", StatusShort(st)});
    }
    std::vector<std::string> neededBy;
    PackageManager::arePackagesDepended(name, lang, neededBy);
    std::vector<std::string> order;
    PackageManager orderMgr;
    orderMgr.getDependencyOrder(name.c_str(), order, false);
    // Keeps the package itself in the list as its last element. The JSON stop_order is then never
    // empty, and the end() - 1 used for the text stays valid.
    if (order.empty()) order.push_back(name);

    if (json) {
        Json::Value out;
        out["name"] = name;
        out["depends_on"] = dependsOn;
        // An explicit array, so that having no dependents gives [] and not null; the stop order
        // below is built the same way.
        Json::Value nb(Json::arrayValue);
        for (const auto &n : neededBy) nb.append(n);
        out["needed_by"] = nb;
        Json::Value so(Json::arrayValue);
        for (const auto &n : order) so.append(n);
        out["stop_order"] = so;
        PrintJson(out);
        return kExitOk;
    }
    if (depTable.empty())
        printf("%s depends on no other package.\n", name.c_str());
    else
        depTable.print();
    printf("Needed by: %s\n", neededBy.empty() ? "(no installed package)" : Join(neededBy).c_str());
    // The last element is taken to be the package itself and is left out of the text: for a, the
    // order {c, b, a} prints "Stopping a stops first: c then b". A single element means nothing
    // else has to stop.
    if (order.size() > 1)
        printf("Stopping %s stops first: %s\n", name.c_str(),
               Join(std::vector<std::string>(order.begin(), order.end() - 1), " then ").c_str());
    else
        printf("Stopping %s stops no other package.\n", name.c_str());
    return kExitOk;
}

}  // namespace tavocli
