// The "sdk-plugins" worker and the path helpers, on a real target directory.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <tavoplatform/error.h>
#include <unistd.h>

#include <string>

#include "support/json_fixtures.h"
#include "support/support.h"
#include "tavopkg/json_util.h"
#include "tavopkg/resource.h"

using namespace TAVOPackageTool;
using namespace TAVOPackageTool::Resource;
using namespace tavotest;

namespace {

// Sets up an installed-package layout on disk, runs the sdk-plugins worker on it and compares what
// it leaves behind: link texts, file modes, the Json record and the last error code. Acquire turns
// a declaration of event names and files into links below this root and lists their paths in the
// record; Release later takes that same record to know what to remove. MakeTarget supplies the
// layout, in which the registry path is a symlink to the volume directory, so a path can be
// written in two ways. The ResourceUtil cases call the path helpers directly on that layout.
const char kRoot[] = "/usr/local/libexec/";

// A target as an installed package sees it: the registry link to the volume directory.
RuntimeInfo MakeTarget(const std::string &name) {
    const std::string real = "/volume1/@appstore/" + name;
    MakeDirs(real + "/bin");
    // Written without execute permission, so the 0555 seen after Acquire can only come from the
    // worker.
    WriteFile(real + "/bin/tool", "#!/bin/sh\n", 0644);
    WriteFile(real + "/lib/x.so", "elf", 0644);
    MakeDirs("/var/packages/" + name);
    // symlink fails with EEXIST on an existing name, so a link from an earlier call has to go
    // first.
    unlink(("/var/packages/" + name + "/target").c_str());
    EXPECT_EQ(0, symlink(real.c_str(), ("/var/packages/" + name + "/target").c_str()));
    // The target is the registry path, not the volume path; the expected link texts in the tests
    // depend on that difference.
    return RuntimeInfo{name, "/var/packages/" + name + "/target"};
}

}  // namespace

TEST(SdkPlugin, LinksEachPluginAndReleaseRemovesOnlyTheLinks) {
    RuntimeInfo info = MakeTarget("foo");
    SDKPlugin worker;
    Json::Value record(Json::objectValue);
    ASSERT_EQ(0,
              worker.Acquire(info, nullptr,
                             JsonOf(R"({"plugins":{"a/b/c":"bin/tool","hook":"bin/../lib/x.so"}})"),
                             record));

    // Links point through the unresolved target, with the rest resolved.
    EXPECT_EQ(info.target + "/bin/tool", ReadLink(std::string(kRoot) + "a/b/c/foo"));
    // "bin/../lib/x.so" has its dots folded to "lib/x.so", but the front stays
    // /var/packages/foo/target and does not become /volume1/@appstore/foo.
    EXPECT_EQ(info.target + "/lib/x.so", ReadLink(std::string(kRoot) + "hook/foo"));
    // The event "a/b/c" needs three nested directories, and the mode must hold for the
    // intermediate ones too, not just the last.
    for (const char *dir : {"a", "a/b", "a/b/c", "hook"}) {
        EXPECT_EQ(0755, FileMode(std::string(kRoot) + dir)) << dir;
    }
    EXPECT_EQ(0555, FileMode("/volume1/@appstore/foo/bin/tool"));
    // Arrays compare in order, so this also fixes the order of the recorded paths.
    EXPECT_EQ(
        JsonOf(R"({"plugins":["/usr/local/libexec/a/b/c/foo","/usr/local/libexec/hook/foo"]})"),
        record);

    // Release gets the record exactly as Acquire left it.
    ASSERT_EQ(0, worker.Release(info, nullptr, record));
    EXPECT_FALSE(Exists(std::string(kRoot) + "a/b/c/foo"));
    EXPECT_FALSE(Exists(std::string(kRoot) + "hook/foo"));
    // The event directory stays although its link is gone, since other packages may keep links in
    // it.
    EXPECT_TRUE(IsDir(std::string(kRoot) + "a/b/c"));
    EXPECT_FALSE(record.isMember("plugins"));
}

TEST(SdkPlugin, ReacquireReplacesTheLinkAndForgetsTheOldRecord) {
    RuntimeInfo info = MakeTarget("foo");
    MakeDirs(std::string(kRoot) + "ev");
    // A regular file sits where the link belongs; Acquire must replace it instead of failing
    // because the name is taken.
    WriteFile(std::string(kRoot) + "ev/foo", "stale");
    SDKPlugin worker;
    Json::Value record = JsonOf(R"({"plugins":["/usr/local/libexec/old/foo"],"other":1})");
    ASSERT_EQ(0, worker.Acquire(info, nullptr, JsonOf(R"({"plugins":{"ev":"bin/tool"}})"), record));
    EXPECT_EQ(info.target + "/bin/tool", ReadLink(std::string(kRoot) + "ev/foo"));
    // The new list replaces the old one and is not appended to it, while members the worker does
    // not own, here "other", survive.
    EXPECT_EQ(JsonOf(R"({"plugins":["/usr/local/libexec/ev/foo"],"other":1})"), record);
}

TEST(SdkPlugin, TwoPackagesShareAnEventDirectory) {
    RuntimeInfo foo = MakeTarget("foo");
    RuntimeInfo bar = MakeTarget("bar");
    SDKPlugin worker;
    // Both records start as null values, which Acquire has to accept as well as objects.
    Json::Value r1, r2;
    const Json::Value decl = JsonOf(R"({"plugins":{"ev":"bin/tool"}})");
    ASSERT_EQ(0, worker.Acquire(foo, nullptr, decl, r1));
    ASSERT_EQ(0, worker.Acquire(bar, nullptr, decl, r2));
    // Links are named after the package inside the event directory, so releasing foo must leave
    // ev/bar alone.
    ASSERT_EQ(0, worker.Release(foo, nullptr, r1));
    EXPECT_FALSE(Exists(std::string(kRoot) + "ev/foo"));
    EXPECT_EQ(bar.target + "/bin/tool", ReadLink(std::string(kRoot) + "ev/bar"));
}

// Whatever leaves the target directory is never linked; the other plug-ins still are.
TEST(SdkPlugin, RefusesPathsAndEventsThatLeaveTheirDirectory) {
    RuntimeInfo info = MakeTarget("foo");
    // This file and the one below exist, so the paths leading to them are refused for where they
    // lie and not for being absent. "bin/../../outside", for example, ends at
    // /volume1/@appstore/outside, one level above the target.
    WriteFile("/etc/secret", "x", 0600);
    WriteFile("/volume1/@appstore/outside", "x", 0644);
    // These links lie inside the target but end outside it, so a check of the path text alone
    // would let them pass; inner-link is the counterpart that stays inside.
    ASSERT_EQ(0, symlink("/etc", "/volume1/@appstore/foo/etc-link"));
    ASSERT_EQ(0, symlink("/etc/secret", "/volume1/@appstore/foo/secret-link"));
    ASSERT_EQ(0, symlink("bin/tool", "/volume1/@appstore/foo/inner-link"));

    struct Case {
        const char *event;
        const char *decl;  // the member value as JSON
        bool linked;
    } cases[] = {
        {"up", R"("../../../../etc/secret")", false},
        {"updir", R"("bin/../../outside")", false},
        {"viadir", R"("etc-link/secret")", false},
        {"vialink", R"("secret-link")", false},
        {"self", R"("")", false},
        {"dot", R"(".")", false},
        {"missing", R"("bin/none")", false},
        {"null", "null", false},
        {"number", "5", false},
        {"array", R"(["bin/tool"])", false},
        {"dot.event", R"("bin/tool")", false},
        // Would be the plug-in root itself.
        {"", R"("bin/tool")", false},
        {"//", R"("bin/tool")", false},
        {"inner", R"("inner-link")", true},
        {"plain", R"("bin/tool")", true},
    };
    Json::Value plugins(Json::objectValue);
    // The event is the member name, so a case that repeats an event would silently overwrite the
    // earlier one.
    for (const Case &c : cases) {
        plugins[c.event] = JsonOf(c.decl);
    }
    Json::Value decl(Json::objectValue);
    decl["plugins"] = plugins;

    SDKPlugin worker;
    Json::Value record;
    // A refused entry is skipped and is no error: the call returns 0 although 13 of the 15 entries
    // are turned down.
    ASSERT_EQ(0, worker.Acquire(info, nullptr, decl, record));
    for (const Case &c : cases) {
        const std::string link = std::string(kRoot) + c.event + "/foo";
        // ReadLink finds a link even if the file it points to does not exist.
        EXPECT_EQ(c.linked, Exists(link) || !ReadLink(link).empty()) << c.event;
    }
    // The link names the file at the end of inner-link, not inner-link itself.
    EXPECT_EQ(info.target + "/bin/tool", ReadLink(std::string(kRoot) + "inner/foo"));
    EXPECT_EQ(2u, record["plugins"].size());
    // Acquire changes the mode of files it links, so an unchanged 0600 shows that it did not reach
    // this file through a refused path.
    EXPECT_EQ(0600, FileMode("/etc/secret"));
    EXPECT_FALSE(IsDir(std::string(kRoot) + "dot.event"));
    EXPECT_TRUE(SyslogContains("Illegal event \"\": it names no directory, ignore it"));
}

TEST(SdkPlugin, MalformedDeclarationOrRecord) {
    RuntimeInfo info = MakeTarget("foo");
    SDKPlugin worker;

    Json::Value record = JsonOf(R"({"keep":true})");
    // Clearing the error first makes sure the code read below was set by this call.
    TLIBCErrSetEx(0, "", 0);
    EXPECT_EQ(1, worker.Acquire(info, nullptr, JsonOf(R"({"plugins":["bin/tool"]})"), record));
    EXPECT_EQ(0x4000, TLIBCErrGet());
    // A declaration of the wrong type must fail before the record is changed.
    EXPECT_EQ(JsonOf(R"({"keep":true})"), record);

    // No "plugins" member at all is an empty declaration.
    EXPECT_EQ(0, worker.Acquire(info, nullptr, JsonOf("{}"), record));
    // Even an empty declaration writes its list, so the record gains an empty array.
    EXPECT_EQ(JsonOf(R"({"keep":true,"plugins":[]})"), record);

    Json::Value bad = JsonOf(R"({"plugins":"/usr/local/libexec/x/foo"})");
    TLIBCErrSetEx(0, "", 0);
    EXPECT_EQ(1, worker.Release(info, nullptr, bad));
    EXPECT_EQ(0x4000, TLIBCErrGet());
    // On failure the record keeps its member, malformed as it is; it is dropped when Release
    // succeeds.
    EXPECT_TRUE(bad.isMember("plugins"));

    // A link that is already gone does not stop the others from being removed.
    MakeDirs(std::string(kRoot) + "ev");
    ASSERT_EQ(0, symlink("/x", (std::string(kRoot) + "ev/foo").c_str()));
    Json::Value list =
        JsonOf(R"({"plugins":["/usr/local/libexec/gone/foo", 7, "/usr/local/libexec/ev/foo"]})");
    // Neither the missing path nor the number 7 makes the call fail, and the entry after them is
    // still handled.
    EXPECT_EQ(0, worker.Release(info, nullptr, list));
    EXPECT_TRUE(ReadLink(std::string(kRoot) + "ev/foo").empty());
    // The error code is set although the call returned 0, so success has to be judged by the
    // return value and not by this code.
    EXPECT_EQ(0x3900, TLIBCErrGet());
}

TEST(SdkPlugin, AFileInPlaceOfAnEventDirectoryFailsWithoutTouchingIt) {
    RuntimeInfo info = MakeTarget("foo");
    WriteFile(std::string(kRoot) + "busy", "not a directory", 0600);
    SDKPlugin worker;
    Json::Value record;
    EXPECT_EQ(1,
              worker.Acquire(info, nullptr, JsonOf(R"({"plugins":{"busy":"bin/tool"}})"), record));
    EXPECT_EQ(0x3c00, TLIBCErrGet());
    // Mode and content together show that the file was neither replaced by a directory nor given
    // directory permissions.
    EXPECT_EQ(0600, FileMode(std::string(kRoot) + "busy"));
    EXPECT_EQ("not a directory", ReadFile(std::string(kRoot) + "busy"));
}

TEST(ResourceUtil, ResolveRelPath) {
    RuntimeInfo info = MakeTarget("foo");
    std::string out;
    EXPECT_TRUE(Util::ResolveRelPath(info.target, "bin/../lib/x.so", out));
    EXPECT_EQ(info.target + "/lib/x.so", out);
    EXPECT_TRUE(Util::IsLegalRelPath(info.target, "bin"));
    // The empty string and "." name the base itself, ".." and "bin/../.." lead above it, and
    // "nope" does not exist; none of them counts as a path inside.
    for (const char *rel : {"", ".", "..", "bin/../..", "nope"}) {
        EXPECT_FALSE(Util::IsLegalRelPath(info.target, rel)) << rel;
    }
    // A sibling whose name extends the base is outside it.
    MakeDirs("/volume1/@appstore/foo2");
    WriteFile("/volume1/@appstore/foo2/f", "");
    // Comparing bare prefixes would accept this one, as "/volume1/@appstore/foo2/f" begins with
    // "/volume1/@appstore/foo".
    EXPECT_FALSE(Util::IsLegalRelPath("/volume1/@appstore/foo", "../foo2/f"));
}

TEST(ResourceUtil, ResolveVolPath) {
    RuntimeInfo info = MakeTarget("foo");
    std::string out;
    EXPECT_TRUE(Util::ResolveVolPath(info, out));
    EXPECT_EQ("/volume1", out);

    RuntimeInfo dir{"foo", "/volume1/@appstore/foo"};
    // Emptied so that the next check cannot pass on the result of the previous call.
    out.clear();
    EXPECT_TRUE(Util::ResolveVolPath(dir, out));
    EXPECT_EQ("/volume1", out);

    // The path exists but is a regular file, which must be refused with a log line instead of
    // yielding its volume.
    RuntimeInfo file{"foo", "/volume1/@appstore/foo/bin/tool"};
    EXPECT_FALSE(Util::ResolveVolPath(file, out));
    EXPECT_TRUE(
        SyslogContains("/volume1/@appstore/foo/bin/tool is neither a folder nor a symbolic link"));

    RuntimeInfo gone{"foo", "/nonexistent/target"};
    EXPECT_FALSE(Util::ResolveVolPath(gone, out));
}
