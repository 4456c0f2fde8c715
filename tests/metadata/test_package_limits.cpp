/*
 * Checks package versions against a limits file that the tests write themselves, covering each
 * form a limit can take, null arguments and a file that cannot be read. A case compares the return
 * code and, through the overload with an output string, the version reported as required. The
 * limits path is shared and rewritten by each test, so a test must set up its own content before
 * the first call.
 */
#include <gtest/gtest.h>

#include "support/support.h"
#include "tavopkg/package_limits.h"

using namespace TAVOPackageTool;

namespace {

const char kLimits[] = "/etc.defaults/tavopackageslimit.conf";
// Put into the output string before a call, so that a result still equal to it proves the function
// did not write there.
const char kUntouched[] = "<untouched>";

}  // namespace

TEST(PackageLimits, Forms) {
    tavotest::WriteFile(kLimits,
                        "sys=system\n"
                        "non=non\n"
                        "none=none\n"
                        "sysx=\"systemx\"\n"
                        "range=[\"1.0\",\"2.0\"]\n"
                        "list=[[\"1.0\"],[\"2.0\",\"3.0\"]]\n"
                        "bad=[[\"1.0\"],5]\n"
                        "min=7.0-0100\n"
                        "num=5\n"
                        "empty=[]\n"
                        "lower=[\"1.0\"]\n"
                        "odd=[[\"1.0\",\"2.0\",\"3.0\"],[\"4.0\"]]\n"
                        "weird=[[{\"a\":1}],[[\"x\"]]]\n"
                        "eq=1.0.0\n");
    // Code 0 lets the version pass, -2 refuses it for its number, -3 and -4 answer the words
    // "system" and "non", and -1 is a failure. For a range list, 1.1 lies above the 1.0 entry and
    // below the 2.0 to 3.0 block, so it passes and is itself reported as required; 2.5 falls
    // inside the block and needs 3.0.
    const struct {
        const char *pkg, *version;
        int code;
        const char *required;
    } cases[] = {
        {"nokey", "1.0", 0, kUntouched},
        {"sys", "1.0", -3, kUntouched},
        {"non", "1.0", -4, kUntouched},
        // only the whole words are special
        {"none", "0.1", 0, "none"},
        {"sysx", "0.1", 0, "systemx"},
        // Range: strictly between the bounds
        {"range", "1.0", 0, kUntouched},
        {"range", "1.5", -2, "2.0"},
        {"range", "1.9.9", -2, "2.0"},
        {"range", "2.0", 0, kUntouched},
        {"range", "2.0.0", 0, kUntouched},
        {"range", "0.5", 0, kUntouched},
        {"range", "2.1", 0, kUntouched},
        // Range list: one-element entries include their bound; the highest bound is required
        {"list", "0.5", -2, "3.0"},
        {"list", "1.0", -2, "3.0"},
        {"list", "1.1", 0, "1.1"},
        {"list", "2.5", -2, "3.0"},
        {"list", "3.0", 0, "3.0"},
        {"list", "9", 0, "9"},
        // a bad entry before any block is a failure; after one, the block stands
        {"bad", "2.0", -1, "1.0"},
        {"bad", "0.9", -2, "1.0"},
        // Minimum
        {"min", "7.0-0100", 0, "7.0-0100"},
        {"min", "7.0-0101", 0, "7.0-0100"},
        {"min", "7.0-0099", -2, "7.0-0100"},
        {"min", "7.0.100", 0, "7.0-0100"},
        {"min", "7", -2, "7.0-0100"},
        {"min", "8", 0, "7.0-0100"},
        {"num", "5.0", 0, "5"},
        {"num", "4.9", -2, "5"},
        {"empty", "0", 0, "[]"},
        {"eq", "1.0", 0, "1.0.0"},
        {"eq", "1.0_0.1", 0, "1.0.0"},
        {"eq", "0.9.9", -2, "1.0.0"},
        // shapes that are not defined must still answer
        {"lower", "1.5", 0, kUntouched},
        {"odd", "5.0", 0, "5.0"},
        {"odd", "3.5", -2, "4.0"},
        {"weird", "1.0", 0, "1.0"},
    };
    for (const auto &c : cases) {
        // Reset for each case, otherwise a value from the previous row could pass for an answer.
        std::string required = kUntouched;
        EXPECT_EQ(c.code, PMSThirdPartyCheckLimit(c.pkg, c.version, required))
            << c.pkg << " " << c.version;
        EXPECT_EQ(c.required, required) << c.pkg << " " << c.version;
        // The overload without the output string must reach the same verdict.
        EXPECT_EQ(c.code, PMSThirdPartyCheckLimit(c.pkg, c.version)) << c.pkg << " " << c.version;
    }
}

TEST(PackageLimits, EveryCallReadsTheFileAgain) {
    tavotest::WriteFile(kLimits, "p=2.0\n");
    EXPECT_EQ(-2, PMSThirdPartyCheckLimit("p", "1.0"));
    // The same package and version now pass, which a cached limit of 2.0 would prevent.
    tavotest::WriteFile(kLimits, "p=1.0\n");
    EXPECT_EQ(0, PMSThirdPartyCheckLimit("p", "1.0"));
    // A missing file means there are no limits, not a failure.
    tavotest::RemoveAll(kLimits);
    EXPECT_EQ(0, PMSThirdPartyCheckLimit("p", "1.0"));
}

TEST(PackageLimits, BadArguments) {
    // With valid arguments this limit would give -3, so the -1 below shows that the arguments are
    // checked first.
    tavotest::WriteFile(kLimits, "p=system\n");
    std::string required = kUntouched;
    EXPECT_EQ(-1, PMSThirdPartyCheckLimit(nullptr, "1.0", required));
    EXPECT_EQ(-1, PMSThirdPartyCheckLimit("p", nullptr, required));
    EXPECT_EQ(kUntouched, required);
    EXPECT_TRUE(tavotest::SyslogContains("pkg_third_party_check_limit:"));
    EXPECT_TRUE(tavotest::SyslogContains("Invaild Argument (__null != szPackageName)=[0]"));
    EXPECT_TRUE(tavotest::SyslogContains("Invaild Argument (NULL != szVersion)=[0]"));
}

TEST(PackageLimits, UnreadableFileIsAFailure) {
    tavotest::RemoveAll(kLimits);
    // A directory at this path exists but cannot be read as a file. That must give -1, unlike a
    // missing file, which gives 0.
    tavotest::MakeDirs(kLimits);
    EXPECT_EQ(-1, PMSThirdPartyCheckLimit("p", "1.0"));
    EXPECT_TRUE(tavotest::SyslogContains("TLIBCFileGetKeyValue() failed, tavoerr=0x"));
}
