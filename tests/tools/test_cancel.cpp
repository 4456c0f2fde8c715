// Ctrl-C and SIGTERM during a slow download from the package server: the tool
// stops at once with 130, removes the partial file, leaves no task record, and
// the package lock is free again. A failed download's progress ends "failed"; a
// wait for the lock says who holds it.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <tavoplatform/task.h>
#include <unistd.h>

#include "server/server_fixtures.h"
#include "tavopkg/package_manager.h"
#include "tools/tools_fixtures.h"

namespace {

using tooltest::Tool;

// Regular files below the download folders (on the volume, else the system's temporary one).
std::string Downloads() {
    // An empty answer means that no download file exists. The cancel test uses this twice: to see
    // that a download has begun, and to see that nothing of it is left.
    std::string found;
    for (const char *root : {"/volume1", "/tmp/@tmp", "/var/@tmp"}) {
        if (!tavotest::Exists(root)) continue;
        found +=
            tavotest::Run({"/usr/bin/find", root, "-path", "*/@tavopkg/@download/*", "-type", "f"})
                .out;
    }
    return found;
}

// Starts the tool with its outputs in files; answers its process id.
pid_t Start(const std::vector<std::string> &args, const std::string &base) {
    // The tool is forked by hand because Tool() answers only after the run has ended, and the test
    // must send a signal in the middle of it.
    const pid_t pid = fork();
    if (pid == 0) {
        const int o = open((base + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int e = open((base + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // The child leaves through _exit, so it does not run the test program's exit handlers or
        // flush its copied buffers. 126 tells of an output file that could not be opened, 127 of a
        // failed execv.
        if (o < 0 || e < 0) _exit(126);
        dup2(o, 1);
        dup2(e, 2);
        // The entries point into args without copying, which holds because args outlives the execv
        // call. execv needs the null pointer at the end to find where the list stops.
        std::vector<char *> argv = {const_cast<char *>(tooltest::kTool)};
        for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(tooltest::kTool, argv.data());
        _exit(127);
    }
    // The parent does not wait here. The caller has to collect the child with waitpid.
    return pid;
}

TEST(ToolCancel, ASignalDuringASlowDownloadLeavesNothingBehind) {
    srvtest::TestServer server;
    const std::string tpk = tooltest::BuildExample("demo-hello");
    Json::Value e;
    e["package"] = "demo-hello";
    e["version"] = "1.0-0001";
    e["dname"] = "Demo Hello";
    e["link"] = server.Url() + "/demo-hello.tpk";
    // Size and md5 are taken from the real file, so the catalogue entry agrees with what the
    // server sends.
    e["size"] = static_cast<Json::UInt64>(tavotest::ReadFile(tpk).size());
    e["md5"] = tavotest::Md5Hex(tpk);
    Json::Value catalogue;
    catalogue["packages"].append(e);
    server.Json200("/api/getPackageList.php", catalogue);
    // A minute for the whole file: only the first piece comes before the signal.
    server.File("/demo-hello.tpk", tpk, "application/octet-stream", 60);
    srvtest::SetDefaultKey("package_server", server.Url());

    // Both signals run against the same server and folders. The second round relies on the first
    // having left no file, or it would take the old one for its own download.
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig == SIGINT ? "SIGINT" : "SIGTERM");
        const std::string base = "/tmp/cancel." + std::to_string(sig);
        const pid_t pid = Start({"server", "install", "demo-hello"}, base);
        bool partial = false;
        // This polls for up to 400 times 50 ms, about 20 seconds. That is well within the 60
        // seconds the whole file takes, so the signal arrives while the download is still going
        // on.
        for (int i = 0; i < 400 && !partial; ++i) {
            usleep(50 * 1000);
            partial = !Downloads().empty();
        }
        ASSERT_TRUE(partial) << "the download did not begin\n" << tavotest::ReadFile(base + ".err");
        ASSERT_EQ(kill(pid, sig), 0);
        int st = 0;
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        const std::string out = tavotest::ReadFile(base + ".out");
        const std::string err = tavotest::ReadFile(base + ".err");
        // The tool must catch the signal and exit by itself. Death by the signal would also end
        // the process, but without its clean-up. The code is 130 for SIGTERM too.
        ASSERT_TRUE(WIFEXITED(st)) << "killed by signal " << WTERMSIG(st) << "\n" << err;
        EXPECT_EQ(WEXITSTATUS(st), 130) << out << err;
        EXPECT_NE(err.find("cancelled"), std::string::npos) << err;
        EXPECT_NE(out.find("downloading demo-hello: cancelled"), std::string::npos) << out;
        EXPECT_EQ(Downloads(), "") << "the partial file stays";
        EXPECT_FALSE(LMX::TaskMgr("@administrators").hasTask("@TAVOPKG_DOWNLOAD_demo-hello"));
        EXPECT_FALSE(tavotest::Exists("/var/packages/demo-hello"));
        TAVOPackageTool::PackageManager lock;
        // A wait of 0 does not give a late release time to happen. The lock is handed back
        // afterwards so that the next round's tool can take it.
        EXPECT_TRUE(lock.ExLock(0)) << "the package lock is still held";
        lock.UnLock();
    }
}

TEST(ToolCancel, AFailedDownloadEndsItsProgressWithFailed) {
    srvtest::TestServer server;
    Json::Value e;
    e["package"] = "demo-hello";
    e["version"] = "1.0-0001";
    e["dname"] = "Demo Hello";
    // The server is given no file for this path, so the catalogue loads and the failure comes only
    // with the download.
    e["link"] = server.Url() + "/missing.tpk";
    e["size"] = 1000;
    Json::Value catalogue;
    catalogue["packages"].append(e);
    server.Json200("/api/getPackageList.php", catalogue);
    srvtest::SetDefaultKey("package_server", server.Url());
    const auto r = Tool({"server", "install", "demo-hello"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("downloading demo-hello: failed"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("finished"), std::string::npos) << r.out;
}

TEST(ToolCancel, AWaitForTheLockNamesItsHolder) {
    ASSERT_EQ(Tool({"install", tooltest::BuildExample("demo-clock")}).status, 0);
    // The pipe puts the two processes in order: the read below blocks until the child has tried
    // for the lock, so the tool cannot start before it is held.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t holder = fork();
    if (holder == 0) {
        TAVOPackageTool::PackageManager m;
        const bool locked = m.ExLock(5);
        if (write(ready[1], locked ? "y" : "n", 1) != 1) _exit(1);
        // The lock is kept for 2 seconds, far less than the 180 the tool is ready to wait, so the
        // start meets the lock and still succeeds. There is no UnLock call: the lock ends with the
        // process.
        sleep(2);
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    const auto r = Tool({"start", "demo-clock"});
    waitpid(holder, nullptr, 0);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("waiting for the package lock, held by process " + std::to_string(holder)),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("waiting up to 180 s"), std::string::npos) << r.err;
}

}  // namespace
