// install(file, options): the same work as the positional form, the progress
// callback told of each step in order, the failing step named, and the checks
// that a caller runs before an install.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "lifecycle/lifecycle_fixtures.h"
#include "support/support.h"
#include "tavopkg/package_manager.h"

using namespace TAVOPackageTool;
using namespace lctest;
using tavotest::Tpk;

namespace {

// A JSON array in the order given. The tests compare it whole with a parameter of the manager, so
// an extra name or another order fails as well as a missing one.
Json::Value Names(std::vector<std::string> names) {
    Json::Value out(Json::arrayValue);
    for (const auto &n : names) out.append(n);
    return out;
}

// Keeps only the step names, repeats included, so that a run can be compared with a plain list.
std::vector<std::string> Steps(const std::vector<InstallProgress> &seen) {
    std::vector<std::string> out;
    for (const auto &p : seen) out.push_back(p.step);
    return out;
}

// A progress callback that throws does not cut the install short (it would leave half a
// package): the exception stays out of the operation, which ends whole.
TEST(InstallOptionsTest, AThrowingProgressCallbackDoesNotCutTheInstall) {
    tavotest::BuildTpk("/tmp/in/demo.tpk", recordingTpk("demo", "1.0-0001"));
    InstallOptions opt;
    opt.volume = "/volume1";
    int calls = 0;
    // Counts before it throws, so calls holds the number of reports made, not of those that
    // returned.
    opt.progress = [&](const InstallProgress &) {
        ++calls;
        throw std::runtime_error("the caller's display broke");
    };
    PackageManager mgr;
    EXPECT_TRUE(mgr.install("/tmp/in/demo.tpk", opt)) << mgr.getResult();
    // Had the install stopped reporting after the first exception, calls would be 1; more than 5
    // shows that later steps are still reported.
    EXPECT_GT(calls, 5);
    EXPECT_TRUE(tavotest::Exists("/var/packages/demo/INFO"));
    EXPECT_TRUE(tavotest::Exists("/volume1/@appstore/demo"));
}

TEST(InstallOptionsTest, FreshInstallAndUpgradeReportTheirStepsInOrder) {
    tavotest::BuildTpk("/tmp/in/demo.tpk", recordingTpk("demo", "1.0-0001"));
    std::vector<InstallProgress> seen;
    InstallOptions opt;
    opt.volume = "/volume1";
    opt.start = true;
    opt.user = "admin";
    // The callback holds seen by reference and opt serves both installs, so the upgrade's reports
    // land in the same vector; it is cleared between the two.
    opt.progress = [&](const InstallProgress &p) { seen.push_back(p); };
    PackageManager mgr;
    ASSERT_TRUE(mgr.install("/tmp/in/demo.tpk", opt)) << mgr.getResult();
    // The whole list is compared here, so a step that is added, renamed or reported twice in a
    // fresh install has to be changed in this test too.
    EXPECT_EQ(Steps(seen),
              (std::vector<std::string>{"check", "lock", "volume", "extract", "payload", "preinst",
                                        "resources", "move", "register", "postinst", "services",
                                        "start", "done"}));
    EXPECT_EQ(mgr.getLastStep(), "done");
    // Starts at 1 because each report is compared with the one before it. Equal fractions pass,
    // only a step backwards fails. The name is checked from the second report on.
    for (size_t i = 1; i < seen.size(); ++i) {
        EXPECT_GE(seen[i].fraction, seen[i - 1].fraction) << seen[i].step;
        EXPECT_EQ(seen[i].name, "demo") << seen[i].step;
    }
    EXPECT_DOUBLE_EQ(seen.back().fraction, 1.0);
    EXPECT_TRUE(tavotest::Exists("/tmp/running-demo")) << "start was asked for";

    tavotest::BuildTpk("/tmp/in/demo2.tpk", recordingTpk("demo", "2.0-0001"));
    seen.clear();
    PackageManager up;
    ASSERT_TRUE(up.install("/tmp/in/demo2.tpk", opt)) << up.getResult();
    const std::vector<std::string> steps = Steps(seen);
    // Unlike the fresh install, only the relative order of these ten steps is asked for; others
    // may come between them.
    const std::vector<std::string> want = {"stop",       "preupgrade", "preuninst", "remove",
                                           "postuninst", "preinst",    "postinst",  "postupgrade",
                                           "start",      "done"};
    // Index of the next wanted step, which moves on only when that step is met. If "remove" were
    // reported before "preuninst", it would be passed over, at would reach 3 and wait there for a
    // "remove" that does not come, and 3 is not 10.
    size_t at = 0;
    for (const auto &s : steps)
        if (at < want.size() && s == want[at]) ++at;
    EXPECT_EQ(at, want.size()) << "upgrade steps out of order";
    for (size_t i = 1; i < seen.size(); ++i)
        EXPECT_GE(seen[i].fraction, seen[i - 1].fraction) << seen[i].step;
}

TEST(InstallOptionsTest, AFailedScriptIsTheLastStep) {
    Tpk t = recordingTpk("demo", "1.0-0001");
    t.scripts["postinst"] = "echo 'cannot reach the database' >&2\nexit 1\n";
    tavotest::BuildTpk("/tmp/in/demo.tpk", t);
    InstallOptions opt;
    opt.volume = "/volume1";
    PackageManager mgr;
    EXPECT_FALSE(mgr.install("/tmp/in/demo.tpk", opt));
    // A failed install leaves its last step at the script that failed and does not go on to
    // "done", so a caller can name the culprit from it.
    EXPECT_EQ(mgr.getLastStep(), "postinst");
    EXPECT_EQ(mgr.getResult(), PKG_ERR_FAILED);

    // The positional form records its steps just the same.
    t.scripts["postinst"] = "exit 0\n";
    // postinst is made to succeed again so that preinst alone can be the cause. The package gets
    // another name because a failed postinst leaves "demo" registered, and installing that name
    // again would be an upgrade.
    t.scripts["preinst"] = "exit 4\n";
    t.name = "other";
    tavotest::BuildTpk("/tmp/in/other.tpk", t);
    PackageManager second;
    EXPECT_FALSE(
        second.install("admin", "/tmp/in/other.tpk", "/volume1", false, nullptr, nullptr, true));
    EXPECT_EQ(second.getLastStep(), "preinst");
}

TEST(InstallOptionsTest, WizardAnswersAndLanguageReachTheScripts) {
    Tpk t = recordingTpk("demo", "1.0-0001");
    // Written without a line end, so the file can be compared exactly: the answer, a bar, the
    // language.
    t.scripts["preinst"] = "printf '%s|%s' \"$ANSWER\" \"$TAVOPKG_LMX_LANGUAGE\" > /tmp/seen\n";
    // The key declared here, the key in opt.wizard and the shell variable the script reads must be
    // the same word.
    t.wizard["install_uifile"] = "[{\"items\": [{\"subitems\": [{\"key\": \"ANSWER\"}]}]}]";
    tavotest::BuildTpk("/tmp/in/demo.tpk", t);
    InstallOptions opt;
    opt.volume = "/volume1";
    opt.lang = "ger";
    opt.wizard["ANSWER"] = "forty-two";
    PackageManager mgr;
    ASSERT_TRUE(mgr.install("/tmp/in/demo.tpk", opt)) << mgr.getResult();
    EXPECT_EQ(tavotest::ReadFile("/tmp/seen"), "forty-two|ger");
}

// Takes one dependency through its three states: not installed, installed but stopped, running.
// Each check uses a manager of its own, so that no result or parameter of an earlier one is read
// by mistake.
TEST(CheckBeforeInstallTest, DependenciesMustBeInstalledAndRunning) {
    PackageManager mgr;
    ASSERT_TRUE(mgr.init());
    PackageInfo web;
    web.package = "web";
    web.version = "1.0";
    web.arch = {"noarch"};
    PackageBasicInfo dep;
    dep.name = "base";
    web.install_dep_packages.push_back(dep);
    // web is filled in by hand and not loaded from a package file, so its mask is copied from this
    // machine's data, which mgr holds after init().
    web.archMask = mgr.getPackageInfoData().archMask;

    PackageManager missing;
    EXPECT_FALSE(missing.checkBeforeInstall(web, nullptr));
    EXPECT_EQ(missing.getResult(), PKG_ERR_FAILED);
    EXPECT_EQ(missing.getJsonParam("missing"), Names({"base"}));
    EXPECT_EQ(missing.getMapParam("message_key"), "pkgmgr:depend_packages");

    tavotest::BuildTpk("/tmp/in/base.tpk", recordingTpk("base", "1.0-0001"));
    PackageManager inst;
    // Installed with start false: base is now registered but its marker file does not exist, so
    // its control script answers status with 3.
    ASSERT_TRUE(
        inst.install("admin", "/tmp/in/base.tpk", "/volume1", false, nullptr, nullptr, true));
    PackageManager stopped;
    EXPECT_FALSE(stopped.checkBeforeInstall(web, nullptr));
    EXPECT_EQ(stopped.getJsonParam("stopped"), Names({"base"}));
    EXPECT_EQ(stopped.getMapParam("message_key"), "pkgmgr:depend_unstart");

    PackageManager start;
    // The start creates /tmp/running-base, after which the script answers status with 0 and the
    // dependency is met.
    ASSERT_TRUE(start.serviceControl(PKG_START, "base", true, nullptr, nullptr, nullptr, true));
    PackageManager fine;
    EXPECT_TRUE(fine.checkBeforeInstall(web, nullptr)) << fine.getResult();
    EXPECT_EQ(fine.getResult(), PKG_ERR_NONE);
}

}  // namespace
