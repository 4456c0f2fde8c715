// Starting and stopping one package with real control scripts.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <tavoplatform/task.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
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

// Counts messages, not occurrences within one message, so a test can tell how often an attempt was
// logged.
size_t CountSyslog(const std::string &needle) {
    Lines msgs = SyslogMessages();
    return std::count_if(msgs.begin(), msgs.end(),
                         [&](const std::string &m) { return m.find(needle) != std::string::npos; });
}

}  // namespace

TEST(StartStop, StoppingAStopsItsRunningDependantFirst) {
    Controlled a = Pkg("A", {}, true, true);
    // The task record exists only while the stop is in progress, so A's own script has to copy it
    // for the checks below. The hook must be set before Install writes the package.
    a.hook = "cp '" + LMX::Task::recordPath("@TAVOPKG_STARTSTOP_A") + "' /tmp/task.json";
    Install(a);
    // After the dependencies, the arguments of Pkg are: enabled, running, exit code of start, exit
    // code of stop, and the message the script leaves.
    Install(Pkg("B", {"A"}, true, true, 0, 0, "bye from B"));
    Install(Pkg("C", {}, true, true));  // unrelated

    PackageManager pm;
    ASSERT_TRUE(pm.serviceControl("A", false, nullptr));
    EXPECT_EQ(PKG_ERR_NONE, pm.getResult());
    // Order matters here: B needs A, so B has to be down before A's script runs. C is missing from
    // the calls because nothing links it to A.
    EXPECT_EQ((Lines{"B stop", "A stop"}), Calls());
    EXPECT_FALSE(Enabled("A"));
    EXPECT_FALSE(Enabled("B"));
    EXPECT_TRUE(Enabled("C"));
    EXPECT_NE(std::string::npos,
              ReadFile("/var/log/tavopkg.log").find("stop A: begin to stop packages B,A"));
    // The dependant is stopped with a notification of what its script said.
    EXPECT_TRUE(AnyContains(PlatformLog("notifications.log"), "B App: bye from B"));
    // While the scripts ran, a task record announced the stop; now it is gone.
    Json::Value task;
    ASSERT_TRUE(fromFile(task, "/tmp/task.json"));
    EXPECT_EQ("@administrators", task["owner"].asString());
    Json::Value data(Json::objectValue);
    data["id"] = "A";
    // The pid is that of the test itself, as serviceControl does its work in the calling process.
    data["pid"] = static_cast<int>(getpid());
    data["taskid"] = "@TAVOPKG_STARTSTOP_A";
    data["status"] = "stopping";
    // Whole objects are compared, so an additional field in the record fails as well.
    EXPECT_EQ(data, task["properties"]["data"]);
    EXPECT_FALSE(LMX::TaskMgr("@administrators").hasTask("@TAVOPKG_STARTSTOP_A"));
}

// The dependant stopped first leaves a message; the one stopped next with the
// same manager must not pass it on as its own.
TEST(StartStop, EachDependantNotifiesOnlyItsOwnMessage) {
    Install(Pkg("A", {}, true, true));
    for (const char *name : {"B", "C"}) {
        Controlled c = Pkg(name, {"A"}, true, true);
        // Whichever dependant runs first writes the message and leaves /tmp/said; later scripts
        // find that file and stay quiet. A second "App: first" could therefore only be the old
        // message sent again.
        c.hook =
            "[ -f /tmp/said ] || { printf first > \"$TAVOPKG_TEMP_LOGFILE\"; touch /tmp/said; }";
        Install(c);
    }
    PackageManager pm;
    ASSERT_TRUE(pm.serviceControl("A", false, nullptr));
    // All three scripts must have run, otherwise a single notification would prove nothing.
    ASSERT_EQ(3u, Calls().size());
    Lines notes = PlatformLog("notifications.log");
    EXPECT_EQ(1, std::count_if(notes.begin(), notes.end(), [](const std::string &l) {
                  return l.find(" App: first") != std::string::npos;
              }));
}

TEST(StartStop, StartingARestartsOnlyARunningDependant) {
    // The dependant is started again after A although it was already running. One that was stopped
    // is left alone and does not become enabled.
    struct Case {
        bool bRunning;
        Lines calls;
    } cases[] = {
        {true, {"A start", "B start"}},
        {false, {"A start"}},
    };
    for (const Case &c : cases) {
        // Packages, recorded calls and running state all outlive a round. If they stayed, the
        // second round would see B still running and the calls of the first.
        RemoveAll("/var/packages");
        RemoveAll("/tmp/calls");
        RemoveAll("/tmp/run");
        Install(Pkg("A", {}, false, false));
        Install(Pkg("B", {"A"}, c.bRunning, c.bRunning));
        PackageManager pm;
        EXPECT_TRUE(pm.serviceControl("A", true, nullptr)) << c.bRunning;
        EXPECT_EQ(c.calls, Calls()) << c.bRunning;
        EXPECT_TRUE(Enabled("A"));
        EXPECT_EQ(0644, FileMode("/var/packages/A/enabled"));
        EXPECT_EQ(c.bRunning, Enabled("B"));
    }
}

TEST(StartStop, FailingStartScriptFailsAtOnceWith263) {
    Install(Pkg("A", {}, false, false, 1));
    PackageManager pm;
    EXPECT_FALSE(pm.serviceControl("A", true, nullptr));
    EXPECT_EQ(PKG_ERR_FAILED, pm.getResult());
    // One run of the script; the failed start then takes the package down again.
    EXPECT_EQ((Lines{"A start", "A stop"}), Calls());
    EXPECT_FALSE(Enabled("A"));
    // The number in brackets is the exit code of the script, and the single message confirms a
    // single try.
    EXPECT_EQ(1u, CountSyslog("Failed to start package A, [1], "));
}

TEST(StartStop, WhatTheControlScriptSaysGoesToThePackageLog) {
    Controlled c = Pkg("A", {}, false, false, 1);
    // One line goes to standard output and one to standard error, and both must reach the log. The
    // "start A: " prefix is checked on the first only.
    c.hook = "echo 'A: no configuration to start with'; echo 'A: see the guide' >&2";
    Install(c);
    PackageManager pm;
    EXPECT_FALSE(pm.serviceControl("A", true, nullptr));
    const std::string log = ReadFile("/var/log/tavopkg.log");
    EXPECT_NE(std::string::npos, log.find("start A: A: no configuration to start with")) << log;
    EXPECT_NE(std::string::npos, log.find("A: see the guide")) << log;
}

TEST(StartStop, AStartScriptThatCannotRunIsTriedTenTimes) {
    PackageDir dir;
    dir.name = "A";
    dir.info = {{"maintainer", "m"}, {"description", "d"}};
    // The kernel cannot execute a script whose interpreter does not exist, so there is no exit
    // code and the log shows [-1]. This is the kind of failure that is retried, where an exit code
    // of 1 ends the start at once.
    dir.scripts["start-stop-status"] = "#!/nonexistent/interpreter\nexit 0\n";
    MakePackageDir(dir);
    PackageManager pm;
    EXPECT_FALSE(pm.serviceControlAction(PKG_START, "A", true, nullptr, nullptr, MSG_TYPE_SILENT));
    EXPECT_EQ(PKG_ERR_FAILED, pm.getResult());
    EXPECT_EQ(10u, CountSyslog("Failed to start package A, [-1], "));

    // A stop is run once.
    const size_t before = CountSyslog("Failed to stop package A, [-1], ");
    EXPECT_FALSE(pm.serviceControlAction(PKG_STOP, "A", false, nullptr, nullptr, MSG_TYPE_SILENT));
    EXPECT_EQ(before + 1, CountSyslog("Failed to stop package A, [-1], "));
}

// Every boot starts every enabled package: the marker a start would write is kept as it is;
// another user's link, a second name, another owner or another mode is replaced by a fresh
// marker.
TEST(StartStop, StartKeepsItsOwnMarkerAndReplacesAnyOther) {
    const std::string marker = "/var/packages/A/enabled";
    // "kept" means that the same inode is still there after the start. In every row the marker
    // must end as a plain file of root with mode 0644 and a single name, whatever it was before.
    struct Case {
        const char *what;
        std::function<void()> make;
        bool kept;
    } cases[] = {
        {"own", [&] { WriteFile(marker, "", 0644); }, true},
        {"another user's link",
         [&] {
             ASSERT_EQ(0, symlink("/var/elsewhere", marker.c_str()));
             // lchown changes the link itself; chown would follow it and change /var/elsewhere
             // instead.
             ASSERT_EQ(0, lchown(marker.c_str(), 1000, 1000));
         },
         false},
        {"hard link", [&] { ASSERT_EQ(0, link("/var/elsewhere", marker.c_str())); }, false},
        {"other owner",
         [&] {
             WriteFile(marker, "", 0644);
             ASSERT_EQ(0, chown(marker.c_str(), 1000, 1000));
         },
         false},
        {"other mode",
         [&] {
             WriteFile(marker, "", 0644);
             ASSERT_EQ(0, chmod(marker.c_str(), 0666));
         },
         false},
    };
    for (const Case &c : cases) {
        RemoveAll("/var/packages");
        RemoveAll("/tmp/calls");
        RemoveAll("/tmp/run");
        Install(Pkg("A", {}, false, false));
        WriteFile("/var/elsewhere", "", 0644);
        // The mode is set to a known value so that the last check of the round can tell whether
        // the start changed this file through the symlink or the hard link.
        ASSERT_EQ(0, chmod("/var/elsewhere", 0644));
        // The marker is made after Install and before the first lstat. An ASSERT that fails inside
        // one of these functions only leaves that function, so the loop goes on to the lstat.
        c.make();
        struct stat before;
        // lstat looks at the marker itself; stat would report on the target of a symlink.
        ASSERT_EQ(0, lstat(marker.c_str(), &before)) << c.what;
        PackageManager pm;
        EXPECT_TRUE(
            pm.serviceControlAction(PKG_START, "A", true, nullptr, nullptr, MSG_TYPE_SILENT))
            << c.what;
        struct stat after;
        ASSERT_EQ(0, lstat(marker.c_str(), &after)) << c.what;
        EXPECT_TRUE(S_ISREG(after.st_mode)) << c.what;
        // A link count above 1 would mean the marker still shares its inode with /var/elsewhere.
        EXPECT_EQ(1u, after.st_nlink) << c.what;
        EXPECT_EQ(0u, after.st_uid) << c.what;
        EXPECT_EQ(0644u, after.st_mode & 07777) << c.what;
        // The inode decides between kept and replaced, since a rewritten marker could otherwise
        // look just the same.
        EXPECT_EQ(c.kept, after.st_ino == before.st_ino) << c.what;
        struct stat other;
        ASSERT_EQ(0, stat("/var/elsewhere", &other)) << c.what;
        EXPECT_EQ(0644u, other.st_mode & 07777) << c.what;
    }
}

// A user's stop takes the enabled marker away before the script runs; the
// stop at shutdown leaves it for the next boot.
TEST(StartStop, EnabledMarkerAfterStop) {
    // With PKG_STOP the marker is gone even when the script returns 1, because it is removed
    // before the script runs. With PKG_NONE it stays in both rows, so the exit code changes only
    // the answer and the result.
    struct Case {
        PKG_INSTALLATION_TYPE type;
        int stopExit;
        bool answer;
        bool enabledAfter;
    } cases[] = {
        {PKG_STOP, 0, true, false},
        {PKG_STOP, 1, false, false},
        {PKG_NONE, 0, true, true},
        {PKG_NONE, 1, false, true},
    };
    for (const Case &c : cases) {
        RemoveAll("/var/packages");
        Install(Pkg("A", {}, true, true, 0, c.stopExit));
        PackageManager pm;
        EXPECT_EQ(c.answer,
                  pm.serviceControlAction(c.type, "A", false, nullptr, nullptr, MSG_TYPE_SILENT))
            << c.type << " " << c.stopExit;
        EXPECT_EQ(c.enabledAfter, Enabled("A")) << c.type << " " << c.stopExit;
        EXPECT_EQ(c.answer ? PKG_ERR_NONE : PKG_ERR_FAILED, pm.getResult());
    }
    // The same through the user entry point.
    RemoveAll("/var/packages");
    // serviceControl takes no operation type, so this shows that it behaves like PKG_STOP: the
    // stop fails and the package is disabled all the same.
    Install(Pkg("A", {}, true, true, 0, 1));
    PackageManager pm;
    EXPECT_FALSE(pm.serviceControl("A", false, nullptr));
    EXPECT_FALSE(Enabled("A"));
}

// A is enabled but fails to start: it is disabled and its enabled dependants
// are stopped, dependants first. Only a start outside boot tells the
// administrators which dependants went with it.
TEST(StartStop, FailedStartOfAnEnabledPackageDisablesItAndItsDependants) {
    // PKG_START has to come last: the notifications are wiped at the top of each round, and the
    // checks after the loop read what the last round left.
    for (PKG_INSTALLATION_TYPE type : {PKG_NONE, PKG_START}) {
        RemoveAll("/var/packages");
        RemoveAll("/tmp/calls");
        RemoveAll(PlatformPath("notifications.log"));
        // A is enabled but not running and its start returns 1, the state of a package that fails
        // to come up at boot.
        Install(Pkg("A", {}, true, false, 1));
        Install(Pkg("B", {"A"}, true, true));
        Install(Pkg("C", {}, true, true));
        PackageManager pm;
        EXPECT_FALSE(pm.serviceControlAction(type, "A", true, nullptr, nullptr, MSG_TYPE_SILENT));
        // The failure is known only after "A start". The clean-up then goes from the dependants to
        // A, and C is not touched.
        EXPECT_EQ((Lines{"A start", "B stop", "A stop"}), Calls()) << type;
        EXPECT_FALSE(Enabled("A"));
        EXPECT_FALSE(Enabled("B"));
        EXPECT_TRUE(Enabled("C"));
        EXPECT_EQ(type != PKG_NONE,
                  AnyContains(PlatformLog("notifications.log"), "pkgmgr:dep_start_failed"))
            << type;
    }
    Lines notes = PlatformLog("notifications.log");
    ASSERT_FALSE(notes.empty());
    Json::Value note;
    // Each log line is the argument list of one notification as a JSON array, so it is parsed and
    // compared element by element. The display name of the failed package comes first, followed by
    // its dependant.
    ASSERT_TRUE(fromString(note, notes.back()));
    Json::Value expected(Json::arrayValue);
    for (const char *a :
         {"tavolmxnotify", "-c", "TAVO.THB.PkgManApp.Instance", "-t", "false", "@administrators",
          "tree:leaf_packagemanage", "pkgmgr:dep_start_failed", "A App", "B App"}) {
        expected.append(a);
    }
    EXPECT_EQ(expected, note);
}

TEST(StartStop, PluginAndDesktopLinksFollowStartAndStop) {
    Controlled a = Pkg("A", {}, false, false);
    a.info = {{"lmxuidir", "ui"}};
    // The key "backup/hook" becomes the directory below /usr/local/libexec, the link in it carries
    // the package name, and "bin/tool" is resolved below the package's target.
    a.files = {{"conf/resource", R"({"sdk-plugins":{"plugins":{"backup/hook":"bin/tool"}}})"}};
    a.payload = {{"bin/tool", "#!/bin/sh\n"}, {"ui/index.html", "<html/>"}};
    Install(a);

    PackageManager pm;
    ASSERT_TRUE(pm.serviceControl("A", true, nullptr));
    EXPECT_EQ("/var/packages/A/target/bin/tool", ReadLink("/usr/local/libexec/backup/hook/A"));
    EXPECT_EQ("/var/packages/A/target/ui", ReadLink("/usr/tavo/tavoman/webman/3rdparty/A"));
    // The manager still holds A's record after the start.
    EXPECT_EQ("A", pm.getPackageInfoData().package);

    ASSERT_TRUE(pm.serviceControl("A", false, nullptr));
    EXPECT_TRUE(ReadLink("/usr/local/libexec/backup/hook/A").empty());
    // Only A's link is removed; the directory stays.
    EXPECT_TRUE(IsDir("/usr/local/libexec/backup/hook"));
    EXPECT_TRUE(ReadLink("/usr/tavo/tavoman/webman/3rdparty/A").empty());
}

// The stop that follows a failed start fails too: the start itself gives back
// what it acquired.
TEST(StartStop, AFailedStartReleasesWhatItAcquired) {
    // Both exit codes are 1, so the stop cannot be what removes the plugin link.
    Controlled a = Pkg("A", {}, false, false, 1, 1);
    a.files = {{"conf/resource", R"({"sdk-plugins":{"plugins":{"backup/hook":"bin/tool"}}})"}};
    a.payload = {{"bin/tool", "#!/bin/sh\n"}};
    Install(a);

    PackageManager pm;
    EXPECT_FALSE(pm.serviceControl("A", true, nullptr));
    EXPECT_EQ((Lines{"A start", "A stop"}), Calls());
    EXPECT_TRUE(ReadLink("/usr/local/libexec/backup/hook/A").empty());
    // An empty ReadLink would also fit a plain file at that path, so this makes sure nothing at
    // all is left.
    EXPECT_FALSE(Exists("/usr/local/libexec/backup/hook/A"));
}

TEST(StartStop, StartRefusedForMissingServices) {
    Controlled a = Pkg("A", {}, false, false);
    a.info = {{"start_dep_services", "ssh pgsql"}};
    Install(a);
    // Of the two required services only ssh is made ready, so the refusal with 0x10 is down to
    // pgsql. The check comes before any script runs and before the marker is written.
    SetKnob("services/ssh-shell/enabled");
    PackageManager pm;
    EXPECT_FALSE(pm.serviceControl("A", true, nullptr));
    EXPECT_EQ(PKG_ERR_SERVICE_NOT_READY, pm.getResult());
    EXPECT_EQ(0x10u, pm.getIntParam());
    EXPECT_TRUE(Calls().empty());
    EXPECT_FALSE(Enabled("A"));
}

TEST(StartStop, UnknownPackageFails) {
    // The limits name a different package, so "ghost" must be refused for not being installed and
    // not by a firmware limit.
    WriteKeyValueFile("/etc.defaults/tavopackageslimit.conf", KeyValues{{"other", "non"}});
    PackageManager pm;
    EXPECT_FALSE(pm.serviceControl("ghost", true, nullptr));
    EXPECT_EQ(PKG_ERR_NOT_INSTALLED, pm.getResult());
    EXPECT_FALSE(pm.serviceControl("ghost", false, nullptr));
    EXPECT_EQ(PKG_ERR_NOT_INSTALLED, pm.getResult());
}

TEST(StartStop, RestartDoesNotStartAfterAFailedStop) {
    Install(Pkg("A", {}, true, true, 0, 1));
    PackageManager pm;
    // A stop that returns 1 ends the restart; starting anyway would run the start script on a
    // package that may still be up.
    EXPECT_FALSE(pm.serviceControlRestart("A"));
    EXPECT_EQ((Lines{"A stop"}), Calls());

    RemoveAll("/var/packages");
    RemoveAll("/tmp/calls");
    // The same manager is used again with a package that stops properly, so the failure before
    // must not carry over.
    Install(Pkg("A", {}, true, true));
    EXPECT_TRUE(pm.serviceControlRestart("A"));
    EXPECT_EQ((Lines{"A stop", "A start"}), Calls());
    EXPECT_TRUE(Enabled("A"));
}

TEST(StartStop, RestartBringsBackTheDependantsItStopped) {
    Install(Pkg("A", {}, true, true));
    Install(Pkg("B", {"A"}, true, true));
    Install(Pkg("C", {"A"}, false, false));  // stopped: stays stopped
    PackageManager pm;
    EXPECT_TRUE(pm.serviceControlRestart("A"));
    // The dependants go down before A and come back after it. Which ones come back depends on what
    // ran before the restart, so C is absent from both halves.
    EXPECT_EQ((Lines{"B stop", "A stop", "A start", "B start"}), Calls());
    EXPECT_TRUE(Enabled("A"));
    EXPECT_TRUE(Enabled("B"));
    EXPECT_FALSE(Enabled("C"));
}

// A restart's stop and start are inner steps: the messages their scripts leave
// reach no one, while a plain stop passes its message on.
TEST(StartStop, RestartIsSilent) {
    Install(Pkg("A", {}, true, true, 0, 0, "said A"));
    Install(Pkg("B", {"A"}, true, true, 0, 0, "said B"));
    PackageManager pm;
    EXPECT_TRUE(pm.serviceControlRestart("A"));
    EXPECT_EQ((Lines{"B stop", "A stop", "A start", "B start"}), Calls());
    EXPECT_FALSE(AnyContains(PlatformLog("notifications.log"), "said"));

    // The restart left both packages running, so a plain stop runs the same scripts again. B's
    // message now arrives, which shows that the silence above was not for lack of a message.
    PackageManager plain;
    ASSERT_TRUE(plain.serviceControl("A", false, nullptr));
    EXPECT_TRUE(AnyContains(PlatformLog("notifications.log"), "B App: said B"));
}

TEST(StartStop, SwapIsTurnedOnOnlyOnModelsWithoutDataVolumes) {
    Install(Pkg("A", {}, false, false));
    PackageManager pm;
    ASSERT_TRUE(pm.serviceControl("A", true, nullptr));
    EXPECT_FALSE(AnyContains(PlatformLog("actions.log"), "swapaction"));

    SetKnob("no-data-volumes");
    // A is already running, and a repeated start still gets as far as the swap step.
    ASSERT_TRUE(pm.serviceControl("A", true, nullptr));
    // The child is not waited for: poll its record without a time limit of our own.
    for (int i = 0; i < 600 && !AnyContains(PlatformLog("actions.log"), "swapaction on"); ++i) {
        Sh("sleep 0.05");
    }
    EXPECT_TRUE(AnyContains(PlatformLog("actions.log"), "swapaction on"));
}

// A package this firmware does not allow is refused; at boot it is also
// disabled and the administrators are told.
TEST(StartStop, FirmwareRefusal) {
    // Both rows refuse with the same code. What differs is the aftermath: PKG_START leaves the
    // marker and tells no one, while PKG_NONE removes the marker and notifies.
    struct Case {
        PKG_INSTALLATION_TYPE type;
        bool enabledAfter;
        bool notified;
    } cases[] = {
        {PKG_START, true, false},
        {PKG_NONE, false, true},
    };
    for (const Case &c : cases) {
        RemoveAll("/var/packages");
        RemoveAll("/tmp/calls");
        RemoveAll(PlatformPath("notifications.log"));
        WriteKeyValueFile("/etc.defaults/tavopackageslimit.conf", KeyValues{{"A", "non"}});
        Install(Pkg("A", {}, true, false));
        PackageManager pm;
        EXPECT_FALSE(pm.serviceControlAction(c.type, "A", true, nullptr, nullptr, MSG_TYPE_SILENT));
        EXPECT_EQ(PKG_ERR_LIMIT_NON, pm.getResult()) << c.type;
        EXPECT_EQ(c.enabledAfter, Enabled("A")) << c.type;
        // Only the start is ruled out; the check leaves room for other calls.
        EXPECT_FALSE(AnyContains(Calls(), "A start")) << c.type;
        // The text includes the quotes and the comma of the logged argument list, so the display
        // name must directly follow the message key.
        EXPECT_EQ(c.notified, AnyContains(PlatformLog("notifications.log"),
                                          "\"pkgmgr:fail_start_lmx_version\",\"A App\""))
            << c.type;
    }
}
