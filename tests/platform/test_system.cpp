// Users, logs, mail, schedules, identity, web settings and the desktop configuration.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <tavoplatform/keyfile.h>
#include <tavoplatform/misc.h>
#include <tavoplatform/user.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/support.h"

using tavotest::PlatformLog;
using tavotest::SetKnob;

namespace {

// Writes the files and knobs that describe a machine, calls the platform functions for users,
// logs, mail, cron, identity, ports, desktop configuration and encoding, and checks answers and
// written files. Input goes in through /etc files or knobs, and results come back as return
// values, caller-owned buffers or log lines. Functions that fill a list or a string take the
// address of the caller's pointer, and the caller frees it afterwards. This helper copies such a
// list into a vector, so a test can compare the entries and their order at once.
std::vector<std::string> Items(PTLIBSZLIST l) {
    std::vector<std::string> out;
    for (int i = 0; i < l->nItem; ++i) out.push_back(TLIBCSzListGet(l, i));
    return out;
}

TEST(Users, AdministratorsFromTheGroupFile) {
    // The group administratorsx stands first, so matching the group name by its beginning would
    // make eve an administrator. In the same way "ali" must not match alice.
    tavotest::WriteFile(
        "/etc/group", "root:x:0:\nadministratorsx:x:5:eve\nadministrators:x:101:admin,alice,bob\n");
    EXPECT_EQ(1, TLIBGroupIsAdminGroupMem("alice", 0));
    EXPECT_EQ(0, TLIBGroupIsAdminGroupMem("eve", 0));
    EXPECT_EQ(0, TLIBGroupIsAdminGroupMem("ali", 0));
    PTLIBSZLIST l = TLIBCSzListAlloc(1);
    // The answer is the number of members, and they are listed in file order; an unknown group
    // gives -1 instead of 0.
    EXPECT_EQ(3, TAVOGroupListMember("administrators", &l));
    EXPECT_EQ((std::vector<std::string>{"admin", "alice", "bob"}), Items(l));
    EXPECT_EQ(-1, TAVOGroupListMember("nosuchgroup", &l));
    TLIBCSzListFree(l);
}

TEST(Users, DirectoryAndDomainKnobs) {
    char buf[1024];
    EXPECT_EQ(0, TAVOLDAPIsBinded(0));
    EXPECT_LT(TAVOLDAPLoginSuffixGet(buf, sizeof(buf)), 0);
    EXPECT_EQ(0, TAVOWinsIsJoined());
    PTLIBSZLIST a = TLIBCSzListAlloc(1), b = TLIBCSzListAlloc(1);
    EXPECT_LT(TAVOGroupDomainAdminListGet(&a, &b), 0);

    // Only the first line of this knob is the suffix. Its presence also makes the machine count as
    // bound to a directory.
    SetKnob("ldap-suffix", "corp.example\nignored\n");
    // The blank line between the groups is skipped, which is why the count below is 2 and not 3.
    // The same knob makes the machine count as joined to a domain.
    SetKnob("domain-admin-groups", "CORP\\Domain Admins\n\nCORP\\NAS Admins\n");
    EXPECT_EQ(1, TAVOLDAPIsBinded(0));
    EXPECT_GT(TAVOLDAPLoginSuffixGet(buf, sizeof(buf)), 0);
    EXPECT_STREQ("corp.example", buf);
    EXPECT_EQ(1, TAVOWinsIsJoined());
    EXPECT_EQ(2, TAVOGroupDomainAdminListGet(&a, &b));
    EXPECT_EQ((std::vector<std::string>{"CORP\\Domain Admins", "CORP\\NAS Admins"}), Items(a));
    TLIBCSzListFree(a);
    TLIBCSzListFree(b);
}

TEST(Users, PrivilegesAreRecorded) {
    EXPECT_EQ(0, TLIBAppPrivUserAddOne("alice", "SYNO.App.Foo"));
    EXPECT_EQ(0, TLIBAppPrivGroupAddOne("administrators@corp.example", "SYNO.App.Foo"));
    // A line break in a user name would split the record, which holds one grant per line, so the
    // call is refused and the log below has no trace of it.
    EXPECT_LT(TLIBAppPrivUserAddOne("bad\nuser x", "App"), 0);
    EXPECT_EQ((std::vector<std::string>{"user alice SYNO.App.Foo",
                                        "group administrators@corp.example SYNO.App.Foo"}),
              PlatformLog("app-privileges.log"));
}

TEST(EventLogAndMail, OneLineEach) {
    // An empty string and a null pointer are logged alike, as an empty field: [Foo Bar|||].
    EXPECT_EQ(0, TAVOLogSet1(2, 1, 0x13700007, "Foo Bar", "", nullptr, nullptr));
    // The line break inside the parameter is written as a space, so the event still takes one
    // line.
    EXPECT_EQ(0, TAVOLogSet1(2, 3, 0x13700008, "two\nlines", "b", "c", "d"));
    EXPECT_EQ(
        (std::vector<std::string>{"type=2 level=1 event=0x13700007 params=[Foo Bar|||]",
                                  "type=2 level=3 event=0x13700008 params=[two lines|b|c|d]"}),
        PlatformLog("events.log"));

    PTLIBSZHASH h = TLIBCSzHashAlloc(4);
    // The comma and quotes in the value show that it is escaped on its way into the JSON line and
    // comes back unchanged.
    TLIBCSzHashSetValue(&h, "%PKG_SET%", "foo, \"bar\"");
    EXPECT_EQ(0, TAVOMailSendMessageWithoutBlock("PKGUpgrade", h, 0, 0));
    TLIBCSzHashFree(h);
    std::vector<std::string> mail = PlatformLog("mail.log");
    ASSERT_EQ(1u, mail.size());
    Json::Value v;
    Json::CharReaderBuilder b;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    std::string errs;
    ASSERT_TRUE(r->parse(mail[0].data(), mail[0].data() + mail[0].size(), &v, &errs)) << mail[0];
    EXPECT_EQ("PKGUpgrade", v["template"].asString());
    EXPECT_EQ("foo, \"bar\"", v["params"]["%PKG_SET%"].asString());
}

TEST(Schedule, CronLinesSetReplaceAndRemove) {
    const char *cron = "/etc/cron.d/tavopkg-schedule";
    TAVOSCHEDULE s;
    // Zeroes the fields this test does not set, so the schedule does not depend on what was on the
    // stack.
    memset(&s, 0, sizeof(s));
    // Bit n stands for cron day n, with Sunday as bit 0: 94 = 2 + 4 + 8 + 16 + 64, which is
    // written as 1,2,3,4,6.
    s.weekDays = 94;  // Monday to Thursday and Saturday
    s.hour = s.lastHour = 3;
    s.minute = 7;
    snprintf(s.szCommand, sizeof(s.szCommand), "%s", "/usr/tavo/bin/tavopkg chkupgradepkg");
    ASSERT_EQ(0, TAVOScheduleSet(&s, 0));
    EXPECT_EQ("7 3 * * 1,2,3,4,6 root /usr/tavo/bin/tavopkg chkupgradepkg\n",
              tavotest::ReadFile(cron));

    TAVOSCHEDULE other = s;
    // Cron reads a bare percent sign in a command as a line break, so it has to be written to the
    // file as \%.
    snprintf(other.szCommand, sizeof(other.szCommand), "%s", "/bin/other 50%");
    other.weekDays = 1;
    ASSERT_EQ(0, TAVOScheduleSet(&other, 0));
    // 47 = 1 + 2 + 4 + 8 + 32, so the days become 0,1,2,3,5.
    s.weekDays = 47;
    s.hour = s.lastHour = 23;
    s.minute = 59;
    // A schedule is known by its command: setting it again drops the old line and adds the new one
    // at the end, after the line of the other command.
    ASSERT_EQ(0, TAVOScheduleSet(&s, 0));
    EXPECT_EQ(
        "7 3 * * 0 root /bin/other 50\\%\n59 23 * * 0,1,2,3,5 root /usr/tavo/bin/tavopkg "
        "chkupgradepkg\n",
        tavotest::ReadFile(cron));

    ASSERT_EQ(0, TAVOScheduleRemove("/usr/tavo/bin/tavopkg chkupgradepkg"));
    // Removing a command that has no line left still succeeds.
    ASSERT_EQ(0, TAVOScheduleRemove("/usr/tavo/bin/tavopkg chkupgradepkg"));
    EXPECT_EQ("7 3 * * 0 root /bin/other 50\\%\n", tavotest::ReadFile(cron));
    // The command is given as it was set, without the backslash, and still matches its escaped
    // line. With the last line gone the file is deleted, not left empty.
    ASSERT_EQ(0, TAVOScheduleRemove("/bin/other 50%"));
    EXPECT_FALSE(tavotest::Exists(cron));

    // Hours end at 23, so 24 is refused and no file appears.
    s.hour = 24;
    EXPECT_LT(TAVOScheduleSet(&s, 0), 0);
    // A line break in the command would add a second cron line of its own. The hour goes back to a
    // valid 1 so that only the command can be the cause of the refusal.
    snprintf(s.szCommand, sizeof(s.szCommand), "%s", "a\n* * * * * root evil");
    s.hour = 1;
    EXPECT_LT(TAVOScheduleSet(&s, 0), 0);
    EXPECT_FALSE(tavotest::Exists(cron));
}

TEST(Identity, ServerUserAgentTokenAndKnobs) {
    TAVOMYHBSERVERCONFIG cfg;
    // Pins the size of the struct, so a change to its fields that alters the size shows up here.
    EXPECT_EQ(4096u, sizeof(cfg));
    tavotest::WriteKeyValueFile("/etc.defaults/tavoinfo.conf",
                                tavotest::KeyValues{{"unique", "tavo_x64_sim1"},
                                                    {"product", "LMX Simulator"},
                                                    {"package_server", "http://127.0.0.1:1"}});
    // The user agent below takes 7.2-64570 from these three keys, and the names in its brackets
    // from tavoinfo.conf.
    tavotest::WriteKeyValueFile(
        "/etc.defaults/VERSION",
        tavotest::KeyValues{
            {"majorversion", "7"}, {"minorversion", "2"}, {"buildnumber", "64570"}});
    ASSERT_EQ(0, TAVOMYHBServerConfigGet(&cfg));
    EXPECT_STREQ("http://127.0.0.1:1", cfg.szServerUrl);

    char ua[512];
    ASSERT_GT(TLIBHbinfoUserAgentGet("package", ua, sizeof(ua)), 0);
    EXPECT_STREQ("LMX/7.2-64570 (tavo_x64_sim1; LMX Simulator) package", ua);
    // Eight bytes cannot hold the agent; the call reports failure and does not pass off a
    // shortened string as success.
    char tiny[8];
    EXPECT_LT(TLIBHbinfoUserAgentGet("package", tiny, sizeof(tiny)), 0);

    // md5("1700000000tavo_x64_sim1")
    tavotest::RunResult md5 =
        tavotest::RunShell("printf %s 1700000000tavo_x64_sim1 | /usr/bin/openssl md5 -r");
    // A null pointer with size 0 is a valid start: the append allocates the buffer. The token call
    // then replaces the text in it with the MD5 of that text followed by the unique name, and the
    // test frees it.
    char *buf = nullptr;
    int size = 0;
    TLIBCStrCat(&buf, &size, "1700000000");
    ASSERT_EQ(0, TAVOHbtokenGenerateToken(&buf, &size));
    // With -r openssl prints the digest first, so the first 32 characters are the hexadecimal MD5.
    EXPECT_EQ(md5.out.substr(0, 32), buf);
    free(buf);

    EXPECT_EQ(0, TLIBCIsPocketBox());
    EXPECT_EQ(0, TAVOIsSwapEnable("swapfile"));
    SetKnob("no-data-volumes");
    SetKnob("swap-enabled");
    EXPECT_EQ(1, TLIBCIsPocketBox());
    EXPECT_EQ(1, TAVOIsSwapEnable("swapfile"));

    // The file is replaced as a whole, so package_server is gone, and without it there is no
    // server configuration to return.
    tavotest::WriteKeyValueFile("/etc.defaults/tavoinfo.conf",
                                tavotest::KeyValues{{"unique", "x"}});
    EXPECT_LT(TAVOMYHBServerConfigGet(&cfg), 0);
}

TEST(WebSettings, PortsAndConflicts) {
    tavotest::WriteFile(TAVO_INFO_FILE, "admin_port=\"5000\"\nsecure_admin_port=\"5001\"\n");
    // The file has to be written before this line, because the object reads it while it is
    // constructed. A key that is absent, such as httpport, reads as 0.
    TavoConf::Info info;
    EXPECT_EQ(5000, info.admin_port);
    EXPECT_EQ(5001, info.secure_admin_port);
    EXPECT_EQ(0, info.httpport);

    // Something listening on a port makes it taken.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof(sa));
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    // The zeroed address asks for port 0, so the kernel picks a free port and the test cannot
    // collide with a fixed one. getsockname then tells which port it was.
    ASSERT_EQ(0, bind(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa)));
    ASSERT_EQ(0, listen(fd, 1));
    socklen_t len = sizeof(sa);
    ASSERT_EQ(0, getsockname(fd, reinterpret_cast<struct sockaddr *>(&sa), &len));
    int busy = ntohs(sa.sin_port);
    EXPECT_TRUE(WebUtils::IsPortConflict("tcp", busy, busy));
    close(fd);

    // The knob holds one port per line. The test opens no listener on this port, so the conflict
    // is expected from the knob alone.
    SetKnob("reserved-ports", "7\n" + std::to_string(busy + 1) + "\n");
    EXPECT_TRUE(WebUtils::IsPortConflict("tcp", busy + 1, busy + 1));
    // Port 0 names no real port and is never a conflict here.
    EXPECT_FALSE(WebUtils::IsPortConflict("tcp", 0, 0));
}

TEST(DesktopConfig, OneGroupPerThirdPartyDirectory) {
    const std::string dir = "/usr/tavo/tavoman/webman/3rdparty/";
    tavotest::WriteFile(dir + "Foo/config", "{\"SYNO.App.Foo\": {\"grantPrivilege\": \"all\"}}");
    tavotest::WriteFile(dir + "Bar/config", "{\"SYNO.App.Bar\": {\"grantPrivilege\": \"local\"}}");
    // Neither a file that does not parse nor a directory without one stops the parser; both are
    // left out of the result.
    tavotest::WriteFile(dir + "Broken/config", "{not json");
    tavotest::MakeDirs(dir + "Empty");
    TAVO::THB::JSConfigParser p("enu");
    EXPECT_TRUE(p.Parse());
    Json::Value c = p.GetJSConfigs();
    // The directory name becomes the group name. Json lists member names in sorted order, so Bar
    // comes before Foo.
    EXPECT_EQ((Json::Value::Members{"Bar", "Foo"}), c.getMemberNames());
    EXPECT_EQ("all", c["Foo"]["SYNO.App.Foo"]["grantPrivilege"].asString());

    tavotest::RemoveAll("/usr/tavo/tavoman/webman/3rdparty");
    TAVO::THB::JSConfigParser none("enu");
    EXPECT_FALSE(none.Parse());
    // Even after a failed parse the result is an empty object and not null, so callers can look up
    // members without a check.
    EXPECT_TRUE(none.GetJSConfigs().isObject());
    EXPECT_EQ(0u, none.GetJSConfigs().size());
}

TEST(Codecs, Base64RoundTripsAndRejectsJunk) {
    // Lengths 0 to 3 cover every case of padding. The last string needs its explicit length 10,
    // because it contains a zero byte that would otherwise end it.
    for (const std::string &raw :
         {std::string(""), std::string("f"), std::string("fo"), std::string("foo"),
          std::string("\x89PNG\r\n\x1a\n\0\xff", 10)}) {
        char *text =
            SzBase64EncodeFull(reinterpret_cast<const unsigned char *>(raw.data()), raw.size());
        ASSERT_NE(nullptr, text);
        EXPECT_EQ(nullptr, strchr(text, '\n'));
        unsigned char out[32] = {0};
        // The length goes in as the room in the buffer and comes back as the number of bytes
        // decoded, so it must be set again before each call.
        int len = sizeof(out);
        ASSERT_NE(0, TAVOEncodingBase64Decode(text, static_cast<int>(strlen(text)), out, &len))
            << text;
        EXPECT_EQ(raw, std::string(reinterpret_cast<char *>(out), len));
        free(text);
    }
    // Four bytes make one full group and one byte left over: "foo" gives Zm9v, and "b" gives Yg
    // and two padding signs.
    char *known = SzBase64EncodeFull(reinterpret_cast<const unsigned char *>("foob"), 4);
    EXPECT_STREQ("Zm9vYg==", known);
    free(known);

    unsigned char out[8];
    // A character outside the alphabet, data after the padding, and a lone character, whose six
    // bits cannot fill a byte.
    for (const char *bad : {"Zm9v!", "Zm9vYg==Zm", "Z"}) {
        int len = sizeof(out);
        EXPECT_EQ(0, TAVOEncodingBase64Decode(bad, static_cast<int>(strlen(bad)), out, &len))
            << bad;
    }
    // Zm9v decodes to three bytes, one more than the room given.
    int len = 2;
    EXPECT_EQ(0, TAVOEncodingBase64Decode("Zm9v", 4, out, &len)) << "output too small";
}

TEST(Codecs, HiddenMetadataNames) {
    // Names are hidden by their beginning @tavometa, the at sign included; other names and a null
    // pointer answer 0.
    EXPECT_NE(0, TAVOEAIsHiddenDir("@tavometa"));
    EXPECT_NE(0, TAVOEAIsHiddenFile("@tavometa_thumb"));
    EXPECT_EQ(0, TAVOEAIsHiddenFile("tavometa"));
    EXPECT_EQ(0, TAVOEAIsHiddenDir("@eaDir"));
    EXPECT_EQ(0, TAVOEAIsHiddenDir(nullptr));
}

}  // namespace
