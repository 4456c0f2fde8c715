// Reading the package log back: summary entries of each operation, script runs
// folded with their output, and the entries of one package.

#include <gtest/gtest.h>
#include <tavoplatform/process_runner.h>

#include <string>
#include <vector>

#include "support/support.h"
#include "tavopkg/package_log.h"

using namespace TAVOPackageTool;

namespace {

// Fills the package log, then reads it back as entries and compares the parsed fields. Most
// entries come from the real writers, so writer and reader are tested against each other; one log
// is written by hand to show an interrupted run. A stamped line starts an entry, and a script's
// Begin, output and End are folded into one. The log is removed before each test because entries
// are counted and compared by position.
PackageInfo record(const char *name, const char *version) {
    PackageInfo info;
    info.package = name;
    info.version = version;
    return info;
}

TEST(PackageLogReaderTest, SummaryEntriesOfEveryOperation) {
    tavotest::RemoveAll(PMSGetPackageLogPath());
    std::vector<PackageLogEntry> none;
    // With no log file the read fails instead of giving an empty success.
    EXPECT_FALSE(PMSReadPackageLogEntries("", none));

    // A logged text and the fields the reader must take from it.
    struct Case {
        const char *text;
        const char *action;
        const char *name;
        // In the order of the text, so an upgrade gives the old version and then the new one.
        // Empty when the text names none.
        std::vector<std::string> versions;
        const char *outcome;
    };
    // The action comes from the start of the line, so "upgrade app: Uninstall app 1.0" is an
    // upgrade. Package lists such as "web,app" and results such as 272 must not be taken for
    // versions.
    const Case cases[] = {
        {"install app 1.0-0001 successfully", "install", "app", {"1.0-0001"}, "succeeded"},
        {"install app 1.0-0001 failed", "install", "app", {"1.0-0001"}, "failed"},
        {"upgrade app from 1.0 to 1.1 successfully", "upgrade", "app", {"1.0", "1.1"}, "succeeded"},
        {"uninstall app: Uninstall app 1.1 failed", "uninstall", "app", {"1.1"}, "failed"},
        {"upgrade app: Uninstall app 1.0 successfully", "upgrade", "app", {"1.0"}, "succeeded"},
        {"start app: begin to start version 1.1", "start", "app", {"1.1"}, "begun"},
        {"stop app: begin to stop packages web,app", "stop", "app", {}, "begun"},
        {"start app: start version 1.1 failed, result 272", "start", "app", {"1.1"}, "failed"},
        {"(system) trigger app: stop version 1.1 successfully, result 0",
         "(system) trigger",
         "app",
         {"1.1"},
         "succeeded"},
    };
    for (const Case &c : cases) PMSWriteSysLog(c.text);
    // An entry of another package, which the first read must leave out.
    PMSWriteSysLog("install other 2.0 successfully");

    std::vector<PackageLogEntry> got;
    ASSERT_TRUE(PMSReadPackageLogEntries("app", got));
    ASSERT_EQ(got.size(), std::size(cases));
    for (size_t i = 0; i < got.size(); ++i) {
        const Case &c = cases[i];
        EXPECT_EQ(got[i].text, c.text);
        EXPECT_EQ(got[i].action, c.action) << c.text;
        EXPECT_EQ(got[i].name, c.name) << c.text;
        EXPECT_EQ(got[i].versions, c.versions) << c.text;
        EXPECT_EQ(got[i].outcome, c.outcome) << c.text;
        // The stamp without its tab, as in "2026/01/02 03:04:05".
        EXPECT_EQ(got[i].time.size(), 19u);
        // -1 means that no script status is known. It stays so even where the text says "result
        // 272".
        EXPECT_EQ(got[i].exitStatus, -1);
    }
    // An empty name selects all packages. The vector is refilled, not extended: it held 9 entries
    // and now holds 10, not 19.
    ASSERT_TRUE(PMSReadPackageLogEntries("", got));
    EXPECT_EQ(got.size(), std::size(cases) + 1);
    EXPECT_EQ(got.back().name, "other");
}

TEST(PackageLogReaderTest, AScriptRunIsOneEntryWithItsOutputAndStatus) {
    tavotest::RemoveAll(PMSGetPackageLogPath());
    tavotest::WriteFile("/tmp/ok.sh", "#!/bin/sh\necho ready\n", 0755);
    tavotest::WriteFile("/tmp/bad.sh", "#!/bin/sh\necho first\necho 'last words' >&2\nexit 3\n",
                        0755);
    PMSWriteSysLog("install app 1.0 begins");
    TAVOUtils::ProcessRunner ok("/tmp/ok.sh", "/tmp/ok.sh");
    PMSRunAndWriteScriptLog(record("app", "1.0"), PKG_INSTALL, ok, 144);
    TAVOUtils::ProcessRunner bad("/tmp/bad.sh", "/tmp/bad.sh");
    PMSRunAndWriteScriptLog(record("app", "1.0"), PKG_INSTALL, bad, 144);
    PMSWriteSysLog("install app 1.0 failed");

    std::vector<PackageLogEntry> got;
    ASSERT_TRUE(PMSReadPackageLogEntries("app", got));
    // Two summaries with two script runs between them. The heading lines of Begin and End do not
    // count as entries.
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[1].action, "install");
    EXPECT_EQ(got[1].name, "app");
    EXPECT_EQ(got[1].versions, std::vector<std::string>{"1.0"});
    EXPECT_NE(got[1].command.find("/tmp/ok.sh"), std::string::npos) << got[1].command;
    EXPECT_EQ(got[1].exitStatus, 0);
    EXPECT_EQ(got[1].outcome, "succeeded");
    // The line break that ends the output is dropped.
    EXPECT_EQ(got[1].output, "ready");
    EXPECT_EQ(got[2].exitStatus, 3);
    EXPECT_EQ(got[2].outcome, "failed");
    // Both streams are kept, with line breaks only between the lines.
    EXPECT_EQ(got[2].output, "first\nlast words");
    EXPECT_EQ(got[3].outcome, "failed");
}

// A crash between Begin and End leaves a run without status; the next entries still parse.
TEST(PackageLogReaderTest, ARunWithoutItsEndStaysOpen) {
    tavotest::RemoveAll(PMSGetPackageLogPath());
    // The run has a Begin and part of its output but no End, and a later stamped entry follows.
    tavotest::WriteFile(PMSGetPackageLogPath(),
                        "2026/01/02 03:04:05\tinstall\tapp 1.0:\n\t\t\tBegin:\t/x/postinst\n"
                        "half a line\n"
                        "2026/01/02 03:04:09\tinstall app 1.0 failed\n");
    std::vector<PackageLogEntry> got;
    ASSERT_TRUE(PMSReadPackageLogEntries("app", got));
    // The next stamp closes the open run, so the failed install is not swallowed as script output.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].command, "/x/postinst");
    EXPECT_EQ(got[0].exitStatus, -1);
    // An empty outcome together with status -1 tells an interrupted run from one that succeeded or
    // failed.
    EXPECT_EQ(got[0].outcome, "");
    EXPECT_EQ(got[0].output, "half a line");
    EXPECT_EQ(got[0].time, "2026/01/02 03:04:05");
    EXPECT_EQ(got[1].outcome, "failed");
}

}  // namespace
