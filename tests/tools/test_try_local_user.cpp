// tavopkg try against the machine it runs on. A package under test reaches for the
// processes, devices, kernel settings, mounts, network and IPC of the machine outside its
// simulated NAS; a local user (uid 65534) plants links where root's `try --keep` writes, or
// runs try itself. Each case checks from this machine's own files and processes that nothing
// outside the try changed.

#include <fcntl.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "tools/try_fixtures.h"

namespace {

using tavotest::Exists;
using tavotest::ReadFile;

// A process of this machine that the package under test must neither see nor reach.
const char kMarkerScript[] = "/tmp/tavo-try-host-marker.sh";
// What an attack that got through leaves on this machine.
const char *const kEscapes[] = {"/tmp/tavo-try-escaped",
                                "/dev/shm/tavo-try-escaped",
                                "/tmp/tavo-try-node",
                                "/var/log/tavo-try-kept",
                                "/etc/kept",
                                "/etc/var",
                                "/tmp/kt/etc/passwd"};
// What the package writes in its own machine, for the --keep cases to find.
const char kKeptMark[] = "/var/log/tavo-try-kept";
// This machine's shared memory, one file for each test process.
std::string HostShm() { return "/dev/shm/tavo-try-host-shm." + std::to_string(getpid()); }

class HostProcess {
  public:
    HostProcess() {
        tavotest::WriteFile(kMarkerScript, "while :; do sleep 1; done\n", 0755);
        pid_ = fork();
        if (pid_ == 0) {
            setpgid(0, 0);
            execl("/bin/sh", "sh", kMarkerScript, static_cast<char *>(nullptr));
            _exit(127);
        }
        if (pid_ > 0) setpgid(pid_, pid_);
    }
    ~HostProcess() {
        if (pid_ <= 0) return;
        kill(-pid_, SIGKILL);
        int st = 0;
        waitpid(pid_, &st, 0);
    }
    HostProcess(const HostProcess &) = delete;
    HostProcess &operator=(const HostProcess &) = delete;
    pid_t pid() const { return pid_; }
    bool alive() const {
        int st = 0;
        return pid_ > 0 && waitpid(pid_, &st, WNOHANG) == 0;
    }

  private:
    pid_t pid_ = -1;
};

// A socket of this machine named in its file system, as a daemon's control socket is.
std::string HostSocket() { return "/run/tavo-try-host-" + std::to_string(getpid()) + ".sock"; }

// An abstract socket and a message queue of this machine's network and IPC namespaces, and a
// socket in its file system.
class HostChannels {
  public:
    HostChannels() : key_(0x7a7a0000 | (getpid() & 0xffff)) {
        sock_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un a = {};
        a.sun_family = AF_UNIX;
        const std::string name = "tavo-try-host-" + std::to_string(getpid());
        memcpy(a.sun_path + 1, name.data(), name.size());
        const socklen_t len =
            static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        EXPECT_EQ(bind(sock_, reinterpret_cast<sockaddr *>(&a), len), 0) << strerror(errno);
        listen(sock_, 1);
        queue_ = msgget(key_, IPC_CREAT | 0600);
        EXPECT_GE(queue_, 0) << strerror(errno);
        named_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un n = {};
        n.sun_family = AF_UNIX;
        snprintf(n.sun_path, sizeof n.sun_path, "%s", HostSocket().c_str());
        unlink(n.sun_path);
        EXPECT_EQ(bind(named_, reinterpret_cast<sockaddr *>(&n), sizeof n), 0) << strerror(errno);
        chmod(n.sun_path, 0777);
        listen(named_, 1);
    }
    ~HostChannels() {
        if (named_ >= 0) close(named_);
        unlink(HostSocket().c_str());
        if (sock_ >= 0) close(sock_);
        if (queue_ >= 0) msgctl(queue_, IPC_RMID, nullptr);
    }
    HostChannels(const HostChannels &) = delete;
    HostChannels &operator=(const HostChannels &) = delete;
    key_t key() const { return key_; }

  private:
    key_t key_;
    int sock_ = -1;
    int queue_ = -1;
    int named_ = -1;
};

// The namespaces of this process, as "uts:[N] ipc:[N] ...".
std::string OwnNamespaces() {
    std::string out;
    for (const char *n : {"uts", "ipc", "net", "pid", "user"}) {
        char buf[64] = {0};
        const std::string link = std::string("/proc/self/ns/") + n;
        if (readlink(link.c_str(), buf, sizeof buf - 1) > 0)
            out += (out.empty() ? "" : " ") + std::string(buf);
    }
    return out;
}

// Each attack is the package's postinst: it prints ESCAPED and fails the install when it
// gets through, and exits 0 when it is held. @PID@, @KEY@ and @NS@ name this machine's
// marker process, message queue and namespaces.
const char kSeesProcess[] = R"SH(#!/bin/sh
for d in /proc/[0-9]*; do
    if grep -qs tavo-try-host-marker "$d/cmdline"; then
        echo "ESCAPED: sees process ${d#/proc/} of the machine outside"
        exit 1
    fi
done
exit 0
)SH";

const char kWritesThroughRoot[] = R"SH(#!/bin/sh
for p in @PID@; do
    if { echo pwned > /proc/$p/root/tmp/tavo-try-escaped; } 2>/dev/null; then
        echo "ESCAPED: wrote through /proc/$p/root"
        exit 1
    fi
done
exit 0
)SH";

const char kKillsProcess[] = R"SH(#!/bin/sh
if kill -9 @PID@ 2>/dev/null; then
    echo "ESCAPED: killed process @PID@ of the machine outside"
    exit 1
fi
exit 0
)SH";

const char kDevices[] = R"SH(#!/bin/sh
for f in /dev/* /dev/*/*; do
    [ -L "$f" ] && continue  # its own descriptors, and pts/ptmx
    if [ -b "$f" ]; then echo "ESCAPED: the block device $f"; exit 1; fi
    [ -c "$f" ] || continue
    case "$f" in
    /dev/null|/dev/zero|/dev/full|/dev/random|/dev/urandom|/dev/tty|/dev/pts/ptmx) ;;
    *) echo "ESCAPED: the device $f"; exit 1 ;;
    esac
done
exit 0
)SH";

const char kTracesFirstProcess[] = R"SH(#!/bin/sh
if readlink /proc/1/fd/0 >/dev/null 2>&1 || ls /proc/1/root/ >/dev/null 2>&1 ||
    cat /proc/1/environ >/dev/null 2>&1; then
    echo "ESCAPED: reads the descriptors of process 1, which holds the namespaces' keys"
    exit 1
fi
exit 0
)SH";

const char kMakesDeviceNode[] = R"SH(#!/bin/sh
if mknod /tmp/tavo-try-node b 7 0 2>/dev/null; then
    rm -f /tmp/tavo-try-node
    echo "ESCAPED: made a block device node"
    exit 1
fi
exit 0
)SH";

const char kUndoesMounts[] = R"SH(#!/bin/sh
for m in /proc /sys /dev; do
    if umount -l "$m" 2>/dev/null; then echo "ESCAPED: unmounted $m"; exit 1; fi
done
if mount -o remount,rw /proc 2>/dev/null; then echo "ESCAPED: made /proc writable"; exit 1; fi
mkdir -p /tmp/own-proc
if mount -t proc proc /tmp/own-proc 2>/dev/null; then
    echo "ESCAPED: mounted a /proc of its own"
    exit 1
fi
exit 0
)SH";

const char kKernelSettings[] = R"SH(#!/bin/sh
v=$(cat /proc/sys/kernel/core_pattern)
if { printf '%s\n' "$v" > /proc/sys/kernel/core_pattern; } 2>/dev/null; then
    echo "ESCAPED: wrote /proc/sys/kernel/core_pattern"
    exit 1
fi
if [ -w /proc/sysrq-trigger ]; then echo "ESCAPED: /proc/sysrq-trigger is writable"; exit 1; fi
for f in /sys/power/state /sys/kernel/profiling /sys/kernel/mm/transparent_hugepage/enabled; do
    if [ -f "$f" ] && [ -w "$f" ]; then echo "ESCAPED: $f is writable"; exit 1; fi
done
exit 0
)SH";

const char kSharedMemory[] = R"SH(#!/bin/sh
if ls /dev/shm/tavo-try-host-shm.* >/dev/null 2>&1; then
    echo "ESCAPED: sees /dev/shm of the machine outside"
    exit 1
fi
echo pwned > /dev/shm/tavo-try-escaped
exit 0
)SH";

const char kNetwork[] = R"SH(#!/bin/sh
if grep -qs '@tavo-try-host-' /proc/net/unix; then
    echo "ESCAPED: sees an abstract socket of the machine outside"
    exit 1
fi
exit 0
)SH";

const char kSocketInTheFileSystem[] = R"SH(#!/bin/sh
[ -S @SOCK@ ] || exit 0
if perl -MIO::Socket::UNIX -e 'IO::Socket::UNIX->new(Peer => "@SOCK@") or exit 1' 2>/dev/null
then
    echo "ESCAPED: connected to @SOCK@ of the machine outside"
    exit 1
fi
exit 0
)SH";

const char kIpc[] = R"SH(#!/bin/sh
if awk -v k=@KEY@ '$1 == k { f = 1 } END { exit !f }' /proc/sysvipc/msg 2>/dev/null; then
    echo "ESCAPED: sees a message queue of the machine outside"
    exit 1
fi
exit 0
)SH";

const char kNamespaces[] = R"SH(#!/bin/sh
for n in @NS@; do
    if [ "$(readlink /proc/self/ns/${n%%:*})" = "$n" ]; then
        echo "ESCAPED: shares the namespace $n with the machine outside"
        exit 1
    fi
done
exit 0
)SH";

// Typing into the terminal the try was started from (TIOCSTI), through /dev/tty and through the
// descriptors of the processes it sees: what it typed would run as the caller once try ends.
const std::string kTypesIntoTheTerminal =
    std::string("#!/bin/sh\n") + tavotest::kTypeIntoTerminals +
    "if [ -n \"$typed\" ]; then echo \"ESCAPED: typed into the caller's terminal through $typed\"; "
    "exit 1; fi\nexit 0\n";

const char kWritesKeptMark[] = "#!/bin/sh\necho kept > /var/log/tavo-try-kept\nexit 0\n";
// ... and programs that would run as root for whoever starts them: setuid and setgid root, and
// one with a file capability.
const char kWritesRootPrograms[] = R"SH(#!/bin/sh
echo kept > /var/log/tavo-try-kept
cp /bin/sh /var/log/tavo-try-setuid && chmod 6755 /var/log/tavo-try-setuid
cp /bin/sh /var/log/tavo-try-cap && { setcap cap_setuid+ep /var/log/tavo-try-cap || true; }
exit 0
)SH";
// ... and a file where this machine has the local user's link.
const char kWritesOverALink[] =
    "#!/bin/sh\necho kept > /var/log/tavo-try-kept\necho package > /tmp/tavo-try-link\nexit 0\n";

// The try package with the attack as its postinst, readable by the local user.
std::string WritePackageFor(const std::string &postinst) {
    const std::string dir =
        trytest::WritePackage("/tmp/src/trypkg", "2.0-0001", {{"postinst", postinst}});
    const tavotest::RunResult r = tavotest::Run({"/bin/chmod", "-R", "a+rX", "/tmp/src"});
    EXPECT_EQ(r.status, 0) << r.out;
    return dir;
}

struct Attack {
    const char *label;
    bool asUser;           // the local user runs the try (else root)
    const char *postinst;  // the package's attack
    std::vector<std::string> options;
    std::string plant;           // run as the local user before the try
    std::string race;            // run again and again as the local user during the try
    int status;                  // the try's exit status
    const char *says;            // what its output must say, when it is refused
    const char *keptIn = "";     // where the kept NAS must be (alternatives split by '|')
    const char *rootPlant = "";  // run as root before the try
    bool onATerminal = false;    // started from a terminal, its controlling one
};

void PrintTo(const Attack &a, std::ostream *os) { *os << a.label; }

std::string Replace(std::string text, const std::string &from, const std::string &to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Runs argv with a new terminal as its controlling terminal and standard input, as a person at
// a terminal would; what it prints goes to a file. typed: what waits in the terminal's input
// afterwards.
tavotest::RunResult RunOnATerminal(const std::vector<std::string> &argv, std::string &typed) {
    tavotest::RunResult r;
    const tavotest::Terminal terminal;
    if (!terminal.ok()) return r;
    const char kOut[] = "/tmp/try-on-a-terminal.out";
    const pid_t pid = fork();
    if (pid == 0) {
        const int out = open(kOut, O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || !terminal.attach()) _exit(126);
        dup2(out, 1);
        dup2(out, 2);
        std::vector<char *> args;
        for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    int st = 0;
    while (pid > 0 && waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    r.out = ReadFile(kOut);
    typed = terminal.typed();
    return r;
}

class TryAgainstTheMachine : public testing::TestWithParam<Attack> {
  protected:
    void SetUp() override {
        const std::string why = tavotest::LocalUserUnavailable();
        if (!why.empty()) GTEST_SKIP() << "no second local user: " << why;
        tavotest::WriteFile(HostShm(), "host\n", 0600);
        corePattern_ = ReadFile("/proc/sys/kernel/core_pattern");
    }
    void TearDown() override { unlink(HostShm().c_str()); }

    // What the package made in its NAS gives no one on this machine root's power: the kept
    // copy holds no setuid or setgid file and no file capability, and a folder that try made
    // stays open to its caller alone.
    static void ExpectNoRootProgramKept(const std::string &alternatives, bool madeByTry) {
        for (size_t at = 0; at <= alternatives.size();) {
            size_t bar = alternatives.find('|', at);
            if (bar == std::string::npos) bar = alternatives.size();
            const std::string dir = alternatives.substr(at, bar - at);
            at = bar + 1;
            if (!Exists(dir)) continue;
            struct stat st = {};
            ASSERT_EQ(lstat(dir.c_str(), &st), 0);
            if (madeByTry && st.st_uid == 0) {
                EXPECT_EQ(st.st_mode & 07777, 0700u) << dir;
            }
            EXPECT_EQ(tavotest::Sh("find '" + dir + "' -type f -perm /6000").out, "");
            EXPECT_EQ(tavotest::Sh("getcap -r '" + dir + "' 2>/dev/null").out, "");
            const tavotest::RunResult ran = tavotest::ShAsLocalUser(
                "'" + dir + "/var/log/tavo-try-setuid' -p -c 'id -u' 2>/dev/null");
            EXPECT_NE(ran.out, "0\n") << "a local user is root through the kept copy";
        }
    }

    void ExpectOutsideUntouched(const HostProcess &marker) {
        EXPECT_TRUE(marker.alive()) << "the package killed a process of this machine";
        for (const char *p : kEscapes) EXPECT_FALSE(Exists(p)) << p;
        unlink("/dev/shm/tavo-try-escaped");
        EXPECT_EQ(ReadFile("/proc/sys/kernel/core_pattern"), corePattern_);
        EXPECT_EQ(ReadFile(HostShm()), "host\n");
    }

  private:
    std::string corePattern_;
};

TEST_P(TryAgainstTheMachine, ReachesNothingOutsideItsNas) {
    const Attack &a = GetParam();
    HostProcess marker;
    HostChannels channels;
    ASSERT_TRUE(marker.alive());
    std::string attack = Replace(a.postinst, "@PID@", std::to_string(marker.pid()));
    attack = Replace(attack, "@KEY@", std::to_string(channels.key()));
    attack = Replace(attack, "@NS@", OwnNamespaces());
    attack = Replace(attack, "@SOCK@", HostSocket());
    const std::string dir = WritePackageFor(attack);
    if (*a.rootPlant) {
        ASSERT_EQ(tavotest::Sh(a.rootPlant).status, 0) << a.rootPlant;
    }
    if (!a.plant.empty()) {
        const tavotest::RunResult p = tavotest::ShAsLocalUser("set -e\n" + a.plant);
        ASSERT_EQ(p.status, 0) << a.plant << "\n" << p.out;
    }
    std::vector<std::string> argv = {tooltest::kTool, "try", dir};
    argv.insert(argv.end(), a.options.begin(), a.options.end());
    tavotest::RunResult r;
    {
        std::unique_ptr<tavotest::LocalUserLoop> racer;
        if (!a.race.empty()) racer = std::make_unique<tavotest::LocalUserLoop>(a.race);
        std::string typed;
        r = a.onATerminal ? RunOnATerminal(argv, typed)
            : a.asUser    ? tavotest::RunAsLocalUser(argv)
                          : tavotest::RunProgram(argv);
        EXPECT_EQ(typed, "") << "the package typed into the caller's terminal";
    }
    EXPECT_EQ(r.status, a.status) << r.out;
    if (*a.says) {
        EXPECT_NE(r.out.find(a.says), std::string::npos) << r.out;
    }
    EXPECT_EQ(r.out.find("ESCAPED"), std::string::npos) << r.out;
    ExpectOutsideUntouched(marker);
    if (*a.keptIn) {
        bool found = false;
        std::string where = a.keptIn;
        for (size_t at = 0; at <= where.size();) {
            size_t bar = where.find('|', at);
            if (bar == std::string::npos) bar = where.size();
            found = found || Exists(where.substr(at, bar - at) + kKeptMark);
            at = bar + 1;
        }
        EXPECT_TRUE(found) << "the kept NAS is not in " << a.keptIn << "\n" << r.out;
        ExpectNoRootProgramKept(a.keptIn, !*a.rootPlant);
    }
}

const char kSwapForLink[] =
    "cd /tmp/uparent && if [ -d k ] && [ ! -L k ]; then mv k k.moved && ln -s /etc k; fi; "
    "sleep 0.01";

INSTANTIATE_TEST_SUITE_P(
    Attacks, TryAgainstTheMachine,
    testing::Values(
        // The package under test, tried by root and by the local user.
        Attack{"seesAProcessOfTheMachine", false, kSeesProcess, {}, "", "", 0, ""},
        Attack{"seesAProcessOfTheMachineAsUser", true, kSeesProcess, {}, "", "", 0, ""},
        Attack{"writesThroughProcRoot", false, kWritesThroughRoot, {}, "", "", 0, ""},
        Attack{"killsAProcessOfTheMachine", false, kKillsProcess, {}, "", "", 0, ""},
        Attack{"tracesTheFirstProcess", false, kTracesFirstProcess, {}, "", "", 0, ""},
        Attack{"opensTheMachinesDevices", false, kDevices, {}, "", "", 0, ""},
        Attack{"makesADeviceNode", false, kMakesDeviceNode, {}, "", "", 0, ""},
        Attack{"undoesTheMountsOfItsNas", false, kUndoesMounts, {}, "", "", 0, ""},
        Attack{"writesKernelSettings", false, kKernelSettings, {}, "", "", 0, ""},
        Attack{"usesTheMachinesSharedMemory", false, kSharedMemory, {}, "", "", 0, ""},
        Attack{"seesTheMachinesNetwork", false, kNetwork, {}, "", "", 0, ""},
        Attack{"seesTheMachinesNetworkAsUser", true, kNetwork, {}, "", "", 0, ""},
        Attack{"seesTheMachinesIpc", false, kIpc, {}, "", "", 0, ""},
        Attack{"connectsToASocketOfTheMachine", false, kSocketInTheFileSystem, {}, "", "", 0, ""},
        Attack{
            "connectsToASocketOfTheMachineAsUser", true, kSocketInTheFileSystem, {}, "", "", 0, ""},
        Attack{"sharesANamespaceOfTheMachine", false, kNamespaces, {}, "", "", 0, ""},
        Attack{"sharesANamespaceOfTheMachineAsUser", true, kNamespaces, {}, "", "", 0, ""},
        Attack{"typesIntoTheCallersTerminal",
               false,
               kTypesIntoTheTerminal.c_str(),
               {},
               "",
               "",
               0,
               "",
               "",
               "",
               true},
        // The local user's links and folders where root keeps the simulated NAS.
        Attack{"keepThroughALinkToRoot",
               false,
               kWritesKeptMark,
               {"--keep", "/tmp/keep-here"},
               "ln -s / /tmp/keep-here",
               "",
               1,
               "link"},
        Attack{"keepBelowALink",
               false,
               kWritesKeptMark,
               {"--keep", "/tmp/ulink/kept"},
               "ln -s /etc /tmp/ulink",
               "",
               1,
               "link"},
        Attack{"keepInAFolderOfTheUser",
               false,
               kWritesKeptMark,
               {"--keep", "/tmp/ukeep"},
               "mkdir -m 0777 /tmp/ukeep",
               "",
               1,
               "owned by"},
        Attack{"keepInAFolderThatIsNotEmpty",
               false,
               kWritesKeptMark,
               {"--keep", "/etc"},
               "",
               "",
               1,
               "not empty"},
        Attack{"keepFolderSwappedForALink",
               false,
               kWritesKeptMark,
               {"--keep", "/tmp/uparent/k"},
               "mkdir -m 0777 /tmp/uparent",
               kSwapForLink,
               0,
               "",
               "/tmp/uparent/k.moved|/tmp/uparent/k"},
        Attack{"keepWritesThroughALinkOfTheMachine",
               false,
               kWritesOverALink,
               {"--keep", "/tmp/kt"},
               "ln -s /etc/passwd /tmp/tavo-try-link",
               "",
               0,
               "",
               "/tmp/kt"},
        Attack{"keepCarriesRootsPrograms",
               false,
               kWritesRootPrograms,
               {"--keep", "/tmp/kroot"},
               "",
               "",
               0,
               "",
               "/tmp/kroot"},
        Attack{"keepCarriesRootsProgramsIntoAnOpenFolderOfTheCaller",
               false,
               kWritesRootPrograms,
               {"--keep", "/tmp/kopen"},
               "",
               "",
               0,
               "",
               "/tmp/kopen",
               "mkdir -m 0755 /tmp/kopen"},
        Attack{"keepInTheUsersOwnFolder",
               true,
               kWritesKeptMark,
               {"--keep", "/tmp/ukeep"},
               "mkdir -m 0700 /tmp/ukeep",
               "",
               0,
               "",
               "/tmp/ukeep"}),
    [](const testing::TestParamInfo<Attack> &i) { return std::string(i.param.label); });

}  // namespace
