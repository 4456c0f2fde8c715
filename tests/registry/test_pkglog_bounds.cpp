// The package log is bounded: a run or an entry keeps at most its entry's worth (the beginning,
// a note of what was left out, the end), a full log is rotated with the number of old logs the
// settings file keeps, and the reader hands entries on as it reads them, old logs first.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tavoplatform/process_runner.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/support.h"
#include "tavopkg/package_log.h"

using namespace TAVOPackageTool;

namespace {

const char kLog[] = "/var/log/tavopkg.log";
const char kLimits[] = "/usr/tavo/etc/packages/<log_limits>";

PackageInfo record(const std::string &name = "app") {
    PackageInfo info;
    info.package = name;
    info.version = "1.0-0001";
    return info;
}

uint64_t sizeOf(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

int runScript(const std::string &script) {
    TAVOUtils::ProcessRunner runner("/bin/sh", "sh", "-c", script.c_str());
    return PMSRunAndWriteScriptLog(record(), PKG_INSTALL, runner, 144);
}

// A script that prints far more than an entry may hold leaves its first lines, one note of
// how much was left out, and its last lines, then its End entry: the log grows by an entry's
// worth, not by what it printed.
TEST(PackageLogBounds, ARunKeepsItsBeginningAndItsEndOnly) {
    tavotest::WriteFile(kLimits, "log_entry_max_size=\"32768\"\n");
    PMSWriteSysLog("before");
    const uint64_t before = sizeOf(kLog);
    const int ret = runScript(
        "echo FIRST LINE; i=0; while [ $i -lt 40 ]; do head -c 250000 /dev/zero | tr '\\0' x; "
        "echo; i=$((i+1)); done; echo LAST LINE; exit 3");
    EXPECT_EQ(ret, 3);
    const std::string log = tavotest::ReadFile(kLog);
    EXPECT_LT(sizeOf(kLog) - before, 32768u + 1024u) << "10 MB printed";
    // (the command line in the Begin entry names them too)
    const size_t first = log.find("\nFIRST LINE\n");
    const size_t note = log.find("[... ");
    const size_t last = log.find("\nLAST LINE\n");
    const size_t end = log.find("End:\t/bin/sh -c");
    ASSERT_NE(first, std::string::npos);
    ASSERT_NE(note, std::string::npos) << "the note of what was left out";
    ASSERT_NE(last, std::string::npos) << "the end of the output is kept";
    ASSERT_NE(end, std::string::npos);
    EXPECT_TRUE(first < note && note < last && last < end);
    const std::string noteLine = log.substr(note, log.find('\n', note) - note);
    EXPECT_NE(noteLine.find(" bytes left out ...]"), std::string::npos) << noteLine;
    const uint64_t dropped = std::stoull(noteLine.substr(5));
    EXPECT_GT(dropped, 9900000u) << noteLine;
    EXPECT_LT(dropped, 10000000u) << noteLine;

    // Read back as entries, the run carries the same output and its status.
    std::vector<PackageLogEntry> entries;
    ASSERT_TRUE(PMSReadPackageLogEntries("app", entries));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].exitStatus, 3);
    EXPECT_EQ(entries[0].output.rfind("LAST LINE"), entries[0].output.size() - 9);

    // Within the bound nothing is left out and nothing is noted.
    tavotest::RemoveAll(kLog);
    EXPECT_EQ(runScript("echo one; echo two"), 0);
    const std::string small = tavotest::ReadFile(kLog);
    EXPECT_NE(small.find("\none\ntwo\n"), std::string::npos) << small;
    EXPECT_EQ(small.find("left out"), std::string::npos);
}

// A one-time entry is bounded the same way, and so is the error output kept of a file command.
TEST(PackageLogBounds, AnEntryTextIsBoundedToo) {
    tavotest::WriteFile(kLimits, "log_entry_max_size=\"10000\"\n");
    const std::string text = "head\n" + std::string(200000, 'y') + "\ntail";
    PMSWriteSysLog(text.c_str());
    const std::string log = tavotest::ReadFile(kLog);
    EXPECT_LT(log.size(), 10100u);
    EXPECT_EQ(log.find("head"), 20u);
    EXPECT_NE(log.find("bytes left out ...]\n"), std::string::npos);
    EXPECT_EQ(log.substr(log.size() - 5), "tail\n");
}

// A daemon the script leaves behind holding its output does not hold up the run, and what it
// says later still reaches the log, within the entry's bound.
TEST(PackageLogBounds, ADaemonHoldingTheOutputDoesNotHoldTheRun) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(runScript("(sleep 1; echo LATE; sleep 60) & echo $! > /tmp/daemon.pid; echo EARLY"),
              0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    const std::string log = tavotest::ReadFile(kLog);
    EXPECT_NE(log.find("EARLY"), std::string::npos);
    EXPECT_NE(log.find("End:\t/bin/sh -c"), std::string::npos);
    bool late = false;
    for (int i = 0; i < 300 && !late; ++i) {
        late = tavotest::ReadFile(kLog).find("LATE") != std::string::npos;
        if (!late) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(late);
    const std::string pid = tavotest::ReadFile("/tmp/daemon.pid");
    if (!pid.empty()) kill(-std::stoi(pid), SIGKILL), kill(std::stoi(pid), SIGKILL);
}

// A full log is renamed to .1 (.1 to .2, ...), as many old logs kept as the settings say, and
// the reader reads them oldest first: entries of several writers are all there, each once.
TEST(PackageLogBounds, AFullLogIsRotatedAndReadOldestFirst) {
    tavotest::WriteFile(
        kLimits, "log_max_size=\"4000\"\nlog_rotations=\"30\"\nlog_entry_max_size=\"1000\"\n");
    const int kWriters = 3, kEach = 150;
    std::vector<pid_t> kids;
    for (int w = 0; w < kWriters; ++w) {
        const pid_t pid = fork();
        if (pid == 0) {
            for (int i = 0; i < kEach; ++i) {
                const std::string text =
                    "install w" + std::to_string(w) + "-" + std::to_string(i) + " 1.0 successfully";
                PMSWriteSysLog(text.c_str());
            }
            _exit(0);
        }
        kids.push_back(pid);
    }
    for (pid_t pid : kids) waitpid(pid, nullptr, 0);
    const std::vector<std::string> files = PMSGetPackageLogFiles();
    EXPECT_GT(files.size(), 3u);
    EXPECT_EQ(files.back(), kLog);
    for (const std::string &f : files) EXPECT_LT(sizeOf(f), 4000u + 1100u) << f;

    std::map<std::string, int> seen;
    std::map<int, int> lastOf;  // writer -> its last number seen: each writer's order holds
    ASSERT_TRUE(PMSForEachPackageLogEntry("", [&](PackageLogEntry &e) {
        ++seen[e.name];
        const int w = e.name[1] - '0';
        const int i = std::stoi(e.name.substr(3));
        EXPECT_GT(i, lastOf.count(w) ? lastOf[w] : -1) << e.name;
        lastOf[w] = i;
        return true;
    }));
    EXPECT_EQ(seen.size(), static_cast<size_t>(kWriters * kEach));
    for (const auto &s : seen) EXPECT_EQ(s.second, 1) << s.first;

    // Fewer kept: the oldest go, and no more than that many old logs stay.
    tavotest::WriteFile(kLimits, "log_max_size=\"4000\"\nlog_rotations=\"2\"\n");
    for (int i = 0; i < 400; ++i)
        PMSWriteSysLog(("install late" + std::to_string(i) + " 1.0 successfully").c_str());
    EXPECT_FALSE(tavotest::Exists(std::string(kLog) + ".0"));
    EXPECT_TRUE(tavotest::Exists(std::string(kLog) + ".2"));
    EXPECT_EQ(PMSGetPackageLogFiles().size(), 3u);
    int n = 0;
    PMSForEachPackageLogEntry("", [&](PackageLogEntry &) { return ++n < 5; });
    EXPECT_EQ(n, 5) << "the reader stops when asked";

    // None kept: a full log is emptied.
    tavotest::WriteFile(kLimits, "log_max_size=\"4000\"\nlog_rotations=\"0\"\n");
    for (int i = 0; i < 200; ++i) PMSWriteSysLog("install zero 1.0 successfully");
    EXPECT_LT(sizeOf(kLog), 4100u);
}

// Values that are no whole numbers are logged and give the defaults; the old logs and the
// log itself are read without following links, and a line of any length costs at most 64 KiB.
TEST(PackageLogBounds, BadSettingsGiveTheDefaultsAndLongLinesAreCut) {
    tavotest::WriteFile(kLimits,
                        "log_entry_max_size=\"1k\"\nlog_max_size=\"-5\"\nlog_rotations=\"x\"\n");
    PMSWriteSysLog("install app 1.0 successfully");
    EXPECT_TRUE(tavotest::SyslogContains("Bad log_entry_max_size \"1k\""));
    EXPECT_TRUE(tavotest::SyslogContains("Bad log_max_size \"-5\""));
    EXPECT_TRUE(tavotest::SyslogContains("Bad log_rotations \"x\""));

    // A log written before entries were bounded: one line of 3 MB.
    tavotest::WriteFile(kLog,
                        "2024/01/01 10:00:00\tinstall\tbig 1.0:\n\t\t\tBegin:\tcmd\n" +
                            std::string(3 << 20, 'z') +
                            "\n2024/01/01 10:00:01\tinstall\tbig 1.0:\n\t\t\tEnd:\tcmd\tret=[0]\n");
    std::vector<PackageLogEntry> entries;
    ASSERT_TRUE(PMSReadPackageLogEntries("big", entries));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].output.size(), 65536u);
    EXPECT_EQ(entries[0].exitStatus, 0);

    tavotest::WriteFile("/tmp/secret", "2024/01/01 10:00:00\tinstall leak 1.0 successfully\n");
    ASSERT_EQ(0, symlink("/tmp/secret", (std::string(kLog) + ".1").c_str()));
    ASSERT_TRUE(PMSReadPackageLogEntries("leak", entries));
    EXPECT_TRUE(entries.empty()) << "a link in an old log's place is not followed";
}

}  // namespace
