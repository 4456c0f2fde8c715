#pragma once

// Which process this is, in a form that outlives it: a process id alone is reused, after a
// reboot at once, so a record names the process by its id, its start time and the boot.

#include <stdint.h>
#include <sys/types.h>

#include <string>

namespace TAVOPackageTool {
namespace Util {

struct ProcessStamp {
    long pid = 0;
    uint64_t start = 0;  // clock ticks after boot, as /proc/PID/stat gives it
    std::string boot;    // the kernel's boot id

    // This process.
    static ProcessStamp Self();
    // Process pid as it is now; pid 0 when it does not run.
    static ProcessStamp Of(long pid);
    // Whether the process this names still runs: the same boot, and its id runs with the same
    // start time. A record without a start time (an older one) is judged by its id alone.
    bool Alive() const;
};

// The id of this boot; empty when the kernel does not say.
const std::string &BootId();

// The start time of process pid (clock ticks after boot); 0 when it does not run.
uint64_t StartTime(long pid);

// A tag for the names of the private places a process makes (".o<pid>-<start>", right after a
// stem without dots), so that a later sweep can tell those whose maker is gone.
std::string OwnerTag();
// Whether name carries the tag of a process that no longer runs.
bool TaggedByGoneProcess(const std::string &name);

// Ends the programs that run from dir (their program file or working directory lies under it):
// SIGTERM, then SIGKILL after graceMs. The number of processes signalled.
int EndProgramsUnder(const std::string &dir, int graceMs);

// Ends the process group pgid that a program started at leaderStart (of this boot) leads, or
// led: SIGTERM to the group, SIGKILL after graceMs to what is left. Nothing is signalled when
// the group is not that program's (its leader runs with another start time, or a member started
// before it), or when boot is not this boot. True when something was signalled.
bool EndProcessGroup(long pgid, uint64_t leaderStart, const std::string &boot, int graceMs);

}  // namespace Util
}  // namespace TAVOPackageTool
