#pragma once

#include <string>
#include <string_view>

namespace TAVOPackageTool {

// PMSGetPackageTargetVolByPath of the registry directory of name, without
// building that path as a string: every record of a listing asks it. name
// must be a legal package name.
std::string PMSGetPackageTargetVolByName(const std::string &name);

// The volume of a target link that reads link: its first component, or "not_volume_path" for
// a package kept off the volumes; empty for an empty link.
std::string PMSTargetVolumeOfLink(std::string_view link);

}  // namespace TAVOPackageTool
