// Every file written in place of another reaches the disk before its name does: the temporary
// file beside it is synced before the rename, and the directory after it, so that a power cut
// leaves the old file or the new one under the name, never an empty or torn one. The order is
// read from a library preloaded into the writing program (durability/sync_trace.c).

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/support.h"
#include "tools/tools_fixtures.h"

namespace {

const char kTrace[] = "/tmp/sync-trace";

// One line of the trace.
struct Event {
    std::string pid, what, kind, path, to;  // path: what was synced, or what was renamed
};

std::vector<Event> ReadTrace() {
    std::vector<Event> events;
    for (const std::string &line : tavotest::ReadLines(kTrace)) {
        std::vector<std::string> f;
        std::istringstream in(line);
        for (std::string field; std::getline(in, field, '\t');) f.push_back(field);
        Event e;
        if (f.size() == 3 && (f[1] == "fsync" || f[1] == "fdatasync")) {
            e = {f[0], f[1], "", f[2], ""};
        } else if (f.size() == 5 && f[1] == "rename") {
            e = {f[0], f[1], f[2], f[3], f[4]};
        } else {
            ADD_FAILURE() << "unreadable trace line: " << line;
            continue;
        }
        events.push_back(e);
    }
    return events;
}

std::string DirOf(const std::string &path) {
    const size_t slash = path.rfind('/');
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Checks every rename of a file in the trace but those to a name that begins with one of unsynced;
// answers the names the files were renamed to.
std::set<std::string> ExpectEveryRenameDurable(const std::vector<Event> &events,
                                               const std::vector<std::string> &unsynced = {}) {
    std::set<std::string> renamed;
    for (size_t i = 0; i < events.size(); ++i) {
        const Event &r = events[i];
        if (r.what != "rename" || r.kind != "file") continue;
        renamed.insert(r.to);
        bool exempt = false;
        for (const std::string &prefix : unsynced) exempt = exempt || r.to.rfind(prefix, 0) == 0;
        if (exempt) continue;
        bool fileSynced = false, dirSynced = false;
        for (size_t j = 0; j < i; ++j)
            fileSynced = fileSynced || (events[j].pid == r.pid && events[j].what != "rename" &&
                                        events[j].path == r.path);
        for (size_t j = i + 1; j < events.size(); ++j)
            dirSynced = dirSynced || (events[j].pid == r.pid && events[j].what != "rename" &&
                                      events[j].path == DirOf(r.to));
        EXPECT_TRUE(fileSynced) << r.path << " was renamed to " << r.to << " unsynced";
        EXPECT_TRUE(dirSynced) << DirOf(r.to) << " was not synced after the rename to " << r.to;
        // A rename is atomic only within one directory of one file system.
        EXPECT_EQ(DirOf(r.to), DirOf(r.path)) << "the temporary of " << r.to;
    }
    return renamed;
}

// While it lives, the programs this process starts are traced into kTrace.
class Traced {
  public:
    Traced() {
        unlink(kTrace);
        const char *asan = getenv("ASAN_OPTIONS");
        if (asan) asan_ = asan;
        // The preloaded library comes before the sanitizer's runtime, which would refuse to start.
        setenv("ASAN_OPTIONS",
               (asan_ + (asan_.empty() ? "" : ":") + "verify_asan_link_order=0").c_str(), 1);
        setenv("LD_PRELOAD", TAVOTEST_SYNC_TRACE_LIB, 1);
        setenv("TAVOTEST_SYNC_TRACE", kTrace, 1);
    }
    ~Traced() {
        unsetenv("LD_PRELOAD");
        unsetenv("TAVOTEST_SYNC_TRACE");
        if (asan_.empty())
            unsetenv("ASAN_OPTIONS");
        else
            setenv("ASAN_OPTIONS", asan_.c_str(), 1);
    }
    Traced(const Traced &) = delete;
    Traced &operator=(const Traced &) = delete;

  private:
    std::string asan_;
};

struct WriteCase {
    const char *kind;    // the probe's write
    const char *before;  // the file's content before, or null for none
    const char *after;   // its content after
    bool throughLink;    // the path is root's own link to the file, which is written through
};

void PrintTo(const WriteCase &c, std::ostream *os) {
    *os << c.kind << (c.before ? "_over_a_file" : "") << (c.throughLink ? "_through_a_link" : "");
}

class AtomicWrite : public testing::TestWithParam<WriteCase> {};

// The writer and each of its users: one file renamed into place, synced before, its directory
// after.
TEST_P(AtomicWrite, SyncsTheFileBeforeItsNameAndTheDirectoryAfter) {
    const WriteCase &c = GetParam();
    const std::string dir = "/tmp/written", file = dir + "/file";
    tavotest::MakeDirs(dir);
    std::string path = file;
    if (c.throughLink) {
        tavotest::MakeDirs("/tmp/links");
        path = "/tmp/links/file";
        ASSERT_EQ(0, symlink(file.c_str(), path.c_str()));
    }
    if (c.before) tavotest::WriteFile(file, c.before, 0640);

    tavotest::RunResult r;
    {
        Traced traced;
        r = tavotest::Run({TAVOTEST_WRITE_PROBE, c.kind, path});
    }
    ASSERT_EQ(0, r.status) << r.out;
    EXPECT_EQ(c.after, tavotest::ReadFile(file));
    if (c.throughLink) {
        EXPECT_EQ(file, tavotest::ReadLink(path)) << "the link was replaced";
    }
    if (c.before && std::string(c.kind) == "keep-mode") {
        EXPECT_EQ(0640, tavotest::FileMode(file));
    }

    const std::vector<Event> events = ReadTrace();
    EXPECT_EQ(std::set<std::string>{file}, ExpectEveryRenameDurable(events))
        << "the files renamed into place";
}

INSTANTIATE_TEST_SUITE_P(
    Writes, AtomicWrite,
    testing::Values(WriteCase{"whole", nullptr, "whole\n", false},
                    WriteCase{"whole", "old\n", "whole\n", false},
                    WriteCase{"whole", "old\n", "whole\n", true},
                    WriteCase{"pieces", nullptr, "pieces\n", false},
                    WriteCase{"keep-mode", "old\n", "kept\n", false},
                    WriteCase{"json", nullptr, "{\"json\":1}", false},
                    WriteCase{"set-key", "other=\"1\"\n", "other=\"1\"\nkey=\"value\"\n", false},
                    WriteCase{"remove-key", "gone=\"1\"\nkept=\"2\"\n", "kept=\"2\"\n", false},
                    WriteCase{"replace", "an old text\n", "an new text\n", false}));

// What the tool writes while it installs, upgrades and uninstalls a package and changes the
// settings: the recovery journal, the registry, the tasks, the key files.
TEST(ToolWrites, EveryFileRenamedIntoPlaceIsSyncedBeforeAndItsDirectoryAfter) {
    using tooltest::Tool;
    const std::string v1 = tooltest::BuildExample("demo-clock");
    const std::string src = tooltest::CopyExample("demo-clock");
    tooltest::SetInfoKey(src + "/INFO", "version", "1.1-0001");
    ASSERT_EQ(0, Tool({"build", src, "-o", "/tmp/clock-1.1.tpk"}).status);

    {
        Traced traced;
        for (const std::vector<std::string> &args :
             {std::vector<std::string>{"install", v1, "--start"},
              {"install", "/tmp/clock-1.1.tpk"},
              {"settings", "--desktop", "on", "--auto-update", "all"},
              {"uninstall", "demo-clock"}}) {
            const tooltest::ToolResult r = Tool(args);
            ASSERT_EQ(0, r.status) << args[0] << ": " << r.out << r.err;
        }
    }
    // What only this boot needs may be renamed unsynced: /tmp (the progress file handed to the
    // scripts) goes with the boot, and the note of the program an operation runs is read by this
    // boot alone (the next one reads a torn note as none; the program is gone with the machine).
    const std::set<std::string> renamed =
        ExpectEveryRenameDurable(ReadTrace(), {"/tmp/", "/var/packages/@tavopkg/running."});
    // The trace saw each kind of writer at work.
    for (const char *place : {"/var/packages/@tavopkg/", "/var/packages/demo-clock/",
                              "/var/tavo/platform/tasks/", "/etc/tavoinfo.conf"}) {
        bool seen = false;
        for (const std::string &r : renamed) seen = seen || r.rfind(place, 0) == 0;
        EXPECT_TRUE(seen) << "no file renamed into " << place;
    }
}

}  // namespace
