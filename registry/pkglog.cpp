#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <json/json.h>
#include <sys/stat.h>
#include <tavoplatform/process_runner.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "registry/failed_run.h"
#include "registry/operation.h"
#include "registry/pkglog_bounds.h"
#include "registry/registry_private.h"
#include "registry/time_limits.h"
#include "tavopkg/package_log.h"
#include "tavopkg/package_manager.h"
#include "util/barrier.h"
#include "util/log.h"
#include "util/raii.h"

static const char kLogSource[] = "pkglog";

namespace TAVOPackageTool {

namespace {

const char kPackageLog[] = "/var/log/tavopkg.log";

// Writes all of buf, retrying short writes; an O_APPEND descriptor keeps one entry whole.
void writeAll(int fd, const char *buf, size_t len) {
    while (len > 0) {
        ssize_t n = write(fd, buf, len);
        if (n <= 0) return;
        buf += n;
        len -= static_cast<size_t>(n);
    }
}

// Builds the text of a Begin or End entry. The log reader looks for exactly this layout, ":", a
// newline, three tabs, the kind and ":" and a tab, so both have to change together.
std::string scriptEntry(const char *fmtKind, const PackageInfo &info, PKG_INSTALLATION_TYPE type,
                        const std::string &command, int ret, bool withRet) {
    // snprintf cuts an entry that does not fit, so a very long command appears shortened in the
    // log.
    char buf[4352] = {0};
    if (withRet)
        snprintf(buf, sizeof(buf), "%s\t%s %s:\n\t\t\t%s:\t%s\tret=[%d]",
                 parseInstallTypeToStr(type), info.package.c_str(), info.version.c_str(), fmtKind,
                 command.c_str(), ret);
    else
        snprintf(buf, sizeof(buf), "%s\t%s %s:\n\t\t\t%s:\t%s", parseInstallTypeToStr(type),
                 info.package.c_str(), info.version.c_str(), fmtKind, command.c_str());
    return buf;
}

// Opens the package log for appending, created when asked. It holds what scripts print (a
// wizard's password may be among it): root's, 0640 for the administrators' group (0600 when
// there is none), never a link or fifo in its place.
int openPackageLog(bool create, const LogLimits &limits = PMSLogLimits()) {
    int flags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    if (create) flags |= O_CREAT;
    Util::Fd fd(open(kPackageLog, flags, 0600));
    struct stat st;
    if (!fd) return -1;
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        errno = EPERM;
        return -1;
    }
    // A full log is renamed aside and a new one begun (made now, whoever asked).
    if (PMSRotateLogIfFull(fd.get(), kPackageLog, limits)) {
        fd.reset(open(kPackageLog, flags | O_CREAT, 0600));
        if (!fd) return -1;
        if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
            errno = EPERM;
            return -1;
        }
    }
    struct group gr;
    struct group *found = nullptr;
    char buf[4096];
    const bool admins = getgrnam_r("administrators", &gr, buf, sizeof buf, &found) == 0 && found;
    const mode_t mode = admins ? 0640 : 0600;
    if (admins && st.st_gid != gr.gr_gid &&
        fchown(fd.get(), static_cast<uid_t>(-1), gr.gr_gid) != 0)
        errno = 0;  // the mode below keeps it private all the same
    if ((st.st_mode & 07777) != mode && fchmod(fd.get(), mode) != 0) errno = 0;
    // Writes block again: a script's output must all reach the file.
    const int fl = fcntl(fd.get(), F_GETFL);
    if (fl >= 0) fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
    return fd.release();
}

}  // namespace

void PMSWriteSysLog(const char *text) try {
    if (!text || !*text) return;
    char stamp[64] = {0};
    time_t now = time(nullptr);
    struct tm tmNow;
    if (localtime_r(&now, &tmNow)) strftime(stamp, sizeof(stamp), "%Y/%m/%d %H:%M:%S", &tmNow);

    const LogLimits limits = PMSLogLimits();
    std::string entry;
    entry.reserve(strlen(text) + 56);
    entry += stamp;
    entry += '\t';
    entry += PMSBoundEntry(text, limits.entryMax);
    entry += '\n';

    Util::Fd fd(openPackageLog(true, limits));
    if (!fd) return;
    writeAll(fd.get(), entry.data(), entry.size());
} catch (...) {
    PKG_ESCAPED_VOID();
}

int PMSRunAndWriteScriptLog(const PackageInfo &info, PKG_INSTALLATION_TYPE type,
                            TAVOUtils::ProcessRunner &runner, int option) try {
    return PMSRunLoggedFor(nullptr, info, type, runner, option);
} catch (...) {
    return PKG_ESCAPED(-1);
}

namespace {

// What a failure report shows of a run's output.
const size_t kTailBytes = 4096;
const size_t kTailLines = 5;
const size_t kLineBytes = 512;

// Gives 0 for a descriptor that is not open or cannot be examined.
uint64_t fileSize(int fd) {
    struct stat st;
    return fd >= 0 && fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// The log's own entry lines (of this run or of another process writing meanwhile) are not
// what the run said.
bool isEntryLine(const std::string &line) {
    for (const char *mark : {"\t\t\tBegin:", "\t\t\tEnd:"})
        if (line.compare(0, strlen(mark), mark) == 0) return true;
    if (PMSIsLeftOutNote(line)) return true;
    static const char kStamp[] = "dddd/dd/dd dd:dd:dd\t";
    if (line.size() < sizeof kStamp - 1) return false;
    for (size_t i = 0; i + 1 < sizeof kStamp; ++i) {
        const char want = kStamp[i];
        const char c = line[i];
        if (want == 'd' ? (c < '0' || c > '9') : c != want) return false;
    }
    return true;
}

// Picks the lines shown in a failure report: empty lines and log entries are dropped first, so
// they do not use up any of the kTailLines places.
std::vector<std::string> lastLines(const std::string &text) {
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        std::string line = text.substr(pos, nl - pos);
        pos = nl + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || isEntryLine(line)) continue;
        if (line.size() > kLineBytes) line = line.substr(0, kLineBytes) + "...";
        lines.push_back(line);
    }
    // Keeps the end of the list: of 8 lines the first 3 are erased.
    if (lines.size() > kTailLines) lines.erase(lines.begin(), lines.end() - kTailLines);
    return lines;
}

// What the run appended to the log from offset from on, at most its last kTailBytes. Read
// through a descriptor of its own: the one the program wrote to is write-only.
std::string readBack(int written, uint64_t from) {
    // The path is opened anew, so it may by now name another file, for instance after the log was
    // rotated. Device and inode must match the descriptor written to, or the offset would mean
    // nothing.
    Util::Fd fd(open(kPackageLog, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat a, b;
    if (!fd || fstat(fd.get(), &a) != 0 || fstat(written, &b) != 0 || a.st_dev != b.st_dev ||
        a.st_ino != b.st_ino)
        return std::string();
    const uint64_t end = static_cast<uint64_t>(a.st_size);
    if (end <= from) return std::string();
    // With from 1000 and end 6000, 5000 bytes were added, so reading starts at 6000 - 4096 = 1904.
    // With from 5000 it starts at 5000.
    const uint64_t start = end - from > kTailBytes ? end - kTailBytes : from;
    std::string out(static_cast<size_t>(end - start), '\0');
    size_t got = 0;
    while (got < out.size()) {
        const ssize_t n =
            pread(fd.get(), &out[got], out.size() - got, static_cast<off_t>(start + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    // The file may shrink while it is read; what was not filled is cut off.
    out.resize(got);
    return out;
}

std::string baseName(const std::string &path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

void noteFailedRun(PackageManager &mgr, const TAVOUtils::ProcessRunner &runner, int ret,
                   const std::string &said, const std::string &problem) {
    Json::Value run;
    run["command"] = runner.toString();
    run["exit_status"] = ret;
    Json::Value lines(Json::arrayValue);
    for (const std::string &line : lastLines(said)) lines.append(line);
    run["last_lines"] = lines;
    if (!problem.empty()) {
        run["problem"] = problem;
        mgr.insertMapParam("reason", baseName(runner.getPath()) + " cannot be run: " + problem);
    }
    // A run its time limit ended did not fail by itself: it is stopped, not "exited with -1".
    if (runner.timedOut()) {
        run["timed_out"] = true;
        run["time_limit"] = static_cast<Json::Int64>(runner.getTimeLimit());
    }
    mgr.insertJsonParam("run", run);
}

}  // namespace

void PMSKeepFailedRun(PackageManager &mgr, const TAVOUtils::ProcessRunner &runner, int ret,
                      const std::string &said) {
    std::string problem;
    if (runner.startError() != 0 && !runner.timedOut())
        problem = PMSStartProblem(runner.getPath(), runner.startError());
    noteFailedRun(mgr, runner, ret, said, problem);
}

std::string PMSFailedRunText(const Json::Value &run) {
    if (!run.isObject() || !run["command"].isString()) return std::string();
    const std::string command = run["command"].asString();
    if (run["timed_out"].isBool() && run["timed_out"].asBool())
        return command + " ran past its time limit of " +
               std::to_string(run["time_limit"].isIntegral() ? run["time_limit"].asInt64() : 0) +
               " s and was stopped";
    if (run["problem"].isString())
        return command + " could not be run: " + run["problem"].asString();
    std::string text =
        command + " exited with " +
        std::to_string(run["exit_status"].isIntegral() ? run["exit_status"].asInt() : -1);
    if (run["last_lines"].isArray() && !run["last_lines"].empty() &&
        run["last_lines"][run["last_lines"].size() - 1].isString())
        text += ": " + run["last_lines"][run["last_lines"].size() - 1].asString();
    return text;
}

// Turns the error of a failed start into a sentence for people. The start of the file is read
// because ENOENT alone does not tell a missing script from a missing interpreter.
std::string PMSStartProblem(const std::string &path, int err) {
    std::string head;
    Util::Fd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st;
    if (fd && fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
        char buf[256];
        const ssize_t n = read(fd.get(), buf, sizeof buf);
        if (n > 0) head.assign(buf, static_cast<size_t>(n));
    }
    if (head.compare(0, 2, "#!") == 0) {
        // For "#!/bin/sh\r\n" the newline is at 10, so 8 characters are taken: "/bin/sh" and the
        // CR. With no newline the length is huge and substr takes all that is left.
        const std::string line = head.substr(2, head.find('\n') - 2);
        const size_t b = line.find_first_not_of(" \t");
        const std::string rest = b == std::string::npos ? std::string() : line.substr(b);
        // Ends at the first blank, which drops arguments: "#! /usr/bin/env bash" gives
        // "/usr/bin/env".
        std::string interp = rest.substr(0, rest.find_first_of(" \t"));
        if (!interp.empty() && interp.back() == '\r') {
            interp.pop_back();
            return "its interpreter line \"#!" + interp +
                   "\" ends in CR (DOS line ends), so the interpreter is not found; convert the "
                   "script to LF line ends and build the package again";
        }
        if (err == ENOENT && (interp.empty() || access(interp.c_str(), X_OK) != 0))
            return "its interpreter \"" + interp + "\" is missing on this system";
    } else if (err == ENOEXEC) {
        return "it has no interpreter line (such as \"#!/bin/sh\") and is no program";
    }
    if (err == ENOENT && !fd) return "it does not exist";
    return strerror(err);
}

int PMSRunLoggedFor(PackageManager *mgr, const PackageInfo &info, PKG_INSTALLATION_TYPE type,
                    TAVOUtils::ProcessRunner &runner, int option) {
    PMSWriteSysLog(scriptEntry("Begin", info, type, runner.toString(), 0, false).c_str());

    const LogLimits limits = PMSLogLimits();
    Util::Fd fd(openPackageLog(false, limits));
    if (!fd) PKG_LOG("%s:%d Failed to open /var/log/tavopkg.log, %m");
    const uint64_t from = fileSize(fd.get());

    runner.setStartObserver(Op::NoteProgram);
    // However much the run prints, the log keeps one entry's worth of it.
    LogRelay relay(fd.get(), limits.entryMax);
    const int ret = runner.run(option == -1 ? 1 : option, true, true, relay.fd());
    relay.finish();
    // The package log says that a limit ended the run, not only that it failed.
    if (PMSReportTimeout(runner) && fd) {
        const std::string line = baseName(runner.getPath()) + " ran past its time limit of " +
                                 std::to_string(static_cast<long long>(runner.getTimeLimit())) +
                                 " s and was stopped\n";
        writeAll(fd.get(), line.data(), line.size());
    }
    // A program that never ran says nothing itself: the log says why in its place.
    std::string problem;
    std::string said;
    if (runner.startError() != 0 && !runner.timedOut()) {
        problem = PMSStartProblem(runner.getPath(), runner.startError());
        said = runner.getPath() + " cannot be run: " + problem + "\n";
        PKG_LOG("%s:%d %s cannot be run: %s", runner.getPath().c_str(), problem.c_str());
        if (fd) writeAll(fd.get(), said.data(), said.size());
    }
    if (ret != 0 && mgr) {
        if (fd)
            said = readBack(fd.get(), from);
        else
            said += runner.getCapturedOutput() + runner.getCapturedOutputErr();
    }
    fd.reset();

    PMSWriteSysLog(scriptEntry("End", info, type, runner.toString(), ret, true).c_str());
    if (ret != 0 && mgr) noteFailedRun(*mgr, runner, ret, said, problem);
    return ret;
}

int PMSRunKeepingOutput(const PackageInfo &info, PKG_INSTALLATION_TYPE type,
                        TAVOUtils::ProcessRunner &runner, PackageManager *mgr) {
    PMSWriteSysLog(scriptEntry("Begin", info, type, runner.toString(), 0, false).c_str());
    runner.setStartObserver(Op::NoteProgram);
    const int ret = runner.run(true, true);
    PMSReportTimeout(runner);
    std::string err = runner.getCapturedOutputErr();
    std::string problem;
    if (runner.startError() != 0 && !runner.timedOut()) {
        problem = PMSStartProblem(runner.getPath(), runner.startError());
        err += runner.getPath() + " cannot be run: " + problem + "\n";
        PKG_LOG("%s:%d %s cannot be run: %s", runner.getPath().c_str(), problem.c_str());
    }
    if (!err.empty()) {
        const LogLimits limits = PMSLogLimits();
        Util::Fd fd(openPackageLog(false, limits));
        const std::string kept = PMSBoundEntry(err, limits.entryMax);
        if (fd) writeAll(fd.get(), kept.data(), kept.size());
    }
    PMSWriteSysLog(scriptEntry("End", info, type, runner.toString(), ret, true).c_str());
    if (ret != 0 && mgr) noteFailedRun(*mgr, runner, ret, err, problem);
    return ret;
}

std::string PMSGetPackageLogPath() try { return kPackageLog; } catch (...) {
    return PKG_ESCAPED(std::string());
}

std::string PMSReadPackageLog(const std::string &path) try {
    std::string content;
    // The message file lies in a shared temporary place: a link or fifo put there instead is
    // neither followed nor waited on.
    Util::Fd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    // Only root's own file with one name: a hard link of another file would show what that holds.
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
        st.st_nlink != 1)
        return content;
    char buf[513];
    for (;;) {
        memset(buf, 0, sizeof(buf));
        const ssize_t n = read(fd.get(), buf, 512);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        content.append(buf, strnlen(buf, static_cast<size_t>(n)));
    }
    return content;
} catch (...) {
    return PKG_ESCAPED(std::string());
}

}  // namespace TAVOPackageTool
