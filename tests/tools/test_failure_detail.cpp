// What a failed install says of the command or script that failed it: what tar said, or why a
// script could not be run at all, in the failure message and in the package's own log.

#include "tools/tools_fixtures.h"

namespace {

using tooltest::ParseJson;
using tooltest::Tool;

struct DetailCase {
    const char *label;
    // Shell commands run in the unpacked package file's folder ($P) before it is packed again.
    const char *change;
    const char *step;
    const char *command;  // the start of the failed run's command line
    const char *says;     // in the failure's last lines and in "tavopkg log demo-clock"
    const char *message;  // the failure message; empty: the code's own text
    bool installed;       // the state the failure leaves
};

void PrintTo(const DetailCase &c, std::ostream *os) { *os << c.label; }

class FailureDetail : public testing::TestWithParam<DetailCase> {};

// Whether a line of text begins with prefix and holds needle.
bool HasLine(const std::string &text, const std::string &prefix, const std::string &needle) {
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        const std::string line = text.substr(pos, nl - pos);
        if (line.rfind(prefix, 0) == 0 && line.find(needle) != std::string::npos) return true;
        pos = nl + 1;
    }
    return false;
}

// demo-clock as built, changed by c.change, packed again with its checksum mended so that
// only the change is at fault.
std::string ChangedPackage(const DetailCase &c) {
    const std::string built = tooltest::BuildExample("demo-clock");
    const tavotest::RunResult r =
        tavotest::Sh("set -e; P=/tmp/changed; rm -rf $P; mkdir $P; tar -xf " + built +
                     " -C $P; cd $P; " + c.change +
                     "\nsum=$(md5sum package.tgz | cut -d' ' -f1)\n"
                     "sed -i \"s/^checksum=.*/checksum=\\\"$sum\\\"/\" INFO\n"
                     "tar -cf /tmp/changed.tpk *");
    EXPECT_EQ(r.status, 0) << r.out;
    return "/tmp/changed.tpk";
}

TEST_P(FailureDetail, NamesTheRunThatFailedAndWhatItSaid) {
    const DetailCase &c = GetParam();
    const std::string file = ChangedPackage(c);

    const auto human = Tool({"install", file});
    EXPECT_EQ(human.status, 1) << human.out << human.err;
    if (std::string(c.step) == "check" || std::string(c.step) == "payload") {
        // Refused from what the file holds, before anything ran (the payload as it is read, once,
        // for tar): the cause is the message.
        EXPECT_NE(human.err.find(std::string("failed step: ") + c.step), std::string::npos)
            << human.err;
        EXPECT_NE(human.err.find(c.says), std::string::npos) << human.err;
        EXPECT_NE(Tool({"log", "demo-clock"}).out.find(c.says), std::string::npos);
        const Json::Value err = ParseJson(Tool({"install", file, "--json"}))["error"];
        EXPECT_EQ(err["step"].asString(), c.step) << err;
        EXPECT_NE(err["message"].asString().find(c.says), std::string::npos) << err;
        EXPECT_FALSE(err.isMember("script")) << err;
        EXPECT_FALSE(err["state"]["installed"].asBool()) << err;
        return;
    }
    EXPECT_NE(human.err.find(std::string("failed step: ") + c.step), std::string::npos)
        << human.err;
    EXPECT_TRUE(HasLine(human.err, "    | ", c.says)) << human.err;
    if (*c.message) {
        EXPECT_NE(human.err.find(std::string("(263): ") + c.message), std::string::npos)
            << human.err;
    }
    // Under the package's name, without --all: a failed file command is shown.
    const auto log = Tool({"log", "demo-clock"});
    EXPECT_TRUE(HasLine(log.out, " ", c.says)) << log.out << log.err;

    if (c.installed) {
        ASSERT_EQ(Tool({"uninstall", "demo-clock"}).status, 0);
    }
    const Json::Value err = ParseJson(Tool({"install", file, "--json"}))["error"];
    EXPECT_EQ(err["step"].asString(), c.step) << err;
    EXPECT_EQ(err["script"]["command"].asString().rfind(c.command, 0), 0u) << err;
    const Json::Value &lines = err["script"]["last_lines"];
    EXPECT_LE(lines.size(), 5u) << err;
    bool said = false;
    for (const Json::Value &line : lines)
        said = said || line.asString().find(c.says) != std::string::npos;
    EXPECT_TRUE(said) << err;
    if (*c.message) {
        EXPECT_EQ(err["message"].asString().rfind(c.message, 0), 0u) << err;
        EXPECT_EQ(err["script"]["exit_status"].asInt(), -1) << err;
    }
    EXPECT_EQ(err["state"]["installed"].asBool(), c.installed) << err;
    if (c.installed) {
        // The package stays with a true status: installed, stopped, its control script sound.
        EXPECT_EQ(err["state"]["status_text"].asString(), "stopped") << err;
        const Json::Value st = ParseJson(Tool({"status", "demo-clock", "--json"}));
        EXPECT_EQ(st["status_text"].asString(), "stopped") << st;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FailureDetail,
    testing::Values(
        // tar would list the payload but not unpack it (a file x, then x/y), or fail part way
        // (cut short): the payload's reading says so as it hands tar what it accepted.
        DetailCase{"payload_tar_refuses",
                   "mkdir -p s && echo a > s/x && tar -cf p.tar -C s x && rm s/x && "
                   "mkdir s/x && echo b > s/x/y && tar -rf p.tar -C s x/y && "
                   "gzip -c p.tar > package.tgz && rm -rf s p.tar",
                   "payload", "", "package.tgz member x/y lies below the file x", "", false},
        DetailCase{"payload_cut_short", "head -c 300 package.tgz > p && mv p package.tgz",
                   "payload", "", "the gzip data is cut short", "", false},
        // A postinst that cannot run as the file holds it is refused before anything changes.
        DetailCase{"postinst_crlf",
                   "printf '#!/bin/sh\\r\\necho set up\\r\\nexit 0\\r\\n' > scripts/postinst && "
                   "chmod 755 scripts/postinst",
                   "check", "", "scripts/postinst has CR (DOS) line ends", "", false},
        // Its interpreter is there when the file is judged and gone (preinst takes it away) when
        // its turn comes; the uninstall between the two tries puts it back.
        DetailCase{"postinst_interpreter_missing",
                   "printf '#!/tmp/gone-sh\\nexit 0\\n' > scripts/postinst && "
                   "printf '#!/bin/sh\\nrm -f /tmp/gone-sh\\n' > scripts/preinst && "
                   "printf '#!/bin/sh\\ncp /bin/sh /tmp/gone-sh\\n' > scripts/postuninst && "
                   "chmod 755 scripts/* && cp /bin/sh /tmp/gone-sh",
                   "postinst", "/var/packages/demo-clock/scripts/postinst",
                   "its interpreter \"/tmp/gone-sh\" is missing",
                   "postinst cannot be run: its interpreter \"/tmp/gone-sh\" is missing", true}),
    [](const testing::TestParamInfo<DetailCase> &i) { return std::string(i.param.label); });

}  // namespace
