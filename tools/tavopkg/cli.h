#pragma once

// Shared pieces of the tavopkg command-line tool: argument parsing, output
// for people and for scripts, and the reporting of failed operations.

#include <json/json.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tavopkg/errcode.h"
#include "tavopkg/install_checks.h"
#include "tavopkg/package_info.h"
#include "tavopkg/package_verdict.h"

namespace TAVOPackageTool {
class PackageManager;
}

namespace tavocli {

using TAVOPackageTool::PackageInfo;
using TAVOPackageTool::PackageManager;
using TAVOPackageTool::PKG_ERRCODE;

// Exit statuses of every command (status answers 3 for a stopped package; an operation
// cancelled by Ctrl-C or SIGTERM ends with 130).
enum ExitCode {
    kExitOk = 0,
    kExitFailed = 1,
    kExitUsage = 2,
    kExitStopped = 3,
    kExitCancelled = 130
};

// --- arguments ---------------------------------------------------------------

// One option a command accepts.
struct OptionSpec {
    const char *name;   // "--volume", or "-o"
    const char *alias;  // second spelling or nullptr
    bool takesValue;
    // When 0 or more, the value must be a whole number from 0 to it (a usage error otherwise).
    long long maxNumber = -1;
};

// The parsed command line of one command.
struct Args {
    std::vector<std::string> positional;
    std::map<std::string, std::string> values;  // option name -> value ("" for flags)
    bool has(const std::string &opt) const { return values.count(opt) != 0; }
    std::string get(const std::string &opt, const std::string &def = "") const;
    // Null when the option was not given.
    const char *cstr(const std::string &opt) const;
    bool json() const { return has("--json"); }
};

// A command: its name, synopsis, help text, options and handler.
struct Command {
    const char *name;
    const char *synopsis;  // "install FILE [--volume V] ..."
    const char *help;      // paragraph shown by --help
    std::vector<OptionSpec> options;
    int minArgs;
    int maxArgs;
    int (*run)(const Args &args);
};

// Parses argv for cmd; prints the problem and answers false on a usage error.
bool ParseArgs(const Command &cmd, const std::vector<std::string> &argv, Args &out, bool &help);
// " (did you mean NEAREST?)" for a misspelt word, or empty when nothing is close.
std::string DidYouMean(const std::string &word, const std::vector<std::string> &candidates);
// Prints "usage: tavopkg SYNOPSIS" and the help of a command.
void PrintCommandHelp(const Command &cmd);
// Prints a usage error for cmd to stderr and answers kExitUsage; when the command line asked
// for --json, also the error object (with "usage") on stdout.
int UsageError(const Command &cmd, const std::string &problem);
// The same for a usage error before any command is known (none, or an unknown one).
int UsageErrorOverall(const std::string &problem);
// Whether the command line asked for --json (before any "--"); set once by main.
void SetJsonAsked(bool asked);
bool JsonAsked();
// The command table as JSON: {"commands": [{"name", "synopsis", "arguments": {"min", "max"},
// "options": [{"name", "alias", "value", "max"?}]}]}.
Json::Value CommandsJson();
// --wizard JSON or --wizard @FILE; false (with the reason in error) when it is no object.
bool ReadWizard(const Args &args, Json::Value &out, std::string &error);
// The command of that name in the table (the first one when there is none).
const Command &CommandNamed(const char *name);

// The commands, in the order of the overall help.
const std::vector<Command> &Commands();
const std::vector<Command> &ServerCommands();
const std::vector<Command> &KeysCommands();
// feed DIR and feed serve OUT.
const std::vector<Command> &FeedCommands();

// --- output -------------------------------------------------------------------

// A table for people: columns aligned to their widest cell.
class Table {
  public:
    explicit Table(std::vector<std::string> headers) : headers_(std::move(headers)) {}
    void add(std::vector<std::string> row) { rows_.push_back(std::move(row)); }
    bool empty() const { return rows_.empty(); }
    void print() const;

  private:
    std::vector<std::string> headers_;
    std::vector<std::vector<std::string>> rows_;
};

// text with its control characters (also U+0080 to U+009F) written as \xNN: what a server sent
// reaches a terminal as text, on one line.
std::string Printable(const std::string &text);

// Prints value as indented JSON on stdout, followed by a newline.
void PrintJson(const Json::Value &value);
// "key: value" lines with the keys aligned.
void PrintFields(const std::vector<std::pair<std::string, std::string>> &fields);

// The words for the package status numbers of the status query.
std::string StatusWord(int status);
// A short word for lists: running, stopped, broken, ...
std::string StatusShort(int status);

// The record as JSON for scripts (icons left out, their presence listed).
Json::Value PackageToJson(const PackageInfo &info);
// "name>=1.0" style text of one declaration.
std::string DeclarationText(const TAVOPackageTool::PackageBasicInfo &decl);
// "%d.%d-%04d" of the firmware the record requires, empty when none.
std::string FirmwareText(const PackageInfo &info);
// Names of the lifecycle scripts of a script mask.
std::vector<std::string> ScriptNames(int mask);

// --- failures -----------------------------------------------------------------

// The library's verdict on a package file (everything an install of it here would refuse), for
// --lang and --volume; with wizard, the record's wizard pages too.
// payloadLater: the payload is not read to its end (the install reads it as it unpacks it).
TAVOPackageTool::PackageVerdict JudgePackageFile(const std::string &file, const Args &args,
                                                 bool wizard = false, bool payloadLater = false);
// The first error about the file itself (not about this machine), or null.
const TAVOPackageTool::VerdictFinding *FileRefusal(const TAVOPackageTool::PackageVerdict &v);
// [{"id", "severity", "code", "forcible", "file", "line", "cause", "fix", "message"}]
Json::Value FindingsJson(const TAVOPackageTool::PackageVerdict &v);
// "tavopkg: FILE: MEMBER:LINE: error: CAUSE; FIX" to stderr for each finding but skip (the
// one the failure line says).
void PrintFindings(const TAVOPackageTool::PackageVerdict &v, const std::string &file,
                   const TAVOPackageTool::VerdictFinding *skip);
// The same line for one finding.
void PrintFinding(const TAVOPackageTool::VerdictFinding &f, const std::string &file);
// The error object of a refusal: its code, "cause; fix" as the message, its parameters, its id
// and every finding.
Json::Value VerdictFailure(const TAVOPackageTool::PackageVerdict &v,
                           const TAVOPackageTool::VerdictFinding &refusal);
// Reports the failure of what with the refusal (extra added to its message), the other
// findings printed.
int ReportVerdict(const std::string &what, const std::string &file,
                  const TAVOPackageTool::PackageVerdict &v,
                  const TAVOPackageTool::VerdictFinding &refusal, const std::string &extra,
                  bool json);

// The enumerator name of a result code ("PKG_ERR_DOWNGRADE"), or "code N" when unknown.
std::string ResultName(int code);
// A sentence for people saying what the result code means.
std::string ResultMessage(int code);

// The error object of every JSON answer: "code", "name", "message" and "params" (the
// message parameters, and the result data as "data"), and "script" when a command or script
// of the operation failed. A failed lifecycle operation adds "step", "log" and "state"
// (AddOutcome); ReportFailure adds "operation".

// The "script" member of an error object from the library's "run" record of a failed command;
// null when run is none.
Json::Value ScriptOfRun(const Json::Value &run);
// What a failed manager operation left behind: code, data, message parameters and the run
// that failed it.
Json::Value ManagerFailure(const PackageManager &mgr);
// Adds what a failed operation on name left: the step that failed, where the full output is
// and the package's state now.
void AddOutcome(Json::Value &failure, const std::string &name, const std::string &step);
// The error object of status for a package whose status number is a failing one (not
// installed, broken, blocked, unknown).
Json::Value StatusFailure(const std::string &name, int status);
// failure with "operation" set to what, as the JSON answers carry it.
Json::Value ErrorObject(const std::string &what, const Json::Value &failure);
// The same for the server client's process-wide result.
Json::Value CodeFailure(int code);
// Prints "tavopkg: WHAT failed: NAME (N): message" and the parameters to stderr; with
// json also prints {"error": failure} on stdout. Answers kExitFailed.
int ReportFailure(const std::string &what, const Json::Value &failure, bool json);
// For errors of the tool itself: one line to stderr; with json the error object of code.
int ReportError(const std::string &text, bool json, int code = TAVOPackageTool::PKG_ERR_FAILED);

// The user-interface message keys of a check, made readable ("depends on packages that are
// missing: a, b").
std::string MessageText(const Json::Value &messages);

// --- environment ---------------------------------------------------------------

// The language to use: --lang, else the system's "language", else "enu".
std::string Language(const Args &args);
// --lang or null (the library then reads the system's language itself).
const char *LangOrNull(const Args &args);
// The data volume for a new package: --volume, else the default volume, else the first
// existing /volumeN; empty when there is none.
std::string ChooseVolume(const Args &args);
// Whether the standard output is a terminal (progress bars) .
bool StdoutIsTerminal();
// Reads a key of a key="value" file through the platform; empty when missing.
std::string ReadKey(const char *file, const char *key);
// True when path names an existing regular file.
bool IsRegularFile(const std::string &path);
// Prints the message a lifecycle script left for the user, then removes the file.
void ShowScriptMessage(PackageManager &mgr, bool json);

// --- interruption and the package lock ------------------------------------------

// Catches Ctrl-C and SIGTERM; with download, a transfer under way stops at once.
void CatchCancel(bool download);
// Whether Ctrl-C or SIGTERM arrived.
bool Cancelled();
// When another process holds the package lock, says which one and how long we wait for it.
void AnnounceLockWait(int waitSeconds);
// Whether another process's operation holds the package lock, or one on name was cut short:
// then what is installed is only known once the lock is had (and the recovery ran).
bool OperationUnderWay(const std::string &name);
// "not configured: its postinst failed (WHY); run ..." for a package whose configuration failed;
// empty otherwise.
std::string UnconfiguredText(const std::string &name);

// --- progress ------------------------------------------------------------------

// A progress display: a redrawn bar on a terminal, plain lines otherwise.
class Progress {
  public:
    Progress(std::string label, bool terminal);
    ~Progress();
    // fraction in [0, 1]; text is shown beside it.
    void update(double fraction, const std::string &text = "");
    // Ends the display with a final line.
    void done(const std::string &text);

  private:
    std::string label_;
    bool terminal_;
    bool open_ = false;
    int lastStep_ = -1;
};

// Runs body on a thread of its own while an operation runs; body polls stopping().
class Watcher {
  public:
    Watcher() = default;
    Watcher(const Watcher &) = delete;
    Watcher &operator=(const Watcher &) = delete;
    ~Watcher() { stop(); }
    void start(std::function<void()> body) { thread_ = std::thread(std::move(body)); }
    bool stopping() const { return stop_.load(); }
    // Whether the operation succeeded, for body's last line once stopping() is true.
    bool succeeded() const { return ok_.load(); }
    // Asks body to end and waits for it; a watcher stopped without an outcome failed.
    void stop() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
    }
    void stop(bool ok) {
        ok_.store(ok);
        stop();
    }

  private:
    std::atomic<bool> stop_{false};
    std::atomic<bool> ok_{false};
    std::thread thread_;
};

// --- command handlers ----------------------------------------------------------

int CmdInstall(const Args &args);
int CmdUninstall(const Args &args);
int CmdCheck(const Args &args);
int CmdStart(const Args &args);
int CmdStop(const Args &args);
int CmdRestart(const Args &args);
int CmdStatus(const Args &args);
int CmdConfigure(const Args &args);
int CmdStartAll(const Args &args);
int CmdStopAll(const Args &args);
int CmdList(const Args &args);
int CmdInfo(const Args &args);
int CmdLog(const Args &args);
int CmdDeps(const Args &args);
int CmdServerList(const Args &args);
int CmdServerInstall(const Args &args);
int CmdServerOrder(const Args &args);
int CmdChkUpgrade(const Args &args);
int CmdSettings(const Args &args);
int CmdBuild(const Args &args);
int CmdInit(const Args &args);
int CmdLint(const Args &args);
int CmdContents(const Args &args);
int CmdFiles(const Args &args);
int CmdVerify(const Args &args);
int CmdTry(const Args &args);
int CmdCenter(const Args &args);
int CmdFeed(const Args &args);
int CmdFeedServe(const Args &args);

// Signs a package file in place with the key store's key NAME, stamped with when (seconds;
// negative: now); false with the reason.
bool SignPackageFile(const std::string &file, const std::string &key, int64_t when,
                     std::string &error);
int CmdRecover(const Args &args);
// For a package whose last operation was cut short: what was cut short and how to
// recover; empty otherwise.
std::string PendingText(const std::string &name);
// What is wrong with a package whose registered INFO no longer loads, and how to repair it.
std::string BrokenInfoText();
bool HasBrokenInfo(const std::string &name);

}  // namespace tavocli
