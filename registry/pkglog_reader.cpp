// Reads the package log back into entries: the summary entries of operations and
// the script runs with their output, for callers that show a package's history.

#include <cctype>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "tavopkg/package_log.h"

namespace TAVOPackageTool {

namespace {

// An entry begins with "YYYY/MM/DD HH:MM:SS\t"; other lines belong to the entry before.
bool StartsEntry(const std::string &line) {
    if (line.size() < 20 || line[19] != '\t') return false;
    static const char kShape[] = "dddd/dd/dd dd:dd:dd";
    for (size_t i = 0; i < 19; ++i) {
        const bool digit = std::isdigit(static_cast<unsigned char>(line[i])) != 0;
        if (kShape[i] == 'd' ? !digit : line[i] != kShape[i]) return false;
    }
    return true;
}

std::vector<std::string> Words(const std::string &text) {
    std::vector<std::string> words;
    std::string w;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\n') {
            if (!w.empty()) words.push_back(w);
            w.clear();
        } else {
            w += c;
        }
    }
    if (!w.empty()) words.push_back(w);
    return words;
}

std::string Outcome(const std::string &word) {
    if (word == "successfully" || word == "successfully,") return "succeeded";
    if (word == "failed" || word == "failed,") return "failed";
    return "";
}

// "WORD\tNAME VERSION:\n\t\t\tBegin:\tCOMMAND" (End adds "\tret=[N]").
bool ParseRun(const std::string &text, const char *mark, PackageLogEntry &e) {
    const std::string m = std::string(":\n\t\t\t") + mark + ":\t";
    const size_t pos = text.find(m);
    const size_t tab = text.find('\t');
    if (pos == std::string::npos || tab == std::string::npos || tab > pos) return false;
    e.action = text.substr(0, tab);
    const std::vector<std::string> head = Words(text.substr(tab + 1, pos - tab - 1));
    if (!head.empty()) e.name = head[0];
    if (head.size() > 1) e.versions = {head[1]};
    e.command = text.substr(pos + m.size());
    const size_t ret = e.command.rfind("\tret=[");
    if (!strcmp(mark, "End") && ret != std::string::npos) {
        e.exitStatus = atoi(e.command.c_str() + ret + 6);
        e.command.erase(ret);
    }
    return true;
}

// The summary entries of the operations:
//   "install NAME VERSION successfully|failed"
//   "upgrade NAME from OLD to NEW successfully|failed"
//   "WORD NAME: Uninstall NAME VERSION successfully|failed"
//   "WORD NAME: begin to start|stop version VERSION" / "... packages A,B"
//   "WORD NAME: start|stop version VERSION successfully|failed, result N"
void ParseSummary(const std::string &text, PackageLogEntry &e) {
    std::string rest = text;
    static const char kTrigger[] = "(system) trigger ";
    if (rest.compare(0, strlen(kTrigger), kTrigger) == 0) {
        e.action = "(system) trigger";
        rest = rest.substr(strlen(kTrigger));
    } else {
        const size_t sp = rest.find(' ');
        e.action = rest.substr(0, sp);
        rest = sp == std::string::npos ? "" : rest.substr(sp + 1);
    }
    std::vector<std::string> w = Words(rest);
    if (w.empty()) return;
    std::string name = w[0];
    const bool colon = !name.empty() && name.back() == ':';
    if (colon) name.pop_back();
    e.name = name;
    if (!colon) {
        if (w.size() >= 6 && w[1] == "from" && w[3] == "to") {
            e.versions = {w[2], w[4]};
            e.outcome = Outcome(w[5]);
        } else if (w.size() >= 3) {
            e.versions = {w[1]};
            e.outcome = Outcome(w[2]);
        }
        return;
    }
    if (w.size() >= 5 && w[1] == "begin" && w[2] == "to") {
        e.outcome = "begun";
        if (w[4] == "version" && w.size() >= 6) e.versions = {w[5]};
    } else if (w.size() >= 5 && (w[1] == "Uninstall" || w[2] == "version")) {
        e.versions = {w[3]};
        e.outcome = Outcome(w[4]);
    }
}

}  // namespace

bool PMSReadPackageLogEntries(const std::string &name, std::vector<PackageLogEntry> &out) {
    out.clear();
    std::ifstream in(PMSGetPackageLogPath());
    if (!in) return false;
    std::vector<PackageLogEntry> all;
    std::vector<size_t> open;  // runs whose End has not come yet, innermost last
    bool lastIsRun = false;    // continuation lines go to a run's output, else to the text
    std::string line;
    while (std::getline(in, line)) {
        if (!StartsEntry(line)) {
            if (!open.empty() && lastIsRun) {
                all[open.back()].output += line + "\n";
            } else if (!all.empty()) {
                all.back().text += "\n" + line;
                // A Begin or End entry spans two lines: its command follows on the second.
                PackageLogEntry &e = all.back();
                PackageLogEntry run;
                if (ParseRun(e.text, "Begin", run)) {
                    run.time = e.time;
                    run.text = e.text;
                    e = run;
                    open.push_back(all.size() - 1);
                    lastIsRun = true;
                } else if (ParseRun(e.text, "End", run)) {
                    all.pop_back();
                    // The End closes the innermost run of the same command.
                    for (auto it = open.rbegin(); it != open.rend(); ++it) {
                        PackageLogEntry &b = all[*it];
                        if (b.command == run.command && b.name == run.name) {
                            b.exitStatus = run.exitStatus;
                            b.outcome = run.exitStatus == 0 ? "succeeded" : "failed";
                            open.erase(std::next(it).base());
                            break;
                        }
                    }
                    lastIsRun = !open.empty();
                }
            }
            continue;
        }
        PackageLogEntry e;
        e.time = line.substr(0, 19);
        e.text = line.substr(20);
        all.push_back(e);
        lastIsRun = false;
    }
    for (PackageLogEntry &e : all) {
        if (e.command.empty()) ParseSummary(e.text, e);
        if (!e.output.empty() && e.output.back() == '\n') e.output.pop_back();
        if (name.empty() || e.name == name) out.push_back(std::move(e));
    }
    return true;
}

}  // namespace TAVOPackageTool
