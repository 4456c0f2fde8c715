// Listing, ordering and catalogue figures, in one process inside a sandbox.
//
//   listing:   enumPackageInfo vs a loop that only opens and reads each INFO
//   ordering:  getDependencyOrder / hasCycle vs the adjacency-matrix Graph on
//              the same packages, and vs listing them
//   catalogue: a cached catalogue query plus the mapping of every entry vs
//              jsoncpp parsing the same file

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <json/json.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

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

// The least work an order has to do: read the two fields it needs from every
// INFO (the name and the dependencies) and sort them with tsort(1).
void readTwoFieldsAndTsort() {
    DIR *d = opendir("/var/packages");
    if (!d) bench::die("no registry");
    static char buf[1 << 16];
    std::string pairs;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        char path[512];
        snprintf(path, sizeof path, "/var/packages/%s/INFO", e->d_name);
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        std::string text;
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
        close(fd);
        // The value of key="value" at the start of a line, without its quotes.
        auto field = [&text](const std::string &key) {
            const std::string k = key + "=\"";
            size_t at = text.compare(0, k.size(), k) == 0 ? 0 : text.find("\n" + k);
            if (at == std::string::npos) return std::string();
            if (at != 0 || text[0] == '\n') at += 1;
            const size_t from = at + k.size();
            size_t end = text.find('\n', from);
            if (end == std::string::npos) end = text.size();
            if (end > from && text[end - 1] == '"') --end;
            return text.substr(from, end - from);
        };
        const std::string name = field("package");
        pairs += name + " " + name + "\n";
        const std::string deps = field("install_dep_packages");
        size_t from = 0;
        while (from < deps.size()) {
            size_t end = deps.find(':', from);
            if (end == std::string::npos) end = deps.size();
            const std::string item = deps.substr(from, end - from);
            pairs += name + " " + item.substr(0, item.find_first_of("<>=")) + "\n";
            from = end + 1;
        }
    }
    closedir(d);
    bench::writeFile("/tmp/bench-tsort.in", pairs);
    if (bench::run({"/usr/bin/tsort", "/tmp/bench-tsort.in"}) != 0) bench::die("tsort failed");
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

// One listing of all installed packages; dies on a short one.
void listAll(size_t n) {
    PackageManager pm;
    std::vector<PackageInfo> out;
    pm.enumPackageInfo(out, nullptr);
    if (out.size() != n) bench::die("short listing: %zu of %zu", out.size(), n);
    benchmark::DoNotOptimize(out.data());
}

// The registry of n packages with its listing index in use: the index trusts an INFO only once
// its file times are a second older than the index's writing, so a registry just made is
// listed once after that second, which writes the index the rounds then read.
void useListed(size_t n) {
    bench::RegistrySwap::use(n);
    usleep(1200 * 1000);
    listAll(n);
}

// A dpkg database of the installed packages, as dpkg keeps its own.
const char kDpkgDir[] = "/var/bench/dpkg";

// The listing without the icons, which dpkg's database has no counterpart of.
void listAllWithoutIcons(size_t n) {
    PackageManager pm;
    std::vector<PackageInfo> out;
    std::vector<std::string> broken;
    PMSEnumPackageInfoWithoutIcons(pm, PMSRegistryRoot().c_str(), out, broken);
    if (out.size() != n) bench::die("short listing: %zu of %zu", out.size(), n);
    benchmark::DoNotOptimize(out.data());
}

void dpkgQuery() {
    if (bench::run({"/usr/bin/dpkg-query", std::string("--admindir=") + kDpkgDir, "-W"}) != 0)
        bench::die("dpkg-query failed");
}

void orderAll(size_t n) {
    PackageManager pm;
    std::vector<std::string> order;
    if (!pm.getDependencyOrder(order) || order.size() != n) bench::die("no order at %zu", n);
    benchmark::DoNotOptimize(order.data());
}

void orderMatrix() {
    PackageManager pm;
    std::vector<PackageInfo> pkgs;
    pm.enumPackageInfo(pkgs, nullptr);
    std::vector<std::string> order;
    if (!matrixOrder(pkgs, order)) bench::die("no matrix order");
    benchmark::DoNotOptimize(order.data());
}

void hasCycle() {
    PackageManager pm;
    if (pm.hasCycle(newcomer())) bench::die("unexpected cycle");
}

void hasCycleMatrix() {
    PackageManager pm;
    std::vector<PackageInfo> pkgs;
    pm.enumPackageInfo(pkgs, nullptr);
    pkgs.push_back(newcomer());
    std::vector<std::string> order;
    if (!matrixOrder(pkgs, order)) bench::die("unexpected cycle");
}

// --- catalogue ---------------------------------------------------------------

const size_t kCatalogueEntries = 5000;
std::string g_cacheFile;

// The cache is named after the server and the system asked: one real query of a server of
// one reply, in a child on 127.0.0.1, leaves it (fresh) where the timed queries find it.
void primeCache(const std::string &body) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (s < 0 || bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(s, 4) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) != 0)
        bench::die("cannot listen");
    const pid_t server = fork();
    if (server == 0) {
        signal(SIGPIPE, SIG_IGN);
        const int c = accept(s, nullptr, nullptr);
        char req[65536];
        if (c >= 0 && recv(c, req, sizeof req, 0) > 0) {
            const std::string head =
                "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                "Content-Length: " +
                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
            const std::string all = head + body;
            for (size_t off = 0; off < all.size();) {
                const ssize_t n = send(c, all.data() + off, all.size() - off, 0);
                if (n <= 0) break;
                off += static_cast<size_t>(n);
            }
        }
        _exit(0);
    }
    close(s);
    const char kDefaults[] = "/etc.defaults/tavoinfo.conf";  // the last line of a key wins
    bench::writeFile(kDefaults, bench::readFile(kDefaults) + "package_server=\"http://127.0.0.1:" +
                                    std::to_string(ntohs(a.sin_port)) + "\"\n");
    Json::Value result;
    const bool ok = TAVOPackageServer::PMSQueryTavoPkgServer(true, "enu", result);
    kill(server, SIGKILL);
    waitpid(server, nullptr, 0);
    if (!ok) bench::die("the catalogue query that fills the cache failed");
}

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
    g_cacheFile = dir + "bench-catalogue.json";
    Json::FastWriter w;
    const std::string text = w.write(reply);
    bench::writeFile(g_cacheFile, text);
    primeCache(text);
}

void catalogueQueryAndMap() {
    Json::Value result;
    if (!TAVOPackageServer::PMSQueryTavoPkgServer(false, "enu", result)) bench::die("query failed");
    const Json::Value &list = result["packages"];
    std::vector<PackageInfo> records;
    records.reserve(list.size());
    for (const Json::Value &e : list) {
        records.emplace_back();
        PMSMapJsonToPackageInfo(e, records.back());
    }
    if (records.size() != kCatalogueEntries) bench::die("short catalogue");
    benchmark::DoNotOptimize(records.data());
}

void catalogueParse() {
    const std::string text = bench::readFile(g_cacheFile);
    Json::Value v;
    Json::Reader reader;
    if (!reader.parse(text, v, false)) bench::die("parse failed");
    benchmark::DoNotOptimize(v.size());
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

// BENCH_PROFILE=list|order|catalogue: repeat one operation for a profiler.
int profile(const std::string &what) {
    PackageManager pm;
    if (what == "catalogue")
        makeCatalogue();
    else if (what == "list")
        useListed(5000);
    else
        bench::RegistrySwap::use(5000);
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
            for (const Json::Value &e : result["packages"])
                PMSMapJsonToPackageInfo(e, records[i++]);
        }
    }
    return 0;
}

namespace {

void listingFigures(int pairs) {
    using bench::timed;
    // 1: listing against the raw reads, at each size; the per-package cost at
    // 5,000 against that at 100 from the same rounds of the two sizes.
    std::map<long, bench::Paired> list;
    for (long n : {100L, 1000L, 2000L, 5000L}) {
        useListed(static_cast<size_t>(n));
        list[n] = bench::paired(timed([n] { listAll(static_cast<size_t>(n)); }),
                                timed([] { benchmark::DoNotOptimize(readAllInfo()); }), pairs);
        if (n != 2000)
            bench::figure("1", "listing, " + std::to_string(n) + " packages", n, list[n],
                          n == 5000 ? 2.0 : 0, n == 5000 ? "<= 2" : "-");
        bench::series("1: enumPackageInfo", n, list[n].ours);
        bench::series("1: floor (read each INFO)", n, list[n].floor);
    }
    // The tool's listing (a process of its own, its JSON to /dev/null) against
    // the library's listing of the same packages.
    bench::RegistrySwap::use(5000);
    bench::figure(
        "1", "tavopkg list --json vs listing, 5000", 5000,
        bench::paired(timed([] {
                          if (bench::run({"/usr/tavo/bin/tavopkg", "list", "--json"}) != 0)
                              bench::die("tavopkg list failed");
                      }),
                      timed([] { listAll(5000); }), pairs),
        2.0, "<= 2");
    // The peer: dpkg-query listing a dpkg database of the same packages (a process of its own,
    // its list to /dev/null).
    bench::makeDpkgDatabase(kDpkgDir);
    const bench::Paired peer = bench::paired(timed([] { listAll(5000); }), timed(dpkgQuery), pairs);
    bench::figure("1", "listing vs dpkg-query -W, 5000", 5000, peer, 0,
                  peer.ratio < 1 ? "beats dpkg-query" : "-");
    const bench::Paired bare =
        bench::paired(timed([] { listAllWithoutIcons(5000); }), timed(dpkgQuery), pairs);
    bench::figure("1", "listing without icons vs dpkg-query -W, 5000", 5000, bare, 0,
                  bare.ratio < 1 ? "beats dpkg-query" : "-");
    // Linear growth: the cost per package at 5,000 against that at 100, from
    // the same rounds. The raw reads grow too (5,000 files no longer fit the
    // caches that 100 do), so the target is on the listing's growth over
    // theirs, round by round: a listing as linear as reading the files is 1.
    const bench::Paired ours =
        bench::pairedOf(list[5000].oursTimes, 5000, list[100].oursTimes, 100);
    const bench::Paired raw =
        bench::pairedOf(list[5000].floorTimes, 5000, list[100].floorTimes, 100);
    bench::figure("1", "listing, per-package cost 5000 vs 100", 5000, ours, 0, "-");
    bench::figure("1", "floor, per-package cost 5000 vs 100", 5000, raw, 0, "-");
    std::vector<double> oursGrowth, rawGrowth;
    for (size_t i = 0; i < list[5000].oursTimes.size() && i < list[100].oursTimes.size(); ++i) {
        oursGrowth.push_back((list[5000].oursTimes[i] / 5000) / (list[100].oursTimes[i] / 100));
        rawGrowth.push_back((list[5000].floorTimes[i] / 5000) / (list[100].floorTimes[i] / 100));
    }
    bench::figure("1", "listing's growth vs the raw reads', 5000 vs 100", 5000,
                  bench::pairedFactors(oursGrowth, rawGrowth), 1.2, "<= 1.2 (linear)");
}

void orderFigures(int pairs) {
    using bench::timed;
    // 2: orders against the matrix, the raw-read floor with tsort, and the listing.
    for (long n : {100L, 1000L}) {
        bench::RegistrySwap::use(static_cast<size_t>(n));
        const auto m = bench::pairedMany(timed([n] { orderAll(static_cast<size_t>(n)); }),
                                         {timed(orderMatrix)}, pairs);
        if (n == 1000)
            bench::figure("2", "getDependencyOrder vs matrix, 1000", n, m[0], 0.1, "<= 0.1");
        bench::series("2: matrix Graph order", n, m[0].floor);
    }
    bench::figure("2", "hasCycle vs matrix, 1000", 1000,
                  bench::paired(timed(hasCycle), timed(hasCycleMatrix), pairs), 0.1, "<= 0.1");
    for (long n : {100L, 1000L, 2000L, 5000L}) {
        bench::RegistrySwap::use(static_cast<size_t>(n));
        const std::string s = std::to_string(n);
        const auto o = bench::pairedMany(
            timed([n] { orderAll(static_cast<size_t>(n)); }),
            {timed(readTwoFieldsAndTsort), timed([n] { listAll(static_cast<size_t>(n)); })}, pairs);
        bench::series("2: getDependencyOrder", n, o[0].ours);
        bench::series("2: floor (two fields + tsort)", n, o[0].floor);
        if (n == 1000 || n == 5000) {
            bench::figure("2", "getDependencyOrder vs two fields+tsort, " + s, n, o[0],
                          n == 5000 ? 1.0 : 0, n == 5000 ? "<= 1" : "-");
            bench::figure("2", "getDependencyOrder vs listing, " + s, n, o[1], 2.0, "<= 2");
            const auto c = bench::paired(timed(hasCycle),
                                         timed([n] { listAll(static_cast<size_t>(n)); }), pairs);
            bench::figure("2", "hasCycle vs listing, " + s, n, c, 2.0, "<= 2");
            bench::series("2: hasCycle", n, c.ours);
        }
    }
}

}  // namespace

int main(int argc, char **argv) {
    if (const char *p = getenv("BENCH_PROFILE")) return profile(p);
    benchmark::Initialize(&argc, argv);
    checkSameOrder(1000);
    const int pairs = bench::pairsWanted();
    using bench::timed;
    if (bench::figureWanted("1")) listingFigures(pairs);
    if (bench::figureWanted("2")) orderFigures(pairs);
    if (bench::figureWanted("5")) {
        makeCatalogue();
        bench::figure("5", "catalogue query+map vs jsoncpp, 5000", 5000,
                      bench::paired(timed(catalogueQueryAndMap), timed(catalogueParse), pairs), 1.5,
                      "<= 1.5");
    }
    benchmark::Shutdown();
    return 0;
}
