#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <tavoplatform/process_runner.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "registry/registry_private.h"
#include "registry/time_limits.h"
#include "tavopkg/package_log.h"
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

std::string scriptEntry(const char *fmtKind, const PackageInfo &info, PKG_INSTALLATION_TYPE type,
                        const std::string &command, int ret, bool withRet) {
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
int openPackageLog(bool create) {
    int flags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    if (create) flags |= O_CREAT;
    Util::Fd fd(open(kPackageLog, flags, 0600));
    struct stat st;
    if (!fd) return -1;
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        errno = EPERM;
        return -1;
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

void PMSWriteSysLog(const char *text) {
    if (!text || !*text) return;
    char stamp[64] = {0};
    time_t now = time(nullptr);
    struct tm tmNow;
    if (localtime_r(&now, &tmNow)) strftime(stamp, sizeof(stamp), "%Y/%m/%d %H:%M:%S", &tmNow);

    std::string entry;
    entry.reserve(strlen(text) + 56);
    entry += stamp;
    entry += '\t';
    entry += text;
    entry += '\n';

    Util::Fd fd(openPackageLog(true));
    if (!fd) return;
    writeAll(fd.get(), entry.data(), entry.size());
}

int PMSRunAndWriteScriptLog(const PackageInfo &info, PKG_INSTALLATION_TYPE type,
                            TAVOUtils::ProcessRunner &runner, int option) {
    PMSWriteSysLog(scriptEntry("Begin", info, type, runner.toString(), 0, false).c_str());

    Util::Fd fd(openPackageLog(false));
    if (!fd) PKG_LOG("%s:%d Failed to open /var/log/tavopkg.log, %m");

    const int ret = runner.run(option == -1 ? 1 : option, true, true, fd.get());
    fd.reset();
    PMSReportTimeout(runner);

    PMSWriteSysLog(scriptEntry("End", info, type, runner.toString(), ret, true).c_str());
    return ret;
}

int PMSRunKeepingOutput(const PackageInfo &info, PKG_INSTALLATION_TYPE type,
                        TAVOUtils::ProcessRunner &runner) {
    PMSWriteSysLog(scriptEntry("Begin", info, type, runner.toString(), 0, false).c_str());
    const int ret = runner.run(true, true);
    PMSReportTimeout(runner);
    const std::string &err = runner.getCapturedOutputErr();
    if (!err.empty()) {
        Util::Fd fd(openPackageLog(false));
        if (fd) writeAll(fd.get(), err.data(), err.size());
    }
    PMSWriteSysLog(scriptEntry("End", info, type, runner.toString(), ret, true).c_str());
    return ret;
}

std::string PMSGetPackageLogPath() { return kPackageLog; }

std::string PMSReadPackageLog(const std::string &path) {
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
}

}  // namespace TAVOPackageTool
