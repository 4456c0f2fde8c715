// The sandbox as a test sees it. These cases run inside the harness's own
// sandbox and start further ones inside it, so "the host" below is the outer
// sandbox: whatever an inner one does is checked against it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/support.h"

using namespace tavotest;

namespace {

// Without a built image the sandbox says so on every run; these cases do not need one.
void EnsureImage() {
    // An image chosen by the caller or the harness is kept, which lets ProvisionsTheNas set its
    // own.
    if (getenv("TAVOSIM_NAS_IMAGE")) return;
    MakeDirs("/var/tmp/empty-image");
    setenv("TAVOSIM_NAS_IMAGE", "/var/tmp/empty-image", 1);
}

// Options go before the "--" and the script after it as a single argument, giving for instance:
// sandbox --keep DIR -- /bin/sh -c SCRIPT. The status in the result is therefore the script's own,
// as far as the sandbox passes it on.
RunResult Sandboxed(const std::vector<std::string> &pre, const std::string &script) {
    EnsureImage();
    std::vector<std::string> argv = {SandboxProgram()};
    argv.insert(argv.end(), pre.begin(), pre.end());
    argv.insert(argv.end(), {"--", "/bin/sh", "-c", script});
    return RunProgram(argv);
}

RunResult Sandboxed(const std::string &script) { return Sandboxed({}, script); }

std::string Cwd() {
    char buf[4096];
    return getcwd(buf, sizeof buf) ? buf : "/";
}

// Name, size, mtime, mode and link target of the entries below dir.
std::string Snapshot(const std::string &dir, int depth) {
    // No shell is involved, so find itself turns the escaped \n into a line break. The mtime is
    // printed with its fraction, which exposes a file that was rewritten with the same size and
    // content.
    RunResult r = RunProgram({"/usr/bin/find", dir, "-maxdepth", std::to_string(depth), "-printf",
                              "%p %s %T@ %m %l\\n"});
    return r.out;
}

}  // namespace

TEST(Sandbox, WritesInsideNeverReachTheHost) {
    EnsureImage();
    // Directories of this (outer) machine alone, so the real host's own
    // activity cannot change them under the test.
    const std::vector<std::string> dirs = {"/etc/victim", "/var/victim", "/usr/local/victim",
                                           "/tmp/victim", "/volume1/victim"};
    // Every directory gets the same small tree, so one script fragment can be applied to each of
    // them.
    for (const auto &d : dirs) {
        WriteFile(d + "/keep.txt", "original\n");
        WriteFile(d + "/sub/conf", "a=\"1\"\n");
        ASSERT_EQ(symlink("keep.txt", (d + "/link").c_str()), 0);
    }
    std::vector<std::string> before;
    // Taken before the sandbox starts and after the last write here; a later write by the test
    // itself would look like a leak.
    for (const auto &d : dirs) before.push_back(Snapshot(d, 3));

    // the working directory is reachable inside, copy-on-write like the rest
    std::string script = "set -e\ntouch sandbox-probe\ncd /tmp/victim\n";
    // Covers overwriting, appending, chmod, deleting, creating and renaming a directory, because a
    // copy-on-write layer has to handle each of these in its own way.
    for (const auto &d : dirs)
        script += "echo changed > " + d + "/keep.txt\n" + "echo b=2 >> " + d + "/sub/conf\n" +
                  "chmod 600 " + d + "/sub/conf\n" + "rm " + d + "/link\n" + "mkdir -p " + d +
                  "/new/deeper\n" + "touch " + d + "/new-file\n" + "mv " + d + "/sub " + d +
                  "/moved\n";
    // The script is still in /tmp/victim at this point, so "here" is created there. Removing
    // /var/victim comes last because the loop above has to change its files first.
    script +=
        "touch here\n"
        "echo new > /etc/sandbox-new\n"
        "mkdir -p /var/packages/demo/scripts /usr/local/etc/rc.d/x\n"
        "rm /etc/tavoinfo.conf\n"
        "ln -s /nowhere /etc/sandbox-link\n"
        "rm -r /var/victim\n";
    RunResult r = Sandboxed(script);
    // With "set -e" a status of 0 means that each change succeeded inside; without that, an
    // unchanged host would prove nothing.
    ASSERT_EQ(r.status, 0) << r.out;

    for (size_t i = 0; i < dirs.size(); ++i) {
        EXPECT_TRUE(Snapshot(dirs[i], 3) == before[i]) << dirs[i];
        EXPECT_EQ(ReadFile(dirs[i] + "/keep.txt"), "original\n");
        // The script sets this file to 600 before moving its directory, so a mode of 0644 shows
        // that neither step came through.
        EXPECT_EQ(FileMode(dirs[i] + "/sub/conf"), 0644);
    }
    EXPECT_TRUE(Exists("/etc/tavoinfo.conf"));
    for (const char *p : {"/etc/sandbox-new", "/var/packages/demo", "/usr/local/etc/rc.d/x",
                          "/etc/sandbox-link", "/tmp/victim/here"})
        EXPECT_FALSE(Exists(p)) << p;
    // The probe is created before the script's cd, hence in the directory the test was started
    // from.
    EXPECT_FALSE(Exists(Cwd() + "/sandbox-probe"));
}

TEST(Sandbox, SeesTheHostAndCopiesOnWrite) {
    WriteFile("/var/lib/seen/file", "from host\n");
    RunResult r = Sandboxed(
        "cat /var/lib/seen/file; echo inside >> /var/lib/seen/file; cat /var/lib/seen/file; pwd");
    ASSERT_EQ(r.status, 0) << r.out;
    // The first cat prints the host's line, the second prints it again followed by the appended
    // one, so the private copy began with the host's content. The last line shows that the sandbox
    // starts in the caller's working directory.
    EXPECT_EQ(r.out, "from host\nfrom host\ninside\n" + Cwd() + "\n");
    EXPECT_EQ(ReadFile("/var/lib/seen/file"), "from host\n");
}

TEST(Sandbox, TwoSandboxesDoNotSeeEachOther) {
    // A writes, then waits on its standard input while B looks and writes.
    int in[2], out[2];
    // The pipe "in" feeds A's standard input and "out" carries its standard output back.
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    pid_t a = fork();
    ASSERT_GE(a, 0);
    if (a == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        // Closing the child's copy of the write end lets A see end of input once the parent closes
        // its own copy.
        close(in[1]);
        close(out[0]);
        std::string prog = SandboxProgram();
        execl(prog.c_str(), prog.c_str(), "--", "/bin/sh", "-c",
              "echo A > /etc/probe-a; echo ready; read go; "
              "test ! -e /etc/probe-b && cat /etc/probe-a",
              static_cast<char *>(nullptr));
        // Reached only if execl fails; _exit keeps the forked child from going on to run the test
        // program's remaining code.
        _exit(127);
    }
    close(in[0]);
    // The parent must give up its write end, or the read loop below would never see end of file.
    close(out[1]);
    char buf[64] = {0};
    // Blocks until A has written its file and said "ready", so B is certain to start after that.
    // One byte less than the buffer is read to keep the terminating zero.
    ASSERT_GT(read(out[0], buf, sizeof buf - 1), 0);
    EXPECT_STREQ(buf, "ready\n");

    // B runs from start to finish while A is held at its read, so the two sandboxes exist at the
    // same time.
    RunResult b = Sandboxed("test ! -e /etc/probe-a && echo B > /etc/probe-b && cat /etc/probe-b");
    EXPECT_EQ(b.status, 0) << b.out;
    EXPECT_EQ(b.out, "B\n");

    // Releases A only after B has written probe-b; otherwise A's check that this file is absent
    // would pass trivially.
    ASSERT_EQ(write(in[1], "go\n", 3), 3);
    close(in[1]);
    std::string rest;
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) rest.append(buf, static_cast<size_t>(n));
    close(out[0]);
    int st = 0;
    // Waited for after the output has been drained, so A cannot be stuck writing to a full pipe.
    waitpid(a, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << rest;
    EXPECT_EQ(rest, "A\n");
    EXPECT_FALSE(Exists("/etc/probe-a"));
    EXPECT_FALSE(Exists("/etc/probe-b"));
}

TEST(Sandbox, KeepLeavesTheUpperLayer) {
    const std::string keep = "/var/tmp/kept-upper";
    WriteFile("/etc/to-change", "old\n");
    // The script makes a new file, a new directory and a change to an existing host file, each of
    // which should show up in the kept directory under its original path.
    RunResult r = Sandboxed({"--keep", keep},
                            "echo k > /etc/kept && echo v > /volume1/file && "
                            "mkdir -p /var/packages/p && echo new > /etc/to-change");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(ReadFile(keep + "/etc/kept"), "k\n");
    EXPECT_EQ(ReadFile(keep + "/volume1/file"), "v\n");
    EXPECT_EQ(ReadFile(keep + "/etc/to-change"), "new\n");
    EXPECT_TRUE(IsDir(keep + "/var/packages/p"));
    // only what was written: an untouched host file is not copied up
    EXPECT_FALSE(Exists(keep + "/etc/passwd"));
    // The changed file exists in two versions now: the new text in the kept layer and the old text
    // on the host.
    EXPECT_EQ(ReadFile("/etc/to-change"), "old\n");
    EXPECT_FALSE(Exists("/etc/kept"));
}

TEST(Sandbox, ExitStatusPassesThrough) {
    struct Case {
        const char *script;
        int status;
    } cases[] = {
        {"exit 0", 0},
        {"exit 1", 1},
        {"exit 42", 42},
        {"exit 255", 255},
        {"kill -KILL $$", 128 + SIGKILL},
        {"kill -TERM $$", 128 + SIGTERM},
    };
    // In the kill cases $$ is the shell itself, so the sandboxed command dies from a signal. That
    // is reported as 128 plus the signal number: 128 + 9 = 137 for KILL and 128 + 15 = 143 for
    // TERM.
    for (const auto &c : cases) EXPECT_EQ(Sandboxed(c.script).status, c.status) << c.script;

    EnsureImage();
    RunResult missing = RunProgram({SandboxProgram(), "--", "/no/such/program"});
    // 127 is what a shell returns for a command it cannot find; the output must also name the
    // program.
    EXPECT_EQ(missing.status, 127);
    EXPECT_NE(missing.out.find("/no/such/program"), std::string::npos) << missing.out;
}

TEST(Sandbox, RefusesAMissingCommand) {
    // In turn: nothing at all, an option without its value, a separator without a command, and an
    // unknown option that is followed by a valid program. The first entry spells out its type
    // because the bare braces of the others give the compiler nothing to deduce the element type
    // from.
    for (const std::vector<std::string> &argv : {std::vector<std::string>{SandboxProgram()},
                                                 {SandboxProgram(), "--keep"},
                                                 {SandboxProgram(), "--"},
                                                 {SandboxProgram(), "--bogus", "/bin/true"}}) {
        RunResult r = RunProgram(argv);
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.out.find("usage: sandbox"), std::string::npos) << r.out;
    }
}

TEST(Sandbox, LeftoverProcessesEndWithIt) {
    // The background process has its output redirected so that it does not hold the script's
    // output open. The shell prints its process number and exits while sleep still has most of its
    // time to run.
    RunResult r = Sandboxed("sleep 1000 >/dev/null 2>&1 & echo $!");
    ASSERT_EQ(r.status, 0) << r.out;
    pid_t pid = atoi(r.out.c_str());
    // atoi gives 0 for text that is no number, and kill with 0 would address the test's own
    // process group, so this has to be checked first.
    ASSERT_GT(pid, 0);
    // Signal 0 delivers nothing and only tests whether the process exists. ESRCH means that there
    // is none, whereas EPERM would mean that it is still running.
    EXPECT_EQ(kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

TEST(Sandbox, ProvisionsTheNas) {
    // a private image: its programs appear at their system paths
    const std::string image = "/var/tmp/test-image";
    WriteFile(image + "/usr/tavo/bin/hello", "#!/bin/sh\necho hello \"$@\"\n", 0755);
    WriteFile(image + "/opt-nas/marker", "m\n");
    // Set before Sandboxed runs, whose EnsureImage then leaves this value in place.
    setenv("TAVOSIM_NAS_IMAGE", image.c_str(), 1);
    RunResult r = Sandboxed(
        "set -e\n"
        "/usr/tavo/bin/hello a b\n"
        // the NAS's programs (tavopkg) are found by name, after the host's
        "hello by-name\n"
        "case \":$PATH:\" in *:/usr/tavo/bin:) ;; *) echo not last on PATH ;; esac\n"
        "cat /opt-nas/marker\n"
        "echo changed > /usr/tavo/bin/hello\n"
        "for d in /usr/local/libexec /usr/local/etc/rc.d /usr/tavo/tavoman/webman/3rdparty "
        "/usr/tavo/tavoman/webman/texts/enu /usr/tavo/etc/packages /usr/tavo/tavopkg /var/log "
        "/var/tavo/platform /volume1; do test -d $d || echo missing $d; done\n"
        "test -z \"$(ls -A /volume1)\" || echo volume1 not empty\n"
        "test -z \"$(ls -A /usr/tavo/tavopkg)\" || echo hooks not empty\n"
        "grep -c '^administrators:' /etc/group\n"
        "echo in=$TAVOSIM_IN_SANDBOX\n"
        "test -r /proc/self/status && test -c /dev/null && test -e /sys/kernel\n");
    // Done before the assertion below, which would leave the test early on failure and pass the
    // private image on to later cases.
    unsetenv("TAVOSIM_NAS_IMAGE");  // back to the harness's image
    ASSERT_EQ(r.status, 0) << r.out;
    // Most checks in the script print only when they fail, so this exact comparison is what
    // evaluates them. The 1 is the number of administrators lines in /etc/group.
    EXPECT_EQ(r.out, "hello a b\nhello by-name\nm\n1\nin=1\n");
    // The script wrote over this program inside the sandbox, yet the image must stay as it was for
    // the next run.
    EXPECT_EQ(ReadFile(image + "/usr/tavo/bin/hello"), "#!/bin/sh\necho hello \"$@\"\n");
}

TEST(Sandbox, DefaultConfiguration) {
    struct Case {
        const char *file, *key, *value;
    } cases[] = {
        {"/etc.defaults/tavoinfo.conf", "unique", "tavo_x64_sim1"},
        {"/etc.defaults/tavoinfo.conf", "product", "LMX Simulator"},
        {"/etc.defaults/tavoinfo.conf", "support_apparmor", "no"},
        {"/etc.defaults/tavoinfo.conf", "package_server", "http://127.0.0.1:1"},
        {"/etc.defaults/VERSION", "majorversion", "7"},
        {"/etc.defaults/VERSION", "minorversion", "2"},
        {"/etc.defaults/VERSION", "buildnumber", "64570"},
        {"/etc/tavoinfo.conf", "language", "enu"},
        {"/etc/tavoinfo.conf", "timezone", "UTC"},
        {"/etc/tavoinfo.conf", "package_update_channel", "stable"},
        {"/etc/tavoinfo.conf", "pkg_source_trust_level", "2"},
    };
    for (const auto &c : cases) {
        auto kv = ReadKeyValueFile(c.file);
        EXPECT_EQ(kv[c.key], c.value) << c.file << " " << c.key;
        // The parsed value alone would not show how the line is written; here the raw text must
        // have the form unique="tavo_x64_sim1", with quotes and a line break.
        EXPECT_NE(ReadFile(c.file).find(std::string(c.key) + "=\"" + c.value + "\"\n"),
                  std::string::npos)
            << c.file << " " << c.key;
    }
}

TEST(Sandbox, CapturesTheSystemLog) {
    // this process's own syslog goes to the harness's sandbox listener
    openlog("tavotest", LOG_PID, LOG_USER);
    syslog(LOG_ERR, "%s:%d Failed to mkdir %s", "pkgtool", 42, "/volume1/@tmp");
    syslog(LOG_ERR, "multi\nline");
    closelog();
    auto lines = SyslogLines();
    // The exact count requires a log without lines from earlier cases, and it has to be an
    // assertion because both entries are indexed below.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].priority, LOG_ERR);
    // syslog.h keeps facilities shifted left by three bits to leave room for the priority:
    // LOG_USER is 8, so the listener reports 1.
    EXPECT_EQ(lines[0].facility, LOG_USER >> 3);
    EXPECT_EQ(lines[0].ident, "tavotest");
    EXPECT_EQ(lines[0].message, "pkgtool:42 Failed to mkdir /volume1/@tmp");
    // The line break inside the message becomes a space, so one message stays one line.
    EXPECT_EQ(lines[1].message, "multi line");
    EXPECT_TRUE(SyslogContains("pkgtool:42 Failed"));
    EXPECT_FALSE(SyslogContains("pkginstall:"));

    // and a program inside a nested sandbox logs into that sandbox only
    RunResult r = Sandboxed(
        "logger -t inner inner-line; for i in $(seq 500); do "
        "grep -q inner-line /var/tavo/platform/syslog.log 2>/dev/null && break; sleep 0.01; done; "
        "grep -c inner-line /var/tavo/platform/syslog.log");
    // Log lines arrive some time after logger returns, so the script polls up to 500 times with
    // pauses of 0.01 s, about five seconds, before it counts.
    EXPECT_EQ(r.out, "1\n");
    EXPECT_FALSE(SyslogContains("inner-line"));
}

TEST(Sandbox, AnOrdinaryUserGetsOneToo) {
    EnsureImage();
    WriteFile("/etc/owned-by-root", "root's\n");
    // Runs the script as user and group 65534 without supplementary groups. It changes to / first
    // because the directory of the calling test may be closed to that user.
    auto asNobody = [](const std::string &script) {
        return RunProgram({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                           "/bin/sh", "-c", "cd / && " + script});
    };
    // The sandbox program itself must be reachable for that user; if it is not, the case could say
    // nothing about the sandbox.
    if (asNobody("test -x '" + SandboxProgram() + "'").status != 0)
        GTEST_SKIP() << "the build tree is not open to other users";

    // The command passes through two shells: the outer one strips the single quotes and hands the
    // rest to the inner one, so the inner script cannot contain single quotes itself. With exec
    // the status is the sandbox's own.
    RunResult r = asNobody("exec '" + SandboxProgram() +
                           "' -- /bin/sh -c '"
                           "id -u; cat /etc/tavoinfo.conf >/dev/null && "
                           // replaced the way the platform writes files; the
                           // host's root cannot be mapped, so its files are
                           // not rewritten in place
                           "echo mine > /etc/new && mv /etc/new /etc/owned-by-root && "
                           "cat /etc/owned-by-root && "
                           "mkdir -p /var/packages/p /usr/local/etc/rc.d && echo ok'");
    // Status 125 counts as a refusal by the kernel only together with this text; any other 125
    // falls through to the assertion below and fails.
    if (r.status == 125 && r.out.find("user namespaces") != std::string::npos) {
        // where the kernel refuses: one line that says why
        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
        GTEST_SKIP() << r.out;
    }
    ASSERT_EQ(r.status, 0) << r.out;
    // The leading 0 is the output of id -u: inside, the ordinary user appears as root.
    EXPECT_EQ(r.out, "0\nmine\nok\n");
    EXPECT_EQ(ReadFile("/etc/owned-by-root"), "root's\n");
    EXPECT_FALSE(Exists("/var/packages/p"));
}
