// server list, server install, server order and chkupgradepkg: the package
// servers' catalogues, downloads from them and the periodic upgrade check.

#include <tavoplatform/task.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "tavopkg/catalogue.h"
#include "tavopkg/json_util.h"
#include "tavopkg/package_manager.h"
#include "tavopkg/package_server.h"
#include "tavopkg/registry_paths.h"
#include "tavopkg/update_settings.h"
#include "tools/tavopkg/cli.h"
#include "tools/tavopkg/json_text.h"

namespace tavocli {

namespace {

using TAVOPackageTool::PackageBasicInfo;
using TAVOPackageTool::PackageBasicInfoMap;

Json::Value CatalogueFailure(const Json::Value &reply) {
    Json::Value f = CodeFailure(TAVOPackageTool::PKG_ERR_SERVER);
    std::string sec;
    if (TAVOPackageTool::jsonText(reply, "sec", sec))
        f["params"]["message_key"] = sec + ":" + TAVOPackageTool::jsonTextOf(reply, "key");
    return f;
}

const Json::Value &Entries(const Json::Value &catalogue) {
    static const Json::Value kEmpty(Json::arrayValue);
    if (catalogue.isArray()) return catalogue;
    const Json::Value *p = TAVOPackageTool::jsonMember(catalogue, "packages");
    return p && p->isArray() ? *p : kEmpty;
}

// -1 not installed, 0 same or newer installed, 1 the offer is newer.
int CompareOffer(const PackageBasicInfoMap &installed, const std::string &name,
                 const std::string &version) {
    auto it = installed.find(name);
    if (it == installed.end()) return -1;
    // A copy is needed because the map is const and the name is set on it, so that both sides of
    // the comparison carry the same name. With 1.2 installed, an offer of 1.3 gives 1, while 1.2
    // or 1.1 gives 0.
    PackageBasicInfo have = it->second;
    have.name = name;
    PackageBasicInfo offer;
    offer.name = name;
    offer.version = version;
    return have.compare(offer, TAVOPackageTool::PKG_VERSION_LT) ? 1 : 0;
}

// An empty string means not installed. The tables of server list and server order show that as
// "-", while JSON output keeps the empty string.
std::string InstalledVersion(const PackageBasicInfoMap &installed, const std::string &name) {
    auto it = installed.find(name);
    return it == installed.end() ? "" : it->second.version;
}

// Units step by 1024: 1023 gives "1023 B", 1536 gives "1.5 KiB" and 5242880 gives "5.0 MiB". MiB
// is the largest unit, so 3 GiB reads "3072.0 MiB".
std::string SizeText(uint64_t bytes) {
    char buf[32];
    if (bytes >= uint64_t{1024} * 1024)
        snprintf(buf, sizeof buf, "%.1f MiB", bytes / 1048576.0);
    else if (bytes >= 1024)
        snprintf(buf, sizeof buf, "%.1f KiB", bytes / 1024.0);
    else
        snprintf(buf, sizeof buf, "%llu B", static_cast<unsigned long long>(bytes));
    return buf;
}

// Finds name in the maker's catalogue, then in the feeds; fresh: asked again, not from the
// catalogues kept for the hour.
bool FindOffer(const std::string &name, const std::string &lang, bool fresh, PackageInfo &out,
               std::string &source, Json::Value &failure) {
    Json::Value maker;
    if (!TAVOPackageServer::PMSQueryTavoPkgServer(fresh, lang.c_str(), maker)) {
        failure = CatalogueFailure(maker);
        return false;
    }
    for (const auto &e : Entries(maker)) {
        if (TAVOPackageTool::jsonTextOf(e, "package") == name) {
            TAVOPackageTool::PMSMapJsonToPackageInfo(e, out);
            source = "maker";
            return true;
        }
    }
    Json::Value feeds;
    if (TAVOPackageServer::PMSQueryOtherPkgServer(fresh, lang.c_str(), feeds)) {
        for (const auto &e : Entries(feeds)) {
            if (TAVOPackageTool::jsonTextOf(e, "package") == name) {
                TAVOPackageTool::PMSMapJsonToPackageInfo(e, out);
                source = "feed";
                return true;
            }
        }
    }
    failure = CodeFailure(TAVOPackageTool::PKG_ERR_NOT_INSTALLED);
    failure["message"] = "no package server offers " + name;
    return false;
}

// Shows the download's task record as progress while the server install runs.
class DownloadWatcher : public Watcher {
  public:
    DownloadWatcher(const std::string &name, bool show) {
        if (!show) return;
        start([this, name] {
            const std::string id = "@TAVOPKG_DOWNLOAD_" + name;
            LMX::TaskMgr tasks("@administrators");
            Progress bar("  downloading " + name, StdoutIsTerminal());
            bool installing = false;
            while (!stopping()) {
                if (tasks.hasTask(id)) {
                    std::unique_ptr<LMX::Task> task = tasks.getTask(id);
                    if (task) {
                        const Json::Value p = task->getProperty("progress");
                        const Json::Value data = task->getProperty("data");
                        if (p.isNumeric() && p.asDouble() >= 0) bar.update(p.asDouble());
                        // The record is anyone's to write: only what reads as its type counts.
                        if (!installing && TAVOPackageTool::jsonFlagOf(data, "installing") &&
                            !TAVOPackageTool::jsonTextOf(data, "status").empty()) {
                            installing = true;
                            bar.done("done, installing");
                        }
                    }
                }
                usleep(100 * 1000);
            }
            // Also when the task was never seen: a cancel or failure may come first.
            if (!installing)
                bar.done(Cancelled() ? "cancelled" : succeeded() ? "finished" : "failed");
        });
    }
    // The thread uses this object: end it before the object goes.
    ~DownloadWatcher() { stop(); }
};

}  // namespace

int CmdServerList(const Args &args) {
    const bool json = args.json();
    const std::string lang = Language(args);
    const bool refresh = args.has("--refresh");
    Json::Value maker;
    if (!TAVOPackageServer::PMSQueryTavoPkgServer(refresh, lang.c_str(), maker))
        return ReportFailure("server list", CatalogueFailure(maker), json);
    Json::Value feeds(Json::arrayValue);
    if (args.has("--feeds") &&
        !TAVOPackageServer::PMSQueryOtherPkgServer(refresh, lang.c_str(), feeds))
        return ReportFailure("server list --feeds", CodeFailure(TAVOPackageTool::PKG_ERR_SERVER),
                             json);

    const PackageBasicInfoMap installed = PackageManager::enumPackageMap();
    // The JSON answer goes out in pieces as the entries are read: never built whole.
    const size_t kPiece = size_t(1) << 18;
    std::string text;
    JsonText w(text);
    if (json) {
        w.beginObject();
        w.key("packages");
        w.beginArray();
    }
    Table table({"NAME", "VERSION", "INSTALLED", "SOURCE", "SIZE", "DISPLAY NAME"});
    // Each entry is let go once it is shown: a catalogue of thousands is not held twice.
    auto add = [&](Json::Value &catalogue, const char *source) {
        Json::Value entries;
        entries.swap(catalogue.isArray() ? catalogue : catalogue["packages"]);
        if (!entries.isArray()) return;
        for (Json::Value &e : entries) {
            PackageInfo info;
            const bool mapped = TAVOPackageTool::PMSMapJsonToPackageInfo(e, info);
            Json::Value().swap(e);
            if (!mapped || info.package.empty()) continue;
            const int cmp = CompareOffer(installed, info.package, info.version);
            const std::string have = InstalledVersion(installed, info.package);
            if (json) {
                Json::Value one;
                one["name"] = info.package;
                one["version"] = info.version;
                one["displayname"] = info.displayname;
                one["description"] = info.description;
                one["source"] = source;
                one["size"] = static_cast<Json::UInt64>(info.size);
                one["installed_version"] = have;
                one["upgradable"] = cmp == 1;
                w.value(one);
                if (text.size() >= kPiece) {
                    WriteStdout(text);
                    text.clear();
                }
            } else {
                std::string haveText = have.empty() ? "-" : have;
                if (cmp == 1) haveText += " (upgrade)";
                table.add({info.package, info.version, haveText, source,
                           info.size ? SizeText(info.size) : "", info.displayname});
            }
        }
    };
    if (maker.isObject() && !maker.isMember("packages")) maker = Json::Value(Json::arrayValue);
    add(maker, "maker");
    add(feeds, "feed");
    if (json) {
        w.endArray();
        w.endObject();
        text += '\n';
        WriteStdout(text);
    } else if (table.empty()) {
        printf("The package servers offer no packages.\n");
    } else {
        table.print();
    }
    return kExitOk;
}

// Shows the order in which server install would work through a package of the maker's catalogue,
// without installing anything. It reads the first positional argument directly, so a name must
// have been given before it is called.
int CmdServerOrder(const Args &args) {
    const bool json = args.json();
    const std::string name = args.positional[0];
    const std::string lang = Language(args);
    PackageManager mgr;
    std::vector<PackageInfo> order;
    if (!mgr.getAncestryDepOrderByServer(name.c_str(), lang.c_str(), order))
        return ReportFailure("server order " + name, ManagerFailure(mgr), json);
    const PackageBasicInfoMap installed = PackageManager::enumPackageMap();
    Json::Value list(Json::arrayValue);
    Table table({"STEP", "NAME", "VERSION", "INSTALLED"});
    int step = 0;
    // The library answers the stop order; installing walks it from the end.
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
        // Nameless entries are dropped before the step is counted, so the numbers have no gaps. An
        // answer of app, lib, base is listed as 1 base, 2 lib, 3 app.
        if (it->package.empty()) continue;
        const std::string have = InstalledVersion(installed, it->package);
        Json::Value one;
        one["name"] = it->package;
        one["version"] = it->version;
        one["installed_version"] = have;
        list.append(one);
        table.add({std::to_string(++step), it->package, it->version, have.empty() ? "-" : have});
    }
    // The JSON entries carry no step number; their position in install_order gives the order.
    if (json) {
        Json::Value out;
        out["name"] = name;
        out["install_order"] = list;
        PrintJson(out);
    } else {
        printf("Install order for %s (dependencies first):\n", name.c_str());
        table.print();
    }
    return kExitOk;
}

int CmdServerInstall(const Args &args) {
    const bool json = args.json();
    const std::string name = args.positional[0];
    const std::string lang = Language(args);
    const std::string volume = ChooseVolume(args);
    const char *user = args.cstr("--user");
    Json::Value wizard;
    std::string problem;
    if (!ReadWizard(args, wizard, problem))
        return UsageError(CommandNamed("server install"), problem);
    // The answers are for the package asked for; its dependencies get none.
    const std::string answers = args.has("--wizard") ? TAVOPackageTool::toString(wizard) : "";
    CatchCancel(true);

    PackageInfo wanted;
    std::string source;
    Json::Value failure;
    if (!FindOffer(name, lang, false, wanted, source, failure))
        return ReportFailure("server install " + name, failure, json);

    // What to install, dependencies first: the maker's catalogue knows the ancestry.
    std::vector<PackageInfo> plan;
    if (source == "maker") {
        PackageManager mgr;
        std::vector<PackageInfo> order;
        if (!mgr.getAncestryDepOrderByServer(name.c_str(), lang.c_str(), order))
            return ReportFailure("server install " + name, ManagerFailure(mgr), json);
        for (auto it = order.rbegin(); it != order.rend(); ++it)
            if (!it->package.empty()) plan.push_back(*it);
    }
    if (plan.empty()) plan.push_back(wanted);

    Json::Value done(Json::arrayValue);
    bool asked = false;  // the catalogues were asked afresh after a failed download
    for (size_t i = 0; i < plan.size(); ++i) {
        const PackageInfo &pkg = plan[i];
        const PackageBasicInfoMap installed = PackageManager::enumPackageMap();
        const int cmp = CompareOffer(installed, pkg.package, pkg.version);
        Json::Value one;
        one["name"] = pkg.package;
        one["version"] = pkg.version;
        // A dependency that is installed at any version is left alone; only the package
        // asked for is upgraded.
        if (cmp == 0 || (cmp > 0 && pkg.package != name)) {
            one["action"] = "none";
            one["installed_version"] = InstalledVersion(installed, pkg.package);
            done.append(one);
            if (!json)
                printf("%s %s is installed already.\n", pkg.package.c_str(),
                       InstalledVersion(installed, pkg.package).c_str());
            continue;
        }
        if (cmp < 0 && volume.empty())
            return ReportError("no data volume to install " + pkg.package + " on (use --volume)",
                               json);
        if (!json)
            printf("%s %s %s from the package server (%s)\n", cmp < 0 ? "Installing" : "Upgrading",
                   pkg.package.c_str(), Printable(pkg.version).c_str(),
                   pkg.size ? SizeText(pkg.size).c_str() : "size unknown");
        if (Cancelled()) {
            fprintf(stderr, "tavopkg: cancelled; %s was not downloaded\n", pkg.package.c_str());
            return kExitCancelled;
        }
        // The library answers a request for a package another process is installing with
        // success, having done nothing: the tool says what is really going on.
        if (TAVOPackageServer::IsInstalling(pkg.package.c_str())) {
            Json::Value f = CodeFailure(TAVOPackageTool::PKG_ERR_FAILED);
            f["message"] = "another install of " + pkg.package +
                           " from the package server is under way; nothing was done";
            return ReportFailure("server install " + pkg.package, f, json);
        }
        AnnounceLockWait(10800);
        bool ok;
        {
            DownloadWatcher watch(pkg.package, !json);
            ok = TAVOPackageServer::DownloadInstatll(
                user, lang.c_str(), volume.empty() ? nullptr : volume.c_str(),
                pkg.package == name && !answers.empty() ? answers.c_str() : nullptr, pkg);
            watch.stop(ok);
        }
        if (!ok && Cancelled()) {
            // The library removed the partial file and its folder; the lock goes with us.
            fprintf(stderr, "tavopkg: cancelled; the partial download of %s was removed and %s\n",
                    pkg.package.c_str(),
                    TAVOPackageTool::PMSCheckPackage(pkg.package) ? "the installed version stays"
                                                                  : "nothing was installed");
            if (json) {
                Json::Value f = CodeFailure(TAVOPackageTool::PKG_ERR_FAILED);
                f["message"] = "cancelled";
                f["params"]["name"] = pkg.package;
                Json::Value out;
                out["error"] = ErrorObject("server install " + pkg.package, f);
                PrintJson(out);
            }
            return kExitCancelled;
        }
        const int result = TAVOPackageServer::getResult();
        // The catalogues are kept for an hour: a server that published again since may no
        // longer have the file they name, or have another under its name. Asked afresh once,
        // a changed offer is tried in its place; nothing was installed from the old one.
        PackageInfo now;
        std::string from;
        Json::Value ignored;
        if (!ok && result == TAVOPackageTool::PKG_ERR_SERVER && !asked) {
            asked = true;
            if (FindOffer(pkg.package, lang, true, now, from, ignored) &&
                (now.version != pkg.version || now.link != pkg.link || now.md5 != pkg.md5 ||
                 now.size != pkg.size)) {
                if (!json)
                    printf("  the server's catalogue has changed since it was read: %s %s now\n",
                           now.package.c_str(), Printable(now.version).c_str());
                plan[i] = now;
                --i;
                continue;
            }
        }
        if (!ok) {
            Json::Value f = CodeFailure(result);
            f["params"]["name"] = pkg.package;
            if (result == TAVOPackageTool::PKG_ERR_SERVER)
                f["message"] = std::string(ResultMessage(result)) + ": " + Printable(pkg.link) +
                               " could not be downloaded whole, or is not the file the " +
                               "catalogue names (its size or MD5); nothing was installed";
            return ReportFailure("server install " + pkg.package, f, json);
        }
        PackageManager probe;
        const int st = probe.getPkgStatus(pkg.package);
        one["action"] = cmp < 0 ? "install" : "upgrade";
        one["status"] = st;
        one["status_text"] = StatusWord(st);
        done.append(one);
        if (!json)
            printf("%s %s %s; it is %s.\n", cmp < 0 ? "Installed" : "Upgraded", pkg.package.c_str(),
                   Printable(pkg.version).c_str(), StatusWord(st).c_str());
    }
    if (json) {
        Json::Value out;
        out["ok"] = true;
        out["packages"] = done;
        PrintJson(out);
    }
    return kExitOk;
}

// The library does the comparing and fills the list; this command only shows it. Finding no
// upgrades is a success, as an empty array in JSON or a plain sentence otherwise.
int CmdChkUpgrade(const Args &args) {
    const bool json = args.json();
    std::vector<PackageInfo> upgradable;
    const bool ok = TAVOPackageTool::PMSCheckUpgrade(true, nullptr, LangOrNull(args), &upgradable);
    if (!ok) {
        // The check keeps no code of its own: a failure must not read as success.
        int code = TAVOPackageServer::getResult();
        // Either of these codes would make the report look like a success although the check
        // returned false, so the general failure code takes their place.
        if (code == TAVOPackageTool::PKG_ERR_NONE || code == TAVOPackageTool::PKG_CODESIGN_OK)
            code = TAVOPackageTool::PKG_ERR_FAILED;
        Json::Value f = CodeFailure(code);
        f["message"] = std::string(ResultMessage(code)) +
                       " (a package server could not be asked, or the automatic-update set "
                       "could not be read; see the system log)";
        return ReportFailure("chkupgradepkg", f, json);
    }
    // Needed only to show the installed version beside each offer; which packages are upgradable
    // is already settled.
    const PackageBasicInfoMap installed = PackageManager::enumPackageMap();
    if (json) {
        Json::Value out;
        Json::Value list(Json::arrayValue);
        for (const PackageInfo &p : upgradable) {
            Json::Value one;
            one["name"] = p.package;
            one["version"] = p.version;
            one["displayname"] = p.displayname;
            one["installed_version"] = InstalledVersion(installed, p.package);
            list.append(one);
        }
        out["upgradable"] = list;
        PrintJson(out);
        return kExitOk;
    }
    if (upgradable.empty()) {
        printf("Every installed package is up to date.\n");
        return kExitOk;
    }
    printf("%zu upgrade(s) available:\n", upgradable.size());
    Table table({"NAME", "INSTALLED", "OFFERED", "DISPLAY NAME"});
    for (const PackageInfo &p : upgradable)
        table.add({p.package, InstalledVersion(installed, p.package), p.version, p.displayname});
    table.print();
    return kExitOk;
}

}  // namespace tavocli
