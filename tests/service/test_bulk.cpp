// Boot and shutdown of every package, and the packages of a system service.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <tavoplatform/task.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "service_fixtures.h"
#include "tavopkg/errcode.h"
#include "tavopkg/json_util.h"
#include "tavopkg/package_manager.h"

using namespace TAVOPackageTool;
using namespace servicetest;
using namespace tavotest;

namespace {

using Lines = std::vector<std::string>;

Lines SplitLines(const std::string &text) {
    Lines out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            out.push_back(text.substr(start));
            break;
        }
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// The progress objects are compared as JSON; every other line as text.
struct Out {
    std::string text;    // exact line, or
    const char *status;  // a progress object
    const char *action;
    const char *id;
    int number;
    int total;
};

Out Text(const std::string &t) { return {t, nullptr, nullptr, nullptr, 0, 0}; }
Out Obj(const char *status, const char *action, const char *id, int number, int total) {
    return {"", status, action, id, number, total};
}

void ExpectOutput(const std::string &stdoutText, const std::vector<Out> &expected) {
    ASSERT_FALSE(stdoutText.empty() && !expected.empty());
    EXPECT_EQ('\n', stdoutText.back());
    Lines lines = SplitLines(stdoutText);
    ASSERT_EQ(expected.size(), lines.size()) << stdoutText;
    for (size_t i = 0; i < lines.size(); ++i) {
        const Out &e = expected[i];
        if (e.status == nullptr) {
            EXPECT_EQ(e.text, lines[i]) << "line " << i;
            continue;
        }
        Json::Value got;
        ASSERT_TRUE(fromString(got, lines[i])) << lines[i];
        Json::Value want(Json::objectValue);
        want["status"] = e.status;
        want["action"] = e.action;
        want["id"] = e.id;
        want["number"] = e.number;
        want["total"] = e.total;
        EXPECT_EQ(want, got) << "line " << i;
    }
}

template <typename F>
std::string CaptureOut(F f) {
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
}

}  // namespace

// B depends on A: boot runs A first, shutdown B first, and the markers stay.
TEST(Bulk, BootAndShutdownInDependencyOrder) {
    Install(Pkg("B", {"A"}, true, false));
    Install(Pkg("A", {}, true, false));
    PackageManager pm;

    bool ok = false;
    std::string out = CaptureOut([&] { ok = pm.serviceControlOnOffALL(true, true); });
    EXPECT_TRUE(ok);
    ExpectOutput(out, {Text("Total:\t2 packages"), Obj("begin", "strat", "A", 1, 2),
                       Obj("end", "strat", "A", 1, 2), Obj("begin", "strat", "B", 2, 2),
                       Obj("end", "strat", "B", 2, 2), Text("Begin:\tReload relative services"),
                       Text("End:\tReload relative services")});
    EXPECT_EQ((Lines{"A start", "B start"}), Calls());

    RemoveAll("/tmp/calls");
    out = CaptureOut([&] { ok = pm.serviceControlOnOffALL(false, true); });
    EXPECT_TRUE(ok);
    ExpectOutput(out, {Text("Total:\t2 packages"), Obj("begin", "stop", "B", 1, 2),
                       Obj("end", "stop", "B", 1, 2), Obj("begin", "stop", "A", 2, 2),
                       Obj("end", "stop", "A", 2, 2)});
    EXPECT_EQ((Lines{"B stop", "A stop"}), Calls());
    EXPECT_TRUE(Enabled("A"));
    EXPECT_TRUE(Enabled("B"));
    // The lock is given back: another process gets it at once.
    RunResult r = Sh("exec 9>/tmp/lock/lock_pkg && flock -n 9");
    EXPECT_EQ(0, r.status) << r.out;
}

// Which packages take part: the enabled ones, and those the user cannot
// start or stop, whether or not they are enabled.
TEST(Bulk, OnlyEnabledOrUnstartablePackagesTakePart) {
    Controlled fixed = Pkg("Fixed", {}, false, false);
    fixed.info = {{"startable", "no"}};
    Install(fixed);
    Install(Pkg("Idle", {}, false, false));
    PackageManager pm;

    std::string out = CaptureOut([&] { EXPECT_TRUE(pm.serviceControlOnOffALL(true, true)); });
    EXPECT_EQ((Lines{"Fixed start"}), Calls());
    Lines lines = SplitLines(out);
    ASSERT_EQ(6u, lines.size()) << out;  // total, Fixed begin+end, Idle begin, reload lines
    EXPECT_NE(std::string::npos, out.find("\"Idle\""));
    size_t idle = 0;
    for (const std::string &l : lines) {
        idle += l.find("\"Idle\"") != std::string::npos;
    }
    EXPECT_EQ(1u, idle);

    RemoveAll("/tmp/calls");
    EXPECT_TRUE(pm.serviceControlOnOffALL(false, false));
    EXPECT_EQ((Lines{"Fixed stop"}), Calls());
}

TEST(Bulk, EmptyRegistryPrintsNothing) {
    PackageManager pm;
    std::string out = CaptureOut([&] { EXPECT_TRUE(pm.serviceControlOnOffALL(true, true)); });
    EXPECT_EQ("", out);
}

TEST(Bulk, FailedServiceRestartAtBootPrintsNoEndLine) {
    Controlled a = Pkg("A", {}, true, false);
    a.info = {{"startstop_restart_services", "samba"}};
    Install(a);
    SetKnob("services/samba/fail-reload");
    PackageManager pm;
    bool ok = true;
    std::string out = CaptureOut([&] { ok = pm.serviceControlOnOffALL(true, true); });
    EXPECT_FALSE(ok);
    EXPECT_NE(std::string::npos, out.find("Begin:\tReload relative services\n"));
    EXPECT_EQ(std::string::npos, out.find("End:\tReload relative services"));

    // Shutdown restarts nothing.
    RemoveAll(PlatformPath("actions.log"));
    out = CaptureOut([&] { ok = pm.serviceControlOnOffALL(false, true); });
    EXPECT_TRUE(ok);
    EXPECT_EQ(std::string::npos, out.find("Reload relative services"));
    EXPECT_TRUE(PlatformLog("actions.log").empty());
}

TEST(Bulk, AFailingPackageDoesNotStopTheRun) {
    Install(Pkg("A", {}, true, false, 1));
    Install(Pkg("B", {}, true, false));
    PackageManager pm;
    EXPECT_FALSE(pm.serviceControlOnOffALL(true, false));
    EXPECT_TRUE(Enabled("B"));
    EXPECT_TRUE(Exists("/tmp/run/B"));
}

// The packages that need a service go down with it and come back, keeping
// their markers; their desktop links go while they are stopped.
TEST(Bulk, ByServiceStopsAndStartsThePackagesThatNeedIt) {
    SetKnob("services/pgsql/running");
    Controlled db = Pkg("Db", {}, true, true);
    db.info = {{"start_dep_services", "pgsql"}, {"lmxuidir", "ui"}};
    db.payload = {{"ui/index.html", ""}};
    Install(db);
    Controlled off = Pkg("Off", {}, false, false);
    off.info = {{"start_dep_services", "pgsql"}};
    Install(off);
    Install(Pkg("Other", {}, true, true));
    ASSERT_EQ(0, symlink("/var/packages/Db/target/ui", "/usr/tavo/tavoman/webman/3rdparty/Db"));

    PackageManager pm;
    std::vector<PackageInfo> found;
    pm.getDepServicePkgs({0x1, 0x10, 0x18}, found);
    ASSERT_EQ(1u, found.size());
    EXPECT_EQ("Db", found[0].package);

    std::string out =
        CaptureOut([&] { EXPECT_TRUE(pm.serviceControlByService({0x10}, false, true)); });
    EXPECT_EQ("Stop Db successfully (1/1)\n", out);
    EXPECT_EQ((Lines{"Db stop"}), Calls());
    EXPECT_TRUE(Enabled("Db"));
    EXPECT_TRUE(ReadLink("/usr/tavo/tavoman/webman/3rdparty/Db").empty());

    out = CaptureOut([&] { EXPECT_TRUE(pm.serviceControlByService({0x10}, true, true)); });
    EXPECT_EQ("Start Db successfully (1/1)\n", out);
    EXPECT_EQ("/var/packages/Db/target/ui", ReadLink("/usr/tavo/tavoman/webman/3rdparty/Db"));

    // Nothing asked for: nothing acted on, and the answer is the restart's.
    RemoveAll("/tmp/calls");
    EXPECT_TRUE(pm.serviceControlByService({}, true, false));
    EXPECT_TRUE(Calls().empty());
}

// Registered dependencies first, so the registry lists every dependant before
// what it depends on; each start needs its dependency running. "ui" does not
// need the service itself but depends on a package that does.
TEST(Bulk, ByServiceRunsInDependencyOrderWithTheDependants) {
    SetKnob("services/pgsql/running");
    auto needs = [](const std::string &dep) {
        return "if [ \"$1\" = start ] && [ ! -f /tmp/run/" + dep + " ]; then exit 1; fi";
    };
    Controlled db = Pkg("db", {}, true, true);
    db.info = {{"start_dep_services", "pgsql"}};
    Install(db);
    Controlled app = Pkg("app", {"db"}, true, true);
    app.info = {{"start_dep_services", "pgsql"}};
    app.hook = needs("db");
    Install(app);
    Controlled ui = Pkg("ui", {"app"}, true, true);
    ui.hook = needs("app");
    Install(ui);
    Install(Pkg("other", {}, true, true));
    // Stopped and disabled: not started with its dependency.
    Install(Pkg("idle", {"db"}, false, false));

    PackageManager pm;
    std::string out =
        CaptureOut([&] { EXPECT_TRUE(pm.serviceControlByService({0x10}, false, true)); });
    EXPECT_EQ((Lines{"ui stop", "app stop", "db stop"}), Calls());
    EXPECT_EQ(
        "Stop ui successfully (1/3)\nStop app successfully (2/3)\nStop db successfully (3/3)\n",
        out);

    RemoveAll("/tmp/calls");
    out = CaptureOut([&] { EXPECT_TRUE(pm.serviceControlByService({0x10}, true, true)); });
    EXPECT_EQ((Lines{"db start", "app start", "ui start"}), Calls());
    EXPECT_EQ(
        "Start db successfully (1/3)\nStart app successfully (2/3)\nStart ui successfully (3/3)\n",
        out);
    for (const char *name : {"db", "app", "ui", "other"}) {
        EXPECT_TRUE(Enabled(name)) << name;
        EXPECT_TRUE(Exists(std::string("/tmp/run/") + name)) << name;
    }
    EXPECT_FALSE(Exists("/tmp/run/idle"));
}

// A start killed half way left its task record behind; the boot start of that
// package drops it. A record whose process is still at work stays.
TEST(Bulk, TaskRecordLeftByAKilledStartIsDropped) {
    Install(Pkg("A", {}, true, false));
    Install(Pkg("B", {}, true, false));
    const pid_t gone = fork();
    if (gone == 0) {
        _exit(0);
    }
    ASSERT_EQ(gone, waitpid(gone, nullptr, 0));
    const pid_t busy = fork();
    if (busy == 0) {
        pause();
        _exit(0);
    }
    for (const auto &row : {std::make_pair("A", gone), std::make_pair("B", busy)}) {
        LMX::Task task("@administrators", std::string("@TAVOPKG_STARTSTOP_") + row.first);
        Json::Value data(Json::objectValue);
        data["id"] = row.first;
        data["pid"] = static_cast<Json::Int>(row.second);
        data["taskid"] = task.getTaskId();
        data["status"] = "starting";
        ASSERT_TRUE(task.setProperty("data", data));
    }

    PackageManager pm;
    EXPECT_TRUE(pm.serviceControlOnOffALL(true, false));
    const LMX::TaskMgr tasks("@administrators");
    EXPECT_FALSE(tasks.hasTask("@TAVOPKG_STARTSTOP_A"));
    EXPECT_TRUE(tasks.hasTask("@TAVOPKG_STARTSTOP_B"));
    EXPECT_TRUE(SyslogContains("Removing task record @TAVOPKG_STARTSTOP_A left by a process"));
    kill(busy, SIGKILL);
    waitpid(busy, nullptr, 0);
}
