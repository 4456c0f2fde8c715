// Registration: an extracted package's metadata moves into its registry
// directory, which is then linked to the installed payload and to the
// package's persistent configuration directory.

#include <tavoplatform/file.h>
#include <tavoplatform/proc.h>
#include <tavoplatform/process_runner.h>
#include <unistd.h>

#include <string>

#include "tavopkg/info_file.h"
#include "tavopkg/package_log.h"
#include "tavopkg/package_manager.h"
#include "tavopkg/registry_paths.h"
#include "util/log.h"

namespace TAVOPackageTool {

static const char kLogSource[] = "pkgtool";
static const int kTargetLinkAttempts = 60;

// The name becomes a path component under /var/packages and
// /usr/tavo/etc/packages; "." and ".." would point outside the registry.
static bool isPlainName(const std::string &name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// Runs one file command through the package log; false (logged) when it fails.
static bool runLogged(const PackageInfo &logged, PKG_INSTALLATION_TYPE type, const char *path,
                      const char *a1, const char *a2, const char *a3 = nullptr) {
    TAVOUtils::ProcessRunner runner(path, path, a1, a2, a3);
    if (PMSRunAndWriteScriptLog(logged, type, runner, -1) != 0) {
        PKG_LOG("%s:%d Failed to run %s", runner.toString().c_str());
        return false;
    }
    return true;
}

// Replaces the registry's copy of an optional folder with the extracted one.
static bool moveOptionalDir(const PackageInfo &logged, PKG_INSTALLATION_TYPE type,
                            const std::string &from, const std::string &to) {
    TAVOUtils::ProcessRunner rm("/bin/rm", "/bin/rm", "-rf", to.c_str());
    PMSRunAndWriteScriptLog(logged, type, rm, -1);
    return runLogged(logged, type, "/bin/mv", "-f", from.c_str(), to.c_str());
}

bool PackageManager::registerPackage(PKG_INSTALLATION_TYPE type, PackageInfo &info,
                                     const std::string &extractDir, const std::string &target) {
    PackageInfo loaded;
    if (!PMSLoadPKGInfoFile(extractDir, loaded, nullptr) || !isPlainName(info.package)) {
        PKG_LOG("%s:%d Failed to validate package INFO");
        setResult(PKG_ERR_BAD_INFO);
        return false;
    }
    const std::string reg = "/var/packages/" + info.package;
    const std::string etc = "/usr/tavo/etc/packages/" + info.package;
    const std::string &x = extractDir;
    bool ok = true;

    ok &= runLogged(loaded, type, "/bin/mkdir", "-p", reg.c_str());
    ok &= runLogged(loaded, type, "/bin/mv", "-f", (x + "/INFO").c_str(), (reg + "/INFO").c_str());
    ok &= runLogged(loaded, type, "/bin/rm", "-rf", (reg + "/scripts").c_str());
    ok &= runLogged(loaded, type, "/bin/mv", "-f", (x + "/scripts").c_str(),
                    (reg + "/scripts").c_str());

    // Folders the package does not ship stay as an earlier version left them.
    if (TLIBCFileCheckDir((x + "/WIZARD_UIFILES").c_str()) == 1) {
        ok &= moveOptionalDir(loaded, type, x + "/WIZARD_UIFILES", reg + "/WIZARD_UIFILES");
    }
    if (TLIBCFileCheckDir((x + "/conf").c_str()) == 1) {
        ok &= moveOptionalDir(loaded, type, x + "/conf", reg + "/conf");
    }

    if (ok) {
        const std::string link = reg + "/target";
        bool linked = false;
        for (int attempt = 0; attempt < kTargetLinkAttempts && !linked; ++attempt) {
            TLIBCExec("/bin/rm", "-rf", link.c_str(), nullptr);
            if (symlink(target.c_str(), link.c_str()) == 0) {
                linked = true;
            } else {
                PKG_LOG("%s:%d Failed to symlink %s, %m", link.c_str());
                sleep(1);
            }
        }
        ok = linked;
    }

    if (TLIBCFileCheckDir(etc.c_str()) != 1 &&
        PMSMkdirP(etc.c_str(), nullptr, 1, static_cast<uint32_t>(-1), static_cast<uint32_t>(-1),
                  0755) != 0) {
        PKG_LOG("%s:%d Failed to mkdir [%s], %m", etc.c_str());
        return false;
    }

    if (ok) {
        const std::string link = reg + "/etc";
        unlink(link.c_str());
        ok = symlink(etc.c_str(), link.c_str()) == 0;
    }
    return ok;
}

}  // namespace TAVOPackageTool
