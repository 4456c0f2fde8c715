// Registration: an extracted package's metadata moves into its registry
// directory, which is then linked to the installed payload and to the
// package's persistent configuration directory.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <tavoplatform/file.h>
#include <tavoplatform/proc.h>
#include <tavoplatform/process_runner.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "tavopkg/info_file.h"
#include "tavopkg/package_log.h"
#include "tavopkg/package_manager.h"
#include "tavopkg/registry_paths.h"
#include "util/barrier.h"
#include "util/fs.h"
#include "util/log.h"
#include "util/raii.h"

namespace TAVOPackageTool {

static const char kLogSource[] = "pkgtool";
static const int kTargetLinkAttempts = 60;

// The name becomes a path component of the registry and of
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

namespace {

bool isEmptyDir(const std::string &dir) {
    Util::Dir d(opendir(dir.c_str()));
    if (!d) return true;  // absent
    while (struct dirent *e = readdir(d.get())) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) return false;
    }
    return true;
}

// What a registration has written, so that a failed one can take it back.
struct Undo {
    const PackageInfo &logged;
    PKG_INSTALLATION_TYPE type;
    std::string reg;
    bool freshRegistry;  // the registry directory was absent or empty before
    std::vector<std::pair<std::string, std::string>> moved;  // from, to
    std::string madeEtc;

    void run() {
        if (freshRegistry) {
            TAVOUtils::ProcessRunner rm("/bin/rm", "/bin/rm", "-rf", reg.c_str());
            PMSRunAndWriteScriptLog(logged, type, rm, -1);
        } else {
            for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
                if (rename(it->second.c_str(), it->first.c_str()) != 0)
                    PKG_LOG("%s:%d Failed to move %s back to %s (%m)", it->second.c_str(),
                            it->first.c_str());
            }
            unlink((reg + "/target").c_str());
        }
        if (!madeEtc.empty()) rmdir(madeEtc.c_str());
    }
};

}  // namespace

bool PackageManager::registerPackage(PKG_INSTALLATION_TYPE type, PackageInfo &info,
                                     const std::string &extractDir, const std::string &target) try {
    PackageInfo loaded;
    if (!PMSLoadPKGInfoFile(extractDir, loaded, nullptr) || !isPlainName(info.package)) {
        return PKG_FAIL(*this, PKG_ERR_BAD_INFO, "%s:%d Failed to validate package INFO");
    }
    const std::string reg = PMSRegistryDir(info.package);
    const std::string etc = "/usr/tavo/etc/packages/" + info.package;
    const std::string &x = extractDir;
    // It stops at the first step that fails and takes back what it wrote: a half
    // registration (an empty INFO without its scripts, say) would pass for an installed
    // package.
    Undo undo{loaded, type, reg, isEmptyDir(reg), {}, std::string()};
    auto fail = [&undo]() {
        undo.run();
        return false;
    };
    // A rename where both are on one file system, else mv copies.
    auto move = [&](const std::string &from, const std::string &to) {
        if (rename(from.c_str(), to.c_str()) != 0 &&
            !runLogged(loaded, type, "/bin/mv", "-f", from.c_str(), to.c_str()))
            return false;
        undo.moved.emplace_back(from, to);
        return true;
    };
    if (!((mkdir(reg.c_str(), 0777) == 0 || errno == EEXIST) && Util::IsDirNoFollow(reg)) &&
        !runLogged(loaded, type, "/bin/mkdir", "-p", reg.c_str())) {
        return fail();
    }
    // Root runs what the registry holds: only root writes in it, whatever the caller's umask.
    const Util::Fd regFd(open(reg.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (regFd.get() < 0 || fchmod(regFd.get(), 0755) != 0) {
        PKG_LOG("%s:%d Failed to settle the mode of %s, %m", reg.c_str());
        return fail();
    }
    const std::string scripts = PMSRegistryScriptsDir(info.package);
    if (!move(PMSJoinPath(x, "INFO"), PMSRegistryInfoPath(info.package)) ||
        (Util::Exists(scripts) && !runLogged(loaded, type, "/bin/rm", "-rf", scripts.c_str())) ||
        !move(PMSJoinPath(x, "scripts"), scripts)) {
        return fail();
    }

    // Folders the package does not ship stay as an earlier version left them.
    for (const std::string &to :
         {PMSRegistryWizardDir(info.package), PMSRegistryConfDir(info.package)}) {
        const std::string from = PMSJoinPath(x, to.substr(to.find_last_of('/') + 1));
        if (TLIBCFileCheckDir(from.c_str()) != 1) continue;
        TAVOUtils::ProcessRunner rm("/bin/rm", "/bin/rm", "-rf", to.c_str());
        PMSRunAndWriteScriptLog(loaded, type, rm, -1);
        if (!move(from, to)) return fail();
    }

    const std::string link = PMSRegistryTargetLink(info.package);
    bool linked = false;
    for (int attempt = 0; attempt < kTargetLinkAttempts && !linked; ++attempt) {
        if (Util::Exists(link)) TLIBCExec("/bin/rm", "-rf", link.c_str(), nullptr);
        if (symlink(target.c_str(), link.c_str()) == 0) {
            linked = true;
        } else {
            PKG_LOG("%s:%d Failed to symlink %s, %m", link.c_str());
            // Out of room or inodes does not pass in a minute.
            if (errno == ENOSPC || errno == EDQUOT) break;
            sleep(1);
        }
    }
    if (!linked) return fail();

    if (TLIBCFileCheckDir(etc.c_str()) != 1) {
        if (PMSMkdirP(etc.c_str(), nullptr, 1, static_cast<uint32_t>(-1), static_cast<uint32_t>(-1),
                      0755) != 0) {
            PKG_LOG("%s:%d Failed to mkdir [%s], %m", etc.c_str());
            return fail();
        }
        undo.madeEtc = etc;
    }

    const std::string etcLink = PMSRegistryEtcLink(info.package);
    unlink(etcLink.c_str());
    if (symlink(etc.c_str(), etcLink.c_str()) != 0) return fail();
    return true;
} catch (...) {
    return PKG_ESCAPED_FOR(*this, false);
}

}  // namespace TAVOPackageTool
