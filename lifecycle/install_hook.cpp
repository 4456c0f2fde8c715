#include "lifecycle/install_hook.h"

namespace TAVOPackageTool {

namespace {
// Constant-initialised, so a registration from another static initializer is never lost.
InstallEndHook g_installEndHook = nullptr;
DefaultNotifyHook g_defaultNotifyHook = nullptr;
}  // namespace

void SetInstallEndHook(InstallEndHook hook) { g_installEndHook = hook; }

InstallEndHook GetInstallEndHook() { return g_installEndHook; }

void SetDefaultNotifyHook(DefaultNotifyHook hook) { g_defaultNotifyHook = hook; }

DefaultNotifyHook GetDefaultNotifyHook() { return g_defaultNotifyHook; }

}  // namespace TAVOPackageTool
