// Dependency and conflict checks against the installed packages.

#include <map>
#include <set>
#include <string>
#include <vector>

#include "metadata/relation_text.h"
#include "tavopkg/package_manager.h"
#include "util/barrier.h"
#include "util/log.h"

namespace TAVOPackageTool {

// Answers whether a package may be stopped, removed or installed, by comparing dependency and
// conflict declarations with the list of installed packages. The checks scan a fresh listing and
// report the packages in the way through names, joined by appendName or as a vector of package
// ids. The stop and dependency checks match by name alone, while the conflict and install checks
// also compare versions. Running state comes from the service status query, whose result code
// isStarted reads straight afterwards.
static const char kLogSource[] = "pkgdependence";

static void appendName(std::string &names, const std::string &name) {
    if (!names.empty()) {
        names += ", ";
    }
    names += name;
}

bool PackageManager::isStarted(const std::string &name) try {
    bool running = false;
    if (getServiceStatus(name, running, true) && running) {
        return true;
    }
    // Without a control script the package cannot be stopped, so it counts as running.
    return getResult() == PKG_ERR_NO_SCRIPT;
} catch (...) {
    return PKG_ESCAPED_FOR(*this, false);
}

// NOLINTNEXTLINE(performance-unnecessary-value-param): the interface takes it by value
bool PackageManager::areDependentPackageStop(std::string name, const char *lang,
                                             std::string &names) try {
    names.clear();
    std::vector<PackageInfo> installed;
    enumPackageInfo(installed, lang);
    for (const PackageInfo &pkg : installed) {
        for (const PackageBasicInfo &dep : pkg.install_dep_packages) {
            if (dep.name != name) {
                continue;
            }
            bool active = false;
            if (!pkg.startable) {
                // Not startable: it runs whenever it is installed.
                active = true;
            } else {
                bool running = false;
                active = getServiceStatus(pkg.package, running, true) && running;
            }
            if (active) {
                appendName(names, pkg.displayname);
                break;
            }
        }
    }
    return names.empty();
} catch (...) {
    return PKG_ESCAPED_FOR(*this, false);
}

// Installed packages with a declaration naming name, in listing order.
static std::vector<PackageInfo> dependantsOf(const std::string &name, const char *lang) {
    // A manager of its own, so the caller's result code stays as it was.
    PackageManager pm;
    std::vector<PackageInfo> installed;
    pm.enumPackageInfo(installed, lang);
    std::vector<PackageInfo> found;
    for (PackageInfo &pkg : installed) {
        for (const PackageBasicInfo &dep : pkg.install_dep_packages) {
            if (dep.name == name) {
                found.push_back(pkg);
                break;
            }
        }
    }
    return found;
}

// NOLINTNEXTLINE(performance-unnecessary-value-param): the interface takes it by value
bool PackageManager::arePackagesDepended(std::string name, const char *lang,
                                         std::string &names) try {
    names.clear();
    for (const PackageInfo &pkg : dependantsOf(name, lang)) {
        appendName(names, pkg.displayname);
    }
    return names.empty();
} catch (...) {
    return PKG_ESCAPED(false);
}

// NOLINTNEXTLINE(performance-unnecessary-value-param): the interface takes it by value
bool PackageManager::arePackagesDepended(std::string name, const char *lang,
                                         std::vector<std::string> &names) try {
    const std::vector<PackageInfo> found = dependantsOf(name, lang);
    for (const PackageInfo &pkg : found) {
        names.push_back(pkg.package);
    }
    return found.empty();
} catch (...) {
    return PKG_ESCAPED(false);
}

// NOLINTNEXTLINE(performance-unnecessary-value-param): the interface takes it by value
bool PackageManager::arePackagesConflict(PackageBasicInfo self, const DepPkgVector &conflicts,
                                         std::string &names, const char *lang) try {
    names.clear();
    std::map<std::string, PackageInfo> installed;
    enumPackageInfoMap(installed, lang);
    std::set<std::string> reported;

    for (const PackageBasicInfo &c : conflicts) {
        auto it = installed.find(c.name);
        if (it == installed.end() || reported.count(it->first) != 0) {
            continue;
        }
        PackageBasicInfo have;
        have.name = it->second.package;
        have.version = it->second.version;
        if (have.compare(c, c.op)) {
            appendName(names, it->second.displayname);
            reported.insert(it->first);
        }
    }

    // An installed package may declare the conflict itself; the first one found is enough.
    for (const auto &entry : installed) {
        if (entry.first == self.name) {
            continue;
        }
        const PackageInfo &q = entry.second;
        for (const PackageBasicInfo &c2 : q.install_conflict_packages) {
            if (c2.name != self.name || !self.compare(c2, c2.op)) {
                continue;
            }
            if (reported.count(entry.first) != 0) {
                continue;
            }
            appendName(names, q.displayname);
            reported.insert(entry.first);
            return true;
        }
    }
    return true;
} catch (...) {
    return PKG_ESCAPED(false);
}

bool PackageManager::arePackagesInstallAndStart(const DepPkgVector &deps, Json::Value &missing,
                                                std::string &names, const char *lang) try {
    if (deps.empty()) {
        return true;
    }
    const PackageBasicInfoMap installed = enumPackageMap();
    names.clear();
    missing = Json::Value(Json::objectValue);
    bool answer = true;

    for (const PackageBasicInfo &d : deps) {
        auto it = installed.find(d.name);
        if (it == installed.end() || !it->second.compare(d, d.op)) {
            const char *rel = PMSRelationText(d.op);
            if (rel != nullptr) {
                Json::Value &member = missing[d.name];
                if (!member.isObject()) {
                    member = Json::Value(Json::objectValue);
                }
                member[rel] = d.version;
            } else {
                missing[d.name] = "";
            }
            answer = false;
            continue;
        }
        if (!isStarted(d.name)) {
            const int code = getResult();
            if (code != PKG_ERR_NO_SCRIPT && code != PKG_ERR_FAILED) {
                PKG_LOG("%s:%d Faild to get %s status, err = %d", d.name.c_str(), code);
            }
            PackageInfo info;
            if (getInstallPackageInfo(d.name, info, lang)) {
                appendName(names, info.displayname);
            } else {
                appendName(names, d.name);
            }
            answer = false;
        }
    }
    return answer;
} catch (...) {
    return PKG_ESCAPED_FOR(*this, false);
}

}  // namespace TAVOPackageTool
