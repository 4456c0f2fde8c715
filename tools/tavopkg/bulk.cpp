// start-all and stop-all: the boot and shutdown runs. The library reports
// their progress as lines on standard output; the tool reads them from a pipe
// while the run goes on and shows them as progress.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <set>
#include <thread>

#include "tavopkg/json_util.h"
#include "tavopkg/package_manager.h"
#include "tavopkg/registry_paths.h"
#include "tools/tavopkg/cli.h"

namespace tavocli {

namespace {

struct PackageLine {
    std::string id;
    int number = 0;
    bool ended = false;
};

// Turns the library's progress lines into the display and the outcome list.
class BulkView {
  public:
    BulkView(bool on, bool json, std::set<std::string> active)
        : on_(on),
          json_(json),
          terminal_(!json && StdoutIsTerminal()),
          active_(std::move(active)) {}

    // Where the display goes (the real standard output while fd 1 feeds the pipe).
    void setOutput(FILE *out) { out_ = out; }

    void line(const std::string &text) {
        int total = 0;
        if (sscanf(text.c_str(), "Total:\t%d packages", &total) == 1) {
            total_ = total;
            if (!json_)
                say(std::string(on_ ? "Starting" : "Stopping") + " " + std::to_string(total) +
                    " package(s) in dependency order");
            return;
        }
        if (text.rfind("Begin:\tReload relative services", 0) == 0) {
            settle();
            if (!json_) say("Reloading the system services the packages use");
            return;
        }
        if (text.rfind("End:\tReload relative services", 0) == 0) return;
        Json::Value ev;
        if (!TAVOPackageTool::fromString(ev, text) || !ev.isObject()) {
            if (!json_) say(text);  // anything else the run printed
            return;
        }
        const std::string status = ev.get("status", "").asString();
        if (status == "begin") {
            settle();
            current_.id = ev.get("id", "").asString();
            current_.number = ev.get("number", 0).asInt();
            current_.ended = false;
            if (total_ == 0) total_ = ev.get("total", 0).asInt();
            bar();
        } else if (status == "end") {
            current_.ended = true;
            settle();
        }
    }

    // Resolves the package under way: ended, failed (it should have run) or skipped.
    void settle() {
        if (current_.id.empty()) return;
        std::string result;
        if (current_.ended)
            result = on_ ? "started" : "stopped";
        else if (active_.count(current_.id))
            result = "failed";
        else
            result = "skipped (not enabled)";
        Json::Value one;
        one["name"] = current_.id;
        one["number"] = current_.number;
        one["result"] = result;
        outcome_.append(one);
        if (!json_)
            say("  [" + std::to_string(current_.number) + "/" + std::to_string(total_) + "] " +
                current_.id + ": " + result);
        current_ = PackageLine();
        bar();
    }

    void finish() {
        settle();
        if (terminal_ && barShown_) {
            fprintf(out_, "\r\033[K");
            fflush(out_);
        }
    }

    Json::Value outcome() const {
        return outcome_.isNull() ? Json::Value(Json::arrayValue) : outcome_;
    }
    int total() const { return total_; }

  private:
    void say(const std::string &text) {
        if (terminal_ && barShown_) fprintf(out_, "\r\033[K");
        fprintf(out_, "%s\n", text.c_str());
        barShown_ = false;
        fflush(out_);
    }

    void bar() {
        if (!terminal_ || total_ <= 0) return;
        const int done = static_cast<int>(outcome_.size());
        const int width = 30;
        const int filled = done * width / total_;
        fprintf(out_, "\r\033[K[%s%s] %d/%d %s", std::string(filled, '#').c_str(),
                std::string(width - filled, '-').c_str(), done, total_, current_.id.c_str());
        fflush(out_);
        barShown_ = true;
    }

    FILE *out_ = stdout;
    bool on_;
    bool json_;
    bool terminal_;
    std::set<std::string> active_;
    int total_ = 0;
    bool barShown_ = false;
    PackageLine current_;
    Json::Value outcome_{Json::arrayValue};
};

// The packages the run should act on: enabled, or not startable by the user.
std::set<std::string> ActivePackages() {
    std::set<std::string> active;
    PackageManager mgr;
    for (const std::string &name : mgr.enumPackages(static_cast<const char *>(nullptr))) {
        PackageInfo info;
        const std::string dir = TAVOPackageTool::PMSRegistryDir(name);
        if (TAVOPackageTool::PMSCheckEnabledFile(dir.c_str()) ||
            (PackageManager::getInstallPackageInfo(name, info) && !info.startable))
            active.insert(name);
    }
    return active;
}

int RunBulk(bool on, bool json) {
    BulkView view(on, json, ActivePackages());
    PackageManager mgr;
    if (!mgr.init()) return ReportFailure(on ? "start-all" : "stop-all", ManagerFailure(mgr), json);

    int pipeFd[2];
    int wake[2];
    if (pipe2(pipeFd, O_CLOEXEC) != 0) return ReportError("cannot make a pipe", json);
    if (pipe2(wake, O_CLOEXEC) != 0) {
        close(pipeFd[0]);
        close(pipeFd[1]);
        return ReportError("cannot make a pipe", json);
    }
    fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    // Our own display goes to the real standard output while fd 1 feeds the pipe.
    FILE *display = saved < 0 ? nullptr : fdopen(dup(saved), "w");
    if (!display) {
        for (int fd : {pipeFd[0], pipeFd[1], wake[0], wake[1], saved})
            if (fd >= 0) close(fd);
        return ReportError("cannot write the output", json);
    }
    setvbuf(display, nullptr, _IOLBF, 0);
    view.setOutput(display);
    (void)dup2(pipeFd[1], STDOUT_FILENO);  // both are open: it cannot fail
    close(pipeFd[1]);

    std::thread reader([&] {
        std::string pending;
        bool finishing = false;
        for (;;) {
            struct pollfd fds[2] = {{pipeFd[0], POLLIN, 0}, {wake[0], POLLIN, 0}};
            // Once the run is over, drain what is there and stop: a daemon that a start
            // script left running may still hold the pipe open.
            const int n = poll(fds, finishing ? 1 : 2, finishing ? 0 : -1);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            if (fds[0].revents & (POLLIN | POLLHUP)) {
                char buf[4096];
                const ssize_t got = read(pipeFd[0], buf, sizeof buf);
                if (got <= 0) break;
                pending.append(buf, static_cast<size_t>(got));
                size_t nl;
                while ((nl = pending.find('\n')) != std::string::npos) {
                    view.line(pending.substr(0, nl));
                    pending.erase(0, nl + 1);
                }
            }
            if (!finishing && (fds[1].revents & (POLLIN | POLLHUP))) finishing = true;
        }
        if (!pending.empty()) view.line(pending);
        view.finish();
        fflush(display);
    });

    const bool ok = mgr.serviceControlOnOffALL(on, true);
    fflush(stdout);
    (void)dup2(saved, STDOUT_FILENO);  // both are open: it cannot fail
    close(saved);
    close(wake[1]);  // tells the reader that the run is over
    reader.join();
    fclose(display);
    close(pipeFd[0]);
    close(wake[0]);

    const char *what = on ? "start-all" : "stop-all";
    // Each package that failed, and why.
    const Json::Value failed = mgr.getJsonParam("failed");
    Json::Value packages = view.outcome();
    for (Json::Value &p : packages) {
        for (const Json::Value &f : failed.isArray() ? failed : Json::Value(Json::arrayValue)) {
            if (f["name"] != p["name"]) continue;
            p["result"] = "failed";
            p["code"] = f["code"];
            p["reason"] = f["reason"];
        }
    }
    if (json) {
        Json::Value out;
        out["ok"] = ok;
        out["action"] = on ? "start" : "stop";
        out["total"] = view.total();
        out["packages"] = packages;
        if (!ok) out["error"] = ErrorObject(what, ManagerFailure(mgr));
        PrintJson(out);
        return ok ? kExitOk : kExitFailed;
    }
    if (!ok) {
        for (const Json::Value &f : failed.isArray() ? failed : Json::Value(Json::arrayValue))
            fprintf(stderr, "tavopkg: %s of %s failed: %s\n", on ? "start" : "stop",
                    f["name"].asString().c_str(), f["reason"].asString().c_str());
        return ReportFailure(what, ManagerFailure(mgr), false);
    }
    if (view.total() == 0)
        printf("No packages are installed.\n");
    else
        printf("%s done.\n", on ? "Start" : "Stop");
    return kExitOk;
}

}  // namespace

int CmdStartAll(const Args &args) { return RunBulk(true, args.json()); }
int CmdStopAll(const Args &args) { return RunBulk(false, args.json()); }

}  // namespace tavocli
