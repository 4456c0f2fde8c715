// Running programs through the process runner.

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <tavoplatform/error.h>
#include <tavoplatform/proc.h>
#include <tavoplatform/process_runner.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <sstream>
#include <string>

#include "support/support.h"

using TAVOUtils::ProcessRunner;

namespace {

struct StatusCase {
    const char *script;
    int status;
};

void PrintTo(const StatusCase &c, std::ostream *os) { *os << c.script; }

class RunnerStatus : public testing::TestWithParam<StatusCase> {};

TEST_P(RunnerStatus, AnswersExitStatus) {
    ProcessRunner r("/bin/sh", "sh", "-c", GetParam().script);
    EXPECT_EQ(GetParam().status, r.run(true, true));
}

INSTANTIATE_TEST_SUITE_P(Cases, RunnerStatus,
                         testing::Values(StatusCase{"exit 0", 0}, StatusCase{"exit 1", 1},
                                         StatusCase{"exit 150", 150},
                                         StatusCase{"kill -9 $$", 128 + 9},
                                         StatusCase{"kill -TERM $$", 128 + 15}));

TEST(ProcessRunner, CapturesOutputAndErrorSeparately) {
    ProcessRunner r("/bin/sh", "sh", "-c", "printf 'out1\\nout2\\n'; printf 'err\\n' >&2; exit 3");
    EXPECT_EQ(3, r.run(true, true));
    EXPECT_EQ("out1\nout2\n", r.getCapturedOutput());
    EXPECT_EQ("err\n", r.getCapturedOutputErr());

    // A second run starts from empty captures.
    ProcessRunner quiet("/bin/true", "/bin/true");
    EXPECT_EQ(0, quiet.run(true, true));
    EXPECT_EQ("", quiet.getCapturedOutput());
}

TEST(ProcessRunner, LargeOutputOnBothStreamsDoesNotDeadlock) {
    // Far more than a pipe holds, on both streams at once, interleaved.
    ProcessRunner r(
        "/bin/sh", "sh", "-c",
        "i=0; while [ $i -lt 4000 ]; do "
        "echo 0123456789012345678901234567890123456789012345678901234567890123456789; "
        "echo abcdefghijabcdefghijabcdefghijabcdefghijabcdefghijabcdefghijabcdefghij >&2; "
        "i=$((i+1)); done");
    EXPECT_EQ(0, r.run(true, true));
    EXPECT_EQ(4000u * 71u, r.getCapturedOutput().size());
    EXPECT_EQ(4000u * 71u, r.getCapturedOutputErr().size());
}

TEST(ProcessRunner, NameAndArguments) {
    // The program sees the given name as its first argument, and the list ends at the first null.
    ProcessRunner r("/bin/sh", "start-stop-status", "-c", "tr '\\0' ' ' < /proc/$$/cmdline", "a",
                    nullptr, "lost");
    r.addArguments("b", "c d", nullptr, "lost");
    EXPECT_EQ(0, r.run(true, true));
    EXPECT_EQ("start-stop-status -c tr '\\0' ' ' < /proc/$$/cmdline a b c d ",
              r.getCapturedOutput());
    EXPECT_EQ("/bin/sh -c tr '\\0' ' ' < /proc/$$/cmdline a b c d", r.toString());
}

TEST(ProcessRunner, ExtraEnvironmentOnTopOfCallers) {
    setenv("TAVOTEST_FROM_CALLER", "caller", 1);
    setenv("TAVOTEST_OVERRIDDEN", "old", 1);
    ProcessRunner r(
        "/bin/sh", "sh", "-c",
        "echo \"$TAVOTEST_FROM_CALLER|$TAVOTEST_OVERRIDDEN|$TAVOPKG_PKGNAME|$TAVOTEST_TWICE\"");
    r.addEnv("TAVOTEST_OVERRIDDEN", "new");
    r.addEnv("TAVOPKG_PKGNAME", "foo bar");
    r.addEnv("TAVOTEST_TWICE", "1");
    r.addEnv("TAVOTEST_TWICE", "2");
    // A variable the caller removes before the run does not reach the program.
    setenv("TAVOTEST_GONE", "x", 1);
    unsetenv("TAVOTEST_GONE");
    EXPECT_EQ(0, r.run(true, true));
    EXPECT_EQ("caller|new|foo bar|2\n", r.getCapturedOutput());
    EXPECT_STREQ("old", getenv("TAVOTEST_OVERRIDDEN")) << "the caller's environment is untouched";
}

TEST(ProcessRunner, OutputToDescriptor) {
    int fd = open("/tmp/script.log", O_WRONLY | O_CREAT | O_APPEND, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(3, write(fd, "B\n\n", 3));
    ProcessRunner r("/bin/sh", "sh", "-c", "echo line1; echo line2 >&2; exit 1");
    EXPECT_EQ(1, r.run(144, true, true, fd));
    ASSERT_EQ(2, write(fd, "E\n", 2));
    close(fd);
    EXPECT_EQ("B\n\nline1\nline2\nE\n", tavotest::ReadFile("/tmp/script.log"));
    EXPECT_EQ("", r.getCapturedOutput());
}

TEST(ProcessRunner, ProgramThatDoesNotExist) {
    ProcessRunner r("/no/such/program", "program", "arg");
    EXPECT_EQ(-1, r.run(true, true));
    EXPECT_NE(0, TLIBCErrGet());
    EXPECT_EQ(ENOENT, r.startError());
    ProcessRunner notExec("/etc/passwd", "passwd");
    EXPECT_EQ(-1, notExec.run(1, true, true, -1));
    EXPECT_NE(0, notExec.startError());
    // A script whose interpreter line ends in CR names an interpreter that is not there.
    tavotest::WriteFile("/tmp/crlf.sh", "#!/bin/sh\r\nexit 0\r\n", 0755);
    ProcessRunner crlf("/tmp/crlf.sh", "crlf.sh");
    EXPECT_EQ(-1, crlf.run(144, true, true, -1));
    EXPECT_EQ(ENOENT, crlf.startError());
    // A program that starts and fails is no start error; the next run clears the last one.
    ProcessRunner failing("/bin/sh", "sh", "-c", "exit 127");
    EXPECT_EQ(127, failing.run(true, true));
    EXPECT_EQ(0, failing.startError());
    tavotest::WriteFile("/tmp/crlf.sh", "#!/bin/sh\nexit 0\n", 0755);
    EXPECT_EQ(0, crlf.run(true, true));
    EXPECT_EQ(0, crlf.startError());
}

TEST(ProcessRunner, DaemonHoldingThePipesDoesNotHoldTheCaller) {
    // A start script that leaves a daemon behind with its output still open.
    ProcessRunner r("/bin/sh", "sh", "-c", "sleep 300 & echo $!; echo started");
    EXPECT_EQ(0, r.run(true, true));
    const std::string &out = r.getCapturedOutput();
    ASSERT_NE(std::string::npos, out.find("started\n"));
    pid_t daemon = static_cast<pid_t>(atoi(out.c_str()));
    ASSERT_GT(daemon, 0);
    EXPECT_EQ(0, kill(daemon, 0)) << "run returned before the daemon ended";
    kill(daemon, SIGKILL);
}

TEST(ProcessRunner, StandardInputIsEmpty) {
    ProcessRunner r("/bin/cat", "cat");
    EXPECT_EQ(0, r.run(true, true));
    EXPECT_EQ("", r.getCapturedOutput());
}

// --- time limits -------------------------------------------------------------

double Seconds() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

pid_t PidIn(const std::string &path) {
    return static_cast<pid_t>(atoi(tavotest::ReadFile(path).c_str()));
}

// A process a script started, as the script wrote it ("$! $(cut -d' ' -f22 /proc/$!/stat)"):
// with its start time, an id that the busy machine gave to another process since is not it.
struct Started {
    pid_t pid = 0;
    unsigned long long start = 0;
};

#define WRITE_CHILD "echo $! $(cut -d' ' -f22 /proc/$!/stat) > /tmp/child"

Started StartedIn(const std::string &path) {
    Started s;
    std::istringstream in(tavotest::ReadFile(path));
    in >> s.pid >> s.start;
    return s;
}

unsigned long long StartOf(pid_t pid) {
    const std::string stat = tavotest::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream in(stat.substr(close + 2));
    std::string field;
    for (int i = 3; i <= 22 && in >> field; ++i) {
    }
    return strtoull(field.c_str(), nullptr, 10);
}

bool Runs(const Started &s) { return TLIBCProcAlive(s.pid) && StartOf(s.pid) == s.start; }

// Where a script under a limit says that it got as far as its test needs before the limit.
const char kReady[] = "/tmp/ready";

struct LimitedRun {
    bool ready = false;  // the script got ready before its limit
    int status = 0;      // what the run answered
    int limit = 0;       // the limit it ran under
    double seconds = 0;  // how long the run took
};

// Runs run(limit) until its script touches kReady before the limit strikes. The limit counts from
// the start, and a loaded machine may keep a shell from its first line for longer than a second:
// such a run ends before the script could show anything, and it is run again with twice the
// limit. clear removes what a run left, before each one.
LimitedRun UntilReady(int limit, const std::function<int(int)> &run,
                      const std::function<void()> &clear = nullptr) {
    LimitedRun out;
    for (int tries = 0; tries < 5; ++tries, limit *= 2) {
        out.limit = limit;
        unlink(kReady);
        if (clear) clear();
        const double began = Seconds();
        out.status = run(out.limit);
        out.seconds = Seconds() - began;
        out.ready = tavotest::Exists(kReady);
        if (out.ready) return out;
    }
    ADD_FAILURE() << "the script never got ready before its limit, the last of " << out.limit
                  << " s";
    return out;
}

struct LimitCase {
    const char *what;
    const char *script;  // touches kReady once it is where the limit may strike
    int limit;
    int status;     // what run answers
    bool timedOut;  // whether the limit ended it
};

void PrintTo(const LimitCase &c, std::ostream *os) { *os << c.what; }

class RunnerLimit : public testing::TestWithParam<LimitCase> {};

TEST_P(RunnerLimit, EndsTheRunAtTheLimitAsAFailure) {
    const LimitCase &c = GetParam();
    ProcessRunner r("/bin/sh", "sh", "-c", c.script);
    const LimitedRun run = UntilReady(c.limit, [&](int limit) {
        r.setTimeLimit(limit);
        return r.run(true, true);
    });
    ASSERT_TRUE(run.ready);
    EXPECT_EQ(c.status, run.status);
    EXPECT_EQ(c.timedOut, r.timedOut());
    if (c.timedOut) {
        EXPECT_NE(0, TLIBCErrGet());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RunnerLimit,
    testing::Values(LimitCase{"in time", "touch /tmp/ready; exit 3", 60, 3, false},
                    LimitCase{"hangs", "touch /tmp/ready; exec sleep 100000", 1, -1, true},
                    // A script that catches SIGTERM and exits 0 has still failed.
                    LimitCase{"exits 0 on TERM",
                              "trap 'exit 0' TERM; touch /tmp/ready; while :; do sleep 1; done", 1,
                              -1, true},
                    LimitCase{"hangs with output",
                              "echo begun; touch /tmp/ready; exec sleep 100000", 1, -1, true}));

TEST(ProcessRunner, TimeLimitStopsTheWholeGroupButNotADetachedDaemon) {
    // The script's own child (same group) must go; a daemon in a session of its
    // own must stay, as a start script's service does.
    // The daemon names itself only once it is in its own session, and the script is ready once it
    // has: the limit must not strike while the daemon is still in the script's group.
    ProcessRunner r("/bin/sh", "sh", "-c",
                    "sleep 100000 & " WRITE_CHILD
                    "; "
                    "setsid sh -c 'echo $$ > /tmp/daemon.new; mv /tmp/daemon.new /tmp/daemon; "
                    "exec sleep 100000' < /dev/null > /dev/null 2>&1 & "
                    "until [ -s /tmp/daemon ]; do sleep 0.05; done; touch /tmp/ready; wait");
    const LimitedRun run = UntilReady(
        2,
        [&](int limit) {
            r.setTimeLimit(limit);
            return r.run(true, true);
        },
        [] {
            // A daemon of a run that the limit cut short before it was ready.
            for (const char *left : {"/tmp/daemon.new", "/tmp/daemon"}) {
                if (PidIn(left) > 0) kill(PidIn(left), SIGKILL);
                unlink(left);
            }
            unlink("/tmp/child");
        });
    ASSERT_TRUE(run.ready);
    EXPECT_EQ(-1, run.status);
    EXPECT_TRUE(r.timedOut());
    EXPECT_LT(run.seconds, run.limit + 5 + 2.0) << "the limit plus the grace time";
    const Started child = StartedIn("/tmp/child");
    const pid_t daemon = PidIn("/tmp/daemon");
    ASSERT_GT(child.pid, 0);
    ASSERT_GT(child.start, 0u);
    ASSERT_GT(daemon, 0);
    // The killed child is an orphan now; give its new parent a moment to reap it.
    bool runs = true;
    for (int i = 0; i < 1000 && (runs = Runs(child)); ++i) usleep(20000);
    EXPECT_FALSE(runs) << "the hung script's child was left running";
    EXPECT_EQ(1, TLIBCProcAlive(daemon)) << "the detached daemon was killed";
    kill(daemon, SIGKILL);
}

// What ignores SIGTERM is killed when the grace time is over: a script whose child ignores it too,
// and a script that leaves at SIGTERM while its child stays.
TEST(ProcessRunner, TimeLimitKillsWhatIgnoresSigterm) {
    const struct {
        const char *what;
        const char *script;  // writes its child's pid and start time to /tmp/child
    } cases[] = {
        // Ignored signals are inherited: the sleep ignores SIGTERM too.
        {"script and child ignore it",
         "trap '' TERM; sleep 100000 & " WRITE_CHILD "; touch /tmp/ready; wait"},
        // The script leaves at SIGTERM; its child ignores it and would be left running.
        {"the child outlives its parent",
         "(trap '' TERM; touch /tmp/child-ready; exec sleep 100000) & " WRITE_CHILD "; "
         "trap 'exit 0' TERM; until [ -e /tmp/child-ready ]; do sleep 0.01; done; "
         "touch /tmp/ready; wait"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ProcessRunner r("/bin/sh", "sh", "-c", c.script);
        const LimitedRun run = UntilReady(
            1,
            [&](int limit) {
                r.setTimeLimit(limit);
                return r.run(true, true);
            },
            [] {
                unlink("/tmp/child");
                unlink("/tmp/child-ready");
            });
        ASSERT_TRUE(run.ready);
        EXPECT_EQ(-1, run.status);
        EXPECT_TRUE(r.timedOut());
        const Started child = StartedIn("/tmp/child");
        ASSERT_GT(child.pid, 0);
        ASSERT_GT(child.start, 0u);
        ASSERT_GT(child.start, 0u);
        bool runs = true;
        for (int i = 0; i < 1000 && (runs = Runs(child)); ++i) usleep(20000);
        EXPECT_FALSE(runs) << "the script's child outlived the limit";
    }
}

TEST(ProcessRunner, TimeLimitWithOutputToDescriptor) {
    ProcessRunner r("/bin/sh", "sh", "-c",
                    "echo begun; [ -e /tmp/quick ] && exit 0; touch /tmp/ready; exec sleep 100000");
    const LimitedRun run = UntilReady(1, [&](int limit) {
        const int fd = open("/tmp/script.log", O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
        EXPECT_GE(fd, 0);
        r.setTimeLimit(limit);
        const int status = r.run(144, true, true, fd);
        close(fd);
        return status;
    });
    ASSERT_TRUE(run.ready);
    EXPECT_EQ(-1, run.status);
    EXPECT_TRUE(r.timedOut());
    EXPECT_EQ("begun\n", tavotest::ReadFile("/tmp/script.log"));

    // The next run of the same runner starts afresh.
    tavotest::WriteFile("/tmp/quick", "");
    r.setTimeLimit(60);
    EXPECT_EQ(0, r.run(144, true, true, -1));
    EXPECT_FALSE(r.timedOut());
}

TEST(ProcessRunner, NoLimitByDefault) {
    ProcessRunner r("/bin/sh", "sh", "-c", "sleep 2; exit 4");
    EXPECT_EQ(0, r.getTimeLimit());
    EXPECT_EQ(4, r.run(true, true));
    EXPECT_FALSE(r.timedOut());
}

}  // namespace

// A program run as another user is that user with no group of the caller's, in the directory
// given, and keeps its descriptors to itself.
TEST(ProcessRunner, RunsAsAnotherUserInAGivenDirectory) {
    tavotest::MakeDirs("/tmp/runner-cwd");
    const int held = open("/etc/hostname", O_RDONLY);  // not close-on-exec
    ASSERT_GE(held, 0);
    TAVOUtils::ProcessRunner r("/bin/sh", "sh", "-c",
                               "echo $(id -u) $(id -g) $(id -G) $(pwd); ls /proc/self/fd | wc -l");
    r.setCredentials(65534, 65534);
    r.setWorkingDirectory("/tmp/runner-cwd");
    EXPECT_EQ(0, r.run(true, true)) << r.getCapturedOutputErr();
    close(held);
    const std::string out = r.getCapturedOutput();
    EXPECT_EQ(0u, out.find("65534 65534 65534 /tmp/runner-cwd\n")) << out;
    // 0, 1, 2 and the one ls opens for reading /proc/self/fd.
    EXPECT_EQ("4\n", out.substr(out.find('\n') + 1)) << out;

    TAVOUtils::ProcessRunner missing("/bin/true", "true");
    missing.setCredentials(65534, 65534);
    missing.setWorkingDirectory("/tmp/runner-no-such-dir");
    EXPECT_EQ(-1, missing.run(true, true));
}
