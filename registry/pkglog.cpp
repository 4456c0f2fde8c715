#include <fcntl.h>
#include <tavoplatform/process_runner.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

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

    Util::Fd fd(open(kPackageLog, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (!fd) return;
    writeAll(fd.get(), entry.data(), entry.size());
}

int PMSRunAndWriteScriptLog(const PackageInfo &info, PKG_INSTALLATION_TYPE type,
                            TAVOUtils::ProcessRunner &runner, int option) {
    PMSWriteSysLog(scriptEntry("Begin", info, type, runner.toString(), 0, false).c_str());

    Util::Fd fd(open(kPackageLog, O_WRONLY | O_APPEND | O_CLOEXEC));
    if (!fd) PKG_LOG("%s:%d Failed to open /var/log/tavopkg.log, %m");

    const int ret = runner.run(option == -1 ? 1 : option, true, true, fd.get());
    fd.reset();
    PMSReportTimeout(runner);

    PMSWriteSysLog(scriptEntry("End", info, type, runner.toString(), ret, true).c_str());
    return ret;
}

std::string PMSReadPackageLog(const std::string &path) {
    std::string content;
    Util::File fp(fopen(path.c_str(), "r"));
    if (!fp) return content;
    char buf[513];
    for (;;) {
        memset(buf, 0, sizeof(buf));
        size_t n = fread(buf, 1, 512, fp.get());
        if (n == 0) break;
        content.append(buf, strnlen(buf, n));
    }
    return content;
}

}  // namespace TAVOPackageTool
