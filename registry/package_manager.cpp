#include "tavopkg/package_manager.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "registry/operation.h"
#include "registry/package_manager_private.h"
#include "registry/registry_private.h"
#include "tavopkg/info_file.h"
#include "tavopkg/json_util.h"
#include "tavopkg/registry_paths.h"
#include "util/barrier.h"
#include "util/log.h"

static const char kLogSource[] = "pkgtool";

namespace TAVOPackageTool {

bool PMSCheckNameOrNotInstalled(PackageManager *mgr, const std::string &name) {
    if (PMSIsLegalPackageName(name)) return true;
    PKG_LOG("%s:%d Illegal package name [%s]", name.c_str());
    if (mgr) mgr->setResult(PKG_ERR_NOT_INSTALLED);
    return false;
}

PackageManager::PackageManager() : d(new PackageManagerPrivate) {}

namespace {

// Removes the message file this manager made, and nothing that took its place.
void removeOwnFile(const std::string &path) {
    struct stat st;
    if (!path.empty() && lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        st.st_uid == geteuid())
        unlink(path.c_str());
}

}  // namespace

PackageManager::~PackageManager() {
    removeOwnFile(logFilePath);
    // A manager that took the package lock lets go of it when it ends.
    Op::ReleaseLock(d.get());
}

namespace {

// Creates dir with its parents and gives it mode 0755, whatever the umask left.
bool prepareDir(const char *dir) {
    return PMSMkdirP(dir, nullptr, 1, static_cast<uint32_t>(-1), static_cast<uint32_t>(-1), 0755) ==
               0 &&
           chmod(dir, 0755) == 0;
}

}  // namespace

bool PackageManager::init() try {
    d->packageInfo.archMask = PMSGetSystemArch();
    if (0 == d->packageInfo.archMask) {
        return PKG_FAIL(*this, PKG_ERR_FAILED, "%s:%d Failed to get system arch");
    }
    const std::string registry = PMSRegistryRoot();
    if (!prepareDir(registry.c_str())) {
        return PKG_FAIL(*this, PKG_ERR_FAILED, "%s:%d Failed to init packages registry dir %s",
                        registry.c_str());
    }
    static const char kRcDir[] = "/usr/local/etc/rc.d";
    if (!prepareDir(kRcDir)) {
        return PKG_FAIL(*this, PKG_ERR_FAILED, "%s:%d Failed to init packages scripts dir %s",
                        kRcDir);
    }
    return true;
} catch (...) {
    return PKG_ESCAPED_FOR(*this, false);
}

void PackageManager::setResult(PKG_ERRCODE code) try {
    d->result = code;
    // Json::Value::clear() throws on scalar values; a fresh null is the same for readers.
    d->resultData = Json::Value();
} catch (...) {
    d->result = code;
    PKG_ESCAPED_VOID();
}

void PackageManager::setResult(PKG_ERRCODE code, Json::Value data) try {
    d->result = code;
    d->resultData = std::move(data);
} catch (...) {
    d->result = code;
    PKG_ESCAPED_VOID();
}

PKG_ERRCODE PackageManager::getResult() const noexcept { return d->result; }

PKG_ERRCODE PackageManager::getResult(Json::Value &data) const try {
    data = d->resultData;
    return d->result;
} catch (...) {
    return PKG_ESCAPED(d->result);
}

void PackageManager::setIntParam(unsigned int value) noexcept { d->intParam = value; }

unsigned int PackageManager::getIntParam() const noexcept { return d->intParam; }

void PackageManager::insertMapParam(std::string key, std::string value) try {
    d->params.emplace(std::move(key), std::move(value));
} catch (...) {
    PKG_ESCAPED_VOID();
}

void PackageManager::insertJsonParam(std::string key, const Json::Value &value) try {
    d->params.emplace(std::move(key), toString(value));
} catch (...) {
    PKG_ESCAPED_VOID();
}

// NOLINTNEXTLINE(performance-unnecessary-value-param): the interface takes it by value
std::string PackageManager::getMapParam(std::string key) const try {
    auto it = d->params.find(key);
    return it == d->params.end() ? std::string() : it->second;
} catch (...) {
    return PKG_ESCAPED(std::string());
}

// NOLINTNEXTLINE(performance-unnecessary-value-param): the interface takes it by value
Json::Value PackageManager::getJsonParam(std::string key) const try {
    auto it = d->params.find(key);
    Json::Value value("");
    if (it != d->params.end()) fromString(value, it->second);
    return value;
} catch (...) {
    return PKG_ESCAPED(Json::Value());
}

PackageInfo &PackageManager::getPackageInfoData() const noexcept { return d->packageInfo; }

bool PMSMakeTempDir(Util::TempDir &out) {
    // Private and made by mkdtemp: what is unpacked here is run as root, so nobody else may
    // rename a file of theirs over it.
    const std::string prefix = PMSGetUniqueTmpPath();
    out = Util::TempDir(prefix);
    if (!out) {
        PKG_LOG("%s:%d Failed to mkdir %s, %m", prefix.c_str());
        return false;
    }
    return true;
}

bool PackageManager::makeTempDir(std::string &out) try {
    Util::TempDir dir;
    if (!PMSMakeTempDir(dir)) return false;
    out = dir.release();
    return true;
} catch (...) {
    return PKG_ESCAPED_FOR(*this, false);
}

std::string PackageManager::getRandomLogFilePath() try {
    // Made here, root's and empty, in the (sticky) temporary place: the script writes into our
    // file, and nobody can put a link or fifo of theirs at the path first.
    removeOwnFile(logFilePath);
    for (int tries = 0; tries < 16; ++tries) {
        logFilePath = PMSGetUniqueTmpPath();
        const int fd =
            open(logFilePath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            close(fd);
            break;
        }
        if (errno != EEXIST) {
            PKG_LOG("%s:%d Failed to create %s, %m", logFilePath.c_str());
            break;
        }
    }
    return logFilePath;
} catch (...) {
    return PKG_ESCAPED(std::string());
}

std::string PackageManager::getLogFilePath() const try { return logFilePath; } catch (...) {
    return PKG_ESCAPED(std::string());
}

std::string PackageManager::getLastStep() const try { return d->step; } catch (...) {
    return PKG_ESCAPED(std::string());
}

void PackageManager::setStep(const std::string &name, const std::string &step,
                             double fraction) try {
    d->step = step;
    // Some steps begin before the package file's INFO is read again.
    if (!name.empty()) d->stepName = name;
    // An upgrade runs the uninstall's steps inside its own: the bar does not go back.
    if (fraction > d->stepFraction) d->stepFraction = fraction;
    // The caller's callback may throw: its exception stays out of the operation under way.
    if (d->progress) {
        try {
            d->progress(InstallProgress{d->stepName, step, d->stepFraction});
        } catch (...) {
            Util::LogEscaped(kLogSource, __LINE__, "the progress callback", nullptr);
        }
    }
} catch (...) {
    PKG_ESCAPED_VOID();
}

}  // namespace TAVOPackageTool
