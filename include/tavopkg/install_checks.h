#pragma once

// Checks of a package before it is installed.

#include <json/json.h>

#include <string>
#include <vector>

#include "tavopkg/export.h"
#include "tavopkg/package_info.h"

namespace TAVOPackageTool {

// True when the running firmware is not older than the one the package requires.
TAVOPKG_API bool PMSCheckPackageVersionVaild(const PackageInfo &info);
// True when the package's admin port is taken by something else.
TAVOPKG_API bool PMSCheckPackagePortConflict(const PackageInfo &info);
// Whether the package file may be installed; messages receives the message array of the
// first failing check, displayName the package's display name.
TAVOPKG_API bool CheckPackageFileInfo(const char *lang, const char *file, std::string &displayName,
                                      Json::Value &messages);

// One thing wrong with a package file, as its author would have to mend it.
struct PackageFileFinding {
    bool error = false;   // false: a warning, the file still installs
    std::string file;     // the member concerned ("INFO", "scripts/postinst", "package.tgz"),
                          // empty for the file as a whole
    int line = 0;         // 1-based line of file; 0 when it is about the file as a whole
    std::string message;  // the cause and how to mend it
};

// What the diagnosis of a package file found.
struct PackageFileDiagnosis {
    // 0 when nothing stops an install; PKG_ERR_BROKEN (150) when the file cannot be read as
    // a package; PKG_ERR_CODESIGN_5 (292) when only the payload's checksum in INFO is stale.
    int code = 0;
    std::string package;  // the name INFO gives (as meant, when INFO's text is faulty), when
                          // it is a legal name
    std::vector<PackageFileFinding> findings;  // errors first, in the order of the members
};

// Reads a package file's members without extracting or running anything of it and says what
// would make it fail to install or run: the archive's layout ("./" members, a top directory),
// INFO's text (CR line ends, a byte-order mark, blanks around "=", single quotes, an illegal
// package name), a payload that is not gzip, scripts without execute bit, with CR line ends
// or a missing interpreter, and a stale checksum. The install, the file query and the
// pre-install check all run it first, so a file gets the same code and cause from each.
TAVOPKG_API PackageFileDiagnosis PMSDiagnosePackageFile(const std::string &file);

}  // namespace TAVOPackageTool
