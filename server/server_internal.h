#pragma once

// Internals shared by the package-server client's source files.

#include <json/json.h>
#include <sys/stat.h>
#include <tavoplatform/hash.h>

#include <ctime>
#include <string>

#include "tavopkg/errcode.h"

namespace TAVOPackageServer {
namespace Internal {

// Adds the system identity parameters; arch and time zone only when asked.
bool AddSystemParams(PTLIBSZHASH *hash, bool withArchAndZone);
// Sets the result that getResult() answers.
void SetServerResult(TAVOPackageTool::PKG_ERRCODE code);
// Parses text (comments allowed, nesting bounded); errs gets the formatted messages.
bool ParseJson(const std::string &text, Json::Value &value, std::string &errs);
// The maker's server base URL; logs and answers false when the platform cannot give it.
bool GetServerBaseUrl(std::string &out);
// A regular file whose modification time lies within an hour of now, either side.
bool IsCacheFresh(const std::string &path, time_t now, struct stat *st = nullptr);
// The member key of v when v is an object that has it, else null.
const Json::Value *Member(const Json::Value &v, const char *key);
// The member's text ("" when missing or not a text: a number is not made one).
std::string MemberText(const Json::Value &v, const char *key);
// The member as a bool (false when missing or not a bool).
bool MemberBool(const Json::Value &v, const char *key);
// The entries of a catalogue: its "packages" array, or the catalogue itself when it is an
// array; an empty array otherwise.
const Json::Value &Entries(const Json::Value &catalogue);
// Keeps of a catalogue reply (from source, for the log) only the entries that can be offered,
// each package once: in its highest version, where it was first listed. What it leaves out is
// logged. False, and the catalogue untouched, when it is neither an array nor an object, or
// its "packages" is no array.
bool CleanCatalogue(Json::Value &catalogue, const std::string &source);

}  // namespace Internal
}  // namespace TAVOPackageServer
