#pragma once

// Wizard page files of packages and the localized texts of installed packages.

#include <json/json.h>

#include <map>
#include <string>

#include "tavopkg/export.h"

namespace TAVOPackageTool {

// Operation type to the base name of its wizard file.
class TAVOPKG_API UIFileMapping : public std::map<int, std::string> {
  public:
    UIFileMapping();
};

// Built at load time; read only afterwards.
TAVOPKG_API extern UIFileMapping g_UIFileMapping;

// Reads a wizard file; true when it parsed to an array of pages that each have "items".
TAVOPKG_API bool PMReadUIFileContent(const std::string &path, Json::Value &out);
// A localized text of an installed package; empty when not found.
TAVOPKG_API std::string PMSGetText(const std::string &name, const std::string &lang,
                                   const std::string &section, const std::string &key);

}  // namespace TAVOPackageTool
