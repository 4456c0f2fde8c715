// Acquire and release through the worker table, the owned-resource record,
// rollback, and the record's backup across an upgrade.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <tavoplatform/error.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "resource/api_internal.h"
#include "support/json_fixtures.h"
#include "support/support.h"
#include "tavopkg/json_util.h"
#include "tavopkg/resource.h"

using namespace TAVOPackageTool;
using namespace TAVOPackageTool::Resource;
using namespace tavotest;

namespace {

const char kOwn[] = "/var/packages/foo/conf/resource.own";

Json::Value ReadJson(const std::string &path) {
    Json::Value v;
    EXPECT_TRUE(fromFile(v, path)) << path;
    return v;
}

PackageInfo Installed(const std::string &resource) {
    PackageDir dir;
    dir.name = "foo";
    dir.info = {{"maintainer", "m"}, {"description", "d"}};
    dir.payload = {{"bin/tool", "#!/bin/sh\n"}, {"lib/x.so", "elf"}};
    if (!resource.empty()) {
        dir.files["conf/resource"] = resource;
    }
    MakePackageDir(dir);
    MakeDirs("/var/packages/foo/conf");
    PackageInfo info;
    info.package = "foo";
    return info;
}

// Workers that write down every call, for the order of the walks.
std::vector<std::string> g_calls;

template <int N, int AcquireResult>
class Recorder : public WorkerIface {
  public:
    int Acquire(const RuntimeInfo &, const Json::Value *, const Json::Value &decl,
                Json::Value &record) override {
        g_calls.push_back("acquire " + std::to_string(N));
        record["got"] = decl;
        if (AcquireResult == 1) {
            TLIBCErrSetEx(0x1234, "recorder", N);
        }
        return AcquireResult;
    }
    int Rollback(const RuntimeInfo &, const Json::Value *, Json::Value &record) override {
        g_calls.push_back("rollback " + std::to_string(N));
        record.removeMember("got");
        TLIBCErrSetEx(0x9999, "rollback", N);
        return 0;
    }
    int Release(const RuntimeInfo &, const Json::Value *, Json::Value &record) override {
        g_calls.push_back("release " + std::to_string(N));
        record.removeMember("got");
        return 0;
    }
};

template <class W>
WorkerIface *Make() {
    return new W();
}
WorkerIface *MakeNothing() { return nullptr; }

}  // namespace

TEST(ResourceApi, StartAcquireLinksAndStopReleaseUnlinks) {
    PackageInfo info = Installed(R"({"sdk-plugins":{"plugins":{"ev":"bin/tool"}}})");
    ASSERT_TRUE(Acquire(TIMING_START_STOP, info, nullptr, ""));
    EXPECT_EQ("/var/packages/foo/target/bin/tool", ReadLink("/usr/local/libexec/ev/foo"));
    EXPECT_EQ(JsonOf(R"({"sdk-plugins":{"plugins":["/usr/local/libexec/ev/foo"]}})"),
              ReadJson(kOwn));
    EXPECT_EQ(0600, FileMode(kOwn));

    ASSERT_TRUE(Release(TIMING_START_STOP, info, nullptr, ""));
    EXPECT_TRUE(ReadLink("/usr/local/libexec/ev/foo").empty());
    EXPECT_EQ(JsonOf(R"({"sdk-plugins":{}})"), ReadJson(kOwn));
}

// Only the moment a worker is made for calls it; the record is still written.
TEST(ResourceApi, OtherTimingsCallNoWorkerButWriteTheRecord) {
    PackageInfo info = Installed(R"({"sdk-plugins":{"plugins":{"ev":"bin/tool"}}})");
    ASSERT_TRUE(Acquire(TIMING_PREINST_POSTUNINST, info, nullptr, ""));
    EXPECT_EQ(JsonOf("{}"), ReadJson(kOwn));

    WriteFile(kOwn, R"({"sdk-plugins":{"plugins":["/usr/local/libexec/x/foo"]}})");
    ASSERT_TRUE(Acquire(TIMING_POSTINST_PREUNINST, info, nullptr, ""));
    EXPECT_EQ(JsonOf(R"({"sdk-plugins":{"plugins":["/usr/local/libexec/x/foo"]}})"),
              ReadJson(kOwn));
    EXPECT_FALSE(Exists("/usr/local/libexec/ev"));

    // The start/stop worker needs its own member to run.
    Installed(R"({"other":{}})");
    ASSERT_TRUE(Acquire(TIMING_START_STOP, info, nullptr, ""));
    EXPECT_EQ(JsonOf(R"({"sdk-plugins":{"plugins":["/usr/local/libexec/x/foo"]}})"),
              ReadJson(kOwn));
}

TEST(ResourceApi, MissingAndUnreadableFiles) {
    PackageInfo info = Installed("");
    EXPECT_TRUE(Acquire(TIMING_START_STOP, info, nullptr, ""));
    EXPECT_FALSE(Exists(kOwn));
    EXPECT_TRUE(Release(TIMING_START_STOP, info, nullptr, ""));
    EXPECT_FALSE(Exists(kOwn));

    // A parse failure is not mistaken for "nothing declared", whatever error is left over.
    WriteFile("/var/packages/foo/conf/resource", "{not json");
    TLIBCErrSetEx(0x0700, "earlier", 1);
    EXPECT_FALSE(Acquire(TIMING_START_STOP, info, nullptr, ""));
    EXPECT_TRUE(SyslogContains("Failed to read /var/packages/foo/conf/resource"));

    // An unreadable record stops both walks before any worker runs.
    WriteFile("/var/packages/foo/conf/resource",
              R"({"sdk-plugins":{"plugins":{"ev":"bin/tool"}}})");
    WriteFile(kOwn, "[1,2");
    TLIBCErrSetEx(0x0700, "earlier", 1);
    EXPECT_FALSE(Acquire(TIMING_START_STOP, info, nullptr, ""));
    EXPECT_FALSE(Release(TIMING_START_STOP, info, nullptr, ""));
    EXPECT_FALSE(Exists("/usr/local/libexec/ev"));
    // So does a record that is JSON but not an object.
    WriteFile(kOwn, "[]");
    EXPECT_FALSE(Acquire(TIMING_START_STOP, info, nullptr, ""));
    EXPECT_EQ("[]", ReadFile(kOwn));
}

// The second plug-in cannot be linked: the first one's link goes again, the
// record is written without it and the worker's error is what remains.
TEST(ResourceApi, AWorkerFailureRollsBackWhatThisAcquisitionMade) {
    PackageInfo info = Installed(R"({"sdk-plugins":{"plugins":{"a":"bin/tool","b":"lib/x.so"}}})");
    WriteFile("/usr/local/libexec/b", "in the way");
    EXPECT_FALSE(Acquire(TIMING_START_STOP, info, nullptr, ""));
    EXPECT_TRUE(IsDir("/usr/local/libexec/a"));
    EXPECT_TRUE(ReadLink("/usr/local/libexec/a/foo").empty());
    EXPECT_EQ(JsonOf(R"({"sdk-plugins":{}})"), ReadJson(kOwn));
    EXPECT_EQ(0x3c00, TLIBCErrGet());
}

TEST(ResourceApi, WalkOrderRollbackAndUnmadeWorkers) {
    PackageInfo info = Installed(R"({"w1":1,"w2":2,"w3":3,"w4":4,"none":0})");
    const WorkerEntry table[] = {
        {"w1", TIMING_START_STOP, Make<Recorder<1, 0>>},
        {"none", TIMING_START_STOP, MakeNothing},
        {"w4", TIMING_PREINST_POSTUNINST, Make<Recorder<4, 0>>},
        {"w2", TIMING_START_STOP, Make<Recorder<2, 1>>},
        {"w3", TIMING_START_STOP, Make<Recorder<3, 0>>},
        {nullptr, TIMING_START_STOP, nullptr},
    };
    g_calls.clear();
    EXPECT_FALSE(AcquireWith(table, TIMING_START_STOP, info, nullptr, ""));
    EXPECT_EQ((std::vector<std::string>{"acquire 1", "acquire 2", "rollback 2", "rollback 1"}),
              g_calls);
    EXPECT_EQ(0x1234, TLIBCErrGet());
    EXPECT_TRUE(SyslogContains("Skip none when acquire resource"));
    EXPECT_EQ(JsonOf(R"({"w1":{},"w2":{}})"), ReadJson(kOwn));

    const WorkerEntry good[] = {
        {"w1", TIMING_START_STOP, Make<Recorder<1, 0>>},
        {"none", TIMING_START_STOP, MakeNothing},
        {"w3", TIMING_START_STOP, Make<Recorder<3, 0>>},
        {nullptr, TIMING_START_STOP, nullptr},
    };
    g_calls.clear();
    EXPECT_TRUE(AcquireWith(good, TIMING_START_STOP, info, nullptr, ""));
    EXPECT_EQ(JsonOf(R"({"w1":{"got":1},"w2":{},"w3":{"got":3}})"), ReadJson(kOwn));
    WriteFile(kOwn, R"({"w1":{"got":1},"w2":{},"w3":{"got":3},"none":{}})");
    g_calls.clear();
    EXPECT_TRUE(ReleaseWith(good, TIMING_START_STOP, info, nullptr, ""));
    EXPECT_EQ((std::vector<std::string>{"release 3", "release 1"}), g_calls);
    EXPECT_TRUE(SyslogContains("Skip none when release resource"));
    EXPECT_EQ(JsonOf(R"({"w1":{},"w2":{},"w3":{},"none":{}})"), ReadJson(kOwn));
}

// During install the files live in the working directory and the worker sees its package folder.
TEST(ResourceApi, WorkingDirectoryForm) {
    PackageInfo info;
    info.package = "foo";
    WriteFile("/tmp/work/conf/resource", R"({"sdk-plugins":{"plugins":{"ev":"bin/tool"}}})");
    WriteFile("/tmp/work/package/bin/tool", "#!/bin/sh\n");
    ASSERT_TRUE(Acquire(TIMING_START_STOP, info, nullptr, "/tmp/work"));
    EXPECT_EQ("/tmp/work/package/bin/tool", ReadLink("/usr/local/libexec/ev/foo"));
    EXPECT_TRUE(Exists("/tmp/work/conf/resource.own"));
    EXPECT_FALSE(Exists(kOwn));
}

TEST(ResourceApi, BackupAndRestoreWithinOneProcess) {
    PackageInfo info = Installed("");
    const std::string backup = "/var/@tmp/resource.foo." + std::to_string(getpid());

    // Nothing to save: both succeed and nothing is written.
    EXPECT_TRUE(BackupResourceFile(info));
    EXPECT_EQ(0700, FileMode("/var/@tmp"));
    EXPECT_TRUE(RestoreResourceFile(info, "/tmp/work"));
    EXPECT_FALSE(Exists("/tmp/work/conf/resource.own"));

    WriteFile(kOwn, R"({"sdk-plugins":{"plugins":["/usr/local/libexec/ev/foo"]}})", 0644);
    ASSERT_TRUE(BackupResourceFile(info));
    EXPECT_FALSE(Exists(kOwn));
    chmod(backup.c_str(), 0644);
    MakeDirs("/tmp/work/conf");
    ASSERT_TRUE(RestoreResourceFile(info, "/tmp/work"));
    EXPECT_EQ(JsonOf(R"({"sdk-plugins":{"plugins":["/usr/local/libexec/ev/foo"]}})"),
              ReadJson("/tmp/work/conf/resource.own"));
    EXPECT_EQ(0600, FileMode("/tmp/work/conf/resource.own"));
    EXPECT_TRUE(Exists(backup));
}

// The backup directory is open to everyone: a link planted at the backup
// name must not feed another file into the new record.
TEST(ResourceApi, RestoreRefusesALinkAtTheBackupName) {
    PackageInfo info = Installed("");
    MakeDirs("/var/@tmp");
    WriteFile("/tmp/forged", R"({"sdk-plugins":{"plugins":["/etc/passwd"]}})");
    const std::string backup = "/var/@tmp/resource.foo." + std::to_string(getpid());
    ASSERT_EQ(0, symlink("/tmp/forged", backup.c_str()));
    MakeDirs("/tmp/work/conf");
    EXPECT_FALSE(RestoreResourceFile(info, "/tmp/work"));
    EXPECT_FALSE(Exists("/tmp/work/conf/resource.own"));
}

// A record that cannot be written lists nothing, so nothing would ever take
// the links down: the acquisition removes them again and fails.
TEST(ResourceApi, RecordThatCannotBeWrittenLeavesNoLinks) {
    struct Case {
        const char *label;
        bool readOnly;  // else: the volume is full
    } cases[] = {{"read-only", true}, {"full", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        PackageInfo info = Installed("");
        const std::string conf = "/var/packages/foo/conf";
        ASSERT_EQ(0, mount("tmpfs", conf.c_str(), "tmpfs", 0, "size=64k"));
        WriteFile(conf + "/resource", R"({"sdk-plugins":{"plugins":{"ev":"bin/tool"}}})");
        if (c.readOnly) {
            ASSERT_EQ(0, mount("tmpfs", conf.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, "size=64k"));
        } else {
            // Fill every block; a write of what is left fails short.
            tavotest::Sh("dd if=/dev/zero of=" + conf + "/fill bs=4k 2>/dev/null; true");
        }
        EXPECT_FALSE(Acquire(TIMING_START_STOP, info, nullptr, ""));
        EXPECT_TRUE(ReadLink("/usr/local/libexec/ev/foo").empty());
        EXPECT_FALSE(Exists("/usr/local/libexec/ev/foo"));
        EXPECT_EQ(0, umount(conf.c_str()));
        RemoveAll("/var/packages/foo");
    }
}
