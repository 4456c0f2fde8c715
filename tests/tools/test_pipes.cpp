// The tool's output into a pipe: a reader that goes away does not end a run
// half way, and a detached child does not hold the reader.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include "tools/tools_fixtures.h"

namespace {

// Starts tavopkg with args, standard output and error into outFd; its pid.
pid_t StartTool(const std::vector<std::string> &args, int outFd) {
    const pid_t pid = fork();
    if (pid == 0) {
        const int in = open("/dev/null", O_RDONLY);
        dup2(in, 0);
        dup2(outFd, 1);
        dup2(outFd, 2);
        std::vector<char *> argv{const_cast<char *>(tooltest::kTool)};
        for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(tooltest::kTool, argv.data());
        _exit(127);
    }
    return pid;
}

int WaitTool(pid_t pid) {
    int st = 0;
    if (waitpid(pid, &st, 0) != pid) return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// A package server that takes connections and never answers.
struct SilentServer {
    int fd = -1;
    int port = 0;
    SilentServer() {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
            listen(fd, 16) == 0 && getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
            port = ntohs(a.sin_port);
    }
    ~SilentServer() {
        if (fd >= 0) close(fd);
    }
};

TEST(ToolPipes, InstallIntoAPipeEndsWhileTheUpgradeCheckStillWaits) {
    SilentServer server;
    ASSERT_GT(server.port, 0);
    tavotest::AppendFile("/etc.defaults/tavoinfo.conf", "package_server=\"http://127.0.0.1:" +
                                                            std::to_string(server.port) + "\"\n");
    const std::string tpk = tooltest::BuildExample("demo-hello");

    int p[2];
    ASSERT_EQ(0, pipe2(p, O_CLOEXEC));
    const pid_t tool = StartTool({"install", tpk}, p[1]);
    close(p[1]);
    // The reader sees the end of the output once the tool is done; a child that
    // kept the pipe would hold it until its server gave up (minutes).
    std::string out;
    bool ended = false;
    for (int waited = 0; waited < 90000 && !ended;) {
        struct pollfd pfd = {p[0], POLLIN, 0};
        const int r = poll(&pfd, 1, 500);
        if (r == 0) {
            waited += 500;
            continue;
        }
        char buf[4096];
        const ssize_t n = read(p[0], buf, sizeof buf);
        if (n > 0)
            out.append(buf, static_cast<size_t>(n));
        else
            ended = true;
    }
    close(p[0]);
    EXPECT_TRUE(ended) << "the pipe stayed open after the install: " << out;
    EXPECT_EQ(0, WaitTool(tool)) << out;

    // The upgrade check is still at the silent server: its request is waiting there.
    struct pollfd pending = {server.fd, POLLIN, 0};
    ASSERT_EQ(1, poll(&pending, 1, 20000)) << "the upgrade check never asked the server";
    const int conn = accept4(server.fd, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(conn, 0);
    struct pollfd req = {conn, POLLIN, 0};
    ASSERT_EQ(1, poll(&req, 1, 20000));
    char buf[256];
    EXPECT_GT(read(conn, buf, sizeof buf), 0) << "the check gave up before the install ended";
    close(conn);
}

// A package whose control script notes its stops in /tmp/stops.
void Running(const std::string &name, const std::string &deps = "") {
    tavotest::PackageDir p;
    p.name = name;
    p.info = {{"description", "d"}, {"maintainer", "m"}};
    if (!deps.empty()) p.info.push_back({"install_dep_packages", deps});
    p.scripts["start-stop-status"] =
        "[ \"$1\" = stop ] && echo " + name + " >> /tmp/stops\nexit 0\n";
    p.enabled = true;
    tavotest::MakePackageDir(p);
}

TEST(ToolPipes, StopAllWhoseReaderIsGoneStillStopsEveryPackage) {
    Running("base");
    Running("app", "base");
    Running("lone");
    for (const char *json : {"", "--json"}) {
        SCOPED_TRACE(*json ? "json" : "text");
        tavotest::RemoveAll("/tmp/stops");
        int p[2];
        ASSERT_EQ(0, pipe2(p, O_CLOEXEC));
        close(p[0]);  // the reader is gone before the first line
        std::vector<std::string> args{"stop-all"};
        if (*json) args.push_back(json);
        const pid_t tool = StartTool(args, p[1]);
        close(p[1]);
        EXPECT_EQ(0, WaitTool(tool));
        std::vector<std::string> stops = tavotest::ReadLines("/tmp/stops");
        std::sort(stops.begin(), stops.end());
        EXPECT_EQ((std::vector<std::string>{"app", "base", "lone"}), stops);
    }
}

}  // namespace
