#pragma once

// The parts of the verdict on a package file that other lifecycle sources use; not exported.

#include <json/json.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tavopkg/package_info.h"
#include "tavopkg/package_verdict.h"

namespace TAVOPackageTool {

class PackageManager;

namespace Lifecycle {

// The required firmware as "%d.%d-%04d", and the admin port as "%d".
std::string FirmwareText(const PackageInfo &info);
std::string PortText(const PackageInfo &info);
// Whether the system has no volume, which the database service needs.
bool SystemHasNoVolume();
// The names of installed packages the record conflicts with, in the conflict text's words.
std::string ConflictText(const PackageInfo &info, const char *lang);
// Appends the message key and argument of the missing services to messages; false when none
// can be made.
bool ServiceMessage(uint32_t missing, const char *lang, Json::Value &messages);

// The pre-install checks of a record against this machine, in the order the install meets
// them: firmware version and limits, admin port, conflicts, system services, downgrade,
// architecture and model, dependencies. Appends one finding for each that fails.
void JudgeRecord(const PackageInfo &info, const char *lang, std::vector<VerdictFinding> &out);

// Leaves the finding's result code and message parameters in mgr, as the install does when it
// refuses with it; false.
bool FailWith(PackageManager &mgr, const VerdictFinding &f);

// The check step of the install entry: the verdict on tpk (shown as file in the log) with the
// signature already checked. False with the result code, the parameters and the log entries of
// the first finding an install refuses (force: the forcible ones aside); mode then receives the
// mode ("install", "upgrade" or "replace") whose work would have met that finding, "install"
// when it comes before the mode is chosen (a dependency cycle, an INFO that cannot be read).
bool JudgeForInstall(PackageManager &mgr, const std::string &tpk, const std::string &file,
                     const char *lang, const std::string &volume, std::string &mode);

}  // namespace Lifecycle
}  // namespace TAVOPackageTool
