// Checks of a package before it is installed: firmware, admin port, installed
// version, and the combined checks of a package file with their messages.

#include <json/json.h>
#include <sys/stat.h>
#include <tavoplatform/error.h>
#include <tavoplatform/keyfile.h>
#include <tavoplatform/misc.h>
#include <tavoplatform/volume.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "lifecycle/package_verdict.h"
#include "lifecycle/pkginstall_steps.h"
#include "tavopkg/info_file.h"
#include "tavopkg/install_checks.h"
#include "tavopkg/package_manager.h"
#include "tavopkg/registry_paths.h"
#include "tavopkg/script_env.h"
#include "util/barrier.h"
#include "util/log.h"

namespace TAVOPackageTool {

// Decides whether a package may be installed here, both as single checks and as one chain that
// turns the first failure into message keys for the user. CheckPackageFileInfo resets the message
// array and hands over to checkPackageFile, which first fills the record from the file; the later
// checks judge that record. The messages form a flat JSON array in which a key is followed by its
// arguments, if it has any. The volume check explains its failure through the platform error
// value, so the chain clears that value before the call and reads it right after.
static const char kLogSource[] = "pkgverify";

namespace {

// These two values must stay equal to the ones CheckVolume sets in lifecycle/pkgvolume.cpp, or its
// failures are shown as a plain system error.
const int kErrNoSpace = 0x2900;
const int kErrNoVolume = 0x8300;

// A missing or empty key gives 0, and so does text that does not start with a number. Callers
// cannot tell these from a real 0.
long readVersionKey(const char *key) {
    char buf[64] = {0};
    if (TLIBCFileGetKeyValue("/etc.defaults/VERSION", key, buf, sizeof(buf)) <= 0) {
        return 0;
    }
    return strtol(buf, nullptr, 10);
}

void addMessage(Json::Value &messages, const char *key) { messages.append(key); }

// The order of the two appends is the format: a port conflict on 8080 becomes
// "pkgmgr:port_conflict", "8080" as neighbouring elements.
void addMessage(Json::Value &messages, const char *key, const std::string &arg) {
    messages.append(key);
    messages.append(arg);
}

}  // namespace

namespace Lifecycle {

// The build is padded to at least four digits and never cut: 7, 1 and 42 give "7.1-0042", while a
// build of 42218 is written in full.
std::string FirmwareText(const PackageInfo &info) {
    char buf[64] = {0};
    snprintf(buf, sizeof(buf), "%d.%d-%04d", info.firmwareMajor, info.firmwareMinor,
             info.firmwareBuild);
    return buf;
}

std::string PortText(const PackageInfo &info) {
    char buf[16] = {0};
    snprintf(buf, sizeof(buf), "%d", info.adminport);
    return buf;
}

// The database service needs a volume; without one it can never come up.
bool SystemHasNoVolume() {
    Volume vols(65);
    Json::Value list;
    // A volume list that cannot be read counts as no volume, and so does a list without a count.
    if (!vols.VolumeListGet(list, false) || !list.isObject()) {
        return true;
    }
    return list.get("volume_count", 0).asInt() == 0;
}

// Callers go by the text alone: empty means that no conflict was found.
std::string ConflictText(const PackageInfo &info, const char *lang) {
    PackageBasicInfo self;
    self.name = info.package;
    self.version = info.version;
    std::string names;
    PackageManager::arePackagesConflict(self, info.install_conflict_packages, names, lang);
    return names;
}

}  // namespace Lifecycle

using namespace Lifecycle;

bool PMSCheckPackageVersionVaild(const PackageInfo &info) try {
    // A record with all three numbers at zero names no minimum firmware, so it fits everywhere.
    if (info.firmwareMajor == 0 && info.firmwareMinor == 0 && info.firmwareBuild == 0) {
        return true;
    }
    long major = readVersionKey("majorversion");
    long minor = readVersionKey("minorversion");
    long build = readVersionKey("buildnumber");
    // A lower part counts only when the parts above it are equal. A package that needs 6.2-500
    // fits a system at 7.0-100, because 7 > 6 settles it before the builds are compared; at
    // 6.2-100 it is refused, since 100 < 500.
    if (major != info.firmwareMajor) {
        return major > info.firmwareMajor;
    }
    if (minor != info.firmwareMinor) {
        return minor > info.firmwareMinor;
    }
    return build >= info.firmwareBuild;
} catch (...) {
    return PKG_ESCAPED(false);
}

bool PMSCheckPackagePortConflict(const PackageInfo &info) try {
    PackageInfo installed;
    bool isInstalled = PMSCheckPackage(info.package);
    if (isInstalled && !PackageManager::getInstallPackageInfo(info.package, installed)) {
        PKG_LOG("%s:%d Previous %s not installed, upgrade not possible", info.package.c_str());
        return false;
    }
    int port = info.adminport;
    // Without the port check switched on, a positive port and at least one protocol there is
    // nothing that could collide.
    if (!info.checkport || port <= 0 || info.adminprotocol.empty()) {
        return false;
    }

    TavoConf::Info conf;
    for (const std::string &proto : info.adminprotocol) {
        // The system's own web ports are accepted, but only with the matching protocol: 443 is let
        // through for https, while http on 443 goes on to the conflict query below.
        if (proto == "http" && (port == conf.admin_port || port == conf.httpport || port == 80)) {
            continue;
        }
        if (proto == "https" && (port == 443 || port == conf.secure_admin_port)) {
            continue;
        }
        // An upgrade keeps the port its installed version already holds.
        if (isInstalled && installed.adminport == port) {
            continue;
        }
        // One conflicting protocol is enough; the rest are not asked.
        if (WebUtils::IsPortConflict(proto, port, port)) {
            return true;
        }
    }
    return false;
} catch (...) {
    return PKG_ESCAPED(false);
}

// Returns 0 when both versions are equal, 1 when the given record is the newer one, 2 when neither
// comparison holds, and -1 when there is nothing to compare with. Only the case of an unregistered
// package sets PKG_ERR_NOT_INSTALLED here.
int PackageManager::compareWithInstallPkgInfo(const PackageInfo &info) try {
    if (!PMSCheckPackage(info.package)) {
        setResult(PKG_ERR_NOT_INSTALLED);
        return -1;
    }
    PackageInfo installed;
    if (!getInstallPackageInfo(info.package, installed)) {
        return -1;
    }
    if (Lifecycle::CompareRecords(info, installed, PKG_VERSION_EQ)) {
        return 0;
    }
    if (Lifecycle::CompareRecords(info, installed, PKG_VERSION_GT)) {
        return 1;
    }
    return 2;
} catch (...) {
    return PKG_ESCAPED_FOR(*this, -1);
}

bool PackageManager::checkPkgInfoCanInstall(const PackageInfo &info, const char *lang) try {
    // The record's checks up to the version order; architecture and dependencies come after.
    std::vector<VerdictFinding> found;
    JudgeRecord(info, lang, found);
    // Only the first finding is looked at, so this relies on JudgeRecord reporting in the order of
    // its checks: an architecture, model or dependency finding in front means that the earlier
    // checks passed. The 11 is the length of "dependency-", which matches every id with that
    // prefix.
    if (found.empty() || found.front().id == "arch-mismatch" ||
        found.front().id == "model-mismatch" || found.front().id.compare(0, 11, "dependency-") == 0)
        return true;
    return FailWith(*this, found.front());
} catch (...) {
    return PKG_ESCAPED_FOR(*this, false);
}

// The message of a missing system service; false when no message can be made.
bool Lifecycle::ServiceMessage(uint32_t missing, const char *lang, Json::Value &messages) {
    // The mask can hold several missing services, but one message is made, so the order of these
    // tests is their priority. A missing database with a volume present falls through to the
    // general case at the end. The language must not be null, because a string is built from it
    // below.
    if ((missing & PKG_DEP_SERVICE_PGSQL) && SystemHasNoVolume()) {
        addMessage(messages, "pkgmgr:pkgmgr_space_not_ready");
        return true;
    }
    // A language is a plain code; anything that walks the file tree falls back to enu.
    const std::string code = lang;
    const bool plainCode =
        !code.empty() && code != "." && code != ".." && code.find('/') == std::string::npos;
    std::string table = "/usr/tavo/tavoman/webman/texts/" + code + "/strings";
    struct stat st;
    // The code is tested before stat, so a path made from an unfit code is never looked up.
    // Without the enu table as well there is no message, even for the branches that do not read
    // the table.
    if (!plainCode || stat(table.c_str(), &st) != 0) {
        table = "/usr/tavo/tavoman/webman/texts/enu/strings";
        if (stat(table.c_str(), &st) != 0) {
            return false;
        }
    }
    if (missing & PKG_DEP_SERVICE_APACHE_WEB) {
        // The argument shown for the web service is its translated name, taken from the table
        // chosen above.
        char text[128] = {0};
        if (TLIBCFileGetSectionValue(table.c_str(), "common", "site_host", text, sizeof(text)) <=
            0) {
            PKG_LOG("%s:%d Failed to get text");
            return false;
        }
        addMessage(messages, "pkgmgr:require_service", text);
    } else if (missing & PKG_DEP_SERVICE_PHP_DISABLE_SAFE_EXEC_DIR) {
        addMessage(messages, "pkgmgr:require_php_nosafedir");
    } else if (missing & PKG_DEP_SERVICE_SSH) {
        addMessage(messages, "tree:require_sshd");
    } else {
        // Of the remaining services only the first name is shown; if the mask yields no names, the
        // argument is an empty text.
        Json::Value names;
        PackageManager::parseService(missing, names);
        addMessage(messages, "pkgmgr:require_service",
                   names.isArray() && names.size() > 0 ? names[0].asString() : std::string());
    }
    return true;
}

namespace {

// Codes without a case of their own end as a general system error. PKG_ERR_CODESIGN_5 shares its
// message with a failed checksum.
const char *signatureMessage(PKG_ERRCODE code) {
    switch (code) {
        case PKG_ERR_CODESIGN_LEVEL:
            return "pkgmgr:pkgmgr_not_tavo_publish";
        case PKG_ERR_CODESIGN_2:
            return "pkgmgr:pkgmgr_unknown_publisher";
        case PKG_ERR_CODESIGN_3:
            return "pkgmgr:pkgmgr_no_signature";
        case PKG_ERR_CODESIGN_4:
            return "pkgmgr:pkgmgr_cert_expired";
        case PKG_ERR_CODESIGN_5:
            return "pkgmgr:broken_package";
        default:
            return "error:error_error_system";
    }
}

// Only the names are used, not the values: an object with members "A" and "B" gives "A, B".
// Anything but an object gives an empty text.
std::string joinMemberNames(const Json::Value &obj) {
    std::string out;
    if (!obj.isObject()) {
        return out;
    }
    for (const std::string &name : obj.getMemberNames()) {
        if (!out.empty()) {
            out += ", ";
        }
        out += name;
    }
    return out;
}

// The checks in the order the user is told about them; the first failure ends them.
bool checkPackageFile(const char *lang, const char *file, PackageInfo &info,
                      Json::Value &messages) {
    // ServiceMessage builds a string from the language, so null has to end here.
    if (!lang) {
        addMessage(messages, "error:error_error_system");
        return false;
    }
    PackageManager mgr;
    // This call fills the record that nearly every later check reads, so it has to stay first.
    if (!file || !mgr.queryPackageFileInfo(file, info, PKG_NONE, lang)) {
        addMessage(messages, "pkgmgr:pkgmgr_file_not_package");
        return false;
    }

    // Success has its own code here, PKG_CODESIGN_OK; comparing with PKG_ERR_NONE would be a
    // different test.
    PKG_ERRCODE sign = mgr.verifyPackageSignature(file);
    if (sign != PKG_CODESIGN_OK) {
        addMessage(messages, signatureMessage(sign));
        return false;
    }

    // A stale platform error must not pick the wrong message.
    PKG_SET_ERR(0);
    if (!PackageManager::CheckVolume(file, info)) {
        // Some failures of CheckVolume, such as a failed stat, set no platform error themselves;
        // what is neither of the two known codes is shown as a system error.
        int err = TLIBCErrGet();
        addMessage(messages, err == kErrNoSpace    ? "pkgmgr:error_sys_no_space"
                             : err == kErrNoVolume ? "pkgmgr:pkgmgr_space_not_ready"
                                                   : "error:error_error_system");
        return false;
    }

    // The checksum is optional: a record without one skips this step.
    if (!info.checksum.empty() && !mgr.verifyPackageTgzFile(file, info.checksum.c_str())) {
        addMessage(messages, "pkgmgr:broken_package");
        return false;
    }

    if (!PMSCheckPackageVersionVaild(info)) {
        addMessage(messages, "pkgmgr:pkgmgr_pkg_required_newer_version", FirmwareText(info));
        return false;
    }

    std::string conflicts = ConflictText(info, lang);
    if (!conflicts.empty()) {
        addMessage(messages, "pkgmgr:conflict_packages", conflicts);
        return false;
    }

    uint32_t missingServices = PackageManager::checkServiceStarted(info.install_dep_services);
    if (missingServices != 0) {
        ServiceMessage(missingServices, lang, messages);
        return false;
    }

    Json::Value missingDeps(Json::objectValue);
    std::string stopped;
    if (!mgr.arePackagesInstallAndStart(info.install_dep_packages, missingDeps, stopped, nullptr)) {
        // Absent and stopped packages are told apart. With "A" absent and "B" stopped the array
        // gets the key, "A" and "B"; with only one kind it gets the key and that one list.
        std::string missing = joinMemberNames(missingDeps);
        if (missing.empty() && !stopped.empty()) {
            addMessage(messages, "pkgmgr:depend_unstart", stopped);
        } else if (!missing.empty() && !stopped.empty()) {
            addMessage(messages, "pkgmgr:depend_uninst_unstart", missing);
            messages.append(stopped);
        } else {
            addMessage(messages, "pkgmgr:depend_packages", missing);
        }
        return false;
    }

    if (!PMSCheckPackageArchModelMatched(info)) {
        char product[128] = {0};
        if (TLIBCFileGetKeyValue("/etc.defaults/tavoinfo.conf", "product", product,
                                 sizeof(product)) <= 0) {
            PKG_LOG("%s:%d Failed to get product");
            return false;
        }
        addMessage(messages, "pkgmgr:pkgmgr_pkg_not_support_platform", product);
        return false;
    }

    if (PMSCheckPackagePortConflict(info)) {
        addMessage(messages, "pkgmgr:port_conflict", PortText(info));
        return false;
    }

    // A package that is already registered would be upgraded by this file, which takes a
    // preupgrade or a postupgrade script; either one is enough.
    if (PMSCheckPackage(info.package) &&
        !(info.scriptMask & (PKG_SCRIPT_PREUPGRADE | PKG_SCRIPT_POSTUPGRADE))) {
        addMessage(messages, "pkgmgr:pkgmgr_pkg_cannot_upgrade");
        return false;
    }
    return true;
}

}  // namespace

// The display name is handed out on failure too, as far as the record was read. Callers must go by
// the return value and not by the messages, since a refusal can leave the array empty, for example
// when the product name cannot be read.
bool CheckPackageFileInfo(const char *lang, const char *file, std::string &displayName,
                          Json::Value &messages) try {
    messages = Json::Value(Json::arrayValue);
    PackageInfo info;
    bool ok = checkPackageFile(lang, file, info, messages);
    displayName = info.displayname;
    return ok;
} catch (...) {
    return PKG_ESCAPED(false);
}

}  // namespace TAVOPackageTool
