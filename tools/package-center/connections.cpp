// The connections the center serves. Every request head must arrive whole within a few
// seconds, a JSON body too, and an upload may not pause for long; one client holds only a few
// connections at once. So nobody who can connect can keep the center's threads from the
// owner's page by sending slowly or opening many connections.
//
// The center listens on 127.0.0.1 alone, so every client is a process of this machine: it is
// told apart by the user that owns its socket, as the kernel lists it in /proc/net/tcp.

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "tools/package-center/center_internal.h"

namespace tavocenter {

namespace {

const int64_t kHeadMs = 10000;      // a request's line and headers, whole
const int64_t kJsonBodyMs = 10000;  // a JSON body, whole
const int64_t kPauseMs = 10000;     // the longest pause within an upload's body
const int64_t kWriteMs = 10000;     // the longest wait to send a piece of an answer
const int64_t kKeepAliveMs = 5000;  // an idle connection between two requests
const int kRequestsPerConnection = 100;
const size_t kHeadBytes = size_t{32} * 1024;
const int kPerClient = 8;    // more than a browser opens to one site
const size_t kThreads = 48;  // what a few clients at their limit leave free

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The state of one connection, for the thread that serves it.
struct Connection {
    int sock = -1;
    Client client;
    bool inHead = true;
    int64_t deadline = 0;  // of the head, or of a whole body; 0: only the pause limit
    size_t headBytes = 0;
    size_t lineLength = 0;  // of the head's current line, without its CR
    bool closeAfter = false;

    void beginRequest() {
        inHead = true;
        deadline = NowMs() + kHeadMs;
        headBytes = 0;
        lineLength = 0;
        closeAfter = false;
    }
};

thread_local Connection *t_conn = nullptr;

bool WaitFor(int sock, short events, int64_t ms) {
    for (;;) {
        struct pollfd p = {sock, events, 0};
        const int n = poll(&p, 1, static_cast<int>(std::max<int64_t>(0, ms)));
        if (n < 0 && errno == EINTR) continue;
        return n > 0 && (p.revents & (events | POLLHUP | POLLERR));
    }
}

// The connection's socket with the limits above; httplib reads the request through it.
class GuardedStream : public httplib::Stream {
  public:
    explicit GuardedStream(Connection &c) : c_(c) {}

    bool buffered() const { return off_ < len_; }
    bool is_readable() const override { return buffered() || waitReadable(); }
    bool is_writable() const override { return WaitFor(c_.sock, POLLOUT, kWriteMs); }

    ssize_t read(char *ptr, size_t size) override {
        if (!buffered()) {
            if (!waitReadable()) return -1;
            ssize_t n;
            do {
                n = recv(c_.sock, buf_, sizeof buf_, 0);
            } while (n < 0 && errno == EINTR);
            if (n <= 0) return n;
            off_ = 0;
            len_ = static_cast<size_t>(n);
        }
        size_t n = std::min(size, len_ - off_);
        if (c_.inHead) {
            // The head ends at its first empty line; from there on the body's limit applies.
            for (size_t i = 0; i < n; ++i) {
                const char ch = buf_[off_ + i];
                if (++c_.headBytes > kHeadBytes) return -1;
                if (ch == '\n') {
                    if (c_.lineLength == 0) {
                        n = i + 1;
                        c_.inHead = false;
                        c_.deadline = NowMs() + kJsonBodyMs;  // until the route says otherwise
                        break;
                    }
                    c_.lineLength = 0;
                } else if (ch != '\r') {
                    ++c_.lineLength;
                }
            }
        }
        memcpy(ptr, buf_ + off_, n);
        off_ += n;
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const char *ptr, size_t size) override {
        if (!WaitFor(c_.sock, POLLOUT, kWriteMs)) return -1;
        ssize_t n;
        do {
            n = send(c_.sock, ptr, size, MSG_NOSIGNAL);
        } while (n < 0 && errno == EINTR);
        return n;
    }

    void get_remote_ip_and_port(std::string &ip, int &port) const override {
        Address(true, ip, port);
    }
    void get_local_ip_and_port(std::string &ip, int &port) const override {
        Address(false, ip, port);
    }
    socket_t socket() const override { return c_.sock; }

  private:
    bool waitReadable() const {
        const int64_t ms = c_.deadline > 0 ? c_.deadline - NowMs() : kPauseMs;
        return ms > 0 && WaitFor(c_.sock, POLLIN, ms);
    }

    void Address(bool peer, std::string &ip, int &port) const {
        struct sockaddr_in a;
        socklen_t len = sizeof a;
        memset(&a, 0, sizeof a);
        const int rc = peer ? getpeername(c_.sock, reinterpret_cast<struct sockaddr *>(&a), &len)
                            : getsockname(c_.sock, reinterpret_cast<struct sockaddr *>(&a), &len);
        char text[INET_ADDRSTRLEN] = "";
        if (rc == 0 && a.sin_family == AF_INET) inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
        ip = text;
        port = rc == 0 ? ntohs(a.sin_port) : 0;
    }

    Connection &c_;
    char buf_[4096];
    size_t off_ = 0, len_ = 0;
};

// One address as the kernel's socket tables print it ("0100007F:1F90"); IPv4-mapped in the
// IPv6 table.
std::string TableAddress(const struct sockaddr_in &a, bool six) {
    char text[64];
    if (six)
        snprintf(text, sizeof text, "0000000000000000%08X%08X:%04X",
                 static_cast<unsigned>(htonl(0xFFFF)), static_cast<unsigned>(a.sin_addr.s_addr),
                 ntohs(a.sin_port));
    else
        snprintf(text, sizeof text, "%08X:%04X", static_cast<unsigned>(a.sin_addr.s_addr),
                 ntohs(a.sin_port));
    return text;
}

// The user that owns the other end of sock, a TCP connection on this machine.
Client PeerOf(int sock) {
    Client c;
    struct sockaddr_in peer, self;
    socklen_t pl = sizeof peer, sl = sizeof self;
    if (getpeername(sock, reinterpret_cast<struct sockaddr *>(&peer), &pl) != 0 ||
        getsockname(sock, reinterpret_cast<struct sockaddr *>(&self), &sl) != 0 ||
        peer.sin_family != AF_INET || self.sin_family != AF_INET)
        return c;
    for (const bool six : {false, true}) {
        // The client's own socket: its local address is our peer, its remote one is us.
        const std::string local = TableAddress(peer, six), remote = TableAddress(self, six);
        std::ifstream table(six ? "/proc/net/tcp6" : "/proc/net/tcp");
        std::string line;
        std::getline(table, line);  // the column names
        while (std::getline(table, line)) {
            char l[64], r[64];
            unsigned uid = 0;
            if (sscanf(line.c_str(), " %*u: %63[0-9A-Fa-f:] %63[0-9A-Fa-f:] %*x %*s %*s %*s %u", l,
                       r, &uid) == 3 &&
                local == l && remote == r) {
                c.known = true;
                c.uid = uid;
                return c;
            }
        }
    }
    return c;
}

void RefuseBusy(int sock) {
    static const std::string body =
        "{\"error\":{\"status\":503,\"message\":\"refused: this client has too many connections "
        "open to the package center\"}}";
    const std::string text =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    if (WaitFor(sock, POLLOUT, 1000)) send(sock, text.data(), text.size(), MSG_NOSIGNAL);
}

}  // namespace

Client CurrentClient() { return t_conn ? t_conn->client : Client(); }

void LimitBodyTime(bool whole) {
    if (t_conn) t_conn->deadline = whole ? NowMs() + kJsonBodyMs : 0;
}

void CloseAfterAnswer() {
    if (t_conn) t_conn->closeAfter = true;
}

GuardedServer::GuardedServer() {
    new_task_queue = [] { return new httplib::ThreadPool(kThreads); };
    // The web library's default shares the port (SO_REUSEPORT) with a server already there,
    // which would then get part of the owner's requests; a restart may still take the port of
    // a center just ended.
    set_socket_options([](socket_t sock) {
        const int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
}

bool GuardedServer::process_and_close_socket(socket_t sock) {
    Connection c;
    c.sock = sock;
    c.client = PeerOf(sock);
    bool admitted;
    {
        std::lock_guard<std::mutex> g(mutex_);
        admitted = open_[c.client] < kPerClient;
        if (admitted) ++open_[c.client];
    }
    if (admitted) {
        t_conn = &c;
        GuardedStream strm(c);
        const std::function<void(httplib::Request &)> none;
        for (int i = 0; i < kRequestsPerConnection && !g_stop.load(); ++i) {
            if (i > 0 && !strm.buffered() && !WaitFor(sock, POLLIN, kKeepAliveMs)) break;
            c.beginRequest();
            bool closed = false;
            if (!process_request(strm, i + 1 == kRequestsPerConnection, closed, none) || closed ||
                c.closeAfter)
                break;
        }
        t_conn = nullptr;
        std::lock_guard<std::mutex> g(mutex_);
        if (--open_[c.client] == 0) open_.erase(c.client);
    } else {
        RefuseBusy(sock);
    }
    shutdown(sock, SHUT_RDWR);
    close(sock);
    return admitted;
}

}  // namespace tavocenter
