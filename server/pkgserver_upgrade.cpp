// Whether a package server offers a newer allowed version of one installed package.

#include <tavoplatform/keyfile.h>

#include <cstring>
#include <string>

#include "server/server_internal.h"
#include "tavopkg/package_limits.h"
#include "tavopkg/package_manager.h"
#include "tavopkg/package_server.h"
#include "util/barrier.h"

static const char kLogSource[] = "pkgserver";

namespace TAVOPackageServer {

using namespace TAVOPackageTool;

namespace {

// An offered entry of name that is newer than the installed one; -1 when blocked by the limits.
int offersUpgrade(const Json::Value &list, const std::string &name,
                  const PackageBasicInfoMap &installed) {
    for (const Json::Value &e : Internal::Entries(list)) {
        if (!Internal::Member(e, "package") || Internal::MemberText(e, "package") != name) continue;
        const std::string version = Internal::MemberText(e, "version");
        if (Internal::Member(e, "version") &&
            PMSThirdPartyCheckLimit(name.c_str(), version.c_str()) != 0)
            return -1;
        auto it = installed.find(name);
        if (it == installed.end()) continue;
        PackageBasicInfo offered;
        offered.name = name;
        offered.version = version;
        PackageBasicInfo have = it->second;
        have.name = name;
        if (have.compare(offered, PKG_VERSION_LT)) return 1;
    }
    return 0;
}

}  // namespace

bool PMSCheckUpgrade(bool force, const char *name, const char *lang) try {
    std::string language = (lang && *lang) ? lang : "enu";
    char mailLang[128] = {0};
    if (TLIBCFileGetKeyValue("/etc/tavoinfo.conf", "maillang", mailLang, sizeof mailLang) > 0 &&
        mailLang[0])
        language = mailLang;
    if (!name || !*name) return false;

    Json::Value catalogue;
    if (!PMSQueryTavoPkgServer(force, language.c_str(), catalogue)) return false;
    const PackageBasicInfoMap installed = PackageManager::enumPackageMap();
    int r = offersUpgrade(catalogue, name, installed);
    if (r != 0) return r > 0;

    Json::Value feeds;
    if (!PMSQueryOtherPkgServer(force, language.c_str(), feeds)) return false;
    return offersUpgrade(feeds, name, installed) > 0;
} catch (...) {
    return PKG_ESCAPED(false);
}

}  // namespace TAVOPackageServer
