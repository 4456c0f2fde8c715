// install, start, stop, restart, status, list, deps, check, uninstall and log,
// through the tool, checked by parsing its --json output and the machine's files.

#include <algorithm>
#include <map>

#include "tools/tools_fixtures.h"

namespace {

using tavotest::Exists;
using tavotest::ReadFile;
using tooltest::ParseJson;
using tooltest::Tool;

// demo-clock and demo-web (which depends on it) installed and running.
void InstallClockAndWeb() {
    // Clock is installed and started before web, which needs it. The ASSERT macros return without
    // a value, so this helper has to stay void.
    const std::string clock = tooltest::BuildExample("demo-clock");
    const std::string web = tooltest::BuildExample("demo-web");
    const auto a = Tool({"install", clock, "--start"});
    ASSERT_EQ(a.status, 0) << a.out << a.err;
    const auto b = Tool({"install", web, "--start"});
    ASSERT_EQ(b.status, 0) << b.out << b.err;
}

// Only for a package that is installed: for an unknown name the tool exits with 1, which fails the
// expectation below. It uses EXPECT because ASSERT cannot be used in a function that returns a
// value.
Json::Value Status(const std::string &name) {
    const auto r = Tool({"status", name, "--json"});
    const Json::Value v = ParseJson(r);
    // The exit status says it too: 0 running, 3 stopped.
    EXPECT_EQ(r.status, v["running"].asBool() ? 0 : 3) << r.err;
    return v;
}

TEST(ToolLifecycle, StopTakesTheDependantDownFirstAndStartBringsItBack) {
    InstallClockAndWeb();
    const Json::Value deps = ParseJson(Tool({"deps", "demo-clock", "--json"}));
    // The order lists dependants first and ends with the package itself, so nothing loses its
    // dependency while it still runs.
    ASSERT_EQ(deps["stop_order"].size(), 2u) << deps;
    EXPECT_EQ(deps["stop_order"][0].asString(), "demo-web");
    EXPECT_EQ(deps["stop_order"][1].asString(), "demo-clock");
    EXPECT_EQ(deps["needed_by"][0].asString(), "demo-web");
    const Json::Value webDeps = ParseJson(Tool({"deps", "demo-web", "--json"}));
    EXPECT_EQ(webDeps["depends_on"][0]["name"].asString(), "demo-clock");
    EXPECT_EQ(webDeps["depends_on"][0]["status_text"].asString(), "running");

    // Only demo-clock is named; demo-web has to be stopped by the tool, and the answer has to name
    // it.
    const auto stop = Tool({"stop", "demo-clock", "--json"});
    ASSERT_EQ(stop.status, 0) << stop.err;
    const Json::Value stopped = ParseJson(stop);
    EXPECT_EQ(stopped["stopped_dependants"][0].asString(), "demo-web");
    EXPECT_EQ(stopped["status_text"].asString(), "stopped");
    for (const char *name : {"demo-clock", "demo-web"}) {
        const Json::Value st = Status(name);
        EXPECT_FALSE(st["running"].asBool()) << name;
        EXPECT_FALSE(st["enabled"].asBool()) << name << ": a user stop disables";
    }
    // The pid file of demo-web's daemon is gone, so its own stop script ran and the change is not
    // merely in the recorded state.
    EXPECT_FALSE(Exists("/var/packages/demo-web/target/var/paged.pid"));

    // Each package is started by its own command, dependency first, since the stop disabled both.
    ASSERT_EQ(Tool({"start", "demo-clock"}).status, 0);
    ASSERT_EQ(Tool({"start", "demo-web"}).status, 0);
    EXPECT_TRUE(Status("demo-web")["running"].asBool());
    const auto restart = Tool({"restart", "demo-clock", "--json"});
    ASSERT_EQ(restart.status, 0) << restart.err;
    EXPECT_EQ(ParseJson(restart)["status_text"].asString(), "running");
    // The restart names only demo-clock, yet its dependant has to be up again afterwards.
    EXPECT_TRUE(Status("demo-web")["running"].asBool()) << "restarted with its dependency";
}

TEST(ToolLifecycle, ListShowsEveryPackageWithStatusAndVolume) {
    InstallClockAndWeb();
    // Leaves one package running and one stopped; with the broken one below, each live status text
    // appears once.
    ASSERT_EQ(Tool({"stop", "demo-web"}).status, 0);
    // A registry entry whose INFO does not load is listed as broken, not dropped.
    tavotest::MakePackageDir({"demo-broken", "1.0-0001", {}, {}, {}, {}, "", false, true});
    // --live asks the control scripts.
    const Json::Value list = ParseJson(Tool({"list", "--live", "--json"}));
    // Keyed by name so the checks do not depend on the order of the list. The size is asserted
    // before any lookup, because operator[] would quietly add a null entry for a missing name.
    std::map<std::string, Json::Value> byName;
    for (const auto &p : list["packages"]) byName[p["name"].asString()] = p;
    ASSERT_EQ(byName.size(), 3u) << list;
    EXPECT_EQ(byName["demo-clock"]["status_text"].asString(), "running");
    EXPECT_EQ(byName["demo-web"]["status_text"].asString(), "stopped");
    EXPECT_EQ(byName["demo-clock"]["volume"].asString(), "/volume1");
    EXPECT_EQ(byName["demo-broken"]["status_text"].asString(), "broken");

    // By default nothing runs: the state is what was recorded. A control
    // script that leaves a mark when asked must not be asked.
    const std::string script = "/var/packages/demo-web/scripts/start-stop-status";
    // The real control script is kept and put back further down, as the table is later read with
    // --live and must show demo-web's true status.
    const std::string kept = ReadFile(script);
    tavotest::WriteFile(script, "#!/bin/sh\n[ \"$1\" = status ] && touch /tmp/asked\nexit 3\n",
                        0755);
    const Json::Value recorded = ParseJson(Tool({"list", "--json"}));
    // Has to be checked before the next command, which is the one that creates the mark.
    EXPECT_FALSE(Exists("/tmp/asked"));
    ASSERT_EQ(Tool({"list", "--live"}).status, 0);
    // Shows that the script does leave its mark when asked; without this the check above would
    // pass even if the script could not run.
    EXPECT_TRUE(Exists("/tmp/asked"));
    tavotest::WriteFile(script, kept, 0755);
    // The map still holds the entries of the live list, which do have "status"; left in place they
    // could hide a package missing from the recorded list.
    byName.clear();
    for (const auto &p : recorded["packages"]) byName[p["name"].asString()] = p;
    ASSERT_EQ(byName.size(), 3u) << recorded;
    // The status is what a control script answers, so a list that asked none does not carry it at
    // all.
    EXPECT_FALSE(byName["demo-clock"].isMember("status")) << recorded;
    EXPECT_EQ(byName["demo-clock"]["state"].asString(), "enabled");
    // The last recorded action differs between the two: demo-clock was started by its install with
    // --start, demo-web was stopped by hand.
    EXPECT_EQ(byName["demo-clock"]["last"]["action"].asString(), "start") << recorded;
    EXPECT_TRUE(byName["demo-clock"]["last"]["ok"].asBool());
    EXPECT_EQ(byName["demo-web"]["state"].asString(), "disabled") << "a user stop disables";
    EXPECT_EQ(byName["demo-web"]["last"]["action"].asString(), "stop") << recorded;
    EXPECT_EQ(byName["demo-web"]["last"]["result"].asInt(), 0);
    EXPECT_EQ(byName["demo-broken"]["state"].asString(), "broken");
    EXPECT_TRUE(byName["demo-broken"]["broken"].asBool());
    EXPECT_EQ(byName["demo-clock"]["volume"].asString(), "/volume1");

    const auto table = Tool({"list", "--live"});
    EXPECT_NE(table.out.find("NAME"), std::string::npos);
    // Columns line up: every row's version starts where the header's VERSION does.
    std::vector<std::string> lines;
    // nl is declared in the loop head so that the step can use it. A last line without a newline
    // gets the end of the text as its end, and p = nl + 1 then ends the loop.
    for (size_t p = 0, nl; p < table.out.size(); p = nl + 1) {
        nl = table.out.find('\n', p);
        if (nl == std::string::npos) nl = table.out.size();
        lines.push_back(table.out.substr(p, nl - p));
    }
    // The header and one row for each of the three packages.
    ASSERT_EQ(lines.size(), 4u) << table.out;
    const size_t col = lines[0].find("VERSION");
    for (const auto &l : lines) {
        // rfind with position 0 looks only at the start of the line, so this picks the row whose
        // name is demo-web.
        if (l.rfind("demo-web", 0) == 0) {
            EXPECT_EQ(l.find("1.0-0001"), col) << table.out;
            EXPECT_NE(l.find("stopped"), std::string::npos) << l;
        }
    }
    // A volume that holds none of the packages gives an empty list.
    const Json::Value other = ParseJson(Tool({"list", "--volume", "/volume2", "--json"}));
    EXPECT_EQ(other["packages"].size(), 0u) << other;
}

// The recorded state of each package comes from its registry entries as a
// stat sees them, links followed: a target that does not lead to a directory
// is broken, and any enabled marker that exists enables.
TEST(ToolLifecycle, ListStateFollowsTheTargetAndTheEnabledMarker) {
    // Each row differs in what the target leads to or in the kind of marker. "deadmark" is
    // disabled because a stat through a dangling link finds nothing, while "linkmark" and
    // "dirmark" count as enabled, since the marker need not be a regular file.
    const struct {
        const char *name;
        const char *target;  // "-": no link; "dir": a directory in place of the link
        const char *marker;  // "": none; "file"; "dir"; "link": to a file; "dead": dangling link
        const char *state;
    } cases[] = {
        {"on", "/volume1/@appstore/on", "file", "enabled"},
        {"off", "/volume1/@appstore/off", "", "disabled"},
        {"dangling", "/volume1/@appstore/gone", "file", "broken"},
        {"tofile", "/volume1/@appstore/afile", "", "broken"},
        {"notarget", "-", "file", "broken"},
        {"plaindir", "dir", "file", "enabled"},
        {"linkmark", "/volume1/@appstore/linkmark", "link", "enabled"},
        {"deadmark", "/volume1/@appstore/deadmark", "dead", "disabled"},
        {"dirmark", "/volume1/@appstore/dirmark", "dir", "enabled"},
    };
    // Made before the packages: "tofile" has its target link lead to this plain file, and
    // "linkmark" has its marker lead to the next one.
    tavotest::WriteFile("/volume1/@appstore/afile", "");
    tavotest::WriteFile("/tmp/marker", "");
    for (const auto &c : cases) {
        tavotest::PackageDir p;
        p.name = c.name;
        p.info = {{"maintainer", "m"}, {"description", "d"}};
        const std::string target = c.target;
        // For "dir" the fixture is told to make no link, because the directory made further down
        // takes that place in the registry.
        p.target = target == "dir" ? "-" : target;
        // The target directory is made only where the link is meant to work. "gone" has to stay
        // missing and "afile" is already a file; "-" and "dir" do not begin with the appstore path
        // and drop out by themselves.
        p.makeTarget = target.rfind("/volume1/@appstore/", 0) == 0 &&
                       target != "/volume1/@appstore/gone" && target != "/volume1/@appstore/afile";
        const std::string reg = tavotest::MakePackageDir(p);
        if (target == "dir") tavotest::MakeDirs(reg + "/target");
        const std::string marker = c.marker, at = reg + "/enabled";
        if (marker == "file") tavotest::WriteFile(at, "");
        if (marker == "dir") tavotest::MakeDirs(at);
        if (marker == "link") {
            ASSERT_EQ(0, symlink("/tmp/marker", at.c_str()));
        }
        if (marker == "dead") {
            // Nothing in this test creates /tmp/no-marker, so the link itself exists but leads
            // nowhere.
            ASSERT_EQ(0, symlink("/tmp/no-marker", at.c_str()));
        }
    }
    const auto r = Tool({"list", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const Json::Value list = ParseJson(r);
    std::map<std::string, Json::Value> byName;
    std::vector<std::string> order;
    for (const auto &p : list["packages"]) {
        byName[p["name"].asString()] = p;
        order.push_back(p["name"].asString());
    }
    // Every row of the table is listed, the broken ones too, and nothing beside them.
    ASSERT_EQ(byName.size(), sizeof cases / sizeof cases[0]) << r.out;
    // The packages were made in table order, which is not sorted, so the order comes from the
    // tool.
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << r.out;
    for (const auto &c : cases) {
        const Json::Value &p = byName[c.name];
        const std::string state = c.state;
        EXPECT_EQ(state, p["state"].asString()) << c.name;
        EXPECT_EQ(state == "broken", p["broken"].asBool()) << c.name;
        // The enabled flag follows the marker even when the package is broken: "dangling" has a
        // marker file and is both broken and enabled, "tofile" has none and is only broken.
        EXPECT_EQ(state == "enabled" || (state == "broken" && std::string(c.marker) == "file"),
                  p["enabled"].asBool())
            << c.name;
    }
    // The table says the same.
    const auto table = Tool({"list"});
    ASSERT_EQ(table.status, 0) << table.err;
    for (const auto &c : cases) {
        // The newline and the space around the name tie the match to the first column, so "on" is
        // not found inside another word. The header is the first line, so every row has a newline
        // before it.
        const size_t row = table.out.find(std::string("\n") + c.name + " ");
        ASSERT_NE(row, std::string::npos) << c.name << "\n" << table.out;
        const std::string line = table.out.substr(row + 1, table.out.find('\n', row + 1) - row - 1);
        // The spaces on both sides make the state a whole column and not a part of some longer
        // word.
        EXPECT_NE(line.find(std::string(" ") + c.state + " "), std::string::npos) << line;
    }
}

TEST(ToolLifecycle, UninstallIsRefusedWhileDependedOnAndReportsTheCode) {
    InstallClockAndWeb();
    const auto refused = Tool({"uninstall", "demo-clock", "--json"});
    EXPECT_EQ(refused.status, 1);
    // Even with --json the readable form, name and number, goes to stderr, while the same facts
    // stand in the error object.
    EXPECT_NE(refused.err.find("PKG_ERR_DEPENDED (268)"), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("deppkg: Demo Web Page"), std::string::npos) << refused.err;
    const Json::Value err = ParseJson(refused)["error"];
    EXPECT_EQ(err["code"].asInt(), 268);
    EXPECT_EQ(err["name"].asString(), "PKG_ERR_DEPENDED");
    // The parameter holds the dependant's display name, not its package name demo-web.
    EXPECT_EQ(err["params"]["deppkg"].asString(), "Demo Web Page");
    EXPECT_TRUE(Exists("/var/packages/demo-clock/INFO")) << "nothing removed";

    // The same uninstall of demo-clock works once its dependant is gone, so the order of these two
    // lines matters.
    ASSERT_EQ(Tool({"uninstall", "demo-web"}).status, 0);
    ASSERT_EQ(Tool({"uninstall", "demo-clock"}).status, 0);
    EXPECT_FALSE(Exists("/var/packages/demo-clock"));
    EXPECT_FALSE(Exists("/volume1/@appstore/demo-clock"));

    // The package log still tells the story of the removed package.
    const Json::Value log = ParseJson(Tool({"log", "demo-clock", "--json"}));
    // The log is still answered for a package that is no longer there; only "installed" tells the
    // difference.
    EXPECT_FALSE(log["installed"].asBool());
    std::string all;
    // The texts are joined so that each expected message can be looked for without knowing which
    // entry holds it.
    for (const auto &e : log["entries"]) all += e["text"].asString() + "\n";
    for (const char *t :
         {"install demo-clock 1.0-0001 successfully", "Uninstall 1.0-0001 successfully"})
        EXPECT_NE(all.find(t), std::string::npos) << t << " in\n" << all;
    EXPECT_EQ(all.find("demo-web 1.0-0001 successfully"), std::string::npos)
        << "entries of other packages stay out";
}

TEST(ToolLifecycle, UninstallRunsItsScriptsForTheUserItWasAskedFor) {
    const std::string src = tooltest::CopyExample("demo-clock");
    // Both scripts append to one file, so its content shows the order they ran in as well as the
    // user each of them saw.
    for (const char *script : {"preuninst", "postuninst"})
        tavotest::WriteFile(src + "/scripts/" + script,
                            std::string("#!/bin/sh\necho \"") + script +
                                " user=$TAVOPKG_USERNAME\" >> /tmp/uninstall-users\n",
                            0755);
    ASSERT_EQ(Tool({"build", src, "-o", "/tmp/clock.tpk"}).status, 0);
    // The user named, and none: preuninst tells the two apart; postuninst runs for nobody.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--user", "ada"}, "preuninst user=ada\npostuninst user=\n"},
        {{}, "preuninst user=\npostuninst user=\n"},
    };
    for (const auto &c : cases) {
        // Installed anew for each case, because the uninstall at the end of the previous one
        // removed it.
        ASSERT_EQ(Tool({"install", "/tmp/clock.tpk"}).status, 0);
        std::vector<std::string> args = {"uninstall", "demo-clock"};
        args.insert(args.end(), c.first.begin(), c.first.end());
        const auto r = Tool(args);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        // The whole file is compared, so a script that ran twice or not at all fails too.
        EXPECT_EQ(ReadFile("/tmp/uninstall-users"), c.second);
        // The scripts append, so without this the second case would find the two lines of the
        // first before its own.
        unlink("/tmp/uninstall-users");
    }
}

TEST(ToolLifecycle, UpgradeAndRefusedDowngradeReportVersions) {
    const std::string v1 = tooltest::BuildExample("demo-clock");
    // The new version is built from a copy with only the version changed from 1.0-0001 to
    // 1.1-0001, so both files are the same package to the tool.
    const std::string src = tooltest::CopyExample("demo-clock");
    tooltest::SetInfoKey(src + "/INFO", "version", "1.1-0001");
    ASSERT_EQ(Tool({"build", src, "-o", "/tmp/clock-1.1.tpk"}).status, 0);

    ASSERT_EQ(Tool({"install", v1}).status, 0);
    // The command is the same as for a first install; the tool has to see the installed version by
    // itself and answer with mode "upgrade".
    const auto up = Tool({"install", "/tmp/clock-1.1.tpk", "--json"});
    ASSERT_EQ(up.status, 0) << up.err;
    const Json::Value upgraded = ParseJson(up);
    EXPECT_EQ(upgraded["mode"].asString(), "upgrade");
    EXPECT_EQ(upgraded["previous_version"].asString(), "1.0-0001");
    EXPECT_EQ(upgraded["version"].asString(), "1.1-0001");

    // The 1.0 file over the installed 1.1 is refused, and the check after it shows that the newer
    // version stayed in place.
    const auto down = Tool({"install", v1, "--json"});
    EXPECT_EQ(down.status, 1);
    const Json::Value err = ParseJson(down)["error"];
    EXPECT_EQ(err["code"].asInt(), 267) << err;
    EXPECT_NE(down.err.find("PKG_ERR_DOWNGRADE (267)"), std::string::npos) << down.err;
    EXPECT_EQ(Status("demo-clock")["version"].asString(), "1.1-0001");
}

TEST(ToolLifecycle, WizardAnswersReachTheScriptsAndResourcesFollowStartAndStop) {
    const std::string notes = tooltest::BuildExample("demo-notes");
    tavotest::WriteFile("/tmp/answers.json", "{\"NOTES_TITLE\": \"Books to read\"}");
    // The "@" makes the option take its answers from the file and not from the argument itself.
    const auto r = Tool({"install", notes, "--start", "--wizard", "@/tmp/answers.json"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // The answer typed into the wizard file has gone through a script into the package's own
    // configuration, with the newline the script adds.
    EXPECT_EQ(ReadFile("/var/packages/demo-notes/etc/title"), "Books to read\n");
    // The script's message for the user is shown, and its temporary file removed.
    EXPECT_NE(r.out.find("Message from the package: Notebook \"Books to read\" is ready."),
              std::string::npos)
        << r.out;
    // The link into the package's target exists only while the package is started: it is there
    // after install with --start and gone after stop.
    const std::string link = "/usr/local/libexec/demo/notes-hook/demo-notes";
    EXPECT_EQ(tavotest::ReadLink(link), "/var/packages/demo-notes/target/bin/notes-hook");
    ASSERT_EQ(Tool({"stop", "demo-notes"}).status, 0);
    EXPECT_FALSE(Exists(link));
    const auto log = Tool({"log", "demo-notes"});
    EXPECT_NE(log.out.find("notebook: Books to read"), std::string::npos) << log.out;
}

TEST(ToolLifecycle, CheckPrintsThePreInstallMessages) {
    const std::string web = tooltest::BuildExample("demo-web");
    const auto before = Tool({"check", web, "--json"});
    // A failed check is an answer and not an error: the exit status is 1, but the output is the
    // normal record with ok, messages and displayname, not the error object.
    EXPECT_EQ(before.status, 1);
    const Json::Value msg = ParseJson(before);
    EXPECT_FALSE(msg["ok"].asBool());
    // Two messages make up one finding here: first the key of the rule that failed, then the
    // package it is about.
    ASSERT_EQ(msg["messages"].size(), 2u) << msg;
    EXPECT_EQ(msg["messages"][0].asString(), "pkgmgr:depend_packages");
    EXPECT_EQ(msg["messages"][1].asString(), "demo-clock");
    EXPECT_EQ(msg["displayname"].asString(), "Demo Web Page");
    const auto text = Tool({"check", web});
    EXPECT_NE(text.out.find("not installed: demo-clock"), std::string::npos) << text.out;

    // Installing and starting the dependency is the only change between the two checks, so it
    // alone turns the answer from 1 to 0.
    ASSERT_EQ(Tool({"install", tooltest::BuildExample("demo-clock"), "--start"}).status, 0);
    const auto after = Tool({"check", web, "--json"});
    EXPECT_EQ(after.status, 0) << after.out;
    EXPECT_TRUE(ParseJson(after)["ok"].asBool());
}

}  // namespace

// An upgrade cut short after it stopped the package: list and status say so, recover puts
// the old version back running and says what it did.
TEST(ToolLifecycle, RecoverRollsBackAnUpgradeCutShortAndListShowsItUntilThen) {
    const std::string clock = tooltest::BuildExample("demo-clock");
    ASSERT_EQ(Tool({"install", clock, "--start"}).status, 0);
    // Brings the machine to where the cut-short upgrade would have left it, with the package
    // stopped, while the journal written below says that it ran before.
    ASSERT_EQ(Tool({"stop", "demo-clock"}).status, 0);
    ASSERT_FALSE(Status("demo-clock")["running"].asBool());
    // The journal needs the pid of a process that has ended. The child leaves by _exit, so it runs
    // none of the test program's exit handlers, and waitpid reaps it, because a zombie would still
    // hold its pid.
    const pid_t gone = fork();
    if (gone == 0) _exit(0);
    waitpid(gone, nullptr, 0);
    Json::Value j;
    j["operation"] = "upgrade";
    j["step"] = "preupgrade";
    j["package"] = "demo-clock";
    j["old_version"] = "1.0-0001";
    j["new_version"] = "1.1-0001";
    // Both targets are the same directory and the step is the one before any files are replaced,
    // so the old version is still complete on disk.
    j["old_target"] = "/volume1/@appstore/demo-clock";
    j["target"] = "/volume1/@appstore/demo-clock";
    j["work_dir"] = "/volume1/@tmp/pkginstall";
    // The state from before the upgrade, which differs from the state on disk now; recover has to
    // bring these two back, as the checks at the end show.
    j["running"] = true;
    j["enabled"] = true;
    j["stopped"].append("demo-clock");
    j["pid"] = static_cast<Json::Int64>(gone);
    // The file name carries the package name, and the same path is checked for removal after the
    // recovery.
    tavotest::WriteFile("/var/packages/@tavopkg/journal.demo-clock.json",
                        Json::FastWriter().write(j));

    // An interrupted operation does not make list fail; it shows as an extra member on the
    // package's entry, and demo-clock is the only package here.
    const auto list = Tool({"list", "--json"});
    ASSERT_EQ(list.status, 0) << list.err;
    const std::string pending = ParseJson(list)["packages"][0]["recovery_pending"].asString();
    EXPECT_NE(pending.find("upgrade from 1.0-0001 to 1.1-0001 cut short"), std::string::npos)
        << list.out;
    const auto status = Tool({"status", "demo-clock"});
    EXPECT_NE(status.out.find("tavopkg recover"), std::string::npos) << status.out;

    const auto rec = Tool({"recover", "--json"});
    ASSERT_EQ(rec.status, 0) << rec.err;
    const Json::Value done = ParseJson(rec)["recovered"];
    ASSERT_EQ(done.size(), 1u) << rec.out;
    EXPECT_EQ(done[0]["name"].asString(), "demo-clock");
    // Only the beginning of the action is fixed; rfind with position 0 compares just the start of
    // the text.
    EXPECT_EQ(done[0]["action"].asString().rfind("rolled back", 0), 0u) << rec.out;
    // Status also expects exit status 0 here, so the control script has to confirm that the
    // package runs again.
    const Json::Value after = Status("demo-clock");
    EXPECT_TRUE(after["running"].asBool()) << "the package that ran does not run again";
    EXPECT_TRUE(after["enabled"].asBool());
    // Both traces of the interruption have to go, the member in the answer and the journal file; a
    // journal left behind would be recovered again on the next run.
    EXPECT_FALSE(after.isMember("recovery_pending"));
    EXPECT_FALSE(Exists("/var/packages/@tavopkg/journal.demo-clock.json"));
    // Having nothing to do counts as success, so recover can be run at any time.
    const auto again = Tool({"recover"});
    EXPECT_EQ(again.status, 0);
    EXPECT_NE(again.out.find("Nothing to recover"), std::string::npos) << again.out;
}
