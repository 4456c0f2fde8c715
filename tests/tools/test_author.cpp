// The package author's commands: init, the lint that build runs, reproducible
// builds, and the two look-inside commands, contents and files.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "tools/tools_fixtures.h"

namespace {

using tooltest::Tool;

// A fresh folder from `tavopkg init`, at /tmp/src/<name>.
std::string InitFolder(const std::string &name) {
    // The parent folder is made first, and a folder left by an earlier call is removed, because
    // init refuses a folder that already exists (RefusesAnExistingFolderAndIllegalNames below).
    // The lint table depends on this: it asks for the name "lintme" once for each case and must
    // get untouched output each time.
    tavotest::MakeDirs("/tmp/src");
    const std::string dir = "/tmp/src/" + name;
    tavotest::RemoveAll(dir);
    const auto r = Tool({"init", name, dir});
    // EXPECT and not ASSERT: gtest's ASSERT macros return without a value, so they only compile in
    // functions that return void. After a failed init the path is still returned, and the caller's
    // own checks fail in turn.
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return dir;
}

void Replace(const std::string &path, const std::string &from, const std::string &to) {
    std::string text = tavotest::ReadFile(path);
    const size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from << " not in " << path;
    text.replace(at, from.size(), to);
    // The file's present mode is read and handed back to WriteFile, so that replacing text in a
    // script does not also change its executable bit, which the lint looks at.
    tavotest::WriteFile(path, text, static_cast<mode_t>(tavotest::FileMode(path)));
}

// Takes init's output through the whole chain with no edit in between: lint, build, install,
// start, stop and upgrade. The lint table further down rests on the first step, because a template
// with findings of its own would blur what each spoiled folder reports.
TEST(ToolInit, MakesAFolderThatLintsCleanBuildsInstallsAndRuns) {
    const std::string dir = InitFolder("fresh-app");
    const auto lint = Tool({"lint", dir, "--strict", "--json"});
    ASSERT_EQ(lint.status, 0) << lint.out << lint.err;
    const Json::Value l = tooltest::ParseJson(lint);
    // The findings are counted as well as the exit status, since a warning is a finding that can
    // leave the status at 0.
    EXPECT_EQ(l["findings"].size(), 0u) << lint.out;
    EXPECT_TRUE(l["ok"].asBool());

    // With --strict a warning stops the build just as an error does, so status 0 here means that
    // the build's own lint run found neither.
    const auto build = Tool({"build", dir, "-o", "/tmp/fresh.tpk", "--strict"});
    ASSERT_EQ(build.status, 0) << build.out << build.err;
    EXPECT_EQ(build.err, "") << "a clean folder builds without a word on stderr";
    const auto inst = Tool({"install", "/tmp/fresh.tpk", "--start"});
    ASSERT_EQ(inst.status, 0) << inst.out << inst.err;
    EXPECT_EQ(Tool({"status", "fresh-app"}).status, 0) << "running after --start";
    EXPECT_EQ(Tool({"stop", "fresh-app"}).status, 0);
    // The JSON is searched as text, in the layout jsoncpp's styled writer gives it, with a blank
    // on both sides of the colon. A change of that layout breaks this check even if the reported
    // status is still 3.
    EXPECT_NE(Tool({"status", "fresh-app", "--json"}).out.find("\"status\" : 3"),
              std::string::npos);
    // The template can be upgraded by its next version.
    tooltest::SetInfoKey(dir + "/INFO", "version", "1.0-0002");
    ASSERT_EQ(Tool({"build", dir, "-o", "/tmp/fresh2.tpk"}).status, 0);
    const auto up = Tool({"install", "/tmp/fresh2.tpk"});
    EXPECT_EQ(up.status, 0) << up.out << up.err;
    // The version is read from the installed INFO and not from the command's output, so the check
    // shows that the upgrade replaced the file on disk.
    EXPECT_EQ(tavotest::ReadKeyValueFile("/var/packages/fresh-app/INFO").at("version"), "1.0-0002");
}

// A refused init must change nothing. In the first half the folder that was there keeps its file
// and gains no INFO; in the second half the destination folder never comes into being.
TEST(ToolInit, RefusesAnExistingFolderAndIllegalNames) {
    tavotest::MakeDirs("/tmp/src/taken");
    tavotest::WriteFile("/tmp/src/taken/keep", "mine");
    const auto taken = Tool({"init", "taken", "/tmp/src/taken"});
    EXPECT_EQ(taken.status, 1);
    EXPECT_NE(taken.err.find("already exists"), std::string::npos) << taken.err;
    EXPECT_EQ(tavotest::ReadFile("/tmp/src/taken/keep"), "mine");
    EXPECT_FALSE(tavotest::Exists("/tmp/src/taken/INFO"));

    // The destination path is an ordinary one for each name, so the refusal can only come from the
    // name itself. The last check shows that the name is examined before the folder is made.
    for (const char *bad : {"a/b", "..", "x:y", "@tavometa"}) {
        const auto r = Tool({"init", bad, "/tmp/src/bad-name"});
        EXPECT_EQ(r.status, 1) << bad;
        EXPECT_NE(r.err.find("cannot be a package name"), std::string::npos) << bad << r.err;
        EXPECT_FALSE(tavotest::Exists("/tmp/src/bad-name")) << bad;
    }
}

// One broken folder each, with the line the lint prints for it. The folders
// start from init's output, which lints clean (the test above); INFO lines:
// 1 package, 2 version, 3 displayname, 4 description, 5 maintainer, 6 arch, 7 firmware.
TEST(ToolLint, EachBrokenFolderGetsItsMessage) {
    // One row of the table: how to spoil a fresh folder and what the lint must then print. The
    // loop below derives the expected exit statuses of lint and build, and whether a package file
    // may exist, from the row alone.
    struct Case {
        const char *what;
        // A plain function pointer, so the lambdas in the table cannot capture anything; the
        // folder reaches them as the argument. They return void, which lets them use ASSERT, but a
        // failed ASSERT only leaves the lambda and the loop goes on with that case.
        void (*spoil)(const std::string &dir);
        const char *says;  // after "<dir>/"
        // True for an error: lint and build exit with 1 and no package is written. False for a
        // warning: both exit with 0, the package is written, and the loop builds once more with
        // --strict.
        bool error;
    };
    const Case cases[] = {
        {"no control script",
         [](const std::string &d) { tavotest::RemoveAll(d + "/scripts/start-stop-status"); },
         "scripts/start-stop-status: error: scripts/start-stop-status is missing", true},
        {"no scripts folder", [](const std::string &d) { tavotest::RemoveAll(d + "/scripts"); },
         "scripts/start-stop-status: error: scripts/start-stop-status is missing", true},
        {"empty control script",
         [](const std::string &d) {
             // The mode stays 0755, so that the case is about the missing content and not about
             // the executable bit, which has a case of its own below.
             tavotest::WriteFile(d + "/scripts/start-stop-status", "", 0755);
         },
         "scripts/start-stop-status: error: scripts/start-stop-status is empty", true},
        {"script not executable",
         [](const std::string &d) { chmod((d + "/scripts/postinst").c_str(), 0644); },
         "scripts/postinst: warning: scripts/postinst is not executable here", false},
        {"script without #!",
         [](const std::string &d) {
             tavotest::WriteFile(d + "/scripts/postinst", "exit 0\n", 0755);
         },
         "scripts/postinst:1: error: scripts/postinst does not begin with \"#!\"", true},
        {"script with CR LF",
         [](const std::string &d) {
             // With CR LF the carriage return becomes part of the "#!" line, so the kernel would
             // look for an interpreter whose name ends in that character.
             tavotest::WriteFile(d + "/scripts/postinst", "#!/bin/sh\r\nexit 0\r\n", 0755);
         },
         "scripts/postinst:1: error: scripts/postinst has CR LF line ends", true},
        {"file in scripts that nothing runs",
         [](const std::string &d) {
             // The script is executable and begins with "#!", so its name is the only thing left
             // to complain about. It is a near miss of postinst.
             tavotest::WriteFile(d + "/scripts/postinstall", "#!/bin/sh\n", 0755);
         },
         "scripts/postinstall: warning: scripts/postinstall is not one of the lifecycle scripts",
         false},
        {"CR LF in INFO", [](const std::string &d) { Replace(d + "/INFO", "\n", "\r\n"); },
         "INFO:1: error: carriage return at the end of the line (1 line(s) end in CR LF)", true},
        {"byte-order mark before INFO",
         [](const std::string &d) {
             tavotest::WriteFile(d + "/INFO", "\xef\xbb\xbf" + tavotest::ReadFile(d + "/INFO"));
         },
         "INFO:1: error: the file begins with a UTF-8 byte-order mark", true},
        {"control character in a value",
         [](const std::string &d) {
             // The literal is split after \x01 because a hex escape takes in all the hex digits
             // that follow it: written in one piece, "\x01b" would be the single byte 0x1b, and
             // the expected message names 0x01.
             tavotest::AppendFile(d + "/INFO",
                                  "helpurl=\"a\x01"
                                  "b\"\n");
         },
         "INFO:8: error: control character 0x01 in the line", true},
        {"tab in a value",
         [](const std::string &d) { Replace(d + "/INFO", "Your name", "Your\tname"); },
         "INFO:5: error: control character 0x09 in the line", true},
        {"spaces around =",
         [](const std::string &d) { tavotest::AppendFile(d + "/INFO", "adminurl = \"/app\"\n"); },
         "INFO:8: error: spaces around \"=\": the system reads the key as \"adminurl \"", true},
        {"blank after =",
         [](const std::string &d) { Replace(d + "/INFO", "arch=\"noarch\"", "arch= \"noarch\""); },
         "INFO:6: error: spaces around \"=\"", true},
        {"line without =",
         [](const std::string &d) { tavotest::AppendFile(d + "/INFO", "startable\n"); },
         "INFO:8: error: not a key=\"value\" line: \"startable\"", true},
        {"quote left open",
         [](const std::string &d) { tavotest::AppendFile(d + "/INFO", "helpurl=\"http://x\n"); },
         "INFO:8: error: the value of \"helpurl\" opens a quote that it does not close", true},
        {"misspelt key",
         [](const std::string &d) {
             // Two letters of maintainer_url are swapped. The expected line includes the
             // suggestion, so the case covers the search for a similar key as well as the unknown
             // key. It is a warning, so the package can still be built.
             tavotest::AppendFile(d + "/INFO", "maintainer_ulr=\"http://x\"\n");
         },
         "INFO:8: warning: unknown key \"maintainer_ulr\" (did you mean \"maintainer_url\"?)",
         false},
        {"key given twice",
         [](const std::string &d) { tavotest::AppendFile(d + "/INFO", "arch=\"x86\"\n"); },
         "INFO:8: warning: the key \"arch\" is given again (first on line 6)", false},
        {"required key missing",
         [](const std::string &d) { tooltest::DropInfoKey(d + "/INFO", "description"); },
         "INFO: error: the required key \"description\" is missing", true},
        {"required key empty",
         [](const std::string &d) { tooltest::SetInfoKey(d + "/INFO", "maintainer", ""); },
         "INFO:5: error: the required key \"maintainer\" is empty", true},
        {"illegal package name",
         [](const std::string &d) { tooltest::SetInfoKey(d + "/INFO", "package", "a/b"); },
         "INFO:1: error: the package name \"a/b\" is not allowed: it contains '/'", true},
        {"version not beginning with a digit",
         [](const std::string &d) { tooltest::SetInfoKey(d + "/INFO", "version", "v1.0"); },
         "INFO:2: error: the version \"v1.0\" is not a version: it does not begin with a digit",
         true},
        {"version with an empty part",
         [](const std::string &d) { tooltest::SetInfoKey(d + "/INFO", "version", "1..2"); },
         "INFO:2: error: the version \"1..2\" is not a version: it has an empty part", true},
        {"version with a blank",
         [](const std::string &d) { tooltest::SetInfoKey(d + "/INFO", "version", "1.0 beta"); },
         "INFO:2: error: the version \"1.0 beta\" is not a version: it holds the character ' '",
         true},
        {"version with letters",
         [](const std::string &d) { tooltest::SetInfoKey(d + "/INFO", "version", "1.2b"); },
         "INFO:2: warning: the version \"1.2b\" holds letters", false},
        {"firmware not a system version",
         [](const std::string &d) { tooltest::SetInfoKey(d + "/INFO", "firmware", "seven"); },
         "INFO:7: error: firmware \"seven\" is not of the form major.minor-build", true},
        {"adminport out of range",
         [](const std::string &d) { tooltest::SetInfoKey(d + "/INFO", "adminport", "65537"); },
         "INFO:8: error: adminport 65537 is not a port number", true},
        {"yes/no key with another word",
         [](const std::string &d) { tooltest::SetInfoKey(d + "/INFO", "silent_install", "true"); },
         "INFO:8: warning: \"silent_install\" is \"true\": only \"yes\" turns it on", false},
        {"unknown architecture",
         [](const std::string &d) { tooltest::SetInfoKey(d + "/INFO", "arch", "x86 amd64"); },
         "INFO:6: warning: the architecture \"amd64\" is unknown", false},
        {"unknown restart service",
         [](const std::string &d) {
             // Blanks separate the services in this value, so the lint has to look at each word by
             // itself: the message quotes "nfss" alone and not the whole value.
             tooltest::SetInfoKey(d + "/INFO", "startstop_restart_services", "samba nfss");
         },
         "INFO:8: warning: \"startstop_restart_services\" names the unknown service \"nfss\" (did "
         "you mean \"nfs\"?)",
         false},
        {"dependency item with blanks",
         [](const std::string &d) {
             // Unlike the service list above, blanks do not separate items here. The message
             // quotes "demo-clock >= 1.0" as one item, so name, relation and version have to be
             // written without blanks.
             tooltest::SetInfoKey(d + "/INFO", "install_dep_packages", "demo-clock >= 1.0");
         },
         "INFO:8: error: \"install_dep_packages\": the item \"demo-clock >= 1.0\" holds a blank",
         true},
        {"dependency item without version",
         [](const std::string &d) {
             tooltest::SetInfoKey(d + "/INFO", "install_conflict_packages", "old-app>=");
         },
         "INFO:8: error: \"install_conflict_packages\": the item \"old-app>=\" has a relation but "
         "no "
         "version",
         true},
        {"dependency file: key before any section",
         [](const std::string &d) {
             // The key is set first because the lint otherwise reports a dependency file as never
             // read (the case "dependency file that is never read" below). The other cases that
             // check the content of these files do the same.
             tooltest::SetInfoKey(d + "/INFO", "support_conf_folder", "yes");
             tavotest::MakeDirs(d + "/conf");
             tavotest::WriteFile(d + "/conf/PKG_DEPS", "pkg_min_ver=1.0\n[demo-clock]\n");
         },
         "conf/PKG_DEPS:1: error: \"pkg_min_ver\" stands before the first [package-name] header",
         true},
        {"dependency file: bad version",
         [](const std::string &d) {
             tooltest::SetInfoKey(d + "/INFO", "support_conf_folder", "yes");
             tavotest::MakeDirs(d + "/conf");
             tavotest::WriteFile(d + "/conf/PKG_DEPS", "[demo-clock]\npkg_min_ver=1..0\n");
         },
         "conf/PKG_DEPS:2: error: \"pkg_min_ver\" is \"1..0\", which is not a version", true},
        {"dependency file: bad system version",
         [](const std::string &d) {
             tooltest::SetInfoKey(d + "/INFO", "support_conf_folder", "yes");
             tavotest::MakeDirs(d + "/conf");
             tavotest::WriteFile(d + "/conf/PKG_CONX", "[old-app]\nlmx_min_ver=seven\n");
         },
         "conf/PKG_CONX:2: error: \"lmx_min_ver\" is \"seven\", not a system version", true},
        {"dependency file: misspelt key",
         [](const std::string &d) {
             tooltest::SetInfoKey(d + "/INFO", "support_conf_folder", "yes");
             tavotest::MakeDirs(d + "/conf");
             tavotest::WriteFile(d + "/conf/PKG_DEPS", "[demo-clock]\npkg_min_version=1.0\n");
         },
         "conf/PKG_DEPS:2: warning: unknown key \"pkg_min_version\" (did you mean "
         "\"pkg_min_ver\"?)",
         false},
        {"conf folder promised but missing",
         [](const std::string &d) {
             // The key alone is enough for this case: init makes no conf folder, so the promise in
             // INFO is not kept. The finding points at the INFO line, as there is no file in conf
             // to name.
             tooltest::SetInfoKey(d + "/INFO", "support_conf_folder", "yes");
         },
         "INFO:8: error: support_conf_folder is \"yes\" but the folder has no conf/", true},
        {"desktop UI folder missing from the payload",
         [](const std::string &d) { tooltest::SetInfoKey(d + "/INFO", "lmxuidir", "ui"); },
         "INFO:8: error: lmxuidir \"ui\" is not a folder of package/", true},
        {"link in conf",
         [](const std::string &d) {
             tavotest::MakeDirs(d + "/conf");
             // The link points at a file that exists, so the finding is about its being a link and
             // not about a broken one. The expected message gives the reason: the system refuses
             // such a package.
             ASSERT_EQ(symlink("/etc/passwd", (d + "/conf/resource").c_str()), 0);
         },
         "conf/resource: error: conf/resource is a link: the system refuses a package with a link "
         "here",
         true},
        {"FIFO in the payload",
         [](const std::string &d) { ASSERT_EQ(mkfifo((d + "/package/pipe").c_str(), 0644), 0); },
         "package/pipe: error: package/pipe is a device, FIFO or socket", true},
        {"setuid program in the payload",
         [](const std::string &d) {
             tavotest::WriteFile(d + "/package/tool", "#!/bin/sh\n", 0755);
             // 04755 is 0755 with the setuid bit 04000 added. It is set by a chmod of its own,
             // since chmod applies the mode as given, whatever the umask is.
             chmod((d + "/package/tool").c_str(), 04755);
         },
         "package/tool: warning: package/tool has the setuid, setgid or sticky bit", false},
        {"dependency file that is never read",
         [](const std::string &d) {
             // support_conf_folder is left out on purpose, and that is all this case is about: the
             // file itself is well formed, with a header and no keys.
             tavotest::MakeDirs(d + "/conf");
             tavotest::WriteFile(d + "/conf/PKG_DEPS", "[demo-clock]\n");
         },
         "conf/PKG_DEPS: warning: conf/PKG_DEPS is read only when INFO has "
         "support_conf_folder=\"yes\"",
         false},
        {"wizard script not executable",
         [](const std::string &d) {
             tavotest::MakeDirs(d + "/WIZARD_UIFILES");
             // Mode 0644 makes this an error, while a lifecycle script without its executable bit
             // is only a warning (the postinst case near the top of the table).
             tavotest::WriteFile(d + "/WIZARD_UIFILES/install_uifile.sh", "#!/bin/sh\n", 0644);
         },
         "WIZARD_UIFILES/install_uifile.sh: error: WIZARD_UIFILES/install_uifile.sh is not "
         "executable",
         true},
        {"wizard file with an unknown name",
         [](const std::string &d) {
             tavotest::MakeDirs(d + "/WIZARD_UIFILES");
             tavotest::WriteFile(d + "/WIZARD_UIFILES/install_wizard", "[]");
         },
         "WIZARD_UIFILES/install_wizard: warning: WIZARD_UIFILES/install_wizard is not a wizard "
         "file "
         "name",
         false},
        // What the install refuses, or would store otherwise than written.
        {"INFO over what the system reads",
         [](const std::string &d) {
             // The value alone is 1 << 20 = 1048576 bytes, and the rest of INFO comes on top. The
             // expected text stops at "1048", so the exact total need not be known; it matches as
             // long as the rest stays under 424 bytes, since 1048576 + 423 = 1048999.
             tooltest::SetInfoKey(d + "/INFO", "description", std::string(1 << 20, 'd'));
         },
         "INFO: error: INFO is 1048", true},
        {"package name with a trailing blank",
         [](const std::string &d) { tooltest::SetInfoKey(d + "/INFO", "package", "lintme "); },
         "INFO:1: error: the package name \"lintme \" is not allowed: it begins or ends with a "
         "blank",
         true},
        {"blanks after the closing quote",
         [](const std::string &d) { Replace(d + "/INFO", "1.0-0001\"", "1.0-0001\" "); },
         "INFO:2: error: blanks after the closing quote of \"version\"", true},
        {"a NUL byte in a value",
         [](const std::string &d) { Replace(d + "/INFO", "Your name", std::string("Te\0st", 5)); },
         "INFO:5: error: a NUL byte in the line: the system cuts the value there", true},
        {"a value over two lines",
         [](const std::string &d) { tavotest::AppendFile(d + "/INFO", "helpurl=\"line1\nline2\"\n"); },
         "INFO:8: error: the value of \"helpurl\" goes on over 2 lines", true},
        {"UTF-16 INFO",
         [](const std::string &d) {
             // The result goes to a temporary file and is then moved over INFO, because a
             // redirection straight onto INFO would empty it before iconv had read it.
             tavotest::Sh("iconv -f UTF-8 -t UTF-16 " + d + "/INFO > /tmp/i16 && mv /tmp/i16 " + d +
                          "/INFO");
         },
         "INFO: error: the file is UTF-16 text", true},
        {"version ending with a separator",
         [](const std::string &d) { tooltest::SetInfoKey(d + "/INFO", "version", "1.0-"); },
         "INFO:2: error: the version \"1.0-\" is not a version: it ends with a separator", true},
        {"upper-case key",
         [](const std::string &d) { tavotest::AppendFile(d + "/INFO", "MAINTAINER=\"x\"\n"); },
         "INFO:8: warning: unknown key \"MAINTAINER\" (did you mean \"maintainer\"?)", false},
        {"wizard key the scripts never get",
         [](const std::string &d) {
             tavotest::MakeDirs(d + "/WIZARD_UIFILES");
             // The wizard is valid JSON with one text field, so the only thing wrong is the
             // field's key. A wizard answer is handed to the scripts under its key, and PATH is a
             // name that the script environment already uses.
             tavotest::WriteFile(
                 d + "/WIZARD_UIFILES/install_uifile",
                 "[{\"step_title\":\"t\",\"items\":[{\"type\":\"textfield\",\"subitems\":"
                 "[{\"key\":\"PATH\",\"desc\":\"d\"}]}]}]");
         },
         "WIZARD_UIFILES/install_uifile: warning: the wizard key \"PATH\" never reaches the "
         "scripts: the script environment keeps PATH for itself",
         false},
        {"wizard that is not JSON, said where",
         [](const std::string &d) {
             tavotest::MakeDirs(d + "/WIZARD_UIFILES");
             tavotest::WriteFile(d + "/WIZARD_UIFILES/install_uifile", "[\n {\"items\": [}\n]");
         },
         "WIZARD_UIFILES/install_uifile:2: error: WIZARD_UIFILES/install_uifile is not valid "
         "JSON",
         true},
        {"icon over 1 MiB",
         [](const std::string &d) {
             // The length 8 covers the bytes of the PNG signature, and 1 << 20 filler bytes
             // follow: 8 + 1048576 = 1048584, the number in the expected message. The image need
             // not be a valid one, as its size is what counts here.
             tavotest::WriteFile(d + "/PACKAGE_ICON.PNG",
                                 std::string("\x89PNG\r\n\x1a\n", 8) + std::string(1 << 20, 'i'));
         },
         "PACKAGE_ICON.PNG: warning: PACKAGE_ICON.PNG is 1048584 bytes, over 1 MiB", false},
        {"payload under a folder of its own",
         [](const std::string &d) {
             // README is the only thing init puts into package/, so moving it leaves nothing
             // beside the inner folder. If the template gains another payload file, this case has
             // to move that one too, or "everything" no longer holds.
             tavotest::Sh("cd " + d + " && mkdir package/package && mv package/README "
                          "package/package/");
         },
         "package: warning: everything in package/ is under package/package/", false},
        {"script that writes into the target",
         [](const std::string &d) {
             // The line that writes is the script's second, which the finding names. The target is
             // no place for data because an upgrade replaces it (see ToolExamples at the end).
             tavotest::WriteFile(d + "/scripts/postinst",
                                 "#!/bin/sh\necho 1 > \"$TAVOPKG_PKGDEST/counter\"\n", 0755);
         },
         "scripts/postinst:2: warning: scripts/postinst writes into the package's target", false},
        {"unknown resource",
         [](const std::string &d) {
             tavotest::MakeDirs(d + "/conf");
             tavotest::WriteFile(d + "/conf/resource", "{\"sdk-plugin\": {}}");
         },
         "conf/resource: warning: conf/resource declares the unknown resource \"sdk-plugin\" (did "
         "you "
         "mean \"sdk-plugins\"?)",
         false},
    };
    // Each case gets a new folder, so no damage carries over to the next. Lint runs first, then
    // build on the same path, and with it the same expected line can be looked for in both
    // outputs.
    for (const Case &c : cases) {
        const std::string dir = InitFolder("lintme");
        c.spoil(dir);
        const std::string line = dir + "/" + c.says;
        const auto lint = Tool({"lint", dir});
        EXPECT_EQ(lint.status, c.error ? 1 : 0) << c.what << "\n" << lint.err;
        // The expected line is searched for, not compared with the whole output, so other findings
        // may stand beside it. The exit status still limits them: a warning case fails if the lint
        // finds an error too.
        EXPECT_NE(lint.err.find(line), std::string::npos)
            << c.what << ": expected\n  " << line << "\ngot\n"
            << lint.err;

        // build prints the same finding; an error stops it, a warning only with --strict.
        tavotest::RemoveAll("/tmp/lintme.tpk");
        // The package file was removed just above, so its presence after this build tells about
        // this case and not about an earlier one.
        const auto build = Tool({"build", dir, "-o", "/tmp/lintme.tpk"});
        EXPECT_NE(build.err.find(line), std::string::npos) << c.what << ": " << build.err;
        EXPECT_EQ(build.status, c.error ? 1 : 0) << c.what << "\n" << build.err;
        EXPECT_EQ(tavotest::Exists("/tmp/lintme.tpk"), !c.error) << c.what;
        // The error cases have already failed without --strict, so only the warnings need the
        // second build. The file that the first build made is removed again, otherwise the last
        // check would find that one.
        if (!c.error) {
            tavotest::RemoveAll("/tmp/lintme.tpk");
            const auto strict = Tool({"build", dir, "-o", "/tmp/lintme.tpk", "--strict"});
            EXPECT_EQ(strict.status, 1) << c.what << ": --strict stops on warnings";
            EXPECT_NE(strict.err.find("warning(s) in the folder (--strict)"), std::string::npos)
                << c.what << strict.err;
            EXPECT_FALSE(tavotest::Exists("/tmp/lintme.tpk")) << c.what;
        }
    }
}

// A link in place of each kind of member the system reads or runs as root is an error, named
// where it is; a link inside the payload is not.
TEST(ToolLint, ALinkAsAnyMemberTheSystemReadsIsAnError) {
    // Names relative to the package folder. Some are in init's output (INFO, the scripts,
    // package), while others, such as those in conf and WIZARD_UIFILES, are not; the loop copes
    // with both.
    const char *const kLinked[] = {"INFO",
                                   "scripts/start-stop-status",
                                   "scripts/postinst",
                                   "conf/PKG_DEPS",
                                   "conf/resource",
                                   "WIZARD_UIFILES/install_uifile",
                                   "WIZARD_UIFILES/install_uifile.sh",
                                   "LICENSE",
                                   "PACKAGE_ICON.PNG",
                                   "PACKAGE_ICON_256.PNG",
                                   "package.tgz",
                                   "package"};
    for (const char *rel : kLinked) {
        SCOPED_TRACE(rel);
        const std::string dir = InitFolder("linked");
        const std::string path = dir + "/" + rel;
        // The link's parent folder has to exist, and init makes neither conf nor WIZARD_UIFILES.
        // For a name without a slash, such as "LICENSE", the part before the last slash is the
        // package folder itself, which is already there.
        tavotest::MakeDirs(path.substr(0, path.rfind('/')));
        // symlink fails with EEXIST if anything has the name already. For "package" this removes
        // the whole payload folder, and the link takes its place.
        tavotest::RemoveAll(path);
        ASSERT_EQ(symlink("/etc/passwd", path.c_str()), 0);
        const auto lint = Tool({"lint", dir});
        EXPECT_EQ(lint.status, 1) << lint.err;
        // The name occurs twice in the expected line: as the end of the path that says where, and
        // as the subject of the message.
        const std::string line = dir + "/" + rel + ": error: " + rel + " is a link";
        EXPECT_NE(lint.err.find(line), std::string::npos) << line << "\n" << lint.err;
    }
    const std::string dir = InitFolder("linked");
    // The link's target is resolved from the folder that holds the link, so "README" means
    // package/README from init's output.
    ASSERT_EQ(symlink("README", (dir + "/package/README.txt").c_str()), 0);
    const auto inPayload = Tool({"lint", dir, "--strict"});
    EXPECT_EQ(inPayload.status, 0) << inPayload.err;
}

TEST(ToolLint, JsonListsTheFindingsWithFileLineAndSeverity) {
    const std::string dir = InitFolder("lintjson");
    tavotest::AppendFile(dir + "/INFO", "pakage=\"x\"\nversion = \"2\"\n");
    const auto r = Tool({"lint", dir, "--json"});
    EXPECT_EQ(r.status, 1);
    const Json::Value v = tooltest::ParseJson(r);
    EXPECT_FALSE(v["ok"].asBool());
    EXPECT_EQ(v["errors"].asInt(), 1);
    EXPECT_EQ(v["warnings"].asInt(), 1);
    ASSERT_EQ(v["findings"].size(), 2u) << r.out;
    EXPECT_EQ(v["findings"][0]["file"].asString(), "INFO");
    EXPECT_EQ(v["findings"][0]["line"].asInt(), 8);
    EXPECT_EQ(v["findings"][0]["severity"].asString(), "warning");
    EXPECT_EQ(v["findings"][1]["line"].asInt(), 9);
    EXPECT_EQ(v["findings"][1]["severity"].asString(), "error");

    // A failed build in JSON carries the same findings in its error object.
    const auto b = Tool({"build", dir, "-o", "/tmp/lintjson.tpk", "--json"});
    EXPECT_EQ(b.status, 1);
    const Json::Value e = tooltest::ParseJson(b);
    // Both findings are counted, so the error object lists the warning too, although it was the
    // error alone that stopped the build.
    EXPECT_EQ(e["error"]["params"]["lint"].size(), 2u) << b.out;
}

// tar's verbose listing with UTC times, for comparing members and their times.
std::string Listing(const std::string &tpk) {
    // The name ends each row of the listing, which lets the tests find a member by a blank, its
    // name and a newline. Full times are asked for because tar otherwise leaves out the seconds.
    return tavotest::Run({"/bin/tar", "--utc", "--full-time", "-tvf", tpk}).out;
}

// Three things that could make two builds differ are taken one after another: the folder's path,
// the time of the build, and the times of the files. The first two must not matter on their own,
// the third must not matter once SOURCE_DATE_EPOCH is set.
TEST(ToolBuild, SameFolderBuildsToTheSameBytes) {
    const std::string a = tooltest::CopyExample("demo-notes");
    ASSERT_EQ(Tool({"build", a, "-o", "/tmp/a.tpk"}).status, 0);
    // A copy elsewhere with the same times: the path and the moment of the build do not count.
    tavotest::MakeDirs("/tmp/elsewhere");
    // If the folder were still there, cp would put the copy inside it, as demo-notes/demo-notes,
    // and the build would then read the wrong folder. The -a option keeps the file times, which do
    // count in this first comparison.
    tavotest::RemoveAll("/tmp/elsewhere/demo-notes");
    ASSERT_EQ(tavotest::Run({"/bin/cp", "-a", a, "/tmp/elsewhere/demo-notes"}).status, 0);
    // Times in tar and gzip headers are whole seconds. Without the pause both builds could fall
    // into the same second, and a build time written into the package would go unnoticed.
    sleep(1);
    ASSERT_EQ(Tool({"build", "/tmp/elsewhere/demo-notes", "-o", "/tmp/b.tpk"}).status, 0);
    EXPECT_EQ(tavotest::Md5Hex("/tmp/a.tpk"), tavotest::Md5Hex("/tmp/b.tpk"))
        << Listing("/tmp/a.tpk") << "\n"
        << Listing("/tmp/b.tpk");
    // tar prints numbers for the owner when the header holds no names, so " 0/0 " shows user and
    // group 0 stored as bare ids.
    EXPECT_EQ(Listing("/tmp/a.tpk").find(" 0/0 ") != std::string::npos, true) << "owner root";

    // With SOURCE_DATE_EPOCH every member carries that time, even after the files were touched.
    setenv("SOURCE_DATE_EPOCH", "1700000000", 1);
    ASSERT_EQ(Tool({"build", a, "-o", "/tmp/c.tpk"}).status, 0);
    // One file of the payload and one member of the outer archive are touched, so a time that
    // slips through in either of the two archives changes the checksum.
    ASSERT_EQ(tavotest::Run({"/usr/bin/touch", a + "/package/bin/notes-hook", a + "/INFO"}).status,
              0);
    sleep(1);
    ASSERT_EQ(Tool({"build", a, "-o", "/tmp/d.tpk"}).status, 0);
    // The variable belongs to the whole test process, so it is taken out again before later tests
    // build packages that should carry their files' own times.
    unsetenv("SOURCE_DATE_EPOCH");
    EXPECT_EQ(tavotest::Md5Hex("/tmp/c.tpk"), tavotest::Md5Hex("/tmp/d.tpk"));
    const std::string listing = Listing("/tmp/c.tpk");
    // tar prints one row for each member, so the newlines count the members. The loop after this
    // counts the rows with the expected time, which is 1700000000 seconds after the epoch in UTC;
    // equal counts mean that no member has another time.
    size_t lines = 0;
    for (size_t p = listing.find('\n'); p != std::string::npos; p = listing.find('\n', p + 1))
        ++lines;
    size_t stamped = 0;
    for (size_t p = listing.find("2023-11-14 22:13:20"); p != std::string::npos;
         p = listing.find("2023-11-14 22:13:20", p + 1))
        ++stamped;
    EXPECT_EQ(stamped, lines) << listing;
    // The payload inside is stamped too, and its gzip header carries no time of its own.
    tavotest::RemoveAll("/tmp/unpacked-d");
    tavotest::MakeDirs("/tmp/unpacked-d");
    ASSERT_EQ(tavotest::Run({"/bin/tar", "xf", "/tmp/d.tpk", "-C", "/tmp/unpacked-d"}).status, 0);
    const std::string inner =
        tavotest::Run({"/bin/tar", "--utc", "--full-time", "-tvzf", "/tmp/unpacked-d/package.tgz"})
            .out;
    // Time and name are matched as one piece, which ties the time to this very member, one of the
    // two files touched before the build. Names in the payload begin with "./", unlike those in
    // the outer archive.
    EXPECT_NE(inner.find("2023-11-14 22:13:20 ./bin/notes-hook"), std::string::npos) << inner;
    const std::string gz = tavotest::ReadFile("/tmp/unpacked-d/package.tgz");
    // Checked first because substr throws if it starts beyond the end. In a gzip header the
    // modification time is in bytes 4 to 7, and zero there means that no time is given.
    ASSERT_GE(gz.size(), 8u);
    EXPECT_EQ(gz.substr(4, 4), std::string(4, '\0')) << "gzip time field";
    // Members in a fixed order: INFO and the payload first, then the rest sorted.
    EXPECT_LT(listing.find(" INFO\n"), listing.find(" package.tgz\n"));
    // The blank before and the newline after a name make it match as a whole: " scripts/\n" finds
    // the folder's own row and not those of the files in it. The folder's row comes before its
    // files, and postinst before start-stop-status.
    EXPECT_LT(listing.find(" package.tgz\n"), listing.find(" scripts/\n"));
    EXPECT_LT(listing.find(" scripts/postinst\n"), listing.find(" scripts/start-stop-status\n"));
}

TEST(ToolContents, ShowsTheInfoAndTheMembersWithSizes) {
    const std::string tpk = tooltest::BuildExample("demo-clock");
    const auto r = Tool({"contents", tpk});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("  package=\"demo-clock\"\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  checksum=\""), std::string::npos) << r.out;
    // Every member with the size tar gives it.
    tavotest::RemoveAll("/tmp/unpacked-c");
    tavotest::MakeDirs("/tmp/unpacked-c");
    ASSERT_EQ(tavotest::Run({"/bin/tar", "xf", tpk, "-C", "/tmp/unpacked-c"}).status, 0);
    // The expected sizes come from files that tar unpacked, so the command's figures are held
    // against a second reader of the same package.
    for (const char *m : {"INFO", "package.tgz", "LICENSE", "scripts/start-stop-status"}) {
        struct stat st;
        ASSERT_EQ(stat((std::string("/tmp/unpacked-c/") + m).c_str(), &st), 0) << m;
        // The blank after the number is part of the comparison, so a size of 12 does not pass for
        // a row that begins with 123.
        const std::string row = std::to_string(st.st_size) + " ";
        const size_t at = r.out.find(std::string(" ") + m + "\n");
        ASSERT_NE(at, std::string::npos) << m << "\n" << r.out;
        // Goes back from the name to the newline before it, and one further to the start of the
        // row. On the first row there is no such newline: rfind gives npos, and adding 1 wraps it
        // round to 0, the start of the text.
        const size_t rowStart = r.out.rfind('\n', at) + 1;
        EXPECT_EQ(r.out.compare(rowStart, row.size(), row), 0)
            << m << ": " << r.out.substr(rowStart, at - rowStart);
    }

    const auto j = Tool({"contents", tpk, "--json"});
    ASSERT_EQ(j.status, 0) << j.err;
    const Json::Value v = tooltest::ParseJson(j);
    EXPECT_EQ(v["info"]["name"].asString(), "demo-clock");
    EXPECT_NE(v["info_text"].asString().find("version=\"1.0-0001\""), std::string::npos);
    bool sawPayload = false;
    for (const auto &m : v["members"]) {
        if (m["name"].asString() != "package.tgz") continue;
        sawPayload = true;
        struct stat st;
        ASSERT_EQ(stat("/tmp/unpacked-c/package.tgz", &st), 0);
        EXPECT_EQ(m["size"].asInt64(), static_cast<int64_t>(st.st_size));
        EXPECT_EQ(m["type"].asString(), "file");
    }
    EXPECT_TRUE(sawPayload) << j.out;

    // 2048 bytes are four whole tar blocks, so the file is not refused for a cut-off block but for
    // what the blocks hold.
    tavotest::WriteFile("/tmp/not-a-package.tpk", std::string(2048, 'x'));
    const auto bad = Tool({"contents", "/tmp/not-a-package.tpk"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("is not a package file"), std::string::npos) << bad.err;
}

TEST(ToolFiles, ListsWhatAnInstalledPackageOwns) {
    const std::string tpk = tooltest::BuildExample("demo-notes");
    // --start is needed for the plug-in link checked further down, which the running package
    // makes. The wizard's answer becomes the title file, whose size is checked in the JSON.
    ASSERT_EQ(Tool({"install", tpk, "--start", "--wizard", "{\"NOTES_TITLE\":\"Mine\"}"}).status,
              0);
    const auto r = Tool({"files", "demo-notes"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The target is itself a link. Its destination is read here because the payload's files are
    // listed under that real path, while the link has a row of its own in the form "path ->
    // destination".
    const std::string target = tavotest::ReadLink("/var/packages/demo-notes/target");
    for (const std::string &line : std::vector<std::string>{
             "/var/packages/demo-notes/INFO", "/var/packages/demo-notes/scripts/postinst",
             "/var/packages/demo-notes/target -> " + target, target + "/bin/notes-hook",
             "/usr/tavo/etc/packages/demo-notes/", "/usr/tavo/etc/packages/demo-notes/title"})
        EXPECT_NE(r.out.find(line + "\n"), std::string::npos) << line << "\n" << r.out;
    // The plug-in link the running package made belongs to it too.
    EXPECT_NE(r.out.find("/usr/local/libexec/demo/notes-hook/demo-notes -> "), std::string::npos)
        << r.out;

    const auto j = Tool({"files", "demo-notes", "--json"});
    ASSERT_EQ(j.status, 0);
    const Json::Value v = tooltest::ParseJson(j);
    EXPECT_EQ(v["name"].asString(), "demo-notes");
    EXPECT_EQ(v["target"].asString(), target);
    bool sawTitle = false;
    for (const auto &f : v["files"])
        if (f["path"].asString() == "/usr/tavo/etc/packages/demo-notes/title") {
            sawTitle = true;
            EXPECT_EQ(f["type"].asString(), "file");
            EXPECT_EQ(f["size"].asInt64(), 5) << "\"Mine\\n\"";
        }
    EXPECT_TRUE(sawTitle) << j.out;

    // A link inside the payload is listed, not followed.
    ASSERT_EQ(symlink("/etc", (target + "/outside").c_str()), 0);
    const auto l = Tool({"files", "demo-notes"});
    EXPECT_NE(l.out.find(target + "/outside -> /etc\n"), std::string::npos) << l.out;
    EXPECT_EQ(l.out.find(target + "/outside/"), std::string::npos) << l.out;

    const auto missing = Tool({"files", "no-such-package"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("255"), std::string::npos) << missing.err;
    // The name would lead out of the packages' folder if it were joined to a path. It has to fail
    // with nothing on stdout, so not even a part of a listing is printed.
    const auto hostile = Tool({"files", "../../etc"});
    EXPECT_EQ(hostile.status, 1);
    EXPECT_EQ(hostile.out, "");
}

}  // namespace

namespace {

// The worked example of docs/authoring.md, in a copy that the test may change.
std::string GuideExample() {
    const std::string src = tooltest::ExamplesDir() + "/../docs/example/greeter";
    const std::string dst = "/tmp/src/greeter";
    tavotest::MakeDirs("/tmp/src");
    tavotest::RemoveAll(dst);
    // The -a option keeps the modes, and the scripts need theirs: the lint warns about a script
    // that is not executable, and the test below expects no findings. EXPECT is used because the
    // function returns a value.
    EXPECT_EQ(tavotest::Run({"/bin/cp", "-a", src, dst}).status, 0);
    return dst;
}

// One package goes through its whole life here, and the steps build on each other: the name given
// at the install is looked for again after the upgrade, and the last install needs the uninstall
// before it.
TEST(ToolGuideExample, LintsCleanBuildsInstallsRunsUpgradesAndUninstalls) {
    const std::string dir = GuideExample();
    const auto lint = Tool({"lint", dir, "--strict", "--json"});
    ASSERT_EQ(lint.status, 0) << lint.out << lint.err;
    EXPECT_EQ(tooltest::ParseJson(lint)["findings"].size(), 0u) << lint.out;
    const auto build = Tool({"build", dir, "-o", "/tmp/greeter.tpk", "--strict"});
    ASSERT_EQ(build.status, 0) << build.out << build.err;
    EXPECT_EQ(build.err, "");

    // The wizard's answer reaches postinst, whose message the user sees.
    const auto inst =
        Tool({"install", "/tmp/greeter.tpk", "--start", "--wizard", "{\"GREETER_NAME\":\"Ada\"}"});
    ASSERT_EQ(inst.status, 0) << inst.out << inst.err;
    EXPECT_NE(inst.out.find("Message from the package: Greeter will greet Ada."), std::string::npos)
        << inst.out;
    EXPECT_EQ(Tool({"status", "greeter"}).status, 0);
    EXPECT_EQ(tavotest::ReadFile("/var/packages/greeter/etc/name"), "Ada\n");
    // Its plug-in is reachable while it runs, and it greets.
    const auto hello = tavotest::Run({"/usr/local/libexec/greeter/hello/greeter"});
    EXPECT_EQ(hello.out, "Hello, Ada!\n");
    EXPECT_NE(tooltest::ParseJson(Tool({"files", "greeter", "--json"}))
                  .toStyledString()
                  .find("/usr/local/libexec/greeter/hello/greeter"),
              std::string::npos);

    // The conflict file holds: greeter-classic is named, nothing else.
    const auto info = tooltest::ParseJson(Tool({"info", "greeter", "--json"}));
    // The count is asserted before the first entry is read, so a list of another length ends the
    // test here with the whole info printed.
    ASSERT_EQ(info["install_conflict_packages"].size(), 1u) << info.toStyledString();
    EXPECT_EQ(info["install_conflict_packages"][0]["name"].asString(), "greeter-classic");
    EXPECT_EQ(info["displayname"].asString(), "Greeter");
    // The same key is asked for twice, without and with --lang, so the German text is shown to
    // come from the option and not to replace the plain displayname.
    EXPECT_EQ(
        tooltest::ParseJson(Tool({"info", "greeter", "--json", "--lang", "ger"}))["displayname"]
            .asString(),
        "Begrüßer");

    // An upgrade keeps the name and says what it upgraded from.
    tooltest::SetInfoKey(dir + "/INFO", "version", "1.0-0002");
    ASSERT_EQ(Tool({"build", dir, "-o", "/tmp/greeter2.tpk", "--strict"}).status, 0);
    // Neither --wizard nor --start is given. The name still found below must therefore have been
    // kept from the first install, and the status 0 after it shows that a package which ran before
    // the upgrade runs again after it.
    const auto up = Tool({"install", "/tmp/greeter2.tpk"});
    ASSERT_EQ(up.status, 0) << up.out << up.err;
    EXPECT_NE(up.out.find("Greeter upgraded from 1.0-0001 to 1.0-0002."), std::string::npos)
        << up.out;
    EXPECT_EQ(tavotest::ReadFile("/var/packages/greeter/etc/name"), "Ada\n");
    EXPECT_EQ(Tool({"status", "greeter"}).status, 0);

    // A plain uninstall takes the configuration folder and the plug-in with it.
    ASSERT_EQ(Tool({"uninstall", "greeter"}).status, 0);
    EXPECT_FALSE(tavotest::Exists("/usr/tavo/etc/packages/greeter"));
    EXPECT_FALSE(tavotest::Exists("/usr/local/libexec/greeter/hello/greeter"));

    // preinst refuses an empty name and says why; nothing is left installed.
    const auto refused =
        Tool({"install", "/tmp/greeter.tpk", "--wizard", "{\"GREETER_NAME\":\"\"}"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.out.find("The greeter needs a name to greet."), std::string::npos)
        << refused.out << refused.err;
    EXPECT_FALSE(tavotest::Exists("/var/packages/greeter"));
}

}  // namespace

namespace {

// The examples keep their data in the configuration folder, which an upgrade keeps, and none of
// it in the target, which every upgrade replaces.
TEST(ToolExamples, KeepTheirDataWhereAnUpgradeKeepsIt) {
    const std::string notes = tooltest::BuildExample("demo-notes");
    ASSERT_EQ(Tool({"install", notes, "--wizard", "{\"NOTES_TITLE\":\"Kept\"}"}).status, 0);
    // The same file is installed a second time, which counts as an upgrade even though the version
    // is equal. No wizard answer is given this time, so the title found afterwards can only be the
    // one from the first install.
    const auto up = Tool({"install", notes});
    ASSERT_EQ(up.status, 0) << up.out << up.err;
    EXPECT_EQ(tavotest::ReadFile("/var/packages/demo-notes/etc/title"), "Kept\n");
    // Looks for files in the target that changed later than the package file was made; payload
    // files that keep their archived times are older than that. readlink is needed because find
    // does not follow a link given as its starting point and would look at the link alone.
    const auto inTarget = tavotest::Sh(
        "find \"$(readlink /var/packages/demo-notes/target)\" -newer " + notes + " -type f");
    EXPECT_EQ(inTarget.out, "") << "written into the target after the install";
}

}  // namespace
