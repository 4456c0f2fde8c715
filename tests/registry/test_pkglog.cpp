// The package log: entry format, script runs between Begin and End, and
// entries of concurrent writers staying whole.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <tavoplatform/process_runner.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/support.h"
#include "tavopkg/package_log.h"

using namespace TAVOPackageTool;

namespace {

// Writes to the package log through its public functions and reads the file back line by line.
// Tests that count its lines remove the log first, since entries are appended. Time stamps vary,
// so they are checked by shape and cut off before the text is compared. Script runs are judged by
// exit status and by the lines around their output, and forked writers show that an entry reaches
// the file in one piece.
const char kLog[] = "/var/log/tavopkg.log";
// "YYYY/MM/DD hh:mm:ss" and a tab.
const char kStampShape[] = "dddd/dd/dd dd:dd:dd\t";

// Returns 20, the length of the stamp with its tab, or 0 when the line is too short or differs
// from the shape. The 1 taken off sizeof is the terminating zero.
size_t stampLength(const std::string &line) {
    const size_t n = sizeof kStampShape - 1;
    if (line.size() < n) return 0;
    for (size_t i = 0; i < n; ++i) {
        const bool digit = line[i] >= '0' && line[i] <= '9';
        // A 'd' in the shape accepts any digit. Other characters must match exactly.
        if (kStampShape[i] == 'd' ? !digit : line[i] != kStampShape[i]) return 0;
    }
    return n;
}

PackageInfo record() {
    PackageInfo info;
    info.package = "app";
    info.version = "1.0-0001";
    return info;
}

// The line without its time stamp; fails when the stamp is missing.
std::string unstamped(const std::string &line) {
    // A missing stamp is recorded as a failure but does not stop the test, and the whole line is
    // returned.
    const size_t n = stampLength(line);
    EXPECT_NE(n, 0u) << line;
    return line.substr(n);
}

TEST(PackageLogFileTest, EntriesAreStampedAndEmptyTextsSkipped) {
    tavotest::RemoveAll(kLog);
    PMSWriteSysLog("");
    PMSWriteSysLog(nullptr);
    // Skipped texts must not even create the file.
    EXPECT_FALSE(tavotest::Exists(kLog));

    PMSWriteSysLog("first\n\tsecond");
    const auto lines = tavotest::ReadLines(kLog);
    // A text with a line break is still one entry: it gets one stamp, and the second line is
    // written as given.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(unstamped(lines[0]), "first");
    EXPECT_EQ(lines[1], "\tsecond");
}

TEST(PackageLogFileTest, ScriptOutputBetweenBeginAndEnd) {
    // One line goes to each output stream, and the status is non-zero so that it can be told from
    // a default.
    tavotest::WriteFile("/tmp/s.sh", "#!/bin/sh\necho line one\necho line two >&2\nexit 1\n", 0755);
    struct {
        PKG_INSTALLATION_TYPE type;
        const char *word;
    } cases[] = {{PKG_UPGRADE, "upgrade"},
                 {PKG_NONE, "(system) trigger"},
                 {static_cast<PKG_INSTALLATION_TYPE>(64), "(system) trigger"}};
    // A type without a word of its own, including the out-of-range 64, is logged as "(system)
    // trigger".
    for (const auto &c : cases) {
        tavotest::RemoveAll(kLog);
        TAVOUtils::ProcessRunner runner("/tmp/s.sh", "/tmp/s.sh", "arg");
        EXPECT_EQ(PMSRunAndWriteScriptLog(record(), c.type, runner, -1), 1);
        const std::string cmd = runner.toString();
        const auto lines = tavotest::ReadLines(kLog);
        // Two lines open the run, two are the script's output and two close it.
        ASSERT_EQ(lines.size(), 6u) << tavotest::ReadFile(kLog);
        const std::string head = std::string(c.word) + "\tapp 1.0-0001:";
        EXPECT_EQ(unstamped(lines[0]), head);
        EXPECT_EQ(lines[1], "\t\t\tBegin:\t" + cmd);
        EXPECT_EQ(lines[2], "line one");
        // Standard error lands in the same log, in the order written.
        EXPECT_EQ(lines[3], "line two");
        EXPECT_EQ(unstamped(lines[4]), head);
        EXPECT_EQ(lines[5], "\t\t\tEnd:\t" + cmd + "\tret=[1]");
    }
}

TEST(PackageLogFileTest, UnopenableLogStillRunsTheScript) {
    tavotest::RemoveAll(kLog);
    tavotest::MakeDirs(kLog);  // a directory cannot be opened for writing
    TAVOUtils::ProcessRunner runner("/bin/sh", "/bin/sh", "-c", "exit 3");
    // The script's own status comes back, not an error about the log.
    EXPECT_EQ(PMSRunAndWriteScriptLog(record(), PKG_INSTALL, runner, 144), 3);
    EXPECT_TRUE(tavotest::SyslogContains("Failed to open /var/log/tavopkg.log"));
}

TEST(PackageLogFileTest, ConcurrentWritersNeverSplitAnEntry) {
    tavotest::RemoveAll(kLog);
    const int kWriters = 4, kEntries = 150;
    const size_t kLen = 6000;  // larger than a stdio buffer
    std::vector<pid_t> children;
    for (int w = 0; w < kWriters; ++w) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Each writer uses its own letter, so a line mixed from two writers is visible.
            const std::string text(kLen, static_cast<char>('a' + w));
            for (int i = 0; i < kEntries; ++i) PMSWriteSysLog(text.c_str());
            // Ends the child without running the exit handlers inherited from the test program.
            _exit(0);
        }
        children.push_back(pid);
    }
    // Reading before the writers have ended would give too few lines; 4 times 150 makes 600.
    for (pid_t pid : children) {
        int st = 0;
        waitpid(pid, &st, 0);
    }
    const auto lines = tavotest::ReadLines(kLog);
    ASSERT_EQ(lines.size(), static_cast<size_t>(kWriters * kEntries));
    for (const std::string &line : lines) {
        const std::string text = unstamped(line);
        // The length catches a cut or joined entry, and the next check catches foreign letters
        // within one.
        ASSERT_EQ(text.size(), kLen);
        ASSERT_EQ(text.find_first_not_of(text[0]), std::string::npos);
    }
}

TEST(PackageLogFileTest, ReadPackageLogReturnsTheWholeFile) {
    std::string text;
    // Adds up to 4990 bytes, more than a 4096-byte buffer holds at once.
    for (int i = 0; i < 300; ++i) text += "message line " + std::to_string(i) + "\n";
    tavotest::WriteFile("/tmp/msg", text);
    EXPECT_EQ(PMSReadPackageLog("/tmp/msg"), text);
    EXPECT_EQ(PMSReadPackageLog("/tmp/missing"), "");
}

}  // namespace
