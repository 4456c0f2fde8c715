#include "util/process_stamp.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "util/raii.h"

namespace TAVOPackageTool {
namespace Util {

namespace {

std::string readSmall(const char *path) {
    char buf[1024];
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::string();
    const ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

struct StatLine {
    long pgrp = 0;
    uint64_t start = 0;
};

// Fields after the command name, which may hold blanks and parentheses: the group is the 5th
// field of the line, the start time the 22nd.
bool readStat(long pid, StatLine &out) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    const std::string text = readSmall(path);
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return false;
    std::vector<std::string> fields;
    size_t at = close + 1;
    while (at < text.size() && fields.size() < 20) {
        while (at < text.size() && text[at] == ' ') ++at;
        const size_t end = text.find(' ', at);
        fields.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos) break;
        at = end;
    }
    // fields[0] is the state (3rd field), so the group is fields[2] and the start fields[19].
    if (fields.size() < 20) return false;
    out.pgrp = strtol(fields[2].c_str(), nullptr, 10);
    out.start = strtoull(fields[19].c_str(), nullptr, 10);
    return true;
}

bool groupGone(long pgid) { return kill(static_cast<pid_t>(-pgid), 0) != 0 && errno == ESRCH; }

void sleepMs(int ms) {
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

}  // namespace

const std::string &BootId() {
    static const std::string id = [] {
        std::string text = readSmall("/proc/sys/kernel/random/boot_id");
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
        return text;
    }();
    return id;
}

uint64_t StartTime(long pid) {
    StatLine st;
    return pid > 0 && readStat(pid, st) ? st.start : 0;
}

ProcessStamp ProcessStamp::Self() { return Of(static_cast<long>(getpid())); }

ProcessStamp ProcessStamp::Of(long pid) {
    ProcessStamp s;
    const uint64_t start = StartTime(pid);
    if (start == 0 && pid != static_cast<long>(getpid())) return s;
    s.pid = pid;
    s.start = start;
    s.boot = BootId();
    return s;
}

bool ProcessStamp::Alive() const {
    if (pid <= 0) return false;
    if (!boot.empty() && !BootId().empty() && boot != BootId()) return false;
    if (kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
    return start == 0 || StartTime(pid) == start;
}

std::string OwnerTag() {
    const ProcessStamp self = ProcessStamp::Self();
    return ".o" + std::to_string(self.pid) + "-" + std::to_string(self.start);
}

bool TaggedByGoneProcess(const std::string &name) {
    // The tag follows the stem at once ("stem.o<pid>-<start>[.rest]"): a ".o" further on is
    // part of a random suffix or of a package's name, not a maker.
    const size_t at = name.find('.');
    if (at == std::string::npos || name.compare(at, 2, ".o") != 0) return false;
    char *end = nullptr;
    const long pid = strtol(name.c_str() + at + 2, &end, 10);
    if (pid <= 0 || *end != '-') return false;
    char *end2 = nullptr;
    const unsigned long long start = strtoull(end + 1, &end2, 10);
    if (end2 == end + 1 || (*end2 != '.' && *end2 != '\0')) return false;
    ProcessStamp s;
    s.pid = pid;
    s.start = start;
    s.boot = BootId();
    return start != 0 && !s.Alive();
}

namespace {

// Whether path (a link under /proc) resolves to dir or below it.
bool resolvesUnder(const std::string &path, const std::string &dir) {
    char buf[4096];
    const ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
    if (n <= 0) return false;
    const std::string to(buf, static_cast<size_t>(n));
    return to == dir ||
           (to.size() > dir.size() && to.compare(0, dir.size(), dir) == 0 && to[dir.size()] == '/');
}

// Whether dir, as the process whose /proc directory is proc sees it, is the directory at (dev,
// ino): a process of another mount namespace (a container) may run from a path of the same name
// that is not ours.
bool sameDirFor(const std::string &proc, const std::string &dir, const struct stat &ours) {
    struct stat st;
    return stat((proc + "/root" + dir).c_str(), &st) == 0 && st.st_dev == ours.st_dev &&
           st.st_ino == ours.st_ino;
}

std::vector<long> programsUnder(const std::string &dir) {
    std::vector<long> found;
    struct stat ours;
    if (stat(dir.c_str(), &ours) != 0) return found;
    Dir d(opendir("/proc"));
    if (!d) return found;
    const long self = static_cast<long>(getpid());
    while (struct dirent *e = readdir(d.get())) {
        char *end = nullptr;
        const long pid = strtol(e->d_name, &end, 10);
        if (pid <= 1 || *end != '\0' || pid == self) continue;
        const std::string base = std::string("/proc/") + e->d_name;
        if ((resolvesUnder(base + "/exe", dir) || resolvesUnder(base + "/cwd", dir)) &&
            sameDirFor(base, dir, ours))
            found.push_back(pid);
    }
    return found;
}

}  // namespace

int EndProgramsUnder(const std::string &dirIn, int graceMs) {
    char real[4096];
    if (dirIn.empty() || !realpath(dirIn.c_str(), real) || std::string(real) == "/") return 0;
    const std::string dir = real;
    std::vector<long> pids = programsUnder(dir);
    for (long pid : pids) kill(static_cast<pid_t>(pid), SIGTERM);
    for (int waited = 0; waited < graceMs && !programsUnder(dir).empty(); waited += 20) sleepMs(20);
    for (long pid : programsUnder(dir)) kill(static_cast<pid_t>(pid), SIGKILL);
    return static_cast<int>(pids.size());
}

bool EndProcessGroup(long pgid, uint64_t leaderStart, const std::string &boot, int graceMs) {
    if (pgid <= 1 || leaderStart == 0 || boot.empty() || boot != BootId() ||
        pgid == static_cast<long>(getpgrp()))
        return false;
    bool members = false;
    {
        Dir d(opendir("/proc"));
        if (!d) return false;
        while (struct dirent *e = readdir(d.get())) {
            char *end = nullptr;
            const long pid = strtol(e->d_name, &end, 10);
            StatLine st;
            if (pid <= 0 || *end != '\0' || !readStat(pid, st) || st.pgrp != pgid) continue;
            // A group id comes back into use only after every member of the old group is gone:
            // a member older than the program, or a leader of another start, is someone else's.
            if (st.start < leaderStart || (pid == pgid && st.start != leaderStart)) return false;
            members = true;
        }
    }
    if (!members) return false;
    kill(static_cast<pid_t>(-pgid), SIGTERM);
    for (int waited = 0; waited < graceMs && !groupGone(pgid); waited += 20) sleepMs(20);
    if (!groupGone(pgid)) {
        kill(static_cast<pid_t>(-pgid), SIGKILL);
        for (int waited = 0; waited < 2000 && !groupGone(pgid); waited += 20) sleepMs(20);
    }
    return true;
}

}  // namespace Util
}  // namespace TAVOPackageTool
