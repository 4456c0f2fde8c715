// Download and install from a package server, followed by the web desktop
// through the task record "@TAVOPKG_DOWNLOAD_" + name.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <tavoplatform/error.h>
#include <tavoplatform/proc.h>
#include <tavoplatform/task.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "registry/operation.h"
#include "registry/scratch.h"
#include "server/curl_transfer.h"
#include "server/server_internal.h"
#include "tavopkg/archive_check.h"
#include "tavopkg/curl_tool.h"
#include "tavopkg/info_file.h"
#include "tavopkg/install_checks.h"
#include "tavopkg/json_util.h"
#include "tavopkg/package_log.h"
#include "tavopkg/package_manager.h"
#include "tavopkg/package_server.h"
#include "tavopkg/registry_paths.h"
#include "util/barrier.h"
#include "util/fs.h"
#include "util/log.h"
#include "util/raii.h"
#include "util/scope_guard.h"

static const char kLogSource[] = "pkgserver";

namespace TAVOPackageServer {

using namespace TAVOPackageTool;

namespace {

const char kOwner[] = "@administrators";
const char kTaskPrefix[] = "@TAVOPKG_DOWNLOAD_";
const char kNotifyTool[] = "/usr/tavo/bin/tavolmxnotify";
const char kRm[] = "/bin/rm";
const int kInstallLockWait = 10800;
const int kTransfers = 4;
const double kNoProgress = 1e-05;

volatile sig_atomic_t g_canceled = 0;

void onSignal(int sig) {
    if (sig == SIGTERM) {
        g_canceled = 1;
        // The install that follows the download stops at its next step too.
        Op::RequestCancel();
        return;
    }
    PKG_LOG("%s:%d Unknown Signal: %d", sig);
}

std::string taskIdOf(const std::string &name) { return kTaskPrefix + name; }

// Merges the members of add into the stored "data" of the task. A record that was removed
// stays removed: false, nothing written.
bool mergeData(LMX::Task *task, const Json::Value &add) {
    if (!task->reload()) return false;
    Json::Value data = task->getProperty("data");
    if (!data.isObject()) data = Json::Value(Json::objectValue);
    for (const std::string &name : add.getMemberNames()) data[name] = add[name];
    return task->setProperty("data", data);
}

void removeTree(const std::string &path) {
    if (!path.empty()) TLIBCExec(kRm, "-rf", path.c_str(), (const char *)nullptr);
}

void notify(bool success, const char *user, const std::vector<std::string> &message) {
    std::vector<const char *> argv = {kNotifyTool,
                                      "-c",
                                      "TAVO.THB.PkgManApp.Instance",
                                      "-t",
                                      success ? "true" : "false",
                                      (user && *user) ? user : "@administrators",
                                      "tree:leaf_packagemanage"};
    for (const std::string &m : message) argv.push_back(m.c_str());
    argv.push_back(nullptr);
    TLIBCExecv(kNotifyTool, argv.data(), 1);
}

// The download directory of one package must be ours alone: another local
// user must not be able to swap the package file between its checks and its
// installation.
bool secureDownloadDir(const std::string &dir) {
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
        PKG_LOG("%s:%d Refuse to use download directory %s", dir.c_str());
        return false;
    }
    if (chmod(dir.c_str(), 0700) != 0) {
        PKG_LOG("%s:%d Failed to chmod %s, %m", dir.c_str());
        return false;
    }
    // The parent holds the directories of all downloads: nobody else may rename ours away.
    const size_t slash = dir.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        const std::string parent = dir.substr(0, slash);
        if (lstat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
            PKG_LOG("%s:%d Refuse to use download directory %s", parent.c_str());
            return false;
        }
        if ((st.st_mode & 022) && chmod(parent.c_str(), st.st_mode & 0755) != 0) {
            PKG_LOG("%s:%d Failed to chmod %s, %m", parent.c_str());
            return false;
        }
    }
    return true;
}

// The downloaded file, checked again by descriptor right before the install reads it: a regular
// file of ours with one name that nobody else may write, in a download directory of ours alone.
// Only then can no local user have swapped it since its download and checks.
bool downloadedFileIsOurs(const std::string &file) {
    const size_t slash = file.rfind('/');
    if (slash == std::string::npos || !secureDownloadDir(file.substr(0, slash))) return false;
    const int fd = open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        PKG_LOG("%s:%d Refuse to install %s, %m", file.c_str());
        return false;
    }
    struct stat st;
    const bool ok = fstat(fd, &st) == 0 && Util::IsOursAlone(st);
    close(fd);
    if (!ok) PKG_LOG("%s:%d Refuse to install %s: not a file of root's alone", file.c_str());
    return ok;
}

void addResultMessages(PackageManager &pm, Json::Value &messages) {
    switch ((int)pm.getResult()) {
        case PKG_ERR_BAD_INFO:
            messages.append("pkgmgr:pkgmgr_file_not_package");
            break;
        case 270:
            messages.append("pkgmgr:pkgmgr_pkg_install_already");
            break;
        case PKG_ERR_NOT_INSTALLED:
            messages.append("pkgmgr:pkgmgr_pkg_not_available");
            break;
        case PKG_ERR_DOWNGRADE:
            messages.append("pkgmgr:downgrade_version");
            messages.append(pm.getMapParam("curver"));
            messages.append(pm.getMapParam("oldver"));
            break;
        case PKG_ERR_DEPENDED:
        case PKG_ERR_UPGRADE_DEPENDED:
            messages.append("pkgmgr:error_upgrade_dep_packages");
            messages.append(pm.getMapParam("deppkg"));
            break;
        case PKG_ERR_LIMIT_VERSION:
            messages.append("pkgmgr:install_version_less_than_limit");
            messages.append(pm.getMapParam("curver"));
            messages.append(pm.getMapParam("oldver"));
            break;
        case PKG_ERR_NO_SPACE:
            messages.append("error:error_space_not_enough");
            break;
        case PKG_ERR_VOLUME:
            switch (TLIBCErrGet()) {
                case 0x8300:
                    messages.append("error:volume_no_volumes");
                    break;
                case 0xDD00:
                    messages.append("error:volume_creating");
                    break;
                case 0x2900:
                    messages.append("error:error_space_not_enough");
                    break;
                default:
                    break;
            }
            break;
        case PKG_ERR_DEP_CYCLE:
            messages.append("pkgmgr:depend_cycle");
            break;
        case PKG_ERR_LOCK:
            messages.append("pkgmgr:error_occupied");
            break;
        // An upgrade that failed says so; a fresh install that failed does not.
        case PKG_ERR_UPGRADE_FAILED:
            messages.append("pkgmgr:upgrade_fail");
            break;
        case PKG_ERR_INSTALL_FAILED:
            messages.append("pkgmgr:pkgmgr_file_install_failed");
            break;
        default:
            messages.append("error:error_error_system");
            break;
    }
}

int onProgress(void *clientp, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
    LMX::Task *task = static_cast<LMX::Task *>(clientp);
    // A cancelled download need not run to its end.
    if (g_canceled) return 1;
    const bool present = task->reload();
    Json::Value data = task->getProperty("data");
    if (!present || data.isNull()) {
        PKG_LOG("%s:%d Failed to read data.");
        task->remove();
        return -1;
    }
    double p = total > 0 ? (double)now / (double)total : kNoProgress;
    if (p == 0) p = kNoProgress;
    if (p > 1) p = 1;
    task->beginUpdate();
    task->setProperty("progress", p);
    if (p >= 0.99 && data.isObject()) data["installing"] = true;
    task->setProperty("data", data);
    if (!task->endUpdate()) PKG_LOG("%s:%d Failed to write progress.");
    return 0;
}

// Steps of the transfer itself; false (logged) when the package file could not be had whole:
// a transfer that failed, stalled or ended short, or a file of another size than the catalogue
// names (size, 0 when it names none).
bool transferPackage(LMX::Task *task, PackageManager &pm, const char *link, const std::string &file,
                     uint64_t size) {
    Util::SzHash hash(1024);
    if (!hash) {
        PKG_LOG("%s:%d Out of memory!!");
        return false;
    }
    Util::File out(fopen(file.c_str(), "w"));
    if (!out) {
        PKG_LOG("%s:%d Failed to open temp file [%s] [%m]", file.c_str());
        return false;
    }
    Server::CurlGlobal global;
    Server::CurlEasy curl(curl_easy_init());
    if (!curl) {
        PKG_LOG("%s:%d Failed to init curl.");
        return false;
    }

    bool params = Internal::AddSystemParams(hash.addr(), false);
    if (params) {
        Json::Value data = task->getProperty("data");
        PackageInfo installed;
        const std::string name = Internal::MemberText(data, "name");
        const bool upgrade = !name.empty() && pm.getPackageInfo(name, installed, nullptr);
        for (const auto &kv : {std::make_pair("mode", upgrade ? std::string("upgrade") : "install"),
                               std::make_pair("pkg_version", upgrade ? installed.version : "")}) {
            if (TLIBCSzHashSetValue(hash.addr(), kv.first, kv.second.c_str()) < 0) {
                PKG_LOG("%s:%d Fail to set key (%s)[0x%04X %s:%d]", kv.first, PKG_ERR_ARGS);
                params = false;
                break;
            }
        }
    }
    std::string url;
    if (!params || !PMSCurlGetQueryURL(curl.get(), link, hash.get(), url)) {
        PKG_LOG("%s:%d Failed to get query url, %s", link);
        return false;
    }
    if (!PMSCurlSetupConfig(curl.get(), url.c_str())) return false;

    // Opened, not made: a record removed meanwhile is not brought back.
    std::unique_ptr<LMX::Task> progressTask =
        LMX::TaskMgr(task->getOwner()).getTask(task->getTaskId());
    if (!progressTask) {
        PKG_LOG("%s:%d Failed to read data.");
        return false;
    }
    const Server::DownloadLimits limits = Server::ReadDownloadLimits();
    Server::FileSink sink;
    sink.fp = out.get();
    // Saturated: a size near 2^64 from the catalogue must not wrap the cap to a few bytes.
    sink.cap = size == 0                                  ? limits.packageBytes
               : size > UINT64_MAX - limits.packageMargin ? UINT64_MAX
                                                          : size + limits.packageMargin;
    Server::LimitBody(curl.get(), sink.cap);
    CURLcode rc = curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, Server::WriteToSink);
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &sink);
    if (rc != CURLE_OK) {
        PKG_LOG("%s:%d Failed to set write data, code=%d, err=%s", rc, curl_easy_strerror(rc));
        return false;
    }
    if ((rc = curl_easy_setopt(curl.get(), CURLOPT_NOPROGRESS, 0L)) != CURLE_OK) {
        PKG_LOG("%s:%d Failed to set progress option, code=%d, err=%s", rc, curl_easy_strerror(rc));
        return false;
    }
    if ((rc = curl_easy_setopt(curl.get(), CURLOPT_XFERINFOFUNCTION, onProgress)) != CURLE_OK) {
        PKG_LOG("%s:%d Failed to set progress function, code=%d, err=%s", rc,
                curl_easy_strerror(rc));
        return false;
    }
    if ((rc = curl_easy_setopt(curl.get(), CURLOPT_XFERINFODATA, progressTask.get())) != CURLE_OK) {
        PKG_LOG("%s:%d Failed to set progress data, code=%d, err=%s", rc, curl_easy_strerror(rc));
        return false;
    }

    for (int attempt = 1; attempt <= kTransfers; ++attempt) {
        rc = curl_easy_perform(curl.get());
        if (rc == CURLE_OK || g_canceled) break;
        Server::ExplainFailure(curl.get(), link, rc, sink.over, sink.cap);
        if (!Server::IsRetriedCurlCode(rc)) {
            PKG_LOG("%s:%d Failed to curl perform, code=%d, err=%s, url=%s", rc,
                    curl_easy_strerror(rc), link);
            return false;
        }
        // The last attempt timed out too: what arrived is no package file.
        if (attempt == kTransfers) {
            PKG_LOG("%s:%d Failed to download %s: no attempt of %d completed, code=%d, err=%s",
                    link, kTransfers, rc, curl_easy_strerror(rc));
            return false;
        }
        // Each new attempt starts from an empty file.
        if (fflush(out.get()) != 0 || ftruncate(fileno(out.get()), 0) != 0 ||
            fseek(out.get(), 0, SEEK_SET) != 0)
            return false;
        sink.written = 0;
        sleep(1);
    }
    // A cancel is told apart by the caller.
    if (g_canceled) return true;

    long status = 0;
    rc = curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
    if (rc != CURLE_OK) {
        PKG_LOG("%s:%d Failed to curl_easy_getinfo, code=%d, err=%s, url=%s", rc,
                curl_easy_strerror(rc), link);
        return false;
    }
    if (status != 200) {
        PKG_LOG("%s:%d Failed to download package, httpResponseCode=%ld, url=%s", status, link);
        return false;
    }
    if (fclose(out.release()) != 0) return false;
    if (size > 0 && sink.written != size) {
        PKG_LOG("%s:%d Failed to download %s: %llu bytes arrived, the catalogue names %llu", link,
                (unsigned long long)sink.written, (unsigned long long)size);
        return false;
    }
    return true;
}

}  // namespace

void RegisterCancel() try {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
} catch (...) {
    PKG_ESCAPED_VOID();
}

bool isCanceled() noexcept { return g_canceled != 0; }

bool IsInstalling(const char *name) try {
    if (!name) return false;
    const std::string id = taskIdOf(name);
    LMX::TaskMgr mgr(kOwner);
    if (!mgr.hasTask(id)) return false;
    std::unique_ptr<LMX::Task> task = mgr.getTask(id);
    if (!task) return false;
    Json::Value data = task->getProperty("data");
    if (data.isNull()) return false;

    const std::string folder = Internal::MemberText(data, "tmp_folder");
    const std::string file = folder + "/" + id;
    const Json::Value *pid = Internal::Member(data, "pid");
    int64_t p = 0;
    if (pid && jsonInt64(*pid, 1, INT32_MAX, p) && p != getpid() &&
        TLIBCProcAlive(static_cast<pid_t>(p)) == 1)
        return true;
    const Json::Value *blqinst = Internal::Member(data, "blqinst");
    uint64_t size = 0;
    if (blqinst && blqinst->isBool() && !blqinst->asBool() && Internal::Member(data, "size") &&
        jsonDecimal(*Internal::Member(data, "size"), size)) {
        struct stat st;
        if (stat(file.c_str(), &st) == 0 && (unsigned long long)st.st_size >= size) return true;
    }

    // Stale: its process is gone and its download incomplete.
    task->remove();
    // Only ever a download directory of ours: the record must not steer a removal elsewhere.
    if (PMSIsDownloadPath(folder)) removeTree(folder);
    return false;
} catch (...) {
    Internal::SetServerResult(PKG_ERR_FAILED);
    return PKG_ESCAPED(false);
}

namespace {

// Downloads of server installs that a kill cut short: their task names a process that is gone
// (IsInstalling then removes the record and the directory).
void sweepDownloads() {
    for (const std::string &place : PMSTemporaryPlaces()) {
        const std::string root = PMSDownloadRootDir(place);
        std::vector<std::string> names;
        {
            Util::Dir d(opendir(root.c_str()));
            if (!d) continue;
            while (struct dirent *e = readdir(d.get()))
                if (PMSIsLegalPackageName(e->d_name)) names.push_back(e->d_name);
        }
        for (const std::string &name : names) {
            // A download of a process that runs (this one's too) is nobody's leftover.
            LMX::TaskMgr tasks(kOwner);
            std::unique_ptr<LMX::Task> task =
                tasks.hasTask(taskIdOf(name)) ? tasks.getTask(taskIdOf(name)) : nullptr;
            const Json::Value data = task ? task->getProperty("data") : Json::Value();
            const Json::Value *pid = Internal::Member(data, "pid");
            if (pid && pid->isIntegral() && pid->asInt64() > 0 &&
                (pid->asInt64() == getpid() || TLIBCProcAlive((pid_t)pid->asInt64()) == 1))
                continue;
            IsInstalling(name.c_str());
        }
    }
}

struct RegisterSweep {
    RegisterSweep() { PMSAddScratchSweep(sweepDownloads); }
} g_registerSweep;

}  // namespace

bool InitDownload(LMX::Task *task, const char *name, uint64_t size, const char *link,
                  const char *dir, bool blqinst, int pid) try {
    if (!task || !name || !dir) return false;
    char sizeText[32];
    snprintf(sizeText, sizeof sizeText, "%llu", (unsigned long long)size);

    task->reload();
    Json::Value data = task->getProperty("data");
    if (!data.isObject()) data = Json::Value(Json::objectValue);
    data["id"] = name;
    data["name"] = name;
    data["size"] = sizeText;
    data["tmp_folder"] = dir;
    data["remote_link"] = link ? link : "";
    data["pid"] = pid;
    data["taskid"] = task->getTaskId();
    data["success"] = true;
    data["installing"] = false;
    data["blqinst"] = blqinst;
    task->beginUpdate();
    task->setProperty("data", data);
    task->setProperty("progress", kNoProgress);
    if (!task->endUpdate()) {
        PKG_LOG("%s:%d Failed to write progress.");
        return false;
    }
    // A cancel belongs to the download it was sent to, not to every later one of the process.
    g_canceled = 0;
    Op::ClearCancel();
    RegisterCancel();
    return true;
} catch (...) {
    Internal::SetServerResult(PKG_ERR_FAILED);
    return PKG_ESCAPED(false);
}

namespace {

// One download of a package file for a server install, handed from step to step.
struct Download {
    Download(LMX::Task *task, const char *link, const char *md5, std::string &file)
        : task(task), link(link), md5(md5), file(file) {}

    LMX::Task *task;
    const char *link;
    const char *md5;
    std::string &file;
    std::string sec;  // the message of a package that arrived broken
    std::string key;
};

// Transfers the package file into the download directory and checks it against the
// catalogue's MD5; false also after a cancel.
bool fetchPackage(Download &d, PackageManager &pm, const char *dir, const char *dname) {
    char path[4096];
    snprintf(path, sizeof path, "%s/%s", dir, d.task->getTaskId().c_str());
    d.file = path;
    d.task->reload();
    const Json::Value data = d.task->getProperty("data");
    const Json::Value *sizeOf = Internal::Member(data, "size");
    uint64_t size = 0;
    if (!sizeOf || !jsonDecimal(*sizeOf, size)) size = 0;
    if (!transferPackage(d.task, pm, d.link, d.file, size)) {
        Internal::SetServerResult(PKG_ERR_SERVER);
        return false;
    }
    if (g_canceled) {
        d.task->remove();
        return false;
    }
    if (d.md5 && *d.md5 && !PMSCompareCheckSum(d.file.c_str(), d.md5)) {
        // Never install a file whose integrity check failed.
        PKG_LOG("%s:%d Warning: Failed to verify the package %s by MD5 %s", d.file.c_str(), d.md5);
        PKG_LOG("%s:%d Warning: Failed to download %s from %s", dname, d.link);
        d.sec = "pkgmgr";
        d.key = "pkgmgr_pkg_broken";
        Internal::SetServerResult(PKG_ERR_SERVER);
        return false;
    }
    return true;
}

// Reads the package record from the file and adds its name, version and applications to the
// task record.
bool recordPackage(Download &d, PackageManager &pm, const char *lang) {
    PackageInfo record;
    if (!pm.queryPackageFileInfo(d.file, record, PKG_NONE, lang)) {
        PKG_LOG("%s:%d Faild to download %s", d.link);
        d.sec = "pkgmgr";
        d.key = "pkgmgr_pkg_broken";
        return false;
    }
    Json::Value add(Json::objectValue);
    add["id"] = record.package;
    add["version"] = record.version;
    if (!record.lmxappname.empty()) add["lmx_apps"] = record.lmxappname;
    mergeData(d.task, add);
    return true;
}

// The end step of a download: a failed one tells the user, drops the directory and marks the
// task record; the task is finished unless the caller keeps it for the install.
void finishDownload(const Download &d, bool ok, const char *user, const char *dname,
                    const char *dir, bool keepTask) {
    // A record removed (by a cancel, or by the user) is written no more.
    const bool present = d.task->reload();
    if (!ok) {
        if (!g_canceled) notify(false, user, {"pkgmgr:download_pkg_fail", dname ? dname : ""});
        if (dir && *dir) removeTree(dir);
        if (present) {
            d.task->setProperty("progress", -1);
            Json::Value add(Json::objectValue);
            add["success"] = false;
            if (!d.sec.empty()) {
                add["sec"] = d.sec;
                add["key"] = d.key;
            }
            mergeData(d.task, add);
        }
    }
    if (!keepTask && !g_canceled && present) {
        d.task->setProperty("progress", ok ? 1 : -1);
        if (!d.task->finish(false)) PKG_LOG("%s:%d Failed to write progress.");
    }
}

}  // namespace

bool DownloadPackage(LMX::Task *task, const char *user, const char *dname, const char *link,
                     const char *md5, bool keepTask, const char *dir, const char *lang,
                     std::string &file) try {
    if (!task) return false;
    Download d(task, link, md5, file);
    bool ok = false;
    Util::ScopeGuard end([&] { finishDownload(d, ok, user, dname, dir, keepTask); });

    if (!dname || !dir || !link || !lang) return false;
    RegisterCancel();
    task->setProperty("progress", kNoProgress);
    // No lock over the network: only the install holds it, so a slow server keeps no other
    // operation waiting.
    PackageManager pm;
    ok = fetchPackage(d, pm, dir, dname) && recordPackage(d, pm, lang);
    return ok;
} catch (...) {
    Internal::SetServerResult(PKG_ERR_FAILED);
    return PKG_ESCAPED(false);
}

namespace {

// One install of a downloaded package file, handed from step to step.
struct ServerInstall {
    ServerInstall(LMX::Task *task, const char *user, const char *volume, const char *name,
                  const char *dir, bool start, const char *wizard, const char *lang)
        : task(task),
          user(user),
          volume(volume),
          name(name),
          dir(dir),
          start(start),
          wizard(wizard),
          lang(lang),
          upgrade(PMSCheckPackage(name)) {}

    LMX::Task *task;
    const char *user;
    const char *volume;
    const char *name;
    const char *dir;
    bool start;
    const char *wizard;
    const char *lang;
    const bool upgrade;  // the package is installed already
    PackageManager pm;
    std::string file;                        // the downloaded package file
    Json::Value messages{Json::arrayValue};  // why the file or the install was refused
    std::string dname;                       // the package's display name, once its file was read
    std::string logText;                     // what the package's scripts said
    Json::Value answers;                     // the wizard answers
    bool haveAnswers = false;
    bool ok = false;
};

bool checkRequest(const ServerInstall &in) {
    if (!in.lang || !in.dir) return false;
    if (!in.volume && !in.upgrade) {
        PKG_LOG("%s:%d no selected volume");
        return false;
    }
    return true;
}

// The downloaded file named by the task record must be a package that may be installed here;
// the task record then shows the install under way.
bool checkDownloadedFile(ServerInstall &in) {
    in.task->reload();
    Json::Value data = in.task->getProperty("data");
    if (data.isNull()) return false;
    in.file = Internal::MemberText(data, "tmp_folder") + "/" + in.task->getTaskId();
    if (!CheckPackageFileInfo(in.lang, in.file.c_str(), in.dname, in.messages)) return false;

    if (!data.isObject()) data = Json::Value(Json::objectValue);
    data["id"] = in.name;
    data["installing"] = true;
    data["pid"] = (int)getpid();
    data["status"] = in.upgrade ? "upgrading" : "installing";
    if (!in.task->setProperty("data", data)) {
        PKG_LOG("%s:%d Failed to write data.");
        return false;
    }
    return true;
}

// Under the package lock the file is checked again: it may have changed while the lock was
// awaited.
bool lockAndRecheck(ServerInstall &in, Op::Operation &op) {
    if (!op.lock(kInstallLockWait)) {
        PKG_LOG("%s:%d Failed to lock, %s", in.name);
        return false;
    }
    if (access(in.file.c_str(), F_OK) != 0) return false;
    in.messages = Json::Value(Json::arrayValue);
    if (!CheckPackageFileInfo(in.lang, in.file.c_str(), in.dname, in.messages)) return false;
    if (!in.pm.init() || access(in.file.c_str(), F_OK) != 0 || !downloadedFileIsOurs(in.file)) {
        in.messages.append("error:error_error_system");
        return false;
    }
    return true;
}

bool parseAnswers(ServerInstall &in) {
    in.haveAnswers = in.wizard && *in.wizard;
    if (!in.haveAnswers) return true;
    std::string errs;
    if (!Internal::ParseJson(in.wizard, in.answers, errs)) {
        PKG_LOG("%s:%d Error: parsing error, reason = %s\n", errs.c_str());
        in.messages.append("error:error_error_system");
        return false;
    }
    return true;
}

bool runInstall(ServerInstall &in) {
    const bool ok = in.pm.install(in.user, in.file, in.volume ? in.volume : "", in.start,
                                  in.haveAnswers ? &in.answers : nullptr, in.lang, true);
    in.logText = PMSReadPackageLog(in.pm.getLogFilePath());
    if (ok) {
        removeTree(in.file);
    } else {
        Internal::SetServerResult(in.pm.getResult());
        addResultMessages(in.pm, in.messages);
    }
    if (!in.pm.getLogFilePath().empty()) unlink(in.pm.getLogFilePath().c_str());
    return ok;
}

// The desktop notification of the outcome, with the scripts' words or the reasons.
void notifyOutcome(ServerInstall &in) {
    const std::string shown = in.dname.empty() ? std::string(in.name) : in.dname;
    const Json::Value &messages = in.messages;
    std::vector<std::string> message;
    if (in.ok) {
        bool running = false;
        in.pm.getServiceStatus(in.name, running, true);
        if (in.upgrade)
            message.push_back(running ? "pkgmgr:upgrade_start_pkg_completed"
                                      : "pkgmgr:upgrade_pkg_completed");
        else
            message.push_back(running ? "pkgmgr:install_start_pkg_completed"
                                      : "pkgmgr:install_pkg_completed");
        message.push_back(shown);
        message.push_back("");
        message.push_back(in.logText);
    } else if (messages.isArray() && messages.size() >= 2) {
        for (Json::ArrayIndex i = 0; i < messages.size() && i < 5; ++i)
            message.push_back(messages[i].isString() ? messages[i].asString()
                                                     : toString(messages[i]));
        message.push_back(in.logText);
    } else {
        message.push_back(in.upgrade ? "pkgmgr:upgrade_pkg_fail" : "pkgmgr:install_pkg_fail");
        message.push_back(shown);
        if (!in.logText.empty())
            message.push_back(in.logText);
        else if (messages.isArray() && messages.size() == 1 && messages[0].isString())
            message.push_back(messages[0].asString());
        else
            message.push_back("");
    }
    notify(in.ok, in.user, message);
}

// The task record takes the outcome and is finished, unless it was removed meanwhile.
void recordOutcome(ServerInstall &in) {
    Json::Value add(Json::objectValue);
    add["success"] = in.ok;
    if (!in.logText.empty()) add["message"] = in.logText;
    if (in.messages.isArray() && !in.messages.empty()) add["error"] = toString(in.messages);
    // What failed the install, for the callers that show more than the messages.
    if (!in.ok) {
        Json::Value failure;
        failure["code"] = (int)in.pm.getResult();
        failure["step"] = in.pm.getLastStep();
        const Json::Value run = in.pm.getJsonParam("run");
        if (run.isObject()) failure["run"] = run;
        add["failure"] = failure;
    }
    if (mergeData(in.task, add)) {
        in.task->setProperty("progress", in.ok ? 1 : -1);
        if (!in.task->finish(false)) PKG_LOG("%s:%d Failed to write progress.");
    }
}

}  // namespace

bool Install(LMX::Task *task, const char *user, const char *volume, const char *name,
             const char *dir, bool start, const char *wizard, const char *lang) try {
    if (!name || !task) return false;
    ServerInstall in(task, user, volume, name, dir, start, wizard, lang);
    // End steps: the user is told, a failed download goes, the task record takes the outcome.
    Util::ScopeGuard end([&] {
        notifyOutcome(in);
        if (!in.ok && in.dir && *in.dir) removeTree(in.dir);
        recordOutcome(in);
    });

    // The operation that owns the lock: the install inside it borrows the lock.
    Op::Operation op(in.pm);
    if (!checkRequest(in) || !checkDownloadedFile(in) || !lockAndRecheck(in, op) ||
        !parseAnswers(in)) {
        return false;
    }
    in.ok = runInstall(in);
    return in.ok;
} catch (...) {
    Internal::SetServerResult(PKG_ERR_FAILED);
    return PKG_ESCAPED(false);
}

bool BackgroundInstall(const char *user, const char *volume, const char *name, const char *dname,
                       const char *wizard, const char *lang, uint64_t size, const char *link,
                       const char *md5, bool start) try {
    Internal::SetServerResult(PKG_ERR_FAILED);
    if (!link || !name) return false;
    if (IsInstalling(name)) return true;

    std::string dir;
    if (!PMSCreateDownloadTmpDir(volume, name, size, dir)) return false;
    if (!secureDownloadDir(dir)) return false;

    LMX::Task task(kOwner, taskIdOf(name));
    if (!InitDownload(&task, name, size, link, dir.c_str(), true, getpid())) {
        task.remove();
        return false;
    }
    std::string file;
    bool ok = DownloadPackage(&task, user, dname, link, md5, true, dir.c_str(), lang, file);
    if (ok && !isCanceled()) {
        ok = Install(&task, user, volume, name, dir.c_str(), start, wizard, lang);
        if (ok) Internal::SetServerResult(PKG_ERR_NONE);
    } else {
        // A cancel after the transfer ended leaves a whole file that nobody installs.
        if (ok) removeTree(dir);
        ok = false;
    }
    task.remove();
    return ok;
} catch (...) {
    Internal::SetServerResult(PKG_ERR_FAILED);
    return PKG_ESCAPED(false);
}

bool DownloadInstatll(const char *user, const char *lang, const char *volume, const char *wizard,
                      const PackageInfo &pkg) try {
    return BackgroundInstall(user, volume, pkg.package.c_str(), pkg.displayname.c_str(), wizard,
                             lang, pkg.size, pkg.link.c_str(),
                             pkg.md5.empty() ? nullptr : pkg.md5.c_str(), true);
} catch (...) {
    Internal::SetServerResult(PKG_ERR_FAILED);
    return PKG_ESCAPED(false);
}

bool StartOrDownloadInstall(const char *user, const char *lang, const char *volume,
                            const char *wizard, const PackageInfo &pkg) try {
    PackageManager pm;
    const int status = pm.getPkgStatus(pkg.package);
    if (status == 0) return true;
    if (status >= 1 && status <= 4) {
        if (pm.serviceControl(PKG_START, pkg.package, true, nullptr, nullptr, nullptr, true))
            return true;
        Internal::SetServerResult(pm.getResult());
        PKG_LOG("%s:%d Failed to start package %s, err=%d\n", pkg.package.c_str(),
                (int)pm.getResult());
        return false;
    }
    if (status >= 256 && status <= 258)
        PKG_LOG("%s:%d Warning install a non-compatible package %s, err=%d\n", pkg.package.c_str(),
                (int)getResult());
    return DownloadInstatll(user, lang, volume, wizard, pkg);
} catch (...) {
    Internal::SetServerResult(PKG_ERR_FAILED);
    return PKG_ESCAPED(false);
}

}  // namespace TAVOPackageServer
