// The exec, popen and fork calls of the platform, and shell quoting.

#include <dirent.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <tavoplatform/proc.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/support.h"

namespace {

TEST(Exec, ExitStatusesAndMissingPrograms) {
    EXPECT_EQ(0, TLIBCExec("/bin/sh", "-c", "exit 0", nullptr));
    EXPECT_EQ(4, TLIBCExec("/bin/sh", "-c", "exit 4", nullptr));
    EXPECT_EQ(-1, TLIBCExec("/no/such/program", nullptr));

    EXPECT_EQ(0, TLIBCExecl("/bin/sh", 187, "-c", "echo noise; exit 0", nullptr));
    // Unlike TLIBCExec, this call answers the raw wait status, so an exit code of 2 has to be
    // taken out with the macros; 0 still means success in both.
    int ws = TLIBCExecl("/bin/sh", 187, "-c", "exit 2", nullptr);
    ASSERT_GT(ws, 0);
    EXPECT_TRUE(WIFEXITED(ws));
    EXPECT_EQ(2, WEXITSTATUS(ws));

    const char *argv[] = {"/bin/sh", "-c", "exit 5", nullptr};
    // With 1 as the last argument the call waits and answers the exit code; with 0 it answers the
    // pid at once.
    EXPECT_EQ(5, TLIBCExecv("/bin/sh", argv, 1));
    // No argument list: the program gets just its path.
    tavotest::WriteFile("/tmp/hook", "#!/bin/sh\n[ $# -eq 0 ] && echo \"$0\" > /tmp/hook.out\n",
                        0755);
    // The script writes its output and exits with 0 only if it got no arguments, so the status and
    // the file both prove the empty list.
    EXPECT_EQ(0, TLIBCExecv("/tmp/hook", nullptr, 1));
    EXPECT_EQ("/tmp/hook\n", tavotest::ReadFile("/tmp/hook.out"));
    EXPECT_EQ(-1, TLIBCExecv("/no/such/program", nullptr, 1));
}

// The word "sh" after the script becomes $0, which makes "a b" $1 and the text with the
// metacharacters $2. The script exits with 0 only if both arrive exactly.
TEST(Exec, ArgumentsReachTheProgramUnchanged) {
    // No shell in between: blanks, quotes and $ stay as they are.
    EXPECT_EQ(0, TLIBCExec("/bin/sh", "-c", "[ \"$1\" = 'a b' ] && [ \"$2\" = '$(x);`y`' ]", "sh",
                           "a b", "$(x);`y`", nullptr));
}

TEST(Exec, NotWaitingAnswersThePid) {
    const char *argv[] = {"/bin/sh", "-c", "exit 7", nullptr};
    int pid = TLIBCExecv("/bin/sh", argv, 0);
    ASSERT_GT(pid, 0);
    int st = 0;
    // The process is a direct child, so a caller that does not wait has to reap it itself.
    ASSERT_EQ(pid, waitpid(pid, &st, 0));
    EXPECT_EQ(7, WEXITSTATUS(st));
}

TEST(Popen, ReadsOutputAndAnswersStatus) {
    FILE *fp = TLIBCPopen("/bin/sh", "r", "-c", "echo one; echo two; exit 3", nullptr);
    ASSERT_NE(nullptr, fp);
    char line[64];
    ASSERT_NE(nullptr, fgets(line, sizeof(line), fp));
    EXPECT_STREQ("one\n", line);
    ASSERT_NE(nullptr, fgets(line, sizeof(line), fp));
    EXPECT_STREQ("two\n", line);
    // Closing waits for the program and answers its exit code, 3, and not the raw wait status.
    EXPECT_EQ(3, TLIBCPclose(fp));

    const char *argv[] = {"/bin/echo", "-n", "vector", nullptr};
    fp = TLIBCPopenv("/bin/echo", "r", argv);
    ASSERT_NE(nullptr, fp);
    ASSERT_NE(nullptr, fgets(line, sizeof(line), fp));
    EXPECT_STREQ("vector", line);
    EXPECT_EQ(0, TLIBCPclose(fp));

    // A program that cannot be started is reported when opening, as a null stream, and not first
    // at the close.
    EXPECT_EQ(nullptr, TLIBCPopenv("/no/such/program", "r", nullptr));
}

TEST(Popen, WritesInput) {
    FILE *fp = TLIBCPopen("/bin/sh", "w", "-c", "cat > /tmp/popen.out", nullptr);
    ASSERT_NE(nullptr, fp);
    fputs("to the program\n", fp);
    // The close has to come before the file is read: it flushes the buffered text, gives cat its
    // end of input and waits until cat is done.
    EXPECT_EQ(0, TLIBCPclose(fp));
    EXPECT_EQ("to the program\n", tavotest::ReadFile("/tmp/popen.out"));
}

TEST(ShellQuoting, QuotedWordSurvivesTheShell) {
    for (const char *text : {"", "plain", "two words", "it's", "'", "''", "$(touch /tmp/pwned)",
                             "`id`", "a\"b", "back\\slash", "new\nline", "*", "; rm -rf /tmp/x"}) {
        char quoted[256];
        ASSERT_EQ(0, TLIBCEncShParam(text, quoted, sizeof(quoted))) << text;
        // The quoted word goes into the script as it is, so its own quoting is all that protects
        // it. printf %s adds no newline, which lets the output be compared exactly.
        std::string script = std::string("printf %s ") + quoted;
        tavotest::RunResult r = tavotest::RunProgram({"/bin/sh", "-c", script});
        EXPECT_EQ(0, r.status) << text;
        EXPECT_EQ(text, r.out) << quoted;
    }
    EXPECT_FALSE(tavotest::Exists("/tmp/pwned"));

    char small[4];
    // With a quote on each side and the NUL, "abc" needs 6 bytes and 4 are there; the call fails
    // instead of cutting the word.
    EXPECT_EQ(-1, TLIBCEncShParam("abc", small, sizeof(small)));
}

TEST(Fork, ChildNoWaitIsNotOurs) {
    pid_t pid = TLIBCProcForkChildNoWait();
    if (pid == 0) {
        tavotest::WriteFile("/tmp/detached", "ran");
        // _exit skips the exit handlers and stream buffers inherited from the test process, which
        // would otherwise run or be written a second time.
        _exit(0);
    }
    ASSERT_GT(pid, 0);
    // It is not our child: there is nothing to wait for, and no zombie is left.
    errno = 0;
    EXPECT_EQ(-1, waitpid(pid, nullptr, WNOHANG));
    EXPECT_EQ(ECHILD, errno);
    // The process cannot be waited for, so its file is polled for, up to 500 times 10 ms.
    for (int i = 0; i < 500 && !tavotest::Exists("/tmp/detached"); ++i) usleep(10000);
    EXPECT_TRUE(tavotest::Exists("/tmp/detached"));
}

// The worker keeps none of its caller's descriptors: 0 to 2 are /dev/null and
// nothing else is open, so a pipe of the caller's reader is not held.
TEST(Fork, ChildNoWaitKeepsNoDescriptorOfTheCaller) {
    int p[2];
    ASSERT_EQ(0, pipe(p));  // inherited by a plain fork
    pid_t pid = TLIBCProcForkChildNoWait();
    if (pid == 0) {
        std::string seen;
        DIR *d = opendir("/proc/self/fd");
        // Listing the directory opens a descriptor of its own, which must not be counted as an
        // inherited one.
        const int own = d ? dirfd(d) : -1;
        while (struct dirent *e = d ? readdir(d) : nullptr) {
            if (e->d_name[0] == '.' || atoi(e->d_name) == own) continue;
            // readlink adds no terminator; the zero fill and the byte held back supply it.
            char target[256] = {0};
            const std::string link = std::string("/proc/self/fd/") + e->d_name;
            if (readlink(link.c_str(), target, sizeof target - 1) < 0) continue;
            seen += std::string(e->d_name) + " " + target + "\n";
        }
        if (d) closedir(d);
        tavotest::WriteFile("/tmp/detached.part", seen);
        // The parent waits for this name to exist, so the text is written under another name first
        // and appears complete.
        rename("/tmp/detached.part", "/tmp/detached");
        _exit(0);
    }
    ASSERT_GT(pid, 0);
    // The parent's own write end has to go too, or the read below would block instead of reporting
    // the end.
    close(p[1]);
    for (int i = 0; i < 500 && !tavotest::Exists("/tmp/detached"); ++i) usleep(10000);
    std::vector<std::string> lines = tavotest::ReadLines("/tmp/detached");
    EXPECT_EQ((std::vector<std::string>{"0 /dev/null", "1 /dev/null", "2 /dev/null"}), lines);
    // The worker's end of the pipe is closed: the reader sees the end at once.
    char c;
    EXPECT_EQ(0, read(p[0], &c, 1));
    close(p[0]);
}

TEST(ProcessChecks, AliveByPidAndByName) {
    EXPECT_EQ(1, TLIBCProcAlive(getpid()));
    EXPECT_EQ(0, TLIBCProcAlive(0));

    // Other machines' processes are visible too: give ours a name of its own.
    std::string name = "slp" + std::to_string(getpid());
    std::string prog = "/tmp/" + name;
    ASSERT_EQ(0, tavotest::RunProgram({"/bin/cp", "/bin/sleep", prog}).status);
    const char *argv[] = {prog.c_str(), "300", nullptr};
    int pid = TLIBCExecv(prog.c_str(), argv, 0);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(1, TLIBCProcAlive(pid));
    EXPECT_EQ(1, TLIBCIsProcAlive(name.c_str()));
    kill(pid, SIGKILL);
    // A zombie is not alive.
    for (int i = 0; i < 500 && TLIBCProcAlive(pid); ++i) usleep(10000);
    // The killed process has not been reaped and still holds its pid, so a check that only asks
    // whether the pid exists would answer 1 here.
    EXPECT_EQ(0, TLIBCProcAlive(pid));
    EXPECT_EQ(0, TLIBCIsProcAlive(name.c_str()));
    waitpid(pid, nullptr, 0);
    EXPECT_EQ(0, TLIBCProcAlive(pid));
}

}  // namespace
