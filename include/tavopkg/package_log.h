#pragma once

// The package log "/var/log/tavopkg.log" and the script-log wrapper.

#include <functional>
#include <string>
#include <vector>

#include "tavopkg/export.h"
#include "tavopkg/package_info.h"

namespace TAVOUtils {
class ProcessRunner;
}

namespace TAVOPackageTool {

// Appends one time-stamped entry; null or empty text writes nothing.
TAVOPKG_API void PMSWriteSysLog(const char *text);
// Runs the prepared runner with its output in the package log, between Begin and End entries.
TAVOPKG_API int PMSRunAndWriteScriptLog(const PackageInfo &info, PKG_INSTALLATION_TYPE type,
                                        TAVOUtils::ProcessRunner &runner, int option);
// The whole content of a small text file; empty when it cannot be read.
TAVOPKG_API std::string PMSReadPackageLog(const std::string &path);

// One entry of the package log as PMSReadPackageLogEntries reads it. A script or file
// command run (its Begin and End entries and the output between them) is one entry.
struct PackageLogEntry {
    std::string time;    // "YYYY/MM/DD HH:MM:SS", local time of writing
    std::string user;    // the user the entry names; empty when it names none
    std::string action;  // "install", "upgrade", "uninstall", "start", "stop", "restart" or
                         // "(system) trigger"
    std::string name;    // the package
    std::vector<std::string> versions;  // the versions named: one, or from and to of an upgrade
    // "succeeded" or "failed"; "begun" for an entry that opens a start or stop; empty when the
    // entry says neither (and for a run whose End entry is missing).
    std::string outcome;
    std::string command;  // a run: its command line; empty for other entries
    int exitStatus = -1;  // a run: what it returned; -1 when its End entry is missing
    std::string output;   // a run: what it wrote between its Begin and End entries
    std::string text;     // the entry as written (a run: its Begin entry)
};

// The path of the package log, "/var/log/tavopkg.log".
TAVOPKG_API std::string PMSGetPackageLogPath();
// The files the package log's entries are in, oldest first: the old logs its rotation kept
// that exist ("/var/log/tavopkg.log.N" ... ".1"), then the log itself.
TAVOPKG_API std::vector<std::string> PMSGetPackageLogFiles();
// Reads the package log into out, oldest first (the old logs its rotation kept, then the log);
// only the entries about the package name when name is not empty. False when no log can be
// read (out is then empty). Takes no lock: entries another process appends meanwhile may be
// missing.
TAVOPKG_API bool PMSReadPackageLogEntries(const std::string &name,
                                          std::vector<PackageLogEntry> &out);
// The same, handing each entry to each as it is read, so that the log is never held whole:
// only a run whose End has not come yet, and what follows it, wait. each answers false to stop.
TAVOPKG_API bool PMSForEachPackageLogEntry(const std::string &name,
                                           const std::function<bool(PackageLogEntry &)> &each);

}  // namespace TAVOPackageTool
