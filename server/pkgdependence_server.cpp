// A package of the maker's catalogue with everything it depends on there,
// in an order in which they can be installed (walked from the end).

#include <map>
#include <string>
#include <vector>

#include "dependency/order_fast.h"
#include "server/server_internal.h"
#include "tavopkg/catalogue.h"
#include "tavopkg/package_manager.h"
#include "tavopkg/package_server.h"
#include "util/barrier.h"
#include "util/log.h"

// Turns the maker's catalogue into the list of one package and its dependencies. The server entry
// point parses the reply into records and hands them to getAncestryDependencyOrder, which builds a
// graph with edges from package to dependency, takes what Order::visit yields from the requested
// package and sorts it. The record vector is both input and result of that second step: it goes in
// as the whole catalogue and comes back as the answer.
static const char kLogSource[] = "pkgdependence";

namespace TAVOPackageTool {

bool PackageManager::getAncestryDepOrderByServer(const char *name, const char *lang,
                                                 std::vector<PackageInfo> &out) try {
    if (!lang || !name) return PKG_FAIL(*this, PKG_ERR_FAILED, "%s:%d Bad Parameter");
    Json::Value catalogue;
    if (!TAVOPackageServer::PMSQueryTavoPkgServer(false, lang, catalogue)) {
        return PKG_FAIL(*this, PKG_ERR_SERVER, "%s:%d Failed to query pacakge server");
    }
    // The maker's catalogue may also be the bare array of entries.
    const Json::Value *list = catalogue.isArray()
                                  ? &catalogue
                                  : TAVOPackageServer::Internal::Member(catalogue, "packages");
    if (!list) {
        return PKG_FAIL(*this, PKG_ERR_SERVER, "%s:%d Format error: jsData has no packages member");
    }
    if (!list->isArray()) {
        return PKG_FAIL(*this, PKG_ERR_SERVER, "%s:%d Format error: jsData is not json array");
    }

    std::vector<PackageInfo> records;
    bool found = false;
    for (const Json::Value &entry : *list) {
        const std::string pkg = TAVOPackageServer::Internal::MemberText(entry, "package");
        if (pkg.empty()) continue;
        PackageInfo info;
        if (!PMSMapJsonToPackageInfo(entry, info)) {
            return PKG_FAIL(*this, PKG_ERR_FAILED, "%s:%d Failed map json data to PackageInfo");
        }
        if (pkg == name) found = true;
        records.push_back(info);
    }
    if (!found) return Fail(*this, PKG_ERR_NOT_INSTALLED);
    std::vector<std::string> order;
    if (!getAncestryDependencyOrder(name, records, order)) {
        return PKG_FAIL(*this, PKG_ERR_FAILED, "%s:%d Failed to get dependecy of package [%s]",
                        name);
    }
    out = records;
    return true;
} catch (...) {
    return PKG_ESCAPED_FOR(*this, false);
}

bool PackageManager::getAncestryDependencyOrder(const char *name, std::vector<PackageInfo> &pkgs,
                                                std::vector<std::string> &order) try {
    if (!name) return false;
    if (pkgs.empty()) return true;

    // The walk of the installed packages' orders, on the same vertices and
    // edges the matrix would hold: a catalogue has thousands of entries, and
    // the matrix took memory quadratic and time cubic in their number.
    Order::Digraph graph;
    graph.labels.reserve(pkgs.size());
    std::map<std::string, uint64_t> vertexOf;
    std::map<std::string, PackageInfo> recordOf;
    std::map<std::string, size_t> lastIndexOf;
    for (size_t i = 0; i < pkgs.size(); ++i) {
        const PackageInfo &p = pkgs[i];
        vertexOf[p.package] = graph.labels.size();
        graph.labels.push_back(p.package);
        recordOf[p.package] = p;
        lastIndexOf[p.package] = i;
    }

    order.clear();
    for (size_t i = 0; i < pkgs.size(); ++i) {
        const PackageInfo &p = pkgs[i];
        // A name listed twice stands for its later record alone, dependencies included.
        if (lastIndexOf[p.package] != i) continue;
        for (const PackageBasicInfo &dep : p.install_dep_packages) {
            auto it = vertexOf.find(dep.name);
            if (it == vertexOf.end()) {
                order.push_back(dep.name);
                PKG_LOG("%s:%d Failed to find the dependecence between %s and %s",
                        p.package.c_str(), dep.name.c_str());
                continue;
            }
            graph.edges.emplace_back(vertexOf[p.package], it->second);
        }
    }

    auto self = vertexOf.find(name);
    if (self == vertexOf.end()) return true;

    std::vector<std::string> ancestry;
    Order::visit(graph, self->second, ancestry);
    pkgs.clear();
    for (const std::string &n : ancestry) pkgs.push_back(recordOf[n]);
    const size_t placed = pkgs.size();

    const bool sorted = topologicalSortPkgs(&pkgs, order);
    if (order.empty()) order.push_back(name);

    pkgs.clear();
    for (size_t i = 0; i < order.size() && i < placed; ++i) {
        auto it = recordOf.find(order[i]);
        pkgs.push_back(it != recordOf.end() ? it->second : PackageInfo());
    }
    return sorted;
} catch (...) {
    return PKG_ESCAPED_FOR(*this, false);
}

}  // namespace TAVOPackageTool
