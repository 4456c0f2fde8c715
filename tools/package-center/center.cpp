// The package center's web back end: the page, a login against the NAS's users, and the
// package operations, each run by the tavopkg tool in a worker thread of its own.
//
// It listens on 127.0.0.1 only. Reading needs a session; changing anything needs a session
// of a member of "administrators" and the session's token in X-CSRF-Token. Operations on
// one package run one after another (later ones wait in a queue); the package lock of the
// library serialises operations of different packages.

#include "tools/package-center/center.h"

#include <crypt.h>
#include <dirent.h>
#include <fcntl.h>
#include <httplib.h>
#include <json/json.h>
#include <shadow.h>
#include <signal.h>
#include <sys/random.h>
#include <tavoplatform/process_runner.h>
#include <tavoplatform/task.h>
#include <tavoplatform/user.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "tavopkg/catalogue.h"
#include "tavopkg/curl_tool.h"
#include "tavopkg/errcode.h"
#include "tavopkg/info_file.h"
#include "tavopkg/install_progress.h"
#include "tavopkg/package_log.h"
#include "tavopkg/package_manager.h"
#include "tavopkg/package_server.h"

namespace tavocenter {

// The page's files, embedded at build time (www/).
struct PageFile {
    // Relative name of the file. run() turns it into the route, and "index.html" becomes "/".
    const char *path;
    const char *type;
    // Passed to httplib as a C string, so the text has to end with a NUL and cannot hold one
    // inside.
    const char *body;
};
// The array is declared without a size, so its length travels separately; run() registers one
// route for each of the kPageFileCount entries.
extern const PageFile kPageFiles[];
extern const size_t kPageFileCount;

namespace {

using TAVOPackageTool::PackageInfo;
using TAVOPackageTool::PackageManager;

const char kCookie[] = "tpc_session";
// Counted from the last request, not from the login: a session in steady use lives on, and one
// left alone for more than 28800 seconds is refused by session().
const int64_t kSessionIdleSeconds = int64_t{8} * 3600;
// A login that finds the table full pushes out the session that was used least recently instead of
// being refused.
const size_t kMaxSessions = 64;
const int64_t kOperationSeconds = int64_t{3} * 3600;  // a server install may wait long for the lock
// 1 GiB. It is both the limit upload() checks against Content-Length and the payload limit given
// to the HTTP server in run().
const uint64_t kMaxUpload = 1024ull * 1024 * 1024;    // bytes of one uploaded package file
const size_t kMaxUploads = 8;                         // not yet installed; the oldest go first

// The one stop signal for the threads: the stopper in run() ends the server on it, and drain()
// takes no further job once it is set.
std::atomic<bool> g_stop{false};

// A signal handler may do very little, so it only stores the flag. The stopper thread in run()
// polls it and makes the call to server_.stop() from ordinary thread context.
void OnSignal(int) { g_stop.store(true); }

// Seconds on the steady clock, which a change of the system time does not move. The values serve
// only to compare ages within this process (sessions, uploads) and are no dates.
int64_t Now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// 32 random bytes as hex, from the kernel's generator; empty when it fails.
std::string RandomToken() {
    unsigned char buf[32];
    size_t got = 0;
    // getrandom may be interrupted or deliver less than asked, so the loop goes on from the bytes
    // already there until all 32 are filled.
    while (got < sizeof buf) {
        const ssize_t n = getrandom(buf + got, sizeof buf - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return "";
        }
        got += static_cast<size_t>(n);
    }
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : buf) {
        // One byte gives two digits, high half first: 0xa7 becomes "a7". The 32 bytes make a token
        // of 64 characters.
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

// Looks at the whole text even after a difference, so the time taken does not tell how many
// leading characters were right. Only the length is compared openly. Two empty texts do not match,
// so a token that was not sent cannot equal one that was not set.
bool SameSecret(const std::string &a, const std::string &b) {
    if (a.size() != b.size() || a.empty()) return false;
    unsigned char diff = 0;
    // Each XOR is 0 for equal characters, and OR keeps any bit that was ever set: 'a' against 'c'
    // leaves 2, and no later match can clear it.
    for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// Whether password is the user's, by the hash in /etc/shadow. A locked or empty hash
// never matches.
bool PasswordMatches(const std::string &user, const std::string &password) {
    static std::mutex shadowMutex;  // getspnam is not reentrant
    std::string hash;
    {
        std::lock_guard<std::mutex> g(shadowMutex);
        const struct spwd *sp = getspnam(user.c_str());
        // Copied while the lock is held: getspnam returns a pointer into static storage that the
        // next call overwrites.
        if (sp && sp->sp_pwdp) hash = sp->sp_pwdp;
    }
    if (hash.empty() || hash[0] == '!' || hash[0] == '*') return false;
    // A work area of its own for each call lets several logins hash at the same time outside
    // shadowMutex. crypt_r expects it to be cleared before its first use.
    struct crypt_data data;
    memset(&data, 0, sizeof data);
    // The stored hash doubles as the setting: crypt_r reads the method and salt from its beginning
    // and returns them in front of the new hash. The right password therefore reproduces the
    // stored text in full. A failure shows as null or as a text starting with '*'.
    const char *out = crypt_r(password.c_str(), hash.c_str(), &data);
    return out && out[0] != '*' && SameSecret(out, hash);
}

std::string JsonText(const Json::Value &v) {
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    return Json::writeString(b, v);
}

// Returns false on malformed text; errs is dropped because the callers word their own refusals.
// The value may be of any JSON type, so callers check isObject() before they use keys. Text after
// the first complete value is tolerated by the reader's defaults.
bool ParseJson(const std::string &text, Json::Value &out) {
    Json::CharReaderBuilder b;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    std::string errs;
    return r->parse(text.data(), text.data() + text.size(), &out, &errs);
}

// Works character by character on the input and does not look at its own output again, so an '&'
// is escaped once: "a<b&c" becomes "a&lt;b&amp;c". Both quote signs are covered, so the result
// also fits inside an attribute value.
std::string HtmlEscape(const std::string &s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '&':
                out += "&amp;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Turns the status number from getPkgStatus() into the word shown on the page and used in
// packageState(). A number outside the listed ones, for example 5 or 149, becomes "unknown".
std::string StatusText(int st) {
    if (st == 0) return "running";
    if (st >= 1 && st <= 4) return "stopped";
    if (st == 150) return "broken";
    if (st == 255) return "not installed";
    return "unknown";
}

// Handlers get a copy of this from session(), so they can read it after the mutex is released, and
// changing the copy does not change the stored session. The admin flag is what login found and
// only informs the page; mayChange() asks the group again.
struct Session {
    std::string user;
    bool admin = false;
    // Reaches the page in the body of the login and session answers and has to come back in a
    // header. The cookie alone is therefore not enough to change anything.
    std::string csrf;
    int64_t lastUse = 0;
};

// One queued or finished operation.
struct Job {
    // Numbers start at 1 and rise, so walking jobs_ by key goes from the oldest request to the
    // newest. The fields that describe the request are not written after enqueue(), which lets the
    // worker read them without the mutex; state, step, fraction, cancel and the results are shared
    // and need it.
    uint64_t id = 0;
    std::string op;                 // install, start, stop, uninstall
    std::string name;               // the package
    std::string source;             // install: "server" or "file"
    std::string file;               // install from a file
    std::string uploadDir;          // the private folder of an uploaded file: removed after
    Json::Value wizard;             // install: the wizard's answers (object) or null
    std::string lang;               // install: the language the wizard was shown in
    std::string user;               // who asked
    // drain() moves a job from waiting to running, and runJob() gives it its end state. cancel()
    // can take a waiting job straight to cancelled; for a running one it only sets the flag below.
    std::string state = "waiting";  // waiting, running, done, failed, cancelled
    std::string step;
    // From 0 to 1. The watcher in runJob() stores only larger values, so the bar does not run
    // backwards.
    double fraction = 0;
    bool cancel = false;  // asked for while running: the tool gets SIGTERM
    Json::Value result;   // the tool's answer: {"ok": ...} or {"error": ...}
    std::string message;  // what the package's scripts left for the owner
    std::string after;    // a cancelled job: the state the package is in
};

// Removes a private folder of ours and the files in it.
void RemovePrivateDir(const std::string &dir) {
    // Clears one level only: unlinkat with flags 0 does not remove a subfolder, and rmdir then
    // fails because the folder is not empty. Errors are not reported, so calling this for a folder
    // that is already gone does nothing.
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                unlinkat(dirfd(d), e->d_name, 0);
        closedir(d);
    }
    rmdir(dir.c_str());
}

// An uploaded package file waiting for its install.
struct Upload {
    // Compared with the session's user in action(): an upload can be installed only by the user
    // who sent it.
    std::string user;
    std::string dir;
    std::string name;  // the package in it
    // Taken from Now(); upload() removes the entry with the smallest value when the table is full.
    int64_t time = 0;
};

// Whether pid is a child of this process running exactly argv.
bool IsOurChildRunning(pid_t pid, const std::vector<std::string> &argv) {
    // The result ends up in kill(), where 0 or a negative number would address a group of
    // processes instead of one.
    if (pid <= 0) return false;
    const std::string dir = "/proc/" + std::to_string(pid);
    // If the process ends before or during the reading, the texts come out empty or cut short, and
    // the checks below answer false.
    std::ifstream statIn(dir + "/stat"), cmdIn(dir + "/cmdline");
    const std::string stat((std::istreambuf_iterator<char>(statIn)),
                           std::istreambuf_iterator<char>());
    const std::string cmdline((std::istreambuf_iterator<char>(cmdIn)),
                              std::istreambuf_iterator<char>());
    // "pid (comm) state ppid ...": comm may hold blanks and parentheses.
    const size_t close = stat.rfind(')');
    // The last ')' is the one that closes the name. In "812 (a (b) c) S 640 ..." the text after it
    // is " S 640 ...", which gives state S and parent 640.
    if (close == std::string::npos) return false;
    char state = 0;
    int ppid = 0;
    // Process numbers are reused, so the parent must be this very process before the command line
    // is even looked at.
    if (sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2 || ppid != getpid())
        return false;
    // The kernel ends each argument in cmdline with a NUL, the last one included, so the expected
    // text is built the same way: {"tavopkg", "stop", "x"} becomes "tavopkg\0stop\0x\0". A child
    // that has not yet started the tool still shows the center's own arguments and does not match.
    std::string want;
    for (const auto &a : argv) want += a + '\0';
    return cmdline == want;
}

// The tool process that runs argv for this center, or 0. A server install names its
// process in the download's task record; any other operation is found among the children.
pid_t ToolProcess(const Job &job, const std::vector<std::string> &argv) {
    // The recorded number is only a hint: it is checked like any other, and if it does not hold
    // the search below goes through /proc. Since argv contains the package name or the file's
    // path, tools running for other packages are not picked.
    if (job.op == "install" && job.source == "server") {
        LMX::TaskMgr tasks("@administrators");
        const std::string id = "@TAVOPKG_DOWNLOAD_" + job.name;
        if (tasks.hasTask(id)) {
            std::unique_ptr<LMX::Task> task = tasks.getTask(id);
            const Json::Value data = task ? task->getProperty("data") : Json::Value();
            // A record without a whole number under "pid" gives 0, which IsOurChildRunning() turns
            // down.
            const pid_t pid = data.isObject() && data["pid"].isIntegral()
                                  ? static_cast<pid_t>(data["pid"].asInt())
                                  : 0;
            if (IsOurChildRunning(pid, argv)) return pid;
        }
    }
    DIR *d = opendir("/proc");
    if (!d) return 0;
    pid_t found = 0;
    while (struct dirent *e = readdir(d)) {
        char *end = nullptr;
        // /proc also holds entries that are no processes. "self" converts to 0 and "12abc" leaves
        // end on the 'a'; only a name made of digits to its end, such as "812", goes on to the
        // check.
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
    // Searching backwards for the lead after a newline finds the last message that starts a line,
    // not one quoted in the middle of a line.
    size_t at = err.rfind("\n" + kLead);
    // Either skips the newline found with the lead, or accepts a lead at the very beginning of the
    // output, where no newline precedes it. "Message from the package: hi\ntavopkg: done" takes
    // the second way with at = 0 and yields "hi".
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
    // The last such line counts. From "tavopkg: cancelled; nothing changed\n" the result is
    // "cancelled; nothing changed", without the tool's prefix and the newline.
    size_t at = err.rfind("tavopkg: cancelled");
    if (at == std::string::npos) return "";
    std::string line = err.substr(at + strlen("tavopkg: "));
    const size_t nl = line.find('\n');
    return nl == std::string::npos ? line : line.substr(0, nl);
}

// Several kinds of thread meet in this object: the HTTP server's handlers, one worker for each
// package with queued operations, and one watcher beside each running tool. Handlers check and
// queue, workers run the tool, and the page learns the outcome by asking for jobsJson() again.
class Center {
  public:
    // tool is the path of the program started for operations, settings and the upgrade check.
    Center(int port, std::string tool) : port_(port), tool_(std::move(tool)) {}
    ~Center() {
        // Workers come first, because they still use jobs_ and the mutexes, and destroying a
        // joinable thread would end the process. After run() has set g_stop a worker finishes the
        // job in hand and takes no other, so this may wait for a running tool.
        for (auto &w : workers_)
            if (w.second.joinable()) w.second.join();
        // Uploads that no operation has claimed; with the workers gone nothing else uses these
        // folders.
        for (auto &u : uploads_) RemovePrivateDir(u.second.dir);
        // Covers jobs still waiting when the center stopped. For jobs that ran, runJob() has
        // removed the folder already and the call finds nothing.
        for (auto &j : jobs_)
            if (!j.second->uploadDir.empty()) RemovePrivateDir(j.second->uploadDir);
    }
    // Serves until a stop is asked for. Returns 0 after that, or 1 when the port cannot be bound.
    int run();

  private:
    // --- helpers of the handlers ---
    void refuse(httplib::Response &res, int status, const std::string &why) const;
    bool hostAllowed(const httplib::Request &req) const;
    // The session of the request's cookie; false (and res answered) when there is none.
    bool session(const httplib::Request &req, httplib::Response &res, Session &out);
    // A session of an administrator and its token; false (and res answered) otherwise.
    bool mayChange(const httplib::Request &req, httplib::Response &res, Session &out);
    void answer(httplib::Response &res, const Json::Value &v) const;

    void login(const httplib::Request &req, httplib::Response &res);
    void logout(const httplib::Request &req, httplib::Response &res);
    void packages(httplib::Response &res);
    void catalogue(const httplib::Request &req, httplib::Response &res);
    void packageLog(const httplib::Request &req, httplib::Response &res);
    void action(const httplib::Request &req, httplib::Response &res);
    void wizard(const httplib::Request &req, httplib::Response &res);
    void serverWizard(const httplib::Request &req, httplib::Response &res);
    void upload(const httplib::Request &req, httplib::Response &res,
                const httplib::ContentReader &reader);
    void settings(const httplib::Request &req, httplib::Response &res, bool change);
    void upgradeCheck(const httplib::Request &req, httplib::Response &res);
    // Runs the tool with args (and --json) now and answers what it printed.
    void runTool(std::vector<std::string> args, int64_t limit, httplib::Response &res);
    void cancel(const httplib::Request &req, httplib::Response &res);
    Json::Value jobsJson();
    // "NAME VERSION is installed (STATUS)" or "NAME is not installed".
    std::string packageState(const std::string &name);

    // --- operations ---
    // Queues job behind the others on its package; its number.
    uint64_t enqueue(std::unique_ptr<Job> job);
    void drain(const std::string &name);
    void runJob(Job &job);
    std::vector<std::string> commandOf(const Job &job, std::string &wizardFile);

    // 0 asks for a free port; run() then stores the real one here before it begins to listen,
    // because hostAllowed() compares with it.
    int port_;
    std::string tool_;
    httplib::Server server_;
    std::mutex mutex_;  // sessions_, jobs_, queues_, busy_
    // The key is the random value of the session cookie.
    std::map<std::string, Session> sessions_;
    // Also used under mutex_. An entry owns its folder on disk until action() hands the folder to
    // a job or upload() drops the entry.
    std::map<std::string, Upload> uploads_;  // by their random id
    // Owns the jobs. The pointers keep each Job at a fixed address, so queues and workers can hold
    // plain pointers while the map changes.
    std::map<uint64_t, std::unique_ptr<Job>> jobs_;
    // Only waiting jobs are in here. The pointers stay valid because enqueue() drops none but
    // ended jobs.
    std::map<std::string, std::deque<Job *>> queues_;
    // Names of packages whose drain() loop is still taking jobs. It tells enqueue() whether a new
    // thread is needed.
    std::set<std::string> busy_;
    uint64_t nextJob_ = 1;
    // No method holds this together with mutex_. Library calls can be slow, and keeping the two
    // apart lets job states be read and changed meanwhile. Neither mutex is recursive, so a method
    // that locks one must not be called with that one held.
    std::mutex libMutex_;                         // the library's queries, one thread at a time
    // Changed in enqueue() under mutex_. A finished thread stays here until the next operation on
    // its package or the destructor joins it.
    std::map<std::string, std::thread> workers_;  // one per package that had an operation
};

// Leaves res.status alone, so refuse() and runTool() can set an error status and still answer
// through here.
void Center::answer(httplib::Response &res, const Json::Value &v) const {
    res.set_content(JsonText(v), "application/json");
}

// Gives refusals the same shape as a failure reported by the tool: {"error": {"status": 403,
// "message": ...}}. Being void, it can stand in a handler's return statement.
void Center::refuse(httplib::Response &res, int status, const std::string &why) const {
    Json::Value e;
    e["error"]["status"] = status;
    e["error"]["message"] = why;
    res.status = status;
    answer(res, e);
}

// Only the names this server is reached by on the machine itself: a page of another site
// whose name was pointed at 127.0.0.1 gets nothing.
bool Center::hostAllowed(const httplib::Request &req) const {
    const std::string host = req.get_header_value("Host");
    const std::string port = ":" + std::to_string(port_);
    return host == "127.0.0.1" + port || host == "localhost" + port;
}

// Splits the Cookie header at ';' and strips leading blanks. From "a=1; tpc_session=ab12" the
// pieces are "a=1" and "tpc_session=ab12", so id becomes "ab12". If the name occurs twice, the
// later one counts.
bool Center::session(const httplib::Request &req, httplib::Response &res, Session &out) {
    const std::string cookies = req.get_header_value("Cookie");
    std::string id;
    size_t pos = 0;
    while (pos < cookies.size()) {
        size_t end = cookies.find(';', pos);
        if (end == std::string::npos) end = cookies.size();
        std::string one = cookies.substr(pos, end - pos);
        while (!one.empty() && one[0] == ' ') one.erase(0, 1);
        const std::string prefix = std::string(kCookie) + "=";
        if (one.compare(0, prefix.size(), prefix) == 0) id = one.substr(prefix.size());
        pos = end + 1;
    }
    // Finding, expiring, refreshing and copying happen under one lock, since a login or logout in
    // another thread may erase the entry that it points to.
    std::lock_guard<std::mutex> g(mutex_);
    auto it = id.empty() ? sessions_.end() : sessions_.find(id);
    // Old sessions are not cleared by a timer; an expired one is removed when its cookie is next
    // shown, or pushed out by login(). A pause of exactly kSessionIdleSeconds still passes.
    if (it == sessions_.end() || Now() - it->second.lastUse > kSessionIdleSeconds) {
        if (it != sessions_.end()) sessions_.erase(it);
        refuse(res, 401, "not logged in: log in with a user name and password of this NAS");
        return false;
    }
    // Any request that needs a session counts as use, the page's own polling for jobs included.
    it->second.lastUse = Now();
    out = it->second;
    return true;
}

// Checks in the order session, token, group: no session answers 401, the other two 403. Handlers
// call this before they act on the request, and on false they must return without writing to res,
// which already holds the refusal.
bool Center::mayChange(const httplib::Request &req, httplib::Response &res, Session &out) {
    if (!session(req, res, out)) return false;
    if (!SameSecret(req.get_header_value("X-CSRF-Token"), out.csrf)) {
        refuse(res, 403,
               "refused: the request carries no valid token of this session (reload the page)");
        return false;
    }
    // Asked again on every change: a user taken out of the group loses the right at once.
    if (TLIBGroupIsAdminGroupMem(out.user.c_str(), 0) != 1) {
        refuse(res, 403,
               "refused: only members of the administrators group may change "
               "packages; " +
                   out.user + " is not one");
        return false;
    }
    return true;
}

void Center::login(const httplib::Request &req, httplib::Response &res) {
    Json::Value body;
    // The order matters: body["user"] may be used only once isObject() has held, because JsonCpp
    // does not allow a key lookup on a number or a text.
    if (!ParseJson(req.body, body) || !body.isObject() || !body["user"].isString() ||
        !body["password"].isString())
        return refuse(res, 400, "login: expected {\"user\": ..., \"password\": ...}");
    const std::string user = body["user"].asString();
    const std::string password = body["password"].asString();
    // Evaluated from the left, so an empty or overlong name is turned down without reading the
    // password file or hashing.
    if (user.empty() || user.size() > 64 || !PasswordMatches(user, password)) {
        // A fixed pause makes guessing slow; the same words for an unknown user.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        return refuse(res, 401, "login failed: wrong user name or password");
    }
    Session s;
    s.user = user;
    s.admin = TLIBGroupIsAdminGroupMem(user.c_str(), 0) == 1;
    // Separate from the session id below: the id travels in a cookie that scripts cannot read,
    // while this token is meant to be read by the page and sent back.
    s.csrf = RandomToken();
    s.lastUse = Now();
    const std::string id = RandomToken();
    // Checked before anything is stored, so a failure of the random generator leaves no session
    // with a missing id or token behind.
    if (id.empty() || s.csrf.empty())
        return refuse(res, 500, "login failed: no random numbers for a session");
    {
        std::lock_guard<std::mutex> g(mutex_);
        // With 64 sessions present one is removed before the new one goes in, so the table stays
        // at 64. "Oldest" means the smallest lastUse, not the earliest login.
        if (sessions_.size() >= kMaxSessions) {  // the oldest one goes
            auto oldest = sessions_.begin();
            for (auto it = sessions_.begin(); it != sessions_.end(); ++it)
                if (it->second.lastUse < oldest->second.lastUse) oldest = it;
            sessions_.erase(oldest);
        }
        sessions_[id] = s;
    }
    // HttpOnly hides the cookie from scripts, and SameSite=Strict keeps the browser from sending
    // it with requests that another site starts. No lifetime is given, so the browser treats it as
    // a cookie of its current session.
    res.set_header("Set-Cookie",
                   std::string(kCookie) + "=" + id + "; Path=/; HttpOnly; SameSite=Strict");
    Json::Value out;
    out["user"] = s.user;
    out["admin"] = s.admin;
    out["csrf"] = s.csrf;
    answer(res, out);
}

void Center::logout(const httplib::Request &req, httplib::Response &res) {
    Session s;
    if (!session(req, res, s)) return;
    // The token is required but not the membership in the administrators group: any logged-in user
    // may log out.
    if (!SameSecret(req.get_header_value("X-CSRF-Token"), s.csrf))
        return refuse(res, 403, "refused: the request carries no valid token of this session");
    {
        std::lock_guard<std::mutex> g(mutex_);
        // session() hands out a copy without the id, so the entry is found by its token, which is
        // random for each session. The loop must end after the erase, because the iterator is no
        // longer valid.
        for (auto it = sessions_.begin(); it != sessions_.end(); ++it)
            if (it->second.csrf == s.csrf) {
                sessions_.erase(it);
                break;
            }
    }
    // Max-Age=0 makes the browser drop the cookie. The name and the path have to be those used at
    // login, or it would keep the old one.
    res.set_header("Set-Cookie", std::string(kCookie) +
                                     "=; Path=/; HttpOnly; SameSite=Strict; "
                                     "Max-Age=0");
    Json::Value out;
    out["ok"] = true;
    answer(res, out);
}

void Center::packages(httplib::Response &res) {
    Json::Value list(Json::arrayValue);
    {
        // Held for the whole list, so the library is not queried by another handler between the
        // enumeration and the details. It is released before jobsJson() locks mutex_.
        std::lock_guard<std::mutex> g(libMutex_);
        for (const auto &entry : PackageManager::enumPackageMap()) {
            const std::string &name = entry.first;
            PackageInfo info;
            // The result is not looked at: an enumerated package is listed either way, under its
            // plain name when there is no display name.
            PackageManager::getInstallPackageInfo(name, info);
            PackageManager probe;
            const int st = probe.getPkgStatus(name);
            Json::Value one;
            one["name"] = name;
            one["displayname"] = info.displayname.empty() ? name : info.displayname;
            one["version"] = info.version;
            one["description"] = info.description;
            one["status"] = StatusText(st);
            one["icon"] = info.package_icon;
            // Only a plain link on this NAS: a package's INFO chooses the text.
            if (!info.adminurl.empty() && info.adminurl[0] == '/' &&
                info.adminurl.find("//") == std::string::npos)
                one["adminurl"] = info.adminurl;
            // Left out of the answer unless positive, so the page can tell "no port" by the
            // missing key.
            if (info.adminport > 0) one["adminport"] = info.adminport;
            list.append(one);
        }
    }
    Json::Value out;
    out["packages"] = list;
    // Sent along so that one request gives the page both the packages and the operations on them.
    out["jobs"] = jobsJson();
    answer(res, out);
}

void Center::catalogue(const httplib::Request &req, httplib::Response &res) {
    const std::string lang = req.has_param("lang") ? req.get_param_value("lang") : "enu";
    Json::Value maker;
    Json::Value list(Json::arrayValue);
    {
        std::lock_guard<std::mutex> g(libMutex_);
        // It is the presence of "refresh" that counts, not its value, so "refresh=0" passes true
        // as well.
        if (!TAVOPackageServer::PMSQueryTavoPkgServer(req.has_param("refresh"), lang.c_str(),
                                                      maker)) {
            // Asked while libMutex_ is still held, before another handler can start a query of its
            // own.
            const int code = TAVOPackageServer::getResult();
            const char *text = TAVOPackageTool::PMSGetResultText(code);
            return refuse(res, 502,
                          std::string("the package server could not be asked: ") +
                              (text ? text : "unknown failure"));
        }
        const auto installed = PackageManager::enumPackageMap();
        // Accepts both a bare array and an object with a "packages" array. When that key is
        // missing the value is null and the loop below has no rounds, so the answer is an empty
        // list.
        const Json::Value &entries = maker.isArray() ? maker : maker["packages"];
        for (const auto &e : entries) {
            PackageInfo info;
            // An entry that cannot be mapped or has no name is passed over, and the rest of the
            // catalogue is still shown.
            if (!TAVOPackageTool::PMSMapJsonToPackageInfo(e, info) || info.package.empty())
                continue;
            Json::Value one;
            one["name"] = info.package;
            one["version"] = info.version;
            one["displayname"] = info.displayname.empty() ? info.package : info.displayname;
            one["description"] = info.description;
            one["size"] = static_cast<Json::UInt64>(info.size);
            // Joins the offer with what is installed by package name, so the page can compare the
            // two versions.
            auto it = installed.find(info.package);
            one["installed_version"] = it == installed.end() ? "" : it->second.version;
            list.append(one);
        }
    }
    Json::Value out;
    out["packages"] = list;
    answer(res, out);
}

void Center::runTool(std::vector<std::string> args, int64_t limit, httplib::Response &res) {
    // args is taken by value, so the switch can be added here. Callers must pass at least the
    // command, because args[0] is named in the error messages.
    args.push_back("--json");
    TAVOUtils::ProcessRunner tool(tool_.c_str(), "tavopkg");
    tool.addArguments(args);
    tool.setTimeLimit(limit);
    const int status = tool.run(true, true);
    Json::Value out;
    const std::string &text = tool.getCapturedOutput();
    // Anything the tool prints before its JSON is skipped: in "note\n{\"ok\":true}" parsing starts
    // at the brace. No brace, broken JSON or something other than an object counts as no answer.
    const size_t brace = text.find('{');
    if (brace == std::string::npos || !ParseJson(text.substr(brace), out) || !out.isObject())
        return refuse(res, 500,
                      "tavopkg " + args[0] + " gave no answer (exit status " +
                          std::to_string(status) +
                          (tool.timedOut() ? ", stopped by its time limit" : "") +
                          "): " + tool.getCapturedOutputErr());
    // The tool's own error object is passed on with its fields and becomes an HTTP 500. A missing
    // or empty message is filled in, so the page has something to show.
    if (out.isMember("error")) {
        res.status = 500;
        out["error"]["status"] = 500;
        if (!out["error"]["message"].isString() || out["error"]["message"].asString().empty())
            out["error"]["message"] = "tavopkg " + args[0] + " failed";
    }
    answer(res, out);
}

// The update settings, as the tool's settings command shows and stores them.
void Center::settings(const httplib::Request &req, httplib::Response &res, bool change) {
    Session s;
    // Reading needs only a session, storing needs mayChange(). Both checks answer the request
    // themselves when they fail.
    if (!(change ? mayChange(req, res, s) : session(req, res, s))) return;
    std::vector<std::string> args = {"settings"};
    if (change) {
        Json::Value body;
        if (!ParseJson(req.body, body) || !body.isObject() || !body["desktop"].isBool() ||
            !body["email"].isBool() || !body["auto_update"].isString())
            return refuse(res, 400,
                          "settings: expected {\"desktop\": bool, \"email\": bool, "
                          "\"auto_update\": \"off\"|\"all\"|\"selected\", \"packages\": [...]}");
        const std::string mode = body["auto_update"].asString();
        std::string autoUpdate = mode;
        // The chosen names become one argument: ["a", "b"] gives "a,b". "off" and "all" go to the
        // tool as they are, and any other mode is refused below.
        if (mode == "selected") {
            autoUpdate.clear();
            const Json::Value &names = body["packages"];
            if (!names.isArray() || names.empty())
                return refuse(res, 400,
                              "settings: choose the packages to update automatically, or off "
                              "or all");
            for (const auto &n : names) {
                const std::string name = n.isString() ? n.asString() : "";
                // The tool takes the set as one text split at blanks and commas.
                if (!TAVOPackageTool::PMSIsLegalPackageName(name) ||
                    name.find_first_of(" ,") != std::string::npos)
                    return refuse(res, 400, "settings: not a package name: " + name);
                autoUpdate += (autoUpdate.empty() ? "" : ",") + name;
            }
        } else if (mode != "off" && mode != "all") {
            return refuse(res, 400, "settings: auto_update is off, all or selected, not " + mode);
        }
        // For desktop on, email off and two chosen packages the command is: settings --desktop on
        // --email off --auto-update a,b. Each value is an argument of its own.
        args.insert(args.end(),
                    {"--desktop", body["desktop"].asBool() ? "on" : "off", "--email",
                     body["email"].asBool() ? "on" : "off", "--auto-update", autoUpdate});
    }
    // Serves both cases: without the switches the command shows the settings. The limit of 60 is
    // far below that of an operation, since the browser waits for this answer.
    runTool(args, 60, res);
}

// The periodic upgrade check, run now: it may install the allowed automatic updates.
void Center::upgradeCheck(const httplib::Request &req, httplib::Response &res) {
    Session s;
    if (!mayChange(req, res, s)) return;
    // Runs in the request's own thread and not through enqueue(), so it does not appear among the
    // jobs, and the answer comes only when the tool has ended.
    runTool({"chkupgradepkg"}, kOperationSeconds, res);
}

void Center::packageLog(const httplib::Request &req, httplib::Response &res) {
    const std::string name = req.has_param("name") ? req.get_param_value("name") : "";
    // The name is optional here, but one that is given must be legal before it reaches the
    // library.
    if (!name.empty() && !TAVOPackageTool::PMSIsLegalPackageName(name))
        return refuse(res, 400, "not a package name: " + name);
    std::vector<TAVOPackageTool::PackageLogEntry> entries;
    {
        std::lock_guard<std::mutex> g(libMutex_);
        TAVOPackageTool::PMSReadPackageLogEntries(name, entries);
    }
    Json::Value list(Json::arrayValue);
    // The newest 200 entries are enough for a page.
    const size_t from = entries.size() > 200 ? entries.size() - 200 : 0;
    for (size_t i = from; i < entries.size(); ++i) {
        const auto &e = entries[i];
        // Filtered after the cut to 200, so the page may get fewer entries than that.
        if (!e.command.empty()) continue;  // file commands and script runs: see the failure
        Json::Value one;
        one["time"] = e.time;
        one["user"] = e.user;
        one["action"] = e.action;
        one["name"] = e.name;
        std::string versions;
        // Joins the versions of an entry in order: "1.0" and "1.1" become "1.0 -> 1.1", and a
        // single version stands alone.
        for (const auto &v : e.versions) versions += (versions.empty() ? "" : " -> ") + v;
        one["version"] = versions;
        one["outcome"] = e.outcome;
        one["text"] = e.text;
        list.append(one);
    }
    Json::Value out;
    out["entries"] = list;
    answer(res, out);
}

// The language code a request asks for ("enu", "ger", ...); "enu" for anything else.
std::string LangOf(const std::string &lang) {
    // "ger" passes, while "de" and "GER" fall back to "enu". The code goes into library calls and
    // onto the tool's command line, so nothing but three small letters gets that far.
    if (lang.size() != 3) return "enu";
    for (char c : lang)
        if (c < 'a' || c > 'z') return "enu";
    return lang;
}

// Checks the request, works out which package it concerns, and queues it. The answer carries the
// job's number at once, while the operation runs later in a worker. Until enqueue() takes the job,
// any refusal simply frees it.
void Center::action(const httplib::Request &req, httplib::Response &res) {
    Session s;
    if (!mayChange(req, res, s)) return;
    Json::Value body;
    if (!ParseJson(req.body, body) || !body.isObject())
        return refuse(res, 400, "expected a JSON object");
    auto job = std::make_unique<Job>();
    job->op = body.get("op", "").asString();
    job->name = body.get("name", "").asString();
    job->user = s.user;
    std::string uploadId;
    if (job->op == "install" && body.get("source", "").asString() == "file") {
        job->source = "file";
        job->file = body.get("file", "").asString();
        struct stat st;
        // A relative path would depend on the working directory of the process, so only an
        // absolute one is taken. stat must have succeeded before st_mode is read.
        if (job->file.empty() || job->file[0] != '/' || stat(job->file.c_str(), &st) != 0 ||
            !S_ISREG(st.st_mode))
            return refuse(res, 400, "no such package file on this NAS: " + job->file);
        PackageInfo offered;
        {
            std::lock_guard<std::mutex> g(libMutex_);
            PackageManager probe;
            // Only the package's name is needed from the file at this point; wizard() and upload()
            // read the pages.
            probe.queryPackageFileInfo(job->file, offered, TAVOPackageTool::PKG_NONE);
        }
        if (offered.package.empty())
            return refuse(res, 400, "not a package file (its INFO cannot be read): " + job->file);
        // Replaces whatever name the request gave. Queues are kept by package name, so the name
        // has to be the one the file really holds for the job to line up behind others on that
        // package.
        job->name = offered.package;
    } else if (job->op == "install" && body.get("source", "").asString() == "upload") {
        // The file is known by the id its upload got; the client names no path. It stays
        // with the upload until the operation is queued.
        uploadId = body.get("upload", "").asString();
        std::lock_guard<std::mutex> g(mutex_);
        auto it = uploads_.find(uploadId);
        // An unknown id and an upload of another user get the same answer, so the reply does not
        // reveal that the id exists.
        if (uploadId.empty() || it == uploads_.end() || it->second.user != s.user)
            return refuse(res, 400, "no such uploaded package file (upload it again)");
        job->source = "file";
        job->name = it->second.name;
        // The fixed name under which upload() stored the file.
        job->file = it->second.dir + "/package.tpk";
    } else if (job->op == "install") {
        job->source = "server";
    } else if (job->op != "start" && job->op != "stop" && job->op != "uninstall") {
        return refuse(res, 400, "unknown operation: " + job->op);
    }
    // Applies to each source alike. From here the name serves as a map key, as part of a task id
    // and as an argument of the tool.
    if (!TAVOPackageTool::PMSIsLegalPackageName(job->name))
        return refuse(res, 400, "not a package name: " + job->name);
    if (body.isMember("wizard") && !body["wizard"].isNull()) {
        // Plain texts only; the library decides which keys reach the scripts.
        const Json::Value &w = body["wizard"];
        if (!w.isObject()) return refuse(res, 400, "the wizard answers must be an object");
        for (const auto &key : w.getMemberNames())
            if (!w[key].isString() || key.empty() || key.size() > 128)
                return refuse(res, 400, "wizard answer " + key + ": not a text");
        // Kept only when answers were sent; commandOf() adds the wizard file and the language on
        // the strength of these two fields.
        job->wizard = w;
        job->lang = LangOf(body.get("lang", "").asString());
    }
    if (!uploadId.empty()) {  // from here on the operation removes the file
        std::lock_guard<std::mutex> g(mutex_);
        auto it = uploads_.find(uploadId);
        // Looked up again because the lock was released in between: another request may have
        // claimed the upload, or a newer upload may have pushed it out.
        if (it == uploads_.end())
            return refuse(res, 400, "no such uploaded package file (upload it again)");
        // The folder changes owner here. Taking it and erasing the entry under one lock means that
        // only one job can get it.
        job->uploadDir = it->second.dir;
        uploads_.erase(it);
    }
    Json::Value out;
    // The job is moved away and must not be touched afterwards. The list is built after the
    // queuing, so it already contains the new operation.
    out["job"] = static_cast<Json::UInt64>(enqueue(std::move(job)));
    out["jobs"] = jobsJson();
    answer(res, out);
}

// The install wizard's pages of a package file on the NAS, in the owner's language.
void Center::wizard(const httplib::Request &req, httplib::Response &res) {
    const std::string file = req.has_param("file") ? req.get_param_value("file") : "";
    struct stat st;
    if (file.empty() || file[0] != '/' || stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return refuse(res, 400, "no such package file on this NAS: " + file);
    const std::string lang = LangOf(req.has_param("lang") ? req.get_param_value("lang") : "");
    PackageInfo offered;
    {
        std::lock_guard<std::mutex> g(libMutex_);
        PackageManager probe;
        // Asks with PKG_INSTALL and the language, because the wizard pages are read from the
        // result.
        probe.queryPackageFileInfo(file, offered, TAVOPackageTool::PKG_INSTALL, lang.c_str());
    }
    if (offered.package.empty())
        return refuse(res, 400, "not a package file (its INFO cannot be read): " + file);
    Json::Value out;
    out["name"] = offered.package;
    out["displayname"] = offered.displayname.empty() ? offered.package : offered.displayname;
    out["version"] = offered.version;
    // Sends an empty array when there are no pages, so the page can walk the value without a check
    // of its own.
    out["pages"] = offered.wizardUI.isArray() ? offered.wizardUI : Json::Value(Json::arrayValue);
    answer(res, out);
}

// Gives a line such as "photos 1.2 is installed (running)". It locks libMutex_ itself, so a caller
// must not hold that one; cancel() and runJob() also call it outside mutex_, as the query may take
// a while.
std::string Center::packageState(const std::string &name) {
    std::lock_guard<std::mutex> g(libMutex_);
    PackageInfo info;
    if (!PackageManager::getInstallPackageInfo(name, info)) return name + " is not installed";
    PackageManager probe;
    return name + " " + info.version + " is installed (" + StatusText(probe.getPkgStatus(name)) +
           ")";
}

// A waiting operation leaves its queue; a running install is asked to stop (the tool
// breaks off what can be broken off and lets the rest finish). Other running operations
// are short and are not broken off.
void Center::cancel(const httplib::Request &req, httplib::Response &res) {
    Session s;
    if (!mayChange(req, res, s)) return;
    Json::Value body;
    if (!ParseJson(req.body, body) || !body.isObject() || !body["job"].isUInt64())
        return refuse(res, 400, "cancel: expected {\"job\": number}");
    const uint64_t id = body["job"].asUInt64();
    std::string name;
    {
        // The state is tested and changed under one lock. Otherwise drain() could start the job
        // between the test and its removal from the queue.
        std::lock_guard<std::mutex> g(mutex_);
        auto it = jobs_.find(id);
        if (it == jobs_.end())
            return refuse(res, 404, "cancel: no operation " + std::to_string(id));
        Job &job = *it->second;
        if (job.state == "waiting") {
            // Once the pointer is out of the queue no worker will see the job; the Job itself
            // stays in jobs_ so the page can show how it ended.
            auto &q = queues_[job.name];
            for (auto qi = q.begin(); qi != q.end(); ++qi)
                if (*qi == &job) {
                    q.erase(qi);
                    break;
                }
            job.state = "cancelled";
            job.step = "cancelled";
            job.result["error"]["message"] = "cancelled before it began; nothing was changed";
            // runJob() will not run for this job, so the uploaded file has to be removed here.
            if (!job.uploadDir.empty()) RemovePrivateDir(job.uploadDir);
            name = job.name;
        } else if (job.state == "running" && job.op == "install") {
            // Only a request: the watcher in runJob() reads the flag on its next round and sends
            // the signal. The job stays "running" until the tool has ended.
            job.cancel = true;
            job.step = "cancelling";
        } else if (job.state == "running") {
            return refuse(res, 409,
                          "cancel: " + job.op + " " + job.name +
                              " is under way and is not broken off; it ends by itself");
        } else {
            return refuse(
                res, 409,
                "cancel: " + job.op + " " + job.name + " has ended already (" + job.state + ")");
        }
    }
    // The name is set only when a waiting job was cancelled. The state is asked for after the lock
    // is released, so the library query does not hold up job updates.
    if (!name.empty()) {
        const std::string after = packageState(name);
        std::lock_guard<std::mutex> g(mutex_);
        // While the lock was released an enqueue() may have dropped this ended job; a plain index
        // would then create an empty entry.
        if (jobs_.count(id)) jobs_[id]->after = after;
    }
    Json::Value out;
    out["jobs"] = jobsJson();
    answer(res, out);
}

// The install wizard's pages of a package on the package server: its file is fetched into a
// private folder, read, and removed (the catalogue does not carry the pages).
void Center::serverWizard(const httplib::Request &req, httplib::Response &res) {
    Session s;
    // Nothing is installed here, but the request makes the NAS download a file, so it needs the
    // same right as a change.
    if (!mayChange(req, res, s)) return;
    Json::Value body;
    if (!ParseJson(req.body, body) || !body.isObject() || !body["name"].isString())
        return refuse(res, 400, "expected {\"name\": ...}");
    const std::string name = body["name"].asString();
    if (!TAVOPackageTool::PMSIsLegalPackageName(name))
        return refuse(res, 400, "not a package name: " + name);
    const std::string lang = LangOf(body.get("lang", "").asString());
    PackageInfo offer;
    {
        std::lock_guard<std::mutex> g(libMutex_);
        Json::Value maker;
        if (TAVOPackageServer::PMSQueryTavoPkgServer(false, lang.c_str(), maker)) {
            const Json::Value &entries = maker.isArray() ? maker : maker["packages"];
            for (const auto &e : entries)
                if (e.get("package", "").asString() == name) {
                    // Filled from the first entry with this name. If none matches, offer keeps an
                    // empty name and the test below answers 404.
                    TAVOPackageTool::PMSMapJsonToPackageInfo(e, offer);
                    break;
                }
        }
    }
    if (offer.package != name || offer.link.empty())
        return refuse(res, 404, "the package server offers no " + name);
    // A writable array is needed, because mkdtemp puts the real name in place of the X characters.
    char tmpl[] = "/tmp/tavopkg-center-probe.XXXXXX";
    if (!mkdtemp(tmpl))  // 0700: nobody else reads or swaps the file
        return refuse(
            res, 500,
            std::string("cannot make a private folder for the package file: ") + strerror(errno));
    const std::string dir = tmpl;
    const std::string file = dir + "/package.tpk";
    // Not under the library mutex: the page keeps being answered during the transfer.
    int timeout = 600;
    const bool fetched = TAVOPackageTool::PMSDownloadFile(offer.link.c_str(), file.c_str(), nullptr,
                                                          nullptr, &timeout);
    PackageInfo offered;
    if (fetched) {
        std::lock_guard<std::mutex> g(libMutex_);
        PackageManager probe;
        probe.queryPackageFileInfo(file, offered, TAVOPackageTool::PKG_INSTALL, lang.c_str());
    }
    // Stands before the answers below, so one call covers the failed transfer, the wrong package
    // and the success alike. What was read from the file is already in offered.
    RemovePrivateDir(dir);  // with anything a failed transfer left (its lock file)
    if (!fetched)
        return refuse(res, 502,
                      "the package file of " + name +
                          " could not be fetched from the package server; nothing "
                          "was installed");
    // The name inside the file must be the requested one, so the pages of a different package are
    // not shown under it.
    if (offered.package != name)
        return refuse(res, 502,
                      "the package server's file for " + name +
                          " is not that package; nothing was installed");
    Json::Value out;
    out["name"] = name;
    out["displayname"] = offered.displayname.empty() ? name : offered.displayname;
    out["version"] = offered.version;
    out["pages"] = offered.wizardUI.isArray() ? offered.wizardUI : Json::Value(Json::arrayValue);
    answer(res, out);
}

// A package file sent by the browser: written into a private folder under a name of ours,
// read for its name and wizard pages, kept for the install that follows (which removes it).
void Center::upload(const httplib::Request &req, httplib::Response &res,
                    const httplib::ContentReader &reader) {
    Session s;
    if (!mayChange(req, res, s)) return;  // before a byte of the body is read
    const std::string lengthText = req.get_header_value("Content-Length");
    char *end = nullptr;
    // end stops at the first character that is not part of the number: "12x" leaves it on the 'x'
    // and is refused below, as is a request without the header.
    const unsigned long long length = strtoull(lengthText.c_str(), &end, 10);
    if (lengthText.empty() || *end != '\0')
        return refuse(res, 411, "upload: the request must say its length");
    // Exactly kMaxUpload bytes are still accepted. The check comes before the folder is made, so
    // there is nothing to clear away.
    if (length > kMaxUpload)
        return refuse(res, 413,
                      "upload: the package file is larger than the limit of " +
                          std::to_string(kMaxUpload >> 20) + " MiB; nothing was kept");
    char tmpl[] = "/tmp/tavopkg-center-upload.XXXXXX";
    if (!mkdtemp(tmpl))  // 0700
        return refuse(res, 500,
                      std::string("upload: cannot make a private folder: ") + strerror(errno));
    const std::string dir = tmpl;
    const std::string file = dir + "/package.tpk";
    // O_EXCL insists on creating the file and O_NOFOLLOW refuses a link in its place. O_CLOEXEC
    // keeps the descriptor out of tools that other threads start during the transfer.
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        // Turned into text first, because removing the folder may change errno.
        const std::string why = strerror(errno);
        RemovePrivateDir(dir);
        return refuse(res, 500, "upload: cannot write the package file: " + why);
    }
    uint64_t got = 0;
    bool written = true;
    // The reader hands over the body in pieces as it arrives, so the file is not held in memory as
    // a whole. Returning false ends the transfer; written then tells a problem on this side from a
    // broken connection.
    const bool read = reader([&](const char *data, size_t len) {
        got += len;
        if (got > length) return written = false;  // more than it said
        // write may take less than it was given: if 5000 of 8192 bytes go out, the next round
        // starts at 5000. An interrupted call is simply repeated.
        for (size_t done = 0; done < len;) {
            const ssize_t n = write(fd, data + done, len - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return written = false;
            done += static_cast<size_t>(n);
        }
        return true;
    });
    // Done after a failed transfer too, so the descriptor does not leak. Its result counts because
    // some file systems report a write error only on closing.
    const bool closed = close(fd) == 0;
    // A body that stops early can pass the other tests, so the count must also equal the announced
    // length.
    if (!read || !written || !closed || got != length) {
        RemovePrivateDir(dir);
        return refuse(res, 400,
                      "upload: the package file did not arrive whole (" + std::to_string(got) +
                          " of " + std::to_string(length) + " bytes" +
                          (written ? "" : ", or it could not be written") + "); nothing was kept");
    }
    const std::string lang = LangOf(req.has_param("lang") ? req.get_param_value("lang") : "");
    PackageInfo offered;
    {
        std::lock_guard<std::mutex> g(libMutex_);
        PackageManager probe;
        probe.queryPackageFileInfo(file, offered, TAVOPackageTool::PKG_INSTALL, lang.c_str());
    }
    if (!TAVOPackageTool::PMSIsLegalPackageName(offered.package)) {
        RemovePrivateDir(dir);
        return refuse(res, 400,
                      "upload: not a package file (its INFO cannot be read); nothing was kept");
    }
    // The browser gets this id and not the path; action() finds the folder by it.
    const std::string id = RandomToken();
    if (id.empty()) {
        // The folder is not in uploads_ yet, so up to that point each refusal has to remove it
        // itself.
        RemovePrivateDir(dir);
        return refuse(res, 500, "upload: no random numbers for its id; nothing was kept");
    }
    {
        std::lock_guard<std::mutex> g(mutex_);
        // Makes room before adding, so at most 8 uploads are kept. The oldest one goes whoever
        // sent it, and its user is then told by action() to upload again.
        while (uploads_.size() >= kMaxUploads) {
            auto oldest = uploads_.begin();
            for (auto it = uploads_.begin(); it != uploads_.end(); ++it)
                if (it->second.time < oldest->second.time) oldest = it;
            RemovePrivateDir(oldest->second.dir);
            uploads_.erase(oldest);
        }
        Upload u;
        u.user = s.user;
        u.dir = dir;
        u.name = offered.package;
        u.time = Now();
        uploads_[id] = u;
    }
    Json::Value out;
    out["upload"] = id;
    out["name"] = offered.package;
    out["displayname"] = offered.displayname.empty() ? offered.package : offered.displayname;
    out["version"] = offered.version;
    out["size"] = static_cast<Json::UInt64>(got);
    out["pages"] = offered.wizardUI.isArray() ? offered.wizardUI : Json::Value(Json::arrayValue);
    answer(res, out);
}

// Locks mutex_ itself, so a caller must have released it. The list comes in the order of the job
// numbers, and fields without content are left out.
Json::Value Center::jobsJson() {
    std::lock_guard<std::mutex> g(mutex_);
    Json::Value list(Json::arrayValue);
    for (const auto &j : jobs_) {
        Json::Value one;
        one["id"] = static_cast<Json::UInt64>(j.second->id);
        one["op"] = j.second->op;
        one["name"] = j.second->name;
        one["user"] = j.second->user;
        one["state"] = j.second->state;
        one["step"] = j.second->step;
        one["fraction"] = j.second->fraction;
        if (j.second->result.isMember("error")) one["error"] = j.second->result["error"];
        if (!j.second->message.empty()) one["message"] = j.second->message;
        if (!j.second->after.empty()) one["after"] = j.second->after;
        // Follows the rules of cancel(): a waiting job or a running install. After a cancel was
        // asked for it turns false, so the page does not offer it twice.
        one["cancellable"] =
            j.second->state == "waiting" ||
            (j.second->state == "running" && j.second->op == "install" && !j.second->cancel);
        list.append(one);
    }
    return list;
}

uint64_t Center::enqueue(std::unique_ptr<Job> job) {
    // One lock covers the number, the storing, the queue and the look at busy_. It pairs with
    // drain(), which decides under the same lock whether to end.
    std::lock_guard<std::mutex> g(mutex_);
    job->id = nextJob_++;
    Job *p = job.get();
    jobs_[p->id] = std::move(job);
    // The finished ones beyond the newest 50 go.
    while (jobs_.size() > 50) {
        // Picks the ended job with the lowest number. If 51 jobs are all waiting or running the
        // loop gives up and the map grows past 50, since workers and queues still point to them.
        // The new job is waiting and therefore stays.
        auto it = jobs_.begin();
        while (it != jobs_.end() &&
               (it->second->state == "waiting" || it->second->state == "running"))
            ++it;
        if (it == jobs_.end()) break;
        jobs_.erase(it);
    }
    queues_[p->name].push_back(p);
    // insert() reports true only if the name was absent, that is, no worker is taking jobs for
    // this package. Otherwise the running loop will come to the new job by itself.
    if (busy_.insert(p->name).second) {
        // The package's last worker has left its loop (busy_ said so): join it first.
        std::thread &worker = workers_[p->name];
        // This cannot block on mutex_: the old worker gave up its name under that lock and does
        // nothing afterwards but return. Assigning to a thread that is still joinable would end
        // the process.
        if (worker.joinable()) worker.join();
        worker = std::thread([this, name = p->name] { drain(name); });
    }
    // Read while the lock is still held; afterwards another request could drop the job once it has
    // ended.
    return p->id;
}

// Runs the queued operations on one package, oldest first, until none is left.
void Center::drain(const std::string &name) {
    for (;;) {
        Job *job;
        {
            std::lock_guard<std::mutex> g(mutex_);
            auto &q = queues_[name];
            // Finding the queue empty and leaving busy_ must happen under one lock. Otherwise
            // enqueue() could add a job in between, see the package as busy and start no worker
            // for it. On a stop the remaining jobs are left waiting.
            if (q.empty() || g_stop.load()) {
                busy_.erase(name);
                // Ends the life of q, which refers to this entry.
                queues_.erase(name);
                return;
            }
            job = q.front();
            // Taken out and marked in the same locked step, so cancel() sees a job either waiting
            // in its queue or running.
            q.pop_front();
            job->state = "running";
            job->step = job->op == "install" && job->source == "server" ? "download" : job->op;
        }
        // Runs without the lock, as it may take hours. The pointer stays good because enqueue()
        // does not drop running jobs.
        runJob(*job);
    }
}

// Builds the tool's arguments without a shell. A server install of x with answers becomes: server
// install x --wizard @FILE --lang enu --user NAME --json. runJob() also uses the list to recognise
// the process, so it must be exactly what is run. wizardFile receives the temporary file, which
// the caller deletes.
std::vector<std::string> Center::commandOf(const Job &job, std::string &wizardFile) {
    std::vector<std::string> args;
    if (job.op == "install" && job.source == "server") {
        args = {"server", "install", job.name};
    } else if (job.op == "install") {
        args = {"install", job.file};
    } else {
        args = {job.op, job.name};
    }
    if (job.op == "install" && job.wizard.isObject()) {
        char tmpl[] = "/tmp/tavopkg-center-wizard.XXXXXX";
        const int fd = mkstemp(tmpl);  // private (0600) and never an existing file
        if (fd >= 0) {
            const std::string text = JsonText(job.wizard);
            const bool written =
                write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
            close(fd);
            // Set whether or not the text was written in full, so runJob() deletes the file in
            // both cases.
            wizardFile = tmpl;
            if (written) {
                args.push_back("--wizard");
                args.push_back("@" + wizardFile);
            }
        }
    }
    if (job.op == "install" && job.source == "file") args.push_back("--start");
    if (job.op == "install" && !job.lang.empty()) {
        args.push_back("--lang");
        args.push_back(job.lang);
    }
    args.push_back("--user");  // the operation is logged as the administrator's
    args.push_back(job.user);
    args.push_back("--json");
    return args;
}

// Runs one operation to its end in the package's worker thread. While this thread waits for the
// tool, a second one reports progress and passes on a cancel; then the tool's output and exit
// status are turned into the job's end state.
void Center::runJob(Job &job) {
    std::string wizardFile;
    const std::vector<std::string> args = commandOf(job, wizardFile);
    TAVOUtils::ProcessRunner tool(tool_.c_str(), "tavopkg");
    tool.addArguments(args);
    tool.setTimeLimit(kOperationSeconds);
    // The name given to ProcessRunner comes first, as it does in the process's command line, which
    // ToolProcess() compares with this.
    std::vector<std::string> argv = {"tavopkg"};
    argv.insert(argv.end(), args.begin(), args.end());

    // The bar follows the download's task record and what the package's scripts report.
    std::atomic<bool> finished{false};
    // Captures locals by reference, which holds only because join() below comes before any of them
    // goes away.
    std::thread watcher([this, &job, &finished, &argv] {
        LMX::TaskMgr tasks("@administrators");
        const std::string id = "@TAVOPKG_DOWNLOAD_" + job.name;
        while (!finished.load()) {
            bool cancel;
            {
                // Locked just long enough to copy the flag; searching /proc and sending the signal
                // need no lock.
                std::lock_guard<std::mutex> g(mutex_);
                cancel = job.cancel;
            }
            // Again on every round: the process may not have been started yet, and the
            // tool takes a second SIGTERM as it took the first.
            if (cancel) {
                const pid_t pid = ToolProcess(job, argv);
                if (pid > 0) kill(pid, SIGTERM);
            }
            // -1 means that nothing was learned in this round; it is below any stored fraction and
            // so changes nothing.
            double fraction = -1;
            std::string step;
            if (job.op == "install" && job.source == "server" && tasks.hasTask(id)) {
                std::unique_ptr<LMX::Task> task = tasks.getTask(id);
                if (task) {
                    const Json::Value p = task->getProperty("progress");
                    const Json::Value data = task->getProperty("data");
                    if (p.isNumeric() && p.asDouble() >= 0) {
                        // The download fills the bar from 0.05 to 0.65: a progress of 0.5 gives
                        // 0.35, and values above 1 are cut to 1.
                        fraction = 0.05 + 0.6 * std::min(1.0, p.asDouble());
                        step = "download";
                    }
                    if (data.isObject() && data.get("installing", false).asBool()) {
                        // Once the record says that the install has begun, this takes the place of
                        // the download's share.
                        fraction = 0.7;
                        step = "install";
                    }
                }
            }
            const double script = TAVOPackageTool::PMSGetProgress(job.name);
            if (script >= 0) {
                // The scripts fill the part from 0.7 to 0.95: a report of 0.4 gives 0.8. The last
                // step to 1 is left to the successful end.
                fraction = std::max(fraction, 0.7 + 0.25 * std::min(1.0, script));
                step = "install";
            }
            {
                std::lock_guard<std::mutex> g(mutex_);
                if (fraction > job.fraction) job.fraction = fraction;
                // After a cancel was asked for the step stays "cancelling" and is not overwritten
                // by progress.
                if (!step.empty() && !job.cancel) job.step = step;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
        }
    });
    const int status = tool.run(true, true);
    // The watcher must be gone before the end state is written, or a late round could overwrite
    // the final step. Joining can take until its current pause is over.
    finished.store(true);
    watcher.join();
    if (!wizardFile.empty()) unlink(wizardFile.c_str());
    // Removed whether the install worked or not, so another try needs a new upload.
    if (!job.uploadDir.empty()) RemovePrivateDir(job.uploadDir);

    // The tool prints one JSON object on its standard output.
    Json::Value result;
    const std::string &out = tool.getCapturedOutput();
    const size_t brace = out.find('{');
    if (brace == std::string::npos || !ParseJson(out.substr(brace), result) || !result.isObject()) {
        // Replaces an unusable answer by an error object, so the code below can rely on result
        // being an object. A tool stopped by the time limit gets its own wording.
        result = Json::Value(Json::objectValue);
        result["error"]["message"] =
            tool.timedOut() ? "the operation did not end in time and was stopped"
                            : "the operation gave no answer (exit status " +
                                  std::to_string(status) + "): " + tool.getCapturedOutputErr();
        result["error"]["operation"] = job.op + " " + job.name;
    }
    const std::string message = PackageMessage(tool.getCapturedOutputErr());
    // The same exit status with an "ok" in the answer is not a cancelled job; it is handled
    // further down as one that was let finish.
    const bool cancelled = status == 130 && !result.isMember("ok");
    // Asked before mutex_ is taken, since the query locks libMutex_ and may take time.
    const std::string after = cancelled ? packageState(job.name) : "";
    const std::string words = CancelWords(tool.getCapturedOutputErr());
    // The tool's own words on the cancel replace its answer. Without such words an error it gave
    // is kept, and only if there is none either does the message become plain "cancelled".
    if (cancelled && (!words.empty() || !result.isMember("error"))) {
        result = Json::Value(Json::objectValue);
        result["error"]["message"] = words.empty() ? "cancelled" : words;
        result["error"]["operation"] = job.op + " " + job.name;
    }
    // The outcome is stored under one lock, so the page cannot see a job as done while its result
    // or message is still missing.
    std::lock_guard<std::mutex> g(mutex_);
    job.result = result;
    job.message = message;
    job.after = after;
    if (cancelled) {
        job.state = "cancelled";
        job.step = "cancelled";
    } else if (status == 0 && !result.isMember("error")) {
        // Needs both an exit status of 0 and an answer without an error; one without the other
        // falls through to the cases below.
        job.state = "done";
        job.fraction = 1;
        // Names the condition the package is now in, not the operation: start ends as "running"
        // and stop as "stopped".
        job.step = job.op == "install"     ? "installed"
                   : job.op == "uninstall" ? "uninstalled"
                   : job.op == "start"     ? "running"
                                           : "stopped";
    } else if (status == 130 && result.isMember("ok")) {
        // Asked to stop after the install had begun: it was let finish.
        job.state = "done";
        job.fraction = 1;
        // cancel() breaks off no running operation but an install, so no other word is needed
        // here.
        job.step = "installed";
        job.after = "the cancel came after the install had begun; it was let finish";
    } else {
        job.state = "failed";
        // Shows where it failed if the tool names the step; otherwise the last step seen by the
        // watcher stays.
        if (result["error"].isMember("step")) job.step = result["error"]["step"].asString();
    }
}

// The order counts: handlers are registered first, then the port is bound, then the signals and
// the stopper are set up, and only then does the server listen. The method returns after the
// server has stopped and the stopper has been joined.
int Center::run() {
    // Runs ahead of the routes, the page's files included. Handled ends the request with the
    // refusal already written, and Unhandled lets it go on to its handler.
    server_.set_pre_routing_handler([this](const httplib::Request &req, httplib::Response &res) {
        // Set before the checks, so refusals carry these headers as well. no-store matters because
        // some answers contain the session's token.
        res.set_header("X-Content-Type-Options", "nosniff");
        res.set_header("X-Frame-Options", "DENY");
        res.set_header("Cache-Control", "no-store");
        // With 'self' as the default the browser runs no inline scripts, so the page's code has to
        // come from files of its own. Images may also be data: addresses.
        res.set_header("Content-Security-Policy",
                       "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'");
        if (!hostAllowed(req)) {
            refuse(res, 403, "refused: this page is served to 127.0.0.1 and localhost only");
            return httplib::Server::HandlerResponse::Handled;
        }
        // A package file comes as itself; a form of another site cannot send that type.
        const char *type =
            req.path == "/api/upload" ? "application/octet-stream" : "application/json";
        // Tests for the type at the beginning of the header, so "application/json; charset=utf-8"
        // passes. Only POST is checked, which is why anything that changes something is registered
        // as POST.
        if (req.method == "POST" && req.get_header_value("Content-Type").rfind(type, 0) != 0) {
            refuse(res, 415, "refused: requests that change something send JSON");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    for (size_t i = 0; i < kPageFileCount; ++i) {
        const PageFile f = kPageFiles[i];
        // strcmp is 0 for the main page, which is therefore served at "/"; "app.js" is served at
        // "/app.js".
        const std::string path = std::string("/") + (strcmp(f.path, "index.html") ? f.path : "");
        // No session is asked for, because the page has to load before anyone can log in. f is
        // captured by value, as the loop variable is gone when the handler runs.
        server_.Get(path, [f](const httplib::Request &, httplib::Response &res) {
            res.set_content(f.body, f.type);
        });
    }
    server_.Post("/api/login",
                 [this](const httplib::Request &q, httplib::Response &r) { login(q, r); });
    server_.Post("/api/logout",
                 [this](const httplib::Request &q, httplib::Response &r) { logout(q, r); });
    // Gives a reloaded page its user and token back: the browser keeps only the cookie, which
    // scripts cannot read.
    server_.Get("/api/session", [this](const httplib::Request &q, httplib::Response &r) {
        Session s;
        if (!session(q, r, s)) return;
        Json::Value out;
        out["user"] = s.user;
        out["admin"] = s.admin;
        out["csrf"] = s.csrf;
        answer(r, out);
    });
    server_.Get("/api/packages", [this](const httplib::Request &q, httplib::Response &r) {
        Session s;
        // Nothing is left to do on false, since session() has answered the request already.
        if (session(q, r, s)) packages(r);
    });
    server_.Get("/api/catalogue", [this](const httplib::Request &q, httplib::Response &r) {
        Session s;
        if (session(q, r, s)) catalogue(q, r);
    });
    server_.Get("/api/log", [this](const httplib::Request &q, httplib::Response &r) {
        Session s;
        if (session(q, r, s)) packageLog(q, r);
    });
    // Lighter than /api/packages for repeated asking: it needs no library call and so does not
    // wait for libMutex_.
    server_.Get("/api/jobs", [this](const httplib::Request &q, httplib::Response &r) {
        Session s;
        if (!session(q, r, s)) return;
        Json::Value out;
        out["jobs"] = jobsJson();
        answer(r, out);
    });
    server_.Get("/api/wizard", [this](const httplib::Request &q, httplib::Response &r) {
        Session s;
        if (session(q, r, s)) wizard(q, r);
    });
    server_.Post("/api/action",
                 [this](const httplib::Request &q, httplib::Response &r) { action(q, r); });
    server_.Post("/api/server-wizard",
                 [this](const httplib::Request &q, httplib::Response &r) { serverWizard(q, r); });
    server_.Get("/api/settings",
                [this](const httplib::Request &q, httplib::Response &r) { settings(q, r, false); });
    server_.Post("/api/settings",
                 [this](const httplib::Request &q, httplib::Response &r) { settings(q, r, true); });
    server_.Post("/api/upgrade-check",
                 [this](const httplib::Request &q, httplib::Response &r) { upgradeCheck(q, r); });
    // The form with a ContentReader leaves the body unread until upload() asks for it, so the
    // checks there come before the transfer.
    server_.Post("/api/upload",
                 [this](const httplib::Request &q, httplib::Response &r,
                        const httplib::ContentReader &reader) { upload(q, r, reader); });
    // One limit for the whole server; it has to be at least as large as the one upload() applies
    // itself.
    server_.set_payload_max_length(kMaxUpload);
    server_.Post("/api/cancel",
                 [this](const httplib::Request &q, httplib::Response &r) { cancel(q, r); });
    // httplib calls this for answers with an error status, for example an unknown path. The path
    // comes from the request and goes into HTML, so it is escaped.
    server_.set_error_handler([](const httplib::Request &req, httplib::Response &res) {
        if (!res.body.empty()) return;  // a refusal of ours already says why
        res.set_content("<!DOCTYPE html><title>Package Center</title><h1>" +
                            std::to_string(res.status) + "</h1><p>Nothing here: " +
                            HtmlEscape(req.path) + "</p><p><a href=\"/\">Package Center</a></p>",
                        "text/html; charset=utf-8");
    });

    // Port 0: a free one, chosen by the kernel (the Host check needs the real one).
    const bool bound = port_ == 0 ? (port_ = server_.bind_to_any_port("127.0.0.1")) > 0
                                  : server_.bind_to_port("127.0.0.1", port_);
    // Binding is separate from listening so that a port in use is reported here, before an address
    // is printed or a thread started.
    if (!bound) {
        fprintf(stderr, "tavopkg: center: cannot listen on 127.0.0.1:%d: %s\n", port_,
                strerror(errno));
        return 1;
    }
    struct sigaction sa;
    // Clears the flags and the signal mask too. Without SA_RESTART a signal may interrupt a system
    // call with EINTR, which the read and write loops above allow for.
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnSignal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    // Turns the flag into a call of stop(), at most about 200 ms after the signal.
    std::thread stopper([this] {
        while (!g_stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        server_.stop();
    });
    // Printed after binding, so with port 0 it shows the port really in use. The flush brings it
    // out at once even when the output goes to a pipe or a file.
    printf("Package Center: http://127.0.0.1:%d/\n", port_);
    fflush(stdout);
    server_.listen_after_bind();
    // Needed when the server stops listening on its own: the stopper would otherwise wait for the
    // flag for ever and the join would hang. It also tells the workers to take no more jobs.
    g_stop.store(true);
    stopper.join();
    return 0;
}

}  // namespace

// The Center lives in this call, so its destructor runs before the return: an operation still
// under way is waited for and the private folders are removed. The result serves as an exit
// status.
int RunCenter(int port, const std::string &tool) {
    Center center(port, tool);
    return center.run();
}

}  // namespace tavocenter
