#pragma once

// The tool's helper programs, installed in ../libexec beside the tool's own directory: the
// package center and feed serve. Their web server and its libraries load only when one of them
// runs, not at every command's start.

#include <string>
#include <vector>

namespace tavocli {

// This program's own path; empty when it cannot be told.
std::string ToolPath();

// Runs the helper program name in this process's place (its signals, output and exit are the
// command's) with args after its name. It is run only when it is a regular file that no one but
// root or the tool's owner may change. Answers only when it could not run it, with why.
std::string RunHelperProgram(const std::string &name, const std::vector<std::string> &args);

}  // namespace tavocli
