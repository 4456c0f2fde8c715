// A package whose status script hangs costs nothing to operations on packages it has nothing to
// do with: they never ask its status (only the statuses they need: the package's own, those of
// its dependencies and of what depends on it).

#include <gtest/gtest.h>

#include <string>

#include "reliability_fixtures.h"
#include "support/support.h"
#include "tavopkg/package_manager.h"

using namespace TAVOPackageTool;

namespace {

const char kAsked[] = "/tmp/hung-status-asked";

std::string Build(const std::string &name, const std::string &version) {
    const std::string path = "/tmp/hung/" + name + "-" + version + ".tpk";
    tavotest::WriteFile(path, reltest::TarArchive(reltest::PackageMembers(
                                  name, version, {{"bin/" + name, version + "\n"}})));
    return path;
}

bool Install(const std::string &file, bool start) {
    PackageManager m;
    return m.install("admin", file, "/volume1", start, nullptr, "enu", true);
}

TEST(HungStatus, OperationsOnUnrelatedPackagesNeverAskIt) {
    // A status that is asked all the same costs a second, not the half minute of the default.
    tavotest::WriteFile("/usr/tavo/etc/packages/<time_limits>", "status_time_limit=\"1\"\n");
    ASSERT_TRUE(Install(Build("hung", "1.0"), true));
    ASSERT_TRUE(Install(Build("other", "1.0"), true));
    // From now on the status of "hung" hangs (and says that it was asked).
    tavotest::WriteFile(
        reltest::kHook,
        std::string("case \"$TAVOPKG_PKGNAME $1\" in \"hung status\") echo asked >> ") + kAsked +
            "; sleep 600 ;; esac\n");
    const struct {
        const char *label;
        std::function<bool()> run;
    } ops[] = {
        {"stop",
         [] {
             PackageManager m;
             return m.init() && m.serviceControl("other", false, nullptr);
         }},
        {"start",
         [] {
             PackageManager m;
             return m.init() && m.serviceControl("other", true, nullptr);
         }},
        {"restart",
         [] {
             PackageManager m;
             return m.init() && m.serviceControlRestart("other");
         }},
        {"upgrade", [] { return Install(Build("other", "2.0"), false); }},
        {"uninstall",
         [] {
             PackageManager m;
             return m.init() && m.uninstall("other", nullptr, "enu", PKG_UNINSTALL, false, "admin");
         }},
        {"fresh install", [] { return Install(Build("other", "3.0"), true); }},
    };
    for (const auto &op : ops) {
        SCOPED_TRACE(op.label);
        tavotest::RemoveAll(kAsked);
        EXPECT_TRUE(op.run());
        EXPECT_FALSE(tavotest::Exists(kAsked)) << "the unrelated package's status was asked";
    }
    tavotest::RemoveAll(reltest::kHook);
}

}  // namespace
