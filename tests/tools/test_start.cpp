// What the tool loads when it starts: the transport's libcurl only when a transfer is made, the
// web server only in the center's own program, which the tool starts only when no one else may
// have changed it, no OpenSSL (MD5 comes from libmd); and no library from wherever the tool is
// started.

#include <sys/stat.h>

#include <sstream>

#include "tools/tools_fixtures.h"

namespace {

using tooltest::ParseJson;
using tooltest::Tool;

const char kCenter[] = "/usr/tavo/libexec/tavopkg-center";

struct Loaded {
    std::string name, path;  // path: where the loader found it, as it says
};

// The libraries the dynamic loader finds for the tool started in dir (not the kernel's vdso).
std::vector<Loaded> LoadedLibraries(const std::string &dir) {
    const tavotest::RunResult r =
        tavotest::Sh("cd '" + dir + "' && LD_TRACE_LOADED_OBJECTS=1 " + tooltest::kTool);
    EXPECT_EQ(r.status, 0) << r.out;
    std::vector<Loaded> libs;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        // "name => path (address)", or "path (address)" for what needs no search (and for what
        // was found under a relative name).
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string word; words >> word;) w.push_back(word);
        if (w.size() < 2 || w[0].find("linux-vdso") == 0 || w[0].find("linux-gate") == 0) continue;
        if (w.size() >= 3 && w[1] == "=>")
            libs.push_back({w[0], w[2]});
        else
            libs.push_back({w[0], w[0]});
    }
    return libs;
}

TEST(ToolStart, LoadsNeitherTheTransportNorTheWebServer) {
    const std::vector<Loaded> libs = LoadedLibraries("/tmp");
    ASSERT_FALSE(libs.empty());
    bool library = false;
    for (const Loaded &lib : libs) {
        library = library || lib.name.find("libtavopkg.so") == 0;
        for (const char *unwanted :
             {"libcurl", "libssl", "libcrypto", "libcpp-httplib", "libcrypt.so", "libgnutls"})
            EXPECT_EQ(lib.name.find(unwanted), std::string::npos) << lib.name;
    }
    EXPECT_TRUE(library);

    // Without libcurl at all, what makes no transfer works, and a transfer fails and says why.
    ASSERT_EQ(tavotest::Sh("for f in /usr/lib/*/libcurl.so.4 /lib/*/libcurl.so.4; do "
                           "[ -e \"$f\" ] && mv \"$f\" \"$f.hidden\"; done; true")
                  .status,
              0);
    const auto list = Tool({"list", "--json"});
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_TRUE(ParseJson(list)["packages"].isArray());
    const auto server = Tool({"server", "list", "--json"});
    EXPECT_EQ(server.status, 1) << server.err;
    EXPECT_EQ(ParseJson(server)["error"]["code"].asInt(), 295) << server.out;
    EXPECT_TRUE(tavotest::SyslogContains("Failed to load libcurl.so.4"));
}

TEST(ToolStart, NoLibraryIsLookedForWhereTheToolIsStarted) {
    // A copy of every library the tool loads, under its own name, where root starts the tool.
    tavotest::MakeDirs("/tmp/start-here");
    for (const Loaded &lib : LoadedLibraries("/tmp"))
        if (lib.path.rfind('/', 0) == 0 && lib.name.find('/') == std::string::npos)
            tavotest::Run({"/bin/cp", lib.path, "/tmp/start-here/" + lib.name});
    for (const Loaded &lib : LoadedLibraries("/tmp/start-here")) {
        EXPECT_EQ(lib.path.rfind('/', 0), 0u) << lib.name << " found at " << lib.path;
        EXPECT_EQ(lib.path.find("/tmp/start-here"), std::string::npos) << lib.name;
    }
}

TEST(ToolStart, CenterRunsItsProgramOnlyWhenNoOneElseMayHaveChangedIt) {
    tavotest::WriteFile("/tmp/clock", "1000\n", 0644);
    // Its own checks answer as the command's: the clock file is the center program's to check.
    const auto noClock = Tool({"center", "--port", "0", "--clock", "/tmp/no-such-clock"});
    EXPECT_EQ(noClock.status, 1);
    EXPECT_NE(noClock.err.find("tavopkg: --clock: /tmp/no-such-clock: "), std::string::npos)
        << noClock.err;

    // Each run would start the center (and fail on the clock) if the program were taken.
    struct Case {
        const char *what, *setup, *says;
    } cases[] = {
        {"writable by its group", "chmod g+w", "only root or the tool's owner may change"},
        {"writable by anyone", "chmod o+w", "only root or the tool's owner may change"},
        {"a link", "mv $P $P.real && ln -s $P.real", "cannot open"},
        {"missing", "rm -f", "cannot open"},
    };
    tavotest::Run({"/bin/cp", "-p", kCenter, "/tmp/center-saved"});
    for (const Case &c : cases) {
        ASSERT_EQ(tavotest::Sh(std::string("P=") + kCenter + "; " + c.setup + " $P").status, 0)
            << c.what;
        const auto r = Tool({"center", "--port", "0", "--clock", "/tmp/no-such-clock"});
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.what << ": " << r.err;
        EXPECT_EQ(r.err.find("--clock"), std::string::npos) << c.what << ": " << r.err;
        tavotest::Sh(std::string("P=") + kCenter +
                     "; rm -f $P $P.real; cp -p /tmp/center-saved $P");
    }
}

}  // namespace
