// feed serve: a small static web server for trying a feed folder on this machine. It serves the
// regular files inside OUT on 127.0.0.1 and nothing else: no link is followed, no hidden name
// and no name outside OUT is served, whatever the request's path says.

#include <fcntl.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "tools/tavopkg/cli.h"
#include "tools/tavopkg/cmd_feed.h"

namespace tavocli {

namespace {

struct Fd {
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() {
        if (fd >= 0) close(fd);
    }
    int fd;
};

const char *ContentType(const std::string &name) {
    struct Kind {
        const char *ext;
        const char *type;
    };
    static const Kind kKinds[] = {
        {".json", "application/json"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".pem", "application/x-pem-file"},
        {".txt", "text/plain; charset=utf-8"},
    };
    for (const Kind &k : kKinds) {
        const size_t n = strlen(k.ext);
        if (name.size() > n && name.compare(name.size() - n, n, k.ext) == 0) return k.type;
    }
    return "application/octet-stream";
}

// Opens the regular file that path names inside the folder out, one name at a time and never
// through a link; -1 when there is none (or it is hidden, or a folder).
int OpenInside(const std::string &out, const std::string &path) {
    std::vector<std::string> parts;
    size_t at = 0;
    while (at <= path.size()) {
        size_t slash = path.find('/', at);
        if (slash == std::string::npos) slash = path.size();
        const std::string part = path.substr(at, slash - at);
        if (!part.empty()) parts.push_back(part);
        at = slash + 1;
    }
    if (parts.empty()) return -1;
    for (const std::string &p : parts)
        if (p[0] == '.' || p.find('\0') != std::string::npos) return -1;
    int dir = open(out.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    for (size_t i = 0; dir >= 0 && i + 1 < parts.size(); ++i) {
        const int next =
            openat(dir, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        close(dir);
        dir = next;
    }
    if (dir < 0) return -1;
    const int fd =
        openat(dir, parts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    close(dir);
    struct stat st;
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        close(fd);
        return -1;
    }
    return fd;
}

void Serve(const std::string &out, int port, const httplib::Request &req, httplib::Response &res) {
    if (req.path == "/") {
        res.set_content("A package feed. Machines add it by the address http://127.0.0.1:" +
                            std::to_string(port) + "/" + kFeedFile + "\n",
                        "text/plain; charset=utf-8");
        return;
    }
    auto fd = std::make_shared<Fd>(OpenInside(out, req.path));
    struct stat st;
    if (fd->fd < 0 || fstat(fd->fd, &st) != 0) {
        res.status = 404;
        res.set_content("Not in the feed: " + req.path + "\n", "text/plain; charset=utf-8");
        return;
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    if (size > SIZE_MAX) {
        res.status = 500;
        res.set_content("The file is too large for this build to send\n",
                        "text/plain; charset=utf-8");
        return;
    }
    res.set_content_provider(static_cast<size_t>(size), ContentType(req.path),
                             [fd](size_t offset, size_t length, httplib::DataSink &sink) {
                                 char buf[65536];
                                 const ssize_t n = pread(fd->fd, buf, std::min(length, sizeof buf),
                                                         static_cast<off_t>(offset));
                                 return n > 0 && sink.write(buf, static_cast<size_t>(n));
                             });
}

}  // namespace

int CmdFeedServe(const Args &args) {
    const std::string out = args.positional[0];
    // The parser has made sure it is a whole number from 0 to 65535.
    const std::string portText = args.get("--port", std::to_string(kFeedServePort));
    const long port = strtol(portText.c_str(), nullptr, 10);
    struct stat st;
    if (lstat(out.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return ReportError(
            "feed serve: " + out + " is not a folder (a link to one is not served either)", false);
    if (lstat((out + "/" + kFeedFile).c_str(), &st) != 0)
        fprintf(stderr, "tavopkg: feed serve: %s holds no %s (yet)\n", out.c_str(), kFeedFile);

    httplib::Server server;
    int bound = static_cast<int>(port);
    // Only this machine: the server is for trying, a real feed goes on a web server.
    if (port == 0)
        bound = server.bind_to_any_port("127.0.0.1");
    else if (!server.bind_to_port("127.0.0.1", bound))
        bound = -1;
    if (bound <= 0)
        return ReportError(
            "feed serve: cannot listen on 127.0.0.1:" + portText + ": " + strerror(errno), false);
    server.Get(".*", [&out, bound](const httplib::Request &q, httplib::Response &r) {
        Serve(out, bound, q, r);
    });
    server.set_logger([](const httplib::Request &q, const httplib::Response &r) {
        fprintf(stderr, "feed serve: %s %s %d\n", q.method.c_str(), q.path.c_str(), r.status);
    });
    CatchCancel(false);
    std::atomic<bool> done{false};
    std::thread stopper([&] {
        while (!done.load() && !Cancelled())
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        server.stop();
    });
    printf("Feed: http://127.0.0.1:%d/%s\n", bound, kFeedFile);
    fflush(stdout);
    server.listen_after_bind();
    done.store(true);
    stopper.join();
    return kExitOk;
}

}  // namespace tavocli
