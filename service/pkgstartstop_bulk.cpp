// Starting and stopping many packages at once: every package at boot and
// shutdown, and the packages that need a system service around its restart.

#include <dirent.h>
#include <stdio.h>
#include <tavoplatform/tavoplatform.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "metadata/system_language.h"
#include "metadata/system_unique.h"
#include "registry/failed_run.h"
#include "registry/operation.h"
#include "registry/package_records.h"
#include "registry/time_limits.h"
#include "tavopkg/info_file.h"
#include "tavopkg/json_util.h"
#include "tavopkg/package_log.h"
#include "tavopkg/package_manager.h"
#include "tavopkg/registry_paths.h"
#include "util/barrier.h"
#include "util/log.h"
#include "util/raii.h"

namespace TAVOPackageTool {

static const char kLogSource[] = "pkgstartstop";

namespace {

const int kLockWait = 180;

// Boot scripts read this output through a pipe: every line goes out at once.
void printLine(const std::string &text) {
    puts(text.c_str());
    fflush(stdout);
}

void printProgress(const char *status, bool on, const std::string &name, int number, int total) {
    Json::Value obj(Json::objectValue);
    obj["status"] = status;
    obj["action"] = on ? "strat" : "stop";
    obj["id"] = name;
    obj["number"] = number;
    obj["total"] = total;
    printLine(toString(obj));
}

std::vector<std::string> brokenPackages(const std::vector<std::string> &sound) {
    std::vector<std::string> broken;
    Util::Dir d(opendir(PMSRegistryRoot().c_str()));
    if (!d) {
        return broken;
    }
    while (struct dirent *e = readdir(d.get())) {
        const std::string name = e->d_name;
        if (name.empty() || name[0] == '.' || name[0] == '@' ||
            std::find(sound.begin(), sound.end(), name) != sound.end()) {
            continue;
        }
        const std::string dir = PMSRegistryDir(name);
        PackageInfo info;
        if (access(PMSRegistryInfoPath(name).c_str(), F_OK) == 0 &&
            !PMSLoadPKGInfoFile(dir, info, nullptr)) {
            broken.push_back(name);
        }
    }
    std::sort(broken.begin(), broken.end());
    return broken;
}

// The first broken package that name depends on, or empty.
std::string brokenDependency(PackageManager &pm, const std::string &name,
                             const std::vector<std::string> &broken) {
    PackageInfo rec;
    if (!pm.getPackageInfo(name, rec, nullptr)) {
        return std::string();
    }
    for (const PackageBasicInfo &dep : rec.install_dep_packages) {
        if (std::find(broken.begin(), broken.end(), dep.name) != broken.end()) {
            return dep.name;
        }
    }
    return std::string();
}

Json::Value failure(const std::string &name, int code, const std::string &reason) {
    Json::Value f(Json::objectValue);
    f["name"] = name;
    f["code"] = code;
    f["reason"] = reason;
    return f;
}

// What failed for one package of a bulk run, in full: its code, why (the script and its exit
// status or time limit, or the check that refused it), and the run itself.
Json::Value failureOf(PackageManager &one, const std::string &name) {
    const Json::Value run = one.getJsonParam("run");
    std::string reason = PMSFailedRunText(run);
    if (reason.empty()) reason = one.getMapParam("reason");
    if (reason.empty()) {
        const char *text = PMSGetResultText(one.getResult());
        reason = text ? text : "code " + std::to_string(one.getResult());
    }
    Json::Value f = failure(name, one.getResult(), reason);
    if (run.isObject()) f["run"] = run;
    return f;
}

// The run's answer names each package that failed (parameter "failed") with the start or stop
// failure code; false when one did.
bool reportFailed(PackageManager &pm, bool on, const Json::Value &failed) {
    if (failed.empty()) return true;
    for (const Json::Value &f : failed) {
        const std::string line = std::string(on ? "start" : "stop") + " " + f["name"].asString() +
                                 ": failed: " + f["reason"].asString();
        PMSWriteSysLog(line.c_str());
    }
    pm.insertJsonParam("failed", failed);
    pm.setResult(on ? PKG_ERR_START_FAILED : PKG_ERR_STOP_FAILED);
    return false;
}

void reloadAppArmor(PackageManager &pm, const std::vector<PackageInfo> &records, bool load) {
    if (pm.isAppArmorSupported() && pm.ReloadPackageListAppArmor(records, load) < 0) {
        PKG_LOG("%s:%d Reload PackageList AppArmor Failed ...");
    }
}

}  // namespace

bool PackageManager::serviceControlOnOffALL(bool on, bool verbose) try {
    const auto body = [&]() -> bool {
        // One operation owns the lock for the whole run; it goes on without it when it is refused:
        // boot and shutdown must not stall. Taking it finishes or undoes first what a crash cut
        // short.
        Op::Operation op(*this);
        op.lockOrGoOn(kLockWait);
        // Every package's record is read and checked several times in this run:
        // one reading of the system language and identity serves them all, and
        // the records loaded for the list serve the script lookups.
        const SystemLanguageScope language;
        const SystemUniqueScope unique;
        const PackageRecordScope loaded;
        const TimeLimitsScope limits;
        std::vector<std::string> order;
        if (!getDependencyOrder(order)) {
            order = enumPackages(static_cast<const char *>(nullptr));
        }
        // Registered packages whose INFO no longer loads: they are stopped first (what they
        // depend on is unknown), and nothing that depends on them is started.
        const std::vector<std::string> broken = brokenPackages(order);
        if (!on) {
            order.insert(order.begin(), broken.begin(), broken.end());
        }
        bool answer = true;
        Json::Value failed(Json::arrayValue);

        if (!order.empty()) {
            if (on) {
                std::reverse(order.begin(), order.end());
            }
            const int total = static_cast<int>(order.size());
            if (verbose) {
                printf("Total:\t%d packages\n", total);
                fflush(stdout);
            }

            std::vector<PackageInfo> records;
            getPackageInfo(order, records, nullptr);
            if (on) {
                reloadAppArmor(*this, records, true);
            }

            uint32_t mask = 0;
            for (int k = 1; k <= total; ++k) {
                const std::string &name = order[k - 1];
                if (verbose) {
                    printProgress("begin", on, name, k, total);
                }
                const std::string marker = PMSRegistryEnabledPath(name);
                bool takesPart = TLIBCFileExist(marker.c_str()) == 1;
                if (!takesPart) {
                    PackageInfo rec;
                    takesPart = getPackageInfo(name, rec, nullptr) && !rec.startable;
                }
                if (!takesPart) {
                    continue;
                }
                if (on && !broken.empty()) {
                    const std::string needed = brokenDependency(*this, name, broken);
                    if (!needed.empty()) {
                        PKG_LOG(
                            "%s:%d Not starting %s: it depends on %s, whose INFO cannot be read",
                            name.c_str(), needed.c_str());
                        failed.append(
                            failure(name, PKG_ERR_START_FAILED,
                                    "it depends on " + needed + ", whose INFO cannot be read"));
                        continue;
                    }
                }
                // A manager of its own for each package: its failure is its own, in full.
                PackageManager one;
                if (!one.serviceControlAction(PKG_NONE, name, on, nullptr, nullptr,
                                              MSG_TYPE_NONE)) {
                    failed.append(failureOf(one, name));
                    continue;
                }
                mask |= one.getPackageInfoData().startstop_restart_services;
                if (verbose) {
                    printProgress("end", on, name, k, total);
                }
            }

            if (!on) {
                reloadAppArmor(*this, records, false);
            }
            if (on) {
                if (verbose) {
                    printLine("Begin:\tReload relative services");
                }
                if (!RestartServices(PKG_START, mask)) {
                    answer = false;
                } else if (verbose) {
                    printLine("End:\tReload relative services");
                }
            }
        }
        return reportFailed(*this, on, failed) && answer;
    };
    return Op::Answer(*this, body(), "the bulk run");
} catch (...) {
    return PKG_ESCAPED_FOR(*this, false);
}

namespace {

// The packages of a by-service run: those that need the service, and the
// installed packages that depend on them, directly or through one another,
// and are running (for a stop) or enabled (for a start: a stop by service
// left them enabled). In stop order, each dependant before what it depends
// on; in registry order when the dependencies form a cycle.
std::vector<PackageInfo> byServiceSet(PackageManager &pm, const std::vector<PackageInfo> &needing,
                                      bool on) {
    std::vector<PackageInfo> installed;
    pm.enumPackageInfo(installed, nullptr);
    std::map<std::string, size_t> index;
    for (size_t i = 0; i < installed.size(); ++i) {
        index[installed[i].package] = i;
    }
    std::vector<std::vector<size_t>> dependants(installed.size());
    for (size_t i = 0; i < installed.size(); ++i) {
        for (const PackageBasicInfo &dep : installed[i].install_dep_packages) {
            auto it = index.find(dep.name);
            if (it != index.end() && it->second != i) {
                dependants[it->second].push_back(i);
            }
        }
    }

    std::set<std::string> members;
    std::vector<PackageInfo> set;
    std::vector<size_t> queue;
    for (const PackageInfo &rec : needing) {
        if (members.insert(rec.package).second) {
            set.push_back(rec);
            auto it = index.find(rec.package);
            if (it != index.end()) {
                queue.push_back(it->second);
            }
        }
    }
    // Status queries of their own, so the caller's result code is left alone.
    PackageManager probe;
    while (!queue.empty()) {
        const size_t at = queue.back();
        queue.pop_back();
        for (size_t d : dependants[at]) {
            const PackageInfo &rec = installed[d];
            if (members.count(rec.package) != 0) {
                continue;
            }
            const bool active =
                on ? TLIBCFileExist(PMSRegistryEnabledPath(rec.package).c_str()) == 1
                   : probe.isStarted(rec.package);
            if (!active) {
                continue;
            }
            members.insert(rec.package);
            set.push_back(rec);
            queue.push_back(d);
        }
    }

    std::vector<std::string> order;
    if (set.size() < 2 || !pm.topologicalSortPkgs(&set, order)) {
        return set;
    }
    std::map<std::string, const PackageInfo *> byName;
    for (const PackageInfo &rec : set) {
        byName.emplace(rec.package, &rec);
    }
    std::vector<PackageInfo> sorted;
    for (const std::string &name : order) {
        auto it = byName.find(name);
        if (it != byName.end()) {
            sorted.push_back(*it->second);
        }
    }
    return sorted;
}

}  // namespace

bool PackageManager::serviceControlByService(const std::vector<uint32_t> &services, bool on,
                                             bool verbose) try {
    const auto body = [&]() -> bool {
        const TimeLimitsScope limits;
        std::vector<PackageInfo> needing;
        getDepServicePkgs(services, needing);
        Op::Operation op(*this);
        op.lockOrGoOn(kLockWait);
        std::vector<PackageInfo> pkgs = byServiceSet(*this, needing, on);
        if (on) {
            std::reverse(pkgs.begin(), pkgs.end());
            reloadAppArmor(*this, pkgs, true);
        }

        bool answer = true;
        Json::Value failed(Json::arrayValue);
        uint32_t mask = 0;
        const int total = static_cast<int>(pkgs.size());
        for (int i = 1; i <= total; ++i) {
            const PackageInfo &rec = pkgs[i - 1];
            PackageManager one;
            if (!one.serviceControlAction(PKG_NONE, rec.package, on, nullptr, nullptr,
                                          MSG_TYPE_NONE)) {
                PKG_LOG("%s:%d Failed to %s %s\n", on ? "start" : "stop", rec.package.c_str());
                failed.append(failureOf(one, rec.package));
                continue;
            }
            if (!on && !rec.lmxuidir.empty()) {
                unlink(("/usr/tavo/tavoman/webman/3rdparty/" + rec.package).c_str());
            }
            if (verbose) {
                printf("%s %s successfully (%d/%d)\n", on ? "Start" : "Stop", rec.package.c_str(),
                       i, total);
                fflush(stdout);
            }
            mask |= one.getPackageInfoData().startstop_restart_services;
        }

        if (!on) {
            reloadAppArmor(*this, pkgs, false);
        }
        if (!RestartServices(on ? PKG_START : PKG_STOP, mask)) {
            answer = false;
        }
        return reportFailed(*this, on, failed) && answer;
    };
    return Op::Answer(*this, body(), "the by-service run");
} catch (...) {
    return PKG_ESCAPED_FOR(*this, false);
}

void PackageManager::getDepServicePkgs(const std::vector<uint32_t> &services,
                                       std::vector<PackageInfo> &out) try {
    for (const std::string &name : enumPackages(static_cast<const char *>(nullptr))) {
        PackageInfo rec;
        if (!getPackageInfo(name, rec, nullptr)) {
            continue;
        }
        for (uint32_t bit : services) {
            if (isServiceEnabled(rec.package.c_str()) && (rec.start_dep_services & bit) != 0) {
                out.push_back(rec);
                break;
            }
        }
    }
} catch (...) {
    PKG_ESCAPED_VOID();
}

}  // namespace TAVOPackageTool
