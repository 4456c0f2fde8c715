// keys, verify and the signing of build: the system's signing keys and package signatures.
//
// The keys belong to the platform, not to the library: these commands run the platform's
// code-signing tool (the same "php codesign.php" the install runs for --verify) with its key
// commands, and read its JSON answers. What an install would decide comes from the library.

#include <tavoplatform/process_runner.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tavopkg/json_util.h"
#include "tavopkg/package_manager.h"
#include "tools/tavopkg/cli.h"

namespace tavocli {

namespace {

// Turns the arguments of the keys commands into flags for the signing tool, runs it and shows what
// it answers. Most handlers go through RunTool, which gathers status, JSON and error text in a
// ToolAnswer; a failure leaves through ToolFailure, and a success prints the JSON as it came or
// lays it out for people. Key export starts the tool itself, since its output is PEM and not JSON.
// CmdVerify puts two answers side by side: the tool describes the signature, while PackageManager
// gives the decision that sets the exit code. KeysCommands ties the handlers to their command
// names, and SignPackageFile lets other code sign a file.
const OptionSpec kJson{"--json", nullptr, false};
const OptionSpec kDays{"--days", nullptr, true, 36600};
// Like --days this goes to the tool as typed, through ExpiryArgs; nothing here parses the date.
const OptionSpec kExpires{"--expires", nullptr, true};

// The status starts at -1, so an answer that was not filled in does not pass for a success, which
// is 0.
struct ToolAnswer {
    int status = -1;
    Json::Value json;
    std::string error;  // the tool's own words, when it failed
};

// Runs the signing tool with args; its standard output is JSON.
ToolAnswer RunTool(const std::vector<std::string> &args) {
    // The open_basedir setting on the command line takes the place of one in php.ini, so that PHP
    // lets the script open package and key files outside the usual folders.
    TAVOUtils::ProcessRunner tool("/usr/bin/php", "/usr/bin/php", "-dopen_basedir=/",
                                  "/usr/tavo/bin/codesign.php");
    tool.addArguments(args);
    ToolAnswer a;
    // Both streams are captured: standard output carries the JSON, and standard error carries the
    // words that end up in a.error.
    a.status = tool.run(true, true);
    const std::string out = tool.getCapturedOutput();
    // The output is parsed whatever the status, because CmdVerify goes by the JSON and not by the
    // status. With no output, json stays null.
    if (!out.empty()) TAVOPackageTool::fromString(a.json, out);
    a.error = tool.getCapturedOutputErr();
    const std::string prefix = "codesign: ";
    // The message is later set behind "keys new failed: " and the like, so the tool's own prefix
    // goes. An error shorter than the prefix is no trouble, as compare stops at its end.
    if (a.error.compare(0, prefix.size(), prefix) == 0) a.error.erase(0, prefix.size());
    while (!a.error.empty() && a.error.back() == '\n') a.error.pop_back();
    // A caller that sees a status other than 0 can count on some text: a silent exit with 2
    // becomes "the signing tool failed (status 2)".
    if (a.error.empty() && a.status != 0)
        a.error = "the signing tool failed (status " + std::to_string(a.status) + ")";
    return a;
}

// With --days 30 this gives {"--days", "30"}; with neither option the list is empty and the tool's
// default term holds. If both are given, both are passed on, and the tool has to settle it.
std::vector<std::string> ExpiryArgs(const Args &args) {
    std::vector<std::string> v;
    if (args.has("--days")) v.insert(v.end(), {"--days", args.get("--days")});
    if (args.has("--expires")) v.insert(v.end(), {"--expires", args.get("--expires")});
    return v;
}

// A kind that is missing or not named here still gets a wording, "a known publisher", so an answer
// with a new kind does not fail.
std::string KindText(const Json::Value &key) {
    const std::string kind = key.get("kind", "").asString();
    if (kind == "system") return "the system's own publisher";
    if (kind == "feed") return "a publisher of the feed " + key.get("feed", "").asString();
    return "a known publisher";
}

// Revoked is asked first, so a key that is both revoked and expired reads "revoked". A flag
// missing from the answer counts as false.
std::string KeyState(const Json::Value &key) {
    if (key.get("revoked", false).asBool()) return "revoked";
    if (key.get("expired", false).asBool()) return "expired";
    return "valid";
}

// The first 16 characters are for display only. A shorter id is shown whole, and a missing one
// gives an empty string.
std::string ShortId(const Json::Value &key) { return key.get("id", "").asString().substr(0, 16); }

// One key for people.
void PrintKey(const char *verb, const Json::Value &key) {
    // The strings behind these c_str() pointers are temporaries that live until the printf call
    // ends, so they must not be taken out into pointers of their own.
    printf("%s %s, %s\n", verb, key.get("name", "").asString().c_str(), KindText(key).c_str());
    PrintFields({{"key", ShortId(key) + " (" + key.get("algorithm", "").asString() + ")"},
                 {"expires", key.get("expires_date", "").asString()},
                 {"state", KeyState(key)}});
}

// Gives back the exit code from ReportError, so that a handler can print the failure and return in
// one statement.
int ToolFailure(const std::string &what, const ToolAnswer &a, bool json) {
    return ReportError(what + " failed: " + a.error, json);
}

int CmdKeysNew(const Args &args) {
    // For "keys new acme --system --days 30" the tool gets --newkey acme --system --days 30.
    std::vector<std::string> v = {"--newkey", args.positional[0]};
    if (args.has("--system")) v.push_back("--system");
    const std::vector<std::string> e = ExpiryArgs(args);
    v.insert(v.end(), e.begin(), e.end());
    ToolAnswer a = RunTool(v);
    if (a.status != 0) return ToolFailure("keys new", a, args.json());
    if (args.json()) {
        PrintJson(a.json);
    } else {
        PrintKey("Made the key", a.json);
        // The hint takes the name from the tool's answer and not from the command line, so it
        // shows the name the tool gave back.
        printf("Sign packages with: tavopkg build DIR --sign %s\n",
               a.json.get("name", "").asString().c_str());
    }
    return kExitOk;
}

int CmdKeysList(const Args &args) {
    ToolAnswer a = RunTool({"--list"});
    if (a.status != 0) return ToolFailure("keys list", a, args.json());
    if (args.json()) {
        PrintJson(a.json);
        return kExitOk;
    }
    // A system without a key store is an ordinary state and ends with success. An answer without
    // "exists" is read the same way. With --json the caller has already been given the raw answer
    // and looks at "exists" itself.
    if (!a.json.get("exists", false).asBool()) {
        printf(
            "There is no key store yet, so the signature check passes every package.\n"
            "Make the system's key with: tavopkg keys new NAME --system\n");
        return kExitOk;
    }
    Table t({"NAME", "KIND", "KEY", "EXPIRES", "STATE", "FEED"});
    // Should the answer have no "keys", the lookup yields a null value, the loop runs zero times
    // and the table stays empty.
    for (const Json::Value &k : a.json["keys"])
        t.add({k.get("name", "").asString(), k.get("kind", "").asString(), ShortId(k),
               k.get("expires_date", "").asString(), KeyState(k), k.get("feed", "").asString()});
    if (t.empty())
        printf("The key store holds no keys.\n");
    else
        t.print();
    return kExitOk;
}

int CmdKeysTrust(const Args &args) {
    const std::string file = args.positional[0];
    std::string name = args.get("--name");
    // An empty --name is treated like none at all.
    if (name.empty()) {
        // The file's base name without its extension: "vendor.pem" trusts "vendor".
        name = file.substr(
            file.find_last_of('/') == std::string::npos ? 0 : file.find_last_of('/') + 1);
        // The cut is at the first dot, not the last: "vendor.pub.pem" gives "vendor". A dot in
        // front is kept, as cutting there would leave no name, so ".pem" stays ".pem".
        const size_t dot = name.find('.');
        if (dot != std::string::npos && dot > 0) name.erase(dot);
    }
    std::vector<std::string> v = {"--trust", file, "--name", name};
    const std::vector<std::string> e = ExpiryArgs(args);
    v.insert(v.end(), e.begin(), e.end());
    ToolAnswer a = RunTool(v);
    if (a.status != 0) return ToolFailure("keys trust", a, args.json());
    if (args.json())
        PrintJson(a.json);
    else
        PrintKey("Trusted the key", a.json);
    return kExitOk;
}

int CmdKeysRevoke(const Args &args) {
    ToolAnswer a = RunTool({"--revoke", args.positional[0]});
    if (a.status != 0) return ToolFailure("keys revoke", a, args.json());
    if (args.json()) {
        PrintJson(a.json);
        return kExitOk;
    }
    // One name can stand for several keys, so the answer is walked as a list and each key revoked
    // gets its own lines.
    for (const Json::Value &k : a.json) PrintKey("Revoked the key", k);
    printf("Packages signed with it are refused wherever signatures are checked.\n");
    return kExitOk;
}

int CmdKeysExport(const Args &args) {
    // RunTool would try to parse the PEM text as JSON, hence a runner of its own here.
    TAVOUtils::ProcessRunner tool("/usr/bin/php", "/usr/bin/php", "-dopen_basedir=/",
                                  "/usr/tavo/bin/codesign.php", "--export",
                                  args.positional[0].c_str());
    const int rc = tool.run(true, true);
    if (rc != 0) {
        // An answer is filled in by hand just to reuse ToolFailure. The 10 below is the length of
        // "codesign: ".
        ToolAnswer a;
        a.status = rc;
        a.error = tool.getCapturedOutputErr();
        if (a.error.compare(0, 10, "codesign: ") == 0) a.error.erase(0, 10);
        while (!a.error.empty() && a.error.back() == '\n') a.error.pop_back();
        return ToolFailure("keys export", a, false);
    }
    const std::string pem = tool.getCapturedOutput();
    const std::string out = args.get("-o");
    if (out.empty()) {
        // Nothing but the PEM goes to standard output, so it can be redirected into a file or a
        // keyring.
        fputs(pem.c_str(), stdout);
        return kExitOk;
    }
    // The x makes fopen fail when the file exists, so an export does not overwrite another key.
    FILE *f = fopen(out.c_str(), "wx");
    if (!f) return ReportError("cannot write " + out + " (it must not exist yet)", false);
    const bool ok = fputs(pem.c_str(), f) >= 0;
    // fclose stands first in the condition so that the file is closed even when fputs failed. Its
    // own result counts too, since buffered text may reach the disk only then.
    if (fclose(f) != 0 || !ok) return ReportError("cannot write " + out, false);
    printf("Wrote the public key of %s to %s\n", args.positional[0].c_str(), out.c_str());
    return kExitOk;
}

// A level outside 0 to 2 is shown as its bare number, so an odd setting can be seen in the output
// of verify.
std::string LevelText(int level) {
    switch (level) {
        case 0:
            return "0 (only the system's own publisher)";
        case 1:
            return "1 (any known publisher)";
        case 2:
            return "2 (every package, unchecked)";
    }
    return std::to_string(level);
}

}  // namespace

const std::vector<Command> &KeysCommands() {
    // Built on the first call and kept until the program ends, so references to its entries stay
    // valid. Handlers that take a NAME or FILE read positional[0] without a check, so their
    // entries must go on asking for one argument.
    static const std::vector<Command> commands = {
        {"keys new",
         "keys new NAME [--system] [--days N | --expires YYYY-MM-DD] [--json]",
         "Makes a signing key pair in the system's key store (and the store, when there is\n"
         "none: from then on signatures are checked for real).\n"
         "  --system      the key of the system's own publisher (trust level 0 takes only it)\n"
         "  --days N      valid for N days (default three years)\n"
         "  --expires D   valid until the date D",
         {{"--system", nullptr, false}, kDays, kExpires, kJson},
         1,
         1,
         CmdKeysNew},
        {"keys list",
         "keys list [--json]",
         "Lists the keys of the key store: the system's own, the trusted publishers' and those\n"
         "that package feeds brought, with their expiry and whether they are revoked.",
         {kJson},
         0,
         0,
         CmdKeysList},
        {"keys trust",
         "keys trust FILE [--name NAME] [--days N | --expires YYYY-MM-DD] [--json]",
         "Trusts the publisher whose public key (PEM) is in FILE: its packages pass at trust\n"
         "level 1.\n"
         "  --name NAME   the publisher's name (default: FILE's base name)",
         {{"--name", nullptr, true}, kDays, kExpires, kJson},
         1,
         1,
         CmdKeysTrust},
        {"keys revoke",
         "keys revoke NAME [--json]",
         "Revokes every key named NAME (or with that key id): packages signed with it are\n"
         "refused as if the key had expired, even when a feed sends the key again.",
         {kJson},
         1,
         1,
         CmdKeysRevoke},
        {"keys export",
         "keys export NAME [-o FILE]",
         "Prints the public key of NAME (PEM), for another system's keys trust or a feed's\n"
         "keyring.\n"
         "  -o FILE, --output FILE\n"
         "                write it to FILE instead (a new file)",
         {{"-o", "--output", true}},
         1,
         1,
         CmdKeysExport},
    };
    return commands;
}

bool SignPackageFile(const std::string &file, const std::string &key, int64_t when,
                     std::string &error) {
    std::vector<std::string> v = {"--sign", file, key};
    // A negative time means none was asked for, and the tool is left to choose; 0 is a real time
    // and is passed on.
    if (when >= 0) v.insert(v.end(), {"--time", std::to_string(when)});
    ToolAnswer a = RunTool(v);
    if (a.status == 0) return true;
    error = a.error;
    return false;
}

int CmdVerify(const Args &args) {
    const bool json = args.json();
    std::string file = args.positional[0];
    if (!IsRegularFile(file)) return ReportError("not a package file: " + file, json);
    // The path is made absolute before it goes to the tool and the library: "a.pkg" run from /tmp
    // becomes "/tmp/a.pkg". If the current folder cannot be had, the path stays as given.
    if (file[0] != '/') {
        char cwd[4096];
        if (getcwd(cwd, sizeof cwd)) file = std::string(cwd) + "/" + file;
    }
    ToolAnswer a = RunTool({"--inspect", file});
    // The test is for an object and not for status 0, because a package that is unsigned or badly
    // signed still has a description worth printing.
    if (!a.json.isObject()) return ToolFailure("verify", a, json);
    const std::string level = ReadKey("/etc/tavoinfo.conf", "pkg_source_trust_level");
    // A missing level, or text that is no number, becomes 0, the level that takes only the
    // system's own publisher. The value is for display here; it is not handed to the check below.
    const int trust = level.empty() ? 0 : atoi(level.c_str());
    PackageManager mgr;
    // This is the install's own answer and alone decides "accepted" and the exit code, whatever
    // the tool said above.
    const PKG_ERRCODE decision = mgr.verifyPackageSignature(file.c_str());
    const bool accepted = decision == TAVOPackageTool::PKG_CODESIGN_OK;

    if (json) {
        Json::Value o(Json::objectValue);
        o["file"] = file;
        o["signature"] = a.json;
        o["trust_level"] = trust;
        o["accepted"] = accepted;
        o["result"] = static_cast<int>(decision);
        o["result_name"] = ResultName(decision);
        PrintJson(o);
        return accepted ? kExitOk : kExitFailed;
    }
    // From the most to the least that is known: a publisher in the key store, a key that is
    // unknown, a package that was not checked, and last no signature that holds. The order
    // matters, since the later branches rely on the earlier ones having failed.
    const Json::Value &pub = a.json["publisher"];
    std::string who;
    if (pub.isObject()) {
        who = "signed by " + pub.get("name", "").asString() + ", " + KindText(pub) + " (key " +
              ShortId(pub) + ", " + KeyState(pub) + ", expires " +
              pub.get("expires_date", "").asString() + ")";
    } else if (a.json.isMember("key")) {
        // The claimed name comes from the package and no known key backs it, so it is worded as
        // what the package calls itself.
        who = "signed with an unknown key " + a.json["key"].asString().substr(0, 16);
        if (a.json.isMember("claimed_publisher"))
            who += " (it names itself " + a.json["claimed_publisher"].asString() + ")";
    } else if (a.json.get("source", "").asString() != "signature") {
        who = "not checked: " + a.json.get("reason", "").asString();
    } else {
        // Status 3 is the one shown as "not signed"; a missing status reads as -1 and falls under
        // "no valid signature".
        who = a.json.get("status", -1).asInt() == 3 ? "not signed" : "no valid signature";
    }
    printf("%s: %s\n", file.c_str(), who.c_str());
    PrintFields(
        {{"signature", "status " + std::to_string(a.json.get("status", -1).asInt()) + ": " +
                           a.json.get("reason", "").asString()},
         {"trust level", LevelText(trust)},
         {"install", accepted ? "accepted"
                              : "refused: " + ResultName(decision) + " (" +
                                    std::to_string(decision) + "): " + ResultMessage(decision)}});
    return accepted ? kExitOk : kExitFailed;
}

}  // namespace tavocli
