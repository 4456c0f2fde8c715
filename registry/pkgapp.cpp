// Application privileges: a started package's desktop applications are granted
// to the administrators, as the desktop's own configuration asks.

#include <json/json.h>
#include <strings.h>
#include <tavoplatform/misc.h>
#include <tavoplatform/user.h>

#include <cstdio>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tavopkg/app_privilege.h"
#include "tavopkg/dependency_decl.h"
#include "util/barrier.h"
#include "util/log.h"
#include "util/raii.h"

namespace TAVOPackageTool {

static const char kLogSource[] = "pkgapp";
static const char kAdminGroup[] = "administrators";

// Built-in accounts that must never be handed an application one by one.
static bool isReservedAccount(const char *name) {
    return strcasecmp(name, "admin") == 0 || strcasecmp(name, "TavonetCMS") == 0;
}

// One application to be granted, as settled by decide(); scope matters only when the grant goes to
// groups.
struct Grant {
    std::string app;
    std::string scope;  // "all" or "local"
};

// Finds the first group whose entry for app names a grant scope, and decides there.
// Answers false when no group decides.
static bool decide(const Json::Value &configs, const std::vector<std::string> &groups,
                   const std::string &app, std::vector<Grant> &grants,
                   std::set<std::string> &groupGrants) {
    // The order of groups matters: the first one with a valid scope settles the application, and
    // later groups are not consulted. Groups with a missing or malformed entry are passed over.
    for (const std::string &g : groups) {
        const Json::Value &group = configs[g];
        if (!group.isObject() || !group.isMember(app)) {
            continue;
        }
        const Json::Value &entry = group[app];
        if (!entry.isObject()) {
            continue;
        }
        const Json::Value &scope = entry["grantPrivilege"];
        if (!scope.isString() || (scope.asString() != "all" && scope.asString() != "local")) {
            continue;
        }
        // A missing key counts as configurable; a key that is present must be the boolean true, so
        // the string "true" does not count.
        const bool configurable =
            !entry.isMember("configablePrivilege") ||
            (entry["configablePrivilege"].isBool() && entry["configablePrivilege"].asBool());
        // A group that is not configurable still decides: nothing is added to grants, yet the
        // function answers true and no later group can grant the application.
        if (configurable) {
            grants.push_back({app, scope.asString()});
        }
        const Json::Value &advance = entry["advanceGrantPrivilege"];
        // Picks the way of granting, not whether to grant: the caller looks this set up only for
        // applications that are in grants.
        if (advance.isBool() && advance.asBool()) {
            groupGrants.insert(app);
        }
        return true;
    }
    return false;
}

// Grants to groups as a whole, so the members are not listed here. The scope "local" stops after
// the local administrators' group; "all" goes on to the directory service and the joined domain.
static void grantGroups(const Grant &grant) {
    TLIBAppPrivGroupAddOne(kAdminGroup, grant.app.c_str());
    if (grant.scope != "all") {
        return;
    }
    if (TAVOLDAPIsBinded(0) == 1) {
        char suffix[1024] = {0};
        if (TAVOLDAPLoginSuffixGet(suffix, sizeof(suffix)) < 0) {
            return;
        }
        // Directory groups are named "group@suffix": with the suffix "example" this gives
        // "administrators@example".
        char group[1024] = {0};
        // A cut name would grant the privilege to some other group.
        if (snprintf(group, sizeof(group), "%s%c%s", kAdminGroup, '@', suffix) <
            static_cast<int>(sizeof(group)))
            TLIBAppPrivGroupAddOne(group, grant.app.c_str());
    }
    if (TAVOWinsIsJoined() == 1) {
        Util::SzList groups(512);
        // The call below fills two lists; only the first is used for grants.
        Util::SzList other(512);
        if (!groups || !other) {
            return;
        }
        if (TAVOGroupDomainAdminListGet(groups.addr(), other.addr()) < 0) {
            return;
        }
        for (int i = 0; i < groups.get()->nItem; ++i) {
            const char *name = TLIBCSzListGet(groups.get(), i);
            if (name != nullptr) {
                TLIBAppPrivGroupAddOne(name, grant.app.c_str());
            }
        }
    }
}

// Grants to each current member of the administrators' group by name. The scope plays no part
// here, and somebody who joins the group later is not covered until this runs again.
static void grantMembers(const Grant &grant) {
    Util::SzList members(512);
    if (!members) {
        PKG_SET_ERR(0x0200);
        return;
    }
    if (TAVOGroupListMember(kAdminGroup, members.addr()) == -1) {
        PKG_LOG("%s:%d TAVOGroupListMember(%s) failed, tavoerr=0x%04X\n", kAdminGroup,
                TLIBCErrGet());
        return;
    }
    for (int i = 0; i < members.get()->nItem; ++i) {
        const char *name = TLIBCSzListGet(members.get(), i);
        // Reserved accounts are skipped here as well as in the caller, because they can be
        // ordinary members of the group list.
        if (name != nullptr && !isReservedAccount(name)) {
            TLIBAppPrivUserAddOne(name, grant.app.c_str());
        }
    }
}

void PMSSetAppPrivilege(const char *user, const std::string &appIds, const char *lang) try {
    if (appIds.empty() || lang == nullptr) {
        return;
    }
    TAVO::THB::JSConfigParser parser(lang);
    parser.Parse();  // a missing configuration just grants nothing
    const Json::Value configs = parser.GetJSConfigs();
    std::vector<std::string> groups;
    if (configs.isObject()) {
        groups = configs.getMemberNames();
    }

    std::vector<Grant> grants;
    std::set<std::string> groupGrants;
    for (const std::string &app : PMSExplodeString(appIds, " ")) {
        decide(configs, groups, app, grants, groupGrants);
    }
    if (grants.empty()) {
        return;
    }

    if (user != nullptr && !isReservedAccount(user) && TLIBGroupIsAdminGroupMem(user, 0) == 1) {
        for (const Grant &g : grants) {
            TLIBAppPrivUserAddOne(user, g.app.c_str());
        }
    }
    for (const Grant &g : grants) {
        if (groupGrants.count(g.app) != 0) {
            grantGroups(g);
        } else {
            grantMembers(g);
        }
    }
} catch (...) {
    PKG_ESCAPED_VOID();
}

}  // namespace TAVOPackageTool
