#pragma once

#include <json/json.h>

#include <cstdint>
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

// Typed reads of JSON that comes from outside (package servers, feeds, files, task records).
// Each answers false, and leaves out as it was, when the value is missing, null, or of another
// type or range; none throws. Callers skip what does not read, or fail with a result code.

// The member key of an object; null when v is no object or has no such member.
TAVOPKG_API const Json::Value *jsonMember(const Json::Value &v, const char *key);
// A string without NUL bytes (a NUL would cut it short wherever it is used as a C text).
TAVOPKG_API bool jsonText(const Json::Value &v, std::string &out);
TAVOPKG_API bool jsonText(const Json::Value &object, const char *key, std::string &out);
TAVOPKG_API bool jsonBool(const Json::Value &v, bool &out);
TAVOPKG_API bool jsonBool(const Json::Value &object, const char *key, bool &out);
// A whole number from 0 to 2^64 - 1: an integer, or a number without a fraction (no sign).
TAVOPKG_API bool jsonUInt64(const Json::Value &v, uint64_t &out);
TAVOPKG_API bool jsonUInt64(const Json::Value &object, const char *key, uint64_t &out);
// As jsonUInt64, or the same number written as decimal digits in a string.
TAVOPKG_API bool jsonDecimal(const Json::Value &v, uint64_t &out);
// A whole number from min to max.
TAVOPKG_API bool jsonInt64(const Json::Value &v, int64_t min, int64_t max, int64_t &out);
// The member's text, or empty when it does not read as one.
TAVOPKG_API std::string jsonTextOf(const Json::Value &object, const char *key);
// The member's flag, or false when it does not read as one.
TAVOPKG_API bool jsonFlagOf(const Json::Value &object, const char *key);

}  // namespace TAVOPackageTool
