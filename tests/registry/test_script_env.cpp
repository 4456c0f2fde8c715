// The TAVOPKG_ environment that lifecycle scripts receive, and the script mask.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <tavoplatform/process_runner.h>

#include <map>
#include <string>

#include "registry_fixtures.h"
#include "tavopkg/info_file.h"
#include "tavopkg/json_util.h"
#include "tavopkg/script_env.h"

using namespace TAVOPackageTool;
using Env = std::map<std::string, std::string>;

namespace {

// Every runScript call reuses these two paths, so two runs at the same time on one file system
// would mix their scripts and dumps.
const char kDump[] = "/tmp/env.dump";
const char kScript[] = "/tmp/dump-env.sh";

// The test harness's own variables, which share the prefix.
bool harnessVar(const std::string &name) {
    // Whole names are compared, not the shared prefix, so that any other TAVOPKG_ variable still
    // reaches the comparisons and fails them when it is not expected.
    return name == "TAVOPKG_IN_SANDBOX" || name == "TAVOPKG_NAS_IMAGE" || name == "TAVOPKG_SANDBOX";
}

// Runs a real script under the prepared environment and answers what it saw.
Env runScript(const std::function<void(TAVOUtils::ProcessRunner &)> &prepare) {
    // The file needs its execute bits, because the runner is given its path and not a shell with
    // the script as an argument.
    tavotest::WriteFile(kScript, "#!/bin/sh\n" + regtest::envDumpScript(kDump), 0755);
    // The dump of the run before goes first. Otherwise a script that failed to start would leave
    // the old lines to be read as its own.
    tavotest::RemoveAll(kDump);
    TAVOUtils::ProcessRunner runner(kScript, kScript);
    prepare(runner);
    // A fatal assertion needs a function that returns void, so a failed run is only recorded here
    // and the function goes on to return whatever the dump holds.
    EXPECT_EQ(runner.run(true, true), 0);
    Env env;
    for (const std::string &line : tavotest::ReadLines(kDump)) {
        const size_t eq = line.find('=');
        if (harnessVar(line.substr(0, eq))) continue;
        // The split is at the first "=", so "A=b=c" becomes A with the value "b=c". A line without
        // "=" becomes a name with an empty value.
        env[line.substr(0, eq)] = eq == std::string::npos ? "" : line.substr(eq + 1);
    }
    return env;
}

// The default name and the version are repeated as literals in systemVars, so a change to one
// needs the same change in the other. Port 0 means that the package has no port: no
// TAVOPKG_PKGPORT is expected for it.
PackageInfo record(const std::string &name = "app", int port = 0) {
    PackageInfo info;
    info.package = name;
    info.version = "2.0-0100";
    info.adminport = port;
    return info;
}

// One wizard page that asks for keys.
Json::Value pagesAsking(const std::vector<std::string> &keys) {
    // Builds the nesting from the inside out: keys {"wiz_a"} give [{"items": [{"type":
    // "textfield", "subitems": [{"key": "wiz_a"}]}]}].
    Json::Value item(Json::objectValue);
    item["type"] = "textfield";
    // Set as an array before the loop, so that an empty key list gives [] and not a missing
    // member.
    item["subitems"] = Json::Value(Json::arrayValue);
    for (const std::string &key : keys) {
        Json::Value sub(Json::objectValue);
        sub["key"] = key;
        item["subitems"].append(sub);
    }
    Json::Value page(Json::objectValue);
    page["items"] = Json::Value(Json::arrayValue);
    page["items"].append(item);
    Json::Value pages(Json::arrayValue);
    pages.append(page);
    return pages;
}

// The install's progress file as root makes it before the first script.
void makeProgressFile(const std::string &name = "app") {
    // The tests expect this very path in TAVOPKG_PKG_PROGRESS_PATH, so the pattern has to stay in
    // step with their literals.
    tavotest::WriteFile("/tmp/install_progress_" + name, "", 0644);
}

// The seven variables that every run of record() is expected to get, whatever the operation; tests
// add their own to this map and compare the whole. Language and version numbers are literals that
// must match the system files a test starts with, while the architecture is asked of the library
// so that the test holds on any machine.
Env systemVars(const std::string &language = "enu") {
    return {{"TAVOPKG_PKGNAME", "app"},
            {"TAVOPKG_PKGVER", "2.0-0100"},
            {"TAVOPKG_LMX_LANGUAGE", language},
            {"TAVOPKG_LMX_VERSION_MAJOR", "7"},
            {"TAVOPKG_LMX_VERSION_MINOR", "2"},
            {"TAVOPKG_LMX_VERSION_BUILD", "64570"},
            {"TAVOPKG_LMX_ARCH", PMSGetSystemArchString()}};
}

// Values a caller or an earlier operation may have left in the process.
void leaveStaleValues() {
    // None of these names is in systemVars. In a comparison of whole maps, one that slips through
    // therefore shows up as an extra entry, or as "stale" in place of the expected value.
    for (const char *name : {"TAVOPKG_PKG_STATUS", "TAVOPKG_PKG_PROGRESS_PATH", "TAVOPKG_PKGDEST",
                             "TAVOPKG_PKGDEST_VOL", "TAVOPKG_PKGPORT", "TAVOPKG_TEMP_TPKFILE",
                             "TAVOPKG_USERNAME", "TAVOPKG_TEMP_LOGFILE"})
        setenv(name, "stale", 1);
}

struct TypeCase {
    PKG_INSTALLATION_TYPE type;
    const char *status;  // nullptr: no TAVOPKG_PKG_STATUS
    bool progress;
};

// Compares whole maps, so a variable too many fails as surely as one too few. PKG_INSTALL expects
// nine entries, the seven of systemVars plus status and progress path; PKG_RESTART expects the
// seven alone.
TEST(ScriptEnvTest, EachOperationTypeGetsExactlyItsVariables) {
    const TypeCase cases[] = {
        {PKG_NONE, nullptr, false},     {PKG_INSTALL, "INSTALL", true},
        {PKG_UPGRADE, "UPGRADE", true}, {PKG_UNINSTALL, "UNINSTALL", false},
        {PKG_START, "START", false},    {PKG_STOP, "STOP", false},
        {PKG_RESTART, nullptr, false},
    };
    // The file is there for all the types, so where the progress path is absent, the type is the
    // reason and not a missing file.
    makeProgressFile();
    for (const TypeCase &c : cases) {
        // Set again in each round, so that no case depends on what the one before left in the
        // process.
        leaveStaleValues();
        Env got = runScript([&](TAVOUtils::ProcessRunner &r) {
            PMSPrepareScriptEnv(record(), r, nullptr, nullptr, c.type, nullptr, nullptr, nullptr,
                                nullptr);
        });
        Env want = systemVars();
        if (c.status) want["TAVOPKG_PKG_STATUS"] = c.status;
        if (c.progress) want["TAVOPKG_PKG_PROGRESS_PATH"] = "/tmp/install_progress_app";
        EXPECT_EQ(got, want) << "type " << c.type;
    }
}

TEST(ScriptEnvTest, TargetVolumePortAndPassedValues) {
    tavotest::PackageDir p = regtest::package("app");
    // No volume is passed in the first call below, so "/volume2" can only come from this target.
    p.target = "/volume2/@appstore/app";
    tavotest::MakePackageDir(p);
    const std::string log = "/tmp/msg";
    tavotest::WriteFile(log, "", 0600);
    makeProgressFile();

    Env got = runScript([&](TAVOUtils::ProcessRunner &r) {
        PMSPrepareScriptEnv(record("app", 8080), r, "fre", &log, PKG_INSTALL, nullptr, nullptr,
                            "/tmp/app.tpk", "admin");
    });
    // The language passed in the call, "fre", takes the place of the system's "enu".
    Env want = systemVars("fre");
    want["TAVOPKG_PKG_STATUS"] = "INSTALL";
    want["TAVOPKG_PKG_PROGRESS_PATH"] = "/tmp/install_progress_app";
    want["TAVOPKG_PKGDEST"] = "/volume2/@appstore/app";
    want["TAVOPKG_PKGDEST_VOL"] = "/volume2";
    want["TAVOPKG_PKGPORT"] = "8080";
    want["TAVOPKG_TEMP_TPKFILE"] = "/tmp/app.tpk";
    want["TAVOPKG_USERNAME"] = "admin";
    want["TAVOPKG_TEMP_LOGFILE"] = "/tmp/msg";
    EXPECT_EQ(got, want);

    // Here a volume is passed, and it wins over the target, which still lies on /volume2. Port and
    // user name were given to the first run only and must be gone in this one.
    got = runScript([&](TAVOUtils::ProcessRunner &r) {
        PMSPrepareScriptEnv(record(), r, nullptr, nullptr, PKG_START, nullptr, "/volume1", nullptr,
                            nullptr);
    });
    EXPECT_EQ(got["TAVOPKG_PKGDEST_VOL"], "/volume1");
    EXPECT_EQ(got.count("TAVOPKG_PKGPORT"), 0u);
    EXPECT_EQ(got.count("TAVOPKG_USERNAME"), 0u);
}

// In both cases with a volume, it is the first component of the target: "/volume1/@appstore/app"
// gives "/volume1", and "/usr", which has just one, gives itself.
TEST(ScriptEnvTest, DestinationVolumeFromTheTargetLink) {
    const struct {
        const char *target;
        const char *volume;  // nullptr: no TAVOPKG_PKGDEST_VOL
    } cases[] = {
        {"/volume1/@appstore/app", "/volume1"},
        {"/usr", "/usr"},
        {"-", nullptr},
    };
    for (const auto &c : cases) {
        // Removed before each case, so that the target of the last one cannot answer for this one;
        // the case "-" expects no destination at all.
        tavotest::RemoveAll("/var/packages/app");
        tavotest::PackageDir p = regtest::package("app");
        p.target = c.target;
        tavotest::MakePackageDir(p);
        // With stale values in the process, a count of 0 below means that they were held back, not
        // that nobody had set them.
        leaveStaleValues();
        Env got = runScript([&](TAVOUtils::ProcessRunner &r) {
            PMSPrepareScriptEnv(record(), r, nullptr, nullptr, PKG_START, nullptr, nullptr, nullptr,
                                nullptr);
        });
        if (c.volume) {
            EXPECT_EQ(got["TAVOPKG_PKGDEST"], c.target);
            EXPECT_EQ(got["TAVOPKG_PKGDEST_VOL"], c.volume) << c.target;
        } else {
            EXPECT_EQ(got.count("TAVOPKG_PKGDEST"), 0u);
            EXPECT_EQ(got.count("TAVOPKG_PKGDEST_VOL"), 0u);
        }
    }
}

// Each system file is replaced by one that lacks the keys asked for, except majorversion. A
// missing key must still give the script a variable, with an empty value, and a line in the log.
TEST(ScriptEnvTest, MissingSystemKeysGiveEmptyValues) {
    tavotest::WriteFile("/etc/tavoinfo.conf", "timezone=\"UTC\"\n");
    tavotest::WriteFile("/etc.defaults/VERSION", "majorversion=\"8\"\n");
    Env got = runScript([&](TAVOUtils::ProcessRunner &r) {
        PMSPrepareScriptEnv(record(), r, nullptr, nullptr, PKG_NONE, nullptr, nullptr, nullptr,
                            nullptr);
    });
    // at() throws when the name is absent, which operator[] would hide by inserting an empty
    // value. That keeps "set but empty" apart from "not set".
    EXPECT_EQ(got.at("TAVOPKG_LMX_LANGUAGE"), "");
    EXPECT_EQ(got.at("TAVOPKG_LMX_VERSION_MAJOR"), "8");
    EXPECT_EQ(got.at("TAVOPKG_LMX_VERSION_MINOR"), "");
    EXPECT_EQ(got.at("TAVOPKG_LMX_VERSION_BUILD"), "");
    EXPECT_TRUE(tavotest::SyslogContains("Not find language in /etc/tavoinfo.conf"));
    EXPECT_TRUE(tavotest::SyslogContains("Not find minorversion in /etc.defaults/VERSION"));
}

// Two script runs in one process: nothing of the first reaches the second.
TEST(ScriptEnvTest, WizardAnswersAndPassedValuesDoNotOutliveTheirRun) {
    // One answer of each form: a string arrives as it is, the number 2 as "2", and an array as its
    // JSON text, ["x"].
    Json::Value answers;
    answers["wiz_a"] = "one";
    answers["wiz_b"] = 2;
    answers["wiz_c"] = Json::Value(Json::arrayValue);
    answers["wiz_c"].append("x");
    const std::string log = "/tmp/msg";
    PackageInfo asking = record("app", 80);
    // The record's pages must ask for all three keys, or the answers would be dropped before they
    // reach the script.
    asking.wizardUI = pagesAsking({"wiz_a", "wiz_b", "wiz_c"});

    Env first = runScript([&](TAVOUtils::ProcessRunner &r) {
        PMSPrepareScriptEnv(asking, r, nullptr, &log, PKG_INSTALL, &answers, "/volume1",
                            "/tmp/app.tpk", "admin");
    });
    EXPECT_EQ(first["wiz_a"], "one");
    EXPECT_EQ(first["wiz_b"], "2");
    EXPECT_EQ(first["wiz_c"], "[\"x\"]");

    // The answers of a caller that exported them into the process are kept out of the child,
    // and the caller keeps its own environment.
    setenv("wiz_a", "exported", 1);
    // This run passes no answers, log, volume, package file or user name, and its record has no
    // port. The dump does show wiz_ names, as the first run proved, so equal maps mean that wiz_a
    // was really kept out.
    Env second = runScript([&](TAVOUtils::ProcessRunner &r) {
        PMSPrepareScriptEnv(record(), r, nullptr, nullptr, PKG_START, nullptr, nullptr, nullptr,
                            nullptr);
    });
    Env want = systemVars();
    want["TAVOPKG_PKG_STATUS"] = "START";
    EXPECT_EQ(second, want);
    EXPECT_STREQ(getenv("wiz_a"), "exported");
}

// Wizard answers are what someone sent for the package's pages: only the keys that the package's
// own pages for the operation ask for reach the script, wherever the pages come from; the others
// are dropped with a log line.
TEST(ScriptEnvTest, OnlyAnswersThePackagesWizardAsksForReachTheScript) {
    const std::string page = toString(pagesAsking({"wiz_asked"}));
    const std::string tpk = "/tmp/app.tpk";
    // Builds the package file anew at the same path with the given wizard files. The lambdas
    // capture by reference, which holds because the setups run inside this test.
    const auto packageFile = [&](const tavotest::FileMap &wizard) {
        tavotest::Tpk t;
        t.name = "app";
        t.info = regtest::baseInfo();
        t.wizard = wizard;
        tavotest::BuildTpk(tpk, t);
    };
    const auto installed = [](const tavotest::FileMap &files) {
        tavotest::PackageDir p = regtest::package("app");
        p.files = files;
        tavotest::MakePackageDir(p);
    };
    const struct {
        const char *label;
        // Puts the page where the case wants it: in the record, in the package file or in the
        // installed package's folder.
        std::function<void(PackageInfo &)> setup;
        PKG_INSTALLATION_TYPE type;
        bool fromFile;  // the package file is given
        // Whether wiz_asked is expected in the script; wiz_unasked is expected in no case.
        bool asked;
    } cases[] = {
        {"pages the record holds", [&](PackageInfo &i) { i.wizardUI = pagesAsking({"wiz_asked"}); },
         PKG_INSTALL, false, true},
        {"the package file's page",
         [&](PackageInfo &) {
             packageFile({{"install_uifile", page}});
         },
         PKG_INSTALL, true, true},
        {"the package file's localized page",
         [&](PackageInfo &) {
             packageFile({{"install_uifile_enu", page}});
         },
         PKG_INSTALL, true, true},
        {"the pages the package file's wizard script writes",
         [&](PackageInfo &) {
             // The page stands between single quotes in the shell line, so its text must hold none
             // itself. The '%s' keeps printf from reading the page as a format.
             packageFile({{"install_uifile.sh",
                           "#!/bin/sh\nprintf '%s' '" + page + "' > \"$TAVOPKG_TEMP_LOGFILE\"\n"}});
         },
         PKG_INSTALL, true, true},
        // What the script (run as nobody) leaves may be anyone's of that user: a key counts only
        // when the script's own text names it.
        {"a key the wizard script writes but its text does not name",
         [&](PackageInfo &) {
             // The script's output holds the key wiz_asked, put together from "wiz" and
             // "%s_asked", but its text never has the full name in one piece, so the answer is
             // dropped.
             packageFile({{"install_uifile.sh",
                           "#!/bin/sh\nk=wiz; printf '[{\"items\": [{\"subitems\": [{\"key\": "
                           "\"%s_asked\"}]}]}]' \"$k\" > \"$TAVOPKG_TEMP_LOGFILE\"\n"}});
         },
         PKG_INSTALL, true, false},
        {"the installed package's page, after registration",
         [&](PackageInfo &) {
             installed({{"WIZARD_UIFILES/upgrade_uifile", page}});
         },
         PKG_UPGRADE, false, true},
        {"the installed package's uninstall page",
         [&](PackageInfo &) {
             installed({{"WIZARD_UIFILES/uninstall_uifile", page}});
         },
         PKG_UNINSTALL, false, true},
        {"a page of another operation",
         [&](PackageInfo &) {
             // Both sources have pages, but for install and upgrade, while the operation is an
             // uninstall.
             installed({{"WIZARD_UIFILES/install_uifile", page}});
             packageFile({{"upgrade_uifile", page}});
         },
         PKG_UNINSTALL, true, false},
        {"a package without pages", [&](PackageInfo &) { packageFile({}); }, PKG_INSTALL, true,
         false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        // Both places a page can come from are emptied before the setup, or a page of the case
        // before could let the key through.
        tavotest::RemoveAll("/var/packages/app");
        tavotest::RemoveAll(tpk);
        PackageInfo info = record();
        c.setup(info);
        Json::Value answers(Json::objectValue);
        answers["wiz_asked"] = "yes";
        answers["wiz_unasked"] = "no";
        // The same line is expected in every case, so only messages after this count may satisfy
        // the check.
        const size_t before = tavotest::SyslogMessages().size();
        Env got = runScript([&](TAVOUtils::ProcessRunner &r) {
            // The localized page's file name ends in this language, "enu".
            PMSPrepareScriptEnv(info, r, "enu", nullptr, c.type, &answers, nullptr,
                                c.fromFile ? tpk.c_str() : nullptr, nullptr);
        });
        // Counted before operator[] is used, since that would insert the name.
        EXPECT_EQ(got.count("wiz_asked"), c.asked ? 1u : 0u);
        if (c.asked) {
            EXPECT_EQ(got["wiz_asked"], "yes");
        }
        EXPECT_EQ(got.count("wiz_unasked"), 0u);
        const std::vector<std::string> log = tavotest::SyslogMessages();
        bool skipped = false;
        for (size_t i = before; i < log.size(); ++i)
            skipped = skipped || log[i].find(
                                     "Skip wizard answer [wiz_unasked]: no wizard page of "
                                     "app asks for it") != std::string::npos;
        EXPECT_TRUE(skipped);
    }
}

TEST(ScriptEnvTest, AnswerNamesThatCannotBeVariablesAreSkipped) {
    Json::Value answers;
    answers["wiz_ok"] = "1";
    answers["bad=name"] = "x";
    answers[""] = "y";
    PackageInfo asking = record();
    // The pages ask for the unusable names too, so it is the name that gets them dropped and not
    // the filter on asked keys.
    asking.wizardUI = pagesAsking({"wiz_ok", "bad=name", ""});
    Env got = runScript([&](TAVOUtils::ProcessRunner &r) {
        PMSPrepareScriptEnv(asking, r, nullptr, nullptr, PKG_INSTALL, &answers, nullptr, nullptr,
                            nullptr);
    });
    EXPECT_EQ(got["wiz_ok"], "1");
    // Had "bad=name" been exported with the value "x", the dump would hold "bad=name=x", which
    // runScript reads as a variable "bad".
    EXPECT_EQ(got.count("bad"), 0u);
}

// PMSPrepareEnv writes into this process, unlike PMSPrepareScriptEnv, which prepares a child. That
// is why getenv is asked here and no script is run.
TEST(ScriptEnvTest, PrepareEnvWritesTheProcessAndCleanAllEnvRemovesEverything) {
    tavotest::PackageDir p = regtest::package("app");
    tavotest::MakePackageDir(p);
    setenv("TAVOPKG_USERNAME", "kept", 1);
    PMSPrepareEnv(record("app", 5000), "ger", nullptr, "/tmp/x.tpk");
    EXPECT_STREQ(getenv("TAVOPKG_PKGNAME"), "app");
    EXPECT_STREQ(getenv("TAVOPKG_LMX_LANGUAGE"), "ger");
    EXPECT_STREQ(getenv("TAVOPKG_PKGDEST_VOL"), "/volume1");
    EXPECT_STREQ(getenv("TAVOPKG_PKGPORT"), "5000");
    EXPECT_STREQ(getenv("TAVOPKG_TEMP_TPKFILE"), "/tmp/x.tpk");
    EXPECT_STREQ(getenv("TAVOPKG_USERNAME"), "kept");  // not one of its variables

    Json::Value answers;
    answers["wiz_a"] = "1";
    // This runner is never started. The call just hands the library an answer named wiz_a, so that
    // a cleanup which also removed the names of answers would be caught at the end.
    TAVOUtils::ProcessRunner r("/bin/true", "/bin/true");
    PMSPrepareScriptEnv(record(), r, nullptr, nullptr, PKG_NONE, &answers, nullptr, nullptr,
                        nullptr);
    setenv("wiz_a", "1", 1);
    for (const char *name :
         {"TAVOPKG_BOOT_STATUS", "TAVOPKG_OLD_PKGVER", "TAVOPKG_PKGINST_TEMP_DIR",
          "TAVOPKG_PKG_STATUS", "TAVOPKG_TEMP_LOGFILE"})
        setenv(name, "x", 1);

    CleanAllEnv();
    // Walks the whole environment instead of a list of names, so a variable that nobody thought of
    // is found too. rfind with position 0 matches at the start of the entry only.
    for (char **e = environ; *e; ++e) {
        const std::string entry(*e);
        if (harnessVar(entry.substr(0, entry.find('=')))) continue;
        EXPECT_NE(entry.rfind("TAVOPKG_", 0), 0u) << entry;
    }
    // Answers only ever went to children: the caller's variable of that name is its own.
    EXPECT_STREQ(getenv("wiz_a"), "1");
}

TEST(ScriptMaskTest, PresentScriptsAndModeRepair) {
    // Without an execute bit the script is still counted, and asking for the mask changes its mode
    // to 0700. The 0755 of postinst is left alone, and the unrelated file adds no bit.
    tavotest::WriteFile("/tmp/s/preinst", "#!/bin/sh\n", 0644);
    tavotest::WriteFile("/tmp/s/postinst", "#!/bin/sh\n", 0755);
    tavotest::WriteFile("/tmp/s/unrelated", "#!/bin/sh\n", 0755);
    EXPECT_EQ(PMGetScriptMask("/tmp/s"), PKG_SCRIPT_PREINST | PKG_SCRIPT_POSTINST);
    EXPECT_EQ(tavotest::FileMode("/tmp/s/preinst"), 0700);
    EXPECT_EQ(tavotest::FileMode("/tmp/s/postinst"), 0755);

    for (const char *s :
         {"start-stop-status", "preuninst", "postuninst", "preupgrade", "postupgrade"})
        tavotest::WriteFile(std::string("/tmp/s/") + s, "", 0755);
    // Five more scripts and the two from above make seven bits, 0x7f. The new ones are empty
    // files, so presence counts and not content.
    EXPECT_EQ(PMGetScriptMask("/tmp/s"), 0x7f);

    tavotest::MakeDirs("/tmp/empty");
    EXPECT_EQ(PMGetScriptMask("/tmp/empty"), 0);
    // A missing folder answers 0 just like an empty one, so a caller cannot tell them apart by the
    // mask.
    EXPECT_EQ(PMGetScriptMask("/tmp/missing"), 0);
}

}  // namespace
