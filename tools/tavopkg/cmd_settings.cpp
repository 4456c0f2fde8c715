// settings: the update notifications, automatic update and default volume.

#include <strings.h>

#include <cstdio>

#include "tavopkg/dependency_decl.h"
#include "tavopkg/info_file.h"
#include "tavopkg/registry_paths.h"
#include "tavopkg/update_settings.h"
#include "tools/tavopkg/cli.h"

namespace tavocli {

namespace {

// The command reads its settings back from here after any store, whichever call did the storing.
const char kInfoFile[] = "/etc/tavoinfo.conf";

// Case is ignored, so "Yes" counts as on; an empty or unknown value counts as off.
bool On(const std::string &value) { return strcasecmp(value.c_str(), "yes") == 0; }

// "on"/"off" to 1/0; -1 for anything else.
int Switch(const std::string &value) {
    // Unlike On, this compares exact case: "ON" falls through to -1 and becomes a usage error.
    if (value == "on" || value == "yes") return 1;
    if (value == "off" || value == "no") return 0;
    return -1;
}

}  // namespace

// Stores the options that were given, then reads the settings back and prints them, so the output
// shows what is stored and not what was asked for. Without options it only reads. The stores run
// one after another with no rollback: when a later one fails, the earlier ones stay.
int CmdSettings(const Args &args) {
    const bool json = args.json();
    // -1 stands for "not given" and is passed on as such: `--desktop on` alone calls
    // PMSSavaSchedule(1, -1, -1).
    int desktop = -1;
    int email = -1;
    // Both switches are parsed before the first store, so a bad value for either changes nothing.
    if (args.has("--desktop") && (desktop = Switch(args.get("--desktop"))) < 0)
        return UsageError(CommandNamed("settings"), "--desktop takes on or off");
    if (args.has("--email") && (email = Switch(args.get("--email"))) < 0)
        return UsageError(CommandNamed("settings"), "--email takes on or off");
    const std::string autoUpdate = args.get("--auto-update");
    // An empty value would otherwise be taken as a list of package names in the last branch below.
    if (args.has("--auto-update") && autoUpdate.empty())
        return UsageError(CommandNamed("settings"),
                          "--auto-update takes off, all or package names");

    if ((desktop >= 0 || email >= 0) && !TAVOPackageTool::PMSSavaSchedule(desktop, email, -1))
        return ReportError("cannot store the notification settings", json);
    if (args.has("--auto-update")) {
        bool saved;
        if (autoUpdate == "off") {
            saved = TAVOPackageServer::Save(false, false, Json::Value());
        } else if (autoUpdate == "all") {
            saved = TAVOPackageServer::Save(true, true, Json::Value());
        } else {
            Json::Value set(Json::arrayValue);
            // Save comes after the loop, so one illegal name keeps the whole list from being
            // stored.
            for (const auto &n : TAVOPackageTool::PMSExplodeString(autoUpdate, ", ")) {
                if (!TAVOPackageTool::PMSIsLegalPackageName(n))
                    return UsageError(CommandNamed("settings"),
                                      "--auto-update: \"" + n + "\" is no package name");
                set.append(n);
            }
            saved = TAVOPackageServer::Save(true, false, set);
        }
        if (!saved) return ReportError("cannot store the automatic-update settings", json);
    }
    if (args.has("--default-volume") &&
        !TAVOPackageTool::PMSSavePackageDefVolPath(args.get("--default-volume").c_str()))
        return ReportError("cannot store the default volume " + args.get("--default-volume"), json);

    const bool desktopOn = On(ReadKey(kInfoFile, "upgrade_pkg_lmx_notification"));
    const bool emailOn = On(ReadKey(kInfoFile, "upgrade_pkg_email_notification"));
    const bool autoOn = On(ReadKey(kInfoFile, "enable_pkg_autoupdate_all"));
    const bool autoAll = On(ReadKey(kInfoFile, "pkg_autoupdate_all"));
    Json::Value set(Json::arrayValue);
    // An unreadable set must not show as an empty one.
    const bool setRead = TAVOPackageServer::List(set);
    // Only a warning: the remaining settings are still printed and the command still succeeds.
    if (!setRead)
        fprintf(stderr,
                "tavopkg: warning: the automatic-update set /usr/tavo/etc/packages/"
                "<auto_update_pkgs> cannot be read (see the system log); no package is updated "
                "automatically by name until it is written again\n");
    std::string defVol;
    TAVOPackageTool::PMSGetPackageDefVol(defVol);

    if (json) {
        Json::Value out;
        out["desktop_notification"] = desktopOn;
        out["email_notification"] = emailOn;
        // autoOn decides first: with it off the answer is "off", even if pkg_autoupdate_all says
        // yes.
        out["auto_update"] = autoOn ? (autoAll ? "all" : "selected") : "off";
        out["auto_update_packages"] = set;
        out["default_volume"] = defVol;
        // Derived here, not read from a key: one of the three being on is enough.
        out["periodic_check"] = desktopOn || emailOn || autoOn;
        PrintJson(out);
        return kExitOk;
    }
    std::string names;
    for (const auto &n : set) names += (names.empty() ? "" : ", ") + n.asString();
    // "Updated automatically" is filled only in the selected mode. There the failed read is tested
    // before the empty list, since both leave no names to show.
    PrintFields({
        {"Desktop notification", desktopOn ? "on" : "off"},
        {"E-mail notification", emailOn ? "on" : "off"},
        {"Automatic update", autoOn ? (autoAll ? "all packages" : "selected packages") : "off"},
        {"Updated automatically", autoOn && !autoAll ? (!setRead        ? "(the set cannot be read)"
                                                        : names.empty() ? "(none)"
                                                                        : names)
                                                     : ""},
        {"Periodic upgrade check", desktopOn || emailOn || autoOn ? "scheduled" : "off"},
        {"Default volume", defVol.empty() ? "(none)" : defVol},
    });
    return kExitOk;
}

}  // namespace tavocli
