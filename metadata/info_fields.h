#pragma once

// Loads of INFO that fill only some fields of the record. A dependency order
// reads every installed package's INFO but needs only the name and the
// dependencies; the rest of a record (texts, icons, the target volume) is
// most of the cost of a load. A listing shows no icon, and the three base64
// icons are most of the bytes of a typical INFO.

#include <string>

#include "tavopkg/package_info.h"

namespace TAVOPackageTool {

enum class InfoFields {
    All,           // what PMSLoadPKGInfoFile fills
    Dependencies,  // package and install_dep_packages only
    AllButIcons,   // All but package_icon, package_icon_120 and package_icon_256
};

// PMSLoadPKGInfoFile, filling the fields named; a package loads (or fails, with the same log
// line) exactly as with a load of everything, so a listing of either kind has the same packages.
bool PMSLoadPKGInfoFields(const std::string &dir, PackageInfo &info, const char *lang,
                          InfoFields fields);

// PMSLoadPKGInfoFields of the registry's package name (its directory dir) in the system language
// for a listing of All or AllButIcons: while the SystemLanguageScope has its listing index open,
// a package that the index holds unchanged is loaded from it, with the same checks and the same
// record.
bool PMSLoadListedPKGInfo(const std::string &dir, const std::string &name, PackageInfo &info,
                          InfoFields fields);

}  // namespace TAVOPackageTool
