#pragma once

// The record of a package whose configuration (postinst, postupgrade) failed: installed, but
// not started until the configuration is finished (PMSFinishConfiguration) or the package is
// installed again.

#include <json/json.h>

#include <string>

namespace TAVOPackageTool {

class PackageManager;
struct Journal;

// Records, for the operation of journal j that failed at step, what failed (the manager's
// kept run, its reason or its code) and what is to be started once it is finished.
void PMSRecordConfigFailure(PackageManager &mgr, const Journal &j, const std::string &step,
                            bool startAfter);
// The reason a start of name is refused, or empty when its configuration is finished.
std::string PMSConfigFailureReason(const std::string &name);

}  // namespace TAVOPackageTool
