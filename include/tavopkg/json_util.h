#pragma once

#include <json/json.h>

#include <string>

#include "tavopkg/export.h"

namespace TAVOPackageTool {

// Parses the JSON file at path into value; false when it cannot be read or parsed.
TAVOPKG_API bool fromFile(Json::Value &value, const std::string &path);
// Writes value as compact JSON to path through the platform's atomic write, the new file with
// mode; false on failure (path is then as it was).
TAVOPKG_API bool toFile(const Json::Value &value, const std::string &path, unsigned mode = 0644);
// Parses text into value; false when it is not JSON (value is then left as it was).
TAVOPKG_API bool fromString(Json::Value &value, const std::string &text);
// The compact JSON text of value, without a trailing newline.
TAVOPKG_API std::string toString(const Json::Value &value);

}  // namespace TAVOPackageTool
