// feed serve: a small static web server for trying a feed folder on this machine. It serves the
// regular files inside OUT on 127.0.0.1 and nothing else: no link is followed, no hidden name
// and no name outside OUT is served, whatever the request's path says. A program of its own,
// which "tavopkg feed serve" starts in its place once it has checked OUT:
//   tavopkg-feed-serve OUT PORT

#include <fcntl.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tools/tavopkg/cmd_feed.h"

using tavocli::kFeedFile;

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

std::atomic<bool> g_stop{false};

void OnSignal(int) { g_stop.store(true); }

int Main(const std::string &out, const std::string &portText) {
    char *end = nullptr;
    const long port = strtol(portText.c_str(), &end, 10);
    if (portText.empty() || *end != '\0' || port < 0 || port > 65535) {
        fprintf(stderr, "tavopkg: feed serve: not a port number: %s\n", portText.c_str());
        return 1;
    }
    httplib::Server server;
    // The library's default shares the port (SO_REUSEPORT) with any server already there, which
    // would then answer part of the requests from another folder. A restart may still take the
    // port of one just ended.
    server.set_socket_options([](socket_t sock) {
        const int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    int bound = static_cast<int>(port);
    // Only this machine: the server is for trying, a real feed goes on a web server.
    if (port == 0)
        bound = server.bind_to_any_port("127.0.0.1");
    else if (!server.bind_to_port("127.0.0.1", bound))
        bound = -1;
    if (bound <= 0) {
        fprintf(stderr, "tavopkg: feed serve: cannot listen on 127.0.0.1:%s: %s\n",
                portText.c_str(), strerror(errno));
        return 1;
    }
    server.Get(".*", [&out, bound](const httplib::Request &q, httplib::Response &r) {
        Serve(out, bound, q, r);
    });
    server.set_logger([](const httplib::Request &q, const httplib::Response &r) {
        fprintf(stderr, "feed serve: %s %s %d\n", q.method.c_str(), q.path.c_str(), r.status);
    });
    // Ctrl-C and SIGTERM end it.
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    std::atomic<bool> done{false};
    std::thread stopper([&] {
        while (!done.load() && !g_stop.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        server.stop();
    });
    printf("Feed: http://127.0.0.1:%d/%s\n", bound, kFeedFile);
    fflush(stdout);
    server.listen_after_bind();
    done.store(true);
    stopper.join();
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: tavopkg-feed-serve OUT PORT (started by tavopkg feed serve)\n");
        return 2;
    }
    return Main(argv[1], argv[2]);
}
