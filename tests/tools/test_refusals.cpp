// What install checks before it starts, what --dry-run leaves alone, and what a
// failed operation tells about itself: the step, the script's last lines, the
// log and the package's state.

#include <unistd.h>

#include "tools/tools_fixtures.h"

namespace {

using tooltest::ParseJson;
using tooltest::Tool;

// demo-web needs demo-clock, which this test never installs. The first run must stop at the check
// step with nothing under /var/packages; the second, with the same tpk and --force, must go
// through although the dependency is still absent.
TEST(ToolRefusals, MissingDependencyIsRefusedUnlessForced) {
    const std::string web = tooltest::BuildExample("demo-web");
    const auto refused = Tool({"install", web, "--json"});
    EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
    // Held by value, so the error object does not depend on the lifetime of the document that
    // ParseJson returns.
    const Json::Value err = ParseJson(refused)["error"];
    EXPECT_EQ(err["code"].asInt(), 263) << err;
    EXPECT_EQ(err["name"].asString(), "PKG_ERR_FAILED");
    EXPECT_EQ(err["step"].asString(), "check");
    EXPECT_EQ(err["params"]["message_key"].asString(), "pkgmgr:depend_packages");
    ASSERT_EQ(err["params"]["missing"].size(), 1u) << err;
    EXPECT_EQ(err["params"]["missing"][0].asString(), "demo-clock");
    EXPECT_NE(err["message"].asString().find("demo-clock"), std::string::npos) << err;
    EXPECT_FALSE(err["state"]["installed"].asBool());
    EXPECT_FALSE(tavotest::Exists("/var/packages/demo-web"));
    // Even with --json the hint about --force is expected on standard error, apart from the JSON
    // report.
    EXPECT_NE(refused.err.find("--force"), std::string::npos) << refused.err;

    const auto forced = Tool({"install", web, "--force"});
    EXPECT_EQ(forced.status, 0) << forced.out << forced.err;
    EXPECT_TRUE(tavotest::Exists("/var/packages/demo-web/INFO"));
}

TEST(ToolRefusals, ChecksRefuseWithTheirCodeAndParameters) {
    // A stopped dependency, then a firmware the package is too new for.
    ASSERT_EQ(Tool({"install", tooltest::BuildExample("demo-clock")}).status, 0);
    // demo-clock was installed without --start, so it is present but not running. That gives
    // another message key than a missing dependency, and the name comes in "stopped" instead of
    // "missing".
    const auto stopped = Tool({"install", tooltest::BuildExample("demo-web"), "--json"});
    EXPECT_EQ(stopped.status, 1);
    const Json::Value s = ParseJson(stopped)["error"];
    EXPECT_EQ(s["params"]["message_key"].asString(), "pkgmgr:depend_unstart") << s;
    EXPECT_EQ(s["params"]["stopped"][0].asString(), "demo-clock") << s;

    // The change is made in a copy, so the example itself keeps its firmware value for other users
    // of it.
    const std::string src = tooltest::CopyExample("demo-notes");
    tooltest::SetInfoKey(src + "/INFO", "firmware", "99.0-0001");
    ASSERT_EQ(Tool({"build", src, "-o", "/tmp/new.tpk"}).status, 0);
    const auto old = Tool({"install", "/tmp/new.tpk", "--json"});
    EXPECT_EQ(old.status, 1);
    const Json::Value f = ParseJson(old)["error"];
    EXPECT_EQ(f["code"].asInt(), 282) << f;
    // The parameter carries the firmware the package asks for, as written into INFO above, not the
    // one the system has.
    EXPECT_EQ(f["params"]["data"].asString(), "99.0-0001") << f;
}

TEST(ToolRefusals, StatusOfANameThatLeavesTheRegistryLooksNowhereElse) {
    // A broken INFO and an enabled marker where "../" would lead from the registry.
    tavotest::MakeDirs("/var/packages");
    // Seen from /var/packages, "../../tmp/elsewhere" climbs to the root and ends at
    // /tmp/elsewhere. The registry directory has to exist for that path to resolve; otherwise the
    // lookup would fail for the wrong reason and prove nothing.
    tavotest::WriteFile("/tmp/elsewhere/INFO", "not an INFO\n");
    tavotest::WriteFile("/tmp/elsewhere/enabled", "");
    const auto r = Tool({"status", "../../tmp/elsewhere", "--json"});
    const Json::Value st = ParseJson(r);
    // A "problem" would show that the broken INFO was read, and "enabled" that the marker was
    // seen. Both must stay unset for the name to count as simply not installed.
    EXPECT_FALSE(st.isMember("problem")) << r.out << r.err;
    EXPECT_FALSE(st["enabled"].asBool()) << r.out;
    EXPECT_FALSE(st["installed"].asBool()) << r.out;
}

// Every file of the places the library writes, with size, mode and time. (The sandbox's
// /tmp and /var/log show the host's, which other programs change meanwhile.)
std::string Snapshot() {
    // The arguments go to find without a shell, so the parentheses need no quoting. A pruned path
    // ends its branch before -printf and is not listed itself. A path that does not exist adds
    // nothing here, since find reports it on standard error. The output is not sorted: comparing
    // two snapshots relies on unchanged directories being walked in the same order.
    const tavotest::RunResult r = tavotest::Run(
        {"/usr/bin/find", "/var/packages", "/volume1", "/usr/local/etc", "/usr/local/packages",
         "/etc", "/var/log/tavopkg.log", "/var/tavo", "/tmp/@tmp",
         // the running demo services write their own data all the time; the system log is no state
         "(", "-path", "/volume1/@appstore/*/var", "-o", "-path", "/var/tavo/platform/syslog.log",
         ")", "-prune", "-o", "-printf", "%p %s %m %T@\n"});
    // In /tmp itself just the names starting with tavopkg count, and without -printf just their
    // paths are compared. This notices a work file that was left behind, but not a change inside
    // one.
    const tavotest::RunResult t =
        tavotest::Run({"/usr/bin/find", "/tmp", "-maxdepth", "1", "-name", "tavopkg*"});
    return r.out + t.out;
}

// The snapshot once it holds still: an install leaves a detached upgrade check behind,
// which may still write its notification.
std::string Settled() {
    // Two equal snapshots in a row count as settled. The wait is at most 50 rounds of 200 ms,
    // about 10 seconds plus the time find takes; after that the latest snapshot is returned
    // without failing the test.
    std::string last = Snapshot();
    for (int i = 0; i < 50; ++i) {
        usleep(200 * 1000);
        std::string now = Snapshot();
        if (now == last) return now;
        last = now;
    }
    return last;
}

// The dry runs are tried in two states: with neither package installed, then with both running.
// Packages are built before the first snapshot, so what the builds write is not taken for a change
// made by a dry run.
TEST(ToolRefusals, DryRunChangesNothing) {
    const std::string clock = tooltest::BuildExample("demo-clock");
    const std::string web = tooltest::BuildExample("demo-web");
    const std::string src = tooltest::CopyExample("demo-clock");
    tooltest::SetInfoKey(src + "/INFO", "version", "1.1-0001");
    ASSERT_EQ(Tool({"build", src, "-o", "/tmp/clock-1.1.tpk"}).status, 0);

    std::string before = Settled();
    const auto fresh = Tool({"install", clock, "--start", "--dry-run"});
    EXPECT_EQ(fresh.status, 0) << fresh.out << fresh.err;
    EXPECT_NE(fresh.out.find("Would install demo-clock 1.0-0001"), std::string::npos) << fresh.out;
    EXPECT_NE(fresh.out.find("run postinst"), std::string::npos) << fresh.out;
    EXPECT_NE(fresh.out.find("start it"), std::string::npos) << fresh.out;
    // Refused because demo-clock is still missing: the dry run just before planned its
    // installation but did not carry it out.
    const auto refused = Tool({"install", web, "--dry-run", "--json"});
    EXPECT_EQ(refused.status, 1) << "a dry run the checks refuse says so";
    EXPECT_FALSE(ParseJson(refused)["would_run"].asBool());
    // Taken with Snapshot, not Settled, since a dry run should leave nothing behind that needs
    // time to finish. One comparison covers both runs above.
    EXPECT_EQ(Snapshot(), before);

    // demo-clock goes first and is started, because demo-web is refused while its dependency is
    // missing or stopped. These real installs change the state, so the reference snapshot is taken
    // anew.
    ASSERT_EQ(Tool({"install", clock, "--start"}).status, 0);
    ASSERT_EQ(Tool({"install", web, "--start"}).status, 0);
    before = Settled();
    const auto up = Tool({"install", "/tmp/clock-1.1.tpk", "--dry-run", "--json"});
    EXPECT_EQ(up.status, 0) << up.out << up.err;
    const Json::Value plan = ParseJson(up);
    EXPECT_EQ(plan["mode"].asString(), "upgrade");
    EXPECT_EQ(plan["previous_version"].asString(), "1.0-0001");
    // Joining the steps into one text lets the searches below ignore their position and any
    // further words in a step.
    std::string steps;
    for (const auto &s : plan["steps"]) steps += s.asString() + "\n";
    EXPECT_NE(steps.find("run preupgrade"), std::string::npos) << steps;
    EXPECT_NE(steps.find("stop demo-clock"), std::string::npos) << steps;
    // The dependent package blocks removing demo-clock, even as a dry run. demo-web has nothing
    // depending on it, so the same request for it succeeds.
    const auto un = Tool({"uninstall", "demo-clock", "--dry-run"});
    EXPECT_EQ(un.status, 1) << "demo-web needs it\n" << un.out;
    EXPECT_NE(un.out.find("demo-web"), std::string::npos) << un.out;
    const auto unWeb = Tool({"uninstall", "demo-web", "--dry-run"});
    EXPECT_EQ(unWeb.status, 0) << unWeb.out << unWeb.err;
    EXPECT_EQ(Snapshot(), before);
    EXPECT_EQ(ParseJson(Tool({"status", "demo-clock", "--json"}))["version"].asString(),
              "1.0-0001");
}

TEST(ToolRefusals, AFailingPostinstShowsTheStepItsLastLineAndTheState) {
    const std::string src = tooltest::CopyExample("demo-clock");
    // One line goes to standard output and the last to standard error, so the checks also show
    // that the script's error output is captured.
    tavotest::WriteFile(src + "/scripts/postinst",
                        "#!/bin/sh\necho 'setting up'\necho 'cannot reach the database' >&2\n"
                        "exit 1\n",
                        0755);
    ASSERT_EQ(Tool({"build", src, "-o", "/tmp/bad.tpk"}).status, 0);
    const auto r = Tool({"install", "/tmp/bad.tpk"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    // The package remains installed after its postinst fails, and the message has to say so along
    // with the step and the log.
    for (const char *says : {"failed step: postinst", "| cannot reach the database",
                             "/var/log/tavopkg.log", "state: demo-clock 1.0-0001 is installed"})
        EXPECT_NE(r.err.find(says), std::string::npos) << says << "\n" << r.err;

    // The failed install left the package in place. Removing it makes the second run a first
    // install again, not an install over an existing version.
    ASSERT_EQ(Tool({"uninstall", "demo-clock"}).status, 0);
    const Json::Value err = ParseJson(Tool({"install", "/tmp/bad.tpk", "--json"}))["error"];
    EXPECT_EQ(err["step"].asString(), "postinst") << err;
    EXPECT_EQ(err["script"]["exit_status"].asInt(), 1) << err;
    ASSERT_GE(err["script"]["last_lines"].size(), 1u) << err;
    // The size check above protects this index: with an empty array, size() - 1 would wrap around,
    // as the size is unsigned.
    EXPECT_EQ(err["script"]["last_lines"][err["script"]["last_lines"].size() - 1].asString(),
              "cannot reach the database");
    EXPECT_EQ(err["log"].asString(), "/var/log/tavopkg.log");
    EXPECT_TRUE(err["state"]["installed"].asBool()) << err;
    EXPECT_EQ(err["state"]["version"].asString(), "1.0-0001");
    EXPECT_EQ(err["operation"].asString(), "install /tmp/bad.tpk");
}

}  // namespace
