// Download and install from a server, followed through the task record.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tavoplatform/task.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "server/server_fixtures.h"
#include "support/support.h"
#include "tavopkg/json_util.h"
#include "tavopkg/package_manager.h"
#include "tavopkg/package_server.h"
#include "tavopkg/registry_paths.h"

using namespace TAVOPackageTool;
using namespace TAVOPackageServer;
using namespace srvtest;

namespace {

// TaskRecord("demo") builds this same name. It is also the name of the downloaded file inside the
// download directory.
const char kTask[] = "@TAVOPKG_DOWNLOAD_demo";

std::string BuildDemo(const std::string &version = "2.0-0001") {
    tavotest::Tpk t;
    t.name = "demo";
    t.version = version;
    t.info = InstallableInfo({{"displayname", "Demo App"}});
    t.payload = {{"bin/demo", std::string(200000, 'x')}};
    t.scripts["start-stop-status"] = "exit 0";
    // Every build goes to this one path, so a second call replaces the package of the first.
    const std::string path = "/tmp/src/demo.tpk";
    tavotest::BuildTpk(path, t);
    return path;
}

std::vector<std::string> Args(const Json::Value &line) {
    std::vector<std::string> out;
    for (const Json::Value &a : line) out.push_back(a.asString());
    return out;
}

class Download : public ::testing::Test {
  protected:
    // A fatal failure here keeps the test body from running. BackgroundInstall is never handed
    // dir, and the tests rely on it arriving at the same directory from the volume and the package
    // name.
    void SetUp() override { ASSERT_TRUE(PMSCreateDownloadTmpDir("/volume1", "demo", 0, dir)); }
    std::string dir;
};

}  // namespace

TEST_F(Download, MissingFileEndsWithFailureEverywhere) {
    // No route is set, so the download is answered with 404.
    TestServer srv;
    const std::string link = srv.Url() + "/dl/demo.tpk";
    LMX::Task task("@administrators", kTask);
    // The record has to be set up before DownloadPackage reports into it. getpid() names this
    // process as the one that does the work.
    ASSERT_TRUE(InitDownload(&task, "demo", 1000, link.c_str(), dir.c_str(), true, getpid()));
    std::string file;
    EXPECT_FALSE(DownloadPackage(&task, "alice", "Demo App", link.c_str(), nullptr, false,
                                 dir.c_str(), "enu", file));
    EXPECT_EQ(PKG_ERR_SERVER, TAVOPackageServer::getResult());

    Json::Value rec = TaskRecord("demo");
    // A progress of -1 marks the failure. The record is kept after a failed DownloadPackage, so
    // the outcome, link and size can still be read from it.
    EXPECT_EQ(-1, rec["progress"].asDouble());
    EXPECT_FALSE(rec["data"]["success"].asBool());
    EXPECT_EQ(link, rec["data"]["remote_link"].asString());
    EXPECT_EQ("1000", rec["data"]["size"].asString());
    auto notes = Notifications();
    ASSERT_EQ(1u, notes.size());
    // Index 4 carries the outcome, 5 the user, 7 the message key and 8 the display name. Later
    // tests pick these positions out by number.
    EXPECT_EQ((std::vector<std::string>{"tavolmxnotify", "-c", "TAVO.THB.PkgManApp.Instance", "-t",
                                        "false", "alice", "tree:leaf_packagemanage",
                                        "pkgmgr:download_pkg_fail", "Demo App"}),
              Args(notes[0]));
    EXPECT_FALSE(tavotest::Exists(dir));
    EXPECT_TRUE(tavotest::SyslogContains("Failed to download package, httpResponseCode=404"));
}

TEST_F(Download, ResolutionFailuresAreRetriedIntoACompleteFile) {
    // With DNS switched off, pkgs.test can be resolved only after the server has added it to
    // /etc/hosts, which it does after three lookups. The first attempts therefore have to fail in
    // name resolution.
    HostsOnly();
    ServerOptions o;
    o.hostsAfter = 3;
    o.hostsName = "pkgs.test";
    TestServer srv(o);
    const std::string tpk = BuildDemo();
    srv.File("/dl/demo.tpk", tpk, "application/octet-stream");
    const std::string link = "http://pkgs.test:" + std::to_string(srv.Port()) + "/dl/demo.tpk";

    LMX::Task task("@administrators", kTask);
    ASSERT_TRUE(InitDownload(&task, "demo", 0, link.c_str(), dir.c_str(), true, getpid()));
    std::string file;
    ASSERT_TRUE(DownloadPackage(&task, nullptr, "Demo App", link.c_str(),
                                tavotest::Md5Hex(tpk).c_str(), true, dir.c_str(), "enu", file));
    EXPECT_EQ(dir + "/" + kTask, file);
    EXPECT_EQ(tavotest::ReadFile(tpk), tavotest::ReadFile(file));

    Json::Value data = TaskRecord("demo")["data"];
    EXPECT_EQ("demo", data["id"].asString());
    // Neither call above was given a version, so this one can only have been read from the
    // downloaded package.
    EXPECT_EQ("2.0-0001", data["version"].asString());
    EXPECT_TRUE(data["installing"].asBool());
    // One request reached the server, with the download's own parameters.
    auto reqs = srv.RequestsOf("/dl/demo.tpk");
    // Attempts that failed in name resolution never reached the server, so the retries leave a
    // single request in its log.
    ASSERT_EQ(1u, reqs.size());
    Json::Value q = reqs[0]["query"];
    EXPECT_EQ("install", q["mode"].asString());
    EXPECT_EQ("", q["pkg_version"].asString());
    EXPECT_EQ("tavo_x64_sim1", q["unique"].asString());
    // A download sends fewer identity parameters than a catalogue query, which does carry arch and
    // timezone.
    EXPECT_FALSE(q.isMember("arch"));
    EXPECT_FALSE(q.isMember("timezone"));
    EXPECT_TRUE(Notifications().empty());
}

TEST_F(Download, WrongMd5IsNeverInstalled) {
    TestServer srv;
    const std::string tpk = BuildDemo();
    srv.File("/dl/demo.tpk", tpk, "application/octet-stream");
    const std::string link = srv.Url() + "/dl/demo.tpk";
    // It has the form of a real MD5 value, 32 hexadecimal digits, so the package is refused for
    // the mismatch and not for a malformed value.
    const char kBadMd5[] = "0123456789abcdef0123456789abcdef";

    LMX::Task task("@administrators", kTask);
    ASSERT_TRUE(InitDownload(&task, "demo", 0, link.c_str(), dir.c_str(), true, getpid()));
    std::string file;
    EXPECT_FALSE(DownloadPackage(&task, nullptr, "Demo App", link.c_str(), kBadMd5, true,
                                 dir.c_str(), "enu", file));
    Json::Value data = TaskRecord("demo")["data"];
    EXPECT_EQ("pkgmgr", data["sec"].asString());
    EXPECT_EQ("pkgmgr_pkg_broken", data["key"].asString());
    EXPECT_TRUE(tavotest::SyslogContains("Warning: Failed to verify the package"));
    // Clears the failed record so that BackgroundInstall below starts without a task of the same
    // name.
    task.remove();

    // The same bad checksum now goes through the full run of download and installation. It must
    // leave no installed package and, unlike DownloadPackage alone, no task record.
    EXPECT_FALSE(BackgroundInstall(nullptr, "/volume1", "demo", "Demo App", nullptr, "enu", 0,
                                   link.c_str(), kBadMd5, false));
    EXPECT_FALSE(tavotest::Exists("/var/packages/demo"));
    EXPECT_TRUE(TaskRecord("demo").isNull());
    // Failure notices are the only ones accepted, and having none passes as well. What must not
    // appear is a message that the installation completed.
    for (const Json::Value &n : Notifications())
        EXPECT_EQ("pkgmgr:download_pkg_fail", n[7].asString());
}

TEST_F(Download, BackgroundInstallInstallsAndClearsItsTask) {
    TestServer srv;
    const std::string tpk = BuildDemo();
    srv.File("/dl/demo.tpk", tpk, "application/octet-stream");
    const std::string link = srv.Url() + "/dl/demo.tpk";

    ASSERT_TRUE(BackgroundInstall("alice", "/volume1", "demo", "Demo App", nullptr, "enu", 0,
                                  link.c_str(), tavotest::Md5Hex(tpk).c_str(), false));
    EXPECT_TRUE(tavotest::Exists("/var/packages/demo/INFO"));
    // The record goes away after success too, so a finished installation is told from a running
    // one by its absence.
    EXPECT_TRUE(TaskRecord("demo").isNull());
    auto notes = Notifications();
    ASSERT_FALSE(notes.empty());
    // Other notices may come before the final one, so only the last is examined. The size check
    // that follows keeps the indexes up to 8 in range.
    std::vector<std::string> last = Args(notes.back());
    ASSERT_GE(last.size(), 9u);
    EXPECT_EQ("true", last[4]);
    EXPECT_EQ("alice", last[5]);
    EXPECT_EQ("pkgmgr:install_pkg_completed", last[7]);
    EXPECT_EQ("Demo App", last[8]);
    // The downloaded file does not outlive its installation.
    EXPECT_FALSE(tavotest::Exists(dir + "/" + kTask));
}

TEST_F(Download, CancelLeavesNoTaskAndSaysNothing) {
    TestServer srv;
    const std::string tpk = BuildDemo();
    // The slow reply keeps the download going long enough to be cancelled in the middle.
    srv.File("/dl/demo.tpk", tpk, "application/octet-stream", 20);
    const std::string link = srv.Url() + "/dl/demo.tpk";

    // The installation runs in its own process so that SIGTERM can stop it without ending the
    // test. The child leaves through _exit, because running the destructor of srv there would stop
    // the server that the parent still uses.
    pid_t child = fork();
    if (child == 0) {
        bool ok = BackgroundInstall(nullptr, "/volume1", "demo", "Demo App", nullptr, "enu", 0,
                                    link.c_str(), nullptr, false);
        _exit(ok ? 0 : 1);
    }
    // The logged request proves that the download has begun. A signal sent earlier could end the
    // child before there was anything to cancel.
    ASSERT_TRUE(WaitFor([&] { return !srv.RequestsOf("/dl/demo.tpk").empty(); }));
    // While it downloads, the directory is the library's alone.
    EXPECT_EQ(0700, tavotest::FileMode(dir));
    // Octal 022 is the write permission for group and others. If they could write to the parent
    // directory, they could replace the download directory in spite of its own mode 0700.
    EXPECT_EQ(0, tavotest::FileMode(dir.substr(0, dir.rfind('/'))) & 022);
    kill(child, SIGTERM);
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    // The child must have ended by itself with status 1, which means that BackgroundInstall took
    // the signal as a cancel and returned false. A child killed outright by SIGTERM would fail
    // here.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(1, WEXITSTATUS(status));
    EXPECT_TRUE(TaskRecord("demo").isNull());
    EXPECT_TRUE(Notifications().empty());
    EXPECT_FALSE(tavotest::Exists("/var/packages/demo"));
}

TEST_F(Download, ADownloadDirectoryThatIsALinkIsRefused) {
    TestServer srv;
    srv.File("/dl/demo.tpk", BuildDemo(), "application/octet-stream");
    // symlink does not replace an existing path, so the real directory has to go first.
    tavotest::RemoveAll(dir);
    tavotest::MakeDirs("/tmp/elsewhere");
    ASSERT_EQ(0, symlink("/tmp/elsewhere", dir.c_str()));

    EXPECT_FALSE(BackgroundInstall(nullptr, "/volume1", "demo", "Demo App", nullptr, "enu", 0,
                                   (srv.Url() + "/dl/demo.tpk").c_str(), nullptr, false));
    // The refusal comes before any network traffic, and the target of the link must stay empty.
    // The shell test below also counts hidden files, because ls -A lists them.
    EXPECT_TRUE(srv.Requests().empty());
    EXPECT_EQ(0, tavotest::Run({"/bin/sh", "-c", "[ -z \"$(ls -A /tmp/elsewhere)\" ]"}).status);
}

TEST_F(Download, IsInstallingClearsStaleRecordsOnly) {
    const std::string file = dir + "/" + kTask;
    // The child exits at once and is reaped, which leaves a number that belongs to no running
    // process. Without the waitpid it would remain a zombie, whose number still counts as
    // existing.
    pid_t dead = fork();
    if (dead == 0) _exit(0);
    waitpid(dead, nullptr, 0);

    // The announced size is 100 bytes. A live process is enough for true even with nothing on
    // disk. With a dead one, 100 of 100 bytes count only if blqinst is false: the same file with
    // blqinst true is a crashed run, and 99 bytes are incomplete.
    struct Case {
        const char *what;
        int pid;
        bool blqinst;
        size_t have;  // bytes of the downloaded file
        bool answer;
    } cases[] = {
        {"another live run", (int)getppid(), true, 0, true},
        {"a complete download", (int)dead, false, 100, true},
        {"a crashed run", (int)dead, true, 100, false},
        {"an incomplete download", (int)dead, false, 99, false},
    };
    for (const Case &c : cases) {
        // A case that answers false removes the directory, so it is made again for each round.
        tavotest::MakeDirs(dir);
        tavotest::WriteFile(file, std::string(c.have, 'x'));
        LMX::Task task("@administrators", kTask);
        ASSERT_TRUE(
            InitDownload(&task, "demo", 100, "http://x/demo.tpk", dir.c_str(), c.blqinst, c.pid));
        EXPECT_EQ(c.answer, IsInstalling("demo")) << c.what;
        // The answer, the task record and the directory have to agree: true keeps both, false
        // clears both.
        EXPECT_EQ(c.answer, !TaskRecord("demo").isNull()) << c.what;
        EXPECT_EQ(c.answer, tavotest::Exists(dir)) << c.what;
        task.remove();
    }
}

// A download larger than 32 bits can count: a server announcing 4 GiB and
// 2 MiB. Its progress must stay that small fraction while the first MiB
// arrives (counted in 32 bits it would pass half way, or go negative), and a
// complete download of that size on disk (a sparse file) is recognised.
TEST_F(Download, SizesBeyondTwoGiB) {
    // This is 4297064448 bytes. The low 32 bits alone give 2097152, and the 1 MiB body would be
    // half of that.
    const uint64_t kBig = (4ULL << 30) + (2ULL << 20);
    TestServer srv;
    Json::Value r;
    r["status"] = 200;
    r["type"] = "application/octet-stream";
    // The body is far shorter than the length announced below, so the download cannot complete
    // while the test watches it.
    r["body"] = std::string(1 << 20, 'x');
    r["length"] = std::to_string(kBig);
    r["slow"] = 3;
    srv.Route("/dl/big.tpk", "*", r);
    const std::string link = srv.Url() + "/dl/big.tpk";

    pid_t child = fork();
    if (child == 0) {
        LMX::Task task("@administrators", kTask);
        std::string file;
        if (!InitDownload(&task, "demo", kBig, link.c_str(), dir.c_str(), true, getpid())) _exit(2);
        DownloadPackage(&task, "alice", "Demo App", link.c_str(), nullptr, false, dir.c_str(),
                        "enu", file);
        _exit(0);
    }
    double seen = 0;
    EXPECT_TRUE(WaitFor([&] {
        const Json::Value rec = TaskRecord("demo");
        seen = rec["progress"].asDouble();
        // This is about 86000 bytes of the full size. A progress of 0 at the start or -1 after a
        // failure does not pass it.
        return seen > 2e-5;  // past the first piece
    })) << seen;
    // One MiB of the full size is about 0.000244, and the factor 1.01 leaves one percent for
    // rounding. Progress counted against a size cut to 32 bits would be thousands of times larger.
    EXPECT_LT(seen, double(1 << 20) / double(kBig) * 1.01);
    // InitDownload was given true but DownloadPackage false, and the record follows the latter
    // while the download runs.
    EXPECT_FALSE(TaskRecord("demo")["data"]["installing"].asBool());
    EXPECT_EQ(std::to_string(kBig), TaskRecord("demo")["data"]["size"].asString());
    // SIGKILL cannot be caught, so the child does none of the clearing up that a cancel by SIGTERM
    // would do.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);

    // A finished download of that size (sparse: no 4 GiB are written) is kept,
    // one byte short of it is not.
    const std::string file = dir + "/" + kTask;
    pid_t dead = fork();
    if (dead == 0) _exit(0);
    waitpid(dead, nullptr, 0);
    for (const uint64_t have : {kBig, kBig - 1}) {
        tavotest::MakeDirs(dir);
        tavotest::WriteFile(file, "");
        // Growing the file this way leaves a hole that reads as zeros, so its size is the full one
        // while hardly any disk space is used.
        ASSERT_EQ(0, truncate(file.c_str(), static_cast<off_t>(have)));
        LMX::Task task("@administrators", kTask);
        // With false for an installation and a dead process, only the file's size is left to
        // decide, as in the complete and incomplete cases of the test above.
        ASSERT_TRUE(InitDownload(&task, "demo", kBig, link.c_str(), dir.c_str(), false, dead));
        EXPECT_EQ(have == kBig, IsInstalling("demo")) << have;
        task.remove();
    }
}

TEST_F(Download, AnInstalledStoppedPackageIsStartedNotDownloaded) {
    TestServer srv;
    tavotest::Tpk t;
    t.name = "demo";
    t.version = "1.0";
    t.info = InstallableInfo();
    // The marker file stands for the running state. start creates it, and status exits with 0 when
    // it exists and with 3, the usual code for a service that is not running, when it does not.
    t.scripts["start-stop-status"] =
        "case \"$1\" in start) touch /tmp/demo-started; exit 0;; status) [ -e /tmp/demo-started ] "
        "&& exit 0; exit 3;; esac\nexit 0\n";
    tavotest::BuildTpk("/tmp/src/demo-1.0.tpk", t);
    PackageManager pm;
    ASSERT_TRUE(pm.installTPK(nullptr, "/tmp/src/demo-1.0.tpk", "/volume1"));
    // The installation may already have started the package. Without the marker its status script
    // reports it as stopped.
    tavotest::RemoveAll("/tmp/demo-started");

    PackageInfo entry;
    entry.package = "demo";
    entry.version = "2.0";
    entry.link = srv.Url() + "/dl/demo.tpk";
    // The entry offers 2.0 while 1.0 is installed, and the server has no route for the link.
    // Success together with an empty request log shows that the installed version was started and
    // no upgrade was tried.
    EXPECT_TRUE(StartOrDownloadInstall(nullptr, "enu", "/volume1", nullptr, entry));
    EXPECT_TRUE(tavotest::Exists("/tmp/demo-started"));
    EXPECT_TRUE(srv.Requests().empty());
}

TEST_F(Download, ANewPackageNeedsAVolume) {
    // The package is put where a finished download would lie, so Install can be tested without
    // DownloadPackage.
    tavotest::WriteFile(dir + "/" + kTask, tavotest::ReadFile(BuildDemo()));
    LMX::Task task("@administrators", kTask);
    ASSERT_TRUE(InitDownload(&task, "demo", 0, "http://x/demo.tpk", dir.c_str(), true, getpid()));
    EXPECT_FALSE(Install(&task, nullptr, nullptr, "demo", dir.c_str(), false, nullptr, "enu"));
    EXPECT_TRUE(tavotest::SyslogContains("no selected volume"));
    Json::Value rec = TaskRecord("demo");
    EXPECT_EQ(-1, rec["progress"].asDouble());
    EXPECT_FALSE(rec["data"]["success"].asBool());
    auto notes = Notifications();
    ASSERT_EQ(1u, notes.size());
    // No user was given, so the notice goes to @administrators, and the package name stands where
    // the other tests have a display name.
    EXPECT_EQ((std::vector<std::string>{"tavolmxnotify", "-c", "TAVO.THB.PkgManApp.Instance", "-t",
                                        "false", "@administrators", "tree:leaf_packagemanage",
                                        "pkgmgr:install_pkg_fail", "demo", ""}),
              Args(notes[0]));
    // A failed installation clears the download directory, as a failed download does.
    EXPECT_FALSE(tavotest::Exists(dir));
}
