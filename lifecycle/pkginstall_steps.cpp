// Steps shared by fresh install, upgrade and uninstall.

#include "lifecycle/pkginstall_steps.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <tavoplatform/keyfile.h>
#include <tavoplatform/misc.h>
#include <tavoplatform/process_runner.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "registry/tar_archive.h"
#include "tavopkg/info_file.h"
#include "tavopkg/package_log.h"
#include "tavopkg/package_manager.h"
#include "tavopkg/registry_paths.h"
#include "tavopkg/resource.h"
#include "tavopkg/script_env.h"
#include "util/log.h"

namespace TAVOPackageTool {

static const char kLogSource[] = "pkginstall";

namespace Lifecycle {

namespace {

const int kScriptOption = 144;

struct IconRow {
    const char *file;
    const char *key;
    const char *size;
};

const IconRow kIcons[] = {
    {"PACKAGE_ICON.PNG", "package_icon", "72x72"},
    {"PACKAGE_ICON_120.PNG", "package_icon_120", "120x120"},
    {"PACKAGE_ICON_256.PNG", "package_icon_256", "256x256"},
};

TAVOUtils::ProcessRunner makeRunner(const std::vector<std::string> &argv) {
    TAVOUtils::ProcessRunner runner(argv[0].c_str(), argv[0].c_str());
    runner.addArguments(std::vector<std::string>(argv.begin() + 1, argv.end()));
    return runner;
}

// The Base64 text of a file; false (logged) when it cannot be read or encoded.
bool encodeFile(const std::string &path, std::string &out) {
    std::string data;
    uint64_t size = 0;
    if (!PMReadFile(path.c_str(), 0, data, &size)) {
        PKG_LOG("%s:%d Failed to read file %s", path.c_str());
        return false;
    }
    char *text =
        SzBase64EncodeFull(reinterpret_cast<const unsigned char *>(data.data()), data.size());
    if (!text) {
        PKG_LOG("%s:%d Failed to encode file %s", path.c_str());
        return false;
    }
    out = text;
    free(text);
    return true;
}

}  // namespace

bool CompareRecords(const PackageInfo &info, const PackageInfo &other, PKG_VERSION_COMPOP op) {
    PackageBasicInfo self;
    self.name = info.package;
    self.version = info.version;
    PackageBasicInfo them;
    them.name = other.package;
    them.version = other.version;
    return self.compare(them, op);
}

bool PathExists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

bool IsDirectory(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int RunCommand(const PackageInfo &info, PKG_INSTALLATION_TYPE type,
               const std::vector<std::string> &argv, std::string *command) {
    TAVOUtils::ProcessRunner runner = makeRunner(argv);
    if (command) {
        *command = runner.toString();
    }
    return PMSRunAndWriteScriptLog(info, type, runner, -1);
}

bool HasScript(const std::string &path) { return PMSCheckIsExec(path); }

int RunScript(const std::string &path, const char *name, const PackageInfo &info,
              PKG_INSTALLATION_TYPE type, const ScriptContext &ctx) {
    TAVOUtils::ProcessRunner runner(path.c_str(), name);
    if (!ctx.extractDir.empty()) {
        runner.addEnv("TAVOPKG_PKGINST_TEMP_DIR", ctx.extractDir);
    }
    if (ctx.oldVersion) {
        runner.addEnv("TAVOPKG_OLD_PKGVER", *ctx.oldVersion);
    }
    PMSPrepareScriptEnv(info, runner, ctx.lang, ctx.logFile, type, ctx.wizard, ctx.volume,
                        ctx.tpkFile, ctx.user);
    return PMSRunAndWriteScriptLog(info, type, runner, kScriptOption);
}

ScriptContext InstallScriptContext(const InstallRequest &req, const std::string &logFile) {
    ScriptContext ctx;
    ctx.lang = req.lang;
    ctx.logFile = &logFile;
    ctx.wizard = req.wizard;
    ctx.volume = req.volume.c_str();
    ctx.tpkFile = req.file.c_str();
    ctx.user = req.user;
    ctx.extractDir = req.workDir + "/package";
    return ctx;
}

bool RunInstallScript(PackageManager &mgr, const std::string &path, const char *name,
                      const PackageInfo &info, PKG_INSTALLATION_TYPE type, const ScriptContext &ctx,
                      const std::string &pkgName, const char *failText) {
    if (!HasScript(path)) {
        return true;
    }
    const int ret = RunScript(path, name, info, type, ctx);
    if (ret == 0) {
        return true;
    }
    Util::logLine(failText, kLogSource, __LINE__, pkgName.c_str(), ret);
    mgr.setResult(PKG_ERR_FAILED);
    return false;
}

bool AcquireBeforeInstall(PackageManager &mgr, const InstallRequest &req) {
    if (Resource::Acquire(Resource::TIMING_PREINST_POSTUNINST, req.info, req.wizard, req.workDir)) {
        return true;
    }
    PKG_LOG("%s:%d Failed to acquire resource before install %s [0x%04X %s:%d]",
            req.info.package.c_str(), PKG_ERR_ARGS);
    mgr.setResult(PKG_ERR_RESOURCE_ACQUIRE);
    return false;
}

void AcquireAfterInstall(PackageManager &mgr, const InstallRequest &req) {
    if (!Resource::Acquire(Resource::TIMING_POSTINST_PREUNINST, req.info, req.wizard,
                           std::string())) {
        PKG_LOG("%s:%d Failed to acquire resource after install %s [0x%04X %s:%d]",
                req.info.package.c_str(), PKG_ERR_ARGS);
        mgr.setResult(PKG_ERR_RESOURCE_ACQUIRE);
    }
}

bool ReloadAndRegister(PackageManager &mgr, InstallRequest &req, PKG_INSTALLATION_TYPE type,
                       const std::string &target, const char *registerFailText) {
    const std::string name = req.info.package;
    if (!ReloadInfo(req.file, req.workDir, req.info, type, req.lang) ||
        !StoreIcons(req.file, req.workDir, name)) {
        mgr.setResult(PKG_ERR_BAD_INFO);
        return false;
    }
    if (!mgr.registerPackage(type, req.info, req.workDir, target)) {
        Util::logLine(registerFailText, kLogSource, __LINE__, name.c_str());
        mgr.setResult(PKG_ERR_FAILED);
        return false;
    }
    return true;
}

bool RemoveOrMoveAside(const std::string &target, const PackageInfo &info,
                       PKG_INSTALLATION_TYPE type, const std::string &name) {
    if (RunCommand(info, type, {"/bin/rm", "-rf", target}) == 0) {
        return true;
    }
    std::string tmp;
    if (!PMSGetTmpDir(0, target.c_str(), tmp) && !PMSGetSystemTmpDir(0, tmp)) {
        tmp = "/tmp";
    }
    char aside[4096] = {0};
    snprintf(aside, sizeof(aside), "%s/pkg_XXXXXX", tmp.c_str());
    if (!mkdtemp(aside)) {
        PKG_LOG("%s:%d Failed to create a temp directory in %s.", aside);
        return false;
    }
    std::string command;
    if (RunCommand(info, type, {"/bin/mv", "-f", target, aside}, &command) != 0) {
        PKG_LOG("%s:%d Failed to run %s for %s", command.c_str(), name.c_str());
        return false;
    }
    return true;
}

bool StoreIcons(const std::string &tpkFile, const std::string &dir, const std::string &name) {
    const std::string info = dir + "/INFO";
    for (const IconRow &row : kIcons) {
        const std::string archive = TarArchive(tpkFile);
        TAVOUtils::ProcessRunner tar("/bin/tar", "/bin/tar", "xf", archive.c_str(), "-C",
                                     dir.c_str(), row.file);
        tar.run(true, true);
        const std::string icon = dir + "/" + row.file;
        if (!PathExists(icon)) {
            continue;
        }
        std::string text;
        if (!encodeFile(icon, text)) {
            PKG_LOG("%s:%d Failed to encode package %s icon, %s for %s", row.size, row.file,
                    name.c_str());
            return false;
        }
        if (TLIBCFileSetKeyValue(info.c_str(), row.key, text.c_str(), "%s=\"%s\"\n") == -1) {
            PKG_LOG("%s:%d Failed to save %s icon data for %s", row.size, name.c_str());
            return false;
        }
    }
    return true;
}

// An extraction that ran out of room is no fault of the package: the caller
// must hear "no space", not "bad package". tar leaves the volume all but full.
static PKG_ERRCODE ExtractFailure(const std::string &workDir) {
    struct statvfs st;
    if (statvfs(workDir.c_str(), &st) == 0 &&
        static_cast<unsigned long long>(st.f_bavail) * st.f_frsize < (1ull << 20)) {
        return PKG_ERR_NO_SPACE;
    }
    return PKG_ERR_BAD_INFO;
}

bool ReloadInfo(const std::string &tpkFile, const std::string &dir, PackageInfo &info,
                PKG_INSTALLATION_TYPE type, const char *lang) {
    PackageInfo fresh;
    if (PMSLoadPKGInfoFile(dir, fresh, lang)) {
        info = fresh;
        return true;
    }
    PKG_LOG("%s:%d Failed to validate package INFO in %s", dir.c_str());
    if (RunCommand(info, type, {"/bin/tar", "xf", TarArchive(tpkFile), "-C", dir, "INFO"}) != 0) {
        PKG_LOG("%s:%d Failed to extract package INFO from %s", tpkFile.c_str());
        return false;
    }
    RunCommand(info, type, {"/bin/tar", "xf", TarArchive(tpkFile), "-C", dir, "conf"});
    fresh = PackageInfo();
    if (!PMSLoadPKGInfoFile(dir, fresh, lang)) {
        PKG_LOG("%s:%d Failed to validate package INFO");
        return false;
    }
    info = fresh;
    return true;
}

bool PrepareWorkDir(PackageManager &mgr, const std::string &tpkFile, const std::string &workDir,
                    PackageInfo &info, PKG_INSTALLATION_TYPE type, const char *lang) {
    RunCommand(info, type, {"/bin/rm", "-rf", workDir});
    if (RunCommand(info, type, {"/bin/mkdir", "-p", workDir}) != 0) {
        PKG_LOG("%s:%d Failed to create install dir %s", workDir.c_str());
        mgr.setResult(PKG_ERR_FAILED);
        return false;
    }
    if (RunCommand(info, type, {"/bin/tar", "xf", TarArchive(tpkFile), "-C", workDir, "INFO"}) !=
        0) {
        PKG_LOG("%s:%d Failed to extract package INFO from %s", tpkFile.c_str());
        mgr.setResult(PKG_ERR_BAD_INFO);
        return false;
    }
    // A package need not have conf; the failure only shows in the package log.
    RunCommand(info, type, {"/bin/tar", "xf", TarArchive(tpkFile), "-C", workDir, "conf"});

    if (!PMSLoadPKGInfoFile(workDir, info, lang)) {
        if (type == PKG_UPGRADE) {
            PKG_LOG("%s:%d Failed to validate package INFO");
        } else {
            PKG_LOG("%s:%d Failed to validate package INFO in %s", workDir.c_str());
        }
        // A partly filled record must not name the package in the end steps.
        info = PackageInfo();
        mgr.setResult(PKG_ERR_BAD_INFO);
        return false;
    }
    if (!PMSCheckPackageArchModelMatched(info)) {
        PKG_LOG("%s:%d Unsupported system arch");
        mgr.setResult(PKG_ERR_ARCH_MISMATCH);
        return false;
    }
    std::string command;
    if (RunCommand(info, type, {"/bin/tar", "xf", TarArchive(tpkFile), "-C", workDir}, &command) !=
        0) {
        PKG_LOG("%s:%d Failed to extract package, %s", command.c_str());
        mgr.setResult(ExtractFailure(workDir));
        return false;
    }
    if (!mgr.CanPackageStartInThisFirmware(info)) {
        PKG_LOG("%s:%d Cannot start package [%s], version %s in this LMX version",
                info.package.c_str(), info.version.c_str());
        return false;
    }
    if (!PathExists(workDir + "/package.tgz")) {
        PKG_LOG("%s:%d Failed to locate %s/package.tgz", workDir.c_str());
        mgr.setResult(PKG_ERR_BAD_INFO);
        return false;
    }
    return true;
}

bool UnpackPayload(PackageManager &mgr, const std::string &workDir, const PackageInfo &info,
                   PKG_INSTALLATION_TYPE type) {
    const std::string payload = workDir + "/package";
    if (RunCommand(info, type, {"/bin/mkdir", "-p", payload}) != 0) {
        PKG_LOG("%s:%d Failed to create %s", payload.c_str());
        mgr.setResult(PKG_ERR_FAILED);
        return false;
    }
    std::string command;
    if (RunCommand(info, type, {"/bin/tar", "zxf", workDir + "/package.tgz", "-C", payload},
                   &command) != 0) {
        PKG_LOG("%s:%d Failed to unpack package.tgz, %s", command.c_str());
        mgr.setResult(ExtractFailure(workDir));
        return false;
    }
    return true;
}

}  // namespace Lifecycle
}  // namespace TAVOPackageTool
