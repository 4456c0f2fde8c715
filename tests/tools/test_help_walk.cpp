// A walk over every command the parser knows (from tavopkg help --json, the parser's own
// table): each option it accepts is in the command's --help and in docs/tool.md, and every
// usage error exits with 2, also as the one JSON error object when --json was asked for.

#include <cctype>
#include <sstream>

#include "tools/tools_fixtures.h"

namespace {

using tooltest::ParseJson;
using tooltest::Tool;

// Splitting at whitespace turns a two-word command such as "keys new" into the two arguments the
// tool is called with; a one-word name gives one.
std::vector<std::string> Words(const std::string &name) {
    std::istringstream in(name);
    std::vector<std::string> out;
    std::string w;
    while (in >> w) out.push_back(w);
    return out;
}

// Whether text names the option: the spelling, not followed by more of a longer option.
bool Names(const std::string &text, const std::string &option) {
    // A rejected hit moves the search on by one character instead of ending it. Looking for --json
    // in "--json-x --json", the hit at 0 fails on the hyphen after it and the one at 9 passes.
    for (size_t at = text.find(option); at != std::string::npos; at = text.find(option, at + 1)) {
        const size_t end = at + option.size();
        // The hyphen counts as part of a word, so -p is not found inside --port. The cast is
        // needed because isalnum is undefined for negative char values, which UTF-8 bytes can
        // give.
        const bool before = at == 0 || !(std::isalnum(static_cast<unsigned char>(text[at - 1])) ||
                                         text[at - 1] == '-');
        const bool after =
            end == text.size() ||
            !(std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '-');
        if (before && after) return true;
    }
    return false;
}

// The part of docs/tool.md about the command: from its heading (or its row of a table) to the
// next heading.
std::string DocSection(const std::string &doc, const std::string &name) {
    std::istringstream in(doc);
    std::string line, out;
    bool inside = false;
    while (std::getline(in, line)) {
        const bool heading = line.rfind("#", 0) == 0;
        // A heading of any depth ends the section, subheadings included, so a command's options
        // must be named before the first one below its own.
        if (inside && heading) break;
        if (inside) {
            out += line + "\n";
            continue;
        }
        // The space or closing backtick after the name keeps a longer word from matching: for
        // "server list", a line with `server list --refresh` counts and one with `server listing`
        // does not.
        const bool mine = line.find("`" + name + " ") != std::string::npos ||
                          line.find("`" + name + "`") != std::string::npos;
        if (heading && mine) {
            inside = true;
            out += line + "\n";
        } else if (line.rfind("| `", 0) == 0 && mine) {
            // The scan goes on after a row, so a command with both a row and a later heading gets
            // the text of both.
            out += line + "\n";  // a command of a table: its row says it all
        }
    }
    return out;
}

// The first list is taken by value, so the caller's stays unchanged and can be extended again for
// the next case. Order is kept: b always ends up last.
std::vector<std::string> With(std::vector<std::string> a, const std::vector<std::string> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::string Shown(const std::vector<std::string> &args) {
    std::string s;
    for (const auto &a : args) s += a + " ";
    return s;
}

// A usage error: exit 2, the problem on stderr, and with --json the one error object.
void ExpectUsage(const std::vector<std::string> &args, const std::string &command,
                 const std::string &says) {
    const auto r = Tool(args);
    EXPECT_EQ(r.status, 2) << Shown(args) << "\n" << r.out << r.err;
    // The problem is expected on stderr in both modes; --json adds the object on stdout and does
    // not replace this text.
    EXPECT_NE(r.err.find(says), std::string::npos) << Shown(args) << ": " << says << "\n" << r.err;
    bool json = false;
    for (const auto &a : args) json = json || a == "--json";
    if (!json) {
        EXPECT_EQ(r.out, "") << Shown(args);
        return;
    }
    const Json::Value out = ParseJson(r);
    // The whole member list is compared, so anything beside "error" fails. ASSERT leaves only this
    // helper, and the walk goes on with its next case.
    ASSERT_EQ(out.getMemberNames(), std::vector<std::string>{"error"}) << Shown(args) << r.out;
    const Json::Value &e = out["error"];
    EXPECT_EQ(e["code"].asInt(), 263) << Shown(args);
    EXPECT_EQ(e["name"].asString(), "PKG_ERR_FAILED") << Shown(args);
    EXPECT_NE(e["message"].asString().find(says), std::string::npos) << Shown(args) << r.out;
    EXPECT_TRUE(e["params"].isObject()) << Shown(args);
    EXPECT_EQ(e["operation"].asString(), command) << Shown(args);
    EXPECT_EQ(e["usage"].asString().rfind("tavopkg " + command, 0), 0u) << Shown(args) << r.out;
}

TEST(ToolHelpWalk, EveryOptionIsInItsHelpAndTheReferenceAndEveryMisuseExitsTwo) {
    const auto table = Tool({"help", "--json"});
    ASSERT_EQ(table.status, 0) << table.err;
    const Json::Value commands = ParseJson(table)["commands"];
    // Without this floor an empty or cut-off table would let the loop below pass having checked
    // little or nothing.
    ASSERT_GT(commands.size(), 25u) << table.out;
    const std::string doc = tavotest::ReadFile(tooltest::ExamplesDir() + "/../docs/tool.md");
    ASSERT_FALSE(doc.empty());

    for (const Json::Value &c : commands) {
        const std::string name = c["name"].asString();
        const std::vector<std::string> cmd = Words(name);
        const int min = c["arguments"]["min"].asInt();
        // A negative max means no upper limit, and the check for surplus arguments is then
        // skipped.
        const int max = c["arguments"]["max"].asInt();

        // Its help, by --help and by help NAME.
        const auto help = Tool(With(cmd, {"--help"}));
        EXPECT_EQ(help.status, 0) << name << help.err;
        EXPECT_EQ(help.out.rfind("usage: tavopkg " + name, 0), 0u) << name << ": " << help.out;
        const auto byHelp = Tool(With({"help"}, cmd));
        EXPECT_EQ(byHelp.status, 0) << name;
        EXPECT_EQ(byHelp.out, help.out) << "help " << name;

        const std::string section = DocSection(doc, name);
        EXPECT_FALSE(section.empty()) << name << " has no part in docs/tool.md";
        bool takesJson = false;
        // Settled in a pass of its own, since --json may come after other options in the table and
        // the loop below needs the answer from its first turn.
        for (const Json::Value &o : c["options"]) takesJson = takesJson || o["name"] == "--json";
        // With --json where the command takes it: the answer is then the error object.
        const std::vector<std::string> json =
            takesJson ? std::vector<std::string>{"--json"} : std::vector<std::string>{};
        for (const Json::Value &o : c["options"]) {
            std::vector<std::string> spellings = {o["name"].asString()};
            if (o["alias"].isString()) spellings.push_back(o["alias"].asString());
            for (const std::string &opt : spellings) {
                EXPECT_TRUE(Names(help.out, opt))
                    << name << " --help does not name " << opt << ":\n"
                    << help.out;
                EXPECT_TRUE(Names(section, opt))
                    << "docs/tool.md does not name " << opt << " for " << name << ":\n"
                    << section;
            }
            // Both spellings must be documented, but misuse is tried with the main one only, which
            // is also the one the messages are expected to quote.
            const std::string opt = spellings[0];
            if (o["value"].asBool()) {
                ExpectUsage(With(cmd, {opt}), name, "option " + opt + " needs a value");
                // Here --json goes before the option: placed after it, it would be taken as the
                // missing value, just as the "-1" below is read as a value and not as an option.
                ExpectUsage(With(With(cmd, json), {opt}), name, "option " + opt + " needs a value");
            } else if (opt.rfind("--", 0) == 0) {
                // An option without a value can only be misused in the --name=x form, so one
                // spelled with a single hyphen is left out.
                ExpectUsage(With(With(cmd, {opt + "=x"}), json), name,
                            "option " + opt + " takes no value");
            }
            // A "max" member marks a numeric option. The last case goes one past it: a limit of
            // 65535 is tried with 65536.
            if (o.isMember("max")) {
                ExpectUsage(With(With(cmd, {opt, "abc"}), json), name, "takes a whole number");
                ExpectUsage(With(cmd, {opt, "-1"}), name, "takes a whole number");
                ExpectUsage(With(cmd, {opt, std::to_string(o["max"].asInt64() + 1)}), name,
                            "takes a whole number");
            }
        }
        ExpectUsage(With(cmd, {"--no-such-option"}), name, "unknown option --no-such-option");
        ExpectUsage(With(With(cmd, {"--no-such-option"}), json), name,
                    "unknown option --no-such-option");
        if (min > 0) {
            ExpectUsage(cmd, name, "missing argument");
            if (takesJson) ExpectUsage(With(cmd, {"--json"}), name, "missing argument");
        }
        if (max >= 0) {
            std::vector<std::string> args = cmd;
            // The loop runs to max inclusive, giving one argument too many. With max 1 it adds
            // extra0 and extra1, and the message must name extra1, the first that does not fit.
            for (int i = 0; i <= max; ++i) args.push_back("extra" + std::to_string(i));
            ExpectUsage(args, name, "unexpected argument extra" + std::to_string(max));
            if (takesJson) ExpectUsage(With(args, {"--json"}), name, "unexpected argument");
        }
    }

    // Options whose values are numbers are checked as numbers by the parser.
    const std::vector<std::vector<std::string>> numbers = {
        {"center", "--port", "abc"},
        {"center", "--port", "65536"},
        {"center", "--port=-5"},
        {"keys", "new", "k", "--days", "3y"},
        {"keys", "trust", "/tmp/k.pem", "--days", "x"}};
    // These cases are fixed instead of read from the table, so they still fail if an option loses
    // its "max" there and the walk skips it.
    for (const auto &args : numbers) {
        const auto r = Tool(args);
        EXPECT_EQ(r.status, 2) << Shown(args) << r.err;
        EXPECT_NE(r.err.find("takes a whole number"), std::string::npos) << Shown(args) << r.err;
    }

    // Misuse before any command is known.
    const auto none = Tool({"frobnicate", "--json"});
    EXPECT_EQ(none.status, 2);
    // No command was recognised here, yet --json must still be honoured and the error come as an
    // object.
    EXPECT_NE(ParseJson(none)["error"]["message"].asString().find("unknown command 'frobnicate'"),
              std::string::npos)
        << none.out;
    const auto helpOfNothing = Tool({"help", "frobnicate"});
    EXPECT_EQ(helpOfNothing.status, 2);
    EXPECT_NE(helpOfNothing.err.find("unknown command 'frobnicate'"), std::string::npos);
    const auto sub = Tool({"keys", "lst"});
    EXPECT_EQ(sub.status, 2);
    // The first word is a known group, so the suggestion must give the full two-word name, not
    // just "list".
    EXPECT_NE(sub.err.find("did you mean keys list?"), std::string::npos) << sub.err;
}

}  // namespace
