// Listing, ordering and catalogue figures, in one process inside a sandbox.
//
//   listing:   enumPackageInfo vs a loop that only opens and reads each INFO
//   ordering:  getDependencyOrder / hasCycle vs the adjacency-matrix Graph on
//              the same packages, and vs listing them
//   catalogue: a cached catalogue query plus the mapping of every entry vs
//              jsoncpp parsing the same file

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <json/json.h>

#include "report.h"
#include "tavopkg/tavopkg.h"
#include "workload.h"

using namespace TAVOPackageTool;

namespace {

// The least work a listing has to do: open and read every INFO once.
size_t readAllInfo() {
    size_t total = 0;
    DIR *d = opendir("/var/packages");
    if (!d) bench::die("no registry");
    static char buf[1 << 16];
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        char path[512];
        snprintf(path, sizeof path, "/var/packages/%s/INFO", e->d_name);
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0) total += static_cast<size_t>(n);
        close(fd);
    }
    closedir(d);
    return total;
}

// The ordering as written for the adjacency matrix: one vertex per package,
// an edge from each package to each listed dependency, then the sort.
bool matrixOrder(const std::vector<PackageInfo> &pkgs, std::vector<std::string> &order) {
    Graph g(pkgs.size());
    std::map<std::string, uint64_t> index;
    for (const PackageInfo &p : pkgs) index[p.package] = g.addVertex(p.package);
    for (uint64_t i = 0; i < pkgs.size(); ++i) {
        for (const PackageBasicInfo &dep : pkgs[i].install_dep_packages) {
            auto it = index.find(dep.name);
            if (it != index.end()) g.addEdge(i, it->second);
        }
    }
    if (!g.topologicalSort()) return false;
    order = g.getResult();
    return true;
}

// A package about to be installed that depends on three installed ones.
PackageInfo newcomer() {
    PackageInfo p;
    p.package = "newcomer";
    p.version = "1.0-0001";
    PMSExplodeDepPKGString("pkg00000>=1.0:pkg00042:pkg00077", p.install_dep_packages);
    return p;
}

void BM_List(benchmark::State &state) {
    bench::RegistrySwap::use(state.range(0));
    PackageManager pm;
    for (auto _ : state) {
        std::vector<PackageInfo> out;
        pm.enumPackageInfo(out, nullptr);
        if (out.size() != static_cast<size_t>(state.range(0))) state.SkipWithError("short listing");
        benchmark::DoNotOptimize(out.data());
    }
}

void BM_ListFloor(benchmark::State &state) {
    bench::RegistrySwap::use(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(readAllInfo());
}

void BM_Order(benchmark::State &state) {
    bench::RegistrySwap::use(state.range(0));
    PackageManager pm;
    for (auto _ : state) {
        std::vector<std::string> order;
        if (!pm.getDependencyOrder(order) || order.size() != static_cast<size_t>(state.range(0)))
            state.SkipWithError("no order");
        benchmark::DoNotOptimize(order.data());
    }
}

void BM_OrderMatrix(benchmark::State &state) {
    bench::RegistrySwap::use(state.range(0));
    PackageManager pm;
    for (auto _ : state) {
        std::vector<PackageInfo> pkgs;
        pm.enumPackageInfo(pkgs, nullptr);
        std::vector<std::string> order;
        if (!matrixOrder(pkgs, order)) state.SkipWithError("no order");
        benchmark::DoNotOptimize(order.data());
    }
}

void BM_HasCycle(benchmark::State &state) {
    bench::RegistrySwap::use(state.range(0));
    PackageManager pm;
    const PackageInfo pkg = newcomer();
    for (auto _ : state) {
        if (pm.hasCycle(pkg)) state.SkipWithError("unexpected cycle");
    }
}

void BM_HasCycleMatrix(benchmark::State &state) {
    bench::RegistrySwap::use(state.range(0));
    PackageManager pm;
    const PackageInfo pkg = newcomer();
    for (auto _ : state) {
        std::vector<PackageInfo> pkgs;
        pm.enumPackageInfo(pkgs, nullptr);
        pkgs.push_back(pkg);
        std::vector<std::string> order;
        if (!matrixOrder(pkgs, order)) state.SkipWithError("unexpected cycle");
    }
}

// --- catalogue ---------------------------------------------------------------

const size_t kCatalogueEntries = 5000;
std::string g_cacheFile;

void makeCatalogue() {
    bench::Rng rng(77);
    Json::Value packages(Json::arrayValue);
    for (size_t i = 0; i < kCatalogueEntries; ++i) {
        const std::string name = bench::packageName(i);
        Json::Value e(Json::objectValue);
        e["package"] = name;
        e["version"] = std::to_string(rng.range(1, 9)) + "." + std::to_string(rng.range(0, 30)) +
                       "-" + std::to_string(rng.range(1000, 9999));
        e["dname"] = name + " Suite";
        e["desc"] = std::string(rng.range(100, 900), 'd');
        e["maintainer"] = "Bench Maintainer";
        e["maintainer_url"] = "http://example.invalid/m/" + name;
        e["distributor"] = "Bench Distributor";
        e["distributor_url"] = "http://example.invalid/d";
        e["silent_install"] = rng.next() % 2 == 0;
        e["silent_upgrade"] = true;
        e["silent_uninstall"] = false;
        e["support_conf_folder"] = rng.next() % 3 == 0;
        e["link"] = "http://example.invalid/dl/" + name + ".tpk";
        e["size"] = Json::UInt64(rng.range(10000, 900000000));
        e["type"] = Json::UInt64(rng.range(0, 3));
        e["md5"] = "0123456789abcdef0123456789abcdef";
        e["depsers"] = "apache-web ssh";
        if (i > 0 && rng.next() % 2) {
            Json::Value deps(Json::objectValue);
            deps[bench::packageName(rng.next() % i)]["pkg_min_ver"] = "1.0";
            deps[bench::packageName(rng.next() % i)] = "";
            e["conf_deppkgs"] = deps;
        } else if (i > 0) {
            e["deppkgs"] = bench::packageName(rng.next() % i) + ">=1.0";
        }
        e["conflictpkgs"] = "oldtool<2.0";
        // Members the mapping does not read, as a real catalogue sends them.
        e["thumbnail"].append("http://example.invalid/img/" + name + "_72.png");
        e["thumbnail"].append("http://example.invalid/img/" + name + "_120.png");
        e["snapshot"].append("http://example.invalid/img/" + name + "_s1.png");
        e["changelog"] = std::string(rng.range(50, 400), 'c');
        e["price"] = 0;
        e["download_count"] = Json::UInt64(rng.range(0, 1000000));
        e["recent_download_count"] = Json::UInt64(rng.range(0, 10000));
        e["beta"] = false;
        e["category"] = Json::UInt64(rng.range(1, 12));
        packages.append(e);
    }
    Json::Value reply(Json::objectValue);
    reply["packages"] = packages;

    std::string dir;
    if (!PMSGetListTmpDir(dir)) bench::die("no catalogue cache directory");
    g_cacheFile = dir + "tavoserver.enu";
    Json::FastWriter w;
    bench::writeFile(g_cacheFile, w.write(reply));  // written now, so it is fresh
}

void BM_Catalogue(benchmark::State &state) {
    if (g_cacheFile.empty()) makeCatalogue();
    for (auto _ : state) {
        Json::Value result;
        if (!TAVOPackageServer::PMSQueryTavoPkgServer(false, "enu", result)) {
            state.SkipWithError("query failed");
            break;
        }
        const Json::Value &list = result["packages"];
        std::vector<PackageInfo> records;
        records.reserve(list.size());
        for (const Json::Value &e : list) {
            records.emplace_back();
            PMSMapJsonToPackageInfo(e, records.back());
        }
        if (records.size() != kCatalogueEntries) state.SkipWithError("short catalogue");
        benchmark::DoNotOptimize(records.data());
    }
}

void BM_CatalogueParse(benchmark::State &state) {
    if (g_cacheFile.empty()) makeCatalogue();
    for (auto _ : state) {
        const std::string text = bench::readFile(g_cacheFile);
        Json::Value v;
        Json::Reader reader;
        if (!reader.parse(text, v, false)) state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(v.size());
    }
}

// The fast order must be the matrix's order: a fast wrong answer is no figure.
void checkSameOrder(size_t n) {
    bench::RegistrySwap::use(n);
    PackageManager pm;
    std::vector<PackageInfo> pkgs;
    pm.enumPackageInfo(pkgs, nullptr);
    std::vector<std::string> fast, matrix;
    if (!pm.getDependencyOrder(fast) || !matrixOrder(pkgs, matrix) || fast != matrix)
        bench::die("the order differs from the matrix order at %zu packages", n);
}

}  // namespace

#define REPS Repetitions(5)->ComputeStatistics("min", bench::minOf)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond)->UseRealTime()
#define SIZES Arg(100)->Arg(1000)->Arg(2000)->Arg(5000)

BENCHMARK(BM_ListFloor)->SIZES->REPS;
BENCHMARK(BM_List)->SIZES->REPS;
BENCHMARK(BM_Order)->SIZES->REPS;
BENCHMARK(BM_HasCycle)->SIZES->REPS;
BENCHMARK(BM_OrderMatrix)->Arg(100)->Arg(1000)->REPS;
BENCHMARK(BM_HasCycleMatrix)->Arg(1000)->REPS;
// Cubic, and worse once the matrix leaves the caches: 2,000 packages take
// seconds, 5,000 took more than ten minutes, so the matrix stops at 2,000.
BENCHMARK(BM_OrderMatrix)->Arg(2000)->Iterations(1)->Repetitions(2)->ComputeStatistics("min", bench::minOf)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CatalogueParse)->REPS;
BENCHMARK(BM_Catalogue)->REPS;

// BENCH_PROFILE=list|order|catalogue: repeat one operation for a profiler.
int profile(const std::string &what) {
    PackageManager pm;
    if (what == "catalogue") makeCatalogue();
    else bench::RegistrySwap::use(5000);
    const char *loops = getenv("BENCH_LOOPS");
    for (int i = 0, n = loops ? atoi(loops) : 30; i < n; ++i) {
        if (what == "list") {
            std::vector<PackageInfo> out;
            pm.enumPackageInfo(out, nullptr);
        } else if (what == "order") {
            std::vector<std::string> order;
            pm.getDependencyOrder(order);
        } else if (what == "catalogue") {
            Json::Value result;
            TAVOPackageServer::PMSQueryTavoPkgServer(false, "enu", result);
            std::vector<PackageInfo> records(result["packages"].size());
            size_t i = 0;
            for (const Json::Value &e : result["packages"]) PMSMapJsonToPackageInfo(e, records[i++]);
        }
    }
    return 0;
}

int main(int argc, char **argv) {
    if (const char *p = getenv("BENCH_PROFILE")) return profile(p);
    benchmark::Initialize(&argc, argv);
    checkSameOrder(1000);
    bench::Collector c;
    benchmark::RunSpecifiedBenchmarks(&c);
    auto t = [&c](const std::string &n) { return c.seconds(n); };

    printf("\n");
    for (long n : {100L, 1000L, 5000L}) {
        const std::string s = std::to_string(n);
        bench::figure("1", "listing, " + s + " packages", n, t("BM_List/" + s), t("BM_ListFloor/" + s),
                      3.0, "<= 3");
    }
    // Linear growth: the cost per package at 5,000 against that at 100.
    bench::figure("1", "listing, per-package cost 5000 vs 100", 5000, t("BM_List/5000") / 5000,
                  t("BM_List/100") / 100, 1.5, "<= 1.5 (linear)");
    bench::figure("2", "getDependencyOrder vs matrix, 1000", 1000, t("BM_Order/1000"),
                  t("BM_OrderMatrix/1000"), 0.1, "<= 0.1");
    bench::figure("2", "hasCycle vs matrix, 1000", 1000, t("BM_HasCycle/1000"),
                  t("BM_HasCycleMatrix/1000"), 0.1, "<= 0.1");
    bench::figure("2", "getDependencyOrder vs matrix, 2000", 2000, t("BM_Order/2000"),
                  t("BM_OrderMatrix/2000"), 0, "-");
    for (long n : {1000L, 5000L}) {
        const std::string s = std::to_string(n);
        bench::figure("2", "getDependencyOrder vs listing, " + s, n, t("BM_Order/" + s),
                      t("BM_List/" + s), 2.0, "<= 2");
        bench::figure("2", "hasCycle vs listing, " + s, n, t("BM_HasCycle/" + s), t("BM_List/" + s),
                      2.0, "<= 2");
    }
    bench::figure("5", "catalogue query+map vs jsoncpp, 5000", 5000, t("BM_Catalogue"),
                  t("BM_CatalogueParse"), 1.5, "<= 1.5");

    for (long n : {100L, 1000L, 2000L, 5000L}) {
        const std::string s = std::to_string(n);
        bench::series("1: enumPackageInfo", n, t("BM_List/" + s));
        bench::series("1: floor (read each INFO)", n, t("BM_ListFloor/" + s));
        bench::series("2: getDependencyOrder", n, t("BM_Order/" + s));
        bench::series("2: hasCycle", n, t("BM_HasCycle/" + s));
        bench::series("2: matrix Graph order", n, t("BM_OrderMatrix/" + s));
    }
    benchmark::Shutdown();
    return 0;
}
