// Package servers that misbehave in the transfer itself: stalls, short bodies, bodies over
// their limits, redirects to other protocols, and what cancels and removed task records do
// to the downloads that follow.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <tavoplatform/task.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "server/server_fixtures.h"
#include "support/support.h"
#include "tavopkg/curl_tool.h"
#include "tavopkg/package_server.h"
#include "tavopkg/registry_paths.h"

using namespace TAVOPackageTool;
using namespace srvtest;

namespace {

const char kOwner[] = "@administrators";
const char kLimits[] = "/usr/tavo/etc/packages/<download_limits>";

std::string BuildPackage(const std::string &name, size_t payload) {
    tavotest::Tpk t;
    t.name = name;
    t.info = InstallableInfo({{"displayname", "Demo App"}});
    t.payload = {{"bin/demo", std::string(payload, 'x')}};
    t.scripts["start-stop-status"] = "exit 0";
    // The payload size is part of the file name, so packages of one name built with different
    // payloads do not overwrite each other.
    const std::string path = "/tmp/src/" + name + "-" + std::to_string(payload) + ".tpk";
    tavotest::BuildTpk(path, t);
    return path;
}

uint64_t SizeOf(const std::string &path) { return tavotest::ReadFile(path).size(); }

// This is the reply of a well-behaved server. Tests spoil it by adding cut, stall or no_length to
// a copy.
Json::Value FileReply(const std::string &file) {
    Json::Value r;
    r["status"] = 200;
    r["type"] = "application/octet-stream";
    r["file"] = file;
    return r;
}

// One download of name from link through the task record, as the server install makes it.
bool Download(const std::string &name, const std::string &link, uint64_t size) {
    // The directory has to exist before the task is set up, since both InitDownload and
    // DownloadPackage are handed its path.
    std::string dir;
    EXPECT_TRUE(PMSCreateDownloadTmpDir("/volume1", name.c_str(), 0, dir));
    // The record's name is built from the package name, and ARemovedTaskRecordStaysRemoved opens
    // the record by that same name from another process.
    LMX::Task task(kOwner, "@TAVOPKG_DOWNLOAD_" + name);
    // getpid() is taken in the process that downloads, so in the forking tests the child records
    // its own pid and not the test runner's.
    EXPECT_TRUE(TAVOPackageServer::InitDownload(&task, name.c_str(), size, link.c_str(),
                                                dir.c_str(), true, getpid()));
    std::string file;
    return TAVOPackageServer::DownloadPackage(&task, nullptr, "Demo App", link.c_str(), nullptr,
                                              false, dir.c_str(), "enu", file);
}

}  // namespace

// Each of these transfers leaves no package file to install: the download fails with 295 and
// its own reason, and the task says so.
TEST(HostileTransfer, PackageThatDoesNotArriveWholeIsAFailedDownload) {
    // The stall time of 1 second is far below the 30 seconds the stalling server pauses. The
    // margin is added to the catalogue's size to get the limit on the body.
    tavotest::WriteKeyValueFile(kLimits, tavotest::KeyValues{{"transfer_stall_time", "1"},
                                                             {"package_size_margin", "4096"}});
    TestServer srv;
    const std::string tpk = BuildPackage("demo", 200000);
    const uint64_t size = SizeOf(tpk);
    // Sound (tar ignores what follows its end), but not the size the catalogue names.
    const std::string other = "/tmp/src/demo-longer.tpk";
    tavotest::WriteFile(other, tavotest::ReadFile(tpk) + std::string(10240, '\0'));

    struct Case {
        const char *label;
        Json::Value reply;
        uint64_t size;     // the catalogue's
        const char *says;  // in the system log
    };
    Json::Value stall = FileReply(tpk), cut = FileReply(tpk), shortNoLength = FileReply(tpk),
                over = FileReply(tpk), toFile;
    // Half the body and then a 30 second pause: the connection stays open, so only the stall time
    // can end the attempt.
    stall["cut"] = (Json::UInt64)(size / 2);
    stall["stall"] = 30;
    // The same half body without the pause. The announced length is still that of the whole file,
    // so the transfer itself can tell that bytes are missing.
    cut["cut"] = (Json::UInt64)(size / 2);
    shortNoLength["cut"] = (Json::UInt64)(size / 2);
    // With no length announced, the end of the body looks like a normal end, and only the
    // comparison with the catalogue's size shows that half is missing.
    shortNoLength["no_length"] = true;
    // Paired below with a catalogue size of 1000, this gives a limit of 1000 + 4096 = 5096 bytes.
    // With no length told, the excess can only be found by counting what arrives.
    over["no_length"] = true;
    // The target is a local file whose lines are easy to recognise, so the search for root: below
    // would find it if the redirect were followed.
    toFile["status"] = 302;
    toFile["headers"]["Location"] = "file:///etc/passwd";
    const Case cases[] = {
        {"stalls half way past the time limit", stall, size, "the transfer stalled or timed out"},
        {"cut short of its length", cut, size, "the transfer ended short of its length"},
        {"cut short, with no length told", shortNoLength, size, "bytes arrived, the catalogue"},
        {"a sound package of another size", FileReply(other), size,
         "bytes arrived, the catalogue names"},
        {"over the catalogue's size and its margin", over, 1000, "the reply is larger than 5096"},
        {"a redirect to file://", toFile, size, "refused the redirect to file:///etc/passwd"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // The route is set again under the same path for each case, and the package name stays
        // demo, so each download also starts over the failed record and leftovers of the one
        // before.
        srv.Route("/dl/demo.tpk", "*", c.reply);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_FALSE(Download("demo", srv.Url() + "/dl/demo.tpk", c.size));
        // The log speaks of 4 attempts. If each waited out the 30 second pause, the stalled case
        // would take 120 seconds, so staying under 60 shows that the stall time cuts them short.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
        EXPECT_EQ(PKG_ERR_SERVER, TAVOPackageServer::getResult());
        EXPECT_TRUE(tavotest::SyslogContains(c.says)) << c.says;
        Json::Value rec = TaskRecord("demo");
        // A failed download keeps its record with progress -1, where a finished one has 1. A
        // cancelled one has no record at all, as ACancelEndsOnlyItsOwnDownload checks.
        EXPECT_EQ(-1, rec["progress"].asDouble());
        EXPECT_FALSE(rec["data"]["success"].asBool());
        EXPECT_EQ("", tavotest::Sh("grep -rl '^root:' /volume1 2>/dev/null").out);
    }
    EXPECT_TRUE(tavotest::SyslogContains("no attempt of 4 completed"));

    // The same server, serving the package whole.
    srv.Route("/dl/demo.tpk", "*", FileReply(tpk));
    // After six failures under the same task name a good reply must still succeed, so a failed
    // record may not block a later download.
    EXPECT_TRUE(Download("demo", srv.Url() + "/dl/demo.tpk", size));
    EXPECT_EQ(1, TaskRecord("demo")["progress"].asDouble());
}

// Replies held in memory (catalogues, feeds) and images have limits of their own, told by
// the length or not.
TEST(HostileTransfer, RepliesOverTheirLimitAreRefused) {
    TestServer srv;
    // When told is false the reply carries no length, and the client can learn the size only by
    // counting bytes as they come in. Each limit is tried both ways because the two checks happen
    // at different moments.
    auto zeros = [](uint64_t n, bool told) {
        Json::Value r;
        r["status"] = 200;
        r["type"] = "image/png";
        r["size"] = (Json::UInt64)n;
        if (!told) r["no_length"] = true;
        return r;
    };
    struct Case {
        const char *label;
        uint64_t bytes;
        bool told;
        bool image;  // PMSDownloadFile, else PMSDownloadSendRequest
        bool ok;
    };
    const Case cases[] = {
        {"catalogue of 33 MiB, length told", 33ull << 20, true, false, false},
        {"catalogue of 33 MiB, length untold", 33ull << 20, false, false, false},
        {"catalogue of 1 MiB", 1ull << 20, false, false, true},
        {"image of 11 MiB, length told", 11ull << 20, true, true, false},
        {"image of 11 MiB, length untold", 11ull << 20, false, true, false},
        {"image of 1 MiB", 1ull << 20, false, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        srv.Route("/big", "*", zeros(c.bytes, c.told));
        const std::string url = srv.Url() + "/big";
        if (c.image) {
            EXPECT_EQ(c.ok, PMSDownloadFile(url.c_str(), "/tmp/image", nullptr, nullptr, nullptr));
            if (c.ok) {
                EXPECT_EQ(c.bytes, SizeOf("/tmp/image"));
            }
        } else {
            // The starting text shows what happens to the caller's string. A refused reply leaves
            // its 6 characters, and an accepted one replaces them, giving 1048576 bytes and not
            // 1048582.
            std::string reply = "before";
            EXPECT_EQ(c.ok, PMSDownloadSendRequest(url.c_str(), false, reply, nullptr));
            EXPECT_EQ(c.ok ? c.bytes : 6, reply.size());
        }
    }
    EXPECT_TRUE(tavotest::SyslogContains("the reply is larger than 33554432 bytes"));
    EXPECT_TRUE(tavotest::SyslogContains("the reply is larger than 10485760 bytes"));

    // Each limit is a setting.
    tavotest::WriteKeyValueFile(
        kLimits, tavotest::KeyValues{{"reply_max_size", "1000"}, {"image_max_size", "1000"}});
    // One byte over the limit is refused and exactly 1000 bytes pass further down, so the limit
    // itself is still allowed.
    srv.Route("/big", "*", zeros(1001, false));
    std::string reply;
    EXPECT_FALSE(PMSDownloadSendRequest((srv.Url() + "/big").c_str(), false, reply, nullptr));
    EXPECT_FALSE(
        PMSDownloadFile((srv.Url() + "/big").c_str(), "/tmp/image", nullptr, nullptr, nullptr));
    srv.Route("/big", "*", zeros(1000, false));
    EXPECT_TRUE(PMSDownloadSendRequest((srv.Url() + "/big").c_str(), false, reply, nullptr));
}

// Redirects lead to http or https only, and never from https back to http.
TEST(HostileTransfer, RedirectsStayOnTheWebAndNeverLeaveHttps) {
    TestServer plain;
    plain.Json200("/x.json", Json::Value("plain"));
    Json::Value toFile;
    toFile["status"] = 302;
    toFile["headers"]["Location"] = "file:///etc/passwd";
    plain.Route("/to-file", "*", toFile);
    std::string reply;
    EXPECT_FALSE(PMSDownloadSendRequest((plain.Url() + "/to-file").c_str(), false, reply, nullptr));
    // The body is checked as well as the return value, because a failed call could still have
    // copied the local file into the reply.
    EXPECT_EQ(std::string::npos, reply.find("root:"));
    EXPECT_FALSE(
        PMSDownloadFile((plain.Url() + "/to-file").c_str(), "/tmp/got", nullptr, nullptr, nullptr));
    EXPECT_EQ(std::string::npos, tavotest::ReadFile("/tmp/got").find("root:"));

    // The test CA goes into the bundle before the TLS server is used. Without it the handshake
    // would fail, and /down would be refused for the wrong reason; the success of /along shows the
    // certificate is accepted.
    MakeTestCa("/tmp/ca");
    tavotest::WriteFile(kCaBundle, tavotest::ReadFile("/tmp/ca/ca.crt"));
    ServerOptions o;
    o.tls = true;
    o.certDir = "/tmp/ca";
    TestServer secure(o);
    secure.Json200("/x.json", Json::Value("secure"));
    Json::Value down, along;
    down["status"] = 302;
    // The target on the plain server exists and answers 200, so if the redirect were followed the
    // query would succeed and the plain server would have a request to show.
    down["headers"]["Location"] = plain.Url() + "/x.json";
    along["status"] = 302;
    along["headers"]["Location"] = secure.Url() + "/x.json";
    secure.Route("/down", "*", down);
    secure.Route("/along", "*", along);

    // Emptied first, so that the empty string expected after /down speaks for this query and not
    // for what the /to-file query left.
    reply.clear();
    EXPECT_FALSE(PMSDownloadSendRequest((secure.Url() + "/down").c_str(), false, reply, nullptr));
    EXPECT_EQ("", reply);
    EXPECT_TRUE(plain.RequestsOf("/x.json").empty()) << "followed https to http";
    EXPECT_TRUE(tavotest::SyslogContains("refused the redirect to " + plain.Url() + "/x.json"));
    EXPECT_TRUE(PMSDownloadSendRequest((secure.Url() + "/along").c_str(), false, reply, nullptr));
    // The served value is a JSON string, so its quotes are part of the body. The word inside tells
    // which of the two servers answered.
    EXPECT_EQ("\"secure\"", reply);
    // From http, https is as good.
    Json::Value up;
    up["status"] = 302;
    up["headers"]["Location"] = secure.Url() + "/x.json";
    plain.Route("/up", "*", up);
    EXPECT_TRUE(PMSDownloadSendRequest((plain.Url() + "/up").c_str(), false, reply, nullptr));
    EXPECT_EQ("\"secure\"", reply);
}

// An attempt that timed out half way leaves nothing of itself in the reply of the next.
TEST(HostileTransfer, RetryOfAQueryStartsFromAnEmptyBody) {
    tavotest::WriteKeyValueFile(kLimits, tavotest::KeyValues{{"transfer_stall_time", "1"}});
    TestServer srv;
    const std::string body = "{\"packages\":[]}";
    Json::Value first, second, seq;
    first["status"] = 200;
    first["type"] = "application/json";
    first["body"] = body;
    // The first answer stops after 5 of its 15 bytes. If they were kept, the retry would append to
    // them and the reply would be 20 bytes long and no longer valid JSON.
    first["cut"] = 5;
    first["stall"] = 30;
    // The second answer is a copy without the two faults, so both attempts are offered the same
    // body.
    second = first;
    second.removeMember("cut");
    second.removeMember("stall");
    seq["sequence"].append(first);
    seq["sequence"].append(second);
    srv.Route("/q", "*", seq);
    std::string reply;
    EXPECT_TRUE(PMSDownloadSendRequest((srv.Url() + "/q").c_str(), false, reply, nullptr));
    EXPECT_EQ(body, reply);
    // Exactly two requests: the one that stalled and the retry. A single one would mean the fault
    // was never met.
    EXPECT_EQ(2u, srv.RequestsOf("/q").size());
}

// A cancel ends the download it was sent to; the next download of the process runs.
TEST(HostileTransfer, ACancelEndsOnlyItsOwnDownload) {
    TestServer srv;
    const std::string slow = BuildPackage("slow", 200000), fast = BuildPackage("fast", 1000);
    srv.File("/dl/slow.tpk", slow, "application/octet-stream", 30);
    srv.File("/dl/fast.tpk", fast, "application/octet-stream");
    // The cancel is a signal to a whole process, so the downloads run in a child and the parent
    // stays alive to check the outcome. Both run in the same child, since the point is whether the
    // second suffers from a signal meant for the first.
    pid_t child = fork();
    if (child == 0) {
        const bool first = Download("slow", srv.Url() + "/dl/slow.tpk", SizeOf(slow));
        const bool second = Download("fast", srv.Url() + "/dl/fast.tpk", SizeOf(fast));
        // Bit 0 is set if the cancelled download succeeded and bit 1 if the next one failed, so 0
        // is the wanted outcome and 3 means both went wrong. _exit skips the destructors and exit
        // handlers the child inherited from the test runner.
        _exit((first ? 1 : 0) | (second ? 0 : 2));
    }
    // The signal is sent only once the request has reached the server. Sent earlier, it could hit
    // the child before the download had begun.
    ASSERT_TRUE(WaitFor([&] { return !srv.RequestsOf("/dl/slow.tpk").empty(); }));
    kill(child, SIGTERM);
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    // A normal exit shows that SIGTERM was handled: a child killed by the signal would not have
    // reached the second download.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status) & 1) << "the cancelled download succeeded";
    EXPECT_EQ(0, WEXITSTATUS(status) & 2) << "the download after the cancel failed";
    EXPECT_TRUE(TaskRecord("slow").isNull());
    EXPECT_EQ(1, TaskRecord("fast")["progress"].asDouble());
}

// The user removes the task record while the package downloads: the download stops, and the
// record is not written again.
TEST(HostileTransfer, ARemovedTaskRecordStaysRemoved) {
    TestServer srv;
    const std::string tpk = BuildPackage("demo", 200000);
    srv.File("/dl/demo.tpk", tpk, "application/octet-stream", 10);
    pid_t child = fork();
    // The status is turned round: 0 means the download stopped, 1 that it completed although its
    // record was gone.
    if (child == 0) _exit(Download("demo", srv.Url() + "/dl/demo.tpk", SizeOf(tpk)) ? 1 : 0);
    ASSERT_TRUE(WaitFor([&] { return !srv.RequestsOf("/dl/demo.tpk").empty(); }));
    {
        // The record is opened by name from the parent, as another process would do it, while the
        // child still holds its own Task object. The block drops this handle before the wait, so
        // the later check looks at the record afresh.
        auto task = LMX::TaskMgr(kOwner).getTask("@TAVOPKG_DOWNLOAD_demo");
        ASSERT_TRUE(task);
        ASSERT_TRUE(task->remove());
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status)) << "the download went on";
    EXPECT_TRUE(TaskRecord("demo").isNull())
        << tavotest::ReadFile(LMX::Task::recordPath("@TAVOPKG_DOWNLOAD_demo"));
}
