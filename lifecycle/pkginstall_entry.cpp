// The install entry: puts a package file on the system as a fresh install, an upgrade
// or the replacement of a broken installation.

#include <sys/stat.h>
#include <tavoplatform/error.h>
#include <tavoplatform/misc.h>
#include <tavoplatform/proc.h>
#include <unistd.h>

#include <ctime>
#include <set>
#include <string>

#include "lifecycle/install_hook.h"
#include "lifecycle/package_verdict.h"
#include "lifecycle/pkginstall_steps.h"
#include "registry/operation.h"
#include "registry/package_manager_private.h"
#include "registry/registry_private.h"
#include "registry/scratch.h"
#include "tavopkg/package_manager.h"
#include "tavopkg/registry_paths.h"
#include "tavopkg/script_env.h"
#include "util/barrier.h"
#include "util/fs.h"
#include "util/log.h"

namespace TAVOPackageTool {

// Puts a package file on the system by comparing it with what is installed under the same name and
// choosing a fresh install, an upgrade or a replacement. entrySteps reads the record and checks
// the signature before it takes the lock, then settles mode and volume and hands an InstallRequest
// to InstallPackageFile or UpgradePackageFile. Entry carries the caller's inputs in and the record
// and mode out, so that install can write its event however the steps ended. Detailed failures
// travel as the manager's result code, which several decisions read straight after the call that
// set it.
static const char kLogSource[] = "pkginstall";

using namespace Lifecycle;

namespace {

const int kErrNoSpace = 0x2900;

// The values index the rows of modeRow, so a new mode needs its row at the same position.
enum class Mode { Fresh, Upgrade, Replace };

struct ModeRow {
    // Set as the result just before the work is handed over; later steps may overwrite it.
    PKG_ERRCODE code;
    unsigned int eventOk;
    unsigned int eventFailed;
};

// The table is static, so the reference stays valid. Mode::Upgrade is 1 and yields
// PKG_ERR_UPGRADE_FAILED with events 0x13700003 and 0x13700004.
const ModeRow &modeRow(Mode mode) {
    static const ModeRow rows[] = {
        {PKG_ERR_INSTALL_FAILED, 0x13700001, 0x13700002},
        {PKG_ERR_UPGRADE_FAILED, 0x13700003, 0x13700004},
        {PKG_ERR_REINSTALL_FAILED, 0x13700005, 0x13700006},
    };
    return rows[static_cast<int>(mode)];
}

// Reads the library's last error, so it belongs directly after the call that failed: another
// library call in between could replace the value.
PKG_ERRCODE spaceOr(PKG_ERRCODE other) {
    return TLIBCErrGet() == kErrNoSpace ? PKG_ERR_NO_SPACE : other;
}

struct Entry : Op::Context {
    Entry(PackageManager &m, const char *u, const std::string &f, const std::string &v, bool st,
          const Json::Value *w, const char *l, bool sd)
        : Op::Context(m),
          user(u),
          file(f),
          volume(v),
          start(st),
          wizard(w),
          lang(l),
          stopDependants(sd) {
        kind = "install";
    }
    const char *user;
    const std::string &file;
    const std::string &volume;
    bool start;
    const Json::Value *wizard;
    const char *lang;
    bool stopDependants;
    PackageFile pf;
    PackageInfo info;       // from the package file
    PackageInfo installed;  // the installed record, when one was read
    Mode mode = Mode::Fresh;
    std::string vol;
    std::string root;
    std::string workBase;
    bool checksum = false;
    std::function<void(const VerdictFinding &)> payloadFinding;
    bool payloadAccepted = false;  // read to its end before a repair, and accepted
};

// The volume asked for by the caller, unless a usable default is set.
std::string freshVolumeHint(const std::string &requested) {
    std::string def;
    if (PMSGetPackageDefVol(def)) {
        return def;
    }
    return requested;
}

// The file, its record and its signature, before anything changes. No code of the package runs
// before its signature is accepted: the record is read without running its wizard script (an
// install needs none of its pages).
bool check(Entry &c) {
    PackageManager &mgr = c.mgr;
    // No file at all is no package file; a code the caller left stays.
    if (c.file.empty()) {
        if (mgr.getResult() == PKG_ERR_NONE) mgr.setResult(PKG_ERR_BROKEN);
        return false;
    }
    if (!PMSOpenPackageFile(c.file, c.pf)) {
        return PKG_FAIL(mgr, PKG_ERR_BROKEN, "%s:%d Fail to get tpk file, %s", c.file.c_str());
    }
    // Where its copy and its queries go: a failure there for want of room says so.
    c.places = PMSTemporaryPlaces();
    if (!mgr.init() || !KeepOutOfReach(mgr, c.file, c.pf)) {
        return false;
    }
    // From here on the file is read by pf.path alone; the log names it as the caller did.
    const std::string &tpk = c.pf.path;
    if (!PMSQueryPackageFileRecord(mgr, tpk, c.file, c.info, c.lang)) {
        PKG_LOG("%s:%d Fail to get package info");
        c.info = PackageInfo();
        return Fail(mgr, PKG_ERR_BROKEN);
    }
    c.name = c.info.package;
    Op::Progress(mgr, c.name, "check");
    const PKG_ERRCODE sign = mgr.verifyPackageSignature(tpk.c_str());
    if (sign != PKG_CODESIGN_OK) {
        return PKG_FAIL(mgr, sign, "%s:%d Check codesign failed");
    }
    // Whatever else the install would refuse (a dependency cycle among them), refused here by
    // the one verdict on the file, before anything changes; as the failure of the mode whose
    // work would have met it.
    std::string mode;
    if (JudgeForInstall(mgr, tpk, c.file, c.lang, c.volume, mode)) return true;
    c.mode = mode == "upgrade" ? Mode::Upgrade : mode == "replace" ? Mode::Replace : Mode::Fresh;
    return false;
}

bool lockStep(Entry &c) {
    Op::Progress(c.mgr, c.name, "lock");
    return c.op.lock(180);
}

InstallRequest request(const Entry &c, bool start) {
    InstallRequest req{c.pf.path, c.file,   c.vol,  c.root, c.workBase,
                       start,     c.wizard, c.lang, c.user, PackageInfo()};
    req.checksum = c.checksum;
    req.payloadFinding = c.payloadFinding;
    return req;
}

// Fresh install, upgrade or the replacement of a broken installation; and the volume and the
// working place for it.
bool volume(Entry &c) {
    PackageManager &mgr = c.mgr;
    const std::string &name = c.name;
    Op::Progress(mgr, name, "volume");
    bool running = false;
    mgr.getServiceStatus(name, running, true);
    switch (mgr.getResult()) {
        case PKG_ERR_NOT_INSTALLED:
            c.mode = Mode::Fresh;
            break;
        case PKG_ERR_BROKEN:
        case PKG_ERR_ARCH_MISMATCH:
        case PKG_ERR_LIMIT_VERSION:
            c.mode = Mode::Replace;
            break;
        default:
            c.mode = Mode::Upgrade;
            break;
    }

    const std::string installedInfo = PMSRegistryInfoPath(name);
    if (Util::Exists(installedInfo) && !mgr.getPackageInfo(name, c.installed, nullptr)) {
        c.installed = PackageInfo();
        // The broken installation is stopped and made room for only for a payload that installs.
        if (!PayloadAccepted(mgr, request(c, true), c.info)) {
            return false;
        }
        c.payloadAccepted = true;
        // Its daemon may still run: stopped first, by the name alone, so the fresh install
        // does not start a second one beside it.
        // Best effort: the replacement removes its files either way.
        (void)mgr.serviceControlAction(PKG_UPGRADE, name, false, c.lang, c.user, MSG_TYPE_SILENT);
        // None of its scripts runs again: they belong to an INFO that no longer loads.
        unlink(installedInfo.c_str());
        c.mode = Mode::Replace;
    }

    const bool noDataVolumes = TLIBCIsPocketBox() != 0;
    const bool systemArea = c.info.install_type == "system";
    std::string hint;
    if (noDataVolumes) {
        hint = "/volume1";
    } else if (systemArea) {
        if (!PMSGetSystemInstallPath(hint)) {
            return Fail(mgr, PKG_ERR_VOLUME);
        }
    } else if (c.mode == Mode::Fresh) {
        hint = freshVolumeHint(c.volume);
    } else {
        hint = PMSGetPackageTarget(name);
        if (hint.empty()) {
            PKG_LOG("%s:%d %s, Failed to get volume", name.c_str());
            if (c.mode == Mode::Upgrade) {
                return Fail(mgr, PKG_ERR_VOLUME);
            }
        }
        // The package leaves the system area for a volume.
        if (c.installed.install_type == "system") {
            hint.clear();
        }
        if (hint.empty()) {
            hint = freshVolumeHint(c.volume);
        }
    }

    const uint64_t size0 = static_cast<uint64_t>(static_cast<double>(c.pf.size) * 1.5);
    const uint64_t extract = static_cast<uint64_t>(c.info.extractsize);
    const uint64_t installedExtract = static_cast<uint64_t>(c.installed.extractsize);
    uint64_t size = size0;
    if (c.mode == Mode::Upgrade) {
        size = extract != 0 ? extract : size0;
        // Only the growth over the installed version is needed on its volume.
        if (size > installedExtract) {
            size -= installedExtract;
        }
    }

    if (!PackageManager::GetAppStoreVolume(c.info, hint.c_str(), size, c.vol)) {
        bool leavesSystemArea = c.installed.install_type == "system" && !systemArea;
        if (!leavesSystemArea && (c.mode == Mode::Upgrade || noDataVolumes || systemArea)) {
            return Fail(mgr, spaceOr(PKG_ERR_VOLUME));
        }
        const uint64_t size2 = extract != 0 ? extract : size0;
        std::string tmp;
        if (!PMSGetTmpDir(size2, tmp)) {
            return PKG_FAIL(mgr, spaceOr(PKG_ERR_FAILED), "%s:%d No available tmp path");
        }
        if (!PackageManager::GetAppStoreVolume(c.info, tmp.c_str(), size2, c.vol)) {
            return PKG_FAIL(mgr, PKG_ERR_VOLUME, "%s:%d Failed to get installation volume %s",
                            tmp.c_str());
        }
    }

    c.root = PMSVolumeAppStoreDir(c.vol);
    // Root's alone: a package's payload must not be renamed aside by anyone else.
    if (!PMSPrepareDir(c.root, 0755)) {
        return PKG_FAIL(mgr, PKG_ERR_VOLUME, "%s:%d Failed to check appstore %s", c.root.c_str());
    }

    std::string work;
    if (!PMSGetTmpDir(0, c.vol.c_str(), work) && !PMSGetSystemTmpDir(0, work)) {
        return PKG_FAIL(mgr, spaceOr(PKG_ERR_FAILED), "%s:%d Failed to check tmpdir %s",
                        work.c_str());
    }
    c.workBase = work + "/pkginstall";
    c.places.push_back(c.root);
    return true;
}

// A broken installation that cannot be upgraded in place is removed and installed afresh; its
// files move aside first, and what the new version's payload does not replace comes back.
bool replace(Entry &c) {
    PackageManager &mgr = c.mgr;
    const std::string &name = c.name;
    if (UpgradePackageFile(mgr, request(c, true), c.stopDependants)) {
        return true;
    }
    // A downgrade is refused, not repaired; so is a payload its reading refuses (as the checks
    // before the install would have).
    const PKG_ERRCODE why = mgr.getResult();
    const bool payloadRead = mgr.getLastStep() == "payload";
    if (why == PKG_ERR_DOWNGRADE ||
        (payloadRead && (why == PKG_ERR_BROKEN || why == PKG_ERR_CODESIGN_5))) {
        return false;
    }
    // An upgrade that failed before it read the payload: it is read now, before the broken
    // installation makes room for it.
    if (!payloadRead && !c.payloadAccepted && !PayloadAccepted(mgr, request(c, true), c.info)) {
        return false;
    }
    const std::string oldTarget = PMSGetPackageTarget(name);
    std::string kept;
    if (!oldTarget.empty() && Util::IsDirNoFollow(oldTarget)) {
        kept = TargetAside(oldTarget) + ".repair." + std::to_string(time(nullptr));
        if (rename(oldTarget.c_str(), kept.c_str()) != 0) {
            return PKG_FAIL(mgr, PKG_ERR_REINSTALL_FAILED,
                            "%s:%d Failed to move %s aside before its repair, %m; nothing changed",
                            oldTarget.c_str());
        }
    }
    bool running = false;
    mgr.getServiceStatus(name, running, true);
    if (mgr.getResult() != PKG_ERR_NOT_INSTALLED &&
        !mgr.uninstall(name, nullptr, c.lang, PKG_UNINSTALL, true, nullptr)) {
        PKG_LOG("%s:%d Failed to remove package %s, err: %d", name.c_str(), mgr.getResult());
    }
    const bool ok = InstallPackageFile(mgr, request(c, true));
    if (!ok) {
        PKG_LOG("%s:%d Failed to install package %s, err: %d", name.c_str(), mgr.getResult());
    }
    if (!kept.empty()) {
        const std::string target = PMSGetPackageTarget(name);
        if (ok && !target.empty()) {
            RescueSaved(kept, std::set<std::string>(), target);
            // What the new payload ships unchanged is no one's data.
            DropReplaced(kept, target);
        }
        if (!Util::IsDir(kept) || !HoldsSaved(kept, std::set<std::string>())) {
            RemoveTree(kept);
        } else {
            // What could not go back (the new version ships a file of that name) stays.
            PKG_LOG("%s:%d The files of the broken installation of %s are kept in %s", name.c_str(),
                    kept.c_str());
            mgr.insertMapParam("kept", kept);
        }
    }
    return ok;
}

bool run(Entry &c) {
    c.mgr.setResult(modeRow(c.mode).code);
    switch (c.mode) {
        case Mode::Fresh:
            return InstallPackageFile(c.mgr, request(c, c.start));
        case Mode::Upgrade:
            // Started afterwards when asked, whether or not it ran before.
            return UpgradePackageFile(c.mgr, request(c, c.start), c.stopDependants);
        case Mode::Replace:
            return replace(c);
    }
    return false;
}

const Op::Step<Entry> kEntry[] = {
    {"check", check, nullptr},
    {"lock", lockStep, nullptr},
    {"volume", volume, nullptr},
    {"install", run, nullptr},
};

}  // namespace

bool PackageManager::install(const char *user, const std::string &file, const std::string &volume,
                             bool start, const Json::Value *wizard, const char *lang,
                             bool stopDependants) try {
    const auto body = [&]() -> bool {
        bool ok = false;
        Mode mode = Mode::Fresh;
        std::string displayName;
        {
            Entry c(*this, user, file, volume, start, wizard, lang, stopDependants);
            c.checksum = d->checksum;
            c.payloadFinding = d->payloadFinding;
            d->stepFraction = 0;
            d->step = "check";  // until the package's name is known
            // The install's own steps report their progress; the entry's own table does not add
            // one.
            ok = Op::Run(c, kEntry, sizeof(kEntry) / sizeof(kEntry[0]), 0, false);
            mode = c.mode;
            displayName = c.info.displayname;
        }
        // The lock is free again: what follows may take it in another process.
        if (ok) {
            if (InstallEndHook hook = GetInstallEndHook()) {
                hook(user ? user : "", lang ? lang : "");
            }
        }
        if (!displayName.empty()) {
            const ModeRow &row = modeRow(mode);
            TAVOLogSet1(2, ok ? 1 : 3, ok ? row.eventOk : row.eventFailed, displayName.c_str(),
                        nullptr, nullptr, nullptr);
        }
        CleanAllEnv();
        return ok;
    };
    return Op::Answer(*this, body(), "install");
} catch (...) {
    return PKG_ESCAPED_FOR(*this, false);
}

bool PackageManager::install(const std::string &file, const InstallOptions &options) try {
    auto orNull = [](const std::string &s) { return s.empty() ? nullptr : s.c_str(); };
    d->progress = options.progress;
    d->checksum = options.checksum;
    d->payloadFinding = options.payloadFinding;
    const bool ok = install(orNull(options.user), file, options.volume, options.start,
                            options.wizard.isNull() ? nullptr : &options.wizard,
                            orNull(options.lang), options.stopDependants);
    d->progress = nullptr;
    d->checksum = false;
    d->payloadFinding = nullptr;
    return ok;
} catch (...) {
    return PKG_ESCAPED_FOR(*this, false);
}

// NOLINTNEXTLINE(performance-unnecessary-value-param): the interface takes it by value
bool PackageManager::installTPK(const char *user, std::string file, const std::string &volume) try {
    const auto body = [&]() -> bool {
        if (file.empty()) {
            if (getResult() == PKG_ERR_NONE) setResult(PKG_ERR_BROKEN);
            return false;
        }
        if (!init()) {
            return false;
        }
        if (install(user, file, volume, false, nullptr, nullptr, true)) {
            return true;
        }
        PKG_LOG("%s:%d Failed to install package: %s, [%d]", file.c_str(), getResult());
        return false;
    };
    return Op::Answer(*this, body(), "install");
} catch (...) {
    return PKG_ESCAPED_FOR(*this, false);
}

}  // namespace TAVOPackageTool
