// The tool interrupted as an owner interrupts it. A Ctrl-C (SIGINT to the whole process group
// of "tavopkg install" or "uninstall", as a terminal sends it) while a lifecycle script runs:
// the script is not killed but finishes, the tool exits 130 saying the state it left, and the
// package is the old version (rolled back, running as before) when the signal came before the
// point of no return, else the new one (or gone, for an uninstall), whole and without a
// journal. A "kill -9" of the tool alone during a long postinst leaves the script running as
// an orphan: "tavopkg recover" ends its process group before it runs the script again.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "operation_fixtures.h"
#include "reliability_fixtures.h"
#include "support/support.h"

namespace {

const char kPkg[] = "ctrlc";
const char kOld[] = "1.0-0001";
const char kNew[] = "2.0-0001";
const char kAt[] = "/tmp/ctrlc-at";  // the held script writes its pid here
const char kGo[] = "/tmp/ctrlc-go";  // and goes on once this exists

// Holds the first run of script until kGo exists, after telling kAt.
std::string HoldHook(const std::string &script) {
    return "if [ \"${0##*/}\" = " + script + " ] && [ ! -e " + kAt + " ]; then\n" + "  echo $$ > " +
           kAt + ".new && mv " + kAt + ".new " + kAt + "\n" + "  while [ ! -e " + kGo +
           " ]; do sleep 0.05; done\nfi\n";
}

enum class Ends { Old, New, Gone };

struct CtrlCRow {
    const char *label;
    const char *op;      // "install" (fresh), "upgrade", "uninstall"
    const char *script;  // the script running when the signal comes
    Ends ends;
};

// Before the point of no return (the new version's postinst, the uninstall's preuninst) a
// cancel rolls back; after it the operation is let finish.
const CtrlCRow kCtrlC[] = {
    {"install_preinst", "install", "preinst", Ends::Gone},
    {"install_postinst", "install", "postinst", Ends::New},
    {"upgrade_preupgrade", "upgrade", "preupgrade", Ends::Old},
    {"upgrade_preuninst", "upgrade", "preuninst", Ends::Old},
    {"upgrade_postuninst", "upgrade", "postuninst", Ends::Old},
    {"upgrade_preinst", "upgrade", "preinst", Ends::Old},
    {"upgrade_postinst", "upgrade", "postinst", Ends::New},
    {"upgrade_postupgrade", "upgrade", "postupgrade", Ends::New},
    {"uninstall_preuninst", "uninstall", "preuninst", Ends::Gone},
    {"uninstall_postuninst", "uninstall", "postuninst", Ends::Gone},
};

void PrintTo(const CtrlCRow &row, std::ostream *os) { *os << row.label; }

class CtrlC : public ::testing::TestWithParam<CtrlCRow> {};

bool Has(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

TEST_P(CtrlC, TheScriptFinishesAndThePackageEndsWholeWithTheStateSaid) {
    const CtrlCRow &row = GetParam();
    const std::string op = row.op;
    const bool fresh = op == "install";
    if (!fresh) {
        ASSERT_EQ(0, optest::RunTool({"install", optest::BuildPackage(kPkg, kOld)}).status);
        ASSERT_EQ(0, optest::RunTool({"start", kPkg}).status);
        optest::WriteData(kPkg);
        ASSERT_TRUE(optest::Running(kPkg));
    }
    const std::vector<std::string> args =
        op == "uninstall"
            ? std::vector<std::string>{"uninstall", kPkg}
            : std::vector<std::string>{"install", optest::BuildPackage(kPkg, fresh ? kOld : kNew)};
    const std::string version = op == "upgrade" ? kNew : kOld;
    const size_t from = tavotest::ReadLines(reltest::kRecord).size();
    optest::SetHook(HoldHook(row.script));

    optest::ToolRun run = optest::StartTool(args);
    ASSERT_TRUE(optest::WaitForFile(kAt)) << row.script << " did not run\n"
                                          << (optest::Finish(run), optest::Printed(run));
    const pid_t script = static_cast<pid_t>(atol(tavotest::ReadFile(kAt).c_str()));
    ASSERT_TRUE(optest::ProcessRuns(script));
    // Ctrl-C: the terminal signals the whole foreground group.
    ASSERT_EQ(0, kill(-run.pid, SIGINT));
    EXPECT_TRUE(optest::WaitSignalTaken(run.pid));
    tavotest::WriteFile(kGo, "");
    optest::Finish(run);
    optest::SetHook("");
    const std::string said = optest::Printed(run);

    // The script was let finish: it wrote its record line after the hook let it go.
    const std::string recorded = row.script == std::string("preuninst") ||
                                         row.script == std::string("postuninst") ||
                                         row.script == std::string("preupgrade")
                                     ? ""
                                     : version;
    EXPECT_GE(reltest::CountRecord(row.script, kPkg, recorded, from), 1)
        << row.script << " was killed before its end\n"
        << said;
    EXPECT_FALSE(optest::ProcessRuns(script)) << row.script << " outlived the tool";
    EXPECT_EQ(130, run.status) << said;
    EXPECT_TRUE(Has(run.err, "cancelled")) << said;

    switch (row.ends) {
        case Ends::Old:
            EXPECT_TRUE(optest::Whole(kPkg, kOld, true)) << said;
            EXPECT_TRUE(optest::Running(kPkg)) << "it ran before and was rolled back\n" << said;
            EXPECT_TRUE(Has(run.err,
                            std::string("state: ") + kPkg + " " + kOld + " is installed (running)"))
                << said;
            break;
        case Ends::New:
            EXPECT_TRUE(optest::Whole(kPkg, version, !fresh)) << said;
            if (!fresh) {
                EXPECT_TRUE(optest::Running(kPkg)) << "it ran before\n" << said;
            }
            EXPECT_TRUE(Has(run.out,
                            std::string(fresh ? "Installed " : "Upgraded ") + kPkg + " " + version))
                << said;
            EXPECT_TRUE(Has(run.err, "let finish")) << said;
            break;
        case Ends::Gone:
            EXPECT_TRUE(optest::Gone(kPkg)) << said;
            EXPECT_TRUE(Has(said, std::string("Uninstalled ") + kPkg) ||
                        Has(said, std::string("state: ") + kPkg + " is not installed"))
                << said;
            break;
    }
}

INSTANTIATE_TEST_SUITE_P(Scripts, CtrlC, ::testing::ValuesIn(kCtrlC),
                         [](const ::testing::TestParamInfo<CtrlCRow> &i) {
                             return std::string(i.param.label);
                         });

// Every run of postinst logs "begin PID" and "end PID", and first the pids of earlier runs
// that still run ("alive PID"); the first run waits for kGo.
const char kRuns[] = "/tmp/orphan-runs";

std::string OrphanHook() {
    return std::string("if [ \"${0##*/}\" = postinst ]; then\n") +
           "  for p in $(sed -n 's/^begin //p' " + kRuns + " 2>/dev/null); do\n" +
           "    s=$(cut -d' ' -f3 /proc/$p/stat 2>/dev/null)\n" +
           "    [ -n \"$s\" ] && [ \"$s\" != Z ] && echo \"alive $p\" >> " + kRuns + "\n" +
           "  done\n" + "  echo \"begin $$\" >> " + kRuns + "\n" + "  if [ ! -e " + kAt +
           " ]; then\n" + "    echo $$ > " + kAt + ".new && mv " + kAt + ".new " + kAt + "\n" +
           "    while [ ! -e " + kGo + " ]; do sleep 0.05; done\n" + "  fi\n" +
           "  echo \"end $$\" >> " + kRuns + "\nfi\n";
}

TEST(KilledTool, RecoveryEndsTheOrphanedScriptBeforeItRunsTheScriptAgain) {
    optest::SetHook(OrphanHook());
    optest::ToolRun run = optest::StartTool({"install", optest::BuildPackage(kPkg, kOld)});
    ASSERT_TRUE(optest::WaitForFile(kAt)) << (optest::Finish(run), optest::Printed(run));
    const pid_t orphan = static_cast<pid_t>(atol(tavotest::ReadFile(kAt).c_str()));
    // The tool alone, not its group: its script lives on.
    ASSERT_EQ(0, kill(run.pid, SIGKILL));
    optest::Finish(run);
    ASSERT_EQ(128 + SIGKILL, run.status);
    EXPECT_TRUE(optest::ProcessRuns(orphan)) << "the script died with the tool";

    const optest::ToolRun recover = optest::RunTool({"recover"});
    tavotest::WriteFile(kGo, "");  // whatever still waits may end now
    optest::SetHook("");
    EXPECT_EQ(0, recover.status) << optest::Printed(recover);

    const std::vector<std::string> runs = tavotest::ReadLines(kRuns);
    std::string log;
    for (const std::string &l : runs) log += l + "\n";
    const std::string begun = "begin " + std::to_string(orphan);
    ASSERT_FALSE(runs.empty());
    EXPECT_EQ(begun, runs[0]) << log;
    for (const std::string &l : runs)
        EXPECT_NE(0u, l.compare(0, 6, "alive ")) << "postinst ran again beside its orphan\n" << log;
    for (const std::string &l : runs)
        EXPECT_NE("end " + std::to_string(orphan), l)
            << "the orphan was let finish instead of ended\n"
            << log;
    int reruns = 0;
    for (const std::string &l : runs) reruns += l.compare(0, 4, "end ") == 0;
    EXPECT_EQ(1, reruns) << "recovery did not run postinst to its end once\n" << log;
    EXPECT_FALSE(optest::ProcessRuns(orphan));
    EXPECT_TRUE(optest::Whole(kPkg, kOld, false)) << optest::Printed(recover);
    EXPECT_TRUE(tavotest::SyslogContains("Ended process group")) << "the log does not say so";
    if (optest::ProcessRuns(orphan)) kill(orphan, SIGKILL);
}

}  // namespace
