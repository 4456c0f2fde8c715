// A package whose postinst prints megabytes grows the package log by one entry's worth, and
// tavopkg log reads the log and its rotated old logs back whole, in order.

#include <sys/stat.h>

#include "tools/tools_fixtures.h"

namespace {

using tooltest::ParseJson;
using tooltest::Tool;

const char kLog[] = "/var/log/tavopkg.log";

uint64_t SizeOf(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

TEST(ToolLogBounds, ALoudPostinstCostsTheLogOneEntryAndTheLogReadsAcrossRotations) {
    const std::string src = tooltest::CopyExample("demo-clock");
    tavotest::WriteFile(src + "/scripts/postinst",
                        "#!/bin/sh\necho POSTINST BEGINS\n"
                        "head -c 20000000 /dev/zero | tr '\\0' 'p' | fold -w 100\n"
                        "echo POSTINST ENDS\nexit 0\n",
                        0755);
    ASSERT_EQ(Tool({"build", src, "-o", "/tmp/loud.tpk"}).status, 0);
    const uint64_t before = SizeOf(kLog);
    const auto inst = Tool({"install", "/tmp/loud.tpk"});
    ASSERT_EQ(inst.status, 0) << inst.err;
    // The default bound of an entry is 256 KiB: 20 MB printed, a little over that kept.
    EXPECT_LT(SizeOf(kLog) - before, 300000u);

    const auto log = Tool({"log", "demo-clock", "--json"});
    ASSERT_EQ(log.status, 0) << log.err;
    bool sawPostinst = false;
    const Json::Value answer = ParseJson(log);
    for (const Json::Value &e : answer["entries"]) {
        const std::string out = e["output"].asString();
        if (e["command"].asString().find("postinst") == std::string::npos) continue;
        sawPostinst = true;
        EXPECT_EQ(out.find("POSTINST BEGINS"), 0u);
        EXPECT_NE(out.find(" bytes left out ...]"), std::string::npos);
        EXPECT_EQ(out.substr(out.size() - 13), "POSTINST ENDS") << out.substr(out.size() - 200);
    }
    EXPECT_TRUE(sawPostinst) << log.out.substr(0, 2000);

    // A small log: the starts and stops rotate it, and log still shows them all, oldest first,
    // and list still knows the last one.
    tavotest::WriteFile("/usr/tavo/etc/packages/<log_limits>",
                        "log_max_size=\"2000\"\nlog_rotations=\"20\"\n");
    for (int i = 0; i < 6; ++i) {
        ASSERT_EQ(Tool({"start", "demo-clock"}).status, 0);
        ASSERT_EQ(Tool({"stop", "demo-clock"}).status, 0);
    }
    EXPECT_TRUE(tavotest::Exists(std::string(kLog) + ".2"));
    const auto text = Tool({"log", "demo-clock"});
    ASSERT_EQ(text.status, 0);
    size_t starts = 0;
    for (size_t at = text.out.find("start version"); at != std::string::npos;
         at = text.out.find("start version", at + 1))
        ++starts;
    EXPECT_GE(starts, 6u) << text.out;
    EXPECT_LT(text.out.find("POSTINST BEGINS"), text.out.rfind("stop version"))
        << "the install, in an old log, comes first";
    const auto list = Tool({"list", "--json"});
    const Json::Value pkgs = ParseJson(list)["packages"];
    ASSERT_EQ(pkgs.size(), 1u);
    EXPECT_EQ(pkgs[0]["last"]["action"].asString(), "stop") << list.out;
}

}  // namespace
