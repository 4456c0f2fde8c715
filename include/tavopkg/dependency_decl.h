#pragma once

// Dependency and conflict declarations: the string, file and JSON forms,
// and the operating-system range they may carry.

#include <json/json.h>

#include <string>
#include <vector>

#include "tavopkg/export.h"
#include "tavopkg/package_info.h"

namespace TAVOPackageTool {

// Splits text at any character of separators, dropping empty pieces.
TAVOPKG_API std::vector<std::string> PMSExplodeString(const std::string &text,
                                                      const std::string &separators);

// Appends the declarations of a "name>=ver:name2" string to out.
TAVOPKG_API void PMSExplodeDepPKGString(const char *text, DepPkgVector &out);
// Appends the applicable sections of a dependency file; -1 on failure, else the section count.
TAVOPKG_API int PMSLoadDepConfFile(const char *path, DepPkgVector &out);
// Appends the declarations of a dependency object; the number that apply.
TAVOPKG_API int PMSParseDepJSON(const Json::Value &deps, DepPkgVector &out);
// Parses text as a dependency object; 0 for empty text, -1 when it is not JSON.
TAVOPKG_API int PMSParseDepJSONString(const std::string &text, DepPkgVector &out);

// The running system's version from "/etc.defaults/VERSION"; unreadable keys read 0.
TAVOPKG_API void PMSGetSystemVersion(int *major, int *minor, int *build);
// Parses "major.minor-build" into a zeroed triple; missing parts stay 0.
TAVOPKG_API void PMSParseSystemVersion(const char *text, int *major, int *minor, int *build);
// System version against a required one: 0 when none is required (0.0-0) or equal, 1 newer, -1
// older.
TAVOPKG_API int PMSCompareSystemVersion(int major, int minor, int build);

}  // namespace TAVOPackageTool
