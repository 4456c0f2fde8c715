// The operations queue. Each operation runs the tavopkg tool in a worker thread of its package:
// operations on one package run one after another (later ones wait), the library's package lock
// orders those of different packages. A server install runs the center's own step of the tool,
// which downloads the package file once, hands its wizard pages to the page, waits for the
// owner's answers and installs that same file.
//
// The list of operations outlives the center: it is kept in a file of root's alone, written
// whole each time an operation changes its state; what was under way when the center stopped
// is shown as interrupted, with the state its package is in.

#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <sys/stat.h>
#include <tavoplatform/process_runner.h>
#include <tavoplatform/task.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "tavopkg/install_progress.h"
#include "tavopkg/json_util.h"
#include "tavopkg/package_manager.h"
#include "tools/package-center/center_internal.h"

namespace tavocenter {

namespace {

using TAVOPackageTool::PackageInfo;
using TAVOPackageTool::PackageManager;

// At 10800 seconds the limit spans the whole run of the tool, so the time the owner takes over the
// wizard pages counts too.
const int64_t kOperationSeconds = int64_t{3} * 3600;  // a server install may wait long for the lock
// Applied only in enqueue: a longer list read from the history file stays whole until the next
// operation is queued.
const size_t kEndedKept = 50;                         // operations that ended, newest first
const char kStagePrefix[] = "tavopkg-center-stage";

// These three states mark a job that a queue or a worker still points to, so enqueue must not
// erase it. Any other state, such as done, failed, cancelled or interrupted, counts as ended. A
// new state for unfinished work must be added here.
bool Active(const Job &j) {
    return j.state == "waiting" || j.state == "running" || j.state == "asking";
}

// A queued operation that will not run: the center ends before its turn.
void NeverBegun(Job &job) {
    // For a job already in jobs_ the caller holds mutex_. The package's state is not looked up
    // here, because that takes libMutex_.
    job.state = "cancelled";
    job.step = "cancelled";
    job.result["error"]["message"] =
        "the package center stopped before it began; nothing was changed";
    job.ended = WallTime();
}

// Whether pid is a child of this process running exactly argv.
bool IsOurChildRunning(pid_t pid, const std::vector<std::string> &argv) {
    // Both the parent and the whole command line must match before watch sends a signal, so a
    // process that merely has the same arguments, or a pid taken over by another program, is left
    // alone. A child that has not yet exec'd still shows the center's own command line and does
    // not match.
    if (pid <= 0) return false;
    const std::string dir = "/proc/" + std::to_string(pid);
    std::ifstream statIn(dir + "/stat"), cmdIn(dir + "/cmdline");
    const std::string stat((std::istreambuf_iterator<char>(statIn)),
                           std::istreambuf_iterator<char>());
    const std::string cmdline((std::istreambuf_iterator<char>(cmdIn)),
                              std::istreambuf_iterator<char>());
    // "pid (comm) state ppid ...": comm may hold blanks and parentheses.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return false;
    char state = 0;
    int ppid = 0;
    // Parsing starts after the last parenthesis: for "41 (a) b) S 12 ..." it reads state S and
    // parent 12. The state is read only to get past it.
    if (sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2 || ppid != getpid())
        return false;
    std::string want;
    // The kernel ends each argument in cmdline with a NUL, so the wanted text is built alike:
    // "tavopkg", "start", "x" become "tavopkg\0start\0x\0". A zombie's cmdline is empty and so
    // does not match.
    for (const auto &a : argv) want += a + '\0';
    return cmdline == want;
}

// The tool process that runs argv for this center, or 0.
pid_t ToolProcess(const std::vector<std::string> &argv) {
    // Callers must test for a result above 0 before signalling, since kill with pid 0 would reach
    // the center's own process group.
    DIR *d = opendir("/proc");
    if (!d) return 0;
    pid_t found = 0;
    while (struct dirent *e = readdir(d)) {
        char *end = nullptr;
        const long pid = strtol(e->d_name, &end, 10);
        if (pid > 0 && *end == '\0' && IsOurChildRunning(static_cast<pid_t>(pid), argv)) {
            found = static_cast<pid_t>(pid);
            break;
        }
    }
    closedir(d);
    return found;
}

// The text after "Message from the package: " in the tool's error output, up to the
// tool's next line of its own.
std::string PackageMessage(const std::string &err) {
    static const std::string kLead = "Message from the package: ";
    // The last message wins, and the lead counts only at the start of a line: either after a
    // newline, where the +1 below steps over that newline, or at the very start of the output.
    // From "x\nMessage from the package: hi\ntavopkg: done" the result is "hi".
    size_t at = err.rfind("\n" + kLead);
    at = at == std::string::npos ? (err.compare(0, kLead.size(), kLead) == 0 ? 0 : at) : at + 1;
    if (at == std::string::npos) return "";
    std::string text = err.substr(at + kLead.size());
    const size_t own = text.find("\ntavopkg: ");
    if (own != std::string::npos) text.erase(own);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// The tool's own words on what a cancel left ("cancelled; ..."), or "".
std::string CancelWords(const std::string &err) {
    // Takes the last such line and drops its prefix: "tavopkg: cancelled; nothing was changed\n"
    // gives "cancelled; nothing was changed".
    size_t at = err.rfind("tavopkg: cancelled");
    if (at == std::string::npos) return "";
    std::string line = err.substr(at + strlen("tavopkg: "));
    const size_t nl = line.find('\n');
    return nl == std::string::npos ? line : line.substr(0, nl);
}

// The folder of the history file: root's alone, made when missing.
bool PrivateStateDir(const std::string &file) {
    const std::string dir = file.substr(0, file.rfind('/'));
    // Creates one level only, so the parent folder must exist. The lstat below does not follow a
    // symbolic link, so a link in the folder's place is refused, as is a folder of another owner;
    // a mode that is merely too wide is narrowed to 0700.
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0) return false;
    return (st.st_mode & 077) == 0 || chmod(dir.c_str(), 0700) == 0;
}

// Used for both the history file and the page's list, with mutex_ held. The keys must stay in step
// with loadHistory, which reads them back. Wizard pages, answers and folder paths are left out, so
// a saved job can be shown again but not resumed. Empty optional fields are omitted.
Json::Value JobJson(const Job &j) {
    Json::Value one;
    one["id"] = static_cast<Json::UInt64>(j.id);
    one["op"] = j.op;
    one["name"] = j.name;
    one["user"] = j.user;
    one["state"] = j.state;
    one["step"] = j.step;
    one["fraction"] = j.fraction;
    one["queued"] = static_cast<Json::Int64>(j.queued);
    if (j.ended) one["ended"] = static_cast<Json::Int64>(j.ended);
    if (!j.source.empty()) one["source"] = j.source;
    if (!j.shown.empty()) one["file"] = j.shown;
    if (!j.displayname.empty()) one["displayname"] = j.displayname;
    if (!j.version.empty()) one["version"] = j.version;
    if (j.result.isMember("error")) one["error"] = j.result["error"];
    if (j.result.isMember("action")) one["action"] = j.result["action"];
    if (!j.message.empty()) one["message"] = j.message;
    if (!j.after.empty()) one["after"] = j.after;
    return one;
}

}  // namespace

// The mutex is kept by reference and must outlive this object. The caller must not hold it here,
// because loadHistory may call packageState, which locks it.
Operations::Operations(std::string tool, std::string historyFile, std::mutex &libMutex)
    : tool_(std::move(tool)), historyFile_(std::move(historyFile)), libMutex_(libMutex) {
    loadHistory();
}

Operations::~Operations() {
    // The order matters: shutdown empties the queues and flags the jobs that wait for answers,
    // then the joins wait for the tools still running, and only then are the final states saved
    // and the folders removed. mutex_ is not held during the joins, since the workers need it to
    // finish.
    shutdown();
    for (auto &w : workers_)
        if (w.second.joinable()) w.second.join();
    saveHistory();
    // Also catches the folders of jobs that never began, which runJob had no chance to remove.
    for (auto &j : jobs_) {
        RemovePrivateDir(j.second->uploadDir);
        RemovePrivateDir(j.second->stage);
    }
}

void Operations::loadHistory() {
    // Runs in the constructor before any worker exists, so mutex_ is not taken. A missing or
    // unreadable file leaves the list empty, and one malformed entry is skipped without losing the
    // others.
    Json::Value saved;
    if (historyFile_.empty() || !TAVOPackageTool::fromFile(saved, historyFile_) ||
        !saved["jobs"].isArray())
        return;
    for (const auto &v : saved["jobs"]) {
        if (!v.isObject() || !v["id"].isUInt64() || !v["op"].isString() || !v["name"].isString() ||
            !v["state"].isString())
            continue;
        auto job = std::make_unique<Job>();
        job->id = v["id"].asUInt64();
        job->op = v["op"].asString();
        job->name = v["name"].asString();
        job->user = v.get("user", "").isString() ? v.get("user", "").asString() : "";
        job->state = v["state"].asString();
        job->step = v.get("step", "").isString() ? v.get("step", "").asString() : "";
        // A key that is absent reads as null here, fails the type test and falls back to 0.
        job->fraction = v["fraction"].isNumeric() ? v["fraction"].asDouble() : 0;
        job->queued = v["queued"].isInt64() ? v["queued"].asInt64() : 0;
        job->ended = v["ended"].isInt64() ? v["ended"].asInt64() : 0;
        // "file" goes back into shown, the name for display that JobJson wrote; job->file stays
        // empty.
        for (const char *key : {"source", "file", "displayname", "version", "message", "after"}) {
            if (!v[key].isString()) continue;
            const std::string text = v[key].asString();
            if (!strcmp(key, "source")) job->source = text;
            if (!strcmp(key, "file")) job->shown = text;
            if (!strcmp(key, "displayname")) job->displayname = text;
            if (!strcmp(key, "version")) job->version = text;
            if (!strcmp(key, "message")) job->message = text;
            if (!strcmp(key, "after")) job->after = text;
        }
        if (v["error"].isObject()) job->result["error"] = v["error"];
        if (v["action"].isString()) job->result["action"] = v["action"];
        // The saved state decides what can be claimed: a waiting job had changed nothing and
        // becomes cancelled, while a running or asking one may have got partway and becomes
        // interrupted. In both cases the package's present state is added; ended jobs keep what
        // was saved.
        if (job->state == "waiting") {
            NeverBegun(*job);
            job->after = packageState(job->name);
        } else if (Active(*job)) {
            job->state = "interrupted";
            job->step = "interrupted";
            job->result["error"]["message"] =
                "the package center stopped while this operation was under way";
            job->after = packageState(job->name);
            job->ended = WallTime();
        }
        // Keeps new ids above the saved ones: after loading 3, 7 and 5 the next id is at least 8.
        // An id that occurs twice in the file keeps its later entry.
        nextJob_ = std::max(nextJob_, job->id + 1);
        jobs_[job->id] = std::move(job);
    }
}

Json::Value Operations::historyJson() {
    // The caller must hold mutex_. The explicit array type makes an empty list come out as [],
    // which loadHistory accepts as an array.
    Json::Value list(Json::arrayValue);
    for (const auto &j : jobs_) list.append(JobJson(*j.second));
    Json::Value out;
    out["jobs"] = list;
    return out;
}

void Operations::saveHistory() {
    // Must be called without mutex_, which it locks itself; that is why callers close their locked
    // block first.
    if (historyFile_.empty()) return;
    Json::Value snapshot;
    uint64_t seq;
    {
        std::lock_guard<std::mutex> g(mutex_);
        snapshot = historyJson();
        // The number is drawn under the same lock as the snapshot, so a higher one means a newer
        // list. If snapshot 5 is written before 4, the thread with 4 finds 4 <= 5 and leaves the
        // file alone.
        seq = ++saveSeq_;
    }
    // Written outside the queue's lock, and never an older list over a newer one.
    std::lock_guard<std::mutex> g(saveMutex_);
    if (seq <= savedSeq_) return;
    if (!PrivateStateDir(historyFile_) || !TAVOPackageTool::toFile(snapshot, historyFile_, 0600))
        fprintf(stderr, "tavopkg: center: cannot keep the list of operations in %s\n",
                historyFile_.c_str());
    // Advanced even when writing failed: that snapshot is not tried again, and the next change
    // writes the whole list anew.
    savedSeq_ = seq;
}

Json::Value Operations::jobsJson(bool full) {
    std::lock_guard<std::mutex> g(mutex_);
    Json::Value list(Json::arrayValue);
    for (const auto &j : jobs_) {
        Json::Value one = JobJson(*j.second);
        // Has to agree with cancel(), which refuses a running operation other than an install: a
        // running uninstall gives false here and a 409 there.
        one["cancellable"] =
            j.second->state == "waiting" || j.second->state == "asking" ||
            (j.second->state == "running" && j.second->op == "install" && !j.second->cancel);
        if (j.second->state == "asking" && full) {
            one["pages"] = j.second->pages;
            if (!j.second->license.empty()) one["license"] = j.second->license;
        }
        // The short form drops details from this copy only; the job itself keeps them.
        if (!full) {
            one.removeMember("file");
            one.removeMember("message");
            if (one["error"].isObject() && one["error"]["script"].isObject())
                one["error"]["script"].removeMember("last_lines");
        }
        list.append(one);
    }
    return list;
}

uint64_t Operations::enqueue(std::unique_ptr<Job> job) {
    uint64_t id;
    {
        std::lock_guard<std::mutex> g(mutex_);
        // The job must arrive in the state "waiting". In a state that is not active it would count
        // as ended below and could be erased while the queue still points to it. jobs_ owns the
        // job; the queue and the worker hold plain pointers.
        job->id = id = nextJob_++;
        job->queued = WallTime();
        Job *p = job.get();
        jobs_[p->id] = std::move(job);
        size_t ended = 0;
        for (const auto &j : jobs_) ended += Active(*j.second) ? 0 : 1;
        // Goes through the list from its beginning and erases ended jobs until 50 are left: with
        // 52 ended and 2 active, the first two ended ones go and both active ones are stepped
        // over.
        for (auto it = jobs_.begin(); ended > kEndedKept && it != jobs_.end();) {
            if (Active(*it->second)) {
                ++it;
                continue;
            }
            it = jobs_.erase(it);
            --ended;
        }
        queues_[p->name].push_back(p);
        // When the name is in busy_ already, its worker takes the new job from the queue by
        // itself. drain checks for an empty queue and leaves busy_ under one lock, so no job can
        // be queued in between and be left behind.
        if (busy_.insert(p->name).second) {
            // The package's last worker has left its loop (busy_ said so): join it first.
            std::thread &worker = workers_[p->name];
            // Joining with mutex_ held cannot deadlock, because drain does not lock again after
            // leaving busy_. Without the join, assigning over a joinable std::thread would end the
            // program.
            if (worker.joinable()) worker.join();
            worker = std::thread([this, name = p->name] { drain(name); });
        }
    }
    saveHistory();
    return id;
}

void Operations::drain(const std::string &name) {
    for (;;) {
        Job *job;
        {
            std::lock_guard<std::mutex> g(mutex_);
            auto &q = queues_[name];
            // A stop is noticed only between two jobs: the one under way is finished first, and
            // those still queued are marked as never begun.
            if (q.empty() || g_stop.load()) {
                for (Job *left : q) NeverBegun(*left);
                busy_.erase(name);
                queues_.erase(name);
                return;
            }
            job = q.front();
            q.pop_front();
            job->state = "running";
            job->step = job->op == "install" && job->source == "server" ? "download" : job->op;
        }
        // Saved before the tool starts. If the center died during the run with "waiting" still in
        // the file, the next start would report that nothing was changed.
        saveHistory();
        runJob(*job);
        saveHistory();
    }
}

std::vector<std::string> Operations::commandOf(const Job &job, std::string &wizardFile) {
    // Returns the arguments without the program's name, which runJob adds for its own comparison.
    // An uninstall becomes: uninstall NAME --user USER --json.
    std::vector<std::string> args;
    if (job.op == "install" && job.source == "server") {
        // The wizard's answers come later, through the stage folder.
        return {"center", "fetch-install", job.name, "--stage", job.stage,
                "--lang", job.lang,        "--user", job.user,  "--json"};
    }
    args = job.op == "install" ? std::vector<std::string>{"install", job.file}
                               : std::vector<std::string>{job.op, job.name};
    if (job.op == "install" && job.wizard.isObject()) {
        // Lies in the upload folder, so runJob removes the answers along with the uploaded file.
        wizardFile = job.uploadDir + "/answers.json";
        if (TAVOPackageTool::toFile(job.wizard, wizardFile, 0600)) {
            args.push_back("--wizard");
            args.push_back("@" + wizardFile);
        }
    }
    if (job.op == "install") {
        args.push_back("--start");
        args.push_back("--lang");
        args.push_back(job.lang.empty() ? "enu" : job.lang);
    }
    args.push_back("--user");  // the operation is logged as the administrator's
    args.push_back(job.user);
    args.push_back("--json");
    return args;
}

// Follows a running job: cancels it when asked, moves its bar with the download's task record
// and what the package's scripts report, and shows the wizard of a downloaded file.
void Operations::watch(Job &job, const std::vector<std::string> &argv,
                       const std::atomic<bool> &finished) {
    // Runs in a thread of its own beside the tool, about every 150 ms until finished is set. It
    // reads op, source, name and stage without the lock, which holds only as long as nobody
    // changes them during a run; cancel, state, step and fraction are handled under mutex_.
    LMX::TaskMgr tasks("@administrators");
    const std::string id = "@TAVOPKG_DOWNLOAD_" + job.name;
    const bool server = job.op == "install" && job.source == "server";
    // The offer is taken once. Otherwise the file, still in the stage folder after answer() has
    // set the job running, would put it back to asking on the next round.
    bool offerSeen = false;
    while (!finished.load()) {
        bool cancel;
        {
            std::lock_guard<std::mutex> g(mutex_);
            cancel = job.cancel;
        }
        // Again on every round: the process may not have been started yet, and the tool
        // takes a second SIGTERM as it took the first.
        if (cancel) {
            const pid_t pid = ToolProcess(argv);
            if (pid > 0) kill(pid, SIGTERM);
        }
        // Stays at -1 when a round has no news, which is below any progress shown and so leaves
        // the bar alone.
        double fraction = -1;
        std::string step;
        if (server && tasks.hasTask(id)) {
            std::unique_ptr<LMX::Task> task = tasks.getTask(id);
            if (task) {
                const Json::Value p = task->getProperty("progress");
                if (p.isNumeric() && p.asDouble() >= 0 && p.asDouble() <= 1) {
                    // The stages share one bar: the download covers 0.05 to 0.65 (half of it gives
                    // 0.35), the offer sets 0.66, scripts cover 0.7 to 0.95, and finish sets 1.
                    fraction = 0.05 + 0.6 * p.asDouble();
                    step = "download";
                }
            }
        }
        Json::Value offer;
        bool changed = false;
        if (server && !offerSeen && TAVOPackageTool::fromFile(offer, job.stage + "/offer.json") &&
            offer.isObject()) {
            offerSeen = changed = true;
            fraction = 0.66;
            step = "install";
        }
        // A negative value means that nothing is reported. A script at 0.5 gives 0.825, and values
        // above 1 count as 1.
        const double script = TAVOPackageTool::PMSGetProgress(job.name);
        if (script >= 0) {
            fraction = std::max(fraction, 0.7 + 0.25 * std::min(1.0, script));
            step = "install";
        }
        {
            std::lock_guard<std::mutex> g(mutex_);
            if (changed) {
                if (offer["displayname"].isString())
                    job.displayname = offer["displayname"].asString();
                if (offer["version"].isString()) job.version = offer["version"].asString();
                const std::string license =
                    offer["license"].isString() ? offer["license"].asString() : "";
                // An offer with neither pages nor a license leaves the job running, and one that
                // arrives after a cancel no longer asks the owner.
                if (((offer["pages"].isArray() && !offer["pages"].empty()) || !license.empty()) &&
                    !job.cancel) {
                    job.state = "asking";
                    job.pages =
                        offer["pages"].isArray() ? offer["pages"] : Json::Value(Json::arrayValue);
                    job.license = license;
                    step = "wizard";
                }
            }
            // The bar only moves forward: the download record may still say 0.5 after the offer
            // was seen, but its 0.35 does not replace 0.66.
            if (fraction > job.fraction) job.fraction = fraction;
            // While the job is asking, only the wizard step itself gets through, and after a
            // cancel the step "cancelling" stays until finish.
            if (!step.empty() && !job.cancel && (job.state != "asking" || step == "wizard"))
                job.step = step;
        }
        if (changed) saveHistory();
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
}

void Operations::runJob(Job &job) {
    // commandOf and watch both need job.stage, so the folder comes first. On failure no tool is
    // started and finish is not reached, so the job is ended right here.
    if (job.op == "install" && job.source == "server" && !MakePrivateDir(kStagePrefix, job.stage)) {
        std::lock_guard<std::mutex> g(mutex_);
        job.state = "failed";
        job.result["error"]["message"] =
            std::string("cannot make a private folder for the install: ") + strerror(errno);
        job.result["error"]["operation"] = "install " + job.name;
        job.ended = WallTime();
        return;
    }
    std::string wizardFile;
    const std::vector<std::string> args = commandOf(job, wizardFile);
    TAVOUtils::ProcessRunner tool(tool_.c_str(), "tavopkg");
    tool.addArguments(args);
    tool.setTimeLimit(kOperationSeconds);
    // Must equal the command line the tool is started with, name included; otherwise ToolProcess
    // finds no match and a cancel has no effect.
    std::vector<std::string> argv = {"tavopkg"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::atomic<bool> finished{false};
    std::thread watcher([this, &job, &argv, &finished] { watch(job, argv, finished); });
    const int status = tool.run(true, true);
    // The watcher refers to locals of this function and reads the stage folder, so it must be
    // joined before the folders go and before finish, whose final step it could otherwise
    // overwrite.
    finished.store(true);
    watcher.join();
    RemovePrivateDir(job.uploadDir);
    RemovePrivateDir(job.stage);
    // Has to come last: once finish has set an ended state, an enqueue in another thread may erase
    // the job.
    finish(job, status, tool.getCapturedOutput(), tool.getCapturedOutputErr(), tool.timedOut());
}

void Operations::finish(Job &job, int status, const std::string &out, const std::string &err,
                        bool timedOut) {
    // The tool prints one JSON object on its standard output.
    Json::Value result;
    // Anything printed before the first brace is skipped. Output that does not parse to an object
    // is replaced by an error made here, so the code below can rely on an object.
    const size_t brace = out.find('{');
    if (brace == std::string::npos || !ParseJson(out.substr(brace), result) || !result.isObject()) {
        result = Json::Value(Json::objectValue);
        result["error"]["message"] = timedOut ? "the operation did not end in time and was stopped"
                                              : "the operation gave no answer (exit status " +
                                                    std::to_string(status) + "): " + err;
        result["error"]["operation"] = job.op + " " + job.name;
    }
    const std::string message = PackageMessage(err);
    // Exit status 130 alone does not decide: with "ok" in the answer the install went through in
    // spite of the cancel, and the job ends as done.
    const bool cancelled = status == 130 && !result.isMember("ok");
    // Asked for before mutex_ is taken, so that a slow package lookup does not hold up the page's
    // list and the two mutexes are not nested.
    const std::string after = cancelled ? packageState(job.name) : "";
    const std::string words = CancelWords(err);
    // The tool's own words on the cancel take precedence; an error in its JSON is kept only when
    // there are none.
    if (cancelled && (!words.empty() || !result.isMember("error"))) {
        result = Json::Value(Json::objectValue);
        result["error"]["message"] = words.empty() ? "cancelled" : words;
        result["error"]["operation"] = job.op + " " + job.name;
    }
    const std::string action = result["action"].isString() ? result["action"].asString() : "";
    std::lock_guard<std::mutex> g(mutex_);
    job.result = result;
    job.message = message;
    job.after = after;
    job.pages = Json::Value();
    job.license.clear();
    job.ended = WallTime();
    if (cancelled) {
        job.state = "cancelled";
        job.step = "cancelled";
    } else if (status == 0 && !result.isMember("error")) {
        job.state = "done";
        job.fraction = 1;
        // The step names what became of the package: an install whose action is "upgrade" ends as
        // "upgraded", and a start ends as "running" although the job itself is done.
        job.step = job.op == "install"     ? (action == "upgrade"     ? "upgraded"
                                              : action == "reinstall" ? "reinstalled"
                                                                      : "installed")
                   : job.op == "uninstall" ? "uninstalled"
                   : job.op == "start"     ? "running"
                                           : "stopped";
    } else if (status == 130 && result.isMember("ok")) {
        // Asked to stop after the install had begun: it was let finish.
        job.state = "done";
        job.fraction = 1;
        job.step = "installed";
        job.after = "the cancel came after the install had begun; it was let finish";
    } else {
        job.state = "failed";
        // Without a step in the error, the last one set while running remains and shows how far
        // the job got.
        if (result["error"]["step"].isString()) job.step = result["error"]["step"].asString();
    }
}

bool Operations::cancel(uint64_t id, int &status, std::string &why) {
    std::string name;
    {
        // True means the cancel was accepted: a waiting job ends at once, an install only when its
        // tool has exited. status and why are set only when false is returned.
        std::lock_guard<std::mutex> g(mutex_);
        auto it = jobs_.find(id);
        if (it == jobs_.end()) {
            status = 404;
            why = "cancel: no operation " + std::to_string(id);
            return false;
        }
        Job &job = *it->second;
        if (job.state == "waiting") {
            // Taken off the queue under the same lock that drain uses to pick a job, so it cannot
            // be started after being shown as cancelled.
            auto &q = queues_[job.name];
            for (auto qi = q.begin(); qi != q.end(); ++qi)
                if (*qi == &job) {
                    q.erase(qi);
                    break;
                }
            job.state = "cancelled";
            job.step = "cancelled";
            job.result["error"]["message"] = "cancelled before it began; nothing was changed";
            job.ended = WallTime();
            // runJob will not reach this job, so its upload is removed here.
            RemovePrivateDir(job.uploadDir);
            job.uploadDir.clear();
            name = job.name;
        } else if ((job.state == "running" && job.op == "install") || job.state == "asking") {
            // Only a flag: watch sees it on its next round and signals the tool, and finish sets
            // the final state.
            job.cancel = true;
            job.step = "cancelling";
        } else if (job.state == "running") {
            status = 409;
            why = "cancel: " + job.op + " " + job.name +
                  " is under way and is not broken off; it ends by itself";
            return false;
        } else {
            status = 409;
            why = "cancel: " + job.op + " " + job.name + " has ended already (" + job.state + ")";
            return false;
        }
    }
    if (!name.empty()) {
        const std::string after = packageState(name);
        std::lock_guard<std::mutex> g(mutex_);
        // The lock was released for the lookup, and the job, now ended, may have been erased by an
        // enqueue since; hence the search by id.
        if (jobs_.count(id)) jobs_[id]->after = after;
    }
    saveHistory();
    return true;
}

bool Operations::answer(uint64_t id, const std::string &user, const Json::Value &answers,
                        int &status, std::string &why) {
    {
        std::lock_guard<std::mutex> g(mutex_);
        auto it = jobs_.find(id);
        // An unknown id gets the same 409 as a job that is not asking or is being cancelled.
        if (it == jobs_.end() || it->second->state != "asking" || it->second->cancel) {
            status = 409;
            why = "answer: operation " + std::to_string(id) + " does not wait for answers";
            return false;
        }
        Job &job = *it->second;
        if (job.user != user) {
            status = 403;
            why = "answer: the install wizard of " + job.name + " is " + job.user + "'s to answer";
            return false;
        }
        // Read by the tool, which goes on with the install of the file it downloaded.
        if (!TAVOPackageTool::toFile(answers, job.stage + "/answers.json", 0600)) {
            status = 500;
            why = "answer: cannot hand the answers to the install";
            return false;
        }
        // Reached only once the file is written. After a failed write the job is still asking, so
        // the answers can be sent again. The lock is held throughout, so a second answer or a
        // cancel cannot slip in between the check and this change.
        job.state = "running";
        job.step = "install";
        job.pages = Json::Value();
        job.license.clear();
    }
    saveHistory();
    return true;
}

void Operations::shutdown() {
    {
        std::lock_guard<std::mutex> g(mutex_);
        // Running operations are not broken off; only queued and asking jobs are dealt with. A
        // second call, as from the destructor, finds the queues already empty.
        for (auto &q : queues_) {
            for (Job *job : q.second) NeverBegun(*job);
            q.second.clear();
        }
        for (auto &j : jobs_)
            if (j.second->state == "asking") j.second->cancel = true;
    }
    saveHistory();
}

std::string Operations::packageState(const std::string &name) {
    // Must be called without libMutex_ held, and callers here do not hold mutex_ either. The
    // result reads like "foo is not installed", or "foo 1.2 is installed" with the status in
    // parentheses.
    std::lock_guard<std::mutex> g(libMutex_);
    PackageInfo info;
    if (!PackageManager::getInstallPackageInfo(name, info)) return name + " is not installed";
    PackageManager probe;
    return name + " " + info.version + " is installed (" + StatusText(probe.getPkgStatus(name)) +
           ")";
}

}  // namespace tavocenter
