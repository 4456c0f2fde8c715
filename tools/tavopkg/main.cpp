// tavopkg: installs, runs and inspects packages through libtavopkg.

#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tools/tavopkg/cli.h"

namespace tavocli {

namespace {

// These specs are shared by the command tables below, so an option looks the same wherever it is
// accepted. The second member is an alternative spelling (build pairs -o with --output) and the
// third says whether a value follows. The spelling "--json" is also matched literally in main and
// Help, so it cannot be changed here alone.
const OptionSpec kJson{"--json", nullptr, false};
const OptionSpec kLang{"--lang", nullptr, true};
// Only the spelling is shared; each command gives the volume its own meaning. For install it is
// the target, for list a filter, and try makes the volume when it does not exist. The settings
// option --default-volume is a separate entry in that command's own list.
const OptionSpec kVolume{"--volume", nullptr, true};

}  // namespace

// The one table behind dispatch, the overview, per-command help and the suggestions for mistyped
// names, so a row added here reaches all of them. Each row holds name, synopsis, help text,
// options, the least and greatest number of positional arguments, and the handler: "init NAME
// [DIR]" has 1 and 2, list has 0 and 0. The rows server, feed and keys carry -1 and a null
// handler; they are there to be listed and suggested, and main must route those words elsewhere
// before Dispatch can reach them. Row order is the order of the printed overview.
const std::vector<Command> &Commands() {
    static const std::vector<Command> commands = {
        {"install",
         "install FILE [--volume V] [--start] [--wizard JSON|@FILE] [--lang L] [--user U] "
         "[--force] [--dry-run] [--json]",
         "Installs the package file FILE, or upgrades the installed package of that name.\n"
         "  --volume V    the data volume to install on (default: the system's default volume)\n"
         "  --start       start the package once it is installed\n"
         "  --wizard W    the answers to the package's install wizard: a JSON object, or @FILE\n"
         "                to read it from a file\n"
         "  --lang L      language of the package's texts and scripts\n"
         "  --user U      the user on whose behalf the package is installed\n"
         "  --force       install even though the pre-install checks refuse it (missing or\n"
         "                stopped dependencies, conflicts, firmware, a checksum in INFO that\n"
         "                does not match the payload, ...)\n"
         "  --dry-run     print the checks and the steps it would run; change nothing\n"
         "  --json        print the outcome as JSON: the mode (install or upgrade), name,\n"
         "                version, previous version, volume and status; a failure is the\n"
         "                error object\n"
         "The file is judged first (as check and info FILE do): what would keep it from\n"
         "installing or running is named with its fix; errors refuse it, warnings are printed.",
         {kVolume,
          {"--start", nullptr, false},
          {"--wizard", nullptr, true},
          kLang,
          {"--user", nullptr, true},
          {"--force", nullptr, false},
          {"--dry-run", nullptr, false},
          kJson},
         1,
         1,
         CmdInstall},
        {"uninstall",
         "uninstall NAME [--force] [--wizard JSON|@FILE] [--lang L] [--user U] [--dry-run] "
         "[--json]",
         "Removes the installed package NAME. Refused while other installed packages depend on\n"
         "it, unless --force is given.\n"
         "  --force       remove it even though packages depend on it\n"
         "  --wizard W    answers to the package's uninstall wizard (JSON or @FILE)\n"
         "  --lang L      language of the package's scripts\n"
         "  --user U      the user on whose behalf the package is removed (the package log\n"
         "                names them)\n"
         "  --dry-run     print the steps it would run; change nothing\n"
         "  --json        print the outcome (name and version) as JSON",
         {{"--force", nullptr, false},
          {"--wizard", nullptr, true},
          kLang,
          {"--user", nullptr, true},
          {"--dry-run", nullptr, false},
          kJson},
         1,
         1,
         CmdUninstall},
        {"start",
         "start NAME [--lang L] [--user U] [--json]",
         "Starts the package NAME. The packages it depends on must be running.\n"
         "  --lang L      language of its control script\n"
         "  --user U      the user on whose behalf it starts (who is granted its desktop\n"
         "                application)\n"
         "  --json        print the outcome (name, status) as JSON",
         {kLang, {"--user", nullptr, true}, kJson},
         1,
         1,
         CmdStart},
        {"stop",
         "stop NAME [--lang L] [--user U] [--json]",
         "Stops the package NAME; the running packages that depend on it stop first.\n"
         "  --lang L      language of the control scripts\n"
         "  --user U      the user on whose behalf it stops\n"
         "  --json        print the outcome (name, status, the dependants stopped) as JSON",
         {kLang, {"--user", nullptr, true}, kJson},
         1,
         1,
         CmdStop},
        {"restart",
         "restart NAME [--json]",
         "Stops the package NAME with its dependants and starts them all again.\n"
         "  --json        print the outcome (name, status) as JSON",
         {kJson},
         1,
         1,
         CmdRestart},
        {"configure",
         "configure NAME [--json]",
         "Finishes the configuration of the package NAME after its postinst or postupgrade\n"
         "failed: runs that script again and what follows it (the system services, the start\n"
         "of what ran). status and list show such a package as not configured, with the\n"
         "reason; it is not started until this, or installing the package again, succeeds.\n"
         "  --json        print the outcome as JSON",
         {kJson},
         1,
         1,
         CmdConfigure},
        {"status",
         "status NAME [--json]",
         "Shows whether the package NAME runs, whether it is enabled and where it is. Exit\n"
         "status 0 when it runs, 3 when it is stopped, 1 when it is not installed, broken or\n"
         "blocked.\n"
         "  --json        print the status as JSON (with the error object when it exits 1)",
         {kJson},
         1,
         1,
         CmdStatus},
        {"list",
         "list [--volume V] [--live] [--lang L] [--json]",
         "Lists the installed packages with their version, volume and the state the system\n"
         "recorded: enabled or disabled, broken, and the last start or stop with its outcome.\n"
         "  --volume V    only the packages installed on volume V\n"
         "  --live        ask each package's control script whether it runs (several at once)\n"
         "  --lang L      language of the display names\n"
         "  --json        print the list as JSON",
         {kVolume, {"--live", nullptr, false}, kLang, kJson},
         0,
         0,
         CmdList},
        {"info",
         "info NAME|FILE [--lang L] [--json]",
         "Shows the record of an installed package, or of a package file.\n"
         "  --lang L      language of the texts\n"
         "  --json        print the record as JSON",
         {kLang, kJson},
         1,
         1,
         CmdInfo},
        {"log",
         "log NAME [--all] [--json]",
         "Shows the package log entries of the package NAME (/var/log/tavopkg.log): its\n"
         "installs, upgrades, starts and stops and the output of its scripts, then the messages\n"
         "its control script keeps.\n"
         "  --all         also the file commands (tar, rm, ...) that succeeded\n"
         "  --json        print the entries as JSON",
         {{"--all", nullptr, false}, kJson},
         1,
         1,
         CmdLog},
        {"deps",
         "deps NAME [--lang L] [--json]",
         "Shows what the package NAME depends on, which packages depend on it, and the running\n"
         "packages that must stop before it (in stop order, NAME last).\n"
         "  --lang L      language of the texts\n"
         "  --json        print them as JSON",
         {kLang, kJson},
         1,
         1,
         CmdDeps},
        {"check",
         "check FILE [--volume V] [--lang L] [--json]",
         "Judges a package file as an install of it here would: prints every finding with its\n"
         "fix, and whether it can be installed (exit status 1 when it cannot).\n"
         "  --volume V    the volume the install would go to\n"
         "  --lang L      language of the messages\n"
         "  --json        print the outcome as JSON",
         {kVolume, kLang, kJson},
         1,
         1,
         CmdCheck},
        {"start-all",
         "start-all [--json]",
         "Starts every enabled package in dependency order, as the system does at boot.\n"
         "  --json        print each package's outcome as JSON",
         {kJson},
         0,
         0,
         CmdStartAll},
        {"recover",
         "recover [--json]",
         "Finishes or rolls back the installs, upgrades and uninstalls that a crash or power\n"
         "cut interrupted, and says what it did: an upgrade cut short before the new version\n"
         "was registered goes back to the old version, one cut short later is finished; an\n"
         "install cut short is removed, an uninstall cut short completes. The next install,\n"
         "upgrade, uninstall, start or stop and the boot-time start do the same by themselves.\n"
         "  --json        print what was done for each package as JSON",
         {kJson},
         0,
         0,
         CmdRecover},
        {"stop-all",
         "stop-all [--json]",
         "Stops every running package in dependency order, as the system does at shutdown.\n"
         "The packages stay enabled for the next start-all.\n"
         "  --json        print each package's outcome as JSON",
         {kJson},
         0,
         0,
         CmdStopAll},
        {"server",
         "server list|install|order ...",
         "Package-server commands; see tavopkg server COMMAND --help.",
         {},
         0,
         -1,
         nullptr},
        {"feed",
         "feed DIR|serve ...",
         "Feed commands; see tavopkg feed --help and tavopkg feed serve --help.",
         {},
         0,
         -1,
         nullptr},
        {"center",
         "center [--port N] [--clock FILE]",
         "Serves the package center, the web page on which administrators install, start,\n"
         "stop and uninstall packages, on http://127.0.0.1:N/ (default 5080; 0 takes a free\n"
         "port) until stopped. It prints the address it serves.\n"
         "  --port N      the port on 127.0.0.1 (0 to 65535)\n"
         "  --clock FILE  the center's clock (idle sessions, login back-off) is the number of\n"
         "                seconds in FILE, a file of root's that only root may write (for tests)\n"
         "The center runs two steps of its own in processes of their own:\n"
         "  center read FILE [--lang L] --json\n"
         "                the INFO and wizard pages of a package file\n"
         "  center fetch-install NAME --stage DIR [--volume V] [--lang L] [--user U] --json\n"
         "                downloads NAME once, leaves its wizard pages in DIR/offer.json, waits\n"
         "                for DIR/answers.json when there are pages, and installs that file",
         {{"--port", nullptr, true, 65535},
          {"--clock", nullptr, true},
          {"--stage", nullptr, true},
          kVolume,
          kLang,
          {"--user", nullptr, true},
          kJson},
         0,
         2,
         CmdCenter},
        {"chkupgradepkg",
         "chkupgradepkg [--lang L] [--json]",
         "The periodic upgrade check: finds installed packages with newer versions on the\n"
         "package servers, installs the allowed automatic updates and notifies the "
         "administrators.\n"
         "  --lang L      language of the notifications\n"
         "  --json        print the upgrades found as JSON",
         {kLang, kJson},
         0,
         0,
         CmdChkUpgrade},
        {"settings",
         "settings [--desktop on|off] [--email on|off] [--auto-update off|all|NAME,...] "
         "[--default-volume V] [--json]",
         "Shows the update settings; with options, changes them first.\n"
         "  --desktop on|off        desktop notification about available upgrades\n"
         "  --email on|off          e-mail notification about available upgrades\n"
         "  --auto-update off|all|NAME,...\n"
         "                          automatic update: off, every package, or the named ones\n"
         "  --default-volume V      the default installation volume\n"
         "  --json                  print the settings as JSON",
         {{"--desktop", nullptr, true},
          {"--email", nullptr, true},
          {"--auto-update", nullptr, true},
          {"--default-volume", nullptr, true},
          kJson},
         0,
         0,
         CmdSettings},
        {"build",
         "build DIR [-o FILE] [--strict] [--sign KEY] [--json]",
         "Builds a package file from the package source folder DIR: INFO, package/ (packed\n"
         "into package.tgz), scripts/, conf/, WIZARD_UIFILES/, the icons PACKAGE_ICON*.PNG and\n"
         "LICENSE. Fills the INFO keys checksum and extractsize. Lints the folder first (see\n"
         "tavopkg lint): errors stop the build, warnings are printed. The same folder builds\n"
         "to the same bytes: members sorted, owner and group root, every time stamp the\n"
         "SOURCE_DATE_EPOCH when set, else the newest time in the folder.\n"
         "  -o FILE, --output FILE\n"
         "                the package file to write (default: NAME-VERSION.tpk here)\n"
         "  --strict      warnings stop the build too\n"
         "  --sign KEY    sign it with the key store's key KEY (see tavopkg keys)\n"
         "  --json        print the outcome as JSON",
         {{"-o", "--output", true}, {"--strict", nullptr, false}, {"--sign", nullptr, true}, kJson},
         1,
         1,
         CmdBuild},
        {"init",
         "init NAME [DIR] [--json]",
         "Makes a new package source folder DIR (default: NAME) for the package NAME: INFO,\n"
         "scripts/ (start-stop-status, postinst, preupgrade, postupgrade) and package/. It\n"
         "builds and installs as it stands. Refuses a DIR that exists and is not empty.\n"
         "  --json        print the files made as JSON",
         {kJson},
         1,
         2,
         CmdInit},
        {"lint",
         "lint DIR [--strict] [--json]",
         "Checks a package source folder as build does, without building: INFO lines and\n"
         "keys, versions, scripts, dependency files, wizard and resource files. Prints\n"
         "FILE:LINE: error|warning: MESSAGE; exits 1 on errors (and warnings with --strict).\n"
         "  --strict      warnings count as errors\n"
         "  --json        print the findings as JSON",
         {{"--strict", nullptr, false}, kJson},
         1,
         1,
         CmdLint},
        {"try",
         "try FOLDER|FILE [--from OLD.tpk] [--with FILE,...] [--volume V] [--wizard JSON|@FILE] "
         "[--keep DIR] [--json]",
         "Tries a package's whole life in a fresh simulated NAS (a sandbox; no root needed):\n"
         "lints it as build does (and builds a folder), installs it, starts, stops and starts\n"
         "it again checking its status and its processes, restarts the system services it\n"
         "declares, upgrades it to itself (and from OLD with --from, checking that the files\n"
         "the old version wrote in its configuration folder survive), uninstalls it and lists\n"
         "everything it left behind. One line per step; the first failing step shows the\n"
         "scripts' output and ends the try. Exit status 0 only when every step passed.\n"
         "  --from OLD    also install OLD and upgrade from it\n"
         "  --with F,...  package files or folders installed and started first (dependencies)\n"
         "  --volume V    the data volume to install on (made when it does not exist)\n"
         "  --wizard W    install wizard answers (default: the defaults of its pages)\n"
         "  --keep DIR    keep what the simulated NAS changed in DIR\n"
         "  --json        print the steps and what was left behind as JSON",
         {{"--from", nullptr, true},
          {"--with", nullptr, true},
          kVolume,
          {"--wizard", nullptr, true},
          {"--keep", nullptr, true},
          kJson},
         1,
         1,
         CmdTry},
        {"contents",
         "contents FILE [--lang L] [--json]",
         "Shows what the package file FILE holds: its INFO and its members with their sizes.\n"
         "  --lang L      language of the texts of its INFO\n"
         "  --json        print them as JSON",
         {kLang, kJson},
         1,
         1,
         CmdContents},
        {"files",
         "files NAME [--json]",
         "Lists what the installed package NAME owns: its registry folder, its payload, its\n"
         "configuration folder, its desktop link and the plug-in links it made.\n"
         "  --json        print them as JSON",
         {kJson},
         1,
         1,
         CmdFiles},
        {"keys",
         "keys new|list|trust|revoke|export ...",
         "Signing-key commands; see tavopkg keys COMMAND --help.",
         {},
         0,
         -1,
         nullptr},
        {"verify",
         "verify FILE [--json]",
         "Shows who signed the package file FILE and whether an install would accept it at\n"
         "the system's trust level (pkg_source_trust_level). Exit status 0 when it would,\n"
         "1 when it would refuse it.\n"
         "  --json        print the signature and the decision as JSON",
         {kJson},
         1,
         1,
         CmdVerify},
    };
    // The table is a function-local static, built on the first call and kept until the program
    // ends. That is why Help and GroupOf can pass around pointers to such tables without owning
    // them.
    return commands;
}

// The names here contain the group word and a space, because main and Help join the two words
// before searching: "server" and "list" become "server list". A row named just "list" would not be
// found. Each synopsis repeats the group word too, since it is printed directly after "tavopkg ".
const std::vector<Command> &ServerCommands() {
    static const std::vector<Command> commands = {
        {"server list",
         "server list [--feeds] [--refresh] [--lang L] [--json]",
         "Lists the packages of the maker's package server with the installed versions.\n"
         "  --feeds       also the packages of the feeds the user added\n"
         "  --refresh     ask the servers again instead of using the cached catalogue\n"
         "  --lang L      language of the texts\n"
         "  --json        print the packages as JSON",
         {{"--feeds", nullptr, false}, {"--refresh", nullptr, false}, kLang, kJson},
         0,
         0,
         CmdServerList},
        {"server install",
         "server install NAME [--volume V] [--wizard JSON|@FILE] [--lang L] [--user U] [--json]",
         "Downloads the package NAME from the package server and installs it, with the\n"
         "packages of the catalogue it depends on that are not installed yet.\n"
         "  --volume V    the data volume to install on\n"
         "  --wizard W    the answers to NAME's install wizard: a JSON object, or @FILE\n"
         "                (its dependencies are installed without answers)\n"
         "  --lang L      language of the package's texts and scripts\n"
         "  --user U      the user on whose behalf it is installed\n"
         "  --json        print what was installed as JSON",
         {kVolume, {"--wizard", nullptr, true}, kLang, {"--user", nullptr, true}, kJson},
         1,
         1,
         CmdServerInstall},
        {"server order",
         "server order NAME [--lang L] [--json]",
         "Shows the order in which NAME and the packages it depends on are installed from the\n"
         "maker's catalogue (dependencies first).\n"
         "  --lang L      language of the texts\n"
         "  --json        print the order as JSON",
         {kLang, kJson},
         1,
         1,
         CmdServerOrder},
    };
    return commands;
}

namespace {

// The stream is the caller's choice: stdout when the text was asked for, stderr when it stands in
// for an error because no command was given.
void PrintOverview(FILE *out) {
    fprintf(out,
            "usage: tavopkg COMMAND [ARGS...]\n\n"
            "Installs, runs and inspects the add-on packages of this NAS.\n\nCommands:\n");
    // A group's row is replaced in place by the synopses of its subcommands, so the reader sees
    // "server list [--feeds] ..." and not "server list|install|order ...". The position of the
    // group's row in Commands() still decides where its subcommands appear.
    for (const Command &c : Commands()) {
        // Groups are recognised by name, not by their null handler. A new group needs a branch
        // here as well as its routing in GroupOf or main; without the branch the overview would
        // show only its short summary row.
        if (!strcmp(c.name, "server")) {
            for (const Command &s : ServerCommands()) fprintf(out, "  %s\n", s.synopsis);
        } else if (!strcmp(c.name, "keys")) {
            for (const Command &s : KeysCommands()) fprintf(out, "  %s\n", s.synopsis);
        } else if (!strcmp(c.name, "feed")) {
            // feed is expanded here like the groups although GroupOf does not know it, because its
            // two forms also live in a table of their own.
            for (const Command &s : FeedCommands()) fprintf(out, "  %s\n", s.synopsis);
        } else {
            fprintf(out, "  %s\n", c.synopsis);
        }
    }
    fprintf(out,
            "\nEvery command takes --help (or: tavopkg help COMMAND); most take --json for\n"
            "scripts (tavopkg help --json lists the commands and their options).\n"
            "tavopkg --version prints the version.\n"
            "Exit status: 0 success, 1 the operation failed, 2 usage error, 3 (status) the\n"
            "package is stopped, 130 cancelled by Ctrl-C or SIGTERM.\n");
}

// Finds name in table, parses rest against that row and runs its handler. The result is the
// process exit status, or -1 when no row matched, which leaves the caller to report the unknown
// command against the right table. Handlers therefore must not return a negative value: callers
// that test for rc >= 0 would report a command that did run as unknown.
int Dispatch(const std::vector<Command> &table, const std::string &name,
             const std::vector<std::string> &rest) {
    for (const Command &c : table) {
        // The whole name must match; abbreviations such as "inst" are not accepted, they only lead
        // to a suggestion.
        if (name != c.name) continue;
        Args args;
        bool help = false;
        // A command line that does not fit the row ends here with the usage status, before the
        // handler runs, so a rejected call has changed nothing.
        if (!ParseArgs(c, rest, args, help)) return kExitUsage;
        // Help is tested before the handler is called, so a line such as "uninstall NAME --help"
        // prints the text and removes nothing.
        if (help) {
            PrintCommandHelp(c);
            return kExitOk;
        }
        // The handler is called without a null check. This holds because main sends server, keys
        // and feed to their own tables first; a new row with a null handler needs the same
        // treatment.
        return c.run(args);
    }
    // -1 cannot be confused with a real outcome, as the documented exit statuses (0, 1, 2, 3 and
    // 130) are all non-negative.
    return -1;
}

// Returns the subcommand table for words that must be followed by a subcommand, or null for
// everything else. Both callers use the pointer directly as their condition. feed is left out on
// purpose of its syntax: the word after it may be a folder, so "feed DIR" would otherwise be
// looked up as a subcommand called DIR.
const std::vector<Command> *GroupOf(const std::string &name) {
    if (name == "server") return &ServerCommands();
    if (name == "keys") return &KeysCommands();
    return nullptr;
}

// An unknown command (or group command), with the nearest known one.
int UnknownCommand(const std::string &name, const std::vector<Command> &table) {
    // The candidates come from the table that was searched, so both sides have the same form:
    // "server lst" is compared with "server list" and its siblings, not with top-level commands
    // such as list.
    std::vector<std::string> names;
    names.reserve(table.size());
    for (const Command &c : table) names.push_back(c.name);
    // The result of UsageErrorOverall is passed up unchanged and becomes the exit status of the
    // process.
    return UsageErrorOverall("unknown command '" + name + "'" + DidYouMean(name, names));
}

// "help", "help --json" (the command table, for completion scripts) and "help COMMAND".
int Help(const std::vector<std::string> &rest) {
    // Asking for help is a success, so the overview goes to stdout with status 0, whereas tavopkg
    // without arguments prints the same text to stderr and exits with the usage status.
    if (rest.empty()) {
        PrintOverview(stdout);
        return kExitOk;
    }
    // This form is taken only when --json is the sole word. In "help --json build" the word --json
    // is looked up as a command name instead, and "help build --json" prints the ordinary text for
    // build.
    if (rest.size() == 1 && rest[0] == "--json") {
        PrintJson(CommandsJson());
        return kExitOk;
    }
    std::string name = rest[0];
    // The search starts from the top-level table; the branches below swap both the table and the
    // name together, since a two-word name exists only in its group's table.
    const std::vector<Command> *table = &Commands();
    // The row for feed in Commands() merely points to other help texts, so the real entries are
    // taken from FeedCommands().
    if (name == "feed") {
        table = &FeedCommands();
        // Only the exact word serve selects the second form. Any other word after feed is ignored,
        // so "help feed DIR" shows the help of feed.
        if (rest.size() > 1 && rest[1] == "serve") name = "feed serve";
    } else if (const std::vector<Command> *group = GroupOf(name)) {
        // With the group word alone there is no single command to explain, so its synopses are
        // listed, as main does for "server --help".
        if (rest.size() == 1) {
            printf("usage:\n");
            for (const Command &s : *group) printf("  tavopkg %s\n", s.synopsis);
            return kExitOk;
        }
        // Joins the words into the form the group's table uses: "help keys new" searches for "keys
        // new". Words after the second are ignored.
        name += " " + rest[1];
        table = group;
    }
    for (const Command &c : *table) {
        if (name == c.name) {
            PrintCommandHelp(c);
            return kExitOk;
        }
    }
    // table points at the group's table when a group was named, so "help server instal" is
    // compared with the server subcommands.
    return UnknownCommand(name, *table);
}

}  // namespace

}  // namespace tavocli

// Handles the words that are not table rows first (--help, help, --version), then the groups, then
// feed, and last the top-level table. Groups and feed must come before that final step because
// their rows in Commands() have no handler to call. Whatever the chosen step returns is the exit
// status.
int main(int argc, char **argv) {
    using namespace tavocli;
    // A reader that goes away (a pipe into head, a closed console at shutdown) must not end
    // the run half way: writes then fail and the work goes on. Programs the tool runs get
    // the default action back.
    signal(SIGPIPE, SIG_IGN);
    // Output to a pipe or file would normally be held back until a large buffer fills. Line
    // buffering lets each finished line through at once, which matters for commands that keep
    // running, such as center with the address it serves. The call has to come before anything is
    // written to stdout.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // A usage error of a command line that asked for JSON is the error object too.
    for (int i = 1; i < argc && strcmp(argv[i], "--") != 0; ++i)
        if (!strcmp(argv[i], "--json") || !strncmp(argv[i], "--json=", 7)) SetJsonAsked(true);
    // This return also protects the lines below it: argv[1] and the range starting at argv + 2 are
    // only valid with at least two entries. With exactly two, rest is simply empty.
    if (argc < 2) {
        PrintOverview(stderr);
        return kExitUsage;
    }
    // The command must be the first word; options cannot precede it. "tavopkg --json list" looks
    // for a command named --json and ends as an unknown command.
    const std::string name = argv[1];
    std::vector<std::string> rest(argv + 2, argv + argc);
    if (name == "--help" || name == "-h") {
        PrintOverview(stdout);
        return kExitOk;
    }
    if (name == "help") return Help(rest);
    if (name == "--version" || name == "-V") {
        printf("tavopkg %s\n", TAVOPKG_VERSION);
        return kExitOk;
    }
    // The variable is non-null only for server and keys, so every path in this block returns and
    // neither word gets as far as the top-level table.
    if (const std::vector<Command> *group = GroupOf(name)) {
        // Only a help flag directly after the group word is handled here. In "server list --help"
        // the flag stays in rest and Dispatch prints the help of that one subcommand.
        if (rest.empty() || rest[0] == "--help" || rest[0] == "-h") {
            printf("usage:\n");
            for (const Command &s : *group) printf("  tavopkg %s\n", s.synopsis);
            // The same list is printed in both cases, but a bare "tavopkg server" is an incomplete
            // command and exits with the usage status, while an explicit --help succeeds.
            return rest.empty() ? kExitUsage : kExitOk;
        }
        // The name has to be built before the erase below removes its second half. The subcommand
        // must directly follow the group word: "server --json list" is looked up as "server
        // --json" and not found.
        const std::string sub = name + " " + rest[0];
        // Drops the subcommand word so that it is not parsed as a positional argument: "server
        // install NAME --json" leaves NAME and --json, which fits the row's limit of one argument.
        rest.erase(rest.begin());
        const int rc = Dispatch(*group, sub, rest);
        if (rc >= 0) return rc;
        return UnknownCommand(sub, *group);
    }
    // feed DIR is a command and feed serve OUT another: a folder named serve is ./serve.
    if (name == "feed") {
        // Only the first word after feed decides. In "feed --json serve" it is --json, so the line
        // goes to the plain feed command with serve still among its arguments.
        const bool serve = !rest.empty() && rest[0] == "serve";
        if (serve) rest.erase(rest.begin());
        // There is no unknown-command step here, since one of two fixed names is looked up.
        // FeedCommands() must keep rows named exactly "feed" and "feed serve"; otherwise the -1
        // from Dispatch would become the exit status.
        return Dispatch(FeedCommands(), serve ? "feed serve" : "feed", rest);
    }
    // By now name is an ordinary command or a mistyped one; -1 tells the two apart, and a misspelt
    // group word such as "sever" also ends up here, with server among the candidates for the
    // suggestion.
    const int rc = Dispatch(Commands(), name, rest);
    if (rc >= 0) return rc;
    return UnknownCommand(name, Commands());
}
