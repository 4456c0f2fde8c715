#pragma once

// The TAVOPKG_ environment of lifecycle scripts, and the script mask.

#include <json/json.h>

#include <string>

#include "tavopkg/export.h"
#include "tavopkg/package_info.h"

namespace TAVOUtils {
class ProcessRunner;
}

namespace TAVOPackageTool {

// Bits of scriptMask, one per lifecycle script.
enum : int {
    PKG_SCRIPT_START_STOP_STATUS = 0x1,
    PKG_SCRIPT_PREINST = 0x2,
    PKG_SCRIPT_POSTINST = 0x4,
    PKG_SCRIPT_PREUNINST = 0x8,
    PKG_SCRIPT_POSTUNINST = 0x10,
    PKG_SCRIPT_PREUPGRADE = 0x20,
    PKG_SCRIPT_POSTUPGRADE = 0x40,
};

// Adds the script variables to runner; variables without a value are left out of the child.
// The caller's own environment is not changed. Wizard answers whose names are not shell names
// or are reserved (TAVOPKG_*, LD_*, PATH, IFS, HOME, ...) are skipped with a log line.
TAVOPKG_API void PMSPrepareScriptEnv(const PackageInfo &info, TAVOUtils::ProcessRunner &runner,
                                     const char *lang, const std::string *logFile,
                                     PKG_INSTALLATION_TYPE type, const Json::Value *answers,
                                     const char *volume, const char *tpkFile, const char *user);
// Writes the package's variables into this process's environment.
TAVOPKG_API void PMSPrepareEnv(const PackageInfo &info, const char *lang, const char *volume,
                               const char *tpkFile);
// Removes every TAVOPKG_ script variable from this process and forgets the remembered wizard
// answers (which only ever went to children).
TAVOPKG_API void CleanAllEnv();
// OR of the bits of the lifecycle scripts present in dir.
TAVOPKG_API int PMGetScriptMask(const std::string &dir);
// Why a wizard answer of this name never reaches the scripts (not a shell variable name, or
// one the script environment keeps for itself); empty when it may.
TAVOPKG_API std::string PMSWizardKeyProblem(const std::string &name);

}  // namespace TAVOPackageTool
