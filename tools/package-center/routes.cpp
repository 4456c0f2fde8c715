// The routes of the package center: the page, and its API, which joins the logins, the views of
// the packages, the operations and the package files sent by the owner.
//
// It listens on 127.0.0.1 only. Reading needs a session; changing anything needs a session of a
// member of "administrators" and the session's token in X-CSRF-Token. Every refusal is an HTTP
// error status with {"error": {"status", "message"}}.

#include <signal.h>
#include <tavoplatform/keyfile.h>
#include <tavoplatform/process_runner.h>
#include <tavoplatform/user.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <thread>

#include "tavopkg/errcode.h"
#include "tavopkg/info_file.h"
#include "tools/package-center/center.h"
#include "tools/package-center/center_internal.h"

namespace tavocenter {

namespace {

// 65536 bytes. screen compares it with the announced length, before a route reads the body.
const size_t kMaxJsonBody = size_t{64} * 1024;  // every request but an upload
// 1 GiB. It is the server's general payload limit; the smaller one for JSON is kept by screen.
const uint64_t kMaxUploadBody = 1024ull * 1024 * 1024;
const char kHistoryFile[] = "/var/lib/tavopkg-center/operations.json";

// A signal handler may do very little, so this one only sets the flag. The stopper thread in
// Center::run sees it and stops the server.
void OnSignal(int) { g_stop.store(true); }

// Whether a Content-Type header is type, with at most a charset of UTF-8 (JSON) after it.
bool TypeIs(const std::string &header, const std::string &type, bool charsetAllowed) {
    // Lower-cased as a whole, so type must be given in lower case. "Application/JSON;
    // Charset=UTF-8" becomes "application/json" and "charset=utf-8" and matches.
    std::string h;
    for (char c : header) h += static_cast<char>(tolower(static_cast<unsigned char>(c)));
    const size_t semi = h.find(';');
    auto trim = [](std::string s) {
        while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.erase(0, 1);
        while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
        return s;
    };
    if (trim(h.substr(0, semi)) != type) return false;
    if (semi == std::string::npos) return true;
    // Everything after the first semicolon must be the charset alone. A second parameter, or a
    // semicolon with nothing after it, makes the header fail.
    const std::string param = trim(h.substr(semi + 1));
    return charsetAllowed && (param == "charset=utf-8" || param == "charset=\"utf-8\"");
}

// Answers of the API.
void Answer(httplib::Response &res, const Json::Value &v) {
    res.set_content(JsonText(v), "application/json");
}

// The one form of every error of the API. It always leaves a body, and by that the error handler
// in routes tells these refusals from the server's own empty ones.
void Refuse(httplib::Response &res, int status, const std::string &why) {
    Json::Value e;
    e["error"]["status"] = status;
    e["error"]["message"] = why;
    res.status = status;
    Answer(res, e);
}

// A request body: a JSON object, or the one answer for anything else.
bool BodyObject(const httplib::Request &req, httplib::Response &res, Json::Value &body,
                const char *expected) {
    if (ParseJson(req.body, body) && body.isObject()) return true;
    Refuse(res, 400, std::string("bad request: expected ") + expected);
    return false;
}

// Texts of the body, each a string when present; the one answer otherwise.
bool BodyTexts(const Json::Value &body, httplib::Response &res,
               std::initializer_list<std::pair<const char *, std::string *>> fields) {
    // Stops at the first member that is no text, so res holds one answer. On false the caller must
    // return without touching res again.
    for (const auto &f : fields)
        if (!TextMember(body, f.first, *f.second)) {
            Refuse(res, 400, std::string("bad request: \"") + f.first + "\" must be a text");
            return false;
        }
    return true;
}

// The wizard's answers: an object of texts, or null for none.
bool WizardAnswers(const Json::Value &w, httplib::Response &res) {
    // An absent member and an explicit null look the same here; both mean that no answers were
    // given.
    if (w.isNull()) return true;
    if (!w.isObject()) {
        Refuse(res, 400, "bad request: the wizard answers must be an object of texts");
        return false;
    }
    for (const auto &key : w.getMemberNames())
        if (!w[key].isString() || key.empty() || key.size() > 128) {
            Refuse(res, 400, "bad request: wizard answer " + key + " is not a text");
            return false;
        }
    return true;
}

// Read from the file on each call, so a change of the NAS's language shows without a restart of
// the center. "enu" stands in when the key is missing or empty.
std::string NasLanguage() {
    char buf[64] = {0};
    return TLIBCFileGetKeyValue("/etc/tavoinfo.conf", "language", buf, sizeof buf) > 0 ? LangOf(buf)
                                                                                       : "enu";
}

// The state behind all routes, shared by the server's worker threads. Handlers keep what belongs
// to a request in local variables; the members are either guarded by a mutex, looked after by
// their own class, or set before the server listens. Every handler follows one pattern: a check
// that fails has already written the answer to res, and the handler only returns.
class Center {
  public:
    Center(int port, const std::string &tool, const std::string &clockFile)
        : port_(port),
          clock_(clockFile),
          logins_(clock_),
          uploads_(tool),
          ops_(tool, kHistoryFile, libMutex_),
          instance_(RandomToken()),
          started_(WallTime()) {}
    // Blocks until the server stops; returns the exit status of the process, 1 when the port
    // cannot be bound.
    int run();

  private:
    void routes();
    bool hostAllowed(const httplib::Request &req) const;
    // The host name the page was reached by (checked by hostAllowed).
    std::string hostName(const httplib::Request &req) const;
    httplib::Server::HandlerResponse screen(const httplib::Request &req, httplib::Response &res);
    // The session of the request's cookie; false (and res answered) when there is none.
    bool session(const httplib::Request &req, httplib::Response &res, Session &out);
    // A session of an administrator and its token; false (and res answered) otherwise.
    bool mayChange(const httplib::Request &req, httplib::Response &res, Session &out);
    Json::Value sessionJson(const Session &s) const;
    // A session, and the legal package name of the query's "name"; false (answered) otherwise.
    bool namedPackage(const httplib::Request &req, httplib::Response &res, std::string &name);

    void login(const httplib::Request &req, httplib::Response &res);
    void logout(const httplib::Request &req, httplib::Response &res);
    void action(const httplib::Request &req, httplib::Response &res);
    void wizard(const httplib::Request &req, httplib::Response &res);
    void upload(const httplib::Request &req, httplib::Response &res,
                const httplib::ContentReader &reader);
    void answer(const httplib::Request &req, httplib::Response &res);
    void cancel(const httplib::Request &req, httplib::Response &res);
    // With change false it needs only a session and shows the settings; with change true it needs
    // mayChange and stores them.
    void settings(const httplib::Request &req, httplib::Response &res, bool change);
    // Runs the tool with args (and --json) now and answers what it printed.
    void runTool(std::vector<std::string> args, int64_t limit, httplib::Response &res);
    // A private copy of the package file the user names, in dir, and what it holds; false (and
    // res answered, nothing kept) when it cannot be had.
    bool copyOf(const Session &s, const std::string &file, const std::string &lang,
                std::string &dir, Offered &offered, httplib::Response &res);
    // The install of a file kept in dir, named shown; the answer of the action.
    void installKept(const Session &s, const std::string &dir, const std::string &name,
                     const std::string &shown, const Json::Value &wizard, const std::string &lang,
                     httplib::Response &res);
    void queued(uint64_t id, httplib::Response &res);
    // The operations as the answer of a request that changed one.
    void jobs(httplib::Response &res);

    // May be 0 until run binds a free port and stores the real one here; hostAllowed depends on
    // that value.
    int port_;
    // Members are built in the order of declaration, so clock_ must stay above logins_, which is
    // built from it.
    Clock clock_;
    GuardedServer server_;
    // ops_ holds a reference to this mutex, so it must be declared before ops_ to be built earlier
    // and destroyed later. One thread must not lock it twice.
    std::mutex libMutex_;     // the library's queries, one thread at a time
    std::mutex serverMutex_;  // the package server's catalogue, asked by one thread at a time
    // Brings its own locks, so it is used without libMutex_ and a fetch does not hold up the views
    // of installed packages.
    OfferIcons offerIcons_;
    Logins logins_;
    Uploads uploads_;
    Operations ops_;
    std::string instance_;  // tells the page that the center was restarted
    int64_t started_;
};

bool Center::hostAllowed(const httplib::Request &req) const {
    const std::string host = req.get_header_value("Host");
    const std::string port = ":" + std::to_string(port_);
    return host == "127.0.0.1" + port || host == "localhost" + port;
}

std::string Center::hostName(const httplib::Request &req) const {
    const std::string host = req.get_header_value("Host");
    return host.substr(0, host.rfind(':'));
}

// Before any route: the headers of every answer, and the refusals that need no session.
httplib::Server::HandlerResponse Center::screen(const httplib::Request &req,
                                                httplib::Response &res) {
    using R = httplib::Server::HandlerResponse;
    // Set before the first check, so that refusals carry these headers too.
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("X-Frame-Options", "DENY");
    res.set_header("Cache-Control", "no-store");
    // Scripts and styles may come from the center's own address only, which also rules out inline
    // ones. Images may be data: addresses as well.
    res.set_header("Content-Security-Policy",
                   "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'");
    const bool hasBody = req.has_header("Content-Length") || req.has_header("Transfer-Encoding");
    auto refuse = [&](int status, const std::string &why) {
        // On a connection that stays open, the unread bytes would be taken for the start of the
        // next request.
        if (hasBody) CloseAfterAnswer();  // its body is left unread
        Refuse(res, status, why);
        return R::Handled;
    };
    // Comes before the other checks, so a request under a foreign host name learns nothing more
    // than this refusal.
    if (!hostAllowed(req))
        return refuse(403, "refused: this page is served to 127.0.0.1 and localhost only");
    const bool isUpload = req.path == "/api/upload";
    if (req.method != "POST") {
        // A Content-Length of 0 is let through, since it announces no body.
        if (hasBody && req.get_header_value("Content-Length") != "0")
            return refuse(400, "refused: only requests that change something have a body");
        return R::Unhandled;
    }
    // A package file comes as itself; a form of another site can send neither type.
    if (!TypeIs(req.get_header_value("Content-Type"),
                isUpload ? "application/octet-stream" : "application/json", !isUpload))
        return refuse(415, isUpload ? "refused: a package file is sent as application/octet-stream"
                                    : "refused: requests that change something send JSON");
    // The size limit below works on the announced length, and a chunked body announces none.
    if (req.has_header("Transfer-Encoding") || !req.has_header("Content-Length"))
        return refuse(411, "refused: the request must say its length");
    const std::string lengthText = req.get_header_value("Content-Length");
    char *end = nullptr;
    const unsigned long long length = strtoull(lengthText.c_str(), &end, 10);
    // strtoull by itself would accept leading blanks and a sign, even turning "-1" into a huge
    // number; the test of the first character refuses those. "12x" fails because end stops at the
    // x. A number too large becomes the greatest value, which the JSON limit below refuses.
    if (lengthText.empty() || *end != '\0' || !isdigit(static_cast<unsigned char>(lengthText[0])))
        return refuse(400, "refused: the request's length is no number");
    // Exactly 65536 bytes still pass, 65537 do not. The shift by 10 turns the bytes into 64 KiB
    // for the message.
    if (!isUpload && length > kMaxJsonBody)
        return refuse(413, "refused: the request is larger than " +
                               std::to_string(kMaxJsonBody >> 10) + " KiB");
    // The time limit for the body is asked for with JSON requests only; an upload of up to 1 GiB
    // may rightly take long.
    LimitBodyTime(!isUpload);
    return R::Unhandled;
}

// Finds the login by the Cookie header and fills out. It proves who asks and nothing more, so a
// handler that changes something must call mayChange instead.
bool Center::session(const httplib::Request &req, httplib::Response &res, Session &out) {
    if (logins_.find(req.get_header_value("Cookie"), out)) return true;
    Refuse(res, 401, "not logged in: log in with a user name and password of this NAS");
    return false;
}

// The checks go from cheap to costly and each has its own status: 401 without a session, 403 for
// the token, 403 for the group.
bool Center::mayChange(const httplib::Request &req, httplib::Response &res, Session &out) {
    if (!session(req, res, out)) return false;
    // A browser adds the cookie by itself, also to a request started by another site's page. That
    // page cannot read the token, so only the center's own page can send it in this header.
    if (!SameSecret(req.get_header_value("X-CSRF-Token"), out.csrf)) {
        Refuse(res, 403,
               "refused: the request carries no valid token of this session (reload the page)");
        return false;
    }
    // Asked again on every change: a user taken out of the group loses the right at once.
    if (TLIBGroupIsAdminGroupMem(out.user.c_str(), 0) != 1) {
        Refuse(res, 403,
               "refused: only members of the administrators group may change packages; " +
                   out.user + " is not one");
        return false;
    }
    return true;
}

bool Center::namedPackage(const httplib::Request &req, httplib::Response &res, std::string &name) {
    Session s;
    // The session is checked before the name, so a visitor without a login gets 401 whatever the
    // query holds.
    if (!session(req, res, s)) return false;
    name = req.get_param_value("name");
    if (TAVOPackageTool::PMSIsLegalPackageName(name)) return true;
    Refuse(res, 400, "not a package name: " + name);
    return false;
}

// What the page needs after a login or a reload: the token it must send back in X-CSRF-Token, and
// the instance by which it notices a restart.
Json::Value Center::sessionJson(const Session &s) const {
    Json::Value out;
    out["user"] = s.user;
    // Asked of the system again, not taken from the session, so it agrees with what mayChange
    // would decide now.
    out["admin"] = TLIBGroupIsAdminGroupMem(s.user.c_str(), 0) == 1;
    out["csrf"] = s.csrf;
    out["nas_lang"] = NasLanguage();
    out["center"]["instance"] = instance_;
    out["center"]["started"] = static_cast<Json::Int64>(started_);
    return out;
}

// The only POST route that needs neither a session nor a token, since it is where both come from.
// screen has still demanded JSON and a known host. All outcomes but kIn return inside the switch,
// so the cookie is set only after a successful login.
void Center::login(const httplib::Request &req, httplib::Response &res) {
    Json::Value body;
    std::string user, password;
    if (!BodyObject(req, res, body, "{\"user\": ..., \"password\": ...}")) return;
    if (!body["user"].isString() || !body["password"].isString())
        return Refuse(res, 400, "bad request: expected {\"user\": ..., \"password\": ...}");
    user = body["user"].asString();
    password = body["password"].asString();
    Session s;
    int64_t wait = 0;
    switch (logins_.login(user, password, CurrentClient(), s, wait)) {
        case Logins::kIn:
            break;
        case Logins::kBackOff:
            // Tells the waiting time twice: in the header for programs and in the message for the
            // person.
            res.set_header("Retry-After", std::to_string(wait));
            return Refuse(res, 429,
                          "login refused: too many failed logins; try again in " +
                              std::to_string(wait) + " seconds");
        case Logins::kNoRandom:
            return Refuse(res, 500, "login failed: no random numbers for a session");
        case Logins::kWrong:
            // The same pause and words for every failure.
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            return Refuse(res, 401, "login failed: wrong user name or password");
    }
    // The browser gets the session's id in the cookie and the token in the body, so the token does
    // not travel by itself with later requests.
    res.set_header("Set-Cookie", SessionCookie(s.id));
    Answer(res, sessionJson(s));
}

void Center::logout(const httplib::Request &req, httplib::Response &res) {
    Session s;
    if (!session(req, res, s)) return;
    // The token is compared here and not through mayChange, because a user who is no administrator
    // must be able to log out as well.
    if (!SameSecret(req.get_header_value("X-CSRF-Token"), s.csrf))
        return Refuse(res, 403, "refused: the request carries no valid token of this session");
    // Ends the session on the center's side; the expired cookie then only clears the browser's
    // copy.
    logins_.logout(s.id);
    res.set_header("Set-Cookie", ExpiredCookie());
    Json::Value out;
    out["ok"] = true;
    Answer(res, out);
}

// Answers as soon as the operation is in the queue, not when it is done. The page gets the job's
// number and follows it through /api/jobs.
void Center::queued(uint64_t id, httplib::Response &res) {
    Json::Value out;
    out["job"] = static_cast<Json::UInt64>(id);
    out["jobs"] = ops_.jobsJson();
    Answer(res, out);
}

void Center::jobs(httplib::Response &res) {
    Json::Value out;
    out["jobs"] = ops_.jobsJson();
    Answer(res, out);
}

// Stages a copy, then reads the copy and not the user's file, so what was inspected is what gets
// installed even if the original changes meanwhile. On true the folder belongs to the caller, who
// must hand it to a job, keep it in uploads_ or remove it.
bool Center::copyOf(const Session &s, const std::string &file, const std::string &lang,
                    std::string &dir, Offered &offered, httplib::Response &res) {
    std::string why;
    int status;
    if (!uploads_.stage(s.user, file, dir, status, why)) {
        Refuse(res, status, why);
        return false;
    }
    if (uploads_.read(dir + "/package.tpk", lang, offered, status, why)) return true;
    RemovePrivateDir(dir);
    Refuse(res, status, why + ": " + file);
    return false;
}

// Shared by the installs from a file and from an upload. The folder's ownership moves into the
// job, so the caller must not remove dir after this call.
void Center::installKept(const Session &s, const std::string &dir, const std::string &name,
                         const std::string &shown, const Json::Value &wizard,
                         const std::string &lang, httplib::Response &res) {
    auto job = std::make_unique<Job>();
    job->op = "install";
    job->source = "file";
    job->name = name;
    job->user = s.user;
    job->file = dir + "/package.tpk";
    job->uploadDir = dir;  // from here on the operation removes it
    // The name the user knows the file by; job->file is the private copy and would mean nothing on
    // the page.
    job->shown = shown;
    job->wizard = wizard;
    job->lang = lang;
    queued(ops_.enqueue(std::move(job)), res);
}

// Entry point of install, start, stop and uninstall. Installs of a package file branch off early,
// because their name comes from the file's own contents; the rest must pass the checks of
// operation, source and name before a job is made. Nothing is carried out here: each accepted
// request ends as a job in ops_.
void Center::action(const httplib::Request &req, httplib::Response &res) {
    Session s;
    if (!mayChange(req, res, s)) return;
    Json::Value body;
    if (!BodyObject(req, res, body, "a JSON object")) return;
    std::string op, name, source, file, upload, lang;
    // Members that are absent leave their text empty. An empty op or name is refused further down,
    // while an empty source means the package server.
    if (!BodyTexts(body, res,
                   {{"op", &op},
                    {"name", &name},
                    {"source", &source},
                    {"file", &file},
                    {"upload", &upload},
                    {"lang", &lang}}) ||
        !WizardAnswers(body["wizard"], res))
        return;
    lang = LangOf(lang);
    if (op == "install" && source == "file") {
        std::string dir;
        Offered offered;
        // The copy is made within the request, so a file that cannot be read is refused at once
        // and does not become a failed job.
        if (!copyOf(s, file, lang, dir, offered, res)) return;
        return installKept(s, dir, offered.name, file, body["wizard"], lang, res);
    }
    if (op == "install" && source == "upload") {
        Upload u;
        // The user's name is passed along with the id, and the kept folder goes on to the job
        // through u.dir.
        if (!uploads_.take(upload, s.user, u))
            return Refuse(res, 400, "no such uploaded package file (upload it again)");
        return installKept(s, u.dir, u.name, u.shown, body["wizard"], lang, res);
    }
    if (op != "install" && op != "start" && op != "stop" && op != "uninstall")
        return Refuse(res, 400, "unknown operation: " + op);
    // "file" and "upload" have returned above, so for an install only the server, named or
    // implied, is left.
    if (op == "install" && !source.empty() && source != "server")
        return Refuse(res, 400, "unknown source of a package: " + source);
    if (!TAVOPackageTool::PMSIsLegalPackageName(name))
        return Refuse(res, 400, "not a package name: " + name);
    // Checked before queueing so that the user gets the reason at once, with the names of the
    // packages in the way. For two dependants B and C it ends in "B, C depend on it; uninstall
    // them first".
    if (op == "uninstall") {
        Json::Value deps;
        {
            // Held only for the query. The list is copied into deps, so the message is built
            // without the lock.
            std::lock_guard<std::mutex> g(libMutex_);
            deps = Dependants(name)["installed"];
        }
        if (!deps.empty()) {
            std::string names;
            for (const auto &d : deps) names += (names.empty() ? "" : ", ") + d.asString();
            return Refuse(res, 409,
                          "cannot uninstall " + name + ": " + names +
                              (deps.size() == 1 ? " depends" : " depend") + " on it; uninstall " +
                              (deps.size() == 1 ? "it" : "them") + " first");
        }
    }
    auto job = std::make_unique<Job>();
    job->op = op;
    job->name = name;
    job->user = s.user;
    job->lang = lang;
    if (op == "install") job->source = "server";
    queued(ops_.enqueue(std::move(job)), res);
}

// The install wizard's pages of a package file on the NAS: it is copied with the rights of the
// user who names it, and the copy is kept for the install.
void Center::wizard(const httplib::Request &req, httplib::Response &res) {
    // Needs the rights of a change although it only shows pages, because it copies a file and
    // keeps it.
    Session s;
    if (!mayChange(req, res, s)) return;
    Json::Value body;
    std::string file, lang;
    if (!BodyObject(req, res, body, "{\"file\": ..., \"lang\": ...}") ||
        !BodyTexts(body, res, {{"file", &file}, {"lang", &lang}}))
        return;
    std::string dir;
    Offered offered;
    if (!copyOf(s, file, LangOf(lang), dir, offered, res)) return;
    // The id returned here is what the page sends back as "upload" with source "upload", so the
    // install uses this same copy. The folder belongs to uploads_ once there is an id.
    const std::string id = uploads_.keep(s.user, dir, offered.name, file);
    if (id.empty()) {
        // Without an id nobody could ask for the folder again, so it is still this function's to
        // remove.
        RemovePrivateDir(dir);
        return Refuse(res, 500, "no random numbers for the file's id; nothing was kept");
    }
    Json::Value out = offered.answer;
    out["upload"] = id;
    Answer(res, out);
}

// A package file sent by the browser: kept in a private folder for the install that follows.
void Center::upload(const httplib::Request &req, httplib::Response &res,
                    const httplib::ContentReader &reader) {
    // Order of work: check the rights, receive the body into a private folder, read the package,
    // keep it under an id. Each failure after the folder is received removes it before answering.
    Session s;
    if (!mayChange(req, res, s)) {  // before a byte of the body is read
        CloseAfterAnswer();
        return;
    }
    // No error check is needed: screen has already refused a length that is missing or not made of
    // digits.
    const uint64_t length = strtoull(req.get_header_value("Content-Length").c_str(), nullptr, 10);
    std::string dir, why;
    int status;
    if (!ReceiveUpload(reader, length, dir, status, why)) {
        // The transfer may have broken off midway, leaving bytes that must not be read as a new
        // request.
        CloseAfterAnswer();
        return Refuse(res, status, why);
    }
    // The language comes in the query because the body is the package file itself.
    const std::string lang =
        LangOf(req.has_param("lang") ? req.get_param_value("lang") : std::string());
    Offered offered;
    // From here on the body has been read completely, so refusals no longer need to close the
    // connection.
    if (!uploads_.read(dir + "/package.tpk", lang, offered, status, why)) {
        RemovePrivateDir(dir);
        return Refuse(res, status, "upload: " + why + "; nothing was kept");
    }
    const std::string id = uploads_.keep(s.user, dir, offered.name, "an uploaded file");
    if (id.empty()) {
        RemovePrivateDir(dir);
        return Refuse(res, 500, "upload: no random numbers for its id; nothing was kept");
    }
    Json::Value out = offered.answer;
    out["upload"] = id;
    out["size"] = static_cast<Json::UInt64>(length);
    Answer(res, out);
}

// Hands the wizard's answers to a job that is already in ops_. ops_ decides whether the job can
// take them from this user, and supplies the status and reason of a refusal.
void Center::answer(const httplib::Request &req, httplib::Response &res) {
    Session s;
    if (!mayChange(req, res, s)) return;
    Json::Value body;
    if (!BodyObject(req, res, body, "{\"job\": number, \"wizard\": {...}}")) return;
    // Unlike in action, null is no valid set of answers here; a job without questions to answer is
    // not meant to reach this route. isUInt64 refuses negative numbers and fractions such as 1.5.
    if (!body["job"].isUInt64() || !body["wizard"].isObject())
        return Refuse(res, 400, "bad request: expected {\"job\": number, \"wizard\": {...}}");
    if (!WizardAnswers(body["wizard"], res)) return;
    int status;
    std::string why;
    if (!ops_.answer(body["job"].asUInt64(), s.user, body["wizard"], status, why))
        return Refuse(res, status, why);
    jobs(res);
}

void Center::cancel(const httplib::Request &req, httplib::Response &res) {
    Session s;
    if (!mayChange(req, res, s)) return;
    Json::Value body;
    if (!BodyObject(req, res, body, "{\"job\": number}")) return;
    if (!body["job"].isUInt64()) return Refuse(res, 400, "bad request: expected {\"job\": number}");
    int status;
    std::string why;
    // No user name is passed, so the decision does not depend on who queued the job; mayChange has
    // already asked for an administrator.
    if (!ops_.cancel(body["job"].asUInt64(), status, why)) return Refuse(res, status, why);
    jobs(res);
}

// Runs within the request, so the browser waits until the tool ends or limit seconds have passed.
// args[0] must be there, since the messages name the command by it. args is a copy because
// "--json" is added to it.
void Center::runTool(std::vector<std::string> args, int64_t limit, httplib::Response &res) {
    args.push_back("--json");
    TAVOUtils::ProcessRunner tool(uploads_.tool().c_str(), "tavopkg");
    tool.addArguments(args);
    tool.setTimeLimit(limit);
    const int status = tool.run(true, true);
    Json::Value out;
    const std::string &text = tool.getCapturedOutput();
    // Whatever the tool prints before the first brace is skipped, so a line of notice ahead of the
    // JSON does no harm. Output without a JSON object is an error even when the exit status is 0.
    const size_t brace = text.find('{');
    if (brace == std::string::npos || !ParseJson(text.substr(brace), out) || !out.isObject())
        return Refuse(res, 500,
                      "tavopkg " + args[0] + " gave no answer (exit status " +
                          std::to_string(status) +
                          (tool.timedOut() ? ", stopped by its time limit" : "") +
                          "): " + tool.getCapturedOutputErr());
    // When the tool did print an object, its "error" member decides and the exit status does not.
    // The error is brought into the form that Refuse gives, with a message even if the tool left
    // it empty.
    if (out.isMember("error")) {
        res.status = 500;
        out["error"]["status"] = 500;
        if (!out["error"]["message"].isString() || out["error"]["message"].asString().empty())
            out["error"]["message"] = "tavopkg " + args[0] + " failed";
    }
    Answer(res, out);
}

// The update settings, as the tool's settings command shows and stores them.
void Center::settings(const httplib::Request &req, httplib::Response &res, bool change) {
    Session s;
    // Exactly one of the two checks runs, and either has answered when it fails.
    if (!(change ? mayChange(req, res, s) : session(req, res, s))) return;
    std::vector<std::string> args = {"settings"};
    if (change) {
        static const char kExpected[] =
            "{\"desktop\": bool, \"email\": bool, \"auto_update\": \"off\"|\"all\"|\"selected\", "
            "\"packages\": [...]}";
        Json::Value body;
        if (!BodyObject(req, res, body, kExpected)) return;
        if (!body["desktop"].isBool() || !body["email"].isBool() || !body["auto_update"].isString())
            return Refuse(res, 400, std::string("settings: expected ") + kExpected);
        const std::string mode = body["auto_update"].asString();
        // "off" and "all" go to the tool as they are; "selected" is replaced by the names
        // themselves, so ["A", "B"] becomes "A,B".
        std::string autoUpdate = mode;
        if (mode == "selected") {
            autoUpdate.clear();
            const Json::Value &names = body["packages"];
            // An empty choice would give the tool an empty text, so the user is asked to choose
            // "off" instead.
            if (!names.isArray() || names.empty())
                return Refuse(res, 400,
                              "settings: choose the packages to update automatically, or off "
                              "or all");
            for (const auto &n : names) {
                const std::string name = n.isString() ? n.asString() : "";
                // The tool takes the set as one text split at blanks and commas.
                if (!TAVOPackageTool::PMSIsLegalPackageName(name) ||
                    name.find_first_of(" ,") != std::string::npos)
                    return Refuse(res, 400, "settings: not a package name: " + name);
                autoUpdate += (autoUpdate.empty() ? "" : ",") + name;
            }
        } else if (mode != "off" && mode != "all") {
            return Refuse(res, 400, "settings: auto_update is off, all or selected, not " + mode);
        }
        // Each value is an argument of its own, with no shell between, so a name needs no quoting.
        args.insert(args.end(),
                    {"--desktop", body["desktop"].asBool() ? "on" : "off", "--email",
                     body["email"].asBool() ? "on" : "off", "--auto-update", autoUpdate});
    }
    runTool(args, 60, res);
}

// Connects paths to handlers; must be called once, before the server listens. screen runs ahead of
// each route, so the handlers can rely on a checked Host and, for POST, on a content type and a
// length.
void Center::routes() {
    server_.set_pre_routing_handler(
        [this](const httplib::Request &q, httplib::Response &r) { return screen(q, r); });
    for (size_t i = 0; i < kPageFileCount; ++i) {
        // f is captured by value because the loop's variable is gone when a request arrives.
        // index.html is served as "/", the others under their own names. None needs a session, or
        // the login form could not load.
        const PageFile f = kPageFiles[i];
        const std::string path = std::string("/") + (strcmp(f.path, "index.html") ? f.path : "");
        server_.Get(path, [f](const httplib::Request &, httplib::Response &res) {
            res.set_content(f.body, f.type);
        });
    }
    using Q = const httplib::Request &;
    using A = httplib::Response &;
    server_.Post("/api/login", [this](Q q, A r) { login(q, r); });
    server_.Post("/api/logout", [this](Q q, A r) { logout(q, r); });
    server_.Get("/api/session", [this](Q q, A r) {
        Session s;
        if (session(q, r, s)) Answer(r, sessionJson(s));
    });
    server_.Get("/api/packages", [this](Q q, A r) {
        Session s;
        if (!session(q, r, s)) return;
        Json::Value out;
        {
            // The block ends before ops_ is asked for its jobs: ops_ uses this same mutex, and a
            // thread that locked it a second time would be stuck.
            std::lock_guard<std::mutex> g(libMutex_);
            out["packages"] = InstalledPackages(hostName(q));
        }
        out["jobs"] = ops_.jobsJson(TLIBGroupIsAdminGroupMem(s.user.c_str(), 0) == 1);
        // Sent with each list so that the page can notice a changed instance while it polls.
        out["center"]["instance"] = instance_;
        Answer(r, out);
    });
    server_.Get("/api/details", [this](Q q, A r) {
        std::string name;
        if (!namedPackage(q, r, name)) return;
        Json::Value out;
        {
            std::lock_guard<std::mutex> g(libMutex_);
            out = PackageDetails(name);
        }
        // An empty object is PackageDetails' sign that there is no such installed package.
        if (out.empty()) return Refuse(r, 404, name + " is not installed");
        Answer(r, out);
    });
    server_.Get("/api/dependants", [this](Q q, A r) {
        std::string name;
        if (!namedPackage(q, r, name)) return;
        std::lock_guard<std::mutex> g(libMutex_);
        Answer(r, Dependants(name));
    });
    server_.Get("/api/icon", [this](Q q, A r) {
        Session s;
        if (!session(q, r, s)) return;
        // "offer" asks for the icon of a package in the catalogue, "name" for that of an installed
        // one. Only the second goes to the library and needs libMutex_; the first may wait on the
        // network.
        const bool offer = q.has_param("offer");
        const std::string name = q.get_param_value(offer ? "offer" : "name");
        std::string image, type = "image/png";
        if (offer) {
            if (!offerIcons_.get(name, image, type)) return Refuse(r, 404, "no icon of " + name);
        } else {
            std::lock_guard<std::mutex> g(libMutex_);
            if (!Icon(name, image)) return Refuse(r, 404, "no icon of " + name);
        }
        r.set_header("Cache-Control", "private, max-age=86400");  // its address names the version
        r.set_content(image, type);
    });
    server_.Get("/api/catalogue", [this](Q q, A r) {
        Session s;
        if (!session(q, r, s)) return;
        // Only an administrator makes the center ask the server again; the others see the
        // copy the NAS keeps, so that nobody else keeps it waiting on the network.
        const bool refresh = q.has_param("refresh") && s.admin;
        Json::Value maker;
        std::string why;
        {
            // serverMutex_ is released before libMutex_ is taken below. The two are never held
            // together here, so a slow server holds up other catalogue requests but not the
            // installed packages.
            std::lock_guard<std::mutex> g(serverMutex_);
            if (!QueryCatalogue(refresh, LangOf(q.get_param_value("lang")), maker, why))
                return Refuse(r, 502, why);
        }
        // Must come before the answer: the page will ask for the icons named in it, and
        // OfferIcons::get knows only the sources stored here.
        offerIcons_.remember(maker);
        Json::Value out;
        {
            std::lock_guard<std::mutex> g(libMutex_);
            out = CatalogueView(maker);
        }
        Answer(r, out);
    });
    server_.Get("/api/log", [this](Q q, A r) {
        Session s;
        if (!session(q, r, s)) return;
        const std::string name = q.get_param_value("name");
        // No name is a valid request and skips the check.
        if (!name.empty() && !TAVOPackageTool::PMSIsLegalPackageName(name))
            return Refuse(r, 400, "not a package name: " + name);
        Json::Value out;
        std::lock_guard<std::mutex> g(libMutex_);
        out["entries"] = LogEntries(name);
        Answer(r, out);
    });
    server_.Get("/api/jobs", [this](Q q, A r) {
        Session s;
        if (!session(q, r, s)) return;
        Json::Value out;
        out["jobs"] = ops_.jobsJson(TLIBGroupIsAdminGroupMem(s.user.c_str(), 0) == 1);
        Answer(r, out);
    });
    server_.Post("/api/wizard", [this](Q q, A r) { wizard(q, r); });
    server_.Post("/api/action", [this](Q q, A r) { action(q, r); });
    server_.Post("/api/answer", [this](Q q, A r) { answer(q, r); });
    server_.Post("/api/cancel", [this](Q q, A r) { cancel(q, r); });
    server_.Get("/api/settings", [this](Q q, A r) { settings(q, r, false); });
    server_.Post("/api/settings", [this](Q q, A r) { settings(q, r, true); });
    // The limit is 3 * 3600 = 10800 seconds. The answer comes only when the tool has finished.
    server_.Post("/api/upgrade-check", [this](Q q, A r) {
        Session s;
        if (mayChange(q, r, s)) runTool({"chkupgradepkg"}, int64_t{3} * 3600, r);
    });
    // The form with a reader hands over the body piece by piece, so upload can refuse before
    // reading and a large file need not fit in memory.
    server_.Post("/api/upload",
                 [this](Q q, A r, const httplib::ContentReader &reader) { upload(q, r, reader); });
    server_.set_payload_max_length(kMaxUploadBody);
    // The exception's own text stays out of the answer.
    server_.set_exception_handler([](Q, A r, const std::exception_ptr &) {
        Refuse(r, 500, "the package center failed to answer this request");
    });
    // The server calls this for error statuses, those set by Refuse included. Requests below /api/
    // get the JSON form and others a small page. The path comes from the request, so it is escaped
    // before it goes into HTML.
    server_.set_error_handler([](Q q, A r) {
        if (!r.body.empty()) return;  // a refusal of ours already says why
        if (q.path.rfind("/api/", 0) == 0) {
            const int status = r.status;
            return Refuse(r, status, "no such request: " + q.method + " " + q.path);
        }
        r.set_content("<!DOCTYPE html><title>Package Center</title><h1>" +
                          std::to_string(r.status) + "</h1><p>Nothing here: " + HtmlEscape(q.path) +
                          "</p><p><a href=\"/\">Package Center</a></p>",
                      "text/html; charset=utf-8");
    });
}

// The order matters: routes first, then the port, since the Host check needs the real one, then
// the signal handlers and the stopper thread, and listening last.
int Center::run() {
    routes();
    // Port 0: a free one, chosen by the kernel (the Host check needs the real one).
    const bool bound = port_ == 0 ? (port_ = server_.bind_to_any_port("127.0.0.1")) > 0
                                  : server_.bind_to_port("127.0.0.1", port_);
    if (!bound) {
        fprintf(stderr, "tavopkg: center: cannot listen on 127.0.0.1:%d: %s\n", port_,
                strerror(errno));
        return 1;
    }
    struct sigaction sa;
    // Zeroing also leaves the flags and the set of blocked signals empty.
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnSignal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    // Stopping the server is not something a signal handler may do, so this thread looks at the
    // flag every 200 ms and does it. A signal therefore takes effect with at most about that
    // delay.
    std::thread stopper([this] {
        while (!g_stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        server_.stop();
    });
    printf("Package Center: http://127.0.0.1:%d/\n", port_);
    // When stdout is a pipe or a file it is buffered; without the flush a program waiting for the
    // address would not see it while the server runs.
    fflush(stdout);
    server_.listen_after_bind();
    // Listening can also end without a signal. Without this line the stopper would loop on and the
    // join would never return.
    g_stop.store(true);
    stopper.join();
    // Comes after the server has stopped, so no request can queue another job meanwhile.
    ops_.shutdown();
    return 0;
}

}  // namespace

// The Center lives on this stack frame for as long as run blocks, which is what allows its
// handlers and the stopper thread to keep a plain this.
int RunCenter(int port, const std::string &tool, const std::string &clockFile) {
    Center center(port, tool, clockFile);
    return center.run();
}

}  // namespace tavocenter
