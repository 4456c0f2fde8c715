#pragma once

// Registration points through which upper layers (server/) plug into the
// install path; lifecycle never calls up into them directly. Each is set
// from a static initializer of the upper layer, and is simply not called
// while unset.

#include <string>

namespace TAVOPackageTool {

// Called by the install entry after a successful install, once the package
// lock is released and before the event-log entry is written.
using InstallEndHook = void (*)(const std::string &user, const std::string &lang);

// Sets (or clears with nullptr) the end-of-install hook.
void SetInstallEndHook(InstallEndHook hook);
// The end-of-install hook, or nullptr.
InstallEndHook GetInstallEndHook();

// Called by post_install to store the default update-notification settings
// (PMSSavaDefNotify); its answer is not used.
using DefaultNotifyHook = int (*)();

// Sets (or clears with nullptr) the default-notification hook.
void SetDefaultNotifyHook(DefaultNotifyHook hook);
// The default-notification hook, or nullptr.
DefaultNotifyHook GetDefaultNotifyHook();

}  // namespace TAVOPackageTool
