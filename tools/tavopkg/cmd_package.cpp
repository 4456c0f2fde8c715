// install, uninstall and check: putting a package file on the system and
// taking a package off it.

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "tavopkg/install_checks.h"
#include "tavopkg/install_progress.h"
#include "tavopkg/json_util.h"
#include "tavopkg/package_manager.h"
#include "tavopkg/registry_paths.h"
#include "tools/tavopkg/cli.h"

namespace tavocli {

namespace {

// --wizard JSON or --wizard @FILE; false (with the reason in error) when it is no object.
bool ReadWizard(const Args &args, Json::Value &out, std::string &error) {
    if (!args.has("--wizard")) return true;
    std::string text = args.get("--wizard");
    if (!text.empty() && text[0] == '@') {
        std::ifstream in(text.substr(1));
        if (!in) {
            error = "cannot read the wizard answers file " + text.substr(1);
            return false;
        }
        std::stringstream ss;
        ss << in.rdbuf();
        text = ss.str();
    }
    if (!TAVOPackageTool::fromString(out, text) || !out.isObject()) {
        error = "the wizard answers must be a JSON object, such as '{\"KEY\": \"value\"}'";
        return false;
    }
    return true;
}

const Command &CommandNamed(const char *name) {
    for (const Command &c : Commands())
        if (std::string(name) == c.name) return c;
    return Commands().front();
}

// Shows the progress a package's install scripts report, while the install runs.
class ScriptProgressWatcher : public Watcher {
  public:
    ScriptProgressWatcher(const std::string &name, bool enabled) {
        if (!enabled || name.empty()) return;
        start([this, name] {
            Progress bar("  " + name, true);
            bool shown = false;
            while (!stopping()) {
                const double p = TAVOPackageTool::PMSGetProgress(name);
                if (p >= 0) {
                    bar.update(p > 1 ? p / 100.0 : p);
                    shown = true;
                }
                usleep(200 * 1000);
            }
            if (shown) bar.done("");
        });
    }
    // The thread uses this object: end it before the object goes.
    ~ScriptProgressWatcher() { stop(); }
};

}  // namespace

int CmdInstall(const Args &args) {
    const bool json = args.json();
    const std::string file = args.positional[0];
    if (!IsRegularFile(file)) return ReportError("no such package file: " + file, json);
    Json::Value wizard;
    std::string problem;
    if (!ReadWizard(args, wizard, problem)) return UsageError(CommandNamed("install"), problem);
    const char *lang = LangOrNull(args);
    const char *user = args.cstr("--user");

    PackageInfo offered;
    {
        PackageManager probe;
        probe.queryPackageFileInfo(file, offered, TAVOPackageTool::PKG_NONE, lang);
    }
    PackageInfo before;
    const bool wasInstalled =
        !offered.package.empty() && PackageManager::getInstallPackageInfo(offered.package, before);
    if (!json && !offered.package.empty()) {
        if (wasInstalled)
            printf("Upgrading %s %s -> %s\n", offered.package.c_str(), before.version.c_str(),
                   offered.version.c_str());
        else
            printf("Installing %s %s\n", offered.package.c_str(), offered.version.c_str());
    }

    PackageManager mgr;
    bool ok;
    {
        ScriptProgressWatcher watch(offered.package, !json && StdoutIsTerminal());
        ok = mgr.install(user, file, args.get("--volume"), args.has("--start"),
                         args.has("--wizard") ? &wizard : nullptr, lang, true);
    }
    ShowScriptMessage(mgr, json);
    if (!ok) return ReportFailure("install " + file, ManagerFailure(mgr), json);

    PackageInfo now;
    PackageManager::getInstallPackageInfo(offered.package, now);
    std::string volume;
    TAVOPackageTool::PMSGetPackageVol(offered.package, volume);
    PackageManager status;
    const int st = status.getPkgStatus(offered.package);
    // The install itself succeeded; a start that did not follow is worth a word.
    if (args.has("--start") && st != 0)
        fprintf(stderr, "tavopkg: warning: %s was installed but is %s (see tavopkg log %s)\n",
                offered.package.c_str(), StatusWord(st).c_str(), offered.package.c_str());
    if (json) {
        Json::Value out;
        out["ok"] = true;
        out["mode"] = wasInstalled ? "upgrade" : "install";
        out["package"] = offered.package;
        out["version"] = now.version;
        out["previous_version"] = wasInstalled ? before.version : "";
        out["volume"] = volume;
        out["status"] = st;
        out["status_text"] = StatusWord(st);
        PrintJson(out);
    } else {
        printf("%s %s %s on %s; it is %s.\n", wasInstalled ? "Upgraded" : "Installed",
               offered.package.c_str(), now.version.c_str(),
               volume.empty() ? "(unknown volume)" : volume.c_str(), StatusWord(st).c_str());
    }
    return kExitOk;
}

int CmdUninstall(const Args &args) {
    const bool json = args.json();
    const std::string name = args.positional[0];
    Json::Value wizard;
    std::string problem;
    if (!ReadWizard(args, wizard, problem)) return UsageError(CommandNamed("uninstall"), problem);
    PackageManager mgr;
    if (!mgr.init()) return ReportFailure("uninstall " + name, ManagerFailure(mgr), json);
    PackageInfo info;
    if (!mgr.getPackageInfo(name, info)) {
        if (mgr.getResult() == TAVOPackageTool::PKG_ERR_NONE)
            mgr.setResult(TAVOPackageTool::PKG_ERR_NOT_INSTALLED);
        if (access(("/var/packages/" + name).c_str(), F_OK) != 0)
            return ReportFailure("uninstall " + name, ManagerFailure(mgr), json);
    }
    const bool ok = mgr.uninstall(name, args.has("--wizard") ? &wizard : nullptr, LangOrNull(args),
                                  TAVOPackageTool::PKG_UNINSTALL, args.has("--force"), nullptr);
    ShowScriptMessage(mgr, json);
    if (!ok) return ReportFailure("uninstall " + name, ManagerFailure(mgr), json);
    if (json) {
        Json::Value out;
        out["ok"] = true;
        out["package"] = name;
        out["version"] = info.version;
        PrintJson(out);
    } else {
        printf("Uninstalled %s %s.\n", name.c_str(), info.version.c_str());
    }
    return kExitOk;
}

int CmdCheck(const Args &args) {
    const bool json = args.json();
    const std::string file = args.positional[0];
    if (!IsRegularFile(file)) return ReportError("no such package file: " + file, json);
    const std::string lang = Language(args);
    std::string displayName;
    Json::Value messages(Json::arrayValue);
    const bool ok =
        TAVOPackageTool::CheckPackageFileInfo(lang.c_str(), file.c_str(), displayName, messages);
    if (json) {
        Json::Value out;
        out["ok"] = ok;
        out["file"] = file;
        out["displayname"] = displayName;
        out["messages"] = messages.isArray() ? messages : Json::Value(Json::arrayValue);
        out["text"] = MessageText(messages);
        PrintJson(out);
    } else if (ok) {
        printf("%s: %s can be installed.\n", file.c_str(),
               displayName.empty() ? "the package" : displayName.c_str());
    } else {
        const std::string text = MessageText(messages);
        printf("%s: %s cannot be installed: %s\n", file.c_str(),
               displayName.empty() ? "the package" : displayName.c_str(),
               text.empty() ? "the check failed (see the system log)" : text.c_str());
        if (messages.isArray() && !messages.empty()) {
            std::string raw;
            for (const auto &m : messages) raw += (raw.empty() ? "" : " ") + m.asString();
            printf("  message: %s\n", raw.c_str());
        }
    }
    return ok ? kExitOk : kExitFailed;
}

}  // namespace tavocli
