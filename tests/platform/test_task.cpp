// Background-task records.

#include <gtest/gtest.h>
#include <tavoplatform/task.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "support/support.h"

namespace {

// Creates task records, changes them through one object and looks at them through another or
// straight in the file. A record is one JSON file per task, and it is the only thing two Task
// objects on the same id share: each keeps its own copy and sees the other's writes after a
// reload. Constructing a Task creates the record if it is absent, while later writes only change
// one that still exists. Between beginUpdate and endUpdate, changes stay in the object.
const char kOwner[] = "@administrators";

// Reads the record past the Task class, so a test sees what was really written and not what an
// object remembers.
Json::Value OnDisk(const std::string &id) {
    Json::Value v;
    Json::CharReaderBuilder b;
    std::string text = tavotest::ReadFile(LMX::Task::recordPath(id)), errs;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    r->parse(text.data(), text.data() + text.size(), &v, &errs);
    return v;
}

TEST(Tasks, RecordFileNamesAreReversible) {
    for (const char *id :
         {"@TAVOPKG_DOWNLOAD_foo", "@TAVOPKG_STARTSTOP_a.b-c", "x/../../etc/passwd", "%41 z"}) {
        std::string path = LMX::Task::recordPath(id);
        std::string dir = std::string(tavotest::kPlatformDir) + "/tasks/";
        // rfind from position 0 is a test for a prefix: the path must begin with the tasks
        // directory, even for an id such as x/../../etc/passwd.
        ASSERT_EQ(0u, path.rfind(dir, 0)) << path;
        std::string name = path.substr(dir.size());
        // With no slash left in the name, an id cannot lead into another directory.
        EXPECT_EQ(std::string::npos, name.find('/')) << name;
        EXPECT_EQ(id, LMX::Task::idFromRecordName(name));
    }
    // The percent sign is escaped as well; otherwise an id that already looks escaped could share
    // a file with the plain one.
    EXPECT_NE(LMX::Task::recordPath("a.b"), LMX::Task::recordPath("a%2Eb"));
}

TEST(Tasks, CreatedWithOwnerAndPropertiesWrittenAtOnce) {
    LMX::Task t(kOwner, "@TAVOPKG_STARTSTOP_foo");
    EXPECT_EQ("@TAVOPKG_STARTSTOP_foo", t.getTaskId());
    // The constructor alone has written this record; no property is set yet.
    Json::Value rec = OnDisk("@TAVOPKG_STARTSTOP_foo");
    EXPECT_EQ(kOwner, rec["owner"].asString());
    EXPECT_FALSE(rec["finished"].asBool());

    Json::Value data(Json::objectValue);
    data["id"] = "foo";
    data["status"] = "starting";
    // No update is open, so the property reaches the file before the call returns.
    ASSERT_TRUE(t.setProperty("data", data));
    EXPECT_EQ("starting",
              OnDisk("@TAVOPKG_STARTSTOP_foo")["properties"]["data"]["status"].asString());
    EXPECT_TRUE(t.getProperty("missing").isNull());

    LMX::TaskMgr mgr(kOwner);
    ASSERT_TRUE(mgr.hasTask("@TAVOPKG_STARTSTOP_foo"));
    // A task belongs to its owner: a manager for another owner does not find it, although the file
    // is there.
    EXPECT_FALSE(LMX::TaskMgr("someone").hasTask("@TAVOPKG_STARTSTOP_foo"));
    EXPECT_FALSE(mgr.hasTask("@TAVOPKG_STARTSTOP_bar"));
    EXPECT_EQ(nullptr, mgr.getTask("@TAVOPKG_STARTSTOP_bar"));
    std::unique_ptr<LMX::Task> again = mgr.getTask("@TAVOPKG_STARTSTOP_foo");
    ASSERT_NE(nullptr, again);
    EXPECT_EQ("foo", again->getProperty("data")["id"].asString());
}

TEST(Tasks, UpdateIsSeenWhole) {
    LMX::Task writer(kOwner, "@TAVOPKG_DOWNLOAD_foo");
    LMX::Task reader(kOwner, "@TAVOPKG_DOWNLOAD_foo");
    writer.beginUpdate();
    // Inside an update this succeeds without touching the file, so the reader's reload still finds
    // the old record.
    ASSERT_TRUE(writer.setProperty("progress", 0.5));
    ASSERT_TRUE(writer.setProperty("data", Json::Value("x")));
    ASSERT_TRUE(reader.reload());
    EXPECT_TRUE(reader.getProperty("progress").isNull()) << "visible before endUpdate";
    ASSERT_TRUE(writer.endUpdate());
    // The reader must reload again, since its copy dates from before endUpdate.
    ASSERT_TRUE(reader.reload());
    EXPECT_DOUBLE_EQ(0.5, reader.getProperty("progress").asDouble());
    EXPECT_EQ("x", reader.getProperty("data").asString());
}

TEST(Tasks, RemoveFinishAndReload) {
    LMX::Task t(kOwner, "@TAVOPKG_DOWNLOAD_foo");
    t.setProperty("data", Json::Value(Json::objectValue));
    // With false the finished record stays on disk, marked as finished; the call with true further
    // down deletes it.
    ASSERT_TRUE(t.finish(false));
    EXPECT_TRUE(OnDisk("@TAVOPKG_DOWNLOAD_foo")["finished"].asBool());

    // Someone else removes it: a reload finds nothing.
    LMX::Task other(kOwner, "@TAVOPKG_DOWNLOAD_foo");
    ASSERT_TRUE(other.remove());
    EXPECT_FALSE(tavotest::Exists(LMX::Task::recordPath("@TAVOPKG_DOWNLOAD_foo")));
    // The failed reload also empties the object, so data set before the removal can no longer be
    // read from it.
    EXPECT_FALSE(t.reload());
    EXPECT_TRUE(t.getProperty("data").isNull());
    EXPECT_FALSE(LMX::TaskMgr(kOwner).hasTask("@TAVOPKG_DOWNLOAD_foo"));
    EXPECT_TRUE(t.remove()) << "removing a removed record is not an error";

    LMX::Task gone(kOwner, "@TAVOPKG_DOWNLOAD_bar");
    ASSERT_TRUE(gone.finish(true));
    EXPECT_FALSE(tavotest::Exists(LMX::Task::recordPath("@TAVOPKG_DOWNLOAD_bar")));
}

TEST(Tasks, AWriteNeverBringsBackARemovedRecord) {
    // Whoever holds a task open loses the race with its removal: every kind of write fails and
    // leaves the record removed; opening the task anew makes it again.
    const std::string id = "@TAVOPKG_DOWNLOAD_foo";
    // Each entry returns the result of the call that writes the file. In endUpdate the result of
    // setProperty is dropped, because that call only changes the object.
    const std::vector<std::pair<const char *, std::function<bool(LMX::Task &)>>> writes = {
        {"setProperty", [](LMX::Task &t) { return t.setProperty("progress", 0.5); }},
        {"endUpdate",
         [](LMX::Task &t) {
             t.beginUpdate();
             t.setProperty("progress", 0.5);
             return t.endUpdate();
         }},
        {"finish", [](LMX::Task &t) { return t.finish(false); }},
    };
    for (const auto &w : writes) {
        // The round before left the record removed, so this constructor has to make it again; the
        // next line checks that it did.
        LMX::Task t(kOwner, id);
        ASSERT_TRUE(tavotest::Exists(LMX::Task::recordPath(id))) << w.first;
        // A second, short-lived object removes the record while t still holds it open.
        ASSERT_TRUE(LMX::Task(kOwner, id).remove());
        EXPECT_FALSE(w.second(t)) << w.first;
        EXPECT_FALSE(tavotest::Exists(LMX::Task::recordPath(id))) << w.first;
    }
    LMX::Task again(kOwner, id);
    EXPECT_TRUE(again.setProperty("progress", 0.25));
    EXPECT_EQ(0.25, OnDisk(id)["properties"]["progress"].asDouble());
}

TEST(Tasks, NoTemporaryFilesLeft) {
    LMX::Task t(kOwner, "@TAVOPKG_DOWNLOAD_foo");
    for (int i = 0; i < 20; ++i) t.setProperty("progress", i / 20.0);
    tavotest::RunResult ls =
        tavotest::RunProgram({"/bin/ls", "-A", std::string(tavotest::kPlatformDir) + "/tasks"});
    // Twenty writes leave one file, whose name has the at sign escaped as %40. The -A option also
    // lists names that begin with a dot, so a hidden temporary file would show.
    EXPECT_EQ("%40TAVOPKG_DOWNLOAD_foo.json\n", ls.out);
}

}  // namespace
