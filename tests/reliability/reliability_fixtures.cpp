/*
 * Builds tar packages by hand, makes package operations stop at a chosen command, and records what
 * an install leaves on disk. Members pass through PackageMembers into TarArchive, and the scripts
 * in them append to a record that CountRecord reads. Scripts and wrapped commands source one hook
 * file, so a test calls WrapCommands, then ArmCounter, runs the operation and ends with Disarm.
 * For a nested run the test binary starts itself again in a sandbox, where HelperEnvironment
 * installs and prints one result line; InstallInNestedSandbox parses that line and compares the
 * resulting tree with a baseline. The tree walks share globals and must not overlap.
 */
#include "reliability_fixtures.h"

#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <tavoplatform/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>

#include "tavopkg/package_manager.h"

namespace reltest {

const char kRecord[] = "/tmp/rel-record";
// Sourced, not executed, by the package scripts and the wrapped commands, so an "exit" in it ends
// the script that reads it. When the file is absent they run as usual.
const char kHook[] = "/tmp/rel-hook";
const char kCount[] = "/tmp/rel-count";
const char kCommands[] = "/tmp/rel-commands";
// Holds the process group id that the hook kills. It must be written before the hook reaches its
// kill point.
const char kPgid[] = "/tmp/rel-pgid";

namespace {

// Writes width - 1 zero-padded digits and no terminator, relying on the zeroed header for the last
// byte: mode 0755 in a field of 8 becomes "0000755". The value must fit: the 12-byte size field
// holds 11 octal digits, so sizes stay below 8 GiB.
void Octal(char *field, size_t width, unsigned long long value) {
    char tmp[24];
    snprintf(tmp, sizeof tmp, "%0*llo", static_cast<int>(width - 1), value);
    memcpy(field, tmp, width - 1);
}

std::string Header(const TarMember &m, size_t size) {
    char h[512];
    memset(h, 0, sizeof h);
    std::string name = m.name, prefix;
    if (name.size() > 100) {  // ustar splits long names at a slash
        // The search starts at index 155, so the prefix can't outgrow its 155-byte field. A
        // 150-byte name with its last slash at 60 gives a prefix of 60 bytes and a name of 89.
        // Without a usable slash the name stays whole and the copy below keeps its first 100
        // bytes.
        size_t cut = name.rfind('/', 155);
        if (cut != std::string::npos && name.size() - cut - 1 <= 100) {
            prefix = name.substr(0, cut);
            name = name.substr(cut + 1);
        }
    }
    memcpy(h, name.data(), std::min<size_t>(name.size(), 100));
    Octal(h + 100, 8, m.mode);
    Octal(h + 108, 8, m.uid);
    Octal(h + 116, 8, m.gid);
    Octal(h + 124, 12, size);
    // A fixed modification time, so the same members give the same archive bytes.
    Octal(h + 136, 12, 1700000000);
    // The checksum is defined over the header with its own field read as eight spaces, so they
    // must be in place before the sum is taken.
    memset(h + 148, ' ', 8);
    h[156] = m.type;
    memcpy(h + 157, m.link.data(), std::min<size_t>(m.link.size(), 100));
    // Six bytes, to include the literal's terminating zero; the version "00" that follows has
    // none.
    memcpy(h + 257, "ustar", 6);
    memcpy(h + 263, "00", 2);
    memcpy(h + 265, "root", 4);
    memcpy(h + 297, "root", 4);
    Octal(h + 329, 8, m.devMajor);
    Octal(h + 337, 8, m.devMinor);
    memcpy(h + 345, prefix.data(), std::min<size_t>(prefix.size(), 155));
    unsigned sum = 0;
    for (unsigned char c : std::string(h, sizeof h)) sum += c;
    // Six digits are enough, as 512 bytes of 255 add up to octal 377000. snprintf puts a zero byte
    // after them, and the space follows it as the format expects.
    snprintf(h + 148, 8, "%06o", sum);
    h[155] = ' ';
    return std::string(h, sizeof h);
}

// The hook is sourced before the record line is printed, so a hook that exits leaves no trace of
// this run in the record. The line has the form "postinst name version", which CountRecord
// matches.
std::string ScriptFor(const std::string &script) {
    return "#!/bin/sh\n[ -r " + std::string(kHook) + " ] && . " + kHook +
           "\nprintf '%s %s %s\\n' '" + script + "' \"$TAVOPKG_PKGNAME\" \"$TAVOPKG_PKGVER\" >> " +
           kRecord + "\nexit 0\n";
}

// Control script: start and stop move a marker; status answers from it.
const char kControl[] =
    "#!/bin/sh\n"
    "[ -r /tmp/rel-hook ] && . /tmp/rel-hook\n"
    "m=\"/tmp/rel-running-$TAVOPKG_PKGNAME\"\n"
    "case \"$1\" in\n"
    " start) touch \"$m\" ;;\n"
    " stop) rm -f \"$m\" ;;\n"
    " status) [ -e \"$m\" ] || exit 3 ;;\n"
    "esac\n"
    "exit 0\n";

}  // namespace

TarMember File(const std::string &name, const std::string &data, unsigned mode) {
    TarMember m;
    m.name = name;
    m.data = data;
    m.mode = mode;
    return m;
}

TarMember Dir(const std::string &name) {
    TarMember m;
    m.name = name;
    m.type = '5';
    m.mode = 0755;
    return m;
}

TarMember Symlink(const std::string &name, const std::string &target) {
    TarMember m;
    m.name = name;
    m.type = '2';
    m.link = target;
    m.mode = 0777;
    return m;
}

// Starts from Symlink because both kinds keep their target in the link field of the header; only
// type and mode differ.
TarMember HardLink(const std::string &name, const std::string &target) {
    TarMember m = Symlink(name, target);
    m.type = '1';
    m.mode = 0644;
    return m;
}

TarMember Node(const std::string &name, char type, unsigned major, unsigned minor) {
    TarMember m;
    m.name = name;
    m.type = type;
    m.mode = 0600;
    m.devMajor = major;
    m.devMinor = minor;
    return m;
}

std::string TarArchive(const std::vector<TarMember> &members) {
    std::string out;
    for (const TarMember &m : members) {
        // Files, and the name headers of pax ('x') and GNU ('L') archives, carry data.
        const bool data = m.type == '0' || m.type == '\0' || m.type == 'x' || m.type == 'L';
        // Other types get size 0 even if their data is set. The size in the header has to agree
        // with the bytes that follow, or a reader would take data for the next header.
        const size_t size = data ? m.data.size() : 0;
        out += Header(m, size);
        if (size) {
            out += m.data;
            // Pads the data to a full 512-byte block: 513 bytes get 511 zeros, while 1024 bytes
            // get none, thanks to the outer modulo.
            out.append((512 - size % 512) % 512, '\0');
        }
    }
    // Two zero blocks mark the end of a tar archive.
    out.append(1024, '\0');
    return out;
}

// Compresses through a temporary directory with the real gzip, which replaces "d" by "d.gz". The
// -n option leaves name and time out of the result, so equal input gives equal output. Failures
// are reported to the running test; without a temporary directory the result is empty.
std::string Gzip(const std::string &data) {
    char dir[] = "/tmp/relgz.XXXXXX";
    if (!mkdtemp(dir)) {
        ADD_FAILURE() << "mkdtemp";
        return {};
    }
    const std::string in = std::string(dir) + "/d";
    tavotest::WriteFile(in, data);
    tavotest::RunResult r = tavotest::RunProgram({"/bin/gzip", "-n", "-1", in});
    if (r.status != 0) ADD_FAILURE() << "gzip: " << r.out;
    std::string gz = tavotest::ReadFile(in + ".gz");
    tavotest::RemoveAll(dir);
    return gz;
}

// The extra pairs go after the defaults, so a key given in both is handed on twice, the caller's
// last.
std::string InfoOf(const std::string &name, const std::string &version,
                   const tavotest::KeyValues &extra) {
    tavotest::KeyValues kv = {{"maintainer", "m"}, {"description", "d"}, {"arch", "noarch"}};
    kv.insert(kv.end(), extra.begin(), extra.end());
    return tavotest::InfoText(name, version, kv);
}

// Relative to the package's target directory. The two upgrade scripts below spell out the same
// path, so a change here has to be made there too.
const char kDataFile[] = "var/data.db";
const char kDataText[] = "the owner's data\n";

namespace {

// Moves the data file out of the old target into the upgrade's temporary directory, from where
// kPostupgrade fetches it. A package without the file passes; a failed mkdir or mv ends with 1, so
// the script reports that the data was not saved.
const char kPreupgrade[] =
    "#!/bin/sh\n[ -r /tmp/rel-hook ] && . /tmp/rel-hook\n"
    "printf 'preupgrade %s %s\\n' \"$TAVOPKG_PKGNAME\" \"$TAVOPKG_PKGVER\" >> /tmp/rel-record\n"
    "/bin/mkdir -p \"$TAVOPKG_PKGINST_TEMP_DIR/var\" || exit 1\n"
    "if [ -e \"$TAVOPKG_PKGDEST/var/data.db\" ]; then\n"
    "  /bin/mv -f \"$TAVOPKG_PKGDEST/var/data.db\" \"$TAVOPKG_PKGINST_TEMP_DIR/var/data.db\" "
    "|| exit 1\nfi\nexit 0\n";
// Runs against the new target and moves the saved file back; mv -f lets it replace a file that the
// new payload brought at the same path.
const char kPostupgrade[] =
    "#!/bin/sh\n[ -r /tmp/rel-hook ] && . /tmp/rel-hook\n"
    "printf 'postupgrade %s %s\\n' \"$TAVOPKG_PKGNAME\" \"$TAVOPKG_PKGVER\" >> /tmp/rel-record\n"
    "if [ -e \"$TAVOPKG_PKGINST_TEMP_DIR/var/data.db\" ]; then\n"
    "  /bin/mkdir -p \"$TAVOPKG_PKGDEST/var\" &&\n"
    "  /bin/mv -f \"$TAVOPKG_PKGINST_TEMP_DIR/var/data.db\" \"$TAVOPKG_PKGDEST/var/data.db\" "
    "|| exit 1\nfi\nexit 0\n";

// A replaced member keeps its place and mode, and only its data changes. A name not found is
// appended as an executable file.
void SetMember(std::vector<TarMember> &members, const std::string &name, const std::string &data) {
    for (auto &m : members)
        if (m.name == name) {
            m.data = data;
            return;
        }
    members.push_back(File(name, data, 0755));
}

}  // namespace

// Swaps the plain recording scripts of PackageMembers for ones that carry the data file over. They
// still source the hook and write the record, so counting and killing work as before. Call it
// before the members go into TarArchive.
void KeepDataAcrossUpgrade(std::vector<TarMember> &members) {
    SetMember(members, "scripts/preupgrade", kPreupgrade);
    SetMember(members, "scripts/postupgrade", kPostupgrade);
}

TarMember PayloadMember(const tavotest::FileMap &payload) {
    std::vector<TarMember> files;
    std::map<std::string, bool> dirs;
    for (const auto &f : payload) {
        // Emits each parent directory once, ahead of the first file in it: "lib/part0/f1" gives
        // "./lib/", "./lib/part0/" and then the file.
        for (size_t p = f.first.find('/'); p != std::string::npos; p = f.first.find('/', p + 1))
            if (!dirs[f.first.substr(0, p)]) {
                dirs[f.first.substr(0, p)] = true;
                files.push_back(Dir("./" + f.first.substr(0, p) + "/"));
            }
        files.push_back(File("./" + f.first, f.second));
    }
    return File("package.tgz", Gzip(TarArchive(files)));
}

// Six of the scripts write to the record. start-stop-status doesn't: it sources the hook and keeps
// its state in a marker file named after the package.
std::vector<TarMember> PackageMembers(const std::string &name, const std::string &version,
                                      const tavotest::FileMap &payload,
                                      const tavotest::KeyValues &extra) {
    std::vector<TarMember> m;
    m.push_back(File("INFO", InfoOf(name, version, extra)));
    m.push_back(PayloadMember(payload));
    m.push_back(Dir("scripts/"));
    m.push_back(File("scripts/start-stop-status", kControl, 0755));
    for (const char *s :
         {"preinst", "postinst", "preuninst", "postuninst", "preupgrade", "postupgrade"})
        m.push_back(File(std::string("scripts/") + s, ScriptFor(s), 0755));
    return m;
}

// Counts record lines from index "from" on, so a test can leave out earlier operations. With an
// empty version the wanted text ends in a space and is compared as a prefix: "preinst foo "
// matches version 1.0 and 2.0 of foo, but not package foobar.
int CountRecord(const std::string &script, const std::string &name, const std::string &version,
                size_t from) {
    const std::vector<std::string> lines = tavotest::ReadLines(kRecord);
    const std::string want = script + " " + name + " " + version;
    int n = 0;
    for (size_t i = from; i < lines.size(); ++i)
        n += version.empty() ? lines[i].compare(0, want.size(), want) == 0 : lines[i] == want;
    return n;
}

tavotest::FileMap MakePayload(const std::string &version, size_t bigFiles, size_t bigSize,
                              size_t smallFiles) {
    // Seeded from the version, so one version gives the same payload in every call within a run,
    // and a test can rebuild the expected files instead of storing them. Random bytes hardly
    // compress, which keeps the package about as big as its payload.
    std::mt19937_64 rng(std::hash<std::string>()(version));
    tavotest::FileMap out;
    for (size_t i = 0; i < bigFiles; ++i) {
        std::string data(bigSize, '\0');
        // Fills whole 8-byte words; when bigSize is no multiple of 8, the last one to seven bytes
        // stay zero.
        for (size_t k = 0; k + 8 <= data.size(); k += 8) {
            const uint64_t v = rng();
            memcpy(&data[k], &v, 8);
        }
        out["data/big" + std::to_string(i) + ".bin"] = data;
    }
    // Fifty files go into each directory: number 120 becomes "lib/part2/f120".
    for (size_t i = 0; i < smallFiles; ++i)
        out["lib/part" + std::to_string(i / 50) + "/f" + std::to_string(i)] =
            version + " small " + std::to_string(i) + "\n";
    out["VERSION"] = version + "\n";
    return out;
}

namespace {

// nftw passes no user data to its callback, so the target map and the root reach SnapOne through
// these globals.
Snapshot *g_snap;
std::string g_root;

// Describes an entry as text: a kind letter, then for files mode, size, content hash and owner, as
// in "f 644 5 <hash> u0". Two snapshots can thus be compared as plain maps. UnsafeEntry parses
// this format and HoldsExactly reads the kind, so they must change together.
int SnapOne(const char *path, const struct stat *st, int flag, struct FTW *) {
    // Keeps the slash after the root: "/root-only/keep" under "/root-only" becomes "/keep".
    // HoldsExactly and InstallMayWrite count on it, so roots are passed without a trailing slash.
    // The root itself is left out.
    std::string rel = path + g_root.size();
    if (rel.empty()) return 0;
    std::ostringstream v;
    if (flag == FTW_SL || S_ISLNK(st->st_mode)) {
        v << "l " << tavotest::ReadLink(path);
    } else if (S_ISDIR(st->st_mode)) {
        v << "d " << std::oct << (st->st_mode & 07777) << std::dec << " u" << st->st_uid;
    } else if (S_ISREG(st->st_mode)) {
        v << "f " << std::oct << (st->st_mode & 07777) << std::dec << " " << st->st_size << " "
          << std::hash<std::string>()(tavotest::ReadFile(path)) << " u" << st->st_uid;
    } else {
        v << "s " << std::oct << st->st_mode << std::dec << " " << st->st_rdev << " u"
          << st->st_uid;
    }
    (*g_snap)[rel] = v.str();
    return 0;
}

unsigned long long g_bytes;
int SumOne(const char *, const struct stat *st, int, struct FTW *) {
    if (S_ISREG(st->st_mode)) g_bytes += static_cast<unsigned long long>(st->st_size);
    return 0;
}

}  // namespace

// FTW_PHYS reports links as links, so nothing outside the tree is read into the walk. A root that
// doesn't exist gives an empty map. g_snap points to a local and is valid only during the walk.
Snapshot TakeSnapshot(const std::string &root) {
    Snapshot s;
    g_snap = &s;
    g_root = root;
    nftw(root.c_str(), SnapOne, 32, FTW_PHYS);
    return s;
}

unsigned long long TreeBytes(const std::string &root) {
    g_bytes = 0;
    nftw(root.c_str(), SumOne, 32, FTW_PHYS);
    return g_bytes;
}

::testing::AssertionResult HoldsPayload(const std::string &dir, const tavotest::FileMap &payload) {
    for (const auto &f : payload) {
        const std::string got = tavotest::ReadFile(dir + "/" + f.first);
        if (got != f.second)
            return ::testing::AssertionFailure()
                   << dir << "/" << f.first << " holds " << got.size() << " bytes, not the "
                   << f.second.size() << " of the payload";
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult HoldsExactly(const std::string &dir, const tavotest::FileMap &files) {
    ::testing::AssertionResult held = HoldsPayload(dir, files);
    if (!held) return held;
    for (const auto &e : TakeSnapshot(dir)) {
        // Directories and links may be there without being listed; regular files and special files
        // must belong to the package.
        if (e.second.compare(0, 2, "f ") != 0 && e.second.compare(0, 2, "s ") != 0) continue;
        if (!files.count(e.first.substr(1)))
            return ::testing::AssertionFailure() << dir << e.first << " is not part of the package";
    }
    return ::testing::AssertionSuccess();
}

pid_t ForkOperation(const std::function<bool()> &fn) {
    // Empties the stdio buffers first, since the child would inherit a copy of any pending output
    // and it could appear twice.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // The child leads its own group, with an id equal to its pid, so KillGroup reaches the
        // operation together with the scripts and commands it started. _exit then keeps the child
        // from running the test program's exit handlers.
        setpgid(0, 0);
        _exit(fn() ? 0 : 1);
    }
    if (pid > 0) setpgid(pid, pid);  // no race with the kill that may follow at once
    return pid;
}

// Returns true only if the operation itself died of SIGKILL, false if it had already ended. The
// pid must be a positive one from ForkOperation: 0 would signal the caller's own group. After that
// it waits up to 2000 times 5 ms, about ten seconds, for the rest of the group to vanish.
bool KillGroup(pid_t pid) {
    kill(-pid, SIGKILL);
    int st = 0;
    bool killed = false;
    if (waitpid(pid, &st, 0) == pid) killed = WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL;
    // Orphans of the group go to the sandbox, which reaps them.
    for (int i = 0; i < 2000 && kill(-pid, 0) == 0; ++i) {
        kill(-pid, SIGKILL);
        usleep(5000);
    }
    return killed;
}

// Gives the exit status, 128 plus the signal number for a killed child (137 for SIGKILL), or -1
// when the wait fails.
int WaitChild(pid_t pid) {
    int st = 0;
    if (waitpid(pid, &st, 0) != pid) return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// Tries the lock in a child that exits at once, so a lock it obtains ends with it and the caller's
// own lock state is not touched.
bool PackageLockFree() {
    pid_t pid = fork();
    if (pid == 0) _exit(TLIBCFileLock(TLIBC_LOCK_PKG, 0) == 0 ? 0 : 1);
    return WaitChild(pid) == 0;
}

void WrapCommands() {
    tavotest::MakeDirs("/tmp/rel-real");
    for (const char *prog : {"tar", "mv", "cp", "rm"}) {
        const std::string path = std::string("/bin/") + prog;
        const std::string real = std::string("/tmp/rel-real/") + prog;
        // Copies the program only the first time. On a second call /bin already holds the wrapper,
        // and copying that would make it exec itself forever.
        if (!tavotest::Exists(real)) tavotest::WriteFile(real, tavotest::ReadFile(path), 0755);
        // Only shell builtins before the exec: the wrapper must not run itself.
        tavotest::WriteFile(path + ".rel-new",
                            std::string("#!/bin/sh\n[ -r ") + kHook + " ] && . " + kHook +
                                "\nexec " + real + " \"$@\"\n",
                            0755);
        // The rename swaps the wrapper in at one stroke, so no command started meanwhile finds a
        // half-written file.
        if (rename((path + ".rel-new").c_str(), path.c_str()) != 0)
            ADD_FAILURE() << "cannot wrap " << path << ": " << strerror(errno);
    }
}

// Numbers each sourcing of the hook and logs its command line. With killAt 3 the third one kills
// the whole process group, and the "exit 137" stops the shell if it is outside that group. With 0
// it only counts, which tells a test how many kill points there are. The hook uses shell builtins
// alone, as a wrapped command in it would source the hook again.
void ArmCounter(int killAt) {
    tavotest::WriteFile(kCount, "0\n");
    tavotest::WriteFile(kCommands, "");
    std::string hook = std::string("read rel_n < ") + kCount + " || rel_n=0\n" +
                       "rel_n=$((rel_n + 1))\necho \"$rel_n\" > " + kCount + "\n" +
                       "echo \"$rel_n $0 $*\" >> " + kCommands + "\n";
    if (killAt > 0)
        hook += "if [ \"$rel_n\" = " + std::to_string(killAt) + " ]; then read rel_pg < " + kPgid +
                "; kill -9 -\"$rel_pg\"; exit 137; fi\n";
    // Written last, so the counter and log are already reset when the first script sees the hook.
    tavotest::WriteFile(kHook, hook);
}

// Returns how often the hook ran since ArmCounter. The command log stays for the test to read.
int Disarm() {
    unlink(kHook);
    return atoi(tavotest::ReadFile(kCount).c_str());
}

// --- nested sandbox ------------------------------------------------------------

namespace {

// These two variables carry the request and the optional tmpfs size into the restarted binary.
const char kHelperEnv[] = "TAVOREL_HELPER";
const char kSmallVolumeEnv[] = "TAVOREL_SMALL_VOLUME";

// Returns 0 on failure too, so a caller can't tell that from a full volume.
unsigned long long FreeBytes(const char *path) {
    struct statvfs st;
    if (statvfs(path, &st) != 0) return 0;
    return static_cast<unsigned long long>(st.f_bavail) * st.f_frsize;
}

// Runs the requested operation before any test when the binary was started as
// a helper, and leaves without running tests.
class HelperEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        const char *request = getenv(kHelperEnv);
        // An ordinary test run has no request and goes on to its tests.
        if (!request) return;
        alarm(120);  // a hung operation ends the helper instead of the whole run
        std::string s = request;
        bool ok = true;
        int code = 0;
        if (const char *size = getenv(kSmallVolumeEnv)) {
            if (mount("tmpfs", "/volume1", "tmpfs", 0, (std::string("size=") + size).c_str()) !=
                0) {
                printf("TAVOREL cannot mount /volume1: %s\n", strerror(errno));
                _exit(3);
            }
        }
        // Measured after the mount, so it describes the small volume when there is one.
        const unsigned long long freeBefore = FreeBytes("/volume1");
        // Any other request, such as "noop", installs nothing and reports ok=1 code=0.
        if (s.compare(0, 8, "install:") == 0) {
            TAVOPackageTool::PackageManager mgr;
            ok = mgr.install("admin", s.substr(8), "/volume1", false, nullptr, "enu", false);
            code = mgr.getResult();
        }
        printf("TAVOREL ok=%d code=%d free=%llu,%llu\n", ok ? 1 : 0, code, freeBefore,
               FreeBytes("/volume1"));
        // _exit doesn't flush stdio, so the result line would be lost without this. The status is
        // 0 even after a failed install; the outcome is in the printed line.
        fflush(stdout);
        _exit(0);
    }
};

// Registered during static initialization, before main starts the tests. GoogleTest owns the
// object, so it must not be deleted here.
const ::testing::Environment *const g_helper =
    ::testing::AddGlobalTestEnvironment(new HelperEnvironment);

std::string SelfPath() {
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    return n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string();
}

Snapshot RunHelper(const std::string &request, tavotest::RunResult &r) {
    static int seq = 0;
    const std::string keep =
        "/tmp/rel-keep-" + std::to_string(getpid()) + "-" + std::to_string(seq++);
    // Null outside a running test, so this works only from within one. The filter names the
    // current test because GoogleTest sets up environments only when a test is selected; the
    // helper leaves before that test starts.
    const ::testing::TestInfo *t = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter =
        std::string("--gtest_filter=") + t->test_suite_name() + "." + t->name();
    setenv(kHelperEnv, request.c_str(), 1);
    r = tavotest::RunProgram(
        {tavotest::SandboxProgram(), "--keep", keep, "--", SelfPath(), filter});
    // Cleared at once, or a later run of this binary would act as a helper too.
    unsetenv(kHelperEnv);
    Snapshot s = TakeSnapshot(keep);
    tavotest::RemoveAll(keep);
    return s;
}

}  // namespace

NestedResult InstallInNestedSandbox(const std::string &file, const char *smallVolume) {
    (void)g_helper;
    static Snapshot baseline;
    static bool haveBaseline = false;
    tavotest::RunResult r;
    // The baseline comes from a run that installs nothing and is taken once per process. It holds
    // what the sandbox and the binary leave by themselves, and is made before the small-volume
    // variable is set.
    if (!haveBaseline) {
        baseline = RunHelper("noop", r);
        haveBaseline = true;
    }
    NestedResult res;
    if (smallVolume) setenv(kSmallVolumeEnv, smallVolume, 1);
    Snapshot after = RunHelper("install:" + file, r);
    unsetenv(kSmallVolumeEnv);
    res.exitStatus = r.status;
    res.out = r.out;
    int ok = 0, code = -1;
    // A helper that dies early or can't mount prints no "ok=" and "code=" pair, so res keeps its
    // initial ok and code. The free-space numbers are optional for the match.
    const size_t at = r.out.find("TAVOREL ");
    if (at != std::string::npos &&
        sscanf(r.out.c_str() + at, "TAVOREL ok=%d code=%d free=%llu,%llu", &ok, &code,
               &res.freeBefore, &res.freeAfter) >= 2) {
        res.ok = ok != 0;
        res.code = code;
    }
    // Lists entries that are new or differ from the baseline; one that disappeared is not
    // reported.
    for (const auto &e : after) {
        auto b = baseline.find(e.first);
        if (b == baseline.end() || b->second != e.second) res.written[e.first] = e.second;
    }
    return res;
}

namespace {

// Needs a slash after the prefix, so "/tmp/lock" covers "/tmp/lock/lock_pkg" but not
// "/tmp/locker".
bool Under(const std::string &path, const std::string &prefix) {
    return path == prefix ||
           (path.compare(0, prefix.size(), prefix) == 0 && path[prefix.size()] == '/');
}

}  // namespace

// Takes a path and its description as found in the written map. Trees allow everything below them,
// while the second list allows just the exact path.
bool InstallMayWrite(const std::string &name, const std::string &path, const std::string &kind) {
    const std::vector<std::string> trees = {"/var/packages/" + name,
                                            "/volume1/@appstore/" + name,
                                            "/volume1/@tmp",
                                            "/tmp/@tmp",
                                            "/tmp/lock",
                                            "/tmp/install_progress_" + name,
                                            kRecord,
                                            "/var/@tmp",
                                            "/var/tavo/platform",
                                            "/usr/tavo/etc/packages/" + name,
                                            "/usr/tavo/tavoman/webman/3rdparty/" + name};
    for (const auto &t : trees)
        if (Under(path, t)) return true;
    // "/var/packages/@tavopkg": the library's journal place, left empty.
    const std::vector<std::string> files = {"/var/log/tavopkg.log",   "/var/packages",
                                            "/var/packages/@tavopkg", "/volume1/@appstore",
                                            "/usr/local/packages",    "/usr/local/etc/rc.d"};
    for (const auto &f : files)
        if (path == f) return true;
    // Directories copied up on the way to an allowed path.
    if (kind.compare(0, 2, "d ") == 0) {
        // The arguments of Under are swapped here: the path may be a parent of an allowed one.
        // "/usr/tavo" passes as a directory, but a regular file of that name does not.
        for (const auto *list : {&trees, &files})
            for (const auto &t : *list)
                if (Under(t, path)) return true;
    }
    return false;
}

std::string UnsafeEntry(const std::string &kind) {
    if (kind.compare(0, 2, "s ") == 0) return "a device, FIFO or socket";
    // A snapshot stores neither mode nor owner for a link, so there is nothing more to check.
    if (kind.compare(0, 2, "l ") == 0) return "";
    unsigned mode = 0;
    // Reads the octal mode after the kind letter and stops at the space: "d 2755 u0" gives 02755,
    // whose setgid bit is caught next.
    sscanf(kind.c_str() + 2, "%o", &mode);
    if (mode & 06000) return "a setuid or setgid bit";
    // The owner is the last field, hence the search from the end, and the whole rest must equal "
    // u0", so " u01" or " u1000" fails.
    const size_t u = kind.rfind(" u");
    if (u == std::string::npos || kind.compare(u, std::string::npos, " u0") != 0)
        return "not owned by root";
    return "";
}

}  // namespace reltest
