// The stand-in system programs at their system paths.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/support.h"

using tavotest::PlatformLog;
using tavotest::RunProgram;
using tavotest::SetKnob;

namespace {

// The first element is the program's name without its directory, followed by the arguments in
// order. The quote and the newline in the last argument come out escaped, so that record still
// takes one line of the log.
TEST(Programs, NotifyToolsWriteOneJsonArrayEach) {
    EXPECT_EQ(
        0, RunProgram({"/usr/tavo/bin/tavolmxnotify", "@administrators", "tree:leaf_packagemanage",
                       "pkgmgr:upgrade_one_package", "Foo \"Bar\"\n"})
               .status);
    EXPECT_EQ(0, RunProgram({"/usr/tavo/bin/tavoappnotify", "-c", "TAVO.THB.PkgManApp.Instance",
                             "-u", "@administrators", "2"})
                     .status);
    EXPECT_EQ((std::vector<std::string>{
                  "[\"tavolmxnotify\",\"@administrators\",\"tree:leaf_packagemanage\","
                  "\"pkgmgr:upgrade_one_package\",\"Foo \\\"Bar\\\"\\n\"]",
                  "[\"tavoappnotify\",\"-c\",\"TAVO.THB.PkgManApp.Instance\",\"-u\",\"@"
                  "administrators\",\"2\"]"}),
              PlatformLog("notifications.log"));
}

TEST(Programs, SwapAndAppArmorAreRecorded) {
    EXPECT_EQ(0, RunProgram({"/usr/tavo/bin/swapaction", "on"}).status);
    EXPECT_EQ(0, RunProgram({"/usr/tavo/etc/rc.sysv/apparmor.sh", "load", "foo", "bar"}).status);
    // The knob makes the next call exit 1, yet the call is still recorded, as the last entry below
    // shows.
    SetKnob("apparmor-fail");
    EXPECT_EQ(1, RunProgram({"/usr/tavo/etc/rc.sysv/apparmor.sh", "unload", "foo"}).status);
    EXPECT_EQ(
        (std::vector<std::string>{"swapaction on", "apparmor load foo bar", "apparmor unload foo"}),
        PlatformLog("actions.log"));
}

TEST(Programs, CodeSigningThroughPhp) {
    const std::vector<std::string> php = {"/usr/bin/php", "-dopen_basedir=/",
                                          "/usr/tavo/bin/codesign.php"};
    // Puts the php command line in front of the given arguments and answers only the exit status.
    // The copy keeps the shared prefix unchanged between calls.
    auto run = [&](std::vector<std::string> args) {
        std::vector<std::string> argv = php;
        argv.insert(argv.end(), args.begin(), args.end());
        return RunProgram(argv).status;
    };
    EXPECT_EQ(0, run({"--verify", "/tmp/a.tpk"}));
    // The number in the knob becomes the exit status of --verify. It is set between the two calls,
    // so the first gives 0 and the second 4.
    SetKnob("codesign/verify-status", "4\n");
    EXPECT_EQ(4, run({"--verify", "/tmp/b.tpk"}));

    tavotest::WriteFile("/tmp/keyrings", "[\"key1\"]");
    EXPECT_EQ(0, run({"--addserver", "/tmp/keyrings", "http://feed.example/a b"}));
    EXPECT_EQ(0, run({"--delserver", "http://feed.example/a b"}));
    // The contents of the file passed to --addserver are kept, and they are still there after
    // --delserver.
    EXPECT_EQ("[\"key1\"]", tavotest::ReadFile(tavotest::PlatformPath("codesign/keyrings-1.json")));
    // Entries leave out the php options and join arguments with plain spaces, so the space inside
    // the address looks like any separator.
    EXPECT_EQ(
        (std::vector<std::string>{"codesign --verify /tmp/a.tpk", "codesign --verify /tmp/b.tpk",
                                  "codesign --addserver /tmp/keyrings http://feed.example/a b",
                                  "codesign --delserver http://feed.example/a b"}),
        PlatformLog("actions.log"));

    // The stand-in php runs nothing but the signing tool.
    tavotest::WriteFile("/tmp/other.php", "touch /tmp/ran\n");
    // The script holds a shell command that would create /tmp/ran, so a missing file shows that it
    // was not run.
    EXPECT_NE(0, RunProgram({"/usr/bin/php", "/tmp/other.php"}).status);
    EXPECT_FALSE(tavotest::Exists("/tmp/ran"));
}

TEST(Programs, OpensslIsTheMachines) {
    tavotest::WriteFile("/tmp/data", "abc");
    tavotest::RunResult r = RunProgram({"/usr/tavo/bin/openssl", "md5", "/tmp/data"});
    EXPECT_EQ(0, r.status);
    // This is the well-known MD5 digest of the three bytes "abc"; a trailing newline in the file
    // would change it. The search allows for the other text openssl prints around the digest.
    EXPECT_NE(std::string::npos, r.out.find("900150983cd24fb0d6963f7d28e17f72"));
}

}  // namespace
