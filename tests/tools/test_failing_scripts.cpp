// Every failure says what failed: for each script a package has (its control script's start
// and stop, each lifecycle script), and each way it can fail (it exits 1, it hangs past its
// time limit, it is killed), the tool's message, its JSON error and the package log name the
// step, the script, its exit status or the limit that ended it, the last lines it wrote, and
// the state the package was left in.

#include <string>
#include <vector>

#include "tools/tools_fixtures.h"

namespace {

using tooltest::ParseJson;
using tooltest::Tool;

const char kPkg[] = "faildemo";

enum class How { Exit1, Hang, Killed };

const char *HowName(How how) {
    return how == How::Exit1 ? "exit 1" : how == How::Hang ? "hang" : "killed";
}

// The shell body that fails the way asked, after saying something the report must show.
std::string Failing(How how) {
    switch (how) {
        case How::Exit1:
            return "echo \"cannot reach the database\"\nexit 1\n";
        case How::Hang:
            return "echo \"waiting for the database\"\nsleep 600\n";
        case How::Killed:
            return "echo \"about to crash\"\nkill -9 $$\n";
    }
    return "";
}

// A package whose script `script` fails as asked when the flag file exists (so that the
// install before the failing operation can succeed).
std::string Build(const std::string &version, const std::string &script, How how) {
    tavotest::Tpk t;
    t.name = kPkg;
    t.version = version;
    t.info = {{"displayname", "Fail Demo"},
              {"arch", "noarch"},
              {"maintainer", "tests"},
              {"description", "fails on purpose"}};
    t.payload = {{"bin/app", version + "\n"}};
    const std::string marker = "/tmp/faildemo-running";
    const std::string control = "case \"$1\" in\n start) touch " + marker + " ;;\n stop) rm -f " +
                                marker + " ;;\n status) [ -e " + marker +
                                " ] || exit 3 ;;\nesac\nexit 0\n";
    for (const char *s :
         {"preinst", "postinst", "preupgrade", "postupgrade", "preuninst", "postuninst"})
        t.scripts[s] = "exit 0\n";
    t.scripts["start-stop-status"] = control;
    const std::string fail = "[ -e /tmp/faildemo-armed ] && { " + Failing(how) + "}\n";
    if (script == "start" || script == "stop") {
        t.scripts["start-stop-status"] =
            "if [ \"$1\" = " + script + " ]; then\n" + fail + "fi\n" + control;
    } else {
        t.scripts[script] = fail + "exit 0\n";
    }
    const std::string path = "/tmp/faildemo-" + version + "-" + script + ".tpk";
    tavotest::BuildTpk(path, t);
    return path;
}

struct Row {
    const char *script;  // the one that fails
    const char *step;    // the step the report names
    // The command that meets it, after the setup installed (and started) version 1.0.
    std::vector<std::string> command;
    bool failsCommand;  // false: the failure is reported, the command still succeeds
};

TEST(FailingScripts, EveryScriptEveryWayNamesTheStepScriptStatusLinesAndState) {
    tavotest::WriteFile("/usr/tavo/etc/packages/<time_limits>",
                        "lifecycle_time_limit=\"2\"\nstart_stop_time_limit=\"2\"\n");
    const Row rows[] = {
        {"start", "start", {"start", kPkg}, true},
        {"stop", "stop", {"stop", kPkg}, true},
        {"stop", "restart", {"restart", kPkg}, true},
        {"start", "restart", {"restart", kPkg}, true},
        {"preinst", "preinst", {"install", "NEW"}, true},
        {"postinst", "postinst", {"install", "NEW"}, true},
        {"preupgrade", "preupgrade", {"install", "NEW"}, true},
        {"postupgrade", "postupgrade", {"install", "NEW"}, true},
        {"preuninst", "preuninst", {"uninstall", kPkg}, true},
        {"postuninst", "postuninst", {"uninstall", kPkg}, false},
    };
    for (const Row &row : rows) {
        for (How how : {How::Exit1, How::Hang, How::Killed}) {
            SCOPED_TRACE(std::string(row.script) + ", " + HowName(how));
            tavotest::RemoveAll("/tmp/faildemo-armed");
            const std::string older = Build("1.0", row.script, how);
            const std::string newer = Build("2.0", row.script, how);
            Tool({"uninstall", kPkg, "--force"});
            tavotest::RemoveAll("/tmp/faildemo-running");
            const tooltest::ToolResult setup = Tool({"install", older, "--start"});
            ASSERT_EQ(0, setup.status) << setup.err;
            std::vector<std::string> command = row.command;
            for (std::string &a : command)
                if (a == "NEW") a = newer;
            command.push_back("--json");
            const size_t logFrom = tavotest::ReadLines("/var/log/tavopkg.log").size();
            tavotest::WriteFile("/tmp/faildemo-armed", "");
            const tooltest::ToolResult r = Tool(command);
            tavotest::RemoveAll("/tmp/faildemo-armed");
            const std::string said = how == How::Exit1  ? "cannot reach the database"
                                     : how == How::Hang ? "waiting for the database"
                                                        : "about to crash";
            std::vector<std::string> log = tavotest::ReadLines("/var/log/tavopkg.log");
            log.erase(log.begin(), log.begin() + static_cast<long>(std::min(logFrom, log.size())));
            EXPECT_TRUE(tavotest::AnyContains(log, said)) << "the package log lacks its output";
            if (how == How::Hang) {
                EXPECT_TRUE(tavotest::AnyContains(log, "time limit")) << "the log hides the limit";
            }
            if (!row.failsCommand) {
                // The command succeeds, and says what failed on its way.
                EXPECT_EQ(0, r.status) << r.err;
                const std::string warning = ParseJson(r)["warning"].asString();
                EXPECT_NE(std::string::npos, warning.find(row.script)) << r.out;
                EXPECT_NE(std::string::npos, warning.find(how == How::Hang ? "time limit" : said))
                    << r.out;
                continue;
            }
            EXPECT_EQ(1, r.status) << r.err;
            const Json::Value out = ParseJson(r);
            const Json::Value &e = out["error"];
            ASSERT_TRUE(e.isObject()) << r.out;
            EXPECT_NE(0, e["code"].asInt());
            EXPECT_EQ(row.step, e["step"].asString()) << r.out;
            const Json::Value &sc = e["script"];
            ASSERT_TRUE(sc.isObject()) << "no script in the error: " << r.out;
            EXPECT_NE(std::string::npos,
                      sc["command"].asString().find(row.script == std::string("start") ||
                                                            row.script == std::string("stop")
                                                        ? "start-stop-status"
                                                        : row.script))
                << sc;
            bool lines = false;
            for (const Json::Value &l : sc["last_lines"]) lines |= l.asString().find(said) == 0;
            EXPECT_TRUE(lines) << "its last lines are not shown: " << sc;
            switch (how) {
                case How::Exit1:
                    EXPECT_EQ(1, sc["exit_status"].asInt()) << sc;
                    break;
                case How::Hang:
                    EXPECT_TRUE(sc["timed_out"].asBool()) << sc;
                    EXPECT_EQ(2, sc["time_limit"].asInt()) << sc;
                    EXPECT_NE(std::string::npos, r.err.find("time limit of 2 s")) << r.err;
                    break;
                case How::Killed:
                    EXPECT_EQ(128 + 9, sc["exit_status"].asInt()) << sc;
                    break;
            }
            const Json::Value &state = e["state"];
            ASSERT_TRUE(state.isObject()) << "no state in the error: " << r.out;
            EXPECT_EQ(kPkg, state["name"].asString());
            // The message names the script and what became of the package.
            EXPECT_NE(std::string::npos, r.err.find(said)) << r.err;
            EXPECT_NE(std::string::npos, r.err.find("state: ")) << r.err;
        }
    }
}

// An install whose asked-for start fails is installed, and the command says that the start
// failed, and why, and fails.
TEST(FailingScripts, InstallStartWhoseStartFailsSaysSoAndFails) {
    const std::string file = Build("1.0", "start", How::Exit1);
    tavotest::WriteFile("/tmp/faildemo-armed", "");
    const tooltest::ToolResult r = Tool({"install", file, "--start", "--json"});
    EXPECT_EQ(1, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("installed; start failed")) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("cannot reach the database")) << r.err;
    const Json::Value out = ParseJson(r);
    EXPECT_EQ(kPkg, out["name"].asString());
    EXPECT_FALSE(out["ok"].asBool());
    EXPECT_EQ("start", out["error"]["step"].asString()) << r.out;
    EXPECT_TRUE(tavotest::Exists(std::string("/var/packages/") + kPkg + "/INFO"));
}

// start-all and stop-all name each package that failed, and why.
TEST(FailingScripts, BulkRunsNameEachPackageThatFailed) {
    for (const std::string action : {"start", "stop"}) {
        SCOPED_TRACE(action);
        Tool({"uninstall", kPkg, "--force"});
        tavotest::RemoveAll("/tmp/faildemo-armed");
        const std::string file = Build("1.0", action, How::Exit1);
        ASSERT_EQ(0, Tool({"install", file, "--start"}).status);
        if (action == "start") {
            ASSERT_EQ(0, Tool({"stop-all"}).status);
        }
        tavotest::WriteFile("/tmp/faildemo-armed", "");
        const tooltest::ToolResult r = Tool({action + "-all"});
        EXPECT_EQ(1, r.status);
        EXPECT_NE(std::string::npos, r.err.find(action + " of " + kPkg + " failed")) << r.err;
        EXPECT_NE(std::string::npos, r.err.find("cannot reach the database")) << r.err;
        EXPECT_EQ(std::string::npos, r.err.find("PKG_ERR_NONE")) << r.err;
        // The failure disabled it: enabled again, the next bulk run tries it again.
        tavotest::WriteFile(std::string("/var/packages/") + kPkg + "/enabled", "");
        const tooltest::ToolResult again = Tool({action + "-all", "--json"});
        EXPECT_EQ(1, again.status);
        const Json::Value out = ParseJson(again);
        bool named = false;
        for (const Json::Value &p : out["packages"])
            named |= p["name"].asString() == kPkg && p["result"].asString() == "failed" &&
                     p["reason"].asString().find("exited with 1") != std::string::npos;
        EXPECT_TRUE(named) << out;
        tavotest::RemoveAll("/tmp/faildemo-armed");
    }
}

}  // namespace
