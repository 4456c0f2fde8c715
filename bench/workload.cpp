/*
 * Builds the synthetic registries, payloads and package databases that the benchmarks work on, and
 * runs child processes while measuring their time and peak memory. Content is drawn from a seeded
 * Rng, so an extra or reordered draw changes what follows it. makeRegistry draws the dependencies
 * first, then writes each package from infoText; RegistrySwap and makeBootRegistry put such a
 * registry at /var/packages. For processes, spawnWith sets up the descriptors and starts the
 * child, and reap waits for it and reads its memory use. The writing helpers end the whole process
 * through die, while the process runners report failure in their result.
 */
#include "workload.h"

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <numeric>

#include "tavopkg/tavopkg.h"

// Handed to posix_spawn unchanged, so children inherit this process's environment.
extern char **environ;

namespace bench {

uint64_t Rng::next() {
    // splitmix64
    uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
    // The shifts bring high bits down and the multiplications carry low bits up, so even the
    // lowest bits, which callers take with %, depend on the whole state. Unsigned overflow wraps
    // and is part of the method.
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Writes to stderr to keep stdout for the result lines, and ends with status 2. Callers rely on it
// not returning and have no fallback after it.
void die(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    fprintf(stderr, "bench: ");
    vfprintf(stderr, fmt, ap);
    fprintf(stderr, "\n");
    va_end(ap);
    exit(2);
}

void writeFile(const std::string &path, const std::string &data, unsigned mode) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) die("cannot write %s: %s", path.c_str(), strerror(errno));
    size_t off = 0;
    // write may take fewer bytes than offered, so the loop goes on from off. An interrupted call
    // has written nothing and is repeated from the same place.
    while (off < data.size()) {
        ssize_t n = write(fd, data.data() + off, data.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            die("cannot write %s: %s", path.c_str(), strerror(errno));
        }
        off += static_cast<size_t>(n);
    }
    // The mode given to open is cut by the umask and ignored for a file that exists already;
    // fchmod sets it exactly, so scripts really become 0755. close is checked because some file
    // systems report a write error only there.
    if (fchmod(fd, mode) != 0 || close(fd) != 0) die("cannot close %s", path.c_str());
}

std::string readFile(const std::string &path) {
    std::string out;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // A file that cannot be opened reads as empty, so a caller cannot tell the two apart.
    if (fd < 0) return out;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(fd);
    return out;
}

void makeDirs(const std::string &path) {
    std::string cur;
    size_t pos = 0;
    while (pos != std::string::npos) {
        // Searching from pos + 1 skips the leading slash: "/var/packages" makes "/var", then, once
        // find returns npos, the whole path. An existing directory is accepted, so repeated calls
        // do no harm.
        pos = path.find('/', pos + 1);
        cur = path.substr(0, pos);
        if (cur.empty()) continue;
        if (mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST)
            die("cannot mkdir %s: %s", cur.c_str(), strerror(errno));
    }
}

// The answer is -1 when fork or the wait fails or a signal ended the child; a program that cannot
// be executed shows as 127. There is no PATH search, so argv[0] must be a path.
int run(const std::vector<std::string> &argv, bool quiet) {
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        if (quiet) {
            int null = open("/dev/null", O_WRONLY);
            if (null >= 0) {
                dup2(null, 1);
                dup2(null, 2);
            }
        }
        std::vector<char *> args;
        for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        // _exit rather than exit: the child holds a copy of the parent's stdio buffers, and
        // flushing them here would print that output twice.
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

const char kLastErrors[] = "/tmp/bench-last-stderr";

namespace {

// The pointers borrow from argv, which must outlive the returned vector. The const_cast only suits
// the exec interface, which does not modify the strings.
std::vector<char *> argvOf(const std::vector<std::string> &argv) {
    std::vector<char *> args;
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    return args;
}

// Spawns argv with stdin from in (-1: /dev/null) and stdout to out (-1: the file outPath).
pid_t spawnWith(const std::vector<std::string> &argv, int in, int out, const std::string &outPath,
                int closeFd) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // dup2 gives a copy without close-on-exec, so the pipe end survives as descriptor 0 or 1
    // although the original was opened with O_CLOEXEC.
    if (in >= 0)
        posix_spawn_file_actions_adddup2(&fa, in, 0);
    else
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (out >= 0)
        posix_spawn_file_actions_adddup2(&fa, out, 1);
    else
        posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
    // What it says on its error stream is kept for the message of a failed run.
    posix_spawn_file_actions_addopen(&fa, 2, kLastErrors, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The pipe end this child does not use. A reader that kept the write end open would never see
    // the end of its input.
    if (closeFd >= 0) posix_spawn_file_actions_addclose(&fa, closeFd);
    std::vector<char *> args = argvOf(argv);
    pid_t pid = -1;
    // posix_spawn returns an error number instead of setting errno and leaves pid undefined on
    // failure, hence the reset to -1.
    if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

// wait4 reports the resources of this one child, where getrusage would mix in earlier ones. Linux
// gives ru_maxrss in KiB, hence the factor 1024. Because peak keeps the maximum, a pipeline
// reports its larger process and not the sum.
int reap(pid_t pid, double &peak) {
    int status = 0;
    struct rusage ru;
    while (wait4(pid, &status, 0, &ru) < 0)
        if (errno != EINTR) return -1;
    peak = std::max(peak, static_cast<double>(ru.ru_maxrss) * 1024.0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

Ran spawnTimed(const std::vector<std::string> &argv, const std::string &out) {
    Ran r;
    const double t0 = nowSeconds();
    const pid_t pid = spawnWith(argv, -1, -1, out, -1);
    // seconds stays -1 here, and summarise leaves such a round out of the ratios.
    if (pid < 0) return r;
    r.status = reap(pid, r.peakBytes);
    r.seconds = nowSeconds() - t0;
    return r;
}

Ran spawnPipeTimed(const std::vector<std::string> &a, const std::vector<std::string> &b) {
    Ran r;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return r;
    const double t0 = nowSeconds();
    const pid_t pa = spawnWith(a, -1, fds[1], "", fds[0]);
    const pid_t pb = pa < 0 ? -1 : spawnWith(b, fds[0], -1, "/dev/null", fds[1]);
    // Both ends must be closed before waiting. With the write end open here, b would never see end
    // of file; with the read end open, a could block on a full pipe after b had quit.
    close(fds[0]);
    close(fds[1]);
    if (pa < 0 || pb < 0) return r;
    const int sa = reap(pa, r.peakBytes);
    const int sb = reap(pb, r.peakBytes);
    r.seconds = nowSeconds() - t0;
    // Any failure of a becomes -1, so a exiting with 1 while b exits with 0 does not pass as
    // success.
    r.status = sa != 0 ? -1 : sb;
    return r;
}

// The packages come from enumPackageInfo, so the registry to be mirrored has to be in place before
// the call.
uint64_t makeDpkgDatabase(const std::string &dir) {
    using namespace TAVOPackageTool;
    PackageManager pm;
    std::vector<PackageInfo> pkgs;
    pm.enumPackageInfo(pkgs, nullptr);
    std::string status;
    for (const PackageInfo &p : pkgs) {
        status += "Package: " + p.package + "\nStatus: install ok installed\nPriority: optional\n";
        status += "Section: misc\nInstalled-Size: " + std::to_string(p.extractsize / 1024 + 1);
        status += "\nMaintainer: " + p.maintainer + " <maintainer@example.invalid>\n";
        status += "Architecture: all\nVersion: " + p.version + "\n";
        std::string depends;
        for (const PackageBasicInfo &d : p.install_dep_packages)
            depends += (depends.empty() ? "" : ", ") + d.name;
        // The field is left out when there are no dependencies, rather than written empty.
        if (!depends.empty()) status += "Depends: " + depends + "\n";
        // In dpkg's format the lines of a long description start with a space, and an empty line
        // ends the package's entry.
        status += "Description: " + p.displayname + "\n " + p.description + "\n\n";
    }
    makeDirs(dir + "/info");
    makeDirs(dir + "/updates");
    writeFile(dir + "/status", status);
    return status.size();
}

void removeTree(const std::string &path) {
    // rm -rf succeeds on a path that does not exist, so callers need not check first.
    if (run({"/bin/rm", "-rf", path}) != 0) die("cannot remove %s", path.c_str());
}

// A monotonic clock, so setting the system time does not disturb a measurement. Only differences
// between two calls mean anything.
double nowSeconds() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::string packageName(size_t i) {
    char buf[32];
    // Zero padding keeps names in index order when sorted, up to pkg99999.
    snprintf(buf, sizeof buf, "pkg%05zu", i);
    return buf;
}

static std::string base64(const std::string &in) {
    static const char tbl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Every 3 bytes begun take 4 characters: 16 bytes need 24.
    out.reserve((in.size() + 2) / 3 * 4);
    size_t i = 0;
    // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two
    // bytes.
    for (; i + 2 < in.size(); i += 3) {
        // The casts stop a byte above 127 from being sign-extended over its neighbours.
        uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
        out += tbl[v >> 18];
        out += tbl[(v >> 12) & 63];
        out += tbl[(v >> 6) & 63];
        out += tbl[v & 63];
    }
    // One byte left gives two characters and "==", two bytes give three characters and "=".
    if (i < in.size()) {
        uint32_t v = uint8_t(in[i]) << 16;
        if (i + 1 < in.size()) v |= uint8_t(in[i + 1]) << 8;
        out += tbl[v >> 18];
        out += tbl[(v >> 12) & 63];
        out += i + 1 < in.size() ? tbl[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// base64 of a fake PNG whose encoded form is about `chars` long.
static std::string icon(size_t chars, Rng &rng) {
    std::string raw("\x89PNG\r\n\x1a\n", 8);
    // Base64 grows 3 bytes to 4 characters, so 400 characters need 300 bytes. The minimum of 16
    // leaves random bytes after the 8-byte signature even for a tiny icon.
    const size_t bytes = std::max<size_t>(chars * 3 / 4, 16);
    while (raw.size() < bytes) raw += static_cast<char>(rng.next() & 0xff);
    return base64(raw);
}

static const char *const kWords[] = {"media",  "server", "backup", "photo", "sync",    "cloud",
                                     "stream", "index",  "secure", "fast",  "manager", "web",
                                     "home",   "files",  "notes",  "mail",  "video",   "music"};

static std::string words(size_t n, Rng &rng) {
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        if (i) out += ' ';
        out += kWords[rng.next() % (sizeof kWords / sizeof kWords[0])];
    }
    return out;
}

// Writes the fixed keys first and then sizes the icons from what is left, so a new key must go
// before that calculation to be counted.
std::string infoText(const std::string &name, size_t size, const std::string &deps, Rng &rng) {
    std::string t;
    // Values are not escaped, so they must hold no double quote or newline.
    auto kv = [&t](const char *k, const std::string &v) {
        t += k;
        t += "=\"";
        t += v;
        t += "\"\n";
    };
    kv("package", name);
    kv("version", std::to_string(rng.range(1, 9)) + "." + std::to_string(rng.range(0, 20)) + "-" +
                      std::to_string(rng.range(1000, 9999)));
    kv("displayname", name + " " + words(2, rng));
    kv("description", words(rng.range(8, 30), rng));
    kv("description_enu", words(rng.range(8, 30), rng));
    kv("displayname_ger", name + " " + words(2, rng));
    kv("description_ger", words(rng.range(8, 30), rng));
    kv("displayname_fre", name + " " + words(2, rng));
    kv("description_fre", words(rng.range(8, 30), rng));
    kv("maintainer", "Bench Maintainer");
    kv("maintainer_url", "http://example.invalid/" + name);
    kv("distributor", "Bench Distributor");
    kv("distributor_url", "http://example.invalid/dist");
    kv("arch", "x86 x64 bromolow cedarview avoton");
    kv("firmware", "6.0-5000");
    kv("adminport", std::to_string(rng.range(1024, 65000)));
    kv("adminurl", "/" + name + "/");
    kv("adminprotocol", "http https");
    kv("lmxuidir", "ui");
    kv("lmxappname", "App." + name);
    kv("checkport", "yes");
    kv("startable", "yes");
    kv("helpurl", "http://example.invalid/help/" + name);
    kv("install_dep_services", "apache-web ssh");
    kv("start_dep_services", "apache-web");
    kv("instuninst_restart_services", "apache-web");
    kv("startstop_restart_services", "samba nfs");
    kv("support_center", "no");
    // About half of the packages carry the key with an empty value.
    kv("report_url", rng.next() % 2 ? "http://example.invalid/report" : "");
    kv("silent_install", "no");
    kv("extractsize", std::to_string(rng.range(1000, 900000)));
    kv("checksum", base64(std::string(16, 'x')).substr(0, 32));
    if (!deps.empty()) kv("install_dep_packages", deps);
    // The icons fill the file up to its size.
    const size_t fixed = t.size() + 3 * 24;
    // The test comes before the subtraction because these are unsigned: a small size would
    // otherwise wrap to a huge icon. In that case the text ends up longer than asked.
    const size_t rest = size > fixed ? size - fixed : 64;
    // The icons share the rest 1 : 2 : 4. With 8000 characters left they get about 1142, 2285 and
    // 4571.
    kv("package_icon", icon(rest / 7, rng));
    kv("package_icon_120", icon(rest * 2 / 7, rng));
    kv("package_icon_256", icon(rest * 4 / 7, rng));
    return t;
}

// Gives each package a random rank and lets it depend only on lower ones, which rules out cycles.
// Element i of the result belongs to packageName(i).
std::vector<std::string> dependencyStrings(size_t n, Rng &rng) {
    std::vector<size_t> rank(n);
    std::iota(rank.begin(), rank.end(), 0);
    // Fisher-Yates shuffle: each position from the end swaps with one at or before it, so rank
    // stays a permutation of 0 to n - 1.
    for (size_t i = n; i > 1; --i) std::swap(rank[i - 1], rank[rng.next() % i]);
    // byRank[r] is the package of rank r; a package depends only on lower ranks.
    std::vector<size_t> byRank(n);
    // Inverts the permutation: ranks {2, 0, 1} give byRank {1, 2, 0}.
    for (size_t i = 0; i < n; ++i) byRank[rank[i]] = i;
    // Two of the six entries are empty, so about a third of the dependencies have no version
    // condition.
    static const char *const kRel[] = {"", "", ">=", ">", "<", "="};
    std::vector<std::string> out(n);
    for (size_t i = 0; i < n; ++i) {
        const size_t r = rank[i];
        // Nothing lies below rank 0, and going on would take a remainder by zero in the choice of
        // back.
        if (r == 0) continue;
        const size_t k = rng.range(0, 4);
        std::string s;
        // At rank 20 the first dependency lands on ranks 12 to 19 and later ones anywhere from 0
        // to 19. Draws are independent, so the same package can come up twice.
        for (size_t j = 0; j < k; ++j) {
            // Mostly near neighbours in rank, so chains are long, as on a real box.
            const size_t back = 1 + rng.next() % std::min<size_t>(r, j == 0 ? 8 : r);
            const char *rel = kRel[rng.next() % 6];
            if (!s.empty()) s += ':';
            s += packageName(byRank[r - back]);
            // Yields entries such as "pkg00012>=3.0", joined by colons.
            if (*rel) s += std::string(rel) + std::to_string(rng.range(1, 9)) + ".0";
        }
        // About one package in ten also names a package that no registry here contains, so unmet
        // dependencies occur in the workload.
        if (rng.next() % 10 == 0) s += (s.empty() ? "" : ":") + std::string("absentpkg>=1.0");
        out[i] = s;
    }
    return out;
}

RegistryStats makeRegistry(const std::string &root, size_t n, uint64_t seed) {
    Rng rng(seed);
    makeDirs(root);
    makeDirs("/volume1/@appstore");
    // Drawn for all packages before the first INFO text, from the same generator, so n affects the
    // later contents as well as the seed.
    const auto deps = dependencyStrings(n, rng);
    RegistryStats st;
    for (size_t i = 0; i < n; ++i) {
        const std::string name = packageName(i);
        const std::string dir = root + "/" + name;
        makeDirs(dir + "/scripts");
        const std::string info = infoText(name, rng.range(1024, 20480), deps[i], rng);
        writeFile(dir + "/INFO", info);
        writeFile(dir + "/scripts/start-stop-status", "#!/bin/sh\nexit 0\n", 0755);
        // Registries of different sizes share these directories, since their package names
        // overlap; makeDirs accepts those already there.
        const std::string target = "/volume1/@appstore/" + name;
        makeDirs(target);
        if (symlink(target.c_str(), (dir + "/target").c_str()) != 0 && errno != EEXIST)
            die("cannot link %s/target", dir.c_str());
        st.packages++;
        st.infoBytes += info.size();
    }
    return st;
}

void makePayload(const std::string &dir, size_t mib, PayloadKind kind) {
    makeDirs(dir + "/bin");
    makeDirs(dir + "/share");
    Rng rng(5);
    // Each file holds 2 MiB, so an odd mib is rounded down: 5 gives two files, 4 MiB. The fixed
    // seed makes repeated payloads identical.
    for (size_t i = 0; i < mib / 2; ++i) {
        const bool random =
            kind == PayloadKind::Random || (kind == PayloadKind::Mixed && i % 2 == 0);
        std::string data;
        data.reserve(2 << 20);
        if (random) {
            // 2 MiB is a multiple of 8, so the random data ends exactly at that size; the text
            // branch has to cut its last line instead.
            while (data.size() < (2u << 20)) {
                const uint64_t v = rng.next();
                data.append(reinterpret_cast<const char *>(&v), sizeof v);
            }
        } else {
            size_t line = 0;
            while (data.size() < (2u << 20))
                data += "line " + std::to_string(line++) + ": the quick brown fox " +
                        std::to_string(rng.range(0, 999)) + " jumps over the lazy dog\n";
            data.resize(2u << 20);
        }
        writeFile(dir + (random ? "/bin/blob" : "/share/data") + std::to_string(i), data);
    }
}

// For paths in the generated shell script; s must not contain a single quote itself.
static std::string quoted(const std::string &s) { return "'" + s + "'"; }

void makeFloorAndDeb(const std::string &src, const std::string &tpk, const std::string &floor,
                     const std::string &deb) {
    const std::string w = "/volume1/@tmp/floor/pkginstall";
    // With set -e a failed step ends the script with a non-zero status instead of letting it run
    // on to a seemingly good end.
    std::string f = "#!/bin/sh\nset -e\n";
    f += "mkdir -p " + quoted(w + "/package") + "\n";
    f += "tar xf " + quoted(tpk) + " -C " + quoted(w) + "\n";
    f += "tar zxf " + quoted(w + "/package.tgz") + " -C " + quoted(w + "/package") + "\n";
    // If floorpkg still existed as a directory, mv would put the package inside it instead of in
    // its place, so it has to be removed between runs.
    f += "mv -f " + quoted(w + "/package") + " /volume1/@appstore/floorpkg\n";
    f += "rm -rf " + quoted(w) + "\n";
    writeFile(floor, f, 0755);

    const std::string root = src + "/deb";
    makeDirs(root + "/DEBIAN");
    makeDirs(root + "/opt");
    // A rename, so src/payload is gone afterwards: whatever else needs it must run before, and a
    // second call for the same src ends in die.
    if (rename((src + "/payload").c_str(), (root + "/opt/bigpkg").c_str()) != 0) die("rename");
    writeFile(root + "/DEBIAN/control",
              "Package: bigpkg\nVersion: 1.0\nArchitecture: all\nMaintainer: Bench "
              "<bench@example.invalid>\nDescription: benchmark payload\n");
    // The archive lists root as the owner whoever builds it, and gzip matches the compression that
    // the floor script unpacks.
    if (run({"/usr/bin/dpkg-deb", "-Zgzip", "--root-owner-group", "--build", root, deb}) != 0)
        die("cannot build the .deb");
    // Takes the moved payload with it; only the .deb remains.
    removeTree(root);
}

std::string makeBootRegistry(size_t n) {
    if (access("/var/packages", F_OK) == 0) removeTree("/var/packages");
    removeTree("/usr/tavo/tavoman/webman/3rdparty");
    makeDirs("/usr/tavo/tavoman/webman/3rdparty");
    makeRegistry("/var/packages", n, 4000 + n);
    // The packages need the web server (start_dep_services): the NAS has it on.
    makeDirs("/var/tavo/platform/services/sitehost");
    writeFile("/var/tavo/platform/services/sitehost/enabled", "");
    std::string loop = "#!/bin/sh\n";
    for (size_t i = 0; i < n; ++i) {
        const std::string name = packageName(i);
        writeFile("/var/packages/" + name + "/enabled", "");
        makeDirs("/volume1/@appstore/" + name + "/ui");
        // The calls run one after another in index order and ignore dependencies, which is
        // harmless as these scripts only exit 0.
        loop += "/var/packages/" + name + "/scripts/start-stop-status start\n";
    }
    const std::string script = "/var/bench-boot-floor.sh";
    writeFile(script, loop, 0755);
    return script;
}

bool figureWanted(const char *group) {
    const char *only = getenv("BENCH_FIGURES");
    if (!only || !*only) return true;
    // Commas around both the list and the group make the match whole: with "F10,F2" the group F1
    // is not found. Blanks are not trimmed, so the list must have none.
    const std::string list = std::string(",") + only + ",";
    return list.find(std::string(",") + group + ",") != std::string::npos;
}

// The size of the registry now at /var/packages; 0 means none of ours is there, so 0 cannot serve
// as a registry size.
size_t RegistrySwap::current_ = 0;

// Each size is generated once per process and afterwards only renamed: use(100), use(1000),
// use(100) builds two registries. The returned reference stays valid over later calls because a
// std::map does not move its elements.
const RegistryStats &RegistrySwap::use(size_t n) {
    static std::map<size_t, RegistryStats> made;
    if (current_ == n) return made[n];
    makeDirs("/var/bench");
    if (current_ != 0) {
        const std::string back = "/var/bench/reg-" + std::to_string(current_);
        if (rename("/var/packages", back.c_str()) != 0) die("cannot park the registry");
    } else if (access("/var/packages", F_OK) == 0) {
        // Whatever stands here was not put in place by this class, such as the empty directory
        // park leaves, and is deleted rather than kept.
        removeTree("/var/packages");
    }
    const std::string mine = "/var/bench/reg-" + std::to_string(n);
    // The wait below is needed only after generating, since a rename leaves the times of the files
    // inside as they were.
    if (!made.count(n)) {
        made[n] = makeRegistry(mine, n, 1000 + n);
        // A listing trusts its index only for files older than a tick of the
        // file times (a second): until then a registry just made is read from
        // its INFO files, as right after an install. The figures are those of
        // a settled registry, the state a NAS is in nearly all of the time.
        usleep(1200 * 1000);
    }
    // Relies on the branches above having cleared /var/packages, as a directory cannot be renamed
    // over one that is not empty.
    if (rename(mine.c_str(), "/var/packages") != 0) die("cannot move the registry in place");
    current_ = n;
    return made[n];
}

void RegistrySwap::park() {
    if (current_ != 0) {
        const std::string back = "/var/bench/reg-" + std::to_string(current_);
        if (rename("/var/packages", back.c_str()) != 0) die("cannot park the registry");
        // Without the reset, a following use of the same size would return at once and leave
        // /var/packages empty.
        current_ = 0;
    } else if (access("/var/packages", F_OK) == 0) {
        removeTree("/var/packages");
    }
    makeDirs("/var/packages");
}

}  // namespace bench
