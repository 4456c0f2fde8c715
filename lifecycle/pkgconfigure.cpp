// Finishing a configuration that failed: what the failed postinst or postupgrade left undone is
// run again through the steps of its install or upgrade, from the step that failed.

#include <string>

#include "lifecycle/pkginstall_steps.h"
#include "lifecycle/pkgrecover.h"
#include "registry/operation.h"
#include "registry/registry_private.h"
#include "tavopkg/package_manager.h"
#include "tavopkg/recovery.h"
#include "tavopkg/registry_paths.h"
#include "util/barrier.h"
#include "util/log.h"

namespace TAVOPackageTool {

// Rebuilds a journal from the stored failure record and passes it to the recovery code for
// installs or upgrades. The operation lock is taken before the record is read. The journal is
// dropped once recovery returns, whether it succeeded or not.
static const char kLogSource[] = "pkginstall";

bool PMSFinishConfiguration(PackageManager &mgr, const std::string &name) try {
    if (!PMSCheckNameOrNotInstalled(&mgr, name)) return false;
    Op::Operation op(mgr);
    if (!op.lock(180)) return false;
    Json::Value record;
    if (!PMSGetConfigurationFailure(name, record)) {
        if (!PMSCheckPackage(name)) return Fail(mgr, PKG_ERR_NOT_INSTALLED);
        mgr.insertMapParam("reason", name + " is configured: there is nothing to finish");
        return Fail(mgr, PKG_ERR_FAILED);
    }
    Journal j;
    // A missing or unknown operation counts as an install.
    j.op = record["operation"].asString() == "upgrade" ? "upgrade" : "install";
    // For an install, "postinst" is the commit step, so a record naming it makes RecoverInstall
    // reload the registered INFO before resuming.
    j.step = record["step"].asString();
    j.name = name;
    j.newVersion = record["version"].asString();
    j.oldVersion = record["old_version"].asString();
    // RecoverInstall takes the parent directory of this path as the install root.
    j.target = PMSReadLink(PMSRegistryTargetLink(name));
    j.start = j.running = record["start"].asBool();
    for (const Json::Value &s : record["stopped"]) j.stopped.push_back(s.asString());
    j.owner = Util::ProcessStamp::Self();
    std::string action;
    const bool ok = j.op == "upgrade" ? Lifecycle::RecoverUpgrade(mgr, j, action)
                                      : Lifecycle::RecoverInstall(mgr, j, action);
    DropJournal(name);
    PKG_LOG("%s:%d Finishing the configuration of %s: %s", name.c_str(), action.c_str());
    // RecoverInstall can return false without setting a code itself, as when the registered INFO
    // cannot be read; callers still get an error.
    if (!ok && mgr.getResult() == PKG_ERR_NONE) mgr.setResult(PKG_ERR_FAILED);
    return ok;
} catch (...) {
    return PKG_ESCAPED(false);
}

}  // namespace TAVOPackageTool
