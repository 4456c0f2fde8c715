#pragma once

#include <string>

namespace TAVOPackageTool {

// PMSGetPackageTargetVolByPath of the registry directory of name, without
// building that path as a string: every record of a listing asks it. name
// must be a legal package name.
std::string PMSGetPackageTargetVolByName(const std::string &name);

}  // namespace TAVOPackageTool
