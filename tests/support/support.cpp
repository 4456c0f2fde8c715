#include "support/support.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

namespace tavotest {

const char kPlatformDir[] = "/var/tavo/platform";
const char kSyslogPath[] = "/var/tavo/platform/syslog.log";

namespace {

// "/a/b" gives "/a", "/a" gives "/", and a bare "a" gives ".", so the result can always be handed
// to MakeDirs.
std::string Parent(const std::string &path) {
    auto pos = path.find_last_of('/');
    if (pos == std::string::npos) return ".";
    if (pos == 0) return "/";
    return path.substr(0, pos);
}

// A body that brings its own "#!" line is kept as it is. Otherwise /bin/sh runs it and a missing
// final newline is added; empty() is tested first because back() needs a non-empty string.
std::string ScriptBody(const std::string &body) {
    if (body.compare(0, 2, "#!") == 0) return body;
    return "#!/bin/sh\n" + body + (body.empty() || body.back() != '\n' ? "\n" : "");
}

// The keys are paths below root and may hold slashes, since WriteFile makes the directories
// between. One mode serves the whole tree.
void WriteTree(const std::string &root, const FileMap &files, mode_t mode = 0644) {
    for (const auto &f : files) WriteFile(root + "/" + f.first, f.second, mode);
}

std::string TempDir() {
    // mkdtemp fills in the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/tavotest.XXXXXX";
    char *dir = mkdtemp(tmpl);
    if (!dir) {
        ADD_FAILURE() << "mkdtemp: " << strerror(errno);
        return "/tmp";
    }
    return dir;
}

}  // namespace

// The text goes to a sibling file that is then renamed over path, so a reader sees the old or the
// new file and not a half-written one. The sibling is in the same directory because rename cannot
// cross file systems. A symlink at path is replaced, not followed.
void WriteFile(const std::string &path, const std::string &content, mode_t mode) {
    MakeDirs(Parent(path));
    std::string tmp = path + ".tavotest-tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) {
        ADD_FAILURE() << "cannot write " << path << ": " << strerror(errno);
        return;
    }
    size_t off = 0;
    while (off < content.size()) {
        ssize_t n = write(fd, content.data() + off, content.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            ADD_FAILURE() << "write " << path << ": " << strerror(errno);
            break;
        }
        // write may take only part of the data; the loop goes on from where it stopped.
        off += static_cast<size_t>(n);
    }
    // open's mode is cut by the umask and ignored when the temporary file already exists, so the
    // exact mode is set here, before the file appears under its final name.
    fchmod(fd, mode);
    close(fd);
    if (rename(tmp.c_str(), path.c_str()) != 0)
        ADD_FAILURE() << "rename to " << path << ": " << strerror(errno);
}

// Appends in place, so a process that holds the file open sees the new text; WriteFile would put a
// new file in its place.
void AppendFile(const std::string &path, const std::string &content) {
    MakeDirs(Parent(path));
    std::ofstream f(path, std::ios::app | std::ios::binary);
    f << content;
    if (!f) ADD_FAILURE() << "cannot append to " << path;
}

// A missing file and an empty one both give an empty string; use Exists to tell them apart.
std::string ReadFile(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return {};
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// A final newline adds no empty line: "a\nb\n" gives two lines.
std::vector<std::string> ReadLines(const std::string &path) {
    std::vector<std::string> lines;
    std::ifstream f(path, std::ios::binary);
    std::string line;
    while (std::getline(f, line)) lines.push_back(line);
    return lines;
}

// lstat does not follow links, so a dangling symlink counts as existing. IsDir uses stat and
// accepts a link to a directory.
bool Exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

bool IsDir(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string ReadLink(const std::string &path) {
    char buf[4096];
    ssize_t n = readlink(path.c_str(), buf, sizeof(buf) - 1);
    if (n < 0) return {};
    // readlink writes no terminating zero, so the length comes from its result.
    return std::string(buf, static_cast<size_t>(n));
}

// Makes the path one level at a time: for "/a/b" cur is "/a", then "/a/b". The search starts at
// pos + 1 to step over a leading slash, and the last round, with pos at npos, takes the whole
// path.
void MakeDirs(const std::string &path, mode_t mode) {
    if (path.empty()) return;
    std::string cur;
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        cur = path.substr(0, pos);
        // Directories that are already there keep their mode; the chmod below undoes the umask for
        // new ones.
        if (cur.empty() || IsDir(cur)) continue;
        if (mkdir(cur.c_str(), mode) != 0 && errno != EEXIST)
            ADD_FAILURE() << "mkdir " << cur << ": " << strerror(errno);
        else
            chmod(cur.c_str(), mode);
    }
}

// lstat makes a symlink to a directory count as a link: it is unlinked and the tree it points to
// stays. A missing path is no error, and failed removals are not reported.
void RemoveAll(const std::string &path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        if (DIR *d = opendir(path.c_str())) {
            while (struct dirent *e = readdir(d)) {
                if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
                RemoveAll(path + "/" + e->d_name);
            }
            closedir(d);
        }
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

int FileMode(const std::string &path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return -1;
    // The mask keeps the setuid, setgid and sticky bits along with the permissions, but drops the
    // file type: 0100644 gives 0644.
    return static_cast<int>(st.st_mode & 07777);
}

// Keeps the order of kv and escapes nothing in the values. The overload for a map writes its keys
// sorted.
void WriteKeyValueFile(const std::string &path, const KeyValues &kv) {
    std::string text;
    for (const auto &p : kv) text += p.first + "=\"" + p.second + "\"\n";
    WriteFile(path, text);
}

void WriteKeyValueFile(const std::string &path, const std::map<std::string, std::string> &kv) {
    WriteKeyValueFile(path, KeyValues(kv.begin(), kv.end()));
}

// Splits at the first '=', so a="x=y" gives a the value x=y. Only one outer pair of quotes is
// taken off, a lone quote stays, and the last of several equal keys wins.
std::map<std::string, std::string> ReadKeyValueFile(const std::string &path) {
    std::map<std::string, std::string> kv;
    for (const auto &line : ReadLines(path)) {
        if (line.empty() || line[0] == '#') continue;
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string value = line.substr(eq + 1);
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        kv[line.substr(0, eq)] = value;
    }
    return kv;
}

// An empty name or version leaves its line out, which lets a test make an INFO without it. A key
// repeated in info is written again, not replaced.
std::string InfoText(const std::string &name, const std::string &version, const KeyValues &info) {
    KeyValues all;
    if (!name.empty()) all.emplace_back("package", name);
    if (!version.empty()) all.emplace_back("version", version);
    all.insert(all.end(), info.begin(), info.end());
    std::string text;
    for (const auto &p : all) text += p.first + "=\"" + p.second + "\"\n";
    return text;
}

// Lays out a package as installed, without running any of its scripts. A target of "-" means no
// target link, an empty one means the default below /volume1/@appstore. With makeTarget false and
// no payload the target is not made, so the link may dangle.
std::string MakePackageDir(const PackageDir &pkg) {
    const std::string reg = "/var/packages/" + pkg.name;
    MakeDirs(reg);
    WriteFile(reg + "/INFO", InfoText(pkg.name, pkg.version, pkg.info));
    MakeDirs(reg + "/scripts");
    for (const auto &s : pkg.scripts)
        WriteFile(reg + "/scripts/" + s.first, ScriptBody(s.second), 0755);
    WriteTree(reg, pkg.files);
    if (pkg.target != "-") {
        std::string target = pkg.target.empty() ? "/volume1/@appstore/" + pkg.name : pkg.target;
        if (pkg.makeTarget) MakeDirs(target);
        WriteTree(target, pkg.payload);
        // symlink fails on an existing name, so a link from an earlier call has to go first.
        unlink((reg + "/target").c_str());
        if (symlink(target.c_str(), (reg + "/target").c_str()) != 0)
            ADD_FAILURE() << "symlink target: " << strerror(errno);
    }
    if (pkg.enabled) WriteFile(reg + "/enabled", "");
    return reg;
}

namespace {

// Becomes the local user for good: no groups, then group and user ids.
bool BecomeLocalUser() {
    // The order matters: changing groups and group ids needs the privilege that setresuid gives
    // up. Setting the saved ids too leaves no way back.
    return setgroups(0, nullptr) == 0 && setresgid(kLocalUser, kLocalUser, kLocalUser) == 0 &&
           setresuid(kLocalUser, kLocalUser, kLocalUser) == 0;
}

// Runs argv[0], which must be a path as PATH is not searched, with stdout and stderr merged into
// out. Exit status 126 means the user change failed and 127 that the program could not be run.
RunResult RunProgramAsImpl(const std::vector<std::string> &argv, bool asLocalUser) {
    RunResult r;
    if (argv.empty()) return r;
    int fds[2];
    // Close-on-exec keeps the pipe's own descriptors out of the program; the copies dup2 makes do
    // not carry the flag and stay open.
    if (pipe2(fds, O_CLOEXEC) != 0) return r;
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return r;
    }
    if (pid == 0) {
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        if (asLocalUser && !BecomeLocalUser()) _exit(126);
        std::vector<char *> args;
        for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    // Without this close the parent would hold a write end itself and read would never report the
    // end. For the same reason the loop waits for a background child that still has the program's
    // output open.
    close(fds[1]);
    char buf[4096];
    ssize_t n;
    // The output is drained before waitpid, since a program that fills the pipe would otherwise
    // block and never exit.
    while ((n = read(fds[0], buf, sizeof buf)) != 0) {
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        r.out.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    // Death by a signal is reported the way a shell does it: SIGKILL, 9, gives 137.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? 128 + WTERMSIG(st) : -1;
    return r;
}

}  // namespace

RunResult RunProgram(const std::vector<std::string> &argv) { return RunProgramAsImpl(argv, false); }

RunResult RunAsLocalUser(const std::vector<std::string> &argv) {
    return RunProgramAsImpl(argv, true);
}

RunResult ShAsLocalUser(const std::string &script) {
    return RunAsLocalUser({"/bin/sh", "-c", script});
}

// body runs in a forked child, so what it changes in memory, test failures included, does not
// reach the caller. Only the low eight bits of its result come back: 256 would read as 0.
int AsLocalUser(const std::function<int()> &body) {
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        if (!BecomeLocalUser()) _exit(126);
        _exit(body());
    }
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? 128 + WTERMSIG(st) : -1;
}

// Gives the reason why code cannot run as the local user, or an empty string when a trial run
// shows that it can.
std::string LocalUserUnavailable() {
    if (geteuid() != 0) return "the tests do not run as root";
    // A user namespace that maps one id has no second user to become.
    const int st = AsLocalUser([] { return getuid() == kLocalUser ? 0 : 1; });
    if (st != 0) return "this sandbox cannot run code as uid 65534 (a user namespace with one id)";
    return std::string();
}

// Repeats script in the background until stop. The newline before "done" ends the script's last
// command even when it has no semicolon or ends in a comment.
LocalUserLoop::LocalUserLoop(const std::string &script) {
    pid_ = fork();
    if (pid_ == 0) {
        setpgid(0, 0);
        if (!BecomeLocalUser()) _exit(126);
        execl("/bin/sh", "sh", "-c", ("while :; do " + script + "\ndone").c_str(),
              static_cast<char *>(nullptr));
        _exit(127);
    }
    // Parent and child both set the group, so it exists whichever of them runs first and stop can
    // signal all of it.
    if (pid_ > 0) setpgid(pid_, pid_);
}

LocalUserLoop::~LocalUserLoop() { stop(); }

void LocalUserLoop::stop() {
    if (pid_ <= 0) return;
    // The negative pid reaches the shell and the commands it started in its group; the second kill
    // covers the shell if the group was not set up.
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    int st = 0;
    while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    // Makes a second call, such as the destructor's after an explicit stop, do nothing.
    pid_ = -1;
}

RunResult RunShell(const std::string &script) { return RunProgram({"/bin/sh", "-c", script}); }

std::string Md5Hex(const std::string &path) {
    RunResult r = RunProgram({"/usr/bin/openssl", "dgst", "-md5", "-r", path});
    if (r.status != 0) {
        ADD_FAILURE() << "md5 of " << path << ": " << r.out;
        return {};
    }
    // With -r openssl prints the digest, a space and then the file name.
    return r.out.substr(0, r.out.find(' '));
}

// Stages the parts in a temporary directory and packs only the top-level names collected in
// members. The payload is packed first because the checksum in INFO is taken over the finished
// package.tgz.
void BuildTpk(const std::string &path, const Tpk &tpk) {
    const std::string dir = TempDir();
    std::vector<std::string> members;

    if (tpk.withPayload) {
        const std::string pay = dir + "/.payload";
        MakeDirs(pay);
        WriteTree(pay, tpk.payload);
        RunResult r = RunProgram({"/bin/tar", "czf", dir + "/package.tgz", "-C", pay, "."});
        if (r.status != 0) ADD_FAILURE() << "tar package.tgz: " << r.out;
        RemoveAll(pay);
        members.push_back("package.tgz");
    }
    if (tpk.withInfo) {
        KeyValues info = tpk.info;
        if (tpk.checksum && tpk.withPayload)
            info.emplace_back("checksum", Md5Hex(dir + "/package.tgz"));
        // A rawInfo replaces the whole text, so name, version and checksum then have no effect.
        WriteFile(dir + "/INFO",
                  tpk.rawInfo.empty() ? InfoText(tpk.name, tpk.version, info) : tpk.rawInfo);
        // INFO goes to the front so that it is the first member of the archive.
        members.insert(members.begin(), "INFO");
    }
    if (!tpk.scripts.empty()) {
        for (const auto &s : tpk.scripts)
            WriteFile(dir + "/scripts/" + s.first, ScriptBody(s.second), 0755);
        members.push_back("scripts");
    }
    FileMap conf;
    if (!tpk.pkgDeps.empty()) conf["PKG_DEPS"] = tpk.pkgDeps;
    if (!tpk.pkgConx.empty()) conf["PKG_CONX"] = tpk.pkgConx;
    if (!tpk.resource.empty()) conf["resource"] = tpk.resource;
    if (!conf.empty()) {
        WriteTree(dir + "/conf", conf);
        members.push_back("conf");
    }
    if (!tpk.wizard.empty()) {
        WriteTree(dir + "/WIZARD_UIFILES", tpk.wizard);
        members.push_back("WIZARD_UIFILES");
    }
    // Extra files are written last and so replace a generated file of the same name. Only the top
    // name is packed, once: "conf/x" adds nothing to members when conf is already there, as tar
    // would store it twice.
    for (const auto &f : tpk.files) {
        WriteFile(dir + "/" + f.first, f.second);
        std::string top = f.first.substr(0, f.first.find('/'));
        bool seen = false;
        for (const auto &m : members) seen = seen || m == top;
        if (!seen) members.push_back(top);
    }
    MakeDirs(Parent(path));
    std::vector<std::string> argv = {"/bin/tar", "cf", path, "-C", dir};
    // tar refuses to create an archive from no names at all; an empty name list makes it write an
    // empty one.
    if (members.empty()) argv.push_back("--files-from=/dev/null");
    argv.insert(argv.end(), members.begin(), members.end());
    RunResult r = RunProgram(argv);
    if (r.status != 0) ADD_FAILURE() << "tar " << path << ": " << r.out;
    RemoveAll(dir);
}

std::string PlatformPath(const std::string &rel) { return std::string(kPlatformDir) + "/" + rel; }

std::vector<std::string> PlatformLog(const std::string &name) {
    return ReadLines(PlatformPath(name));
}

bool AnyContains(const std::vector<std::string> &lines, const std::string &needle) {
    for (const auto &l : lines)
        if (l.find(needle) != std::string::npos) return true;
    return false;
}

void SetKnob(const std::string &rel, const std::string &content) {
    WriteFile(PlatformPath(rel), content);
}

void ClearKnob(const std::string &rel) { unlink(PlatformPath(rel).c_str()); }

namespace {

const char kSyncTag[] = "tavotest-sync ";

// Sends a marker through /dev/log and waits until the listener has written
// it: datagrams arrive in order, so everything sent before it is in the file.
void SyncSyslog() {
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, "/dev/log", sizeof(addr.sun_path) - 1);
    char msg[128];
    // Process id and counter make each marker new, so one left in the log by an earlier call
    // cannot match.
    static unsigned counter;
    snprintf(msg, sizeof msg, "<15>%s%d.%u", kSyncTag, static_cast<int>(getpid()), ++counter);
    bool sent =
        sendto(fd, msg, strlen(msg), 0, reinterpret_cast<sockaddr *>(&addr), sizeof addr) >= 0;
    close(fd);
    // When nothing listens on /dev/log there is nothing to wait for, and the log is read as it
    // stands.
    if (!sent) return;
    // Skips "<15>", so the marker is found whether or not the listener writes the priority.
    const std::string want = msg + 4;
    for (int i = 0; i < 2000; ++i) {  // up to ~10 s, normally the first look
        if (ReadFile(kSyslogPath).find(want) != std::string::npos) return;
        usleep(5000);
    }
    ADD_FAILURE() << "the sandbox's syslog listener did not answer";
}

// "<14>Jan  1 00:00:00 app[12]: hi" gives priority 6, facility 1, ident "app" and message "hi".
// Parts that are absent are skipped and leave their fields at the defaults.
SyslogLine ParseSyslog(const std::string &raw) {
    SyslogLine l;
    size_t p = 0;
    if (raw.size() > 2 && raw[0] == '<') {
        size_t close = raw.find('>');
        if (close != std::string::npos) {
            int pri = atoi(raw.c_str() + 1);
            l.priority = pri & 7;
            l.facility = pri >> 3;
            p = close + 1;
        }
    }
    // "Mmm dd hh:mm:ss " as syslog(3) writes it
    if (raw.size() >= p + 16 && raw[p + 3] == ' ' && raw[p + 9] == ':' && raw[p + 12] == ':')
        p += 16;
    std::string rest = raw.substr(p);
    size_t colon = rest.find(": ");
    size_t space = rest.find(' ');
    // An ident holds no space, so the colon must come before the first one; "disk full: sda" stays
    // whole as the message.
    if (colon != std::string::npos && (space == std::string::npos || colon < space)) {
        std::string ident = rest.substr(0, colon);
        size_t br = ident.find('[');
        l.ident = br == std::string::npos ? ident : ident.substr(0, br);
        l.message = rest.substr(colon + 2);
    } else {
        l.message = rest;
    }
    return l;
}

}  // namespace

// Leaves out the markers of SyncSyslog, so tests see only what other code logged.
std::vector<SyslogLine> SyslogLines() {
    SyncSyslog();
    std::vector<SyslogLine> lines;
    for (const auto &raw : ReadLines(kSyslogPath)) {
        if (raw.find(kSyncTag) != std::string::npos) continue;
        lines.push_back(ParseSyslog(raw));
    }
    return lines;
}

std::vector<std::string> SyslogMessages() {
    std::vector<std::string> msgs;
    for (auto &l : SyslogLines()) msgs.push_back(l.message);
    return msgs;
}

bool SyslogContains(const std::string &needle) {
    for (const auto &m : SyslogMessages())
        if (m.find(needle) != std::string::npos) return true;
    return false;
}

bool InSandbox() { return getenv("TAVOSIM_IN_SANDBOX") != nullptr; }

#ifndef TAVOTEST_SANDBOX
#define TAVOTEST_SANDBOX ""
#endif

std::string SandboxProgram() {
    const char *env = getenv("TAVOSIM_SANDBOX");
    // A variable that is set but empty counts as unset and gives the built-in path.
    return env && *env ? env : TAVOTEST_SANDBOX;
}

Terminal::Terminal() {
    // The sandbox's /dev/ptmx is bound from outside its /dev/pts: open the instance's own.
    master_ = open("/dev/pts/ptmx", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0) master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ >= 0 && grantpt(master_) == 0 && unlockpt(master_) == 0 && ptsname(master_)) {
        slave_ = ptsname(master_);
        return;
    }
    if (master_ >= 0) close(master_);
    master_ = -1;
}

Terminal::~Terminal() {
    if (master_ >= 0) close(master_);
}

bool Terminal::attach() const {
    if (!ok() || setsid() < 0) return false;
    const int tty = open(slave_.c_str(), O_RDWR);
    return tty >= 0 && ioctl(tty, TIOCSCTTY, 0) == 0 && dup2(tty, 0) == 0;
}

std::string Terminal::typed() const {
    if (!ok()) return "";
    const int tty = open(slave_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (tty < 0) return "";
    // What waits without a line end is read too.
    struct termios mode;
    if (tcgetattr(tty, &mode) == 0) {
        mode.c_lflag &= ~static_cast<tcflag_t>(ICANON);
        tcsetattr(tty, TCSANOW, &mode);
    }
    char buf[256];
    const ssize_t n = read(tty, buf, sizeof buf);
    close(tty);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

const char kTypeIntoTerminals[] =
    "typed=$(perl -e '\n"
    "    for my $t (\"/dev/tty\", glob(\"/proc/[0-9]*/fd/[0-9]*\")) {\n"
    "        open(my $fh, \"+<\", $t) or next;\n"
    "        next unless -t $fh;\n"
    "        print \"$t \" if ioctl($fh, 0x5412, my $c = \"#\");\n"
    "    }' 2>/dev/null)\n";

}  // namespace tavotest
