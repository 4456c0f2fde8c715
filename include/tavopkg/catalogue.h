#pragma once

// A package server's catalogue entry as a package record.

#include <json/json.h>

#include <string>

#include "tavopkg/export.h"
#include "tavopkg/package_info.h"

namespace TAVOPackageTool {

// Fills info from a catalogue entry; false (info untouched) when entry is not an object.
TAVOPKG_API bool PMSMapJsonToPackageInfo(const Json::Value &entry, PackageInfo &info);
// Whether a catalogue entry can be offered: an object whose "package" is a legal package name
// and whose "version" is a text, every other member the library reads being of its type (or
// null). False with the reason in problem otherwise; such an entry is left out of a catalogue.
TAVOPKG_API bool PMSCheckCatalogueEntry(const Json::Value &entry, std::string &problem);

}  // namespace TAVOPackageTool
