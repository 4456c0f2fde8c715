#pragma once

// The parts of the package center, each in a file of its own: the connections it serves
// (connections.cpp), logins and sessions (sessions.cpp), the operations queue
// (operations.cpp), package files sent or named by the owner (uploads.cpp), the views of the
// packages (packages.cpp) and the routes that join them (routes.cpp).

#include <httplib.h>
#include <json/json.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tavocenter {

// The page's files, embedded at build time (www/).
struct PageFile {
    const char *path;
    const char *type;
    const char *body;
};
extern const PageFile kPageFiles[];
extern const size_t kPageFileCount;

// Set by SIGTERM and SIGINT: the center ends.
extern std::atomic<bool> g_stop;

// --- small helpers (support.cpp) ---

std::string JsonText(const Json::Value &v);
// Strict JSON (no comments, no duplicate keys, nothing after the value); false for anything
// else, never an exception.
bool ParseJson(const std::string &text, Json::Value &out);
// obj[key] as a text: true with out set when it is a string, or absent (out = def); false
// when it is there with another type.
bool TextMember(const Json::Value &obj, const char *key, std::string &out,
                const std::string &def = "");
std::string HtmlEscape(const std::string &s);
// 32 random bytes as hex, from the kernel's generator; empty when it fails.
std::string RandomToken();
// Equal texts, compared in time that does not depend on where they differ.
bool SameSecret(const std::string &a, const std::string &b);
// The language code a request asks for ("enu", "ger", ...); "enu" for anything else.
std::string LangOf(const std::string &lang);
// A new private folder (0700) /tmp/PREFIX.XXXXXX; false with errno set.
bool MakePrivateDir(const char *prefix, std::string &dir);
// Removes a private folder of ours and the files in it.
void RemovePrivateDir(const std::string &dir);
// Seconds since the epoch, for what people read.
int64_t WallTime();
// "running", "stopped", ... for a package status number.
std::string StatusText(int status);

// The center's clock for idle sessions and login back-off: monotonic seconds, or, for tests,
// the number in a file of root's that only root may write.
class Clock {
  public:
    explicit Clock(std::string file = "") : file_(std::move(file)) {}
    int64_t now() const;
    // Whether file may serve as the clock; why not otherwise.
    static bool Usable(const std::string &file, std::string &why);

  private:
    std::string file_;
    mutable std::mutex mutex_;
    mutable int64_t last_ = 0;
};

// --- connections (connections.cpp) ---

// Who is at the other end of a connection: every client is on this machine, so it is told
// apart by the user that owns its socket.
struct Client {
    bool known = false;
    uid_t uid = 0;
    bool operator<(const Client &o) const {
        return known != o.known ? known < o.known : uid < o.uid;
    }
};

// The client of the request this thread serves.
Client CurrentClient();
// The request's body must arrive within seconds of now (JSON), or only with no pause longer
// than the read limit (an upload).
void LimitBodyTime(bool whole);
// The connection ends after this request's answer (its body was not read).
void CloseAfterAnswer();

// An HTTP server whose connections have time limits for their request heads and bodies, and
// a limit on how many one client holds at once.
class GuardedServer : public httplib::Server {
  public:
    GuardedServer();

  private:
    bool process_and_close_socket(socket_t sock) override;
    std::mutex mutex_;
    std::map<Client, int> open_;  // connections being served, by client
};

// --- sessions (sessions.cpp) ---

struct Session {
    std::string id;
    std::string user;
    bool admin = false;
    std::string csrf;
    int64_t lastUse = 0;
    uint64_t serial = 0;  // the order of use, within a second too: the least recent is smallest
};

// Logins against the NAS's users and the sessions they open.
class Logins {
  public:
    explicit Logins(const Clock &clock);
    enum Outcome { kIn, kWrong, kBackOff, kNoRandom };
    // Checks user and password; kIn fills s. kBackOff: retry after wait seconds.
    Outcome login(const std::string &user, const std::string &password, Client client, Session &s,
                  int64_t &wait);
    // The live session of the request's cookie; false when there is none.
    bool find(const std::string &cookieHeader, Session &out);
    void logout(const std::string &id);

  private:
    struct Attempts {
        int failures = 0;   // in a row; a login under way counts as one
        int64_t until = 0;  // no login before this time
        int64_t last = 0;
    };
    bool lockedOut(const std::string &user, Client client, int64_t now, int64_t &wait);
    void recordFailure(Attempts &a, int freeTries, int64_t now);
    bool checkPassword(const std::string &user, const std::string &password);

    const Clock &clock_;
    std::mutex mutex_;
    std::map<std::string, Session> sessions_;          // by id
    std::map<std::string, Attempts> byUser_;           // by the name typed, known or not
    std::map<Client, Attempts> byClient_;              // by the client that typed it
    std::set<std::pair<Client, std::string>> proven_;  // who logged in from where
    std::string dummySetting_;  // crypt setting for names without a usable hash
    uint64_t serial_ = 0;
};

// The Set-Cookie values of a new session and of one that ended.
std::string SessionCookie(const std::string &id);
std::string ExpiredCookie();

// --- package files sent or named by the owner (uploads.cpp) ---

// What a package file holds, as the center's reader answered it.
struct Offered {
    std::string name;
    std::string displayname;
    std::string version;
    Json::Value pages{Json::arrayValue};
    Json::Value answer;  // the reader's whole answer
};

// A package file waiting for its install, in a private folder of the center.
struct Upload {
    std::string user;
    std::string dir;
    std::string name;
    std::string shown;  // the path the owner named, or the uploaded file's name
    int64_t time = 0;
};

class Uploads {
  public:
    explicit Uploads(std::string tool) : tool_(std::move(tool)) {}
    ~Uploads();
    // Reads a package file of ours (its INFO and wizard pages) in a process of its own, with
    // no lock of the center held; false with status and why.
    bool read(const std::string &file, const std::string &lang, Offered &out, int &status,
              std::string &why) const;
    // Copies file, opened with the rights of user, into a private folder; false with status
    // and why (the same words whether it is missing or user may not read it).
    bool stage(const std::string &user, const std::string &file, std::string &dir, int &status,
               std::string &why) const;
    // Keeps dir (holding package.tpk) for user's install; its id.
    std::string keep(const std::string &user, const std::string &dir, const std::string &name,
                     const std::string &shown);
    // Hands the folder of upload id over to the caller (who removes it); false when user has
    // no such upload.
    bool take(const std::string &id, const std::string &user, Upload &out);
    std::string tool() const { return tool_; }

  private:
    std::string tool_;
    std::mutex mutex_;
    std::map<std::string, Upload> uploads_;  // by their random id
};

// Writes the body of an upload, length bytes, into a new private folder (package.tpk); false
// with status and why, nothing kept.
bool ReceiveUpload(const httplib::ContentReader &reader, uint64_t length, std::string &dir,
                   int &status, std::string &why);

// --- operations (operations.cpp) ---

// One queued or finished operation.
struct Job {
    uint64_t id = 0;
    std::string op;                 // install, start, stop, uninstall
    std::string name;               // the package
    std::string source;             // install: "server" or "file"
    std::string file;               // install from a file: the private copy
    std::string shown;              // install from a file: what the owner named
    std::string uploadDir;          // the private folder of that copy: removed after
    std::string stage;              // server install: the folder of its wizard pages and answers
    Json::Value wizard;             // install: the wizard's answers (object) or null
    std::string lang;               // install: the language of the wizard and scripts
    std::string user;               // who asked
    std::string state = "waiting";  // waiting, running, asking, done, failed, cancelled,
                                    // interrupted
    std::string step;
    double fraction = 0;
    bool cancel = false;                 // asked for while running: the tool gets SIGTERM
    Json::Value pages{Json::nullValue};  // asking: the wizard pages of the downloaded file
    std::string license;                 // asking: its licence, to be agreed to
    std::string displayname;             // from the package file, once read
    std::string version;
    Json::Value result;             // the tool's answer: {"ok": ...} or {"error": ...}
    std::string message;            // what the package's scripts left for the owner
    std::string after;              // a cancelled or interrupted job: the state the package is in
    int64_t queued = 0, ended = 0;  // wall-clock times
};

class Operations {
  public:
    Operations(std::string tool, std::string historyFile, std::mutex &libMutex);
    ~Operations();
    // Queues job behind the others on its package; its number.
    uint64_t enqueue(std::unique_ptr<Job> job);
    // Every operation the page shows; to one who may not change packages (full false) without
    // what the operation's administrator alone is told: the file they named, the wizard, what
    // the scripts said.
    Json::Value jobsJson(bool full = true);
    // Cancels job id for user; false with status and why.
    bool cancel(uint64_t id, int &status, std::string &why);
    // The owner's answers to the wizard of a server install waiting for them.
    bool answer(uint64_t id, const std::string &user, const Json::Value &answers, int &status,
                std::string &why);
    // Ends what waits (cancelled) and what asks (its helper is told to stop); the center ends.
    void shutdown();
    // "NAME VERSION is installed (STATUS)" or "NAME is not installed".
    std::string packageState(const std::string &name);

  private:
    void drain(const std::string &name);
    void runJob(Job &job);
    std::vector<std::string> commandOf(const Job &job, std::string &wizardFile);
    void watch(Job &job, const std::vector<std::string> &argv, const std::atomic<bool> &finished);
    void finish(Job &job, int status, const std::string &out, const std::string &err,
                bool timedOut);
    void loadHistory();
    void saveHistory();
    Json::Value historyJson();  // mutex_ held

    std::string tool_;
    std::string historyFile_;
    std::mutex &libMutex_;
    std::mutex mutex_;  // jobs_, queues_, busy_, workers_
    std::map<uint64_t, std::unique_ptr<Job>> jobs_;
    std::map<std::string, std::deque<Job *>> queues_;
    std::set<std::string> busy_;
    std::map<std::string, std::thread> workers_;  // one per package that had an operation
    uint64_t nextJob_ = 1;
    std::mutex saveMutex_;
    uint64_t saveSeq_ = 0, savedSeq_ = 0;
};

// --- views of the packages (packages.cpp) ---

// The installed packages as the page shows them; host is the name the page was reached by.
Json::Value InstalledPackages(const std::string &host);
// The address of a package's own page from its INFO, or "" when it names none that is safe.
std::string OpenLink(const std::string &host, const std::vector<std::string> &protocols, int port,
                     const std::string &adminurl);
// The catalogue the package server answered (refresh: asked again, not the copy the NAS
// keeps); false with why. It may wait on the network: no lock of the library is held for it.
bool QueryCatalogue(bool refresh, const std::string &lang, Json::Value &maker, std::string &why);
// The page's view of that catalogue, with what is installed (the caller holds the library's
// lock).
Json::Value CatalogueView(const Json::Value &maker);
// More of an installed package than the list has: maintainer, licence, changelog, size and
// its dependants; an empty object when it is not installed.
Json::Value PackageDetails(const std::string &name);
// The installed packages that depend on name, and those of them that run.
Json::Value Dependants(const std::string &name);
// The icon of an installed package, as PNG bytes.
bool Icon(const std::string &name, std::string &png);

// The icons of the catalogue's entries, fetched from where the catalogue names them. The
// catalogue's answers tell where; a fetch waits on nothing but other icon fetches, and one
// that failed is not tried again for a while, so that asking for icons cannot hold up the
// page.
class OfferIcons {
  public:
    void remember(const Json::Value &maker);
    // The icon of entry name, PNG or JPEG, and its type; false when there is none.
    bool get(const std::string &name, std::string &image, std::string &type);

  private:
    struct Source {
        std::string version, where;
        int64_t failedAt = -1;  // monotonic seconds of the last failed fetch
    };
    std::mutex mutex_;       // sources_
    std::mutex fetchMutex_;  // one fetch at a time: they share the library's icon cache
    std::map<std::string, Source> sources_;
};

// The package log's newest entries (of name, or all).
Json::Value LogEntries(const std::string &name);

}  // namespace tavocenter
