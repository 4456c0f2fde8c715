// try: the steps, their lines for people and their JSON, and the small helpers of the try.

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "tools/tavopkg/try.h"

namespace tavocli {
namespace trying {

// Follows symbolic links, so a link to a folder counts as one; a missing path or a failing stat
// gives false.
bool IsDir(const std::string &p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Only puts the current folder in front: "." and ".." parts stay and links are not resolved. If
// getcwd fails, the path comes back relative, as it was given.
std::string Absolute(const std::string &p) {
    if (!p.empty() && p[0] == '/') return p;
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) return p;
    return std::string(cwd) + "/" + p;
}

// Resolves links, and gives an empty string when the path does not exist, so callers must test for
// empty before they build on the result.
std::string RealPath(const std::string &p) {
    char buf[PATH_MAX];
    return realpath(p.c_str(), buf) ? std::string(buf) : std::string();
}

// A file that cannot be opened reads as empty text, with no error of its own.
std::string ReadText(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string Trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

std::string Join(const std::vector<std::string> &items, const char *sep) {
    std::string s;
    // The separator depends on what is already in s, not on the position: "a" and "b" with ", "
    // give "a, b", but an empty first item adds no separator.
    for (const auto &i : items) s += (s.empty() ? "" : sep) + i;
    return s;
}

double Now() {
    struct timespec ts;
    // The monotonic clock keeps a step's duration right when the system time is set meanwhile.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

Json::Value StepJson(const Step &s) {
    Json::Value o;
    o["step"] = s.name;
    o["outcome"] = s.outcome;
    // Rounded to whole milliseconds, so 0.0126 s is stored as 13 and StepFromJson gives back
    // 0.013.
    o["milliseconds"] = static_cast<Json::Int64>(std::llround(s.seconds * 1000));
    o["message"] = s.message;
    if (!s.output.empty()) o["output"] = s.output;
    return o;
}

Step StepFromJson(const Json::Value &o) {
    Step s;
    s.name = o["step"].asString();
    s.outcome = o["outcome"].asString();
    s.seconds = static_cast<double>(o["milliseconds"].asInt64()) / 1000.0;
    s.message = o["message"].asString();
    // StepJson leaves out an empty output; the missing member reads back as an empty string here.
    s.output = o["output"].asString();
    return s;
}

namespace {

void PrintStep(const Step &s) {
    // An outcome other than "ok" or "skipped" shows as FAIL.
    const char *word = s.outcome == "ok" ? "ok" : s.outcome == "skipped" ? "skip" : "FAIL";
    printf("%-15s %-4s %7.2fs  %s\n", s.name.c_str(), word, s.seconds, s.message.c_str());
    if (s.outcome != "failed" || s.output.empty()) return;
    std::istringstream lines(s.output);
    std::string line;
    while (std::getline(lines, line)) printf("    | %s\n", line.c_str());
}

}  // namespace

// In text mode the line is printed at once, so people see the progress; in JSON mode the steps are
// held until json() is asked for.
void Report::add(const Step &s) {
    steps_.push_back(s);
    if (!json_) PrintStep(s);
}

Json::Value Report::json() const {
    Json::Value list(Json::arrayValue);
    for (const Step &s : steps_) list.append(StepJson(s));
    return list;
}

std::string Report::failedStep() const {
    for (const Step &s : steps_)
        if (s.outcome == "failed") return s.name;
    return "";
}

Step Done(const std::string &name, const Timer &t, const std::string &message) {
    // The timer is read here, so it must have been started before the step's work.
    return Step{name, "ok", t.seconds(), message, ""};
}

Step Failed(const std::string &name, const Timer &t, const std::string &message,
            const std::string &output) {
    return Step{name, "failed", t.seconds(), message, output};
}

Step Skipped(const std::string &name, const std::string &message) {
    return Step{name, "skipped", 0, message, ""};
}

}  // namespace trying
}  // namespace tavocli
