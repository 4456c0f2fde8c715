// tavopkg try: every example package goes through its whole life in a nested
// simulated NAS, and each broken package fails at the step that shows its fault.

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <sstream>

#include "tools/try_fixtures.h"

namespace {

using tooltest::Tool;
using trytest::CheckoutDir;
using trytest::ControlWith;
using trytest::Try;
using trytest::TryReport;
using trytest::WritePackage;

// --- the example packages ---------------------------------------------------------

struct ExampleCase {
    const char *label;
    std::vector<std::string> args;  // relative to the checkout
};

// googletest finds this by the argument's type and prints the label in place of the raw bytes of
// the struct.
void PrintTo(const ExampleCase &c, std::ostream *os) { *os << c.label; }

class TryExample : public testing::TestWithParam<ExampleCase> {};

TEST_P(TryExample, GoesThroughItsWholeLife) {
    std::vector<std::string> args;
    // Options and absolute paths go through unchanged; everything else gets the checkout put
    // before it. In the web case both examples/demo-web and the examples/demo-clock after --with
    // are made absolute, while /volume2 stays as it is. An option value that is not a path would
    // be prefixed as well, so it does not fit in this table.
    for (const std::string &a : GetParam().args)
        args.push_back(a.rfind("--", 0) == 0 || a[0] == '/' ? a : CheckoutDir() + "/" + a);
    const TryReport r = Try(args);
    EXPECT_EQ(r.run.status, 0) << r.run.out << r.run.err;
    EXPECT_TRUE(r.json["ok"].asBool()) << r.run.out;
    EXPECT_FALSE(r.json.isMember("failed_step")) << r.run.out;
    EXPECT_EQ(r.json["left_behind"].size(), 0u) << r.run.out;
    // Asks that these steps were reported, not in which order or with what outcome; a failure in
    // one of them shows in ok and failed_step above. EXPECT lets the loop go on, so one run lists
    // all the missing steps.
    for (const char *s :
         {"lint", "build", "install", "start", "running", "stop", "stopped", "start-again",
          "running-again", "services", "upgrade-self", "uninstall", "leftovers"})
        EXPECT_NE(r.step(s), nullptr) << "step " << s << " missing:\n" << r.run.out;
}

// The label becomes the last part of the test's name, as in
// Examples/TryExample.GoesThroughItsWholeLife/web, so it has to be unique here and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Examples, TryExample,
    testing::Values(ExampleCase{"greeter", {"docs/example/greeter"}},
                    ExampleCase{"clock", {"examples/demo-clock"}},
                    ExampleCase{"hello", {"examples/demo-hello"}},
                    ExampleCase{"notes", {"examples/demo-notes"}},
                    ExampleCase{"web", {"examples/demo-web", "--with", "examples/demo-clock"}},
                    ExampleCase{"greeterOnVolume2",
                                {"docs/example/greeter", "--volume", "/volume2"}}),
    [](const testing::TestParamInfo<ExampleCase> &i) { return std::string(i.param.label); });

TEST(Try, ThePackageFileOfAFolderTriesAsTheFolderAndKeepsTheMachine) {
    const std::string tpk = tooltest::BuildExample("demo-clock");
    // The answer to --keep is a folder that holds the changed files under their own absolute
    // paths: the nested /var/log/tavopkg.log is read below as /tmp/kept/var/log/tavopkg.log.
    const TryReport r = Try({tpk, "--keep", "/tmp/kept"});
    ASSERT_EQ(r.run.status, 0) << r.run.out << r.run.err;
    EXPECT_NE(r.step("lint"), nullptr);
    EXPECT_EQ(r.step("build"), nullptr) << "a package file is not built again";
    // What the simulated NAS changed is kept: the package log of the whole life.
    const std::string log = tavotest::ReadFile("/tmp/kept/var/log/tavopkg.log");
    EXPECT_NE(log.find("demo-clock"), std::string::npos) << log;
    // The machine the try ran in was not this one.
    EXPECT_FALSE(tavotest::Exists("/var/packages/demo-clock"));
}

TEST(Try, TextReportHasOneLinePerStepAndAVerdict) {
    // Calls Tool itself, since Try would add --json and the text report would not be printed.
    const auto r = Tool({"try", CheckoutDir() + "/examples/demo-hello"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // The newline before the word ties the match to the start of a line, so "install" in the
    // middle of some message does not count.
    EXPECT_NE(r.out.find("\ninstall "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("PASS: demo-hello"), std::string::npos) << r.out;
}

// --- broken packages ----------------------------------------------------------------

// A small package with a daemon; each case replaces what it gets wrong.
struct Broken {
    const char *label;
    std::map<std::string, std::string> scripts;  // scripts/NAME -> text, replacing the good one
    const char *failingStep;
    const char *messageNames;  // what the failing step's message (or output) must name
    std::vector<std::string> extra;
    // The old version for --from, with its own scripts (empty: none).
    std::map<std::string, std::string> oldScripts;
    std::map<std::string, std::string> info = {};  // INFO keys of the package under test
};

void PrintTo(const Broken &c, std::ostream *os) { *os << c.label; }

class TryBroken : public testing::TestWithParam<Broken> {};

TEST_P(TryBroken, FailsAtTheStepThatShowsItsFault) {
    const Broken &c = GetParam();
    const std::string dir = WritePackage("/tmp/src/trypkg", "2.0-0001", c.scripts);
    for (const auto &kv : c.info) tooltest::SetInfoKey(dir + "/INFO", kv.first, kv.second);
    std::vector<std::string> args = {dir};
    if (!c.oldScripts.empty()) {
        const std::string old = WritePackage("/tmp/src/trypkg-old", "1.0-0001", c.oldScripts);
        const auto b = Tool({"build", old, "-o", "/tmp/trypkg-old.tpk"});
        ASSERT_EQ(b.status, 0) << b.out << b.err;
        args.insert(args.end(), {"--from", "/tmp/trypkg-old.tpk"});
    }
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const TryReport r = Try(args);
    EXPECT_EQ(r.run.status, 1) << r.run.out << r.run.err;
    EXPECT_FALSE(r.json["ok"].asBool());
    EXPECT_EQ(r.json["failed_step"].asString(), c.failingStep) << r.run.out;
    const Json::Value *failed = r.step(c.failingStep);
    ASSERT_NE(failed, nullptr) << r.run.out;
    EXPECT_EQ((*failed)["outcome"].asString(), "failed");
    const std::string said =
        (*failed)["message"].asString() + "\n" + (*failed)["output"].asString();
    EXPECT_NE(said.find(c.messageNames), std::string::npos)
        << "the failing step should name " << c.messageNames << ":\n"
        << r.run.out;
    // The try stops at the failing step.
    EXPECT_EQ(&r.json["steps"][r.json["steps"].size() - 1], failed) << r.run.out;
}

// The good package itself passes, so each case fails for its own fault only.
TEST(Try, TheBrokenPackagesBaseIsSound) {
    const std::string dir = WritePackage("/tmp/src/trypkg", "2.0-0001", {});
    const TryReport r = Try({dir});
    EXPECT_EQ(r.run.status, 0) << r.run.out << r.run.err;
}

// Serves as the old version's postinst: installing that version leaves a settings file, which the
// new version's postupgrade then deletes in the upgradeLosesData case.
const char kWritesSettings[] =
    "#!/bin/sh\necho name=Ada > \"/var/packages/$TAVOPKG_PKGNAME/etc/settings\"\nexit 0\n";

INSTANTIATE_TEST_SUITE_P(
    Faults, TryBroken,
    testing::Values(
        Broken{
            "startExitsOne",
            {{"start-stop-status", ControlWith("    running && exit 0\n    mkdir",
                                               "    echo 'trypkg: no configuration to start with'\n"
                                               "    exit 1\n    mkdir")}},
            "start",
            "no configuration to start with",
            {},
            {}},
        Broken{
            "statusAlwaysRunning",
            {{"start-stop-status", ControlWith("    running && exit 0\n    exit 3", "    exit 0")}},
            "stopped",
            "status still says running",
            {},
            {}},
        Broken{"stopLeavesDaemon",
               {{"start-stop-status",
                 ControlWith("    if running; then kill \"$(cat \"$pidfile\")\"; fi\n", "")}},
               "stopped",
               "trydaemon",
               {},
               {}},
        Broken{"uninstallLeavesBinary",
               {{"postinst",
                 "#!/bin/sh\ncp \"$TAVOPKG_PKGDEST/bin/trydaemon\" /usr/local/bin/trypkg-tool\n"
                 "exit 0\n"}},
               "leftovers",
               "/usr/local/bin/trypkg-tool",
               {},
               {}},
        Broken{"upgradeLosesData",
               {{"postupgrade",
                 "#!/bin/sh\nrm -f \"/var/packages/$TAVOPKG_PKGNAME/etc/settings\"\nexit 0\n"}},
               "upgrade",
               "/usr/tavo/etc/packages/trypkg/settings",
               {},
               {{"postinst", kWritesSettings}}},
        Broken{"upgradeLosesWhatItWroteInItsTarget",
               {},
               "upgrade",
               "lost on upgrade: var/notes.db",
               {},
               {{"postinst",
                 "#!/bin/sh\nmkdir -p \"$TAVOPKG_PKGDEST/var\"\n"
                 "echo note > \"$TAVOPKG_PKGDEST/var/notes.db\"\nexit 0\n"}}},
        Broken{"upgradeMakesAnewWhatItsInstallWroteInItsTarget",
               {{"postinst",
                 "#!/bin/sh\nmkdir -p \"$TAVOPKG_PKGDEST/var\"\n"
                 "echo note > \"$TAVOPKG_PKGDEST/var/notes.db\"\nexit 0\n"}},
               "upgrade-self",
               "lost on upgrade: var/notes.db",
               {},
               {}},
        Broken{"needsAPackage",
               {},
               "install",
               "--with",
               {},
               {},
               {{"install_dep_packages", "demo-clock"}}},
        Broken{"conflictsWithAPackageOfTheMachine",
               {},
               "install",
               "PKG_ERR_PACKAGE_CONFLICT",
               {"--with", CheckoutDir() + "/examples/demo-clock"},
               {},
               {{"install_conflict_packages", "demo-clock"}}},
        Broken{"needsANewerFirmware",
               {},
               "install",
               "PKG_ERR_FIRMWARE_TOO_OLD",
               {},
               {},
               {{"firmware", "99.0-0000"}}},
        Broken{"onlyOnVolume1",
               {{"start-stop-status",
                 ControlWith("    mkdir -p \"$dest/var\"\n",
                             "    [ -x /volume1/@appstore/trypkg/bin/trydaemon ] || "
                             "{ echo 'trypkg: /volume1/@appstore/trypkg/bin/trydaemon is "
                             "missing'; exit 1; }\n    mkdir -p \"$dest/var\"\n")}},
               "start",
               "/volume1/@appstore/trypkg",
               {"--volume", "/volume2"},
               {}}),
    [](const testing::TestParamInfo<Broken> &i) { return std::string(i.param.label); });

TEST(Try, AFolderThatDoesNotLintStopsAtTheLint) {
    const std::string dir = WritePackage("/tmp/src/trypkg", "2.0-0001", {});
    // Deleted after writing, because WritePackage puts in the good control script whenever the map
    // has none.
    unlink((dir + "/scripts/start-stop-status").c_str());
    const TryReport r = Try({dir});
    EXPECT_EQ(r.run.status, 1) << r.run.out;
    EXPECT_EQ(r.json["steps"].size(), 1u) << r.run.out;
    EXPECT_EQ(r.json["steps"][0]["step"].asString(), "lint");
    EXPECT_NE(r.json["steps"][0]["output"].asString().find("start-stop-status"), std::string::npos)
        << r.run.out;
}

}  // namespace

namespace {

// The greeter's next version over the released one: its setting survives the upgrade.
TEST(Try, FromTheOldVersionKeepsWhatItsScriptsWrote) {
    const std::string old = "/tmp/greeter-old.tpk";
    const auto b = Tool({"build", CheckoutDir() + "/docs/example/greeter", "-o", old});
    ASSERT_EQ(b.status, 0) << b.out << b.err;
    const std::string dir = "/tmp/src/greeter";
    // Makes the parent only. If the greeter folder itself existed, cp -r would put its copy inside
    // it, and the INFO changed below would not be the copy's.
    tavotest::MakeDirs("/tmp/src");
    ASSERT_EQ(tavotest::Run({"/bin/cp", "-r", CheckoutDir() + "/docs/example/greeter", dir}).status,
              0);
    // Changes the copy, not the checkout. The old package was built from the unchanged example,
    // whose version has to be 1.0-0001 for the upgrade message checked below.
    tooltest::SetInfoKey(dir + "/INFO", "version", "1.0-0002");
    const TryReport r = Try({dir, "--from", old, "--wizard", "{\"GREETER_NAME\":\"Ada\"}"});
    ASSERT_EQ(r.run.status, 0) << r.run.out << r.run.err;
    const Json::Value *up = r.step("upgrade");
    ASSERT_NE(up, nullptr) << r.run.out;
    EXPECT_NE((*up)["message"].asString().find("from 1.0-0001"), std::string::npos) << r.run.out;
    EXPECT_NE((*up)["message"].asString().find("1 data file(s) kept"), std::string::npos)
        << r.run.out;
    EXPECT_NE(r.step("leftovers-upgraded"), nullptr) << r.run.out;
}

// A package that needs a system service gets it, and goes down and up with it.
TEST(Try, ThePackageGoesDownAndUpWithTheServicesItNeeds) {
    const std::string dir = WritePackage("/tmp/src/trypkg", "2.0-0001", {});
    // The INFO from WritePackage has neither key, so SetInfoKey adds both lines at its end.
    tooltest::SetInfoKey(dir + "/INFO", "start_dep_services", "apache-web");
    tooltest::SetInfoKey(dir + "/INFO", "startstop_restart_services", "nfs");
    const TryReport r = Try({dir});
    ASSERT_EQ(r.run.status, 0) << r.run.out << r.run.err;
    const Json::Value *s = r.step("services");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ((*s)["outcome"].asString(), "ok") << r.run.out;
    EXPECT_NE((*s)["message"].asString().find("apache-web"), std::string::npos) << r.run.out;
}

}  // namespace

namespace {

// Tried where it is installed already, the package gets a fresh install on an empty NAS: the
// earlier install is neither upgraded nor blamed, and stays as it was.
TEST(Try, TheMachinesOwnInstallIsNeitherUpgradedNorBlamed) {
    const std::string dir = WritePackage("/tmp/src/trypkg", "2.0-0001", {});
    const auto b = Tool({"build", dir, "-o", "/tmp/trypkg.tpk"});
    ASSERT_EQ(b.status, 0) << b.out << b.err;
    const auto in = Tool({"install", "/tmp/trypkg.tpk"});
    ASSERT_EQ(in.status, 0) << in.out << in.err;
    tavotest::WriteFile("/var/packages/trypkg/etc/settings", "name=Host\n");
    tavotest::WriteFile("/volume1/@appstore/trypkg/var/data", "host data\n");

    const std::string check =
        "#!/bin/sh\n"
        "for f in \"/var/packages/$TAVOPKG_PKGNAME/etc/settings\" \"$TAVOPKG_PKGDEST/var/data\"; "
        "do\n"
        "    [ -e \"$f\" ] && { echo \"not a fresh install: $f is there\"; exit 1; }\n"
        "done\n"
        "exit 0\n";
    WritePackage("/tmp/src/trypkg", "2.0-0001", {{"preinst", check}, {"postinst", check}});
    const TryReport r = Try({dir});
    EXPECT_EQ(r.run.status, 0) << r.run.out << r.run.err;
    EXPECT_EQ(r.json["left_behind"].size(), 0u) << r.run.out;
    EXPECT_EQ(tavotest::ReadFile("/var/packages/trypkg/etc/settings"), "name=Host\n");
    EXPECT_EQ(tavotest::ReadFile("/volume1/@appstore/trypkg/var/data"), "host data\n");
    EXPECT_EQ(Tool({"status", "trypkg"}).status, 3) << "installed and stopped, as before";
}

}  // namespace

namespace {

// The example packages that need others, and the names of those.
struct NeedsCase {
    std::string example;
    std::vector<std::string> needs;
};

void PrintTo(const NeedsCase &c, std::ostream *os) { *os << c.example; }

std::vector<std::string> Split(const std::string &text, const char *seps) {
    std::vector<std::string> out(1);
    for (char ch : text) {
        if (strchr(seps, ch))
            out.emplace_back();
        else
            out.back() += ch;
    }
    return out;
}

std::vector<NeedsCase> ExamplesThatNeedOthers() {
    std::vector<NeedsCase> out;
    DIR *d = opendir(tooltest::ExamplesDir().c_str());
    if (!d) return out;
    while (struct dirent *e = readdir(d)) {
        const std::string info = tooltest::ExamplesDir() + "/" + e->d_name + "/INFO";
        std::istringstream lines(tavotest::ReadFile(info));
        std::string line;
        NeedsCase c{e->d_name, {}};
        while (std::getline(lines, line)) {
            const std::string key = "install_dep_packages=";
            if (line.compare(0, key.size(), key) != 0) continue;
            std::string value = line.substr(key.size());
            value.erase(std::remove(value.begin(), value.end(), '"'), value.end());
            for (std::string item : Split(value, ":|"))
                if (!item.empty()) c.needs.push_back(item.substr(0, item.find_first_of("<>=")));
        }
        if (!c.needs.empty()) out.push_back(c);
    }
    closedir(d);
    std::sort(out.begin(), out.end(),
              [](const NeedsCase &a, const NeedsCase &b) { return a.example < b.example; });
    return out;
}

class TryWithoutWhatItNeeds : public testing::TestWithParam<NeedsCase> {};

// Tried on its own, an example that needs other packages is refused by the install step,
// which names each of them and --with (the "web" row above passes with them).
TEST_P(TryWithoutWhatItNeeds, FailsAtTheInstallNamingThem) {
    const TryReport r = Try({tooltest::ExamplesDir() + "/" + GetParam().example});
    EXPECT_EQ(r.run.status, 1) << r.run.out << r.run.err;
    EXPECT_EQ(r.json["failed_step"].asString(), "install") << r.run.out;
    const Json::Value *install = r.step("install");
    ASSERT_NE(install, nullptr) << r.run.out;
    const std::string message = (*install)["message"].asString();
    for (const std::string &n : GetParam().needs)
        EXPECT_NE(message.find(n), std::string::npos) << n << ": " << message;
    EXPECT_NE(message.find("--with"), std::string::npos) << message;
}

INSTANTIATE_TEST_SUITE_P(Examples, TryWithoutWhatItNeeds,
                         testing::ValuesIn(ExamplesThatNeedOthers()),
                         [](const testing::TestParamInfo<NeedsCase> &i) {
                             std::string n;
                             for (char ch : i.param.example)
                                 if (isalnum(static_cast<unsigned char>(ch))) n += ch;
                             return n;
                         });

}  // namespace

namespace {

// A package file whose payload holds a FIFO lints clean (the payload is packed), and the
// library's verdict refuses it at the install step with its finding.
TEST(Try, TheInstallStepRefusesWhatTheVerdictRefuses) {
    const tavotest::RunResult made = tavotest::Sh(
        "set -e; rm -rf /tmp/fifo; mkdir -p /tmp/fifo/payload /tmp/fifo/scripts\n"
        "mkfifo /tmp/fifo/payload/pipe\n"
        "printf '#!/bin/sh\\nexit 0\\n' > /tmp/fifo/scripts/start-stop-status\n"
        "chmod 755 /tmp/fifo/scripts/start-stop-status\n"
        "printf 'package=\"fifopkg\"\\nversion=\"1.0-0001\"\\ndisplayname=\"F\"\\n"
        "description=\"d\"\\nmaintainer=\"m\"\\narch=\"noarch\"\\n' > /tmp/fifo/INFO\n"
        "tar czf /tmp/fifo/package.tgz -C /tmp/fifo/payload .\n"
        "tar cf /tmp/fifo.tpk -C /tmp/fifo INFO package.tgz scripts\n");
    ASSERT_EQ(made.status, 0) << made.out;
    const TryReport r = Try({"/tmp/fifo.tpk"});
    EXPECT_EQ(r.run.status, 1) << r.run.out << r.run.err;
    EXPECT_EQ(r.json["failed_step"].asString(), "install") << r.run.out;
    const Json::Value *install = r.step("install");
    ASSERT_NE(install, nullptr) << r.run.out;
    EXPECT_NE((*install)["message"].asString().find("payload-device"), std::string::npos)
        << r.run.out;
}

}  // namespace

namespace {

// What the package makes again in its target as it starts (a log, a page) is no loss that
// fails the upgrade, but its old content is gone, and the step says so.
TEST(Try, TheUpgradeNamesWhatItsStartMadeAnewInTheTarget) {
    const std::string dir = WritePackage(
        "/tmp/src/trypkg", "2.0-0001",
        {{"start-stop-status",
          ControlWith(
              "    mkdir -p \"$dest/var\"\n",
              "    mkdir -p \"$dest/var\"\n"
              "    [ -f \"$dest/var/notes.db\" ] || echo new > \"$dest/var/notes.db\"\n")}});
    const TryReport r = Try({dir});
    ASSERT_EQ(r.run.status, 0) << r.run.out << r.run.err;
    const Json::Value *up = r.step("upgrade-self");
    ASSERT_NE(up, nullptr) << r.run.out;
    const std::string message = (*up)["message"].asString();
    const size_t named = message.find(
        "what it wrote into its target while running is gone or "
        "made anew: ");
    ASSERT_NE(named, std::string::npos) << r.run.out;
    EXPECT_NE(message.find("var/notes.db", named), std::string::npos) << r.run.out;
}

}  // namespace
