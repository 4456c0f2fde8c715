// tavopkg keys, build --sign and verify: the signing story as a package author and an
// administrator meet it.

#include <stdlib.h>

#include "support/codesign_fixtures.h"
#include "tools/tools_fixtures.h"

namespace {

using tooltest::Tool;

// Sets the trust level that the verify and install calls after it are judged by. A test may call
// it again partway through, so that one unchanged package file is judged under two levels.
void trustLevel(const char *level) {
    tavotest::WriteKeyValueFile(
        "/etc/tavoinfo.conf",
        tavotest::KeyValues{{"language", "enu"}, {"pkg_source_trust_level", level}});
}

}  // namespace

// Three packages differ only in who signed them: the system key, an ordinary key, or nobody. At
// level 0 just the first is accepted; the second gives 288 and the third 290. At level 1 the
// second passes as well.
TEST(ToolKeys, SignedBuildIsVerifiedAndInstalledAtTheStrictestLevel) {
    auto made = Tool({"keys", "new", "lmx", "--system", "--json"});
    ASSERT_EQ(0, made.status) << made.err;
    EXPECT_EQ("system", tooltest::ParseJson(made)["kind"].asString());
    // Made without --system, so acme is an ordinary key. That one difference from lmx is why level
    // 0 refuses what it signs.
    ASSERT_EQ(0, Tool({"keys", "new", "acme"}).status);

    auto built = Tool({"build", tooltest::ExamplesDir() + "/demo-clock", "-o", "/tmp/clock.tpk",
                       "--sign", "lmx", "--json"});
    ASSERT_EQ(0, built.status) << built.err;
    EXPECT_EQ("lmx", tooltest::ParseJson(built)["signed_by"].asString());
    ASSERT_EQ(0, Tool({"build", tooltest::ExamplesDir() + "/demo-hello", "-o", "/tmp/hello.tpk",
                       "--sign", "acme"})
                     .status);
    // Built without --sign on purpose: this is the unsigned case for the checks below.
    ASSERT_EQ(0,
              Tool({"build", tooltest::ExamplesDir() + "/demo-web", "-o", "/tmp/web.tpk"}).status);
    // A signed build is as reproducible as an unsigned one: the signature carries the build's
    // time stamp.
    setenv("SOURCE_DATE_EPOCH", "1000000000", 1);
    // Same source, key and time, but two output names, so a match also shows that the output path
    // does not leak into the file.
    for (const char *out : {"/tmp/again1.tpk", "/tmp/again2.tpk"})
        ASSERT_EQ(
            0, Tool({"build", tooltest::ExamplesDir() + "/demo-clock", "-o", out, "--sign", "lmx"})
                   .status);
    // Cleared here so that the fixed time applies to the two builds in the loop and to no later
    // command.
    unsetenv("SOURCE_DATE_EPOCH");
    const std::string again = tavotest::ReadFile("/tmp/again1.tpk");
    // The search runs over the raw bytes of the package, so it also relies on the signature's text
    // being stored uncompressed.
    EXPECT_NE(std::string::npos, again.find("\"signed\":1000000000"));
    // Compared inside EXPECT_TRUE rather than with EXPECT_EQ, which would print both binary files
    // on a mismatch.
    EXPECT_TRUE(again == tavotest::ReadFile("/tmp/again2.tpk"));

    trustLevel("0");
    auto v = Tool({"verify", "/tmp/clock.tpk"});
    EXPECT_EQ(0, v.status) << v.out << v.err;
    EXPECT_NE(std::string::npos, v.out.find("signed by lmx, the system's own publisher")) << v.out;
    EXPECT_NE(std::string::npos, v.out.find("install:      accepted")) << v.out;

    // The refusal still names the publisher: the signature was read and matched to acme, and it is
    // the level that turns it down. That keeps 288 apart from the 290 of a file with no signature.
    auto other = Tool({"verify", "/tmp/hello.tpk", "--json"});
    EXPECT_EQ(1, other.status);
    Json::Value o = tooltest::ParseJson(other);
    EXPECT_FALSE(o["accepted"].asBool());
    EXPECT_EQ(288, o["result"].asInt());
    EXPECT_EQ("acme", o["signature"]["publisher"]["name"].asString());
    EXPECT_EQ(0, o["trust_level"].asInt());

    auto unsignedFile = Tool({"verify", "/tmp/web.tpk"});
    EXPECT_EQ(1, unsignedFile.status);
    EXPECT_NE(std::string::npos, unsignedFile.out.find("not signed")) << unsignedFile.out;
    EXPECT_NE(std::string::npos, unsignedFile.out.find("PKG_ERR_CODESIGN_3 (290)"))
        << unsignedFile.out;

    // What verify said is what install does.
    EXPECT_EQ(1, Tool({"install", "/tmp/web.tpk"}).status);
    EXPECT_EQ(1, Tool({"install", "/tmp/hello.tpk"}).status);
    auto in = Tool({"install", "/tmp/clock.tpk"});
    EXPECT_EQ(0, in.status) << in.err;
    // The file is untouched; going from level 0 to 1 alone turns hello.tpk from refused to
    // accepted.
    trustLevel("1");
    EXPECT_EQ(0, Tool({"verify", "/tmp/hello.tpk"}).status);
}

// One machine plays both systems in turn. Deleting the key store marks the change, and only the
// package and the exported key in /tmp cross over.
TEST(ToolKeys, TrustRevokeAndListAcrossTwoSystems) {
    // The publisher's system: a key and a signed package; then it is gone.
    ASSERT_EQ(0, Tool({"keys", "new", "vendor"}).status);
    ASSERT_EQ(0, Tool({"build", tooltest::ExamplesDir() + "/demo-clock", "-o", "/tmp/clock.tpk",
                       "--sign", "vendor"})
                     .status);
    auto exported = Tool({"keys", "export", "vendor", "-o", "/tmp/vendor.pem"});
    ASSERT_EQ(0, exported.status) << exported.err;
    EXPECT_NE(0, Tool({"keys", "export", "vendor", "-o", "/tmp/vendor.pem"}).status)
        << "an existing file is not overwritten";
    // Has to follow the build and the export, since both need vendor's key from this store.
    tavotest::RemoveAll(tavotest::kKeyStore);

    // This system.
    auto empty = Tool({"keys", "list"});
    // For keys list a missing store is a normal state with exit 0, while signing without one
    // fails, as the last test shows.
    EXPECT_EQ(0, empty.status);
    EXPECT_NE(std::string::npos, empty.out.find("no key store yet")) << empty.out;
    // Creates the store again without vendor in it, so the next verify meets a store that lacks
    // the key rather than no store.
    ASSERT_EQ(0, Tool({"keys", "new", "lmx", "--system"}).status);
    trustLevel("1");
    auto unknown = Tool({"verify", "/tmp/clock.tpk"});
    EXPECT_EQ(1, unknown.status);
    EXPECT_NE(std::string::npos, unknown.out.find("signed with an unknown key")) << unknown.out;
    // The name comes from the package itself, so it is reported as the signer's own claim and not
    // as a known publisher.
    EXPECT_NE(std::string::npos, unknown.out.find("it names itself vendor")) << unknown.out;

    auto trusted = Tool({"keys", "trust", "/tmp/vendor.pem"});
    ASSERT_EQ(0, trusted.status) << trusted.err;
    EXPECT_NE(std::string::npos, trusted.out.find("Trusted the key vendor")) << trusted.out;
    EXPECT_EQ(0, Tool({"verify", "/tmp/clock.tpk"}).status);

    auto revoked = Tool({"keys", "revoke", "vendor"});
    ASSERT_EQ(0, revoked.status) << revoked.err;
    // A revoked key is not the same as a forgotten one: the result is 291, and the key stays in
    // the list below.
    auto after = Tool({"verify", "/tmp/clock.tpk", "--json"});
    EXPECT_EQ(1, after.status);
    EXPECT_EQ(291, tooltest::ParseJson(after)["result"].asInt());

    auto list = Tool({"keys", "list", "--json"});
    ASSERT_EQ(0, list.status);
    const Json::Value keys = tooltest::ParseJson(list)["keys"];
    ASSERT_EQ(2u, keys.size());
    EXPECT_EQ("lmx", keys[0]["name"].asString());
    EXPECT_EQ("vendor", keys[1]["name"].asString());
    EXPECT_TRUE(keys[1]["revoked"].asBool());
    // Only the exported file was trusted here, so this system holds no private half for vendor.
    EXPECT_FALSE(keys[1]["private"].asBool());
    auto table = Tool({"keys", "list"});
    EXPECT_NE(std::string::npos, table.out.find("revoked")) << table.out;
}

TEST(ToolKeys, FailuresSayWhatFailedAndLeaveNoFile) {
    auto noStore = Tool(
        {"build", tooltest::ExamplesDir() + "/demo-clock", "-o", "/tmp/c.tpk", "--sign", "lmx"});
    EXPECT_EQ(1, noStore.status);
    EXPECT_NE(std::string::npos, noStore.err.find("cannot sign /tmp/c.tpk with lmx"))
        << noStore.err;
    EXPECT_NE(std::string::npos, noStore.err.find("no key store")) << noStore.err;
    // Both the final name and the .partial name are checked, so a failure at the signing step may
    // leave neither behind.
    EXPECT_FALSE(tavotest::Exists("/tmp/c.tpk"));
    EXPECT_FALSE(tavotest::Exists("/tmp/c.tpk.partial"));

    ASSERT_EQ(0, Tool({"keys", "new", "lmx", "--system"}).status);
    // Asked for without --system, yet still a duplicate: system and ordinary keys share one set of
    // names.
    auto dup = Tool({"keys", "new", "lmx"});
    EXPECT_EQ(1, dup.status);
    EXPECT_NE(std::string::npos, dup.err.find("keys new failed: there is a key named lmx already"))
        << dup.err;
    auto bad = Tool({"keys", "new", "a/b"});
    EXPECT_EQ(1, bad.status);
    EXPECT_NE(std::string::npos, bad.err.find("a key name is")) << bad.err;
    EXPECT_EQ(1, Tool({"keys", "revoke", "nobody"}).status);
    EXPECT_EQ(1, Tool({"verify", "/tmp/none.tpk"}).status);
    // An unknown subcommand is a usage error with exit status 2; the failures above it are
    // commands that ran and failed, with 1.
    EXPECT_EQ(2, Tool({"keys", "nothing"}).status);
}
