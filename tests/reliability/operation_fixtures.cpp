/*
 * Runs the tool in child processes and judges its work from outside, by exit status, captured
 * output, /proc and the files left on disk. StartTool forks a run, and Finish or Ended reaps it
 * once and fills in its status and output, so a ToolRun has to go through one of them before those
 * fields mean anything. The wait helpers poll for a file or a process state. BuildPackage and
 * Whole both take the payload from PayloadOf, which lets an installed tree be compared with what
 * its version should hold.
 */
#include "operation_fixtures.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tavopkg/info_file.h"
#include "tavopkg/recovery.h"
#include "tavopkg/registry_paths.h"

namespace optest {

const char kTool[] = "/usr/tavo/bin/tavopkg";

namespace {

// 20 ms makes 50 polls a second, which is where the seconds * 50 in the wait loops comes from;
// change both together.
void Pause() { usleep(20 * 1000); }

void ReadOutputs(ToolRun &run) {
    run.out = tavotest::ReadFile(run.base + ".out");
    run.err = tavotest::ReadFile(run.base + ".err");
}

// Exit code 3 stays 3, while death by SIGKILL (9) gives 137, as a shell reports it.
int StatusOf(int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st); }

// A field of /proc/PID/status ("SigPnd:\t0000000000000000"), empty when pid is gone.
std::string StatusField(pid_t pid, const std::string &key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, key.size() + 1, key + ":") == 0) {
            std::string v = line.substr(key.size() + 1);
            v.erase(0, v.find_first_not_of(" \t"));
            return v;
        }
    return std::string();
}

}  // namespace

ToolRun StartTool(const std::vector<std::string> &args) {
    static int serial = 0;
    ToolRun run;
    run.base = "/tmp/optest." + std::to_string(getpid()) + "." + std::to_string(++serial);
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        // Ignored signals and the signal mask both survive execv, so without these resets the tool
        // would inherit whatever the test process had set.
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        const int o = open((run.base + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int e = open((run.base + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int in = open("/dev/null", O_RDONLY);
        // _exit skips the exit handlers and stdio buffers copied from the parent. A status of 126
        // can thus mean that the redirection failed, and 127 that execv did.
        if (o < 0 || e < 0 || in < 0) _exit(126);
        dup2(in, 0);
        dup2(o, 1);
        dup2(e, 2);
        std::vector<char *> argv = {const_cast<char *>(kTool)};
        for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(kTool, argv.data());
        _exit(127);
    }
    if (pid > 0) setpgid(pid, pid);  // no race with a signal to the group that follows at once
    run.pid = pid;
    return run;
}

int Finish(ToolRun &run) {
    // A run already reaped, or one whose fork failed (pid -1), has nothing to wait for; the stored
    // status is the answer.
    if (run.pid <= 0) return run.status;
    int st = 0;
    while (waitpid(run.pid, &st, 0) < 0 && errno == EINTR) {
    }
    run.status = StatusOf(st);
    // The negative pid marks the run as reaped, so a later Finish or Ended does not wait again:
    // 4321 becomes -4321, and negating it gives the number back.
    run.pid = -run.pid;
    ReadOutputs(run);
    return run.status;
}

bool Ended(ToolRun &run) {
    if (run.pid <= 0) return true;
    int st = 0;
    // With WNOHANG, waitpid returns 0 while the child still runs.
    if (waitpid(run.pid, &st, WNOHANG) != run.pid) return false;
    run.status = StatusOf(st);
    run.pid = -run.pid;
    ReadOutputs(run);
    return true;
}

ToolRun RunTool(const std::vector<std::string> &args) {
    ToolRun run = StartTool(args);
    Finish(run);
    return run;
}

std::string Printed(const ToolRun &run) {
    return "exit " + std::to_string(run.status) + "\n--- stdout:\n" + run.out + "--- stderr:\n" +
           run.err;
}

bool WaitForFile(const std::string &path, int seconds) {
    // 90 seconds make 4500 polls. The first look comes before any pause, but a seconds of 0
    // returns false without looking.
    for (int i = 0; i < seconds * 50; ++i, Pause())
        if (tavotest::Exists(path)) return true;
    return false;
}

bool ProcessRuns(pid_t pid) {
    // kill would take 0 or a negative pid as a process group, so those are turned away first;
    // signal 0 only probes.
    if (pid <= 0 || kill(pid, 0) != 0) return false;
    const std::string state = StatusField(pid, "State");
    // A zombie still answers the probe above, hence the look at its state. An empty state means
    // the process went away between the two checks.
    return !state.empty() && state[0] != 'Z' && state[0] != 'X';
}

bool WaitGone(pid_t pid, int seconds) {
    for (int i = 0; i < seconds * 50; ++i, Pause())
        if (!ProcessRuns(pid)) return true;
    return false;
}

bool WaitSignalTaken(pid_t pid, int seconds) {
    // The kernel prints a pending set as 16 hex digits, so all zeros means nothing is pending.
    const std::string none(16, '0');
    for (int i = 0; i < seconds * 50; ++i, Pause()) {
        if (!ProcessRuns(pid)) return true;
        // SigPnd covers signals sent to the thread, ShdPnd those sent to the whole process, as
        // kill does; both must be clear.
        const std::string own = StatusField(pid, "SigPnd"), shared = StatusField(pid, "ShdPnd");
        if (own == none && shared == none) return true;
    }
    return false;
}

void SetHook(const std::string &body) {
    if (body.empty()) {
        unlink(reltest::kHook);
        return;
    }
    tavotest::WriteFile(reltest::kHook, body);
}

tavotest::FileMap PayloadOf(const std::string &version) {
    // One big file of 256 KiB (262144 bytes) and 20 small ones.
    return reltest::MakePayload(version, 1, 256 << 10, 20);
}

std::string BuildPackage(const std::string &name, const std::string &version) {
    const std::string path = "/tmp/optest-files/" + name + "-" + version + ".tpk";
    // An existing file is returned as it is, so a change to the payload or members shows only once
    // the old file is gone.
    if (tavotest::Exists(path)) return path;
    std::vector<reltest::TarMember> m = reltest::PackageMembers(name, version, PayloadOf(version));
    reltest::KeepDataAcrossUpgrade(m);
    tavotest::WriteFile(path, reltest::TarArchive(m));
    return path;
}

void WriteData(const std::string &name) {
    tavotest::WriteFile("/volume1/@appstore/" + name + "/" + reltest::kDataFile,
                        reltest::kDataText);
}

bool Registered(const std::string &name) { return tavotest::Exists("/var/packages/" + name); }

bool Running(const std::string &name) { return tavotest::Exists("/tmp/rel-running-" + name); }

std::string InstalledVersion(const std::string &name) {
    TAVOPackageTool::PackageInfo info;
    // An INFO that does not load gives an empty version, even though Registered may still be true.
    return TAVOPackageTool::PMSLoadPKGInfoFile("/var/packages/" + name, info) ? info.version : "";
}

namespace {

std::string Journals() {
    std::string names;
    // Journals are not filtered by package, so one left by another package fails Whole and Gone
    // too.
    for (const std::string &n : TAVOPackageTool::PMSListPendingJournals()) names += " " + n;
    return names;
}

}  // namespace

::testing::AssertionResult Whole(const std::string &name, const std::string &version,
                                 bool withData) {
    TAVOPackageTool::PackageInfo info;
    if (!TAVOPackageTool::PMSLoadPKGInfoFile("/var/packages/" + name, info))
        return ::testing::AssertionFailure() << name << ": its INFO does not load";
    if (info.version != version)
        return ::testing::AssertionFailure()
               << name << " " << info.version << " is installed, not " << version;
    const std::string target = "/volume1/@appstore/" + name;
    if (tavotest::ReadLink("/var/packages/" + name + "/target") != target)
        return ::testing::AssertionFailure() << name << ": its target link is not " << target;
    tavotest::FileMap files = PayloadOf(version);
    // The comparison is exact, so a data file that is present without withData fails it, as does
    // one that is missing with it.
    if (withData) files[reltest::kDataFile] = reltest::kDataText;
    ::testing::AssertionResult exact = reltest::HoldsExactly(target, files);
    if (!exact) return exact;
    const std::string journals = Journals();
    if (!journals.empty()) return ::testing::AssertionFailure() << "journals stay:" << journals;
    for (const std::string &aside : {"/volume1/@appstore/@tavopkg-aside." + name,
                                     "/var/packages/@tavopkg/@tavopkg-aside." + name})
        if (tavotest::Exists(aside)) return ::testing::AssertionFailure() << aside << " stays";
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult Gone(const std::string &name) {
    if (Registered(name)) return ::testing::AssertionFailure() << name << " stays registered";
    if (tavotest::Exists("/volume1/@appstore/" + name))
        return ::testing::AssertionFailure() << "the target of " << name << " stays";
    if (Running(name)) return ::testing::AssertionFailure() << name << " still runs";
    const std::string journals = Journals();
    if (!journals.empty()) return ::testing::AssertionFailure() << "journals stay:" << journals;
    return ::testing::AssertionSuccess();
}

}  // namespace optest
