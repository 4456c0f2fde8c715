// Installing a package file over what is installed. The repair of a broken package (its
// registered INFO emptied) from the same file keeps the data its owner wrote in its target: put
// back where the new payload has no file of that name, else kept aside in the place the tool
// names; the repaired package runs. "install --start" of an upgrade of a stopped package starts
// it.

#include <gtest/gtest.h>

#include <string>

#include "operation_fixtures.h"
#include "reliability_fixtures.h"
#include "support/support.h"

namespace {

const char kPkg[] = "mended";
const char kOld[] = "1.0-0001";
const char kNew[] = "2.0-0001";
const char kTarget[] = "/volume1/@appstore/mended";

struct RepairRow {
    const char *label;
    const char *file;  // what the owner wrote, relative to the target
    bool inPayload;    // the package's payload ships a file of that name
    bool sameSize;     // the owner changed one byte of the payload's file, not its size
};

const RepairRow kRepairs[] = {
    {"data_of_its_own", "var/data.db", false, false},
    {"a_changed_payload_file", "VERSION", true, false},
    {"a_payload_file_changed_keeping_its_size", "VERSION", true, true},
};

void PrintTo(const RepairRow &row, std::ostream *os) { *os << row.label; }

class Repair : public ::testing::TestWithParam<RepairRow> {};

TEST_P(Repair, ReinstallingTheSameFileOverAnEmptiedInfoKeepsTheOwnersData) {
    const RepairRow &row = GetParam();
    const std::string file = optest::BuildPackage(kPkg, kOld);
    ASSERT_EQ(0, optest::RunTool({"install", file}).status);
    ASSERT_EQ(0, optest::RunTool({"start", kPkg}).status);
    std::string owners = "the owner's own words\n";
    if (row.sameSize) {
        owners = optest::PayloadOf(kOld).at(row.file);
        ASSERT_FALSE(owners.empty());
        owners[0] = static_cast<char>(owners[0] == 'x' ? 'y' : 'x');
    }
    tavotest::WriteFile(std::string(kTarget) + "/" + row.file, owners);
    tavotest::WriteFile(std::string("/var/packages/") + kPkg + "/INFO", "");

    const optest::ToolRun run = optest::RunTool({"install", file});
    ASSERT_EQ(0, run.status) << optest::Printed(run);
    const std::string said = optest::Printed(run);
    EXPECT_EQ(kOld, optest::InstalledVersion(kPkg)) << said;
    EXPECT_TRUE(optest::Running(kPkg)) << "the repaired package does not run\n" << said;
    EXPECT_EQ(0, optest::RunTool({"status", kPkg}).status) << said;
    EXPECT_TRUE(reltest::HoldsPayload(kTarget, optest::PayloadOf(kOld))) << said;
    if (!row.inPayload) {
        EXPECT_EQ(owners, tavotest::ReadFile(std::string(kTarget) + "/" + row.file))
            << "the owner's data is lost\n"
            << said;
        // All of it went back: nothing of the broken installation stays aside.
        const std::string aside = tavotest::Run({"/usr/bin/find", "/volume1/@appstore", "-maxdepth",
                                                 "1", "-name", "@tavopkg-aside*"})
                                      .out;
        EXPECT_EQ("", aside) << said;
        EXPECT_EQ(std::string::npos, said.find("kept in")) << said;
        return;
    }
    // The new payload's file stands in the target; the owner's is kept where the tool says.
    const size_t at = said.find("kept in ");
    ASSERT_NE(std::string::npos, at) << "the tool does not say where the owner's file is\n" << said;
    std::string kept = said.substr(at + 8);
    kept = kept.substr(0, kept.find_first_of(" \n"));
    while (!kept.empty() && (kept.back() == '.' || kept.back() == ';')) kept.pop_back();
    EXPECT_EQ(owners, tavotest::ReadFile(kept + "/" + row.file)) << said;
    // Only what differs from the new payload stays there.
    EXPECT_TRUE(reltest::HoldsExactly(kept, {{row.file, owners}})) << said;
}

INSTANTIATE_TEST_SUITE_P(BrokenInfo, Repair, ::testing::ValuesIn(kRepairs),
                         [](const ::testing::TestParamInfo<RepairRow> &i) {
                             return std::string(i.param.label);
                         });

TEST(InstallStart, AnUpgradeOfAStoppedPackageRunsAfterwards) {
    ASSERT_EQ(0, optest::RunTool({"install", optest::BuildPackage(kPkg, kOld)}).status);
    optest::WriteData(kPkg);
    ASSERT_FALSE(optest::Running(kPkg));
    const optest::ToolRun run =
        optest::RunTool({"install", optest::BuildPackage(kPkg, kNew), "--start"});
    EXPECT_EQ(0, run.status) << optest::Printed(run);
    EXPECT_TRUE(optest::Whole(kPkg, kNew, true)) << optest::Printed(run);
    EXPECT_TRUE(optest::Running(kPkg)) << optest::Printed(run);
    EXPECT_TRUE(tavotest::Exists(std::string("/var/packages/") + kPkg + "/enabled"));
    EXPECT_NE(std::string::npos, run.out.find("it is running")) << optest::Printed(run);
}

}  // namespace
