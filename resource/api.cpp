// Acquire and release of the resources a package declares, the owned-resource
// record, and its backup across an upgrade.

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <tavoplatform/tavoplatform.h>
#include <unistd.h>

#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "registry/registry_private.h"
#include "resource/api_internal.h"
#include "tavopkg/json_util.h"
#include "tavopkg/registry_paths.h"
#include "tavopkg/resource.h"
#include "util/barrier.h"
#include "util/log.h"

namespace TAVOPackageTool {
namespace Resource {

static const char kLogSource[] = "api";

namespace {

const int kErrNotFound = 0x0700;

WorkerIface *createSDKPlugin() { return new (std::nothrow) SDKPlugin(); }

enum ReadState { READ_OK, READ_MISSING, READ_BAD };

// Missing is told apart from unreadable by the answer, not only by the
// platform error: a parse failure must never pass for "nothing declared"
// because an earlier call left 0x0700 behind.
ReadState readJson(const std::string &path, Json::Value &value) {
    if (TLIBCFileExist(path.c_str()) != 1) {
        PKG_SET_ERR(kErrNotFound);
        return READ_MISSING;
    }
    // Parsed into a local, so value changes only on READ_OK. AcquireWith relies on this: with no
    // record yet, own stays the empty object it was made as.
    Json::Value parsed(Json::objectValue);
    if (!fromFile(parsed, path) || !parsed.isObject()) {
        PKG_LOG("%s:%d Failed to read %s (%m)", path.c_str());
        return READ_BAD;
    }
    value = parsed;
    return READ_OK;
}

bool writeJson(const std::string &path, const Json::Value &value) {
    if (!toFile(value, path, 0600)) {
        // Logging may change errno, and AcquireWith picks its error code from it after a failed
        // write.
        const int err = errno;
        PKG_LOG("%s:%d Failed to write %s (%m)", path.c_str());
        errno = err;
        return false;
    }
    return true;
}

// An empty dir means the registered package; otherwise dir is a folder holding "conf" and
// "package" side by side, as runtimeInfo also assumes.
std::string confDir(const PackageInfo &info, const std::string &dir) {
    if (dir.empty()) {
        return PMSRegistryConfDir(info.package);
    }
    return PMSJoinPath(dir, "conf");
}

RuntimeInfo runtimeInfo(const PackageInfo &info, const std::string &dir) {
    RuntimeInfo rt;
    rt.name = info.package;
    rt.target = dir.empty() ? PMSRegistryTargetLink(info.package) : PMSJoinPath(dir, "package");
    return rt;
}

// Empty when the backup directory cannot be made.
std::string backupPath(const PackageInfo &info) {
    // Root's alone (0700): a local user must not take the backup's name first or swap it.
    if (!PMSPrepareDir(PMSRootTmpDir(), 0700)) {
        PKG_LOG("%s:%d Failed to create temp dir %s (%m)", PMSRootTmpDir().c_str());
        PKG_SET_ERR(0x3c00);
        return std::string();
    }
    // The process id is part of the name, so backup, restore and drop must run in the same process
    // to meet the same file; RestoreResourceBackup takes the id from its caller instead.
    return BackupResourcePath(info.package, static_cast<long>(getpid()));
}

// The backup directory is writable by everyone, so only a regular file of
// our own, reached without a link, is taken back as a record.
ReadState readBackup(const std::string &path, Json::Value &value) {
    // A link as the last path component fails the open with ELOOP, so it comes out as READ_BAD and
    // not as a missing backup.
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) {
            PKG_SET_ERR(kErrNotFound);
            return READ_MISSING;
        }
        PKG_LOG("%s:%d Failed to read %s (%m)", path.c_str());
        return READ_BAD;
    }
    struct stat st;
    std::string text;
    // Checked on the open descriptor, so the file examined is the very one read below, even if the
    // name is replaced meanwhile.
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid();
    if (ok) {
        char buf[4096];
        ssize_t n;
        while ((n = read(fd, buf, sizeof(buf))) > 0) {
            text.append(buf, static_cast<size_t>(n));
        }
        // Zero is end of file. A read error gives -1, and the partial text must not be parsed as a
        // whole record.
        ok = n == 0;
    }
    close(fd);
    Json::Value parsed;
    if (!ok || !fromString(parsed, text)) {
        PKG_LOG("%s:%d Failed to read %s (%m)", path.c_str());
        return READ_BAD;
    }
    value = parsed;
    return READ_OK;
}

}  // namespace

// The null name ends the table. Row order matters: AcquireWith walks it downwards and ReleaseWith
// upwards, so a worker that depends on another belongs below it.
const WorkerEntry g_Workers[] = {
    {"sdk-plugins", TIMING_START_STOP, createSDKPlugin},
    {nullptr, TIMING_PREINST_POSTUNINST, nullptr},
};

bool AcquireWith(const WorkerEntry *table, TIMING timing, const PackageInfo &info,
                 const Json::Value *wizard, const std::string &dir) {
    const std::string conf = confDir(info, dir);
    const std::string resFile = conf + "/resource";
    const std::string ownFile = conf + "/resource.own";
    const RuntimeInfo rt = runtimeInfo(info, dir);

    Json::Value res(Json::objectValue);
    switch (readJson(resFile, res)) {
        case READ_OK:
            break;
        case READ_MISSING:
            return true;  // nothing declared
        case READ_BAD:
            return false;
    }

    Json::Value own(Json::objectValue);
    // The existing record is extended, not replaced, so sections written for other timings survive
    // the rewrite at the end.
    if (readJson(ownFile, own) == READ_BAD) {
        return false;
    }

    std::vector<std::pair<std::string, std::shared_ptr<WorkerIface>>> acquired;
    bool failed = false;
    for (const WorkerEntry *row = table; row->name != nullptr; ++row) {
        if (row->timing != timing || !res.isMember(row->name)) {
            continue;
        }
        std::shared_ptr<WorkerIface> worker(row->create());
        if (!worker) {
            PKG_LOG("%s:%d Skip %s when acquire resource", row->name);
            continue;
        }
        // Listed before the call, so a worker that fails half-way is rolled back too.
        acquired.emplace_back(row->name, worker);
        if (!own.isMember(row->name)) {
            own[row->name] = Json::Value(Json::objectValue);
        }
        // Only an answer of 1 counts as failure. The worker fills its section of own in place,
        // which is what Rollback and a later Release work from.
        if (worker->Acquire(rt, wizard, res[row->name], own[row->name]) == 1) {
            failed = true;
            break;
        }
    }

    // Keeps the failure's error: the rollback may overwrite it.
    auto rollback = [&] {
        const int code = TLIBCErrGet();
        const std::string file = TLIBCErrorGetFile();
        const int line = TLIBCErrorGetLine();
        // Last acquired goes first: if A and B succeeded and C failed, the order is C, B, A.
        for (auto it = acquired.rbegin(); it != acquired.rend(); ++it) {
            it->second->Rollback(rt, wizard, own[it->first]);
        }
        TLIBCErrSetEx(code, file.c_str(), line);
    };
    if (failed) {
        rollback();
    }

    // Written after a failure too, so the file matches what the rollback left. SDKPlugin, for one,
    // drops its "plugins" list there, leaving an empty section.
    const bool written = writeJson(ownFile, own);
    // errno is still that of writeJson here. The code is set before the rollback, which saves and
    // restores it. A failed acquire was already rolled back and keeps its own error.
    if (!written && !failed) {
        // What no record lists would never be released: take it down again.
        PKG_SET_ERR(errno == ENOSPC ? 0x2900 : errno == EROFS ? 0x8400 : 0x8100);
        rollback();
    }
    return written && !failed;
}

// Driven by the record and not by the declaration, so what was acquired is released even if the
// resource file has since changed or gone.
bool ReleaseWith(const WorkerEntry *table, TIMING timing, const PackageInfo &info,
                 const Json::Value *wizard, const std::string &dir) {
    const std::string ownFile = confDir(info, dir) + "/resource.own";
    const RuntimeInfo rt = runtimeInfo(info, dir);

    Json::Value own(Json::objectValue);
    switch (readJson(ownFile, own)) {
        case READ_OK:
            break;
        case READ_MISSING:
            return true;  // nothing was acquired
        case READ_BAD:
            return false;
    }

    size_t rows = 0;
    while (table[rows].name != nullptr) {
        ++rows;
    }
    // Tests before decrementing, since size_t cannot go below zero: two rows visit 1 then 0, an
    // empty table none.
    for (size_t i = rows; i-- > 0;) {
        const WorkerEntry &row = table[i];
        if (row.timing != timing || !own.isMember(row.name)) {
            continue;
        }
        std::unique_ptr<WorkerIface> worker(row.create());
        if (!worker) {
            PKG_LOG("%s:%d Skip %s when release resource", row.name);
            continue;
        }
        // The answer is not used, so one worker's failure does not keep the others from releasing;
        // the result depends on the record being written.
        worker->Release(rt, wizard, own[row.name]);
    }
    // Sections stay as the workers left them. After SDKPlugin the record holds "sdk-plugins" as an
    // empty object, so a second release finds no links to remove.
    return writeJson(ownFile, own);
}

bool Acquire(TIMING timing, const PackageInfo &info, const Json::Value *wizard,
             const std::string &dir) try {
    return AcquireWith(g_Workers, timing, info, wizard, dir);
} catch (...) {
    return PKG_ESCAPED(false);
}

bool Release(TIMING timing, const PackageInfo &info, const Json::Value *wizard,
             const std::string &dir) try {
    return ReleaseWith(g_Workers, timing, info, wizard, dir);
} catch (...) {
    return PKG_ESCAPED(false);
}

// Moves the record away, so the next acquire starts from an empty one. rename works only within
// one filesystem; across two it fails and gives 0x2800.
bool BackupResourceFile(const PackageInfo &info) try {
    const std::string source = PMSJoinPath(PMSRegistryConfDir(info.package), "resource.own");
    const std::string backup = backupPath(info);
    if (backup.empty()) {
        return false;
    }
    // ENOENT is success: a package that never acquired anything has no record to save.
    if (rename(source.c_str(), backup.c_str()) == 0 || errno == ENOENT) {
        return true;
    }
    PKG_LOG("%s:%d Failed to backup %s to %s (%m)", source.c_str(), backup.c_str());
    PKG_SET_ERR(0x2800);
    return false;
} catch (...) {
    return PKG_ESCAPED(false);
}

// Name "foo" and pid 42 give "resource.foo.42" in the root temp directory.
std::string BackupResourcePath(const std::string &name, long pid) try {
    return PMSJoinPath(PMSRootTmpDir(), "resource." + name + "." + std::to_string(pid));
} catch (...) {
    return PKG_ESCAPED(std::string());
}

void DropResourceBackup(const PackageInfo &info) try {
    if (!info.package.empty()) {
        unlink(BackupResourcePath(info.package, static_cast<long>(getpid())).c_str());
    }
} catch (...) {
    PKG_ESCAPED_VOID();
}

// Writes a new file from the parsed backup instead of moving it, so an unreadable backup leaves
// dest untouched, and the backup itself remains for the caller to remove.
static bool restoreFrom(const std::string &backup, const std::string &dest) {
    Json::Value saved;
    switch (readBackup(backup, saved)) {
        case READ_OK:
            break;
        case READ_MISSING:
            return true;  // nothing was saved
        case READ_BAD:
            return false;
    }
    return writeJson(dest, saved);
}

// The backup stays in place after a restore; DropResourceBackup removes it.
bool RestoreResourceFile(const PackageInfo &info, const std::string &dir) try {
    const std::string backup = backupPath(info);
    if (backup.empty()) {
        return false;
    }
    return restoreFrom(backup, confDir(info, dir) + "/resource.own");
} catch (...) {
    return PKG_ESCAPED(false);
}

bool RestoreResourceBackup(const PackageInfo &info, long pid) try {
    const std::string backup = BackupResourcePath(info.package, pid);
    const std::string conf = confDir(info, std::string());
    struct stat st;
    // lstat also sees a dangling link, which then reaches readBackup and is refused. Returning
    // here avoids creating a conf directory with nothing to put in it.
    if (lstat(backup.c_str(), &st) != 0) {
        return true;  // nothing was saved
    }
    // Makes only the last component, so the parent directory must exist already.
    if (mkdir(conf.c_str(), 0755) != 0 && errno != EEXIST) {
        return false;
    }
    // The backup is removed only after the record has been written, so a failed restore can be
    // tried again.
    const bool ok = restoreFrom(backup, conf + "/resource.own");
    // Only our own record is removed; whatever else sits under that name is left alone.
    if (ok && lstat(backup.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid()) {
        unlink(backup.c_str());
    }
    return ok;
} catch (...) {
    return PKG_ESCAPED(false);
}

}  // namespace Resource
}  // namespace TAVOPackageTool
