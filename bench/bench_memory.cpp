// Peak resident memory of listing 5,000 installed packages, measured on a
// fresh child process (wait4's ru_maxrss), against the total size of their
// INFO files. Also shown: an idle child (the process and its libraries) and
// a child that only keeps every INFO file's bytes in memory. And the peak of a
// catalogue query whose server sends 256 MiB without telling the length: the
// reply limit (32 MiB) bounds it.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "report.h"
#include "tavopkg/tavopkg.h"
#include "workload.h"

using namespace TAVOPackageTool;

namespace {

int child(const std::string &mode) {
    if (mode == "list") {
        PackageManager pm;
        std::vector<PackageInfo> out;
        pm.enumPackageInfo(out, nullptr);
        return out.empty() ? 1 : 0;
    }
    if (mode == "reply") {
        std::string reply;
        const std::string url = std::string("http://127.0.0.1:") + getenv("BENCH_REPLY_PORT") + "/";
        return PMSDownloadSendRequest(url.c_str(), false, reply, nullptr) ? 1 : 0;
    }
    if (mode == "order" || mode == "records") {
        // The catalogue order of a 5,000-entry catalogue: every entry may
        // depend on up to four earlier ones; the last entry is asked for, so
        // its ancestry is most of the catalogue. "records" only builds them.
        bench::Rng rng(31);
        std::vector<PackageInfo> pkgs(5000);
        for (size_t i = 0; i < pkgs.size(); ++i) {
            pkgs[i].package = bench::packageName(i);
            pkgs[i].version = "1.0-0001";
            for (uint64_t d = 0, k = i ? rng.range(1, 4) : 0; d < k; ++d) {
                PackageBasicInfo dep;
                dep.name = bench::packageName(rng.next() % i);
                pkgs[i].install_dep_packages.push_back(dep);
            }
        }
        if (mode == "records") return pkgs.empty() ? 1 : 0;
        PackageManager pm;
        std::vector<std::string> order;
        const std::string last = bench::packageName(pkgs.size() - 1);
        const bool ok = pm.getAncestryDependencyOrder(last.c_str(), pkgs, order);
        fprintf(stderr, "catalogue order: %s, %zu of %d entries\n", ok ? "ordered" : "failed",
                order.size(), 5000);
        return ok && order.size() > 100 ? 0 : 1;
    }
    if (mode == "keep") {
        std::vector<std::string> all;
        for (size_t i = 0; i < 5000; ++i)
            all.push_back(bench::readFile("/var/packages/" + bench::packageName(i) + "/INFO"));
        return all.empty() ? 1 : 0;
    }
    return 0;  // idle
}

// Peak RSS in bytes of a fresh run of this program in the given mode.
double peakOf(const char *self, const char *mode) {
    pid_t pid = fork();
    if (pid < 0) bench::die("fork failed");
    if (pid == 0) {
        execl(self, self, "--child", mode, static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    struct rusage ru;
    if (wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        bench::die("the %s child failed", mode);
    return static_cast<double>(ru.ru_maxrss) * 1024.0;
}

// A server of one reply: 256 MiB of zeros, no length, then the connection closes. Answers the
// port; the server runs in a child that is killed afterwards.
int serveHugeReply(pid_t &server) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (s < 0 || bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(s, 4) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) != 0)
        bench::die("cannot listen");
    server = fork();
    if (server == 0) {
        signal(SIGPIPE, SIG_IGN);
        for (;;) {
            int c = accept(s, nullptr, nullptr);
            if (c < 0) continue;
            char req[4096];
            if (recv(c, req, sizeof req, 0) <= 0) {
                close(c);
                continue;
            }
            const char head[] =
                "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                "Connection: close\r\n\r\n";
            send(c, head, sizeof head - 1, 0);
            std::vector<char> chunk(1 << 20, '0');
            for (int i = 0; i < 256; ++i)
                if (send(c, chunk.data(), chunk.size(), 0) < 0) break;
            close(c);
        }
    }
    close(s);
    return ntohs(a.sin_port);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 3 && strcmp(argv[1], "--child") == 0) return child(argv[2]);
    const size_t n = 5000;
    const bench::RegistryStats &st = bench::RegistrySwap::use(n);
    const double info = static_cast<double>(st.infoBytes);
    const double bound = 1.5 * info + 10.0 * 1048576.0;

    const double idle = peakOf("/proc/self/exe", "idle");
    const double keep = peakOf("/proc/self/exe", "keep");
    const double list = peakOf("/proc/self/exe", "list");
    char target[64];
    snprintf(target, sizeof target, "<= %.1f MiB", bound / 1048576.0);
    bench::figureBytes("6", "peak RSS, idle process (reference)", 0, idle, info, bound, "-");
    bench::figureBytes("6", "peak RSS, INFO bytes kept (reference)", n, keep, info, bound, "-");
    bench::figureBytes("6", "peak RSS, listing 5000 packages", n, list, info, bound, target);

    // The catalogue order against the records it orders; the adjacency matrix
    // of 5,000 vertices alone was 5,000 x 5,000 64-bit entries (190.7 MiB).
    const double records = peakOf("/proc/self/exe", "records");
    const double order = peakOf("/proc/self/exe", "order");
    const double orderBound = records + 32.0 * 1048576.0;
    snprintf(target, sizeof target, "<= %.1f MiB", orderBound / 1048576.0);
    bench::figureBytes("6", "peak RSS, catalogue order 5000 entries", 5000, order, records,
                       orderBound, target);

    pid_t server = -1;
    setenv("BENCH_REPLY_PORT", std::to_string(serveHugeReply(server)).c_str(), 1);
    const double reply = peakOf("/proc/self/exe", "reply");
    kill(server, SIGKILL);
    waitpid(server, nullptr, 0);
    const double replyBound = idle + 2.0 * 32.0 * 1048576.0;
    snprintf(target, sizeof target, "<= %.1f MiB", replyBound / 1048576.0);
    bench::figureBytes("6", "peak RSS, 256 MiB catalogue reply", 256, reply, idle, replyBound,
                       target);
    return 0;
}
