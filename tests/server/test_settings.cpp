// Update settings, the automatic-update set and the periodic job.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string>

#include "support/support.h"
#include "tavopkg/json_util.h"
#include "tavopkg/update_settings.h"

using namespace TAVOPackageTool;

namespace {

// Both names are read straight from disk, so the checks see what was stored and not what the
// library holds in memory.
const char kCron[] = "/etc/cron.d/tavopkg-schedule";
const char kSet[] = "/usr/tavo/etc/packages/<auto_update_pkgs>";
// JobLine finds the job by this text anywhere in a line. ExpectSpreadJob is stricter and wants it
// to be the whole command, so an added argument passes the first and fails the second.
const char kCommand[] = "/usr/tavo/bin/tavopkg chkupgradepkg";

// Parses the file afresh on each call, so a result taken before a save is stale after it. Indexing
// the returned map turns an absent key into "", so tests that must tell absent from empty use
// count().
std::map<std::string, std::string> Info() {
    return tavotest::ReadKeyValueFile("/etc/tavoinfo.conf");
}

// The job's line, or empty.
std::string JobLine() {
    for (const std::string &l : tavotest::ReadLines(kCron))
        if (l.find(kCommand) != std::string::npos) return l;
    return std::string();
}

// An ASSERT in this helper leaves only the helper; the calling test carries on with its next line.
void ExpectSpreadJob(const std::string &line) {
    ASSERT_FALSE(line.empty());
    char days[64] = {0}, cmd[256] = {0};
    int minute = -1, hour = -1;
    // The widths leave room for the terminating zero: 63 of 64 and 255 of 256 characters. A line
    // such as "17 5 * * 1,2,3,4,6 root" followed by the command gives four conversions; one
    // without a command gives three and fails.
    ASSERT_EQ(4, sscanf(line.c_str(), "%d %d * * %63s root %255[^\n]", &minute, &hour, days, cmd))
        << line;
    EXPECT_GE(minute, 0);
    EXPECT_LT(minute, 60);
    EXPECT_GE(hour, 0);
    EXPECT_LT(hour, 24);
    // Day masks 94 (Monday to Thursday and Saturday) or 47 (Sunday to Wednesday and Friday).
    EXPECT_TRUE(std::string(days) == "1,2,3,4,6" || std::string(days) == "0,1,2,3,5") << days;
    EXPECT_EQ(kCommand, std::string(cmd));
}

}  // namespace

// The rows run in order on the same stored settings, and -1 keeps a value as the previous row left
// it. Row four turns on only automatic updates and still expects a job: one "yes" among the three
// settings is enough, and the job goes when the last one is turned off.
TEST(Schedule, JobFollowsTheSettings) {
    struct Step {
        int desktop, email, autoUpdate;
        bool job;
        const char *lmx, *mail, *autoKey;  // stored values afterwards ("" absent)
    } steps[] = {
        {0, 0, 0, false, "no", "no", "no"},   {1, -1, -1, true, "yes", "no", "no"},
        {0, -1, -1, false, "no", "no", "no"}, {-1, -1, 1, true, "no", "no", "yes"},
        {-1, 1, 0, true, "no", "yes", "no"},  {-1, 0, -1, false, "no", "no", "no"},
    };
    for (const Step &s : steps) {
        ASSERT_TRUE(PMSSavaSchedule(s.desktop, s.email, s.autoUpdate));
        const std::string line = JobLine();
        EXPECT_EQ(s.job, !line.empty()) << s.desktop << s.email << s.autoUpdate;
        if (s.job) ExpectSpreadJob(line);
        auto info = Info();
        EXPECT_EQ(s.lmx, info["upgrade_pkg_lmx_notification"]);
        EXPECT_EQ(s.mail, info["upgrade_pkg_email_notification"]);
        EXPECT_EQ(s.autoKey, info["enable_pkg_autoupdate_all"]);
    }
}

TEST(Schedule, DefaultNotificationNeverOverridesTheUser) {
    tavotest::AppendFile("/etc/tavoinfo.conf", "upgrade_pkg_email_notification=\"yes\"\n");
    // The return value alone proves little, since the successful call below returns 1, also
    // nonzero. The two checks after it show that nothing was stored and no job was made, although
    // mail is on.
    EXPECT_NE(0, PMSSavaDefNotify());
    EXPECT_EQ(0u, Info().count("upgrade_pkg_lmx_notification"));
    EXPECT_TRUE(JobLine().empty());

    // Replacing the whole file removes the mail key, so the default now applies: desktop on, mail
    // off, and the automatic-update key still absent.
    tavotest::WriteKeyValueFile("/etc/tavoinfo.conf",
                                tavotest::KeyValues{{"language", "enu"}, {"timezone", "UTC"}});
    EXPECT_EQ(1, PMSSavaDefNotify());
    auto info = Info();
    EXPECT_EQ("yes", info["upgrade_pkg_lmx_notification"]);
    EXPECT_EQ("no", info["upgrade_pkg_email_notification"]);
    EXPECT_EQ(0u, info.count("enable_pkg_autoupdate_all"));
    ExpectSpreadJob(JobLine());
}

TEST(AutoUpdateSet, SavedForAChosenSetOnly) {
    Json::Value set;
    // A set that was never saved is a success with an empty array, not an error or a null value.
    ASSERT_TRUE(TAVOPackageServer::List(set));
    EXPECT_TRUE(set.isArray() && set.empty());

    Json::Value chosen(Json::arrayValue);
    // Added out of alphabetical order, so the later comparison also shows that the order is kept.
    chosen.append("beta");
    chosen.append("alpha");
    ASSERT_TRUE(TAVOPackageServer::Save(true, false, chosen));
    EXPECT_EQ("no", Info()["pkg_autoupdate_all"]);
    EXPECT_EQ("yes", Info()["enable_pkg_autoupdate_all"]);
    ExpectSpreadJob(JobLine());
    ASSERT_TRUE(TAVOPackageServer::List(set));
    EXPECT_EQ(chosen, set);

    // "All" and "off" leave the chosen set alone.
    Json::Value other(Json::arrayValue);
    other.append("gamma");
    ASSERT_TRUE(TAVOPackageServer::Save(true, true, other));
    EXPECT_EQ("yes", Info()["pkg_autoupdate_all"]);
    // Turning updates off removes pkg_autoupdate_all instead of storing "no". No notification is
    // on in this test, so the job goes too.
    ASSERT_TRUE(TAVOPackageServer::Save(false, false, other));
    EXPECT_EQ(0u, Info().count("pkg_autoupdate_all"));
    EXPECT_EQ("no", Info()["enable_pkg_autoupdate_all"]);
    EXPECT_TRUE(JobLine().empty());
    ASSERT_TRUE(TAVOPackageServer::List(set));
    EXPECT_EQ(chosen, set);

    // The array is never closed. List must fail and also empty the output, which still holds the
    // chosen set from the call before.
    tavotest::WriteFile(kSet, "[\"broken\"");
    EXPECT_FALSE(TAVOPackageServer::List(set));
    EXPECT_TRUE(set.isArray() && set.empty());
}

// The day mask and the hour are drawn apart: every pairing of the two masks with even and
// odd hours turns up.
TEST(Schedule, DaysAndHourDrawnIndependently) {
    std::set<std::string> pairs;
    // Each save has to draw a new time, or the loop could not collect four pairings. With even
    // odds, missing one of them in 200 draws is practically impossible, and the loop ends early
    // once all are seen.
    for (int i = 0; i < 200 && pairs.size() < 4; ++i) {
        ASSERT_TRUE(PMSSavaSchedule(1, -1, -1));
        const std::string line = JobLine();
        char days[64] = {0};
        int minute = -1, hour = -1;
        ASSERT_EQ(3, sscanf(line.c_str(), "%d %d * * %63s", &minute, &hour, days)) << line;
        pairs.insert(std::string(days) + (hour % 2 ? " odd" : " even"));
    }
    EXPECT_EQ(4u, pairs.size());
}

// A write that cannot complete (here: the file-size limit, as a full disk or a crash would)
// leaves the set as it was.
TEST(AutoUpdateSet, FailedWriteKeepsTheOldSet) {
    Json::Value chosen(Json::arrayValue);
    chosen.append("alpha");
    ASSERT_TRUE(TAVOPackageServer::Save(true, false, chosen));
    Json::Value big(Json::arrayValue);
    for (int i = 0; i < 2000; ++i) big.append("package-with-a-long-name-" + std::to_string(i));
    // The two sizes lie on either side of the 8192-byte limit set below, so the settings file
    // still fits and only the set is too large.
    ASSERT_GT(toString(big).size(), 16384u);
    ASSERT_LT(tavotest::ReadFile("/etc/tavoinfo.conf").size(), 4096u);

    // The limit is lowered in a child process, so the checks and later tests keep their normal
    // limit.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // By default this signal kills the process. Ignored, the write fails with an error
        // instead, and Save can return false for the exit status.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim = {8192, 8192};
        setrlimit(RLIMIT_FSIZE, &lim);
        // _exit skips the test framework's shutdown and does not flush output buffers copied from
        // the parent.
        _exit(TAVOPackageServer::Save(true, false, big) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(1, WEXITSTATUS(status)) << "the oversized set was written";
    Json::Value set;
    ASSERT_TRUE(TAVOPackageServer::List(set)) << tavotest::ReadFile(kSet);
    EXPECT_EQ(chosen, set);
}
