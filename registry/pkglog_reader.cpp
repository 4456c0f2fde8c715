// Reads the package log back into entries: the summary entries of operations and
// the script runs with their output, for callers that show a package's history.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "registry/pkglog_bounds.h"
#include "tavopkg/package_log.h"
#include "util/barrier.h"

static const char kLogSource[] = "pkgtool";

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

// What one line of the log may bring in: a log written before entries were bounded may hold a
// line of any length.
const size_t kLineMax = 65536;

// Reads the next line of in into line (without its newline), at most kLineMax bytes of it;
// false at the end.
bool NextLine(FILE *in, std::string &line) {
    line.clear();
    char buf[8192];
    bool any = false;
    while (fgets(buf, sizeof buf, in)) {
        any = true;
        size_t len = strlen(buf);
        const bool end = len > 0 && buf[len - 1] == '\n';
        if (end) --len;
        if (line.size() < kLineMax) line.append(buf, std::min(len, kLineMax - line.size()));
        if (end) return true;
    }
    return any;
}

// Reads the log files in order and hands each finished entry of name on, in the order the
// entries began. Only what is still open (a run whose End has not come) and what waits behind
// it is held.
class Reader {
  public:
    Reader(const std::string &name, const std::function<bool(PackageLogEntry &)> &each)
        : name_(name), each_(each) {}

    bool file(FILE *in) {
        std::string line;
        while (!stop_ && NextLine(in, line)) this->line(line);
        return !stop_;
    }

    void end() {
        finishCurrent();
        for (Open &o : open_) done(o.seq);  // a run whose End is missing ends with the log
        open_.clear();
        flush();
    }

  private:
    struct Open {
        uint64_t seq;  // its place in queue_ (wanted runs), or kUnwanted
        std::string name, command;
    };
    static constexpr uint64_t kUnwanted = UINT64_MAX;

    bool wanted(const PackageLogEntry &e) const { return name_.empty() || e.name == name_; }

    PackageLogEntry *at(uint64_t seq) {
        return seq == kUnwanted || seq < base_ ? nullptr : &queue_[seq - base_].entry;
    }
    void done(uint64_t seq) {
        if (seq != kUnwanted && seq >= base_) queue_[seq - base_].done = true;
    }
    uint64_t push(PackageLogEntry &&e, bool finished) {
        queue_.push_back({std::move(e), finished});
        return base_ + queue_.size() - 1;
    }
    void flush() {
        while (!stop_ && !queue_.empty() && queue_.front().done) {
            PackageLogEntry &e = queue_.front().entry;
            if (e.command.empty()) ParseSummary(e.text, e);
            if (!e.output.empty() && e.output.back() == '\n') e.output.pop_back();
            if (!each_(e)) stop_ = true;
            queue_.pop_front();
            ++base_;
        }
    }
    // A summary entry is whole when the next entry begins.
    void finishCurrent() {
        if (!haveCurrent_) return;
        haveCurrent_ = false;
        ParseSummary(current_.text, current_);
        if (wanted(current_)) push(std::move(current_), true);
        current_ = PackageLogEntry();
        flush();
    }

    void line(const std::string &line) {
        if (StartsEntry(line)) {
            finishCurrent();
            current_ = PackageLogEntry();
            current_.time = line.substr(0, 19);
            current_.text = line.substr(20);
            haveCurrent_ = true;
            lastIsRun_ = false;
            return;
        }
        if (!open_.empty() && lastIsRun_) {
            if (PackageLogEntry *e = at(open_.back().seq)) e->output += line + "\n";
            return;
        }
        if (!haveCurrent_) return;
        current_.text += "\n" + line;
        // A Begin or End entry spans two lines: its command follows on the second.
        PackageLogEntry run;
        if (ParseRun(current_.text, "Begin", run)) {
            run.time = current_.time;
            run.text = current_.text;
            haveCurrent_ = false;
            const bool want = wanted(run);
            Open o{kUnwanted, run.name, run.command};
            if (want) o.seq = push(std::move(run), false);
            open_.push_back(std::move(o));
            lastIsRun_ = true;
        } else if (ParseRun(current_.text, "End", run)) {
            haveCurrent_ = false;
            // The End closes the innermost run of the same command.
            for (auto it = open_.rbegin(); it != open_.rend(); ++it) {
                if (it->command != run.command || it->name != run.name) continue;
                if (PackageLogEntry *b = at(it->seq)) {
                    b->exitStatus = run.exitStatus;
                    b->outcome = run.exitStatus == 0 ? "succeeded" : "failed";
                }
                done(it->seq);
                open_.erase(std::next(it).base());
                break;
            }
            lastIsRun_ = !open_.empty();
            flush();
        }
    }

    struct Queued {
        PackageLogEntry entry;
        bool done;
    };

    std::string name_;
    const std::function<bool(PackageLogEntry &)> &each_;
    std::deque<Queued> queue_;
    uint64_t base_ = 0;
    std::vector<Open> open_;
    PackageLogEntry current_;
    bool haveCurrent_ = false;
    bool lastIsRun_ = false;
    bool stop_ = false;
};
}  // namespace

bool PMSForEachPackageLogEntry(const std::string &name,
                               const std::function<bool(PackageLogEntry &)> &each) try {
    Reader reader(name, each);
    bool any = false;
    for (const std::string &file : PMSGetPackageLogFiles()) {
        // Read as root: a link or fifo in a log's place is neither followed nor waited on.
        const int fd = open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        struct stat st;
        if (fd < 0) continue;
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            close(fd);
            continue;
        }
        FILE *in = fdopen(fd, "r");
        if (!in) {
            close(fd);
            continue;
        }
        any = true;
        const bool goOn = reader.file(in);
        fclose(in);
        if (!goOn) return true;
    }
    reader.end();
    return any;
} catch (...) {
    return PKG_ESCAPED(false);
}

std::vector<std::string> PMSGetPackageLogFiles() try {
    const std::string path = PMSGetPackageLogPath();
    std::vector<std::string> files;
    for (unsigned n = PMSLogLimits().rotations; n > 0; --n) {
        const std::string old = PMSRotatedLogPath(path, n);
        struct stat st;
        if (lstat(old.c_str(), &st) == 0) files.push_back(old);
    }
    files.push_back(path);
    return files;
} catch (...) {
    return PKG_ESCAPED(std::vector<std::string>());
}

bool PMSReadPackageLogEntries(const std::string &name, std::vector<PackageLogEntry> &out) try {
    out.clear();
    return PMSForEachPackageLogEntry(name, [&out](PackageLogEntry &e) {
        out.push_back(std::move(e));
        return true;
    });
} catch (...) {
    return PKG_ESCAPED(false);
}

}  // namespace TAVOPackageTool
