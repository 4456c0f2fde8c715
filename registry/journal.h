#pragma once

// The journal of an install, upgrade or uninstall in progress: what recovery needs to undo the
// operation's steps (before its point of no return) or to run the rest of them (after it) once
// a crash cut it short. One file a package in the library's own place of the registry, written
// through the atomic writer at every step. Beside it, while a program of the operation runs, a
// note of that program's process group, so that recovery can end what a killed operation left
// running before it runs anything itself.

#include <json/json.h>

#include <string>
#include <vector>

#include "util/process_stamp.h"

namespace TAVOPackageTool {

// The library's own place in the registry (no INFO, so never taken for a package).
std::string RecoveryDir();
// The journal of an operation on package name.
std::string JournalPath(const std::string &name);
// The names of the packages that have a journal.
std::vector<std::string> JournalNames();
// Makes the library's place when it is missing: root's alone; false (logged, errno) when it is not.
bool PrepareRecoveryDir();

struct Journal {
    std::string op;    // "install", "upgrade" or "uninstall"
    std::string step;  // the step under way: a name of the operation's table
    std::string name;
    std::string oldVersion;
    std::string newVersion;
    std::string file;  // the package file the operation reads
    std::string volume;
    std::string workDir;
    std::string target;       // the new version's target directory
    std::string oldTarget;    // the installed version's
    bool running = false;     // the installed version ran before the operation
    bool enabled = false;     // and carried its enabled marker
    bool start = false;       // the new version is to be started
    bool stopIssued = false;  // the operation stopped it (and what is in stopped)
    bool force = false;
    std::vector<std::string> stopped;  // the packages the operation stopped, in stop order
    std::vector<std::string> scratch;  // private places the operation made, removed at its end
    Util::ProcessStamp owner;          // the process whose operation this is

    // A journal with no name is not kept (the operation has not named its package yet).
    bool active() const { return !name.empty(); }
};

// The journal as JSON, and back; false when v is not a journal of a legal package name.
Json::Value JournalToJson(const Journal &j);
bool JournalFromJson(const Json::Value &v, Journal &j);

// Writes the journal durably (whole or not at all); false (logged, errno set) when it cannot be
// written: the caller's operation must then stop before it changes anything more.
bool SaveJournal(const Journal &j);
// Reads the journal of name; false when there is none or it cannot be read.
bool LoadJournal(const std::string &name, Journal &j);
// Removes the journal and the note of a running program.
void DropJournal(const std::string &name);

// The note of the program of name's operation that runs now (its process group and start
// time). It matters only while this boot lasts, so it is written without waiting for the disk.
void NoteRunningProgram(const std::string &name, long pgid);
void ClearRunningProgram(const std::string &name);
// Ends what the note names, when the operation's process is gone and the group is still the
// program's own (see Util::EndProcessGroup); true when something was ended.
bool EndOrphanedProgram(const std::string &name);

using RecoveryHook = void (*)();
// Sets (or clears with nullptr) the recovery pass, from lifecycle/.
void SetRecoveryHook(RecoveryHook hook);
// Runs the recovery pass when one is set (cheap when no journal exists). The caller holds the
// lock.
void RunRecoveryHook();

}  // namespace TAVOPackageTool
