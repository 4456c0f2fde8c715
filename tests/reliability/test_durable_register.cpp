// A registered package reaches the disk before the journal says it is registered: traced with
// strace, a fresh install and an upgrade sync the file systems of the registry entry and of the
// target and fsync their directories after the journal's step "register" and before its write
// of the step after it ("postinst"), from which on a crash is finished, not undone.

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>
#include <vector>

#include "operation_fixtures.h"
#include "support/support.h"

namespace {

const char kPkg[] = "durable";
const char kTraces[] = "/tmp/durable-trace";

// One system call of the tool's own trace: its name, the path of its descriptor and its line.
struct Call {
    std::string name;
    std::string path;
    std::string line;
};

std::vector<Call> ToolCalls(const std::string &journalName) {
    // strace -ff writes one file a process: the tool's is the one that writes the journal.
    std::vector<Call> calls;
    DIR *d = opendir("/tmp");
    if (!d) return calls;
    const std::string prefix = std::string(kTraces).substr(5) + ".";
    while (const struct dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        const std::string path = "/tmp/" + name;
        if (tavotest::ReadFile(path).find(journalName) == std::string::npos) continue;
        for (const std::string &line : tavotest::ReadLines(path)) {
            // "NAME(FD<PATH>...": a call on a descriptor strace names the path of.
            const size_t open = line.find('(');
            if (open == 0 || open == std::string::npos) continue;
            if (!std::all_of(line.begin(), line.begin() + static_cast<long>(open), [](char c) {
                    return isalnum(static_cast<unsigned char>(c)) || c == '_';
                }))
                continue;
            size_t at = open + 1;
            while (at < line.size() && isdigit(static_cast<unsigned char>(line[at]))) ++at;
            if (at == open + 1 || at >= line.size() || line[at] != '<') continue;
            const size_t close = line.find('>', at);
            if (close == std::string::npos) continue;
            calls.push_back({line.substr(0, open), line.substr(at + 1, close - at - 1), line});
        }
    }
    closedir(d);
    return calls;
}

// The index of the write of the journal that names step, or -1.
long JournalWrite(const std::vector<Call> &calls, const std::string &journal,
                  const std::string &step) {
    // strace writes the JSON's quotes as \"; a blank may stand on either side of the colon.
    const std::string q = "\\\"";
    std::vector<std::string> says;
    for (const char *colon : {":", " :", ": ", " : "})
        says.push_back(q + "step" + q + colon + q + step + q);
    for (size_t i = 0; i < calls.size(); ++i) {
        if (calls[i].name != "write" || calls[i].path.find(journal) == std::string::npos) continue;
        for (const std::string &s : says)
            if (calls[i].line.find(s) != std::string::npos) return static_cast<long>(i);
    }
    return -1;
}

struct SyncRow {
    const char *label;
    bool upgrade;
};

const SyncRow kRows[] = {{"fresh_install", false}, {"upgrade", true}};

void PrintTo(const SyncRow &row, std::ostream *os) { *os << row.label; }

class DurableRegistration : public ::testing::TestWithParam<SyncRow> {};

TEST_P(DurableRegistration, RegistryAndTargetAreSyncedBeforeTheJournalPassesRegister) {
    if (GetParam().upgrade) {
        ASSERT_EQ(0, optest::RunTool({"install", optest::BuildPackage(kPkg, "1.0")}).status);
    }
    // Traced, the sanitizer's leak check cannot run.
    const char *asan = getenv("ASAN_OPTIONS");
    setenv("ASAN_OPTIONS", (std::string(asan ? asan : "") + ":detect_leaks=0").c_str(), 1);
    const tavotest::RunResult run =
        tavotest::Run({"/usr/bin/strace", "-ff", "-y", "-s", "65536", "-o", kTraces, "-e",
                       "trace=write,fsync,fdatasync,syncfs,sync", optest::kTool, "install",
                       optest::BuildPackage(kPkg, GetParam().upgrade ? "2.0" : "1.0")});
    ASSERT_EQ(0, run.status) << run.out;

    const std::string journal = std::string("journal.") + kPkg + ".json";
    const std::vector<Call> calls = ToolCalls(journal);
    ASSERT_FALSE(calls.empty()) << "no trace of the tool";
    const long registered = JournalWrite(calls, journal, "register");
    const long postinst = JournalWrite(calls, journal, "postinst");
    ASSERT_GE(registered, 0) << "the journal never said register";
    ASSERT_GT(postinst, registered) << "the journal never said postinst after register";

    const std::string reg = std::string("/var/packages/") + kPkg;
    const std::string target = std::string("/volume1/@appstore/") + kPkg;
    struct Want {
        const char *call;
        std::string path;
        const char *what;
    } wants[] = {
        {"syncfs", reg, "the registry's file system"},
        {"fsync", reg, "the registry entry's directory"},
        {"fsync", reg + "/scripts", "the registered scripts' directory"},
        {"fsync", "/var/packages", "the registry's directory"},
        {"syncfs", target, "the target's file system"},
        {"fsync", target, "the target directory"},
        {"fsync", "/volume1/@appstore", "the directory of the target"},
    };
    for (const Want &w : wants) {
        bool found = false;
        for (long i = registered + 1; i < postinst && !found; ++i)
            found = calls[i].name == w.call && calls[i].path == w.path;
        EXPECT_TRUE(found) << "no " << w.call << " of " << w.what << " (" << w.path
                           << ") before the journal said postinst";
    }
}

INSTANTIATE_TEST_SUITE_P(Operations, DurableRegistration, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<SyncRow> &i) {
                             return std::string(i.param.label);
                         });

}  // namespace
