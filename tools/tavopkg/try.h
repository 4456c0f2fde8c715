#pragma once

// The pieces of `tavopkg try`: the run outside (lint, build, the sandbox), the run inside
// (every step after the build), the confinement of that run, the snapshots it compares and
// the library calls of each step.

#include <json/json.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tools/tavopkg/cli.h"

namespace tavocli {
namespace trying {

// Set by the outer run for the run inside the sandbox: the file with what it prepared.
inline const char kStateVar[] = "TAVOPKG_TRY_STATE";
inline const char kTool[] = "/usr/tavo/bin/tavopkg";
inline const char kPackageLog[] = "/var/log/tavopkg.log";

// --- small helpers (try_report.cpp) -----------------------------------------------

bool IsDir(const std::string &p);
std::string Absolute(const std::string &p);
std::string RealPath(const std::string &p);
std::string ReadText(const std::string &path);
std::string Trimmed(std::string s);
std::string Join(const std::vector<std::string> &items, const char *sep);
double Now();

// --- steps and their report (try_report.cpp) ----------------------------------------

struct Step {
    std::string name;
    std::string outcome;  // "ok", "failed", "skipped"
    double seconds = 0;
    std::string message;
    std::string output;  // what the scripts and the system said, for a failed step
};

Json::Value StepJson(const Step &s);
Step StepFromJson(const Json::Value &o);

// Collects the steps; prints each as it ends unless the whole is wanted as one object.
class Report {
  public:
    explicit Report(bool json) : json_(json) {}
    void add(const Step &s);
    void addQuiet(const Step &s) { steps_.push_back(s); }
    const std::vector<Step> &steps() const { return steps_; }
    Json::Value json() const;
    // The name of the first failed step, empty when none failed.
    std::string failedStep() const;

  private:
    bool json_;
    std::vector<Step> steps_;
};

// Times one step.
class Timer {
  public:
    Timer() : start_(Now()) {}
    double seconds() const { return Now() - start_; }

  private:
    double start_;
};

Step Done(const std::string &name, const Timer &t, const std::string &message);
Step Failed(const std::string &name, const Timer &t, const std::string &message,
            const std::string &output = "");
Step Skipped(const std::string &name, const std::string &message);

// --- snapshots of the file system (try_snapshot.cpp) -----------------------------------

// What is in the places a package may touch: path -> type, mode, size and time.
using Snapshot = std::map<std::string, std::string>;

struct Change {
    std::string path;
    std::string kind;  // "added", "changed", "removed"
};

// Whether p is dir or lies below it.
bool Under(const std::string &p, const std::string &dir);
// Adds what is below dir to out, links not followed.
void Walk(const std::string &dir, Snapshot &out, int depth);
// The places compared before and after: where a package can put or change files.
Snapshot TakeSnapshot();
// What changed that the package is to blame for; kept receives what it keeps by design.
std::vector<Change> Compare(const Snapshot &before, const Snapshot &after, const std::string &name,
                            const std::vector<std::string> &others, std::vector<std::string> &kept);
// The registry, payload and configuration folders of the packages installed now.
std::vector<std::string> InstalledPlaces();
// The regular files under the package's configuration folder.
std::set<std::string> DataFiles(const std::string &name);

// --- the library's calls of each step (try_actions.cpp) ---------------------------------

// The package log written since the mark was made: the scripts' output of a step.
class LogMark {
  public:
    LogMark();
    std::string since() const;

  private:
    int64_t offset_ = 0;
};

// "NAME (CODE): MESSAGE; PARAM=VALUE..." of the manager's failure.
std::string FailureText(const PackageManager &mgr);
// The message the scripts left, then the package log since mark.
std::string Output(PackageManager &mgr, const LogMark &mark);
// Installs (or upgrades to) file when the library's checks before an install let it: a
// refusal fails it, naming what is missing and --with.
bool Install(const std::string &file, const std::string &volume, const Json::Value *wizard,
             std::string &failure, std::string &output);
bool Control(const std::string &name, bool on, std::string &failure, std::string &output);
int Status(const std::string &name);
// What the control script itself answers to status.
int ScriptStatus(const std::string &name, std::string &output);
// Makes the simulated NAS offer what the package asks of it: the volume and the services.
void ProvideMachine(const std::string &volume, uint32_t services);
// The paths of the payload of the package file, as they lie below its target.
std::set<std::string> PayloadMembers(const std::string &file);
// Where a NAS keeps its packages, their data and the platform's state: empty on a fresh one.
std::vector<std::string> NasStatePlaces();
// The processes that run the package's files, waited for up to seconds to end.
std::vector<std::string> Lingering(const std::string &name, const std::string &target,
                                   double seconds);

// --- the package's own machine (try_confine.cpp, try_keep.cpp) ------------------------

struct Confinement {
    std::vector<std::string> fresh;      // places that start empty
    std::vector<std::string> reachable;  // folders below them that stay as they are (the try's)
    bool copyBack = false;  // at the end, what the fresh places hold goes where the sandbox keeps
};

// Runs body as root of its own PID, user, mount, network, IPC and UTS namespaces, with a
// fresh /proc, a read-only /sys and a /dev of harmless devices; answers body's exit status,
// or -1 with error when the confinement cannot be made.
int RunConfined(const Confinement &c, const std::function<int()> &body, std::string &error);

// The folder of --keep: made here, or an empty one that the caller owns and only the caller
// may write in; reached through no link, and written through the descriptor opened then.
class KeepDir {
  public:
    KeepDir() = default;
    ~KeepDir();
    KeepDir(const KeepDir &) = delete;
    KeepDir &operator=(const KeepDir &) = delete;
    bool open(const std::string &path, std::string &error);
    // Copies what is in the folder from into it.
    bool fill(const std::string &from, std::string &error) const;

  private:
    int fd_ = -1;
    std::string path_;
};

// --- the two runs ----------------------------------------------------------------------

// Outside the sandbox: lint, build, then the sandbox (try_outer.cpp).
int Outer(const Args &args);
// Inside it: every step after the build, from the outer run's state (try_steps.cpp).
int Inner(const Json::Value &state, bool json);

}  // namespace trying
}  // namespace tavocli
