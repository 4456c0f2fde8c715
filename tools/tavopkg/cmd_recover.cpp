// recover: finishes or rolls back the installs, upgrades and uninstalls that a crash cut
// short; and the line that list and status show for such a package until then.

#include <unistd.h>

#include <cstdio>

#include "tavopkg/info_file.h"
#include "tavopkg/recovery.h"
#include "tavopkg/registry_paths.h"
#include "tools/tavopkg/cli.h"

namespace tavocli {

// Reports package operations that were cut short and drives their recovery. PendingText and
// HasBrokenInfo only read the registry and answer for one package name, with an empty string or
// false when there is nothing to say. CmdRecover takes no name: it makes one call to
// PMSRecoverPending and prints the report that call fills, as JSON or as one line per package.
std::string PendingText(const std::string &name) {
    Json::Value j;
    if (!TAVOPackageTool::PMSGetPendingJournal(name, j)) return std::string();
    const std::string op = j.get("operation", "").asString();
    const std::string from = j.get("old_version", "").asString();
    const std::string to = j.get("new_version", "").asString();
    std::string what = op;
    // An upgrade from 1.0 to 1.1 reads "upgrade from 1.0 to 1.1" and an install "install of 1.1".
    // Other operations name the old version, or stand alone when the journal holds none.
    if (op == "upgrade") {
        what += " from " + from + " to " + to;
    } else if (op == "install") {
        what += " of " + to;
    } else if (!from.empty()) {
        what += " of " + from;
    }
    return what + " cut short at step " + j.get("step", "").asString() +
           "; run \"tavopkg recover\" (the next install, upgrade, uninstall, start or stop "
           "also recovers it)";
}

std::string BrokenInfoText() {
    return "its INFO cannot be read; install the same package file again to repair it, or "
           "remove it with \"tavopkg uninstall NAME --force\"";
}

bool HasBrokenInfo(const std::string &name) {
    // Only a package name stays in the registry: "../x" would have root read any INFO.
    if (!TAVOPackageTool::PMSIsLegalPackageName(name)) return false;
    const std::string dir = TAVOPackageTool::PMSRegistryDir(name);
    PackageInfo info;
    // The access test comes first so that a package without an INFO file does not count as broken:
    // only a file that exists and fails to load does.
    return access(TAVOPackageTool::PMSRegistryInfoPath(name).c_str(), F_OK) == 0 &&
           !TAVOPackageTool::PMSLoadPKGInfoFile(dir, info, nullptr);
}

int CmdRecover(const Args &args) {
    Json::Value report;
    if (!TAVOPackageTool::PMSRecoverPending(report)) {
        fprintf(stderr,
                "tavopkg: recover failed: the package lock could not be taken; nothing was "
                "changed\n");
        if (args.json()) {
            Json::Value out;
            out["error"] = "the package lock could not be taken";
            PrintJson(out);
        }
        return kExitFailed;
    }
    if (args.json()) {
        // Both values get their type up front, so an empty report prints as an empty array and not
        // as null.
        Json::Value out(Json::objectValue);
        out["recovered"] = Json::Value(Json::arrayValue);
        // Each entry is copied, so renaming "package" to "name" leaves the report itself
        // unchanged.
        for (Json::Value r : report) {
            r["name"] = r.get("package", "");
            r.removeMember("package");
            out["recovered"].append(r);
        }
        PrintJson(out);
        return kExitOk;
    }
    if (report.empty()) {
        printf("Nothing to recover: no operation was cut short.\n");
        return kExitOk;
    }
    for (const Json::Value &r : report) {
        printf("%s: %s %s\n", r.get("package", "").asString().c_str(),
               r.get("operation", "operation").asString().c_str(),
               r.get("action", "").asString().c_str());
    }
    return kExitOk;
}

}  // namespace tavocli
