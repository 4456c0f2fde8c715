#pragma once

#include <json/json.h>

#include <string>

#include "tavopkg/export.h"

namespace TAVOPackageTool {

// Parses the JSON file at path into value; false when it cannot be read or parsed.
TAVOPKG_API bool fromFile(Json::Value &value, const std::string &path);
// Writes value as compact JSON to path (temporary file and rename); false on failure.
TAVOPKG_API bool toFile(const Json::Value &value, const std::string &path);
// Parses text into value; false when it is not JSON (value is then left as it was).
TAVOPKG_API bool fromString(Json::Value &value, const std::string &text);
// The compact JSON text of value, without a trailing newline.
TAVOPKG_API std::string toString(const Json::Value &value);

}  // namespace TAVOPackageTool
