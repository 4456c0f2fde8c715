// What the tool takes from the machine: language, volumes, terminal, settings.

#include <sys/stat.h>
#include <tavoplatform/keyfile.h>
#include <unistd.h>

#include <cstdio>

#include "tavopkg/package_log.h"
#include "tavopkg/package_manager.h"
#include "tavopkg/registry_paths.h"
#include "tools/tavopkg/cli.h"

namespace tavocli {

// A result of zero or less gives an empty string, so callers cannot tell a failed read from an
// empty value.
std::string ReadKey(const char *file, const char *key) {
    char buf[4096] = {0};
    if (TLIBCFileGetKeyValue(file, key, buf, sizeof buf) <= 0) return "";
    return buf;
}

// An empty --lang counts as not given, so the system setting and then "enu" still apply.
std::string Language(const Args &args) {
    if (args.has("--lang") && !args.get("--lang").empty()) return args.get("--lang");
    const std::string lang = ReadKey("/etc/tavoinfo.conf", "language");
    return lang.empty() ? "enu" : lang;
}

// Uses the same test as Language but has no fallback: null tells the caller that no language was
// asked for.
const char *LangOrNull(const Args &args) {
    return args.has("--lang") && !args.get("--lang").empty() ? args.cstr("--lang") : nullptr;
}

namespace {

bool IsDir(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// An explicit --volume is returned as given, without a check that it exists. Otherwise the
// library's default wins, then the lowest numbered directory from /volume1 to /volume64. Empty
// means that none was found.
std::string ChooseVolume(const Args &args) {
    if (args.has("--volume")) return args.get("--volume");
    std::string vol;
    if (TAVOPackageTool::PMSGetPackageDefVol(vol) && !vol.empty()) return vol;
    for (int n = 1; n <= 64; ++n) {
        std::string v = "/volume" + std::to_string(n);
        if (IsDir(v)) return v;
    }
    return "";
}

bool StdoutIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

// stat follows symbolic links, so a link to a regular file passes; a missing path gives false.
bool IsRegularFile(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void ShowScriptMessage(PackageManager &mgr, bool json) {
    const std::string path = mgr.getLogFilePath();
    if (path.empty()) return;
    std::string text = TAVOPackageTool::PMSReadPackageLog(path);
    // Removed before the text is tested, so a blank message file goes too and a shown message does
    // not appear again.
    unlink(path.c_str());
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (text.empty()) return;
    // With --json the standard output is kept for the JSON document.
    fprintf(json ? stderr : stdout, "Message from the package: %s\n", text.c_str());
}

}  // namespace tavocli
