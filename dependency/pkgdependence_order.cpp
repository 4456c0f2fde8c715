// Dependency orders of installed packages. Every order is a stop order: each
// package comes before the packages that it depends on.
//
// The orders are computed with the linear-time equivalents of Graph's sort
// and walk (dependency/order_fast.h); they give the same order and the same
// failure as the matrix on every input.

#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "dependency/order_fast.h"
#include "metadata/info_fields.h"
#include "registry/registry_private.h"
#include "tavopkg/info_file.h"
#include "tavopkg/package_manager.h"
#include "tavopkg/registry_paths.h"
#include "util/barrier.h"
#include "util/log.h"

namespace TAVOPackageTool {

static const char kLogSource[] = "pkgdependence";

static std::string joinNames(const std::vector<PackageInfo> &pkgs) {
    std::string out;
    for (const PackageInfo &p : pkgs) {
        if (!out.empty()) {
            out += ", ";
        }
        out += p.package;
    }
    return out;
}

bool PackageManager::topologicalSortPkgs(std::vector<PackageInfo> *pkgs,
                                         std::vector<std::string> &order) try {
    std::vector<PackageInfo> all;
    if (pkgs == nullptr) {
        PMSEnumPackageDependencies(*this, all);
        pkgs = &all;
    }

    Order::Digraph g;
    // Looked up only, never walked: the order does not depend on it.
    std::unordered_map<std::string, uint64_t> index;
    index.reserve(pkgs->size());
    g.labels.reserve(pkgs->size());
    for (const PackageInfo &p : *pkgs) {
        index[p.package] = g.labels.size();  // a later duplicate takes the name over
        g.labels.push_back(p.package);
    }
    for (uint64_t i = 0; i < pkgs->size(); ++i) {
        for (const PackageBasicInfo &dep : (*pkgs)[i].install_dep_packages) {
            auto it = index.find(dep.name);
            if (it != index.end()) {
                g.edges.emplace_back(i, it->second);  // dependant to dependency
            }
        }
    }

    std::vector<std::string> result;
    if (!Order::topologicalSort(g, result)) {
        PKG_LOG("%s:%d Cycle in %s", joinNames(*pkgs).c_str());
        return false;
    }
    order = result;
    return true;
} catch (...) {
    return PKG_ESCAPED_FOR(*this, false);
}

bool PackageManager::hasCycle(const PackageInfo &pkg) try {
    std::vector<PackageInfo> pkgs;
    PMSEnumPackageDependencies(*this, pkgs);
    pkgs.push_back(pkg);
    std::vector<std::string> scratch;
    return !topologicalSortPkgs(&pkgs, scratch);
} catch (...) {
    return PKG_ESCAPED_FOR(*this, true);  // what cannot be ordered is refused
}

bool PackageManager::getDependencyOrder(std::vector<std::string> &order) try {
    return topologicalSortPkgs(nullptr, order);
} catch (...) {
    return PKG_ESCAPED_FOR(*this, false);
}

bool PackageManager::getDependencyOrder(const char *name, std::vector<std::string> &order,
                                        bool useEnabled) try {
    if (name == nullptr) {
        return false;
    }
    const std::string self(name);
    if (!PMSCheckPackage(self)) {
        return true;
    }
    std::vector<PackageInfo> installed;
    PMSEnumPackageDependencies(*this, installed);
    if (installed.empty()) {
        return true;
    }

    // Only the packages that depend on name, directly or through one another, can be in its
    // order: only their statuses are asked, so that a package whose status script hangs costs
    // nothing to an operation on a package it has nothing to do with.
    std::set<std::string> dependants{self};
    for (bool grew = true; grew;) {
        grew = false;
        for (const PackageInfo &p : installed) {
            if (dependants.count(p.package)) continue;
            for (const PackageBasicInfo &dep : p.install_dep_packages) {
                if (dependants.count(dep.name)) {
                    dependants.insert(p.package);
                    grew = true;
                    break;
                }
            }
        }
    }

    Order::Digraph g;
    std::map<std::string, uint64_t> index;
    {
        // Status queries of its own, so the caller's result code is left alone.
        PackageManager probe;
        for (const PackageInfo &p : installed) {
            bool active;
            if (p.package == self) {
                active = true;
            } else if (!dependants.count(p.package)) {
                active = false;
            } else if (useEnabled) {
                active = access(PMSRegistryEnabledPath(p.package).c_str(), F_OK) == 0;
            } else {
                active = probe.isStarted(p.package);
            }
            if (active) {
                index[p.package] = g.labels.size();
                g.labels.push_back(p.package);
            }
        }
    }
    for (const PackageInfo &p : installed) {
        auto to = index.find(p.package);
        if (to == index.end()) {
            continue;
        }
        for (const PackageBasicInfo &dep : p.install_dep_packages) {
            auto from = index.find(dep.name);
            if (from != index.end()) {
                g.edges.emplace_back(from->second, to->second);  // dependency to dependant
            }
        }
    }

    auto start = index.find(self);
    if (start == index.end()) {
        return true;
    }
    std::vector<std::string> walk;
    Order::visit(g, start->second, walk);

    std::vector<PackageInfo> records;
    for (const std::string &label : walk) {
        PackageInfo info;
        if (PMSLoadPKGInfoFields(PMSRegistryDir(label), info, nullptr, InfoFields::Dependencies)) {
            records.push_back(info);
        }
    }
    const bool ok = topologicalSortPkgs(&records, order);
    if (order.empty()) {
        order.push_back(self);
    }
    return ok;
} catch (...) {
    return PKG_ESCAPED_FOR(*this, false);
}

// NOLINTNEXTLINE(performance-unnecessary-value-param): the interface takes it by value
bool PackageManager::getDepPkgListStop(std::string name, const char *lang, Json::Value &list) try {
    std::vector<std::string> order;
    if (!getDependencyOrder(name.c_str(), order, false)) {
        return true;
    }
    list = Json::Value(Json::arrayValue);
    for (const std::string &n : order) {
        if (n == name) {
            continue;
        }
        PackageInfo info;
        if (getInstallPackageInfo(n, info, lang) && info.startable) {
            Json::Value item(Json::objectValue);
            item["name"] = info.displayname;
            item["id"] = n;
            list.append(item);
        }
    }
    return list.empty();
} catch (...) {
    return PKG_ESCAPED_FOR(*this, false);
}

}  // namespace TAVOPackageTool
