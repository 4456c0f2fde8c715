/*
 * Checks how the machine's architecture is taken from the `unique` key of
 * /etc.defaults/tavoinfo.conf and how a package's architecture and model lists are judged against
 * it. The PMS calls take no machine argument, so that file is the state they share: SetUnique has
 * to write it before the calls of each case. Packages are built in memory by Pkg and need no
 * files.
 */
#include <gtest/gtest.h>

#include "support/support.h"
#include "tavopkg/info_file.h"

using namespace TAVOPackageTool;

namespace {

// A null `unique` still writes the file, holding another key, so it covers a missing key and not a
// missing file.
void SetUnique(const char *unique) {
    if (unique)
        tavotest::WriteKeyValueFile("/etc.defaults/tavoinfo.conf",
                                    tavotest::KeyValues{{"unique", unique}});
    else
        tavotest::WriteFile("/etc.defaults/tavoinfo.conf", "product=\"x\"\n");
}

// The mask and the names are set independently, so that a case can let them disagree.
PackageInfo Pkg(uint32_t mask, std::vector<std::string> arch, std::vector<std::string> model) {
    PackageInfo p;
    p.archMask = mask;
    p.arch = std::move(arch);
    p.model = std::move(model);
    return p;
}

}  // namespace

TEST(SystemArch, FromUnique) {
    const struct {
        const char *unique;  // nullptr: no key
        const char *arch;
        uint32_t bit;
    } cases[] = {
        {"tavo_x64_sim1", "x64", 0x100},
        {"tavo_bromolow_m", "bromolow", 0x200},
        {"tavo_noarch_m", "noarch", 0x3fffff},
        {"tavo_weird_m", "weird", 1},
        {"tavo__m", "", 0},
        {"tavo_x64", "", 0},
        {"tavo_", "", 0},
        {"tavo", "", 0},
        {"", "", 0},
        {nullptr, "", 0},
        {"a_b_c_d", "b", 1},
    };
    // The architecture is the text between the first and second underscore: "a_b_c_d" gives "b",
    // while "tavo_x64" has no second underscore and gives "". A name outside the table, such as
    // "weird", gets bit 1.
    for (const auto &c : cases) {
        SetUnique(c.unique);
        EXPECT_EQ(c.arch, PMSGetSystemArchString()) << (c.unique ? c.unique : "none");
        EXPECT_EQ(c.bit, PMSGetSystemArch()) << (c.unique ? c.unique : "none");
    }
}

TEST(SystemArch, PackageMatches) {
    const struct {
        const char *unique;
        PackageInfo pkg;
        bool arch, model;
    } cases[] = {
        {"tavo_x64_sim1", Pkg(0x100, {"x86"}, {}), true, true},
        {"tavo_x64_sim1", Pkg(0x300, {"x86", "bromolow"}, {"tavo_x64_sim1"}), true, true},
        {"tavo_x64_sim1", Pkg(0x200, {"bromolow"}, {}), false, true},
        {"tavo_x64_sim1", Pkg(0, {"unknownarch"}, {}), false, true},
        {"tavo_x64_sim1", Pkg(0x3fffff, {}, {"tavo_x64_sim2", "sim1"}), true, false},
        // a machine the table does not know: noarch or its exact name
        {"tavo_weird_m", Pkg(0x3fffff, {}, {}), true, true},
        {"tavo_weird_m", Pkg(0, {"weird"}, {}), true, true},
        {"tavo_weird_m", Pkg(0, {"Weird"}, {}), false, true},
        {"tavo_weird_m", Pkg(0x100, {"x64"}, {}), false, true},
        // no architecture string: nothing matches
        {"tavo", Pkg(0x3fffff, {}, {}), false, true},
        {"tavo", Pkg(0, {""}, {"tavo"}), false, true},
    };
    // For a known machine the mask decides: 0x300 shares bit 0x100 with x64 and matches although
    // the names do not list x64. An empty model list accepts this machine, but a filled one needs
    // the whole unique, so "sim1" alone fails.
    for (const auto &c : cases) {
        SetUnique(c.unique);
        EXPECT_EQ(c.arch, PMSCheckPackageArchMatched(c.pkg)) << c.unique;
        EXPECT_EQ(c.model, PMSCheckPackageModelMatched(c.pkg)) << c.unique;
        EXPECT_EQ(c.arch && c.model, PMSCheckPackageArchModelMatched(c.pkg)) << c.unique;
    }
}

// Without the key even an empty model list fails, unlike for "tavo" above.
TEST(SystemArch, NoUniqueMatchesNothing) {
    SetUnique(nullptr);
    EXPECT_FALSE(PMSCheckPackageArchMatched(Pkg(0x3fffff, {}, {})));
    EXPECT_FALSE(PMSCheckPackageModelMatched(Pkg(0x3fffff, {}, {})));
    EXPECT_TRUE(tavotest::SyslogContains("system unique not found"));
    EXPECT_TRUE(tavotest::SyslogContains("Failed to get system arch"));
}
