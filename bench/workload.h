#pragma once

// Generated workloads for the benchmarks. Every benchmark process runs inside
// a fresh sandbox, so these write /var/packages, /volume1 and /etc directly.

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

// Deterministic generator, so two runs measure the same packages.
class Rng {
  public:
    explicit Rng(uint64_t seed) : s_(seed * 0x9E3779B97F4A7C15ull + 1) {}
    uint64_t next();
    // Uniform in [lo, hi].
    uint64_t range(uint64_t lo, uint64_t hi) { return lo + next() % (hi - lo + 1); }

  private:
    uint64_t s_;
};

std::string packageName(size_t i);

// One package's INFO text of roughly `size` bytes: the usual keys, localized
// texts and three base64 icons that take up most of the size. deps is the
// install_dep_packages value (may be empty).
std::string infoText(const std::string &name, size_t size, const std::string &deps, Rng &rng);

// Random acyclic dependencies among n packages: each package depends on up
// to four packages of lower rank in a random permutation, some with a version
// condition, and now and then on a package outside the set.
std::vector<std::string> dependencyStrings(size_t n, Rng &rng);

struct RegistryStats {
    size_t packages = 0;
    uint64_t infoBytes = 0;  // total size of the INFO files
};

// Writes n installed packages under root (root/<name>/INFO, scripts/,
// target link into /volume1/@appstore/<name>); INFO sizes uniform in 1..20 KB.
RegistryStats makeRegistry(const std::string &root, size_t n, uint64_t seed);

// A registry of n packages prepared once under /var/bench and moved to
// /var/packages on demand (a rename: the same overlay).
class RegistrySwap {
  public:
    // Makes /var/packages hold the registry of n packages, generating it the
    // first time; the previous one goes back to its own place.
    static const RegistryStats &use(size_t n);
    // Parks the registry in place and leaves an empty /var/packages.
    static void park();

  private:
    static size_t current_;
};

// A payload of mib MB in 2 MiB files below dir (bin/ and share/): each file of random bytes or
// of text lines, by kind.
enum class PayloadKind { Random, Text, Mixed /* alternately */ };
void makePayload(const std::string &dir, size_t mib, PayloadKind kind);

// Beside the package file tpk of the payload in src/payload: the floor, a shell script of the
// three commands an install cannot do without (tar xf of the package file, tar zxf of its
// payload, mv to /volume1/@appstore/floorpkg, which it expects gone), and the peer, a gzip .deb
// of the same payload under /opt/bigpkg (the payload moves into it).
void makeFloorAndDeb(const std::string &src, const std::string &tpk, const std::string &floor,
                     const std::string &deb);

// n installed, enabled packages with random dependencies among them whose control scripts only
// exit 0, their desktop links there as after a shutdown; answers the shell script that runs the
// same scripts with "start" (the floor of a start of them all).
std::string makeBootRegistry(size_t n);

// Whether the figure group is one BENCH_FIGURES names (all when it is unset).
bool figureWanted(const char *group);

// File helpers that abort on failure: a benchmark on a half-made workload
// would measure nothing.
void writeFile(const std::string &path, const std::string &data, unsigned mode = 0644);
void makeDirs(const std::string &path);
void removeTree(const std::string &path);
std::string readFile(const std::string &path);
void die(const char *fmt, ...) __attribute__((noreturn, format(printf, 1, 2)));

// Runs argv (no shell) and answers its exit status; -1 when it could not run.
int run(const std::vector<std::string> &argv, bool quiet = true);

// A whole process as users run it: started with posix_spawn (the caller's size costs nothing),
// its output to /dev/null (or the file out), waited for with wait4.
struct Ran {
    int status = -1;       // exit status; -1 when it did not run or was killed
    double seconds = -1;   // from the spawn to the reaping
    double peakBytes = 0;  // the process's peak resident size
};
// The error stream of the last run (a pipeline's: of both).
extern const char kLastErrors[];
Ran spawnTimed(const std::vector<std::string> &argv, const std::string &out = "/dev/null");
// a | b, timed from the first spawn until both are reaped; status is b's (or a's failure).
Ran spawnPipeTimed(const std::vector<std::string> &a, const std::vector<std::string> &b);

// A dpkg database in dir that holds the packages of the registry as dpkg keeps its own: a
// status file with each one's name, state, version, maintainer, dependencies and description.
// Answers the status file's size.
uint64_t makeDpkgDatabase(const std::string &dir);

double nowSeconds();

}  // namespace bench
