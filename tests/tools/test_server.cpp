// server list, server order, server install and chkupgradepkg against a
// package server on 127.0.0.1 (the tests' catalogue server).

#include <signal.h>
#include <sys/wait.h>
#include <tavoplatform/task.h>
#include <unistd.h>

#include "tools/tools_fixtures.h"

namespace {

using tooltest::ParseJson;
using tooltest::Tool;

// Serves /tmp/server on a free port of 127.0.0.1 while the test runs.
class CatalogueServer {
  public:
    // Forks a child that becomes the catalogue server, waits for it to report its port through a
    // file, then points the tool's configuration at it. Construct it before running a tool command
    // that needs the catalogue, and check port() first, because a constructor has no return value
    // to report a failed start.
    CatalogueServer() {
        tavotest::MakeDirs("/tmp/server/api");
        const std::string script = tooltest::ExamplesDir() + "/../tests/support/serve-catalogue.py";
        pid_ = fork();
        if (pid_ == 0) {
            execl("/usr/bin/python3", "python3", script.c_str(), "/tmp/server", "/tmp/server.port",
                  "--lifetime", "120", static_cast<char *>(nullptr));
            // Reached only when execl fails. _exit ends the child at once, so it neither goes on
            // running the test as a second process nor flushes output buffers copied from the
            // parent.
            _exit(127);
        }
        // A non-empty port file is the signal that the server is up. The wait is bounded at 100
        // rounds of 50 ms, about 5 seconds, and falls through with the file still empty if nothing
        // was reported.
        for (int i = 0; i < 100 && tavotest::ReadFile("/tmp/server.port").empty(); ++i)
            usleep(50000);
        // The leading zero keeps std::stoi from throwing on an empty file: "" becomes "0" and
        // gives port 0, while "8123" becomes "08123" and still gives 8123, as the default base is
        // 10.
        port_ = std::stoi("0" + tavotest::ReadFile("/tmp/server.port"));
        // The last key="value" line wins.
        tavotest::AppendFile("/etc.defaults/tavoinfo.conf", "package_server=\"" + url() + "\"\n");
    }
    ~CatalogueServer() {
        // pid_ is -1 if fork failed, and kill(-1, ...) would signal every process this one may
        // signal. After the signal, waitpid reaps the child so that no zombie is left.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int port() const { return port_; }

    // Offers the tpk under its file name, with the catalogue fields the client reads.
    Json::Value offer(const std::string &tpk, const std::string &name, const std::string &version,
                      const std::string &dname) const {
        // For "/tmp/a.tpk" this gives "a.tpk". Without a slash, rfind returns npos, and npos + 1
        // wraps to 0, which keeps the whole string.
        const std::string base = tpk.substr(tpk.rfind('/') + 1);
        tavotest::Run({"/bin/cp", tpk, "/tmp/server/" + base});
        // The entry is only built and returned here. A test can still change it, such as adding
        // deppkgs or replacing link, before it hands the array to publish.
        Json::Value e;
        e["package"] = name;
        e["version"] = version;
        e["dname"] = dname;
        e["desc"] = "offered by the test server";
        e["link"] = url() + "/" + base;
        e["size"] = static_cast<Json::UInt64>(tavotest::ReadFile(tpk).size());
        e["md5"] = tavotest::Md5Hex(tpk);
        return e;
    }

    // Takes the complete array, so a test collects all its offers first and publishes them in one
    // call.
    void publish(const Json::Value &entries) const {
        Json::Value cat;
        cat["packages"] = entries;
        Json::StreamWriterBuilder b;
        tavotest::WriteFile("/tmp/server/api/getPackageList.php", Json::writeString(b, cat));
    }

  private:
    pid_t pid_ = -1;
    // Stays 0 when no port was reported in time, which is what the tests' ASSERT_GT on port()
    // catches.
    int port_ = 0;
};

// Builds an example under another version by editing a copy of its INFO, so the example itself
// stays as it is. Versioned("demo-clock", "1.2-0001") returns "/tmp/demo-clock-1.2-0001.tpk". The
// check inside is an EXPECT because a fatal ASSERT needs a function that returns void.
std::string Versioned(const std::string &example, const std::string &version) {
    const std::string src = tooltest::CopyExample(example);
    tooltest::SetInfoKey(src + "/INFO", "version", version);
    const std::string out = "/tmp/" + example + "-" + version + ".tpk";
    const auto r = Tool({"build", src, "-o", out});
    EXPECT_EQ(r.status, 0) << r.err;
    return out;
}

// The steps build on each other: demo-clock is installed at 1.0-0001 while the catalogue offers
// 1.2-0001, and it must stay at the old version through both installs for the last check to find
// its upgrade.
TEST(ToolServer, ListsOrdersInstallsAndFindsUpgrades) {
    CatalogueServer server;
    ASSERT_GT(server.port(), 0);
    ASSERT_EQ(Tool({"install", tooltest::BuildExample("demo-clock"), "--start"}).status, 0);
    Json::Value entries(Json::arrayValue);
    entries.append(
        server.offer(tooltest::BuildExample("demo-hello"), "demo-hello", "1.0-0001", "Demo Hello"));
    entries.append(
        server.offer(Versioned("demo-clock", "1.2-0001"), "demo-clock", "1.2-0001", "Demo Clock"));
    Json::Value web =
        server.offer(tooltest::BuildExample("demo-web"), "demo-web", "1.0-0001", "Demo Web Page");
    web["deppkgs"] = "demo-clock";
    entries.append(web);
    server.publish(entries);

    const auto list = Tool({"server", "list", "--json"});
    ASSERT_EQ(list.status, 0) << list.err;
    // Keyed by name so that the checks below do not depend on the order of the listing.
    std::map<std::string, Json::Value> offered;
    const Json::Value listed = ParseJson(list);
    for (const auto &p : listed["packages"]) offered[p["name"].asString()] = p;
    ASSERT_EQ(offered.size(), 3u) << list.out;
    EXPECT_EQ(offered["demo-clock"]["installed_version"].asString(), "1.0-0001");
    EXPECT_TRUE(offered["demo-clock"]["upgradable"].asBool());
    EXPECT_EQ(offered["demo-hello"]["installed_version"].asString(), "");
    EXPECT_FALSE(offered["demo-hello"]["upgradable"].asBool());

    const auto order = Tool({"server", "order", "demo-web", "--json"});
    ASSERT_EQ(order.status, 0) << order.err;
    const Json::Value steps = ParseJson(order)["install_order"];
    ASSERT_EQ(steps.size(), 2u) << order.out;
    EXPECT_EQ(steps[0]["name"].asString(), "demo-clock") << "dependencies first";
    EXPECT_EQ(steps[1]["name"].asString(), "demo-web");

    const auto inst = Tool({"server", "install", "demo-hello", "--json"});
    ASSERT_EQ(inst.status, 0) << inst.out << inst.err;
    const Json::Value done = ParseJson(inst)["packages"];
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0]["action"].asString(), "install");
    EXPECT_EQ(done[0]["status_text"].asString(), "running");
    EXPECT_TRUE(tavotest::Exists("/var/packages/demo-hello/target/share/hello.txt"));
    EXPECT_FALSE(LMX::TaskMgr("@administrators").hasTask("@TAVOPKG_DOWNLOAD_demo-hello"))
        << "the download's task record is gone";

    // A dependency that is installed is left as it is; only the named package is fetched.
    const auto withDep = Tool({"server", "install", "demo-web", "--json"});
    ASSERT_EQ(withDep.status, 0) << withDep.err;
    const Json::Value both = ParseJson(withDep)["packages"];
    ASSERT_EQ(both.size(), 2u) << withDep.out;
    // Dependencies come first, so index 0 is demo-clock, left alone even though the catalogue has
    // a newer version, and index 1 is demo-web.
    EXPECT_EQ(both[0]["action"].asString(), "none");
    EXPECT_EQ(both[1]["action"].asString(), "install");
    const Json::Value clock = ParseJson(Tool({"status", "demo-clock", "--json"}));
    EXPECT_EQ(clock["version"].asString(), "1.0-0001");

    const auto chk = Tool({"chkupgradepkg", "--json"});
    ASSERT_EQ(chk.status, 0) << chk.err;
    const Json::Value up = ParseJson(chk)["upgradable"];
    // demo-hello and demo-web were installed at the versions offered, which leaves demo-clock as
    // the one upgrade.
    ASSERT_EQ(up.size(), 1u) << chk.out;
    EXPECT_EQ(up[0]["name"].asString(), "demo-clock");
    EXPECT_EQ(up[0]["version"].asString(), "1.2-0001");
    EXPECT_EQ(up[0]["installed_version"].asString(), "1.0-0001");
}

// A request for a package that another process is installing from the server is refused and
// says so: nothing is done (the library's own answer would be a success).
// A catalogue of thousands: the JSON answer, written out in pieces as it is read, is one valid
// document with every entry once and in the catalogue's order.
TEST(ToolServer, AListOfThousandsHasEveryEntryOnce) {
    CatalogueServer server;
    ASSERT_GT(server.port(), 0);
    const int kCount = 2500;
    Json::Value entries(Json::arrayValue);
    // These entries carry no link, size or md5, as the test lists them and downloads nothing.
    for (int i = 0; i < kCount; ++i) {
        Json::Value e;
        e["package"] = "pkg-" + std::to_string(i);
        e["version"] = "1.0-0001";
        e["dname"] = "Package number " + std::to_string(i);
        e["desc"] = "one of many";
        entries.append(e);
    }
    server.publish(entries);
    const auto list = Tool({"server", "list", "--json"});
    ASSERT_EQ(list.status, 0) << list.err;
    // 1 << 18 is 262144 bytes, so 2500 entries must average about 105 bytes each. Keep that in
    // mind when lowering kCount or shortening the fields.
    ASSERT_GT(list.out.size(), size_t(1) << 18) << "more than one piece";
    const Json::Value listed = ParseJson(list)["packages"];
    ASSERT_EQ(listed.size(), static_cast<Json::ArrayIndex>(kCount));
    // With the count already checked, matching each index to its own name rules out lost, repeated
    // and reordered entries.
    for (int i = 0; i < kCount; ++i)
        ASSERT_EQ(listed[i]["name"].asString(), "pkg-" + std::to_string(i)) << i;
}

TEST(ToolServer, InstallOfAPackageAnotherProcessInstallsSaysSo) {
    CatalogueServer server;
    ASSERT_GT(server.port(), 0);
    Json::Value entries(Json::arrayValue);
    entries.append(
        server.offer(tooltest::BuildExample("demo-hello"), "demo-hello", "1.0-0001", "Hello"));
    server.publish(entries);
    // This test's process is the other one: alive, and not the tool.
    LMX::Task task("@administrators", "@TAVOPKG_DOWNLOAD_demo-hello");
    Json::Value data(Json::objectValue);
    data["id"] = "demo-hello";
    data["pid"] = static_cast<int>(getpid());
    data["tmp_folder"] = "/volume1/@tmp/@tavopkg/@download/demo-hello";
    // The record has to be in place before the tool runs, since it is what marks the package as
    // being installed.
    ASSERT_TRUE(task.setProperty("data", data));

    const auto r = Tool({"server", "install", "demo-hello"});
    EXPECT_EQ(1, r.status) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.err.find("under way")) << r.err;
    EXPECT_FALSE(tavotest::Exists("/var/packages/demo-hello"));
    task.remove();
}

TEST(ToolServer, InstallPassesTheWizardAnswersToThePackage) {
    CatalogueServer server;
    ASSERT_GT(server.port(), 0);
    Json::Value entries(Json::arrayValue);
    entries.append(
        server.offer(tooltest::BuildExample("demo-notes"), "demo-notes", "1.0-0001", "Notes"));
    server.publish(entries);

    // "[1]" parses as JSON but is an array, so this exercises the check on the type of the answers
    // and not the parser.
    const auto bad = Tool({"server", "install", "demo-notes", "--wizard", "[1]"});
    EXPECT_EQ(bad.status, 2) << bad.err;
    EXPECT_NE(bad.err.find("the wizard answers must be a JSON object"), std::string::npos)
        << bad.err;
    EXPECT_FALSE(tavotest::Exists("/var/packages/demo-notes")) << "nothing fetched";

    tavotest::WriteFile("/tmp/answers.json", "{\"NOTES_TITLE\": \"Served notes\"}");
    // The @ prefix names a file to read the answers from, where the call above gave them inline.
    const auto r =
        Tool({"server", "install", "demo-notes", "--wizard", "@/tmp/answers.json", "--json"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(tavotest::ReadFile("/var/packages/demo-notes/etc/title"), "Served notes\n");
}

TEST(ToolServer, FailuresNameTheServerResult) {
    // No server listens on the provisioned package_server address.
    const auto list = Tool({"server", "list", "--json"});
    EXPECT_EQ(list.status, 1);
    EXPECT_EQ(ParseJson(list)["error"]["code"].asInt(), 295) << list.out;
    EXPECT_NE(list.err.find("PKG_ERR_SERVER (295)"), std::string::npos) << list.err;

    // Created only now because its constructor changes the configured server address, which the
    // listing above needed unchanged.
    CatalogueServer server;
    Json::Value entries(Json::arrayValue);
    Json::Value gone =
        server.offer(tooltest::BuildExample("demo-hello"), "demo-hello", "1.0-0001", "Demo Hello");
    // The catalogue entry stays complete and only its link leads nowhere, so the lookup succeeds
    // and the failure comes from the download.
    gone["link"] = server.url() + "/missing.tpk";
    entries.append(gone);
    server.publish(entries);

    const auto unknown = Tool({"server", "install", "no-such-package"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_NE(unknown.err.find("no package server offers no-such-package"), std::string::npos)
        << unknown.err;
    const auto missing = Tool({"server", "install", "demo-hello", "--json"});
    EXPECT_EQ(missing.status, 1);
    // The same code as for the unreachable server above: a failed catalogue request and a failed
    // package download both report 295.
    EXPECT_EQ(ParseJson(missing)["error"]["code"].asInt(), 295) << missing.out;
    EXPECT_FALSE(tavotest::Exists("/var/packages/demo-hello"));
}

}  // namespace
