// Package files the owner sends from the browser or names on the NAS. Either way the center
// keeps a private copy (a folder of its own, 0700) for the install, which removes it: a file on
// the NAS is opened with the rights of the user who named it, so nobody learns through the
// center what lies in places they may not read. The copy's INFO and wizard pages are read by
// the tool in a process of its own, holding no lock of the center while a wizard script runs.

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <tavoplatform/process_runner.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "tools/package-center/center_internal.h"

namespace tavocenter {

namespace {

const char kUploadPrefix[] = "tavopkg-center-upload";
const size_t kMaxUploads = 8;                     // not yet installed; the oldest go first
const uint64_t kMaxFile = 1024ull * 1024 * 1024;  // bytes of one package file
const int64_t kReadSeconds = 300;                 // the reader, its wizard script included
const int64_t kCopySeconds = 600;

// The 32-bit build names the calls that take full user ids with a suffix.
#ifdef SYS_setresuid32
const long kSetGroups = SYS_setgroups32, kSetResGid = SYS_setresgid32, kSetResUid = SYS_setresuid32;
#else
const long kSetGroups = SYS_setgroups, kSetResGid = SYS_setresgid, kSetResUid = SYS_setresuid;
#endif

// Exit statuses of the copying child.
enum { kCopied = 0, kCannotRead = 10, kTooLarge = 11, kCannotWrite = 12, kNoUser = 13 };

// Writes all of data to fd; false when it cannot. Only system calls: a forked child uses it.
bool WriteAll(int fd, const char *data, size_t len) {
    for (size_t done = 0; done < len;) {
        const ssize_t n = write(fd, data + done, len - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// A new private folder holding a new package.tpk of ours, open for writing; -1 with why.
int NewPrivateFile(std::string &dir, std::string &why) {
    if (!MakePrivateDir(kUploadPrefix, dir)) {
        why = std::string("cannot make a private folder for the package file: ") + strerror(errno);
        return -1;
    }
    const std::string file = dir + "/package.tpk";
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        why = std::string("cannot write the package file: ") + strerror(errno);
        RemovePrivateDir(dir);
    }
    return fd;
}

// In the child of a fork: only system calls from here on. Becomes the user, opens file (never
// waiting on a fifo or device) and copies it to out.
[[noreturn]] void CopyAsUser(uid_t uid, gid_t gid, const std::vector<gid_t> &groups,
                             const char *file, int out) {
    if (syscall(kSetGroups, groups.size(), groups.data()) != 0 ||
        syscall(kSetResGid, gid, gid, gid) != 0 || syscall(kSetResUid, uid, uid, uid) != 0)
        _exit(kNoUser);
    const int in = open(file, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat st;
    if (in < 0 || fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) _exit(kCannotRead);
    if (static_cast<uint64_t>(st.st_size) > kMaxFile) _exit(kTooLarge);
    fcntl(in, F_SETFL, 0);
    static char buf[65536];
    uint64_t total = 0;
    for (;;) {
        const ssize_t n = read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) _exit(kCannotRead);
        if (n == 0) break;
        total += static_cast<uint64_t>(n);
        if (total > kMaxFile) _exit(kTooLarge);
        if (!WriteAll(out, buf, static_cast<size_t>(n))) _exit(kCannotWrite);
    }
    _exit(kCopied);
}

}  // namespace

Uploads::~Uploads() {
    for (auto &u : uploads_) RemovePrivateDir(u.second.dir);
}

bool Uploads::stage(const std::string &user, const std::string &file, std::string &dir, int &status,
                    std::string &why) const {
    const std::string unreadable = "cannot read " + file + " as " + user +
                                   ": there is no such file, or " + user + " may not read it";
    status = 500;
    if (file.empty() || file[0] != '/' || file.find('\0') != std::string::npos) {
        status = 400;
        why = "a package file on the NAS is named by its full path, not " + file;
        return false;
    }
    struct passwd pw, *found = nullptr;
    char pwbuf[4096];
    if (getpwnam_r(user.c_str(), &pw, pwbuf, sizeof pwbuf, &found) != 0 || !found) {
        why = "cannot read " + file + ": the user " + user + " is not known to the system";
        return false;
    }
    int count = 64;
    std::vector<gid_t> groups(count);
    if (getgrouplist(user.c_str(), pw.pw_gid, groups.data(), &count) < 0) {
        groups.resize(count);
        if (getgrouplist(user.c_str(), pw.pw_gid, groups.data(), &count) < 0) count = 0;
    }
    groups.resize(count);
    const int out = NewPrivateFile(dir, why);
    if (out < 0) return false;
    const pid_t child = fork();
    if (child == 0) CopyAsUser(pw.pw_uid, pw.pw_gid, groups, file.c_str(), out);
    close(out);
    int st = 0;
    bool ended = child > 0;
    if (ended) {
        // A file on a mount that hangs must not hold the request for ever.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kCopySeconds);
        for (;;) {
            const pid_t w = waitpid(child, &st, WNOHANG);
            if (w == child || (w < 0 && errno != EINTR)) break;
            if (std::chrono::steady_clock::now() > deadline) {
                kill(child, SIGKILL);
                waitpid(child, &st, 0);
                ended = false;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    const int code = ended && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    if (code == kCopied) return true;
    RemovePrivateDir(dir);
    dir.clear();
    if (code == kCannotRead) {
        status = 400;
        why = unreadable;
    } else if (code == kTooLarge) {
        status = 413;
        why = file + " is larger than the limit of " + std::to_string(kMaxFile >> 20) +
              " MiB for a package file";
    } else {
        why = "cannot copy " + file + " for its install" +
              (child < 0 ? std::string(": ") + strerror(errno) : std::string());
    }
    return false;
}

bool Uploads::read(const std::string &file, const std::string &lang, Offered &out, int &status,
                   std::string &why) const {
    TAVOUtils::ProcessRunner reader(tool_.c_str(), "tavopkg");
    reader.addArguments({"center", "read", file, "--lang", lang});
    reader.setTimeLimit(kReadSeconds);
    const int rc = reader.run(true, true);
    Json::Value answer;
    const std::string &text = reader.getCapturedOutput();
    const size_t brace = text.find('{');
    if (brace == std::string::npos || !ParseJson(text.substr(brace), answer) ||
        !answer.isObject()) {
        status = 500;
        why = reader.timedOut() ? "reading the package file took too long and was stopped"
                                : "the package file could not be read (exit status " +
                                      std::to_string(rc) + "): " + reader.getCapturedOutputErr();
        return false;
    }
    if (answer.isMember("error")) {
        status = 400;
        const Json::Value &m = answer["error"]["message"];
        why = m.isString() ? m.asString() : "not a package file";
        return false;
    }
    out.answer = answer;
    out.name = answer.get("name", "").asString();
    out.displayname = answer.get("displayname", "").asString();
    out.version = answer.get("version", "").asString();
    out.pages = answer["pages"].isArray() ? answer["pages"] : Json::Value(Json::arrayValue);
    return true;
}

std::string Uploads::keep(const std::string &user, const std::string &dir, const std::string &name,
                          const std::string &shown) {
    std::string id = RandomToken();
    if (id.empty()) return "";
    std::lock_guard<std::mutex> g(mutex_);
    while (uploads_.size() >= kMaxUploads) {
        auto oldest = uploads_.begin();
        for (auto it = uploads_.begin(); it != uploads_.end(); ++it)
            if (it->second.time < oldest->second.time) oldest = it;
        RemovePrivateDir(oldest->second.dir);
        uploads_.erase(oldest);
    }
    Upload u;
    u.user = user;
    u.dir = dir;
    u.name = name;
    u.shown = shown;
    u.time = WallTime();
    uploads_[id] = u;
    return id;
}

bool Uploads::take(const std::string &id, const std::string &user, Upload &out) {
    std::lock_guard<std::mutex> g(mutex_);
    auto it = uploads_.find(id);
    if (id.empty() || it == uploads_.end() || it->second.user != user) return false;
    out = it->second;
    uploads_.erase(it);
    return true;
}

// Writes the body of an upload, length bytes, into a new private folder; false with status
// and why (nothing kept).
bool ReceiveUpload(const httplib::ContentReader &reader, uint64_t length, std::string &dir,
                   int &status, std::string &why) {
    status = 500;
    if (length > kMaxFile) {
        status = 413;
        why = "upload: the package file is larger than the limit of " +
              std::to_string(kMaxFile >> 20) + " MiB; nothing was kept";
        return false;
    }
    const int fd = NewPrivateFile(dir, why);
    if (fd < 0) {
        why = "upload: " + why + "; nothing was kept";
        return false;
    }
    uint64_t got = 0;
    bool written = true;
    const bool read = reader([&](const char *data, size_t len) {
        got += len;
        if (got > length) return written = false;  // more than it said
        return written = WriteAll(fd, data, len);
    });
    const bool closed = close(fd) == 0;
    if (!read || !written || !closed || got != length) {
        RemovePrivateDir(dir);
        status = 400;
        why = "upload: the package file did not arrive whole (" + std::to_string(got) + " of " +
              std::to_string(length) + " bytes" + (written ? "" : ", or it could not be written") +
              "); nothing was kept";
        return false;
    }
    return true;
}

}  // namespace tavocenter
