// The JSON of every query command parses and carries the members docs/json.md
// documents; the package is always "name"; every failure is the one error object.

#include <sstream>

#include "tools/tools_fixtures.h"

namespace {

using tooltest::ParseJson;
using tooltest::Tool;

// Whether v has the member path: "a.b" descends, "a[].b" asks it of every element of a
// (and a must not be empty, so that the shape is seen at all).
bool Has(const Json::Value &v, const std::string &path, std::string &why) {
    // Only the first dot splits, and the recursion takes the rest. "packages[].name" gives head
    // "packages[]" and rest "name"; a path without a dot is all head, with an empty rest.
    const size_t dot = path.find('.');
    const std::string head = path.substr(0, dot);
    const std::string rest = dot == std::string::npos ? "" : path.substr(dot + 1);
    // The size test keeps a bare "[]" from being read as an array with an empty name.
    if (head.size() > 2 && head.compare(head.size() - 2, 2, "[]") == 0) {
        const std::string name = head.substr(0, head.size() - 2);
        // isObject() has to come first, because jsoncpp accepts isMember() and a lookup by name
        // only on an object or null.
        if (!v.isObject() || !v.isMember(name) || !v[name].isArray() || v[name].empty()) {
            why = name + " is no array with elements";
            return false;
        }
        // An empty rest, as in "a[]", asks only that the array has elements. Otherwise the first
        // element that lacks the path ends the search, and why keeps the reason set at the deepest
        // level.
        for (const auto &e : v[name])
            if (!rest.empty() && !Has(e, rest, why)) return false;
        return true;
    }
    // This asks for presence, not for a value: a member that is null passes when it ends the path,
    // but fails if the path goes on below it.
    if (!v.isObject() || !v.isMember(head)) {
        why = "no member " + head;
        return false;
    }
    return rest.empty() || Has(v[head], rest, why);
}

// The members named "package" or "id" anywhere in v.
void OldNames(const Json::Value &v, const std::string &at, std::vector<std::string> &out) {
    // Walks the whole tree and collects paths instead of stopping at the first hit. With at empty
    // at the root, a hit inside a list reads ".packages[].id".
    if (v.isObject()) {
        for (const auto &k : v.getMemberNames()) {
            if (k == "package" || k == "id") out.push_back(at + "." + k);
            // A member is descended into even when its own name was a hit, so names nested below
            // it are found too.
            OldNames(v[k], at + "." + k, out);
        }
    } else if (v.isArray()) {
        // Elements carry no index in the path, so the same old name in three elements gives three
        // equal entries.
        for (const auto &e : v) OldNames(e, at + "[]", out);
    }
}

std::vector<std::string> Split(const std::string &text) {
    // Splits on any run of whitespace. The member lists below are string literals joined by the
    // compiler, so each continued piece ends in a space; without it two paths would fuse into one.
    std::istringstream in(text);
    std::vector<std::string> out;
    std::string w;
    while (in >> w) out.push_back(w);
    return out;
}

TEST(ToolJson, EveryQueryAnswersItsDocumentedMembers) {
    const std::string clock = tooltest::BuildExample("demo-clock");
    const std::string web = tooltest::BuildExample("demo-web");
    // demo-clock goes in first because demo-web depends on it. The cases below query these
    // installed packages, so a failed set-up step ends the test at once.
    ASSERT_EQ(Tool({"install", clock, "--start"}).status, 0);
    ASSERT_EQ(Tool({"install", web, "--start"}).status, 0);
    ASSERT_EQ(Tool({"stop", "demo-web"}).status, 0);
    ASSERT_EQ(Tool({"start", "demo-web"}).status, 0);

    // One command line, given without --json, and the member paths its answer must have, separated
    // by spaces.
    struct Case {
        std::vector<std::string> args;
        const char *members;
    };
    // The cases run in order on the same machine, so whatever changes packages is only asked for
    // with --dry-run. "info" and "install" also take the built file, and info on a file documents
    // other members than info on an installed name. A list that may be empty is written without
    // "[]", as depends_on is for demo-clock, since "[]" demands at least one element.
    const Case cases[] = {
        {{"list"},
         "packages[].name packages[].version packages[].displayname packages[].state "
         "packages[].enabled packages[].broken packages[].last packages[].volume"},
        {{"list", "--live"},
         "packages[].name packages[].version packages[].status packages[].status_text "
         "packages[].state packages[].volume"},
        {{"status", "demo-web"}, "name version installed running enabled status status_text"},
        {{"info", "demo-web"},
         "name version displayname description maintainer arch firmware startable "
         "install_dep_packages[].name install_dep_packages[].relation install_dep_packages[].text "
         "scripts source status status_text volume target"},
        {{"info", web}, "name version source file scripts checksum extractsize"},
        {{"log", "demo-web"},
         "name installed log script_log entries[].time entries[].user entries[].action "
         "entries[].name entries[].versions entries[].outcome entries[].text"},
        {{"log", "demo-clock", "--all"}, "entries[].name entries[].outcome"},
        {{"deps", "demo-web"},
         "name depends_on[].name depends_on[].wanted depends_on[].installed_version "
         "depends_on[].status depends_on[].status_text needed_by stop_order"},
        {{"deps", "demo-clock"}, "name depends_on needed_by stop_order"},
        {{"check", web}, "ok file displayname messages text"},
        {{"contents", web},
         "file size info_text info.name info.version members[].name "
         "members[].type members[].size"},
        {{"files", "demo-web"}, "name target files[].path files[].type files[].size"},
        {{"settings"},
         "desktop_notification email_notification auto_update auto_update_packages "
         "default_volume periodic_check"},
        {{"install", web, "--dry-run"},
         "dry_run name version mode previous_version volume checks checks_passed would_run "
         "steps"},
        {{"uninstall", "demo-web", "--dry-run"}, "dry_run name version would_run steps"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = c.args;
        // The flag goes on a copy, so the failure text built from c.args shows the command as the
        // table has it.
        args.push_back("--json");
        std::string shown;
        for (const auto &a : c.args) shown += a + " ";
        const auto r = Tool(args);
        const Json::Value v = ParseJson(r);
        // Each path is an expectation of its own, so one run reports every missing member of every
        // command. The exit status is not looked at here.
        for (const std::string &m : Split(c.members)) {
            std::string why;
            EXPECT_TRUE(Has(v, m, why)) << shown << ": " << m << ": " << why << "\n" << r.out;
        }
        std::vector<std::string> old;
        OldNames(v, "", old);
        // old[0] is evaluated only when the expectation fails, and then old has an element; with
        // an empty list the streamed message is never built.
        EXPECT_TRUE(old.empty()) << shown << ": the package must be \"name\": " << old[0];
    }

    // The log entries are objects with their parts read out.
    const Json::Value log = ParseJson(Tool({"log", "demo-clock", "--json"}));
    // The checks in the loop run only on entries that match, so without these flags a log with no
    // matching entry would pass.
    bool sawInstall = false, sawScript = false;
    for (const auto &e : log["entries"]) {
        // The absence of "command" tells the entry of the install itself from the entries of
        // scripts, which carry one.
        if (e["action"] == "install" && e["outcome"] == "succeeded" && !e.isMember("command")) {
            sawInstall = true;
            EXPECT_EQ(e["versions"][0].asString(), "1.0-0001") << e;
        }
        // isMember() keeps entries without a command out of the string search. The search takes
        // "postinst" anywhere in the command, whatever path stands before it.
        if (e.isMember("command") &&
            e["command"].asString().find("postinst") != std::string::npos) {
            sawScript = true;
            EXPECT_EQ(e["exit_status"].asInt(), 0) << e;
        }
    }
    EXPECT_TRUE(sawInstall) << log;
    EXPECT_TRUE(sawScript) << log;
}

TEST(ToolJson, EveryFailureIsTheOneErrorObject) {
    // A file that exists but holds a single byte, so that install fails on its content and not, as
    // with /tmp/none, on its absence.
    tavotest::WriteFile("/tmp/not-a-package.tpk", "x");
    // The table mixes names that are not installed, paths that do not exist, a file that is no
    // package, and subcommands with missing or unusable arguments. Nothing here may be installed
    // by the set-up, or the command would not fail.
    const std::vector<std::vector<std::string>> cases = {
        {"info", "nothing"},      {"deps", "nothing"},
        {"log", "nothing"},       {"files", "nothing"},
        {"start", "nothing"},     {"uninstall", "nothing"},
        {"install", "/tmp/none"}, {"install", "/tmp/not-a-package.tpk"},
        {"check", "/tmp/none"},   {"contents", "/tmp/none"},
        {"build", "/tmp/no-dir"}, {"server", "list"},
        {"chkupgradepkg"},        {"uninstall", "nothing", "--dry-run"},
        {"status", "nothing"},    {"info", "/tmp/none.tpk"},
        {"restart", "nothing"},   {"stop", "nothing"},
        {"server", "order", "x"}, {"server", "install", "x"},
        {"verify", "/tmp/none"},  {"lint", "/tmp/no-dir"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = c;
        args.push_back("--json");
        std::string shown;
        for (const auto &a : c) shown += a + " ";
        const auto r = Tool(args);
        // Every failure exits with 1, also for status, whose 0 and 3 are kept for packages that
        // are installed.
        EXPECT_EQ(r.status, 1) << shown << r.err;
        const Json::Value e = ParseJson(r)["error"];
        // Type and value are checked apart, so an answer without a code fails here as not an
        // integer.
        EXPECT_TRUE(e["code"].isInt()) << shown << r.out;
        EXPECT_NE(e["code"].asInt(), 0) << shown << r.out;
        EXPECT_TRUE(e["name"].isString() && !e["name"].asString().empty()) << shown << r.out;
        EXPECT_TRUE(e["message"].isString() && !e["message"].asString().empty()) << shown;
        EXPECT_NE(e["message"].asString(), "success") << shown << r.out;
        // params has to be an object even when the error has nothing to put in it, so a reader can
        // look up names without a test for null.
        EXPECT_TRUE(e["params"].isObject()) << shown << r.out;
        EXPECT_TRUE(e["operation"].isString()) << shown << r.out;
    }

    // What failed is said as it is: a missing file is no missing package, and a package that
    // is not installed is named in the error of status, beside the status record.
    const auto file = Tool({"info", "/tmp/none.tpk", "--json"});
    // An argument that is a path to a package file gets a message about the file, with the path as
    // it was typed.
    EXPECT_EQ(ParseJson(file)["error"]["message"].asString(), "no such package file: /tmp/none.tpk")
        << file.out;
    // The operation is the subcommand with its argument; --json does not appear in it.
    EXPECT_EQ(ParseJson(file)["error"]["operation"].asString(), "info /tmp/none.tpk");
    const auto status = Tool({"status", "nothing", "--json"});
    const Json::Value st = ParseJson(status);
    // The code in the JSON is not the exit status: status answers 255 here, while the loop above
    // expects the process to end with 1.
    EXPECT_EQ(st["error"]["code"].asInt(), 255) << status.out;
    EXPECT_EQ(st["error"]["params"]["name"].asString(), "nothing") << status.out;
    // These two stand at the top level next to "error", so a caller that reads only the status
    // record still gets a full answer.
    EXPECT_EQ(st["name"].asString(), "nothing");
    EXPECT_FALSE(st["installed"].asBool());
}

}  // namespace
