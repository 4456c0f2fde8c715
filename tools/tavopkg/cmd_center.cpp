// center: the package center's web page on 127.0.0.1, and the two steps of the tool that the
// center runs in processes of their own:
//   center read FILE              the INFO and wizard pages of a package file, as JSON
//   center fetch-install NAME     a server install whose one download gives the wizard pages
//                                 (into the stage folder) and is the file installed

#include <sys/stat.h>
#include <tavoplatform/process_runner.h>
#include <tavoplatform/task.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <thread>

#include "tavopkg/catalogue.h"
#include "tavopkg/info_file.h"
#include "tavopkg/json_util.h"
#include "tavopkg/package_manager.h"
#include "tavopkg/package_server.h"
#include "tavopkg/package_verdict.h"
#include "tavopkg/registry_paths.h"
#include "tools/tavopkg/cli.h"
#include "tools/tavopkg/helper_program.h"

namespace tavocli {

namespace {

using TAVOPackageTool::PackageBasicInfo;

const char kTaskOwner[] = "@administrators";
const int64_t kAnswerSeconds = 3600;  // the owner's time for the wizard

// The record and wizard pages of a package file, for the center's page: the library's verdict
// on it, with the pages of the wizard the install will show (an upgrade's when it is one).
int CenterRead(const Args &args) {
    const std::string file = args.positional[1];
    if (!IsRegularFile(file)) return ReportError("no such package file: " + file, true);
    const TAVOPackageTool::PackageVerdict verdict = JudgePackageFile(file, args, true);
    if (const TAVOPackageTool::VerdictFinding *broken = FileRefusal(verdict))
        return ReportVerdict("read " + file, file, verdict, *broken, "", true);
    const PackageInfo &info = verdict.info;
    if (!verdict.recordRead || info.package.empty())
        return ReportError("not a package file (its INFO cannot be read): " + file, true,
                           TAVOPackageTool::PKG_ERR_BAD_INFO);
    Json::Value out;
    out["name"] = info.package;
    out["displayname"] = info.displayname.empty() ? info.package : info.displayname;
    out["version"] = info.version;
    out["description"] = info.description;
    out["maintainer"] = info.maintainer;
    out["mode"] = verdict.mode;
    out["installed_version"] = verdict.installedVersion;
    out["pages"] = info.wizardUI.isArray() ? info.wizardUI : Json::Value(Json::arrayValue);
    out["license"] = info.license;
    out["findings"] = FindingsJson(verdict);
    PrintJson(out);
    return kExitOk;
}

const Json::Value &Entries(const Json::Value &catalogue) {
    static const Json::Value kNone(Json::arrayValue);
    if (catalogue.isArray()) return catalogue;
    if (catalogue.isObject() && catalogue["packages"].isArray()) return catalogue["packages"];
    return kNone;
}

// name's entry of the maker's catalogue, else of the feeds; maker tells which.
bool Offer(const std::string &name, const std::string &lang, PackageInfo &out, bool &maker) {
    for (const bool own : {true, false}) {
        Json::Value list;
        const bool asked =
            own ? TAVOPackageServer::PMSQueryTavoPkgServer(false, lang.c_str(), list)
                : TAVOPackageServer::PMSQueryOtherPkgServer(false, lang.c_str(), list);
        if (!asked) continue;
        for (const auto &e : Entries(list))
            if (e.isObject() && e["package"].isString() && e["package"].asString() == name &&
                TAVOPackageTool::PMSMapJsonToPackageInfo(e, out)) {
                maker = own;
                return true;
            }
    }
    return false;
}

// Whether the installed version of name is older than version.
bool OlderInstalled(const std::string &name, const std::string &installed,
                    const std::string &version) {
    PackageBasicInfo have, offer;
    have.name = offer.name = name;
    have.version = installed;
    offer.version = version;
    return have.compare(offer, TAVOPackageTool::PKG_VERSION_LT);
}

// A folder the center made for this install: root's alone, not a link.
bool PrivateStage(const std::string &dir) {
    struct stat st;
    return !dir.empty() && dir[0] == '/' && lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
           st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

void RemoveDownload(const std::string &dir) {
    if (!TAVOPackageTool::PMSIsDownloadPath(dir)) return;
    TAVOUtils::ProcessRunner rm("/bin/rm", "rm", "-rf", "--", dir.c_str());
    rm.run(false, false);
}

int ReportCancel(const std::string &name, bool installed, const std::string &what) {
    fprintf(stderr, "tavopkg: cancelled; %s and %s\n", what.c_str(),
            installed ? "the installed version stays" : "nothing was installed");
    Json::Value f = CodeFailure(TAVOPackageTool::PKG_ERR_FAILED);
    f["message"] = "cancelled";
    f["params"]["name"] = name;
    Json::Value out;
    out["error"] = ErrorObject("server install " + name, f);
    PrintJson(out);
    return kExitCancelled;
}

// Waits for the owner's answers in stage/answers.json; false when the install is called off
// (a cancel, the center gone, or no answer in time).
bool AwaitAnswers(const std::string &stage, std::string &answers, std::string &why) {
    const pid_t center = getppid();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kAnswerSeconds);
    for (;;) {
        if (TAVOPackageServer::isCanceled()) return false;
        if (getppid() != center) {
            why = "the package center ended before the wizard was answered";
            return false;
        }
        Json::Value got;
        if (TAVOPackageTool::fromFile(got, stage + "/answers.json") && got.isObject()) {
            // Only a licence was asked about: there are no answers for the scripts.
            answers = got.empty() ? "" : TAVOPackageTool::toString(got);
            return true;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            why = "the install wizard was not answered within an hour";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// The failure detail the library left in the task record of a failed install.
Json::Value InstallFailure(LMX::Task &task, const std::string &name) {
    task.reload();
    const Json::Value data = task.getProperty("data");
    const Json::Value detail = data.isObject() ? data["failure"] : Json::Value();
    int code = TAVOPackageServer::getResult();
    if (detail.isObject() && detail["code"].isInt() && detail["code"].asInt() != 0)
        code = detail["code"].asInt();
    Json::Value f = CodeFailure(code);
    f["params"]["name"] = name;
    const Json::Value script = ScriptOfRun(detail.isObject() ? detail["run"] : Json::Value());
    if (!script.isNull()) f["script"] = script;
    const std::string step =
        detail.isObject() && detail["step"].isString() ? detail["step"].asString() : "install";
    AddOutcome(f, name, step.empty() ? "install" : step);
    if (data.isObject() && data["error"].isString()) f["params"]["messages"] = data["error"];
    return f;
}

int CenterFetchInstall(const Args &args) {
    const std::string name = args.positional[1];
    const std::string stage = args.get("--stage");
    const std::string lang = Language(args);
    const char *user = args.cstr("--user");
    const std::string what = "server install " + name;
    if (!TAVOPackageTool::PMSIsLegalPackageName(name))
        return ReportError("not a package name: " + name, true);
    if (!PrivateStage(stage))
        return ReportError("--stage: not a private folder of root's: " + stage, true);
    PackageInfo pkg;
    bool maker = false;
    if (!Offer(name, lang, pkg, maker)) {
        Json::Value f = CodeFailure(TAVOPackageTool::PKG_ERR_NOT_INSTALLED);
        f["message"] = "no package server offers " + name;
        return ReportFailure(what, f, true);
    }
    PackageInfo have;
    const bool installed = PackageManager::getInstallPackageInfo(name, have);
    const std::string action = !installed                                        ? "install"
                               : OlderInstalled(name, have.version, pkg.version) ? "upgrade"
                                                                                 : "reinstall";
    const std::string volume = ChooseVolume(args);
    if (!installed && volume.empty())
        return ReportError("no data volume to install " + name + " on", true);
    if (TAVOPackageServer::IsInstalling(name.c_str()))
        return ReportError("another install of " + name + " is under way", true);
    std::string dir;
    if (!TAVOPackageTool::PMSCreateDownloadTmpDir(volume.empty() ? nullptr : volume.c_str(),
                                                  name.c_str(), pkg.size, dir))
        return ReportFailure(what, CodeFailure(TAVOPackageTool::PKG_ERR_NO_SPACE), true);

    // The one download; its progress is the task record's, as for every server install.
    LMX::Task task(kTaskOwner, "@TAVOPKG_DOWNLOAD_" + name);
    std::string file;
    const bool fetched =
        TAVOPackageServer::InitDownload(&task, name.c_str(), pkg.size, pkg.link.c_str(),
                                        dir.c_str(), true, getpid()) &&
        TAVOPackageServer::DownloadPackage(&task, user, pkg.displayname.c_str(), pkg.link.c_str(),
                                           pkg.md5.empty() ? nullptr : pkg.md5.c_str(), true,
                                           dir.c_str(), lang.c_str(), file);
    if (!fetched) {
        task.remove();
        RemoveDownload(dir);
        if (TAVOPackageServer::isCanceled())
            return ReportCancel(name, installed,
                                "the partial download of " + name + " was removed");
        Json::Value f = CodeFailure(TAVOPackageServer::getResult());
        f["params"]["name"] = name;
        AddOutcome(f, name, "download");
        return ReportFailure(what, f, true);
    }
    // The download holds no lock: nothing waits on us while the wizard runs and the owner
    // answers.
    PackageManager reader;
    PackageInfo offer;
    reader.queryPackageFileInfo(
        file, offer, installed ? TAVOPackageTool::PKG_UPGRADE : TAVOPackageTool::PKG_INSTALL,
        lang.c_str());
    Json::Value shown;
    shown["name"] = name;
    shown["displayname"] = offer.displayname.empty() ? pkg.displayname : offer.displayname;
    shown["version"] = offer.version.empty() ? pkg.version : offer.version;
    shown["pages"] = offer.wizardUI.isArray() ? offer.wizardUI : Json::Value(Json::arrayValue);
    // The owner agrees to the licence of a package new to the NAS before it is installed, as
    // to a wizard; an upgrade or a reinstall was agreed to then.
    shown["license"] = installed ? "" : offer.license;
    std::string answers, why;
    const bool ask = !shown["pages"].empty() || !shown["license"].asString().empty();
    if (!TAVOPackageTool::toFile(shown, stage + "/offer.json", 0600) ||
        (ask && !AwaitAnswers(stage, answers, why))) {
        task.remove();
        RemoveDownload(dir);
        if (why.empty())
            return ReportCancel(name, installed, "the downloaded file of " + name + " was removed");
        return ReportError(why + "; the downloaded file was removed and nothing was installed",
                           true);
    }

    // The packages it needs from the maker's catalogue, without answers, before it.
    if (maker) {
        PackageManager mgr;
        std::vector<PackageInfo> order;
        if (mgr.getAncestryDepOrderByServer(name.c_str(), lang.c_str(), order)) {
            for (auto it = order.rbegin(); it != order.rend(); ++it) {
                if (it->package.empty() || it->package == name ||
                    TAVOPackageTool::PMSCheckPackage(it->package))
                    continue;
                if (!TAVOPackageServer::DownloadInstatll(user, lang.c_str(), volume.c_str(),
                                                         nullptr, *it)) {
                    task.remove();
                    RemoveDownload(dir);
                    Json::Value f = CodeFailure(TAVOPackageServer::getResult());
                    f["params"]["name"] = it->package;
                    f["message"] = "the package it needs, " + it->package +
                                   ", could not be installed; " + name + " was not installed";
                    AddOutcome(f, name, "dependencies");
                    return ReportFailure(what, f, true);
                }
            }
        }
    }

    const bool ok = TAVOPackageServer::Install(
        &task, user, installed ? nullptr : volume.c_str(), name.c_str(), dir.c_str(), true,
        answers.empty() ? nullptr : answers.c_str(), lang.c_str());
    const Json::Value failure = ok ? Json::Value() : InstallFailure(task, name);
    task.remove();
    if (!ok) return ReportFailure(what, failure, true);
    PackageManager probe;
    const int st = probe.getPkgStatus(name);
    Json::Value out;
    out["ok"] = true;
    out["name"] = name;
    out["version"] = shown["version"];
    out["action"] = action;
    out["status"] = st;
    out["status_text"] = StatusWord(st);
    PrintJson(out);
    return kExitOk;
}

}  // namespace

int CmdCenter(const Args &args) {
    const std::string step = args.positional.empty() ? "" : args.positional[0];
    if (geteuid() != 0) return ReportError("center: must run as root", args.json());
    if (step == "read" && args.positional.size() == 2) return CenterRead(args);
    if (step == "fetch-install" && args.positional.size() == 2 && args.has("--stage"))
        return CenterFetchInstall(args);
    if (!step.empty() || args.has("--stage"))
        return UsageError(CommandNamed("center"),
                          "center takes read FILE or fetch-install NAME "
                          "--stage DIR, or nothing");
    const std::string portText = args.get("--port", "5080");
    char *end = nullptr;
    const long port = strtol(portText.c_str(), &end, 10);
    if (portText.empty() || *end != '\0' || port < 0 || port > 65535)
        return ReportError("--port: not a port number: " + portText, false);
    const std::string clock = args.get("--clock");
    // The operations run this very program; the center is a program of its own.
    const std::string tool = ToolPath();
    if (tool.empty()) return ReportError("center: cannot tell where this program is", false);
    std::vector<std::string> argv = {std::to_string(port), tool};
    if (!clock.empty()) argv.push_back(clock);
    return ReportError("center: " + RunHelperProgram("tavopkg-center", argv), false);
}

}  // namespace tavocli
