// Hostile server replies: a local HTTP server answers the catalogue and feed
// queries with deep nesting, 50 MB of JSON, invalid UTF-8, a cut body, a
// redirect loop, or nothing at all. Every query fails (or succeeds) cleanly
// and within the time its transfer settings allow.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include "reliability_fixtures.h"
#include "support/support.h"
#include "tavopkg/curl_tool.h"
#include "tavopkg/package_image.h"
#include "tavopkg/package_server.h"

namespace {

void SendAll(int fd, const std::string &s) {
    size_t off = 0;
    while (off < s.size()) {
        ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += static_cast<size_t>(n);
    }
}

std::string Ok(const std::string &body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// Answers one request by the first component of its path.
void Answer(int fd) {
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        req.append(buf, static_cast<size_t>(n));
    }
    const size_t p = req.find(' ') + 2;
    const std::string mode = req.substr(p, req.find_first_of("/? ", p) - p);
    const std::string sound = R"({"packages":[{"package":"good","version":"1.0"}]})";
    if (mode == "nested") {
        SendAll(fd, Ok(std::string(100000, '[') + std::string(100000, ']')));
    } else if (mode == "nestedobj") {
        std::string s;
        for (int i = 0; i < 100000; ++i) s += "{\"a\":";
        SendAll(fd, Ok(s + "1" + std::string(100000, '}')));
    } else if (mode == "huge") {
        SendAll(fd, Ok(R"({"packages":[{"package":"huge","version":"1.0","desc":")" +
                       std::string(50 << 20, 'x') + "\"}]}"));
    } else if (mode == "utf8") {
        SendAll(fd, Ok("{\"packages\":[{\"package\":\"bad\xff\xfe\",\"version\":\"1\xc0\xaf\","
                       "\"dname\":\"\xed\xa0\x80\",\"deppkgs\":\"\xf8\x88\x80>=1\"}]}"));
    } else if (mode == "cut") {
        SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n{\"packages\":[{\"pack");
    } else if (mode == "loop") {
        SendAll(fd, "HTTP/1.1 302 Found\r\nLocation: /loop/again\r\nContent-Length: 0\r\n\r\n");
    } else if (mode == "soundfeed") {
        SendAll(fd, Ok(R"({"packages":[{"package":"fromfeed","version":"1.0"}]})"));
    } else if (mode == "never") {
        sleep(3600);
    } else if (mode == "neveronce") {
        // The first caller waits for ever; later ones find the door shut.
        if (!tavotest::Exists("/tmp/neveronce")) {
            tavotest::WriteFile("/tmp/neveronce", "");
            sleep(3600);
        }
    } else {
        SendAll(fd, Ok(sound));
    }
}

// A server in a child of its own group; answers every connection in a child.
struct Server {
    pid_t pid = -1;
    int port = 0;
    Server() {
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(s, 64) != 0 ||
            getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
            ADD_FAILURE() << "cannot listen: " << strerror(errno);
            return;
        }
        port = ntohs(a.sin_port);
        pid = reltest::ForkOperation([s] {
            for (;;) {
                int c = accept(s, nullptr, nullptr);
                if (c < 0) continue;
                if (fork() == 0) {
                    Answer(c);
                    shutdown(c, SHUT_RDWR);
                    _exit(0);
                }
                close(c);
            }
            return true;
        });
        close(s);
    }
    ~Server() {
        if (pid > 0) reltest::KillGroup(pid);
    }
    std::string Url(const std::string &mode) const {
        return "http://127.0.0.1:" + std::to_string(port) + "/" + mode;
    }
};

void UseMakerServer(const std::string &base) {
    tavotest::WriteKeyValueFile("/etc.defaults/tavoinfo.conf",
                                tavotest::KeyValues{{"unique", "tavo_x64_sim1"},
                                                    {"product", "LMX Simulator"},
                                                    {"support_apparmor", "no"},
                                                    {"package_server", base}});
}

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

// Replies that arrive: the maker's catalogue query answers false or a sane
// catalogue, and a feed serving them is skipped while the feed query succeeds.
TEST(HostileServer, RepliesThatArriveFailCleanly) {
    Server server;
    ASSERT_GT(server.port, 0);
    struct Case {
        const char *mode;
        bool catalogue;  // the maker's query may succeed (the reply is a real catalogue)
        bool download;   // a download of the same reply is whole and must succeed
    } cases[] = {{"nested", false, true},
                 {"nestedobj", false, true},
                 // 50 MB is over the limits of a reply (32 MiB) and of a downloaded file (10 MiB).
                 {"huge", false, false},
                 {"utf8", true, true},
                 {"cut", false, false},
                 {"loop", false, false}};
    int tried = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        ++tried;
        UseMakerServer(server.Url(c.mode));
        Json::Value result;
        const bool ok = TAVOPackageServer::PMSQueryTavoPkgServer(true, "enu", result);
        EXPECT_EQ(c.catalogue, ok);
        if (ok) {
            const Json::Value &list = result.isObject() ? result["packages"] : result;
            EXPECT_TRUE(list.isArray());
        }

        // The same reply from a feed beside a sound one: the hostile feed is
        // skipped (or gives its sane entries) and the sound feed's entry is there.
        UseMakerServer(server.Url("sound"));
        tavotest::WriteFile("/usr/tavo/etc/packages/feeds",
                            "[{\"feed\":\"" + server.Url(c.mode) + "/feed\"},{\"feed\":\"" +
                                server.Url("soundfeed") + "/feed\"}]");
        Json::Value feeds;
        EXPECT_TRUE(TAVOPackageServer::PMSQueryOtherPkgServer(true, "enu", feeds));
        ASSERT_TRUE(feeds.isArray());
        int good = 0;
        for (const Json::Value &e : feeds) good += e.isObject() && e["package"] == "fromfeed";
        EXPECT_EQ(1, good) << feeds.toStyledString();
        if (!c.catalogue) {
            EXPECT_EQ(1u, feeds.size()) << feeds.toStyledString();
        }

        // The download of a file through the same reply: a whole body arrives as
        // it was sent; a cut or endless one fails with the transfer result.
        std::string type, effective;
        int timeout = 30;
        const std::string dest = "/tmp/hostile-download";
        const bool got = TAVOPackageTool::PMSDownloadFile(
            (server.Url(c.mode) + "/f").c_str(), dest.c_str(), &type, &effective, &timeout);
        EXPECT_EQ(c.download, got) << TAVOPackageTool::getResult();
        if (!got) {
            EXPECT_EQ(295, TAVOPackageTool::getResult());
        }

        // As an image none of them is usable, and nothing of it stays in the cache.
        char image[4096];
        EXPECT_FALSE(TAVOPackageTool::PMSGetServerImage("cat", "hostile", "1.0", "icon.png",
                                                        (server.Url(c.mode) + "/i.png").c_str(),
                                                        image, sizeof image));
        if (image[0]) {
            EXPECT_FALSE(tavotest::Exists(image)) << image;
        }
    }
    printf("hostile server replies tried: %d (and one that never comes)\n", tried + 1);
}

// A server that accepts and never answers: a download with an overall
// time-out gives up after it (three attempts); a catalogue query, which has
// none, is abandoned by the slow-transfer abort after 60 seconds. (Its next
// attempt finds the server gone, so the run stays within one abort.)
TEST(HostileServer, ServerThatNeverAnswers) {
    Server server;
    ASSERT_GT(server.port, 0);

    std::string type, effective;
    int timeout = 2;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(TAVOPackageTool::PMSDownloadFile(
        (server.Url("never") + "/f").c_str(), "/tmp/never-download", &type, &effective, &timeout));
    EXPECT_EQ(295, TAVOPackageTool::getResult());
    EXPECT_LT(Seconds(t0), 3 * (2 + 1) + 10.0);  // three attempts of 2 s, a second between them

    UseMakerServer(server.Url("neveronce"));
    t0 = std::chrono::steady_clock::now();
    Json::Value result;
    EXPECT_FALSE(TAVOPackageServer::PMSQueryTavoPkgServer(true, "enu", result));
    EXPECT_TRUE(result.isMember("sec") && result.isMember("key")) << result.toStyledString();
    EXPECT_TRUE(tavotest::Exists("/tmp/neveronce"));
    EXPECT_LT(Seconds(t0), 60 + 1 + 20.0);
}
