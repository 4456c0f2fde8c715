#pragma once

// The package-folder lint that `tavopkg build` and `tavopkg lint` run: what in a
// source folder would make its package fail to build, install or run, with the
// file and line of each finding.

#include <json/json.h>

#include <string>
#include <vector>

namespace tavocli {

struct LintFinding {
    std::string file;  // relative to the folder: "INFO", "scripts/postinst", ...
    int line = 0;      // 1-based; 0 when the finding is about the file as a whole
    bool error = false;
    std::string message;
};

// Every finding for the source folder dir, in the order of the files checked.
std::vector<LintFinding> LintPackageFolder(const std::string &dir);

// "SHOWN/FILE:LINE: error: MESSAGE" (SHOWN is the folder as the user named it).
std::string LintLine(const LintFinding &f, const std::string &shown);
// {"file", "line", "severity", "message"}
Json::Value LintJson(const LintFinding &f);

// Whether the findings stop a build: any error, or any warning when strict.
bool LintStops(const std::vector<LintFinding> &findings, bool strict);
// Prints the findings to stderr, one LintLine each.
void PrintLint(const std::vector<LintFinding> &findings, const std::string &shown);

// Why name cannot be a package name (the INFO loader's rule), or empty.
std::string PackageNameProblem(const std::string &name);

// The names in dir (without . and ..), sorted; empty when it cannot be read.
std::vector<std::string> SortedEntries(const std::string &dir);

// The nearest of candidates to word by edit distance, or empty when none is close.
std::string NearestWord(const std::string &word, const std::vector<std::string> &candidates);

}  // namespace tavocli
