// The upgrade check: which installed packages have upgrades on offer, the
// automatic installs the user allowed, the badge, the mail and the desktop
// notification; also run in a child process after every successful install.

#include <strings.h>
#include <tavoplatform/keyfile.h>
#include <tavoplatform/misc.h>
#include <tavoplatform/proc.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "lifecycle/install_hook.h"
#include "server/server_internal.h"
#include "tavopkg/catalogue.h"
#include "tavopkg/json_util.h"
#include "tavopkg/package_limits.h"
#include "tavopkg/package_manager.h"
#include "tavopkg/package_server.h"
#include "tavopkg/update_settings.h"
#include "util/barrier.h"
#include "util/log.h"
#include "util/raii.h"

// Compares the installed packages with what the maker's server and the other feeds offer, and
// tells the administrators what is left to upgrade. One UpgradeCheck object carries a single run:
// upgradable filters the entries, decideAutoInstall may install one in a scheduled run, and report
// gathers the names and the count that badge, mail and desktop message use. The maker's list is
// handled before the feeds, and feed entries are only reported. Hooks registered at start-up link
// the check to package installs.
static const char kLogSource[] = "pkgschedule";

namespace TAVOPackageTool {

namespace {

namespace In = TAVOPackageServer::Internal;

const char kInfoFile[] = "/etc/tavoinfo.conf";
const char kNotifyTool[] = "/usr/tavo/bin/tavolmxnotify";
const char kBadgeTool[] = "/usr/tavo/bin/tavoappnotify";

bool settingOn(const char *key) {
    char buf[128] = {0};
    return TLIBCFileGetKeyValue(kInfoFile, key, buf, sizeof buf) > 0 && strcasecmp(buf, "yes") == 0;
}

// The configured mail language wins over the caller's; "enu" is used when neither is given.
std::string checkLanguage(const char *lang) {
    std::string language = (lang && *lang) ? lang : "enu";
    char mailLang[128] = {0};
    if (TLIBCFileGetKeyValue(kInfoFile, "maillang", mailLang, sizeof mailLang) > 0 && mailLang[0])
        language = mailLang;
    return language;
}

// Both sides get the same name, so the two objects differ in nothing but the version.
bool isOlder(const std::string &name, const std::string &have, const std::string &offered) {
    PackageBasicInfo a, b;
    a.name = b.name = name;
    a.version = have;
    b.version = offered;
    return a.compare(b, PKG_VERSION_LT);
}

class UpgradeCheck {
  public:
    UpgradeCheck(bool scheduled, const char *user, const std::string &lang,
                 std::vector<PackageInfo> *out)
        : scheduled_(scheduled), user_(user), lang_(lang), out_(out) {}

    bool run();

  private:
    // Steps 1 and 2 for every entry: the installed record when the entry is an upgrade of it.
    const PackageBasicInfo *upgradable(const Json::Value &e) const;
    // True when the entry is to be reported (not installed on its own, not passed over).
    bool decideAutoInstall(const Json::Value &e, const PackageBasicInfo &have);
    void report(const Json::Value &e);
    void runNotify(const std::vector<std::string> &args) const;

    bool scheduled_;
    const char *user_;
    std::string lang_;
    std::vector<PackageInfo> *out_;
    bool autoUpdate_ = false;
    bool all_ = false;
    std::set<std::string> chosen_;
    std::set<std::string> reported_;
    PackageBasicInfoMap installed_;
    std::string names_;
    unsigned int count_ = 0;
};

// Returns a pointer into installed_, which run fills once before the first call and does not
// change afterwards. An entry over the third-party limit is treated like one that is not
// installed: null, and so neither installed nor reported.
const PackageBasicInfo *UpgradeCheck::upgradable(const Json::Value &e) const {
    if (!In::Member(e, "package")) return nullptr;
    const std::string name = In::MemberText(e, "package");
    const std::string version = In::MemberText(e, "version");
    if (In::Member(e, "version") && PMSThirdPartyCheckLimit(name.c_str(), version.c_str()) != 0)
        return nullptr;
    auto it = installed_.find(name);
    if (it == installed_.end() || !isOlder(name, it->second.version, version)) return nullptr;
    return &it->second;
}

void UpgradeCheck::runNotify(const std::vector<std::string> &args) const {
    // argv only borrows the text held in args, which has to stay alive until the call returns; the
    // closing null ends the list.
    std::vector<const char *> argv{kNotifyTool};
    for (const std::string &a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    if (TLIBCExecv(kNotifyTool, argv.data(), 1) != 0)
        PKG_LOG("%s:%d Failed to run %s.", kNotifyTool);
}

bool UpgradeCheck::decideAutoInstall(const Json::Value &e, const PackageBasicInfo &have) {
    const std::string name = In::MemberText(e, "package");
    if (!In::Member(e, "link")) return true;
    if (In::MemberBool(e, "beta") && !have.hasReportUrl) return false;
    if (In::Member(e, "auto_upgrade_from") &&
        isOlder(name, have.version, In::MemberText(e, "auto_upgrade_from")))
        return false;
    const bool silent = In::MemberBool(e, "silent_upgrade");
    if (!all_) {
        if (!chosen_.count(name)) return true;
        if (!silent) {
            chosen_.erase(name);
            runNotify({"-c", "TAVO.THB.PkgManApp.Instance", "-t", "false", "@administrators",
                       "tree:leaf_packagemanage", "pkgmgr:auto_update_non_support",
                       In::MemberText(e, "dname")});
            return true;
        }
    }
    if (!silent) return true;

    uint64_t bytes = 0;
    if (!jsonUInt64(e, "size", bytes)) bytes = 0;
    const std::string md5 = In::MemberText(e, "md5");
    const std::string dname = In::MemberText(e, "dname");
    const std::string link = In::MemberText(e, "link");
    const bool installed = TAVOPackageServer::BackgroundInstall(
        user_, nullptr, name.c_str(), dname.c_str(), nullptr, lang_.c_str(), bytes, link.c_str(),
        In::Member(e, "md5") ? md5.c_str() : nullptr, false);
    return !installed;
}

void UpgradeCheck::report(const Json::Value &e) {
    // One report per package, however often the catalogues list it.
    if (!reported_.insert(In::MemberText(e, "package")).second) return;
    if (!names_.empty()) names_ += ", ";
    names_ += In::Member(e, "dname") ? In::MemberText(e, "dname") : In::MemberText(e, "package");
    if (out_) {
        PackageInfo info;
        PMSMapJsonToPackageInfo(e, info);
        out_->push_back(info);
    }
    ++count_;
}

bool UpgradeCheck::run() {
    const bool desktop = settingOn("upgrade_pkg_lmx_notification");
    const bool email = settingOn("upgrade_pkg_email_notification");
    autoUpdate_ = settingOn("enable_pkg_autoupdate_all");
    all_ = settingOn("pkg_autoupdate_all");
    const bool autoRun = scheduled_ && autoUpdate_;

    if (autoRun && !all_) {
        Json::Value set;
        if (!TAVOPackageServer::List(set)) return false;
        for (const Json::Value &n : set) {
            std::string name;
            if (jsonText(n, name)) chosen_.insert(name);
        }
    }

    Json::Value maker;
    if (!TAVOPackageServer::PMSQueryTavoPkgServer(scheduled_, lang_.c_str(), maker)) return false;
    installed_ = PackageManager::enumPackageMap();

    for (const Json::Value &e : In::Entries(maker)) {
        const PackageBasicInfo *have = upgradable(e);
        if (!have) continue;
        if (autoRun && !decideAutoInstall(e, *have)) continue;
        report(e);
    }
    if (autoRun && !all_) {
        Json::Value names(Json::arrayValue);
        for (const std::string &n : chosen_) names.append(n);
        TAVOPackageServer::Save(true, false, names);
    }

    Json::Value feeds;
    if (!TAVOPackageServer::PMSQueryOtherPkgServer(scheduled_, lang_.c_str(), feeds)) return false;
    for (const Json::Value &e : In::Entries(feeds)) {
        if (upgradable(e)) report(e);
    }

    char count[16];
    snprintf(count, sizeof count, "%u", count_);
    TLIBCExecl(kBadgeTool, 187, "-c", "TAVO.THB.PkgManApp.Instance", "-u", "@administrators", count,
               (const char *)nullptr);

    if (!scheduled_ || count_ == 0) return true;
    if (email) {
        Util::SzHash hash(512);
        if (hash && TLIBCSzHashSetValue(hash.addr(), "%PKG_SET%", names_.c_str()) >= 0)
            TAVOMailSendMessageWithoutBlock("PKGUpgrade", hash.get(), 0, 0);
    }
    if (desktop) {
        std::vector<std::string> args{"@administrators", "tree:leaf_packagemanage"};
        if (count_ == 1) {
            args.push_back("pkgmgr:upgrade_one_package");
            args.push_back(names_);
        } else {
            args.push_back("pkgmgr:upgrade_packages");
            args.push_back(count);
        }
        args.push_back("<a href=javascript:TAVO.THB.AppLaunch('TAVO.THB.PkgManApp.Instance')>");
        args.push_back("pkgmgr:pkgmgr_upgrade_noti_link");
        args.push_back("</a>");
        runNotify(args);
    }
    return true;
}

// After a successful install the list of upgrades is brought up to date in
// a detached child, so that the caller does not wait for the server.
void checkUpgradeAfterInstall(const std::string &user, const std::string &lang) {
    pid_t pid = TLIBCProcForkChildNoWait();
    // The parent returns here, and so does a failed fork, in which case the list is simply not
    // refreshed.
    if (pid != 0) return;
    // With scheduled false the child installs nothing and sends no mail or desktop message; only
    // the badge changes. An install therefore cannot set off further installs through this hook.
    PMSCheckUpgrade(false, user.empty() ? nullptr : user.c_str(), lang.c_str(), nullptr);
    // Leaves without running the exit handlers or flushing the stdio buffers copied from the
    // parent, which would otherwise happen twice.
    _exit(0);
}

int storeDefaultNotify() { return PMSSavaDefNotify(); }

// The constructor runs during static initialisation, so the hooks are in place without an explicit
// call. The two setters must not depend on objects of other source files that are set up in the
// same phase, since that order is not defined.
struct RegisterHooks {
    RegisterHooks() {
        SetInstallEndHook(checkUpgradeAfterInstall);
        SetDefaultNotifyHook(storeDefaultNotify);
    }
} g_registerHooks;

}  // namespace

bool PMSCheckUpgrade(bool scheduled, const char *user, const char *lang,
                     std::vector<PackageInfo> *upgradable) try {
    UpgradeCheck check(scheduled, user, checkLanguage(lang), upgradable);
    return check.run();
} catch (...) {
    return PKG_ESCAPED(false);
}

}  // namespace TAVOPackageTool
