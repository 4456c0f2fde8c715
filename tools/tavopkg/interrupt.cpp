// Ctrl-C and SIGTERM during an operation, and the wait for the package lock.

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <tavoplatform/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "tavopkg/package_manager.h"
#include "tavopkg/package_server.h"
#include "tavopkg/recovery.h"
#include "tools/tavopkg/cli.h"

namespace tavocli {

namespace {

volatile sig_atomic_t g_interrupted = 0;

// The operation under way stops at its next step boundary: before its point of no return
// what it did is undone, after it the operation is let finish. Scripts run in process groups
// of their own, so a Ctrl-C of the terminal reaches this process alone.
void onTerm(int) {
    g_interrupted = 1;
    TAVOPackageTool::PMSCancelOperation();
}

// SIGINT is passed on as SIGTERM: that is the signal the library's download cancels on
// once it has put its handler in place, and ours until then.
void onInt(int) {
    g_interrupted = 1;
    TAVOPackageTool::PMSCancelOperation();
    kill(getpid(), SIGTERM);
}

void handle(int sig, void (*fn)(int)) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = fn;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
}

}  // namespace

void CatchCancel(bool download) {
    handle(SIGTERM, onTerm);
    handle(SIGINT, onInt);
    // From here on SIGTERM stops a transfer under way, not only the next step.
    if (download) TAVOPackageServer::RegisterCancel();
}

bool Cancelled() { return g_interrupted != 0 || TAVOPackageServer::isCanceled(); }

namespace {

// Whether the process has the file dev:ino open.
bool HasOpen(pid_t pid, dev_t dev, ino_t ino) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(dir.c_str());
    if (!d) return false;
    bool found = false;
    while (struct dirent *e = readdir(d)) {
        struct stat st;
        if (e->d_name[0] == '.' || stat((dir + "/" + e->d_name).c_str(), &st) != 0) continue;
        if (st.st_dev == dev && st.st_ino == ino) {
            found = true;
            break;
        }
    }
    closedir(d);
    return found;
}

// The process holding the flock of the lock file; 0 when none. /proc/locks lists the locks
// of the whole machine (other simulated NASes too) by inode number: the holder must also
// have this very file open.
pid_t LockHolder() {
    struct stat st;
    if (stat(TLIBC_PKG_LOCK_FILE, &st) != 0) return 0;
    char ino[64];
    snprintf(ino, sizeof ino, ":%llu", static_cast<unsigned long long>(st.st_ino));
    std::ifstream in("/proc/locks");
    std::string line;
    while (std::getline(in, line)) {
        // "1: FLOCK  ADVISORY  WRITE 1234 00:2d:5678 0 EOF"
        std::istringstream w(line);
        std::string n, kind, mode, rw, pid, where;
        w >> n >> kind >> mode >> rw;
        if (kind == "->") continue;  // a waiter, not the holder
        w >> pid >> where;
        if (kind != "FLOCK" || where.size() < strlen(ino)) continue;
        if (where.compare(where.size() - strlen(ino), strlen(ino), ino) != 0) continue;
        const pid_t p = static_cast<pid_t>(atol(pid.c_str()));
        if (p > 0 && p != getpid() && HasOpen(p, st.st_dev, st.st_ino)) return p;
    }
    return 0;
}

std::string CommandLine(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (char &c : text)
        if (c == '\0') c = ' ';
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

}  // namespace

bool OperationUnderWay(const std::string &name) {
    if (LockHolder() != 0) return true;
    for (const std::string &pending : TAVOPackageTool::PMSListPendingJournals())
        if (pending == name) return true;
    return false;
}

void AnnounceLockWait(int waitSeconds) {
    const pid_t holder = LockHolder();
    if (!holder) return;
    const std::string cmd = CommandLine(holder);
    std::string wait = waitSeconds >= 3600 ? std::to_string(waitSeconds / 3600) + " h"
                                           : std::to_string(waitSeconds) + " s";
    fprintf(stderr,
            "tavopkg: waiting for the package lock, held by process %d%s%s%s; waiting up to %s\n",
            static_cast<int>(holder), cmd.empty() ? "" : " (", cmd.c_str(), cmd.empty() ? "" : ")",
            wait.c_str());
}

}  // namespace tavocli
