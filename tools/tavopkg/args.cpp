// Command-line parsing: options may come before, between or after the
// positional arguments; "--" ends the options; "--opt=value" and "--opt value"
// are both accepted.

#include <cstdio>

#include "tools/tavopkg/cli.h"
#include "tools/tavopkg/lint.h"

namespace tavocli {

// Matches the words after a command against its option table, fills an Args, and reports usage
// errors as text on stderr and, when JSON was asked for, as an object on stdout. ParseArgs
// resolves each option through findOption and stores it under the table's main name, so the
// lookups here must use that name, not the alias. The error reporters receive no Args and read the
// flag set by SetJsonAsked, which therefore has to be called before parsing. CommandsJson exports
// the same tables that drive the parser.
std::string Args::get(const std::string &opt, const std::string &def) const {
    auto it = values.find(opt);
    return it == values.end() ? def : it->second;
}

// The pointer belongs to the string in values, so it is good only while this Args lives and that
// entry is unchanged. A flag that was given yields "", not null.
const char *Args::cstr(const std::string &opt) const {
    auto it = values.find(opt);
    return it == values.end() ? nullptr : it->second.c_str();
}

namespace {

bool g_jsonAsked = false;

// Decimal digits only (no sign, blank or unit), at most max.
bool IsNumberUpTo(const std::string &text, long long max) {
    // Eighteen digits always fit in a long long, so the sum below cannot overflow. Leading zeros
    // count towards the 18, and "007" passes as 7.
    if (text.empty() || text.size() > 18) return false;
    long long v = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    return v <= max;
}

void PrintUsageJson(const std::string &operation, const std::string &problem,
                    const std::string &usage) {
    if (!g_jsonAsked) return;
    Json::Value f = CodeFailure(TAVOPackageTool::PKG_ERR_FAILED);
    f["message"] = problem;
    f["usage"] = usage;
    Json::Value out;
    out["error"] = ErrorObject(operation, f);
    PrintJson(out);
}

const OptionSpec *findOption(const Command &cmd, const std::string &name) {
    for (const OptionSpec &o : cmd.options) {
        // The null test must come first, because comparing a std::string with a null pointer is
        // undefined.
        if (name == o.name || (o.alias && name == o.alias)) return &o;
    }
    return nullptr;
}

}  // namespace

// Fills out as it goes and does not clear it first, so after a false return it may hold part of
// the line.
bool ParseArgs(const Command &cmd, const std::vector<std::string> &argv, Args &out, bool &help) {
    help = false;
    bool optionsEnded = false;
    for (size_t i = 0; i < argv.size(); ++i) {
        const std::string &a = argv[i];
        // A lone "-" and an empty word count as positional, but "-5" is looked up as an option.
        if (optionsEnded || a.size() < 2 || a[0] != '-') {
            out.positional.push_back(a);
            continue;
        }
        if (a == "--") {
            optionsEnded = true;
            continue;
        }
        // Parsing goes on after this, so a bad option later in the line still fails.
        if (a == "--help" || a == "-h") {
            help = true;
            continue;
        }
        std::string name = a;
        std::string value;
        bool inlineValue = false;
        const size_t eq = a.find('=');
        // Splits at the first '=', so "--opt=a=b" gives the value "a=b". A single-dash word such
        // as "-o=x" is looked up whole.
        if (a.compare(0, 2, "--") == 0 && eq != std::string::npos) {
            name = a.substr(0, eq);
            value = a.substr(eq + 1);
            inlineValue = true;
        }
        const OptionSpec *spec = findOption(cmd, name);
        if (!spec) {
            std::vector<std::string> names = {"--help"};
            for (const OptionSpec &o : cmd.options) names.push_back(o.name);
            UsageError(cmd, "unknown option " + name + DidYouMean(name, names));
            return false;
        }
        if (spec->takesValue) {
            if (!inlineValue) {
                if (i + 1 >= argv.size()) {
                    UsageError(cmd, std::string("option ") + spec->name + " needs a value");
                    return false;
                }
                // Takes the next word whatever it looks like, even "--", and moves i past it.
                value = argv[++i];
            }
            if (spec->maxNumber >= 0 && !IsNumberUpTo(value, spec->maxNumber)) {
                UsageError(cmd, std::string("option ") + spec->name +
                                    " takes a whole number from 0 to " +
                                    std::to_string(spec->maxNumber) + ", not \"" + value + "\"");
                return false;
            }
        } else if (inlineValue) {
            UsageError(cmd, std::string("option ") + spec->name + " takes no value");
            return false;
        }
        // An alias and its main name share one entry, and the last one given wins. Flags store "",
        // which is enough for has().
        out.values[spec->name] = value;
    }
    // Help skips the count checks, so it works without the required arguments.
    if (help) return true;
    const int n = static_cast<int>(out.positional.size());
    if (n < cmd.minArgs) {
        UsageError(cmd, "missing argument");
        return false;
    }
    // A negative maxArgs means no limit. Otherwise the index names the first surplus word: with
    // maxArgs 1 and "a b c" it is "b".
    if (cmd.maxArgs >= 0 && n > cmd.maxArgs) {
        UsageError(cmd, "unexpected argument " + out.positional[cmd.maxArgs]);
        return false;
    }
    return true;
}

std::string DidYouMean(const std::string &word, const std::vector<std::string> &candidates) {
    const std::string near = NearestWord(word, candidates);
    return near.empty() ? "" : " (did you mean " + near + "?)";
}

void PrintCommandHelp(const Command &cmd) {
    printf("usage: tavopkg %s\n\n%s\n", cmd.synopsis, cmd.help);
}

int UsageError(const Command &cmd, const std::string &problem) {
    fprintf(stderr, "tavopkg %s: %s\nusage: tavopkg %s\n(see tavopkg %s --help)\n", cmd.name,
            problem.c_str(), cmd.synopsis, cmd.name);
    PrintUsageJson(cmd.name, problem, std::string("tavopkg ") + cmd.synopsis);
    return kExitUsage;
}

int UsageErrorOverall(const std::string &problem) {
    fprintf(stderr, "tavopkg: %s (see tavopkg --help)\n", problem.c_str());
    PrintUsageJson("", problem, "tavopkg COMMAND [ARGS...]");
    return kExitUsage;
}

void SetJsonAsked(bool asked) { g_jsonAsked = asked; }

bool JsonAsked() { return g_jsonAsked; }

Json::Value CommandsJson() {
    Json::Value list(Json::arrayValue);
    for (const std::vector<Command> *table :
         {&Commands(), &ServerCommands(), &KeysCommands(), &FeedCommands()}) {
        for (const Command &c : *table) {
            if (!c.run) continue;  // a group: its commands are listed themselves
            Json::Value one;
            one["name"] = c.name;
            one["synopsis"] = c.synopsis;
            one["arguments"]["min"] = c.minArgs;
            one["arguments"]["max"] = c.maxArgs;
            // Typed as an array so that a command without options prints [] and not null.
            Json::Value options(Json::arrayValue);
            for (const OptionSpec &o : c.options) {
                Json::Value opt;
                opt["name"] = o.name;
                // A missing alias becomes a JSON null, so the key is present for every option,
                // while "max" appears only where a bound is set.
                opt["alias"] = o.alias ? Json::Value(o.alias) : Json::Value();
                opt["value"] = o.takesValue;
                if (o.maxNumber >= 0) opt["max"] = static_cast<Json::Int64>(o.maxNumber);
                options.append(opt);
            }
            one["options"] = options;
            list.append(one);
        }
    }
    Json::Value out;
    out["commands"] = list;
    return out;
}

}  // namespace tavocli
