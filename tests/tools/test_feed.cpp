// tavopkg feed and feed serve: what feed writes is what the library's feed query, install and
// upgrade check read; signed feeds bring their keyring to the signing tool; hostile folders give
// a valid feed or a clear refusal; the same files give the same bytes.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/codesign_fixtures.h"
#include "tavopkg/catalogue.h"
#include "tavopkg/curl_tool.h"
#include "tavopkg/json_util.h"
#include "tavopkg/package_image.h"
#include "tavopkg/package_server.h"
#include "tools/tools_fixtures.h"

namespace {

using tooltest::ParseJson;
using tooltest::Tool;

const char kFeeds[] = "/usr/tavo/etc/packages/feeds";
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "an icon of the test";

// "tavopkg feed serve DIR --port 0" in the background while the test runs.
class Served {
  public:
    explicit Served(const std::string &dir) {
        static int serial = 0;
        const std::string out = "/tmp/served." + std::to_string(++serial);
        pid_ = fork();
        if (pid_ == 0) {
            freopen(out.c_str(), "w", stdout);
            freopen((out + ".err").c_str(), "w", stderr);
            execl(tooltest::kTool, tooltest::kTool, "feed", "serve", dir.c_str(), "--port", "0",
                  static_cast<char *>(nullptr));
            _exit(127);
        }
        const std::string head = "Feed: http://127.0.0.1:";
        for (int i = 0; i < 200; ++i) {
            const std::string text = tavotest::ReadFile(out);
            if (text.rfind(head, 0) == 0 && text.find('\n') != std::string::npos) {
                url_ = text.substr(6, text.find('/', head.size()) - 6);
                break;
            }
            usleep(50000);
        }
        EXPECT_FALSE(url_.empty()) << tavotest::ReadFile(out + ".err");
    }
    ~Served() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    Served(const Served &) = delete;
    Served &operator=(const Served &) = delete;
    const std::string &url() const { return url_; }

  private:
    pid_t pid_ = -1;
    std::string url_;
};

// The maker's package server offering nothing, which the feed query asks first.
class EmptyMaker {
  public:
    EmptyMaker()
        : served_((tavotest::WriteFile("/tmp/maker/api/getPackageList.php", "{\"packages\": []}"),
                   "/tmp/maker")) {
        tavotest::AppendFile("/etc.defaults/tavoinfo.conf",
                             "package_server=\"" + served_.url() + "\"\n");
    }

  private:
    Served served_;
};

// An example, changed, built into dir as file (keys set in INFO, files added to its folder).
std::string Build(const std::string &example, const std::string &dir, const std::string &file,
                  const tavotest::KeyValues &keys = {}, const tavotest::FileMap &files = {}) {
    const std::string src = tooltest::CopyExample(example);
    for (const auto &kv : keys) tooltest::SetInfoKey(src + "/INFO", kv.first, kv.second);
    for (const auto &f : files) tavotest::WriteFile(src + "/" + f.first, f.second);
    tavotest::MakeDirs(dir);
    const std::string out = dir + "/" + file;
    const auto r = Tool({"build", src, "-o", out});
    EXPECT_EQ(r.status, 0) << r.err;
    return out;
}

Json::Value Feed(const std::vector<std::string> &args) {
    std::vector<std::string> all = {"feed"};
    all.insert(all.end(), args.begin(), args.end());
    all.push_back("--json");
    const auto r = Tool(all);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return ParseJson(r);
}

void AddFeed(const std::string &url) {
    tavotest::WriteFile(kFeeds, "[{\"feed\": \"" + url + "/feed.json\"}]");
}

// server install NAME, which must do action and leave version running.
void ServerInstall(const std::string &name, const std::string &action, const std::string &version) {
    const auto r = Tool({"server", "install", name, "--json"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const Json::Value done = ParseJson(r)["packages"];
    EXPECT_EQ(done[done.size() - 1]["action"].asString(), action) << r.out;
    const Json::Value status = ParseJson(Tool({"status", name, "--json"}));
    EXPECT_EQ(status["version"].asString(), version);
    EXPECT_EQ(status["status_text"].asString(), "running");
}

// The library's merged feed catalogue, by package name.
std::map<std::string, Json::Value> FeedQuery() {
    Json::Value result;
    EXPECT_TRUE(TAVOPackageServer::PMSQueryOtherPkgServer(true, "enu", result));
    std::map<std::string, Json::Value> byName;
    for (const Json::Value &e : result) byName[e["package"].asString()] = e;
    return byName;
}

// Every file below dir with its bytes, by relative path.
std::map<std::string, std::string> Tree(const std::string &dir) {
    std::map<std::string, std::string> files;
    const auto r = tavotest::Run({"/usr/bin/find", dir, "-type", "f", "-printf", "%P\\n"});
    size_t at = 0;
    while (at < r.out.size()) {
        const size_t nl = r.out.find('\n', at);
        const std::string rel = r.out.substr(at, nl - at);
        files[rel] = tavotest::ReadFile(dir + "/" + rel);
        at = nl + 1;
    }
    return files;
}

// The names in dir.
std::vector<std::string> Listing(const std::string &dir) {
    const auto r = tavotest::Run({"/bin/ls", "-A", dir});
    std::vector<std::string> names;
    size_t at = 0;
    while (at < r.out.size()) {
        const size_t nl = r.out.find('\n', at);
        names.push_back(r.out.substr(at, nl - at));
        at = nl + 1;
    }
    return names;
}

TEST(ToolFeed, TheLibrarysFeedQueryReadsWhatFeedWroteAndInstallsFromIt) {
    EmptyMaker maker;
    tavotest::MakeDirs("/tmp/feed");
    Served served("/tmp/feed");
    ASSERT_FALSE(served.url().empty());
    Build("demo-clock", "/tmp/pkgs", "clock.tpk",
          {{"displayname_ger", "Demo-Uhr"},
           {"description_ger", "Eine kleine Uhr"},
           {"maintainer_url", "https://example.invalid/clock"},
           {"changelog", "Ticks every second"}},
          {{"PACKAGE_ICON.PNG", kPng}});
    // Dependencies from the conf folder, with an operating-system range that this machine
    // (7.2) is outside of: the feed keeps it for the machines it applies to. Its icon is the
    // base64 of INFO, not a file.
    tavotest::WriteFile("/tmp/icon.png", kPng);
    std::string icon = tavotest::Run({"/usr/bin/base64", "-w0", "/tmp/icon.png"}).out;
    Build("demo-web", "/tmp/pkgs", "web.tpk",
          {{"support_conf_folder", "yes"},
           {"report_url", "https://example.invalid/web/report"},
           {"silent_upgrade", "yes"},
           {"install_dep_services", "ssh  apache-web"},
           {"package_icon_256", icon}},
          {{"conf/PKG_DEPS",
            "[demo-clock]\npkg_min_ver=1.0-0001\n[demo-hello]\n"
            "lmx_min_ver=99.0-0001\n"},
           {"conf/PKG_CONX", "[demo-notes]\n"}});
    const Json::Value made = Feed({"/tmp/pkgs", "-o", "/tmp/feed", "--base-url", served.url()});
    ASSERT_EQ(made["packages"].size(), 2u) << made;
    AddFeed(served.url());

    std::map<std::string, Json::Value> offered = FeedQuery();
    ASSERT_EQ(offered.size(), 2u);
    const Json::Value &clock = offered["demo-clock"];
    TAVOPackageTool::PackageInfo info;
    ASSERT_TRUE(TAVOPackageTool::PMSMapJsonToPackageInfo(clock, info));
    std::string problem;
    EXPECT_TRUE(TAVOPackageTool::PMSCheckCatalogueEntry(clock, problem)) << problem;
    EXPECT_EQ(info.version, "1.0-0001");
    EXPECT_EQ(info.displayname, "Demo Clock");
    EXPECT_EQ(info.description,
              "A small service: a background process that notes the time every second.");
    EXPECT_EQ(info.maintainer, "LMX examples");
    EXPECT_EQ(info.maintainer_url, "https://example.invalid/clock");
    EXPECT_EQ(info.distributor, "LMX examples");
    const std::string file = "/tmp/feed/packages/demo-clock-1.0-0001.tpk";
    EXPECT_EQ(info.link, served.url() + "/packages/demo-clock-1.0-0001.tpk");
    EXPECT_EQ(info.md5, tavotest::Md5Hex(file));
    EXPECT_EQ(info.md5, tavotest::Md5Hex("/tmp/pkgs/clock.tpk")) << "an unsigned feed copies";
    EXPECT_EQ(info.size, tavotest::ReadFile(file).size());
    EXPECT_EQ(clock["dname_ger"].asString(), "Demo-Uhr");
    EXPECT_EQ(clock["desc_ger"].asString(), "Eine kleine Uhr");
    EXPECT_EQ(clock["changelog"].asString(), "Ticks every second");
    EXPECT_EQ(clock["arch"].asString(), "noarch");
    EXPECT_EQ(clock["firmware"].asString(), "7.0-0001");
    EXPECT_FALSE(clock["beta"].asBool());
    EXPECT_FALSE(clock.isMember("deppkgs")) << "demo-clock needs nothing";

    // The thumbnail is one the library's image cache takes.
    ASSERT_EQ(clock["thumbnail"].size(), 1u) << clock;
    const std::string thumb = clock["thumbnail"][0].asString();
    EXPECT_EQ(thumb, served.url() + "/thumbnails/demo-clock-1.0-0001_72.png");
    char path[4096];
    ASSERT_TRUE(TAVOPackageTool::PMSGetServerImage("FEED", "demo-clock", "1.0-0001", "72.png",
                                                   thumb.c_str(), path, sizeof path));
    EXPECT_EQ(tavotest::ReadFile(path), kPng);

    const Json::Value &web = offered["demo-web"];
    ASSERT_EQ(web["thumbnail"].size(), 1u) << web;
    const std::string webThumb = web["thumbnail"][0].asString();
    EXPECT_EQ(webThumb, served.url() + "/thumbnails/demo-web-1.0-0001_256.png");
    ASSERT_TRUE(TAVOPackageTool::PMSGetServerImage("FEED", "demo-web", "1.0-0001", "256.png",
                                                   webThumb.c_str(), path, sizeof path));
    EXPECT_EQ(tavotest::ReadFile(path), kPng);
    ASSERT_TRUE(web["conf_deppkgs"].isObject()) << web;
    EXPECT_EQ(web["conf_deppkgs"]["demo-clock"]["pkg_min_ver"].asString(), "1.0-0001");
    EXPECT_EQ(web["conf_deppkgs"]["demo-hello"]["lmx_min_ver"].asString(), "99.0-0001");
    EXPECT_TRUE(web["conf_conxpkgs"].isMember("demo-notes")) << web;
    TAVOPackageTool::PackageInfo webInfo;
    ASSERT_TRUE(TAVOPackageTool::PMSMapJsonToPackageInfo(web, webInfo));
    EXPECT_EQ(webInfo.install_dep_services, 9u) << "apache-web and ssh";
    EXPECT_TRUE(web["beta"].asBool()) << "a test release: it asks for reports";
    EXPECT_TRUE(webInfo.silent_upgrade);
    EXPECT_FALSE(info.silent_upgrade);
    ASSERT_EQ(webInfo.install_dep_packages.size(), 1u) << "demo-hello is not for this machine";
    EXPECT_EQ(webInfo.install_dep_packages[0].name, "demo-clock");
    EXPECT_EQ(webInfo.install_dep_packages[0].op, TAVOPackageTool::PKG_VERSION_GE);
    ASSERT_EQ(webInfo.install_conflict_packages.size(), 1u);
    EXPECT_EQ(webInfo.install_conflict_packages[0].name, "demo-notes");

    ServerInstall("demo-clock", "install", "1.0-0001");
}

TEST(ToolFeed, ANewerVersionAddedToTheFolderIsFoundByTheUpgradeCheck) {
    EmptyMaker maker;
    tavotest::MakeDirs("/tmp/feed");
    Served served("/tmp/feed");
    Build("demo-clock", "/tmp/pkgs", "demo-clock.tpk");
    Feed({"/tmp/pkgs", "-o", "/tmp/feed", "--base-url", served.url()});
    AddFeed(served.url());
    ServerInstall("demo-clock", "install", "1.0-0001");
    const auto none = Tool({"chkupgradepkg", "--json"});
    ASSERT_EQ(none.status, 0) << none.err;
    EXPECT_EQ(ParseJson(none)["upgradable"].size(), 0u) << none.out;

    // The older files stay in the folder, before and after it: the feed offers the newest.
    Build("demo-clock", "/tmp/pkgs", "newer.tpk", {{"version", "1.1-0001"}});
    Build("demo-clock", "/tmp/pkgs", "zz-older.tpk", {{"version", "0.9-0001"}});
    const Json::Value again = Feed({"/tmp/pkgs", "-o", "/tmp/feed", "--base-url", served.url()});
    ASSERT_EQ(again["packages"].size(), 1u);
    EXPECT_EQ(again["packages"][0]["version"].asString(), "1.1-0001");
    EXPECT_EQ(again["packages"][0]["file"].asString(), "newer.tpk");
    ASSERT_EQ(again["left_out"].size(), 2u) << again;
    EXPECT_EQ(again["left_out"][0]["file"].asString(), "demo-clock.tpk");
    EXPECT_FALSE(tavotest::Exists("/tmp/feed/packages/demo-clock-1.0-0001.tpk"));

    const auto chk = Tool({"chkupgradepkg", "--json"});
    ASSERT_EQ(chk.status, 0) << chk.err;
    const Json::Value up = ParseJson(chk)["upgradable"];
    ASSERT_EQ(up.size(), 1u) << chk.out;
    EXPECT_EQ(up[0]["name"].asString(), "demo-clock");
    EXPECT_EQ(up[0]["version"].asString(), "1.1-0001");
    EXPECT_EQ(up[0]["installed_version"].asString(), "1.0-0001");

    ServerInstall("demo-clock", "upgrade", "1.1-0001");
}

// Machines keep a feed for an hour; a feed published again meanwhile no longer has the file the
// kept one names, or has another under its name. server install asks the servers afresh then.
TEST(ToolFeed, AFeedPublishedAgainSinceTheMachineKeptItStillInstalls) {
    struct Case {
        const char *what;
        tavotest::KeyValues keys;  // the file published in the first one's place
        const char *version;
    };
    const Case cases[] = {
        {"a newer version took its place", {{"version", "1.1-0001"}}, "1.1-0001"},
        {"the same version, built again", {{"changelog", "built again"}}, "1.0-0001"},
    };
    EmptyMaker maker;
    tavotest::MakeDirs("/tmp/feed");
    Served served("/tmp/feed");
    AddFeed(served.url());
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = "/tmp/pkgs" + std::to_string(++n);
        Build("demo-clock", dir, "clock.tpk");
        Feed({dir, "-o", "/tmp/feed", "--base-url", served.url()});
        const auto listed = Tool({"server", "list", "--feeds", "--refresh"});
        ASSERT_EQ(listed.status, 0) << listed.err;
        ASSERT_NE(listed.out.find("1.0-0001"), std::string::npos) << listed.out;

        unlink((dir + "/clock.tpk").c_str());
        Build("demo-clock", dir, "clock.tpk", c.keys);
        Feed({dir, "-o", "/tmp/feed", "--base-url", served.url()});
        ServerInstall("demo-clock", "install", c.version);
        EXPECT_EQ(Tool({"uninstall", "demo-clock"}).status, 0);
    }
}

// A feed's texts are anyone's: what the tool prints of them reaches the terminal as text, one
// line an entry, never as the terminal's commands or as lines of its own.
TEST(ToolFeed, AHostileFeedsTextsArePrintedAsText) {
    EmptyMaker maker;
    tavotest::MakeDirs("/tmp/hostile");
    Served served("/tmp/hostile");
    Json::Value entry;
    entry["package"] = "demo-hello";
    entry["version"] = "1.0-0001\r\x1b[2K9.9-0001";
    entry["dname"] =
        "Hello\ndemo-evil  9.9  -  maker\x1b]0;title\x07\xc2\x9b"
        "2J";
    entry["link"] = served.url() + "/packages/missing.tpk";
    entry["size"] = 100;
    Json::Value feed;
    feed["packages"].append(entry);
    tavotest::WriteFile("/tmp/hostile/feed.json", TAVOPackageTool::toString(feed));
    AddFeed(served.url());
    const std::vector<std::string> commands[] = {
        {"server", "list", "--feeds"},
        {"server", "install", "demo-hello"},
    };
    for (const auto &command : commands) {
        const auto r = Tool(command);
        SCOPED_TRACE(command[1]);
        for (const std::string &text : {r.out, r.err}) {
            // No control character but the line ends, also none of UTF-8's (U+0080 to U+009F).
            size_t bad = std::string::npos;
            for (size_t i = 0; i < text.size() && bad == std::string::npos; ++i) {
                const unsigned char c = static_cast<unsigned char>(text[i]);
                const unsigned char next =
                    i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
                if ((c < 0x20 && c != '\n') || c == 0x7f || (c == 0xc2 && next < 0xa0)) bad = i;
            }
            EXPECT_EQ(bad, std::string::npos) << text;
        }
        if (command[1] == "list") {
            EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2) << r.out;
        }
    }
}

TEST(ToolFeed, ASignedFeedsKeyringReachesTheSigningToolAndItsPackagesPass) {
    ASSERT_EQ(Tool({"keys", "new", "publisher"}).status, 0);
    Build("demo-hello", "/tmp/pkgs", "hello.tpk");
    tavotest::MakeDirs("/tmp/feed");
    Served served("/tmp/feed");
    const Json::Value made =
        Feed({"/tmp/pkgs", "-o", "/tmp/feed", "--base-url", served.url(), "--sign", "publisher"});
    EXPECT_EQ(made["signed_by"].asString(), "publisher");
    const std::string copy = "/tmp/feed/packages/demo-hello-1.0-0001.tpk";
    EXPECT_EQ(tavotest::VerifyStatus("/tmp/pkgs/hello.tpk"), 3) << "the folder's file is as it was";
    EXPECT_EQ(tavotest::VerifyStatus(copy), 1) << "the feed's copy is signed";
    Json::Value feed;
    ASSERT_TRUE(TAVOPackageTool::fromString(feed, tavotest::ReadFile("/tmp/feed/feed.json")));
    ASSERT_EQ(feed["keyrings"].size(), 1u) << feed;
    EXPECT_EQ(feed["keyrings"][0]["publisher"].asString(), "publisher");
    EXPECT_EQ(feed["keyrings"][0]["key"].asString(),
              tavotest::MustCodesign({"--export", "publisher"}));
    EXPECT_EQ(tavotest::ReadFile("/tmp/feed/keyring.pem"), feed["keyrings"][0]["key"].asString());
    EXPECT_EQ(feed["packages"][0]["md5"].asString(), tavotest::Md5Hex(copy));

    // Another machine: its own key store, which knows nothing of the publisher.
    tavotest::RemoveAll(tavotest::kKeyStore);
    ASSERT_EQ(Tool({"keys", "new", "lmx", "--system"}).status, 0);
    tavotest::Sh(
        "sed -i 's/^pkg_source_trust_level=.*/pkg_source_trust_level=\"1\"/' "
        "/etc/tavoinfo.conf");
    EXPECT_EQ(tavotest::VerifyStatus(copy), 2) << "an unknown publisher before the feed is read";
    EmptyMaker maker;
    AddFeed(served.url());
    ASSERT_EQ(FeedQuery().size(), 1u);
    const std::string feedUrl = served.url() + "/feed.json";
    EXPECT_TRUE(tavotest::AnyContains(tavotest::PlatformLog("actions.log"), feedUrl));
    Json::Value handed;
    ASSERT_TRUE(TAVOPackageTool::fromString(
        handed, tavotest::ReadFile(tavotest::PlatformPath("codesign/keyrings-1.json"))));
    EXPECT_EQ(handed, feed["keyrings"]);
    EXPECT_EQ(tavotest::VerifyStatus(copy), 1) << "a publisher the feed brought";
    ServerInstall("demo-hello", "install", "1.0-0001");
}

// A feed that does not sign hands each file's own signature on: at a trust level that asks for
// signatures, one that no longer matches its file is refused as the install refuses it, and
// OUT stays as it was; the same file as signed is published.
TEST(ToolFeed, AFileChangedAfterItsSigningIsRefused) {
    ASSERT_EQ(Tool({"keys", "new", "publisher"}).status, 0);
    tavotest::Sh(
        "sed -i 's/^pkg_source_trust_level=.*/pkg_source_trust_level=\"1\"/' "
        "/etc/tavoinfo.conf");
    const std::string signedFile = Build("demo-hello", "/tmp/pkgs", "hello.tpk");
    tavotest::MustCodesign({"--sign", signedFile, "publisher"});
    const Json::Value made = Feed({"/tmp/pkgs", "-o", "/tmp/feed"});
    ASSERT_EQ(made["packages"].size(), 1u) << made;

    tavotest::ChangeByteAt(signedFile, "greeting");
    ASSERT_EQ(tavotest::VerifyStatus(signedFile), 5) << "the signature no longer matches";
    const std::string before = tavotest::ReadFile("/tmp/feed/feed.json");
    const auto r = Tool({"feed", "/tmp/pkgs", "-o", "/tmp/feed", "--json"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    const Json::Value refused = ParseJson(r)["error"]["params"]["refused"];
    ASSERT_EQ(refused.size(), 1u) << r.out;
    EXPECT_EQ(refused[0]["file"].asString(), "hello.tpk");
    EXPECT_EQ(refused[0]["finding"].asString(), "signature-broken") << r.out;
    EXPECT_EQ(tavotest::ReadFile("/tmp/feed/feed.json"), before);
}

TEST(ToolFeed, HostileFoldersGiveAValidFeedOrAClearRefusal) {
    const std::string hello = Build("demo-hello", "/tmp/built", "hello.tpk");
    const std::string big = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(3 << 20, 'x');
    const std::string odd =
        Build("demo-hello", "/tmp/built", "odd.tpk", {{"package", "demo \"odd\" #1?"}});
    const std::string icons = Build("demo-hello", "/tmp/built", "icons.tpk", {},
                                    {{"PACKAGE_ICON.PNG", kPng}, {"PACKAGE_ICON_256.PNG", big}});
    // Not for this machine (its firmware is 7.2, its architecture x86): for others.
    const std::string elsewhere = Build("demo-hello", "/tmp/built", "elsewhere.tpk",
                                        {{"firmware", "99.0-0001"}, {"arch", "armada370"}});
    const std::string other = Build("demo-hello", "/tmp/built", "other.tpk", {},
                                    {{"package/share/extra.txt", "not the same payload"}});
    struct Case {
        const char *what;
        std::vector<std::pair<std::string, std::string>> files;  // name in DIR, its source
        bool ok;
        const char *finding;  // a note or refusal it must carry
        std::string path;     // where the package must be in the feed (ok)
    };
    const Case cases[] = {
        {"a file name with quotes and a newline",
         {{"a\"b'\nc.tpk", hello}},
         true,
         nullptr,
         "packages/demo-hello-1.0-0001.tpk"},
        {"a package name with blanks, quotes, # and ?",
         {{"odd.tpk", odd}},
         true,
         nullptr,
         "packages/demoodd1-1.0-0001-"},
        {"an icon too large for any machine",
         {{"icons.tpk", icons}},
         true,
         "feed-icon-size",
         "packages/demo-hello-1.0-0001.tpk"},
        {"a package for other machines",
         {{"elsewhere.tpk", elsewhere}},
         true,
         nullptr,
         "packages/demo-hello-1.0-0001.tpk"},
        {"the same file twice",
         {{"a.tpk", hello}, {"b.tpk", hello}},
         true,
         "feed-same-file",
         "packages/demo-hello-1.0-0001.tpk"},
        {"a link",
         {{"a.tpk", hello}, {"l.tpk", "->/tmp/built/other.tpk"}},
         true,
         "feed-link",
         "packages/demo-hello-1.0-0001.tpk"},
        {"two different files of one version",
         {{"a.tpk", hello}, {"b.tpk", other}},
         false,
         "feed-same-version",
         ""},
        {"a file that is no package",
         {{"a.tpk", hello}, {"junk.tpk", "=not a tar"}},
         false,
         nullptr,
         ""},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = "/tmp/cases/case" + std::to_string(++n);
        const std::string out = dir + "-feed";
        tavotest::MakeDirs(dir);
        for (const auto &f : c.files) {
            const std::string at = dir + "/" + f.first;
            if (f.second.rfind("->", 0) == 0) {
                ASSERT_EQ(symlink(f.second.c_str() + 2, at.c_str()), 0);
            } else if (f.second[0] == '=') {
                tavotest::WriteFile(at, f.second.substr(1));
            } else {
                tavotest::Run({"/bin/cp", f.second, at});
            }
        }
        // An older feed stands at OUT: a refusal leaves it as it was.
        tavotest::MakeDirs(out + "/packages");
        tavotest::WriteFile(out + "/feed.json", "{\"packages\": []}\n");
        const auto r = Tool({"feed", dir, "-o", out, "--json"});
        const Json::Value answer = ParseJson(r);
        EXPECT_EQ(r.status, c.ok ? 0 : 1) << r.out << r.err;
        for (const std::string &name : Listing("/tmp/cases"))
            EXPECT_EQ(name.find(".new-"), std::string::npos) << "a stage was left: " << name;
        Json::Value feed;
        ASSERT_TRUE(TAVOPackageTool::fromString(feed, tavotest::ReadFile(out + "/feed.json")));
        if (!c.ok) {
            EXPECT_EQ(feed["packages"].size(), 0u) << "the older feed stays";
            const Json::Value &refused = answer["error"]["params"]["refused"];
            ASSERT_GE(refused.size(), 1u) << r.out;
            if (c.finding) {
                EXPECT_EQ(refused[0]["finding"].asString(), c.finding) << r.out;
            }
            EXPECT_FALSE(refused[0]["cause"].asString().empty()) << r.out;
            EXPECT_FALSE(refused[0]["fix"].asString().empty()) << r.out;
            EXPECT_NE(r.err.find("refused: "), std::string::npos) << r.err;
            continue;
        }
        ASSERT_EQ(feed["packages"].size(), 1u) << feed;
        const Json::Value &entry = feed["packages"][0];
        std::string problem;
        EXPECT_TRUE(TAVOPackageTool::PMSCheckCatalogueEntry(entry, problem)) << problem;
        const std::string rel = answer["packages"][0]["path"].asString();
        EXPECT_EQ(rel.rfind(c.path, 0), 0u) << rel;
        for (unsigned char ch : rel)
            EXPECT_TRUE(isalnum(ch) || strchr("/._-", ch)) << "a plain name: " << rel;
        EXPECT_EQ(entry["link"].asString(), "http://127.0.0.1:5088/" + rel);
        EXPECT_EQ(entry["md5"].asString(), tavotest::Md5Hex(out + "/" + rel));
        EXPECT_EQ(answer["packages"][0]["file"].asString(), c.files[0].first);
        bool noted = c.finding == nullptr;
        for (const Json::Value &w : answer["warnings"]) noted = noted || w["finding"] == c.finding;
        EXPECT_TRUE(noted) << r.out;
        if (std::string(c.what).find("icon") != std::string::npos) {
            ASSERT_EQ(entry["thumbnail"].size(), 1u) << entry;
            EXPECT_NE(entry["thumbnail"][0].asString().find("_72.png"), std::string::npos);
        }
    }
    // People see a name that holds a newline escaped, on one line.
    const auto text = Tool({"feed", "/tmp/cases/case1", "-o", "/tmp/cases/case1-feed"});
    EXPECT_NE(text.out.find("\"a\\\"b'\\nc.tpk\""), std::string::npos) << text.out;
}

TEST(ToolFeed, TheSameFilesGiveTheSameBytes) {
    ASSERT_EQ(Tool({"keys", "new", "publisher"}).status, 0);
    Build("demo-clock", "/tmp/pkgs", "clock.tpk", {{"changelog", "first"}},
          {{"PACKAGE_ICON.PNG", kPng}, {"PACKAGE_ICON_120.PNG", kPng + "120"}});
    Build("demo-notes", "/tmp/pkgs", "notes.tpk", {{"displayname_fre", "Notes"}});
    const std::vector<std::string> sign = {"--base-url", "https://feeds.example.invalid/lmx/",
                                           "--sign", "publisher"};
    auto feed = [&](const std::string &dir, const std::string &out) {
        std::vector<std::string> args = {dir, "-o", out};
        args.insert(args.end(), sign.begin(), sign.end());
        return Feed(args);
    };
    feed("/tmp/pkgs", "/tmp/one");
    const auto first = Tree("/tmp/one");
    // feed.json, keyring.pem, the two packages and demo-clock's two thumbnails.
    ASSERT_EQ(first.size(), 6u);
    sleep(1);  // nothing of the time may go into the feed
    feed("/tmp/pkgs", "/tmp/two");
    EXPECT_EQ(Tree("/tmp/two"), first);
    // The folder's file names are not the feed's: renamed files give the same feed.
    tavotest::Run({"/bin/mv", "/tmp/pkgs", "/tmp/renamed"});
    tavotest::Run({"/bin/mv", "/tmp/renamed/clock.tpk", "/tmp/renamed/z-first.tpk"});
    feed("/tmp/renamed", "/tmp/one");
    EXPECT_EQ(Tree("/tmp/one"), first) << "a feed written over an older one";
    EXPECT_NE(first.at("feed.json").find("https://feeds.example.invalid/lmx/packages/"),
              std::string::npos);
}

TEST(ToolFeed, OutIsReplacedWholeOrLeftAsItWas) {
    Build("demo-hello", "/tmp/pkgs", "hello.tpk");
    tavotest::WriteFile("/tmp/mine/notes.txt", "the owner's");
    ASSERT_EQ(symlink("/tmp/mine", "/tmp/link"), 0);
    tavotest::WriteFile("/tmp/file", "a file");
    struct Case {
        const char *out;
        const char *says;
    };
    const Case refused[] = {
        {"/tmp/link", "is a link"},
        {"/tmp/mine", "holds notes.txt, which tavopkg feed does not write"},
        {"/tmp/file", "is not a folder"},
        {"/tmp/missing/feed", "cannot be reached"},
    };
    for (const Case &c : refused) {
        const auto r = Tool({"feed", "/tmp/pkgs", "-o", c.out});
        EXPECT_EQ(r.status, 1) << c.out;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.out << ": " << r.err;
    }
    EXPECT_EQ(Listing("/tmp/mine"), std::vector<std::string>{"notes.txt"});
    EXPECT_EQ(tavotest::ReadFile("/tmp/file"), "a file");

    // An older feed with a package the new one lacks: the new feed takes its place whole.
    // (In a folder of its own: the sandbox's /tmp shows the machine's, which others write.)
    tavotest::WriteFile("/tmp/pub/out/feed.json", "{}");
    tavotest::WriteFile("/tmp/pub/out/packages/gone-1.0.tpk", "old");
    tavotest::WriteFile("/tmp/pub/out/thumbnails/gone-1.0_72.png", "old");
    Feed({"/tmp/pkgs", "-o", "/tmp/pub/out"});
    EXPECT_EQ(Listing("/tmp/pub/out/packages"),
              std::vector<std::string>{"demo-hello-1.0-0001.tpk"});
    EXPECT_EQ(Listing("/tmp/pub/out/thumbnails"), std::vector<std::string>{});
    EXPECT_EQ(Listing("/tmp/pub"), std::vector<std::string>{"out"}) << "nothing is left beside it";
    EXPECT_EQ(tavotest::FileMode("/tmp/pub/out"), 0755);
    EXPECT_EQ(tavotest::FileMode("/tmp/pub/out/feed.json"), 0644);
    EXPECT_EQ(tavotest::FileMode("/tmp/pub/out/packages/demo-hello-1.0-0001.tpk"), 0644);

    const Case badUrls[] = {
        {"ftp://example.invalid", "http:// or https://"},
        {"http://a.invalid/x?y", "percent-encoded"},
        {"http:///x", "names no host"},
        // Every machine and anyone who reads the feed would see them.
        {"https://me:secret@a.invalid/lmx", "user name or password"},
        {"https://token@a.invalid", "user name or password"},
    };
    for (const Case &c : badUrls) {
        const auto r = Tool({"feed", "/tmp/pkgs", "--base-url", c.out});
        EXPECT_EQ(r.status, 2) << c.out << ": " << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.out << ": " << r.err;
    }
    // An "@" of the path is the path's.
    EXPECT_EQ(Feed({"/tmp/pkgs", "-o", "/tmp/pub/out", "--base-url",
                    "https://a.invalid/@lmx"})["packages"][0]["link"]
                  .asString(),
              "https://a.invalid/@lmx/packages/demo-hello-1.0-0001.tpk");
}

// A run killed while it copied left its stage beside OUT; the next run removes it, but not the
// stage of a run still at work (which holds it locked) nor a folder of that kind of anyone else.
TEST(ToolFeed, TheStageOfAKilledRunGoesWithTheNextRun) {
    Build("demo-hello", "/tmp/pkgs", "hello.tpk");
    tavotest::WriteFile("/tmp/pub/.out.new-0123456789abcdef/incoming/1.tpk", "copy");
    tavotest::WriteFile("/tmp/pub/.out.new-1111111111111111/incoming/1.tpk", "at work");
    tavotest::WriteFile("/tmp/pub/.out.new-2222222222222222/incoming/1.tpk", "someone's");
    ASSERT_EQ(chown("/tmp/pub/.out.new-2222222222222222", 1000, 1000), 0);
    tavotest::WriteFile("/tmp/pub/.other.new-3333333333333333/incoming/1.tpk", "another OUT's");
    const int busy = open("/tmp/pub/.out.new-1111111111111111", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(busy, 0);
    ASSERT_EQ(flock(busy, LOCK_EX), 0);
    Feed({"/tmp/pkgs", "-o", "/tmp/pub/out"});
    close(busy);
    EXPECT_EQ(Listing("/tmp/pub"),
              (std::vector<std::string>{".other.new-3333333333333333", ".out.new-1111111111111111",
                                        ".out.new-2222222222222222", "out"}));
    EXPECT_EQ(Listing("/tmp/pub/out/packages"),
              std::vector<std::string>{"demo-hello-1.0-0001.tpk"});
}

// A disk that fills while the feed is written: the feed says so, the old feed is served on as it
// was and nothing of the new one is left beside it.
TEST(ToolFeed, AFullDiskLeavesTheOldFeedAsItWas) {
    for (int i = 1; i <= 8; ++i)
        Build("demo-clock", "/tmp/pkgs", "clock" + std::to_string(i) + ".tpk",
              {{"package", "demo-clock" + std::to_string(i)}});
    tavotest::MakeDirs("/tmp/small");
    ASSERT_EQ(0, mount("tmpfs", "/tmp/small", "tmpfs", 0, "size=64k"))
        << "cannot mount a tmpfs on /tmp/small: " << strerror(errno);
    const std::string old = "{\"packages\": []}\n";
    tavotest::WriteFile("/tmp/small/out/feed.json", old);
    tavotest::WriteFile("/tmp/small/out/packages/old-1.0.tpk", "old");
    const auto r = Tool({"feed", "/tmp/pkgs", "-o", "/tmp/small/out"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("/tmp/small/out is as it was"), std::string::npos) << r.err;
    EXPECT_EQ(Listing("/tmp/small"), std::vector<std::string>{"out"});
    EXPECT_EQ(tavotest::ReadFile("/tmp/small/out/feed.json"), old);
    EXPECT_EQ(Listing("/tmp/small/out/packages"), std::vector<std::string>{"old-1.0.tpk"});
    umount("/tmp/small");
}

TEST(ToolFeed, ServeHandsOutOnlyTheRegularFilesInsideTheFolder) {
    tavotest::WriteFile("/tmp/feed/feed.json", "{\"packages\": []}");
    tavotest::WriteFile("/tmp/feed/packages/a.tpk", "package bytes");
    tavotest::WriteFile("/tmp/feed/thumbnails/a_72.png", kPng);
    tavotest::WriteFile("/tmp/feed/.hidden", "hidden");
    tavotest::WriteFile("/tmp/secret", "secret");
    ASSERT_EQ(symlink("/tmp/secret", "/tmp/feed/packages/link.tpk"), 0);
    ASSERT_EQ(symlink("/tmp", "/tmp/feed/up"), 0);
    Served served("/tmp/feed");
    ASSERT_FALSE(served.url().empty());
    struct Case {
        std::string path;
        const char *type;  // null: not served
        std::string content;
    };
    const Case cases[] = {
        {"/feed.json", "application/json", "{\"packages\": []}"},
        {"/packages/a.tpk", "application/octet-stream", "package bytes"},
        {"/thumbnails/a_72.png", "image/png", kPng},
        {"/.hidden", nullptr, ""},
        {"/packages/link.tpk", nullptr, ""},
        {"/up/secret", nullptr, ""},
        {"/packages/%2e%2e/%2e%2e/secret", nullptr, ""},
        {"/packages", nullptr, ""},
        {"/missing.json", nullptr, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        const std::string to = "/tmp/got";
        unlink(to.c_str());
        std::string type;
        const bool got = TAVOPackageTool::PMSDownloadFile((served.url() + c.path).c_str(),
                                                          to.c_str(), &type, nullptr, nullptr);
        EXPECT_EQ(got, c.type != nullptr);
        if (!c.type) continue;
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(tavotest::ReadFile(to), c.content);
    }

    // A second server on the port would take part of the requests: machines would read one
    // folder's feed and the other's files. It is refused; the first one serves on.
    const std::string port = served.url().substr(served.url().rfind(':') + 1);
    const auto again = tavotest::Run(
        {"/usr/bin/timeout", "60", tooltest::kTool, "feed", "serve", "/tmp", "--port", port});
    EXPECT_EQ(again.status, 1) << again.out;
    EXPECT_NE(again.out.find("cannot listen on 127.0.0.1:" + port), std::string::npos) << again.out;
    EXPECT_TRUE(TAVOPackageTool::PMSDownloadFile((served.url() + "/feed.json").c_str(), "/tmp/got",
                                                 nullptr, nullptr, nullptr));
}

// feed serve runs its web server only from a program that no one but root (or the tool's owner)
// may change, since root starts it: one that others may write, another user's, or a link in its
// place is refused, and nothing is served.
TEST(ToolFeed, ServeStartsOnlyAServerNoOneElseMayChange) {
    const std::string server = "/usr/tavo/libexec/tavopkg-feed-serve";
    const std::string saved = "/tmp/feed-serve.saved";
    const char kNotRoots[] = "is not a program that only root or the tool's owner may change";
    ASSERT_EQ(tavotest::Run({"/bin/cp", "-p", server, saved}).status, 0);
    tavotest::MakeDirs("/tmp/feed");
    tavotest::WriteFile("/tmp/feed/feed.json", "{\"packages\": []}\n");
    const struct {
        const char *what;
        std::string change;  // shell commands on the server's place
        const char *says;
    } cases[] = {
        {"writable by its group", "chmod 0775 " + server, kNotRoots},
        {"writable by everyone", "chmod 0757 " + server, kNotRoots},
        {"another user's", "chown 1000 " + server, kNotRoots},
        {"a link to a copy of it", "rm -f " + server + " && ln -s " + saved + " " + server,
         "tavopkg-feed-serve: Too many levels of symbolic links"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(tavotest::Sh("rm -f " + server + " && cp -p " + saved + " " + server).status, 0);
        ASSERT_EQ(tavotest::Sh(c.change).status, 0);
        // A server that did start would serve until the time limit ends it (status 124).
        const auto r = tavotest::Sh(std::string("timeout 10 ") + tooltest::kTool +
                                    " feed serve /tmp/feed --port 0");
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    }
}

TEST(ToolFeed, HelpAndTheReferenceNameEveryOption) {
    const std::string doc = tavotest::ReadFile(tooltest::ExamplesDir() + "/../docs/tool.md");
    struct Case {
        std::vector<std::string> command;
        std::vector<const char *> options;
    };
    const Case cases[] = {
        {{"feed"}, {"-o", "--output", "--base-url", "--sign", "--json"}},
        {{"feed", "serve"}, {"--port"}},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = c.command;
        args.push_back("--help");
        const auto help = Tool(args);
        EXPECT_EQ(help.status, 0);
        const std::string name = c.command.size() == 1 ? "feed" : "feed serve";
        EXPECT_EQ(help.out.rfind("usage: tavopkg " + name + " ", 0), 0u) << help.out;
        const size_t at = doc.find("#### `" + name + " ");
        ASSERT_NE(at, std::string::npos) << name << " has no part in docs/tool.md";
        const std::string section = doc.substr(at, doc.find("\n#", at + 1) - at);
        for (const char *o : c.options) {
            EXPECT_NE(help.out.find(std::string(o) + " "), std::string::npos) << name << " " << o;
            EXPECT_NE(section.find(std::string("`") + o), std::string::npos) << name << " " << o;
        }
    }
    EXPECT_NE(Tool({"--help"}).out.find("feed serve OUT"), std::string::npos);
    const auto port = Tool({"feed", "serve", "/tmp", "--port", "65536"});
    EXPECT_EQ(port.status, 2) << port.err;
}

}  // namespace
