#include "tavopkg/package_manager.h"

#include <sys/stat.h>

#include <string>

#include "registry/package_manager_private.h"
#include "registry/registry_private.h"
#include "tavopkg/info_file.h"
#include "tavopkg/json_util.h"
#include "tavopkg/registry_paths.h"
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

PackageManager::~PackageManager() = default;

namespace {

// Creates dir with its parents and gives it mode 0755, whatever the umask left.
bool prepareDir(const char *dir) {
    return PMSMkdirP(dir, nullptr, 1, static_cast<uint32_t>(-1), static_cast<uint32_t>(-1), 0755) ==
               0 &&
           chmod(dir, 0755) == 0;
}

}  // namespace

bool PackageManager::init() {
    d->packageInfo.archMask = PMSGetSystemArch();
    if (0 == d->packageInfo.archMask) {
        PKG_LOG("%s:%d Failed to get system arch");
        setResult(PKG_ERR_FAILED);
        return false;
    }
    static const char kRegistry[] = "/var/packages";
    if (!prepareDir(kRegistry)) {
        PKG_LOG("%s:%d Failed to init packages registry dir %s", kRegistry);
        setResult(PKG_ERR_FAILED);
        return false;
    }
    static const char kRcDir[] = "/usr/local/etc/rc.d";
    if (!prepareDir(kRcDir)) {
        PKG_LOG("%s:%d Failed to init packages scripts dir %s", kRcDir);
        setResult(PKG_ERR_FAILED);
        return false;
    }
    return true;
}

void PackageManager::setResult(PKG_ERRCODE code) {
    d->result = code;
    // Json::Value::clear() throws on scalar values; a fresh null is the same for readers.
    d->resultData = Json::Value();
}

void PackageManager::setResult(PKG_ERRCODE code, Json::Value data) {
    d->result = code;
    d->resultData = data;
}

PKG_ERRCODE PackageManager::getResult() const { return d->result; }

PKG_ERRCODE PackageManager::getResult(Json::Value &data) const {
    data = d->resultData;
    return d->result;
}

void PackageManager::setIntParam(unsigned int value) { d->intParam = value; }

unsigned int PackageManager::getIntParam() const { return d->intParam; }

void PackageManager::insertMapParam(std::string key, std::string value) {
    d->params.emplace(std::move(key), std::move(value));
}

void PackageManager::insertJsonParam(std::string key, const Json::Value &value) {
    d->params.emplace(std::move(key), toString(value));
}

std::string PackageManager::getMapParam(std::string key) const {
    auto it = d->params.find(key);
    return it == d->params.end() ? std::string() : it->second;
}

Json::Value PackageManager::getJsonParam(std::string key) const {
    auto it = d->params.find(key);
    Json::Value value("");
    if (it != d->params.end()) fromString(value, it->second);
    return value;
}

PackageInfo &PackageManager::getPackageInfoData() const { return d->packageInfo; }

bool PackageManager::makeTempDir(std::string &out) {
    std::string path = PMSGetUniqueTmpPath();
    if (PMSMkdirP(path.c_str(), nullptr, 1, static_cast<uint32_t>(-1), static_cast<uint32_t>(-1),
                  0777) != 0) {
        PKG_LOG("%s:%d Failed to mkdir %s, %m", path.c_str());
        return false;
    }
    out = path;
    return true;
}

std::string PackageManager::getRandomLogFilePath() {
    logFilePath = PMSGetUniqueTmpPath();
    return logFilePath;
}

std::string PackageManager::getLogFilePath() const { return logFilePath; }

}  // namespace TAVOPackageTool
