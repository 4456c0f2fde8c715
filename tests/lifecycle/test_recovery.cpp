// The recovery journal itself: a write cut short between its temporary file and the rename
// leaves the journal as it was before (which recovery acts on) or none, never a torn one.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "registry/journal.h"
#include "support/support.h"
#include "tavopkg/json_util.h"
#include "tavopkg/recovery.h"

using namespace TAVOPackageTool;
using namespace tavotest;

namespace {

const char kDir[] = "/var/packages/@tavopkg";

Journal HalfInstall(const char *step) {
    Journal j;
    j.op = "install";
    j.step = step;
    j.name = "half";
    j.newVersion = "1.0";
    j.workDir = "/volume1/@tmp/pkginstall";
    j.target = "/volume1/@appstore/half";
    j.owner.pid = 1 << 30;  // no such process
    return j;
}

TEST(RecoveryJournal, TornUpdateLeavesTheEarlierJournalWhichRecoveryActsOn) {
    PackageDir pkg;
    pkg.name = "other";
    MakePackageDir(pkg);
    const std::string other = ReadFile("/var/packages/other/INFO");
    WriteFile("/volume1/@appstore/half/bin/app", "partly moved");
    WriteFile("/var/packages/half/INFO", "package=\"half\"\n");
    // A process that dies with its journal at "move".
    const pid_t writer = fork();
    if (writer == 0) _exit(SaveJournal(HalfInstall("move")) ? 0 : 1);
    int ws = 0;
    waitpid(writer, &ws, 0);
    ASSERT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0);
    // Its next update was cut short after the temporary file was written.
    const std::string torn = std::string(kDir) + "/journal.half.json.tmp.4242";
    WriteFile(torn, "{\"operation\":\"install\",\"step\":\"regis");
    EXPECT_EQ(PMSListPendingJournals(), std::vector<std::string>{"half"});

    Json::Value report;
    ASSERT_TRUE(PMSRecoverPending(report));
    ASSERT_EQ(report.size(), 1u);
    EXPECT_EQ(report[0]["step"].asString(), "move");
    EXPECT_FALSE(Exists("/volume1/@appstore/half")) << "the half install stays";
    EXPECT_FALSE(Exists("/var/packages/half"));
    EXPECT_FALSE(Exists(torn)) << "the torn temporary file stays";
    EXPECT_TRUE(PMSListPendingJournals().empty());
    EXPECT_EQ(other, ReadFile("/var/packages/other/INFO"));
}

TEST(RecoveryJournal, TornFirstWriteLeavesNoJournal) {
    MakeDirs(kDir, 0700);
    WriteFile(std::string(kDir) + "/journal.half.json.tmp.4242", "{\"operation\":");
    EXPECT_TRUE(PMSListPendingJournals().empty());
    Json::Value report;
    ASSERT_TRUE(PMSRecoverPending(report));
    EXPECT_EQ(report.size(), 0u);
    EXPECT_FALSE(Exists(std::string(kDir) + "/journal.half.json.tmp.4242"));
}

// Killed at random moments while it rewrites its journal, a process leaves one that reads.
TEST(RecoveryJournal, KilledWhileWritingLeavesAReadableJournalOrNone) {
    MakeDirs("/var/packages");
    Journal j = HalfInstall("preinst");
    int seen = 0;
    for (int i = 0; i < 20000; ++i) j.stopped.push_back("dependant-" + std::to_string(i));
    for (int round = 0; round < 40; ++round) {
        const pid_t pid = fork();
        if (pid == 0) {
            for (;;) {
                j.step = round % 2 ? "move" : "preinst";
                SaveJournal(j);
                j.step = "postinst";
                SaveJournal(j);
            }
        }
        // Once the first write is through, the kill lands somewhere in the later ones.
        for (int i = 0; i < 5000 && PMSListPendingJournals().empty(); ++i) usleep(1000);
        usleep(500 + 997 * (round % 13));
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        for (const std::string &name : PMSListPendingJournals()) {
            ++seen;
            Json::Value v;
            EXPECT_TRUE(PMSGetPendingJournal(name, v)) << "round " << round << ": torn journal";
            EXPECT_EQ(v["stopped"].size(), 20000u);
        }
    }
    EXPECT_EQ(seen, 40);
}

}  // namespace
