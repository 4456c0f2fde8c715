#pragma once

// One operation on packages, and the package lock it owns.
//
// The lock: an install, upgrade, uninstall, start, stop, bulk run, server install or recovery
// pass is one Operation. The first one in a thread takes the machine-wide package lock and
// alone releases it, when it ends; whatever runs inside it (a nested start or stop, a service
// restart, the recovery pass) borrows the lock and never frees it. Another thread of the process
// waits for it as another process does.
//
// The steps: an operation is a table of named steps, each with what it does and what undoes it.
// One runner runs every table: before each step it honours a cancel (Ctrl-C, SIGTERM), records
// the step in the operation's journal and tells the progress callback; when a step fails before
// the table's point of no return it undoes that step and every one before it, last first; from
// that point on it stops where it is. Recovery resumes the same table from the journal: undo
// before the point of no return, the rest of the steps after it.

#include <stddef.h>

#include <string>
#include <vector>

#include "registry/journal.h"
#include "tavopkg/errcode.h"

namespace TAVOPackageTool {

class PackageManager;

namespace Op {

// === the package lock of this process ===

enum class Hold { None, Own, Borrowed };

// Takes the package lock for owner, waiting up to wait seconds (a cancel ends the wait): Own
// when taken now, Borrowed when this thread holds it already (for whoever took it), None
// (logged, errno set) when refused. What stands at the lock's place and is not root's own is
// moved aside first. An Own lock runs the recovery pass of operations cut short.
Hold TakeLock(const void *owner, int wait);
// Whether the markers of a system upgrade or a shutdown forbid lifecycle work now (logged).
bool MarkerRefusesLock();
// Frees the lock when owner took it; a borrower's release does nothing.
void ReleaseLock(const void *owner);
// Whether this thread holds the lock (its own or borrowed).
bool HeldByThisThread();

// === cancel ===

// Asks the running operation to stop at its next step boundary; async-signal-safe.
void RequestCancel() noexcept;
bool CancelRequested() noexcept;
// Forgets a cancel that came while no operation ran (a download's, say).
void ClearCancel();

// === the operation ===

class Operation {
  public:
    explicit Operation(PackageManager &mgr) : mgr_(mgr) {}
    ~Operation() { ReleaseLock(this); }
    Operation(const Operation &) = delete;
    Operation &operator=(const Operation &) = delete;

    // Takes or borrows the lock; false with 275 set when it is refused.
    bool lock(int wait);
    // Takes or borrows the lock, or goes on without it (logged) when it is refused: boot and
    // shutdown must not stall on a package that is busy.
    void lockOrGoOn(int wait);
    // After nested work: whether this thread still holds the lock, taking it again when it was
    // lost; false with 275 set when that fails.
    bool keepLocked(int wait);
    bool owns() const { return hold_ == Hold::Own; }
    bool locked() const { return hold_ != Hold::None; }
    PackageManager &mgr() const { return mgr_; }

  private:
    PackageManager &mgr_;
    Hold hold_ = Hold::None;
};

// The answer of an exported operation: a false one always carries its code. A debug build stops
// at one that does not (so that the tests find it); a release build gives it the general failure
// code, named after what failed.
bool Answer(PackageManager &mgr, bool ok, const char *what);

// === steps ===

// What every operation's context holds: the manager, the journal (kept once it names the
// package), the package the progress names, and where a failure struck.
struct Context {
    explicit Context(PackageManager &m) : mgr(m), op(m) {}
    PackageManager &mgr;
    Operation op;
    Journal j;
    std::string name;       // the package, as the progress and the package log name it
    const char *kind = "";  // "install", "upgrade", ...: the package log's word for it
    PKG_ERRCODE failCode = PKG_ERR_FAILED;  // the code of a failed step that set none
    std::string failedStep;  // the step that failed or was cancelled at; empty while none did
    bool cancelled = false;
    bool stoppedAfterCommit = false;  // a failure past the point of no return: nothing undone
    bool keepJournal =
        false;            // the journal could not be written past that point: recovery finishes
    bool noting = false;  // the programs this context's steps start are noted
    // The places the operation writes (its working directory, its target's and the registry's
    // file systems): a step that fails while one is out of room or inodes failed for that.
    std::vector<std::string> places;
};

template <class Ctx>
struct Step {
    const char *name;
    bool (*run)(Ctx &);   // false: the step failed, the result code set
    void (*undo)(Ctx &);  // nullptr: nothing to undo; works from the journal and the files alone
};

// The start observer of every program an operation runs (pid, then 0 once it ended): recovery
// ends the group of a program that a killed operation left running.
void NoteProgram(long pid);

// Reports the start of step of the operation on name to the manager (getLastStep, progress).
void Progress(PackageManager &mgr, const std::string &name, const char *step);

// The runner's parts that are not templates.
namespace Detail {
enum class Enter { Go, Cancelled, JournalFailed };
// Before step name (index i of a table whose point of no return is commit).
Enter enter(Context &c, const char *name, bool beforeCommit, bool progress);
void failed(Context &c, const char *name, Enter why, bool beforeCommit, bool undoing);
void undoing(Context &c, const char *name);
// Inside a handler: the exception of step name, logged and made its failure (263 with a reason).
void threw(Context &c, const char *name) noexcept;
// While a step runs, the programs it starts are noted for recovery.
void beginStep(Context &c);
void endStep(Context &c);
// While an operation undoes its steps or runs past its point of no return, what it runs inside
// (the restart of what it stopped, say) ignores a cancel: the cancel was for the operation
// around it, which must end whole.
class IgnoreCancel {
  public:
    explicit IgnoreCancel(bool on = true);
    ~IgnoreCancel();
    IgnoreCancel(const IgnoreCancel &) = delete;
    IgnoreCancel &operator=(const IgnoreCancel &) = delete;

  private:
    bool on_;
};
}  // namespace Detail

template <class Ctx, size_t N>
void UndoFrom(Ctx &c, const Step<Ctx> (&steps)[N], size_t last) {
    const Detail::IgnoreCancel finishing;
    for (size_t k = last + 1; k-- > 0;) {
        if (!steps[k].undo) continue;
        Detail::undoing(c, steps[k].name);
        // One undo that throws must not keep the others from running.
        try {
            steps[k].undo(c);
        } catch (...) {
            Detail::threw(c, steps[k].name);
        }
    }
}

// Runs steps[from..N); commit is the index of the first step past the point of no return (N
// when the table has none). True when every step ran.
template <class Ctx, size_t N>
bool Run(Ctx &c, const Step<Ctx> (&steps)[N], size_t commit, size_t from = 0,
         bool progress = true) {
    for (size_t i = from; i < N; ++i) {
        // The journal's word for step commit is the point of no return: until it is written,
        // what ran is undone. A resumed run starts past it.
        const bool before = i < commit || (i == commit && from < commit);
        const Detail::Enter e = Detail::enter(c, steps[i].name, before, progress);
        if (e != Detail::Enter::Go) {
            // The step has not begun: what ran before it is undone, unless the point of no
            // return is behind.
            const bool undo = before && i > from;
            Detail::failed(c, steps[i].name, e, before, undo);
            if (undo) UndoFrom(c, steps, i - 1);
            return false;
        }
        Detail::beginStep(c);
        bool ok = false;
        // A step that throws failed: what ran before it is undone like after any failure.
        try {
            const Detail::IgnoreCancel finishing(i >= commit);
            ok = steps[i].run(c);
        } catch (...) {
            Detail::threw(c, steps[i].name);
        }
        Detail::endStep(c);
        if (!ok) {
            const bool undo = i < commit;
            Detail::failed(c, steps[i].name, Detail::Enter::Go, i < commit, undo);
            if (undo) UndoFrom(c, steps, i);
            return false;
        }
    }
    return true;
}

// The index of step in the table, N when it has no such step.
template <class Ctx, size_t N>
size_t IndexOf(const Step<Ctx> (&steps)[N], const std::string &step) {
    for (size_t i = 0; i < N; ++i)
        if (step == steps[i].name) return i;
    return N;
}

// Recovery of an operation cut short at c.j.step: before the point of no return its steps are
// undone (answer false, nothing left of the operation); after it the rest of them run (answer:
// whether they all did).
template <class Ctx, size_t N>
bool Resume(Ctx &c, const Step<Ctx> (&steps)[N], size_t commit, bool &rolledBack) {
    const size_t at = IndexOf(steps, c.j.step);
    rolledBack = at < commit || at == N;
    if (rolledBack) {
        // A step of no known name: every undoable step is undone (each undo is harmless on
        // what its step never did).
        const size_t last = at == N ? commit : at + 1;
        if (last > 0) UndoFrom(c, steps, last - 1);
        return false;
    }
    return Run(c, steps, commit, at, false);
}

}  // namespace Op
}  // namespace TAVOPackageTool
