/*
 * Keeps root's scheduled commands as lines of one cron file, identified by their command text.
 * Setting and removing both read the file through otherJobs, which leaves out the line of the
 * given command, and write the rest back with saveJobs. Commands are escaped for cron before they
 * are compared or stored, so both sides of a comparison have the same form.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "internal.h"
#include "tavoplatform/misc.h"

using namespace tavoplat;

static const char kSrc[] = "schedule";
static const char kCronFile[] = "/etc/cron.d/tavopkg-schedule";

namespace {

// cron reads a bare '%' in a command as a line break.
std::string cronCommand(const char *cmd) {
    // For example, date +%F becomes date +\%F.
    std::string out;
    for (const char *p = cmd; *p; ++p) {
        if (*p == '%') out += '\\';
        out += *p;
    }
    return out;
}

// The command part of a job line: everything after the sixth field.
std::string commandOf(const std::string &line) {
    // In "5 3 * * 1,3 root /bin/x" the six skipped fields end with root, and /bin/x is returned. A
    // line with fewer fields gives an empty string.
    size_t pos = 0;
    for (int field = 0; field < 6; ++field) {
        pos = line.find_first_not_of(' ', pos);
        if (pos == std::string::npos) return "";
        pos = line.find(' ', pos);
        if (pos == std::string::npos) return "";
    }
    pos = line.find_first_not_of(' ', pos);
    return pos == std::string::npos ? "" : line.substr(pos);
}

// The job lines without the one of command; false when the file cannot be read.
bool otherJobs(const std::string &command, std::vector<std::string> &jobs, bool &found) {
    jobs.clear();
    found = false;
    std::vector<std::string> lines;
    // A file that does not exist counts as an empty list, so the first job can be set.
    if (!readLines(kCronFile, lines)) return errno == ENOENT;
    for (const std::string &line : lines) {
        if (commandOf(line) == command) {
            found = true;
            continue;
        }
        jobs.push_back(line);
    }
    return true;
}

int saveJobs(const std::vector<std::string> &jobs, int line) {
    // An empty list removes the file; if it is already gone, that is success too. line is the
    // caller's, so a recorded error points there.
    if (jobs.empty()) {
        if (unlink(kCronFile) != 0 && errno != ENOENT) {
            setErr(errFromErrno(errno), kSrc, line);
            return -1;
        }
        return 0;
    }
    std::string data;
    for (const auto &j : jobs) data += j + "\n";
    if (!mkdirs("/etc/cron.d", 0755) || !writeText(kCronFile, data)) {
        setErr(errFromErrno(errno), kSrc, line);
        return -1;
    }
    return 0;
}

}  // namespace

extern "C" {

int TAVOScheduleSet(const TAVOSCHEDULE *sched, int /*flags*/) {
    // The terminator is looked for before strpbrk, which would otherwise read past the array. A
    // line break would start another cron line, and at least one of the seven day bits must be
    // set.
    if (!sched || !sched->szCommand[0] ||
        memchr(sched->szCommand, '\0', sizeof(sched->szCommand)) == nullptr ||
        strpbrk(sched->szCommand, "\r\n") || sched->hour < 0 || sched->hour > 23 ||
        sched->minute < 0 || sched->minute > 59 || (sched->weekDays & 0x7f) == 0) {
        setErr(kErrInvalid, kSrc, __LINE__);
        return -1;
    }
    std::string days;
    // Bit 0 is Sunday, as in cron: 0x0a has bits 1 and 3 and gives "1,3".
    for (int d = 0; d < 7; ++d) {
        if (!(sched->weekDays & (1u << d))) continue;
        if (!days.empty()) days += ',';
        days += std::to_string(d);
    }
    std::string command = cronCommand(sched->szCommand);
    std::vector<std::string> jobs;
    bool found;
    if (!otherJobs(command, jobs, found)) {
        setErr(errFromErrno(errno), kSrc, __LINE__);
        return -1;
    }
    char head[64];
    snprintf(head, sizeof(head), "%d %d * * ", sched->minute, sched->hour);
    // otherJobs has left out any earlier line of this command, so setting it again replaces its
    // time.
    jobs.push_back(head + days + " root " + command);
    return saveJobs(jobs, __LINE__);
}

int TAVOScheduleRemove(const char *command) {
    if (!command || !*command) {
        setErr(kErrInvalid, kSrc, __LINE__);
        return -1;
    }
    std::vector<std::string> jobs;
    bool found;
    if (!otherJobs(cronCommand(command), jobs, found)) {
        setErr(errFromErrno(errno), kSrc, __LINE__);
        return -1;
    }
    // Removing an unknown command succeeds without rewriting the file.
    if (!found) return 0;
    return saveJobs(jobs, __LINE__);
}
}
