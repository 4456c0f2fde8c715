// Command-line parsing: options may come before, between or after the
// positional arguments; "--" ends the options; "--opt=value" and "--opt value"
// are both accepted.

#include <cstdio>

#include "tools/tavopkg/cli.h"
#include "tools/tavopkg/lint.h"

namespace tavocli {

std::string Args::get(const std::string &opt, const std::string &def) const {
    auto it = values.find(opt);
    return it == values.end() ? def : it->second;
}

// Null means the option was not given, while "--opt=" yields an empty string. The pointer belongs
// to the entry in values and lasts only while that entry is unchanged.
const char *Args::cstr(const std::string &opt) const {
    auto it = values.find(opt);
    return it == values.end() ? nullptr : it->second.c_str();
}

namespace {

// The alias may be null, so it is tested before the comparison. The result points into
// cmd.options.
const OptionSpec *findOption(const Command &cmd, const std::string &name) {
    for (const OptionSpec &o : cmd.options) {
        if (name == o.name || (o.alias && name == o.alias)) return &o;
    }
    return nullptr;
}

}  // namespace

// Returns false only after UsageError has printed the reason. Results are added to out, which is
// not cleared first.
bool ParseArgs(const Command &cmd, const std::vector<std::string> &argv, Args &out, bool &help) {
    help = false;
    bool optionsEnded = false;
    for (size_t i = 0; i < argv.size(); ++i) {
        const std::string &a = argv[i];
        // A lone "-" is too short to be an option and counts as positional, but "-5" is looked up
        // as an option.
        if (optionsEnded || a.size() < 2 || a[0] != '-') {
            out.positional.push_back(a);
            continue;
        }
        if (a == "--") {
            optionsEnded = true;
            continue;
        }
        // Parsing goes on, so a bad option after --help still fails.
        if (a == "--help" || a == "-h") {
            help = true;
            continue;
        }
        std::string name = a;
        std::string value;
        bool inlineValue = false;
        const size_t eq = a.find('=');
        // Only the first "=" splits: "--a=b=c" gives "--a" and "b=c". "-o=x" is looked up whole.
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
                // The next word is taken as it stands, even "--" or one that starts with a dash.
                value = argv[++i];
            }
        } else if (inlineValue) {
            UsageError(cmd, std::string("option ") + spec->name + " takes no value");
            return false;
        }
        // Keyed by the full name even if the alias was typed; a repeated option keeps its last
        // value.
        out.values[spec->name] = value;
    }
    if (help) return true;
    const int n = static_cast<int>(out.positional.size());
    if (n < cmd.minArgs) {
        UsageError(cmd, "missing argument");
        return false;
    }
    // A negative maxArgs means no upper limit. With maxArgs 1 and "a b", index 1 names "b", the
    // first surplus word.
    if (cmd.maxArgs >= 0 && n > cmd.maxArgs) {
        UsageError(cmd, "unexpected argument " + out.positional[cmd.maxArgs]);
        return false;
    }
    return true;
}

// Empty when nothing is near, so callers can append it unconditionally.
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
    return kExitUsage;
}

}  // namespace tavocli
