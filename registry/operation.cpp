#include "registry/operation.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <tavoplatform/file.h>
#include <tavoplatform/proc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>

#include "tavopkg/package_log.h"
#include "tavopkg/package_manager.h"
#include "util/barrier.h"
#include "util/fs.h"
#include "util/log.h"

static const char kLogSource[] = "pkgtool";

namespace TAVOPackageTool {
namespace Op {

namespace {

const char kLockDir[] = "/tmp/lock";
const char kUpgradeStopService[] = "/tmp/upgrade_stop_service";
const char kNormalShutdown[] = "/var/.NormalShutdown";
const char kUpgradeBootup[] = "/var/.UpgradeBootup";
const char kLslocks[] = "/sbin/lslocks";
// A user who keeps re-making the lock's place is answered this often, then refused.
const int kPlaceAttempts = 8;

volatile sig_atomic_t g_cancel = 0;

// Who holds this process's package lock: the operation (or manager) that took it, in the thread
// that took it.
struct LockState {
    std::mutex m;
    std::condition_variable cv;
    const void *owner = nullptr;
    std::thread::id thread;
    bool platformHeld = false;  // false while the first boot after an upgrade goes on without it
    bool taking = false;
};

LockState &state() {
    static LockState s;
    return s;
}

thread_local std::string t_noting;    // the package whose operation's programs are noted
thread_local int t_ignoreCancel = 0;  // operations that undo or finish around this thread's

// Names the holders of the package lock in the log.
void logLockHolders() {
    const char *const argv[] = {kLslocks, "-r", "-n", "-u", nullptr};
    FILE *fp = TLIBCPopenv(kLslocks, "r", argv);
    if (!fp) {
        PKG_LOG("%s:%d failed to popen(%s), errno=%m", kLslocks);
        return;
    }
    char line[4096];
    while (fgets(line, sizeof(line), fp)) {
        size_t n = strlen(line);
        if (n && line[n - 1] == '\n') line[n - 1] = '\0';
        if (strstr(line, TLIBC_PKG_LOCK_FILE))
            PKG_LOG("%s:%d self: %d, Lock process: %s", static_cast<int>(getpid()), line);
    }
    TLIBCPclose(fp);
}

// A marker counts only when root made it: a regular file of ours, not a link or a file that a
// local user put into /tmp.
bool markerSet(const char *path) {
    struct stat st;
    return lstat(path, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid();
}

const char *kindOf(mode_t mode) {
    if (S_ISLNK(mode)) return "a link";
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISREG(mode)) return "a file";
    return "a special file";
}

// Renames what stands at path out of the way, beside it under a name nobody can guess.
void moveAside(const char *path, const struct stat &st, const char *why) {
    char aside[256];
    snprintf(aside, sizeof aside, "%s.aside.%08x", path, Util::RandomWord());
    if (rename(path, aside) == 0)
        PKG_LOG("%s:%d Moved %s (%s of uid %u, %s) aside to %s", path, kindOf(st.st_mode),
                static_cast<unsigned>(st.st_uid), why, aside);
    else
        PKG_LOG("%s:%d Failed to move %s aside, %m", path);
}

// The lock's place is root's: a file, directory, link or FIFO that someone else made at
// /tmp/lock, or anything but root's own lock file inside it, is moved aside, so that no local
// user can block or steer the lock. The platform then makes root's own.
void prepareLockPlace() {
    struct stat st;
    if (lstat(kLockDir, &st) == 0 && (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()))
        moveAside(kLockDir, st, "not root's own directory");
    if (lstat(TLIBC_PKG_LOCK_FILE, &st) == 0 &&
        (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1))
        moveAside(TLIBC_PKG_LOCK_FILE, st, "not root's own lock file");
}

using Clock = std::chrono::steady_clock;

// The platform's lock, waited for in slices so that a cancel ends the wait. False (errno set)
// when it is refused.
bool takePlatformLock(int wait, bool &held) {
    held = false;
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(wait > 0 ? wait : 0);
    int attempts = 0;
    prepareLockPlace();
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - Clock::now());
        const int slice = left.count() >= 1 ? 1 : 0;
        if (TLIBCFileLock(TLIBC_LOCK_PKG, slice) == 0) {
            held = true;
            return true;
        }
        const int e = errno;
        if (e == EPERM && ++attempts < kPlaceAttempts) {
            prepareLockPlace();
            continue;
        }
        if (e != EAGAIN) {
            PKG_LOG("%s:%d Failed to lock, err=%m, tavoerr=[0x%04X %s:%d]", PKG_ERR_ARGS);
            errno = e;
            return false;
        }
        if (Clock::now() >= deadline || g_cancel) {
            errno = g_cancel ? EINTR : EAGAIN;
            return false;
        }
    }
}

// The lock with the rules of the machine's state: the first boot after a system upgrade goes
// on without it; while packages are stopped for an upgrade or the system shuts down it is
// refused.
bool takeForOperations(int wait, bool &held) {
    if (!takePlatformLock(wait, held)) {
        const int e = errno;
        if (!markerSet(kUpgradeBootup)) {
            errno = e;
            return false;
        }
        // The first boot after a system upgrade may run while an old holder lingers.
        logLockHolders();
    }
    if (MarkerRefusesLock()) {
        if (held) TLIBCFileUnlock(TLIBC_UNLOCK_PKG);
        held = false;
        errno = EBUSY;
        return false;
    }
    return true;
}

}  // namespace

bool MarkerRefusesLock() {
    for (const char *marker : {kUpgradeStopService, kNormalShutdown}) {
        if (markerSet(marker)) {
            PKG_LOG("%s:%d Failed to lock, %s exists", marker);
            return true;
        }
    }
    return false;
}

Hold TakeLock(const void *owner, int wait) {
    LockState &s = state();
    std::unique_lock<std::mutex> l(s.m);
    if (s.owner && s.thread == std::this_thread::get_id()) return Hold::Borrowed;
    // Another thread's operation: waited for as another process's is.
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(wait > 0 ? wait : 0);
    while (s.owner || s.taking) {
        if (g_cancel) {
            errno = EINTR;
            return Hold::None;
        }
        const Clock::time_point next =
            std::min(deadline, Clock::now() + std::chrono::milliseconds(200));
        if (s.cv.wait_until(l, next) == std::cv_status::timeout && Clock::now() >= deadline &&
            (s.owner || s.taking)) {
            errno = EAGAIN;
            return Hold::None;
        }
    }
    s.taking = true;
    l.unlock();
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - Clock::now());
    bool held = false;
    const bool ok = takeForOperations(static_cast<int>(left.count()), held);
    const int e = errno;
    l.lock();
    s.taking = false;
    if (!ok) {
        s.cv.notify_all();
        errno = e;
        return Hold::None;
    }
    s.owner = owner;
    s.thread = std::this_thread::get_id();
    s.platformHeld = held;
    l.unlock();
    // An operation cut short by a crash is finished or undone before anything else runs; what
    // the pass runs borrows this lock.
    RunRecoveryHook();
    return Hold::Own;
}

void ReleaseLock(const void *owner) {
    LockState &s = state();
    std::lock_guard<std::mutex> l(s.m);
    if (!owner || s.owner != owner || s.thread != std::this_thread::get_id()) return;
    if (s.platformHeld) TLIBCFileUnlock(TLIBC_UNLOCK_PKG);
    s.owner = nullptr;
    s.platformHeld = false;
    // A cancel belongs to the operation it stopped.
    g_cancel = 0;
    s.cv.notify_all();
}

bool HeldByThisThread() {
    LockState &s = state();
    std::lock_guard<std::mutex> l(s.m);
    return s.owner && s.thread == std::this_thread::get_id();
}

void RequestCancel() noexcept { g_cancel = 1; }

bool CancelRequested() noexcept { return g_cancel != 0; }

void ClearCancel() { g_cancel = 0; }

bool Operation::lock(int wait) {
    if (hold_ != Hold::None && HeldByThisThread()) return true;
    hold_ = TakeLock(this, wait);
    if (hold_ != Hold::None) return true;
    PKG_LOG("%s:%d Failed to lock, %m");
    return Fail(mgr_, PKG_ERR_LOCK);
}

void Operation::lockOrGoOn(int wait) {
    if (hold_ != Hold::None && HeldByThisThread()) return;
    hold_ = TakeLock(this, wait);
    if (hold_ == Hold::None) PKG_LOG("%s:%d A package is busy");
}

bool Operation::keepLocked(int wait) {
    if (HeldByThisThread()) return true;
    PKG_LOG("%s:%d The package lock was lost; taking it again");
    hold_ = Hold::None;
    return lock(wait);
}

bool Answer(PackageManager &mgr, bool ok, const char *what) {
    if (ok || mgr.getResult() != PKG_ERR_NONE) return ok;
    PKG_LOG("%s:%d %s failed without a result code", what);
#ifndef NDEBUG
    fprintf(stderr, "libtavopkg: %s answered false without a result code\n", what);
    abort();
#endif
    mgr.setResult(PKG_ERR_FAILED);
    return ok;
}

void Progress(PackageManager &mgr, const std::string &name, const char *step) {
    static const struct {
        const char *step;
        double fraction;
    } kOrder[] = {
        {"check", 0.02},       {"lock", 0.05},       {"volume", 0.08},     {"extract", 0.12},
        {"payload", 0.2},      {"stop", 0.25},       {"preupgrade", 0.3},  {"preuninst", 0.35},
        {"remove", 0.4},       {"postuninst", 0.45}, {"unregister", 0.47}, {"preinst", 0.5},
        {"resources", 0.55},   {"move", 0.6},        {"register", 0.7},    {"postinst", 0.8},
        {"postupgrade", 0.85}, {"services", 0.9},    {"start", 0.95},      {"done", 1.0},
    };
    double fraction = 0;
    for (const auto &s : kOrder)
        if (!strcmp(s.step, step)) fraction = s.fraction;
    mgr.setStep(name, step, fraction);
}

namespace Detail {

namespace {

void packageLog(const Context &c, const std::string &text) {
    const std::string line = std::string(c.kind) + " " + c.name + ": " + text;
    PMSWriteSysLog(line.c_str());
}

}  // namespace

// A step that failed with a code that names no cause of its own (a command or a file that
// failed, a package file that did not read, a volume that did not do) failed for want of room
// when one of the operation's places has none left: no space, wherever it strikes.
void noRoomIsTheCause(Context &c) {
    static const PKG_ERRCODE kVague[] = {
        PKG_ERR_FAILED,           PKG_ERR_BAD_INFO,       PKG_ERR_BROKEN,
        PKG_ERR_VOLUME,           PKG_ERR_UPGRADE_FAILED, PKG_ERR_INSTALL_FAILED,
        PKG_ERR_REINSTALL_FAILED, PKG_ERR_ARCH_MISMATCH,  PKG_ERR_DOWNGRADE};
    const PKG_ERRCODE code = c.mgr.getResult();
    if (std::find(std::begin(kVague), std::end(kVague), code) == std::end(kVague)) return;
    for (const std::string &place : c.places) {
        if (!Util::OutOfRoom(place)) continue;
        c.mgr.setResult(PKG_ERR_NO_SPACE);
        c.mgr.insertMapParam("reason", "no room or no inodes left on the file system of " + place);
        return;
    }
}

Enter enter(Context &c, const char *name, bool beforeCommit, bool progress) {
    if (beforeCommit && g_cancel && t_ignoreCancel == 0) return Enter::Cancelled;
    if (c.j.active()) {
        c.j.step = name;
        if (!SaveJournal(c.j)) return Enter::JournalFailed;
    }
    // A lock borrowed from the operation around this one is no step of its own for the progress.
    if (progress && !(strcmp(name, "lock") == 0 && HeldByThisThread())) {
        Progress(c.mgr, c.name, name);
    }
    return Enter::Go;
}

void failed(Context &c, const char *name, Enter why, bool beforeCommit, bool undoing) {
    const int e = errno;
    c.failedStep = name;
    const char *then = undoing ? "; undoing what was done" : "";
    switch (why) {
        case Enter::Cancelled:
            c.cancelled = true;
            c.mgr.setResult(PKG_ERR_FAILED);
            c.mgr.insertMapParam("reason", std::string("cancelled before step ") + name);
            PKG_LOG("%s:%d %s %s cancelled before step %s", c.kind, c.name.c_str(), name);
            packageLog(c, std::string("cancelled before step ") + name + then);
            return;
        case Enter::JournalFailed: {
            const bool full = e == ENOSPC || e == EDQUOT;
            c.mgr.setResult(full ? PKG_ERR_NO_SPACE : PKG_ERR_FAILED);
            c.mgr.insertMapParam(
                "reason", std::string("the recovery journal could not be written (") + strerror(e) +
                              ") before step " + name);
            if (!beforeCommit) {
                // What is on disk says the operation is past its point of no return: recovery
                // finishes it once the journal can be written again.
                c.keepJournal = true;
                c.stoppedAfterCommit = true;
            }
            packageLog(c, std::string("stopped before step ") + name +
                              ": the recovery journal could not be written" + then);
            return;
        }
        case Enter::Go:
            if (c.mgr.getResult() == PKG_ERR_NONE) c.mgr.setResult(c.failCode);
            noRoomIsTheCause(c);
            c.stoppedAfterCommit = !undoing;
            packageLog(c, std::string("step ") + name + " failed" + then);
            return;
    }
}

void threw(Context &c, const char *name) noexcept {
    std::string detail;
    Util::LogEscaped(kLogSource, __LINE__, name, &detail);
    try {
        c.mgr.setResult(PKG_ERR_FAILED);
        c.mgr.insertMapParam("reason", std::string("step ") + name + " failed: " + detail);
    } catch (...) {
        c.mgr.setResult(PKG_ERR_FAILED);
    }
}

void undoing(Context &c, const char *name) { packageLog(c, std::string("undoing step ") + name); }

void beginStep(Context &c) {
    if (c.j.active() && t_noting.empty()) {
        t_noting = c.j.name;
        c.noting = true;
    }
}

void endStep(Context &c) {
    if (c.noting) {
        t_noting.clear();
        c.noting = false;
    }
}

IgnoreCancel::IgnoreCancel(bool on) : on_(on) {
    if (on_) ++t_ignoreCancel;
}

IgnoreCancel::~IgnoreCancel() {
    if (on_) --t_ignoreCancel;
}

}  // namespace Detail

void NoteProgram(long pid) {
    if (t_noting.empty()) return;
    if (pid > 0)
        NoteRunningProgram(t_noting, pid);
    else
        ClearRunningProgram(t_noting);
}

}  // namespace Op
void PMSCancelOperation() { Op::RequestCancel(); }

bool PMSOperationCancelled() { return Op::CancelRequested(); }

}  // namespace TAVOPackageTool
