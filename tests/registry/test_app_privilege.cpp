// Application privileges granted at a package's start, read back from the
// stand-in's privilege record.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/support.h"
#include "tavopkg/app_privilege.h"

using namespace TAVOPackageTool;

namespace {

// The administrators group gets exactly these members.
void setAdmins(const std::string &members) {
    // WriteFile replaces the whole file, so every other line is collected too and written back as
    // it was.
    std::string out;
    for (const auto &line : tavotest::ReadLines("/etc/group")) {
        // The colon belongs to the match, so a group whose name only begins with administrators is
        // left alone.
        if (line.rfind("administrators:", 0) == 0) {
            // Keeps everything up to the last colon and replaces the members:
            // "administrators:x:101:admin" becomes "administrators:x:101:" plus the new list.
            out += line.substr(0, line.rfind(':') + 1) + members + "\n";
        } else {
            out += line + "\n";
        }
    }
    tavotest::WriteFile("/etc/group", out);
}

// One desktop configuration group, as a started package's link provides it.
void config(const std::string &group, const std::string &json) {
    tavotest::WriteFile("/usr/tavo/tavoman/webman/3rdparty/" + group + "/config", json);
}

std::vector<std::string> grants() { return tavotest::PlatformLog("app-privileges.log"); }

// Every test starts with the same four administrators, then writes configuration groups, makes the
// grants and compares the record line by line, order included. Admin and TAVONETcms are spelled in
// mixed case on purpose: they are the built-in accounts, which must be passed over whatever their
// case.
class AppPrivilegeTest : public testing::Test {
  protected:
    void SetUp() override { setAdmins("alice,Admin,bob,TAVONETcms"); }
};

TEST_F(AppPrivilegeTest, MemberGrantReachesEveryAdministratorButTheBuiltInAccounts) {
    config("a_pkg", R"({"app.one": {"grantPrivilege": "local"}})");
    // Without advanceGrantPrivilege the grant goes to single users and not to the group. The
    // caller is granted first and again as a member, hence two lines for alice.
    PMSSetAppPrivilege("alice", "app.one", "enu");
    // The caller first, then each member.
    EXPECT_EQ(grants(), (std::vector<std::string>{"user alice app.one", "user alice app.one",
                                                  "user bob app.one"}));
}

TEST_F(AppPrivilegeTest, CallerGrantOnlyForOrdinaryAdministrators) {
    config("a_pkg", R"({"app.one": {"grantPrivilege": "all"}})");
    // The first two are built-in accounts in yet another spelling, and carol is no administrator.
    // None of them gets the caller's line, but the members are granted all the same.
    for (const char *user : {"ADMIN", "tavonetCMS", "carol"}) {
        SCOPED_TRACE(user);
        // The record only grows, so it is removed to let each round be compared on its own.
        tavotest::RemoveAll(tavotest::PlatformPath("app-privileges.log"));
        PMSSetAppPrivilege(user, "app.one", "enu");
        EXPECT_EQ(grants(), (std::vector<std::string>{"user alice app.one", "user bob app.one"}));
    }
}

TEST_F(AppPrivilegeTest, GroupGrantScopes) {
    tavotest::SetKnob("ldap-suffix", "corp.example\n");
    // These two knobs supply the directory and domain groups that "all" reaches and "local" does
    // not.
    tavotest::SetKnob("domain-admin-groups", "dadmins\nops\n");
    config("a_pkg", R"({"app.all": {"grantPrivilege": "all", "advanceGrantPrivilege": true},
                        "app.local": {"grantPrivilege": "local", "advanceGrantPrivilege": true}})");
    // A null caller simply has no line of their own. The grants follow the order of this list, not
    // that of the configuration, so app.local comes first.
    PMSSetAppPrivilege(nullptr, "app.local app.all", "enu");
    EXPECT_EQ(grants(), (std::vector<std::string>{"group administrators app.local",
                                                  "group administrators app.all",
                                                  "group administrators@corp.example app.all",
                                                  "group dadmins app.all", "group ops app.all"}));
}

TEST_F(AppPrivilegeTest, FirstGroupThatNamesAScopeDecides) {
    // "never" and "sometimes" are not scopes, so the search goes on to the next group, which
    // settles app.late. app.off is settled here by "all" and then blocked by configablePrivilege,
    // so the grant in b_second is not used. A configablePrivilege that is not a boolean, as for
    // app.odd, blocks too.
    config("a_first", R"({"app.late": {"grantPrivilege": "never"},
                          "app.none": {"grantPrivilege": "sometimes"},
                          "app.off": {"grantPrivilege": "all", "configablePrivilege": false,
                                      "advanceGrantPrivilege": true},
                          "app.odd": {"grantPrivilege": "all", "configablePrivilege": "yes"}})");
    config("b_second", R"({"app.late": {"grantPrivilege": "local", "advanceGrantPrivilege": true},
                           "app.off": {"grantPrivilege": "local"}})");
    // The double space yields no identifier of its own, and app.unknown, which no group mentions,
    // is passed over.
    PMSSetAppPrivilege(nullptr, "app.none  app.off app.odd app.late app.unknown", "enu");
    // Only app.late is decided with a grant, in the later group.
    EXPECT_EQ(grants(), (std::vector<std::string>{"group administrators app.late"}));
}

TEST_F(AppPrivilegeTest, NothingWithoutIdentifiersOrLanguage) {
    config("a_pkg", R"({"app.one": {"grantPrivilege": "all"}})");
    PMSSetAppPrivilege("alice", "", "enu");
    PMSSetAppPrivilege("alice", "app.one", nullptr);
    EXPECT_TRUE(grants().empty());
}

TEST_F(AppPrivilegeTest, UnreadableConfigurationGrantsNothing) {
    config("a_pkg", "{ not json");
    // This one is valid JSON, but an array has no members to look up, so it grants as little as
    // the broken file.
    config("b_pkg", R"(["app.one"])");
    PMSSetAppPrivilege("alice", "app.one", "enu");
    EXPECT_TRUE(grants().empty());
}

}  // namespace
