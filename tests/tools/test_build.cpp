// tavopkg build: the package file it writes, the keys it fills, and the
// source folders it refuses. And the round trip: build, then install.

#include <signal.h>

#include "tools/tools_fixtures.h"

namespace {

using tavotest::ReadFile;

using tooltest::Tool;

// Extracts members of a tpk into a fresh folder and answers the folder.
std::string Unpack(const std::string &tpk) {
    // The folder is fixed, so each call wipes what the previous one extracted; the returned path
    // describes only the latest package unpacked.
    const std::string dir = "/tmp/unpacked";
    tavotest::RemoveAll(dir);
    tavotest::MakeDirs(dir);
    const auto r = tavotest::Run({"/bin/tar", "xf", tpk, "-C", dir});
    // ASSERT_* needs a function returning void, so a failed tar is only recorded here and the
    // caller carries on with whatever was extracted.
    EXPECT_EQ(r.status, 0) << r.out;
    return dir;
}

TEST(ToolBuild, WritesMembersAndFillsChecksumAndExtractSize) {
    const std::string src = tooltest::CopyExample("demo-notes");
    // A stale checksum from an earlier build is replaced, not kept beside the new one.
    tooltest::SetInfoKey(src + "/INFO", "checksum", "0123456789abcdef0123456789abcdef");
    // A stray file at the top of the source folder; the member list below must not contain it.
    tavotest::WriteFile(src + "/README.md", "not part of the package");
    const auto r = Tool({"build", src, "-o", "/tmp/notes.tpk", "--json"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const Json::Value out = tooltest::ParseJson(r);
    EXPECT_EQ(out["name"].asString(), "demo-notes");

    const auto list = tavotest::Run({"/bin/tar", "tf", "/tmp/notes.tpk"});
    // tar prints one member per line, so the trailing newline pins the end of each name:
    // "package.tgz.partial" would not match. The start is not pinned, so "./INFO" would still pass
    // here, and the "./" check below rules that out.
    for (const char *m :
         {"INFO\n", "package.tgz\n", "scripts/postinst\n", "scripts/start-stop-status\n",
          "conf/resource\n", "WIZARD_UIFILES/install_uifile\n"})
        EXPECT_NE(list.out.find(m), std::string::npos) << m << " missing in\n" << list.out;
    EXPECT_EQ(list.out.find("README.md"), std::string::npos);
    EXPECT_EQ(list.out.find("./"), std::string::npos) << "members are named without ./";

    const std::string dir = Unpack("/tmp/notes.tpk");
    // The expected checksum is computed from the package.tgz bytes as extracted, then compared
    // with both the packed INFO and the JSON answer.
    const std::string md5 = tavotest::Md5Hex(dir + "/package.tgz");
    const auto info = tavotest::ReadKeyValueFile(dir + "/INFO");
    EXPECT_EQ(info.at("checksum"), md5);
    EXPECT_EQ(out["checksum"].asString(), md5);
    const std::string infoText = ReadFile(dir + "/INFO");
    // First and last position agree only when the key occurs once. Absence would also compare
    // equal, as npos on both sides, but the lookup of "checksum" above has already ruled that out.
    EXPECT_EQ(infoText.find("checksum="), infoText.rfind("checksum=")) << infoText;
    EXPECT_GT(std::stoll(info.at("extractsize")), 0);
    EXPECT_EQ(info.at("description"), tavotest::ReadKeyValueFile(src + "/INFO").at("description"));
    // Scripts become executable in the package whatever their mode in the folder.
    EXPECT_EQ(tavotest::FileMode(dir + "/scripts/postinst") & 0111, 0111);
    const auto payload = tavotest::Run({"/bin/tar", "tzf", dir + "/package.tgz"});
    EXPECT_NE(payload.out.find("bin/notes-hook"), std::string::npos) << payload.out;
}

// Each case spoils a fresh copy of a working example in one way, so the refusal can be put down to
// that one defect.
TEST(ToolBuild, RefusesFoldersThatWouldNotLoadAndSaysWhy) {
    struct Case {
        const char *what;
        // A plain function pointer is enough because the lambdas capture nothing; it receives the
        // path of the copy, never the example itself.
        void (*spoil)(const std::string &src);
        // Matched as a substring of stderr, so a row may quote just the telling part of the
        // message.
        const char *says;
    };
    const Case cases[] = {
        {"no maintainer",
         [](const std::string &s) { tooltest::DropInfoKey(s + "/INFO", "maintainer"); },
         "the required key \"maintainer\" is missing"},
        {"empty version",
         [](const std::string &s) { tooltest::SetInfoKey(s + "/INFO", "version", ""); },
         "the version \"\" is not a version: it is empty"},
        {"slash in the name",
         [](const std::string &s) { tooltest::SetInfoKey(s + "/INFO", "package", "demo/clock"); },
         "contains '/'"},
        {"dot-dot name",
         [](const std::string &s) { tooltest::SetInfoKey(s + "/INFO", "package", ".."); },
         "is not allowed"},
        {"port out of range",
         [](const std::string &s) { tooltest::SetInfoKey(s + "/INFO", "adminport", "65537"); },
         "adminport 65537 is not a port number"},
        {"ui folder with a slash",
         [](const std::string &s) { tooltest::SetInfoKey(s + "/INFO", "lmxuidir", "ui/sub"); },
         "lmxuidir \"ui/sub\" is not allowed"},
        {"no INFO", [](const std::string &s) { tavotest::RemoveAll(s + "/INFO"); },
         "INFO is missing"},
        {"no payload", [](const std::string &s) { tavotest::RemoveAll(s + "/package"); },
         "neither a package/ folder nor a package.tgz"},
        {"wizard not JSON",
         [](const std::string &s) {
             tavotest::WriteFile(s + "/WIZARD_UIFILES/install_uifile", "[\n  {oops");
         },
         "WIZARD_UIFILES/install_uifile:2: error: WIZARD_UIFILES/install_uifile is not valid "
         "JSON: Missing '}' or object member name (line 2, column 4)"},
        {"wizard pages without items",
         [](const std::string &s) {
             // This parses as JSON, so it gets past the syntax check and is refused for its shape.
             tavotest::WriteFile(s + "/WIZARD_UIFILES/install_uifile", "[{}]");
         },
         "WIZARD_UIFILES/install_uifile is not a wizard"},
        {"resource not an object",
         [](const std::string &s) { tavotest::WriteFile(s + "/conf/resource", "[1]"); },
         "conf/resource is not a JSON object"},
    };
    for (const Case &c : cases) {
        const std::string src = tooltest::CopyExample("demo-notes");
        c.spoil(src);
        // Without this, an output file left by an earlier row would fail the existence check of
        // this one.
        tavotest::RemoveAll("/tmp/bad.tpk");
        const auto r = Tool({"build", src, "-o", "/tmp/bad.tpk"});
        // Non-fatal checks let the remaining rows run after one fails; c.what tells which row it
        // was.
        EXPECT_EQ(r.status, 1) << c.what << "\n" << r.out << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.what << ": " << r.err;
        EXPECT_FALSE(tavotest::Exists("/tmp/bad.tpk")) << c.what;
        EXPECT_FALSE(tavotest::Exists("/tmp/bad.tpk.partial")) << c.what;
    }
}

TEST(ToolBuild, BuiltPackageInstallsAndRunsAsBuilt) {
    const std::string tpk = tooltest::BuildExample("demo-clock");
    // The status 0, the "running" text and the pid file checked below all depend on --start.
    const auto inst = Tool({"install", tpk, "--start", "--json"});
    ASSERT_EQ(inst.status, 0) << inst.out << inst.err;
    const Json::Value done = tooltest::ParseJson(inst);
    EXPECT_EQ(done["mode"].asString(), "install");
    EXPECT_EQ(done["status"].asInt(), 0) << "running";
    EXPECT_EQ(done["volume"].asString(), "/volume1");

    // The installed record is the folder's INFO with the keys build filled in.
    const auto info = Tool({"info", "demo-clock", "--json"});
    ASSERT_EQ(info.status, 0) << info.err;
    const Json::Value rec = tooltest::ParseJson(info);
    // Expected values are read from the example's own INFO, so changing its version or display
    // name does not break this test.
    const auto srcInfo = tavotest::ReadKeyValueFile(tooltest::ExamplesDir() + "/demo-clock/INFO");
    EXPECT_EQ(rec["version"].asString(), srcInfo.at("version"));
    EXPECT_EQ(rec["displayname"].asString(), srcInfo.at("displayname"));
    EXPECT_EQ(rec["firmware"].asString(), srcInfo.at("firmware"));
    EXPECT_EQ(rec["checksum"].asString(), tavotest::Md5Hex(Unpack(tpk) + "/package.tgz"));
    EXPECT_EQ(rec["status_text"].asString(), "running");
    // The same command also takes a path to a package file instead of an installed name.
    const auto fileInfo = Tool({"info", tpk, "--json"});
    ASSERT_EQ(fileInfo.status, 0) << fileInfo.err;
    EXPECT_TRUE(tooltest::ParseJson(fileInfo)["has_license"].asBool());

    // The payload landed in the target and its service runs in the background.
    EXPECT_TRUE(tavotest::Exists("/var/packages/demo-clock/target/bin/clockd"));
    const std::string pid = ReadFile("/var/packages/demo-clock/target/var/clockd.pid");
    // Fatal, because std::stoi throws on an empty string.
    ASSERT_FALSE(pid.empty());
    // Signal 0 delivers nothing; kill returns 0 only if the process exists and may be signalled.
    EXPECT_EQ(kill(std::stoi(pid), 0), 0);
    // Stopping comes last since the checks above need the live service; it also keeps the daemon
    // from outliving the test.
    ASSERT_EQ(Tool({"stop", "demo-clock"}).status, 0);
    EXPECT_FALSE(tavotest::Exists("/var/packages/demo-clock/target/var/clockd.pid"));
}

}  // namespace
