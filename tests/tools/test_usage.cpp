// The tool's command line: help for every command, and usage errors that exit
// with 2 and say what was wrong.

#include "tools/tools_fixtures.h"

namespace {

using tooltest::Tool;

TEST(ToolUsage, EveryCommandHasHelp) {
    // A command of two words is a list of two strings, so that each reaches the tool as its own
    // argument. A new command has to be added here by hand to be covered.
    const std::vector<std::vector<std::string>> commands = {
        {"install"},
        {"uninstall"},
        {"start"},
        {"stop"},
        {"restart"},
        {"status"},
        {"list"},
        {"info"},
        {"log"},
        {"deps"},
        {"check"},
        {"start-all"},
        {"stop-all"},
        {"chkupgradepkg"},
        {"settings"},
        {"build"},
        {"server", "list"},
        {"server", "install"},
        {"server", "order"},
    };
    for (const auto &cmd : commands) {
        std::vector<std::string> args = cmd;
        args.push_back("--help");
        const auto r = Tool(args);
        // Joins the words as the usage line shows them: {"server", "list"} has to print "usage:
        // tavopkg server list".
        std::string name = cmd[0] + (cmd.size() > 1 ? " " + cmd[1] : "");
        EXPECT_EQ(r.status, 0) << name << ": " << r.err;
        EXPECT_NE(r.out.find("usage: tavopkg " + name), std::string::npos) << name << ": " << r.out;
    }
    const auto version = Tool({"--version"});
    EXPECT_EQ(version.status, 0);
    // rfind from position 0 matches at the very start only, so nothing may be printed before the
    // name.
    EXPECT_EQ(version.out.rfind("tavopkg ", 0), 0u) << version.out;
    EXPECT_NE(version.out.find('.'), std::string::npos) << version.out;
    const auto overview = Tool({"--help"});
    EXPECT_EQ(overview.status, 0);
    for (const char *c : {"install FILE", "server install NAME", "build DIR", "chkupgradepkg"})
        EXPECT_NE(overview.out.find(c), std::string::npos) << c;
}

TEST(ToolUsage, UsageErrorsExitWithTwoAndSayWhy) {
    // The file exists but is no package. The cases that use it expect 2, so the option has to be
    // refused before the file's content matters.
    tavotest::WriteFile("/tmp/some.tpk", "x");
    struct Case {
        std::vector<std::string> args;
        const char *says;
    };
    // Some rows differ in small ways. "--volume" at the end has no value at all, while
    // "--auto-update=" has an empty one. "[1, 2]" is valid JSON but not an object. The "@" form
    // names a file to read the answers from. The misspelt words lack one letter and have to bring
    // up the suggestion.
    const Case cases[] = {
        {{}, "usage: tavopkg COMMAND"},
        {{"frobnicate"}, "unknown command 'frobnicate'"},
        {{"install"}, "missing argument"},
        {{"install", "a.tpk", "b.tpk"}, "unexpected argument b.tpk"},
        {{"list", "--bogus"}, "unknown option --bogus"},
        {{"install", "/tmp/some.tpk", "--volume"}, "option --volume needs a value"},
        {{"status", "--json=yes", "demo"}, "option --json takes no value"},
        {{"install", "/tmp/some.tpk", "--wizard", "[1, 2]"}, "must be a JSON object"},
        {{"install", "/tmp/some.tpk", "--wizard", "@/tmp/missing.json"}, "cannot read the wizard"},
        {{"settings", "--desktop", "maybe"}, "--desktop takes on or off"},
        {{"settings", "--auto-update="}, "--auto-update takes"},
        {{"server"}, "server list"},
        {{"server", "frob"}, "unknown command 'server frob'"},
        {{"build"}, "missing argument"},
        {{"instal", "x.tpk"}, "unknown command 'instal' (did you mean install?)"},
        {{"list", "--jsn"}, "unknown option --jsn (did you mean --json?)"},
        {{"server", "lst"}, "(did you mean server list?)"},
    };
    for (const Case &c : cases) {
        const auto r = Tool(c.args);
        std::string shown;
        for (const auto &a : c.args) shown += a + " ";
        EXPECT_EQ(r.status, 2) << shown << "\n" << r.out << r.err;
        // The text may come on either stream, so both are searched together.
        EXPECT_NE((r.out + r.err).find(c.says), std::string::npos)
            << shown << "\nwanted: " << c.says << "\ngot: " << r.out << r.err;
    }
}

// A failed operation is not a usage error.
TEST(ToolUsage, OperationFailuresExitWithOne) {
    // Each row needs two words, since the failure message below reads args[1].
    const std::vector<std::vector<std::string>> cases = {
        {"install", "/tmp/no-such.tpk"}, {"status", "nothing-installed"},
        {"start", "nothing-installed"},  {"uninstall", "nothing-installed"},
        {"info", "nothing-installed"},   {"deps", "nothing-installed"},
        {"log", "nothing-installed"},    {"build", "/tmp/no-such-folder"},
    };
    for (const auto &args : cases) {
        const auto r = Tool(args);
        EXPECT_EQ(r.status, 1) << args[0] << " " << args[1] << "\n" << r.out << r.err;
        // The reason has to be on standard error; text on standard output alone is not enough.
        EXPECT_FALSE(r.err.empty()) << args[0];
    }
    // A package operation names the result code and its number.
    const auto start = Tool({"start", "nothing-installed"});
    // 255 is the package result code in the text, not the exit status: the same command exits with
    // 1 in the loop above.
    EXPECT_NE(start.err.find("PKG_ERR_NOT_INSTALLED (255)"), std::string::npos) << start.err;
}

}  // namespace
