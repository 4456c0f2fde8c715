// tavopkg list: damaged registry entries are named, and its JSON is what strict parsers take.

#include <unistd.h>

#include <string>

#include "support/support.h"
#include "tools_fixtures.h"

using tooltest::ParseJson;
using tooltest::Tool;

namespace {

// The three fixed INFO keys come first and extra is appended after them. A test can add a key such
// as displayname this way, but repeating a fixed key puts it in the list twice instead of
// replacing it.
tavotest::PackageDir Package(const std::string &name, tavotest::KeyValues extra = {}) {
    tavotest::PackageDir p;
    p.name = name;
    p.info = {{"maintainer", "m"}, {"description", "d"}, {"arch", "noarch"}};
    for (auto &kv : extra) p.info.push_back(kv);
    return p;
}

// Whether text is well-formed UTF-8.
bool ValidUtf8(const std::string &text) {
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // The top bits of the first byte give the length: 0xC3 >> 5 is 6, so two bytes; 0xE9 >> 4
        // is 14, so three. A continuation byte such as 0xA9 matches no case and gives 0, which is
        // refused below.
        const size_t len = c < 0x80         ? 1
                           : (c >> 5) == 6  ? 2
                           : (c >> 4) == 14 ? 3
                           : (c >> 3) == 30 ? 4
                                            : 0;
        // The bound is tested before the continuation bytes are read, so a sequence cut off by the
        // end of the text fails here. 0xC0 and 0xC1 could only spell ASCII in two bytes, hence the
        // 0xC2 floor.
        if (!len || i + len > text.size() || (len == 2 && c < 0xC2)) return false;
        for (size_t k = 1; k < len; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
        i += len;
    }
    return true;
}

}  // namespace

TEST(ToolList, DamagedEntriesAreListedBrokenOnceUnderTheirOwnName) {
    // 0xE9 announces three bytes but a blank follows, so it is a stray byte, as is 0xFF; 0xC3 0xA9
    // between them is complete.
    tavotest::MakePackageDir(Package("good", {{"displayname", "caf\xe9 \xc3\xa9 \xff"}}));
    tavotest::MakePackageDir(Package("dangling"));
    ASSERT_EQ(0, unlink("/var/packages/dangling/INFO"));
    // The old INFO has to go first, because symlink fails when the path exists.
    ASSERT_EQ(0, symlink("/nonexistent/INFO", "/var/packages/dangling/INFO"));
    tavotest::MakePackageDir(Package("alias"));
    tavotest::WriteFile("/var/packages/alias/INFO",
                        "package=\"good\"\nversion=\"9.0\"\nmaintainer=\"m\"\ndescription=\"d\"\n");
    tavotest::MakePackageDir(Package("nulname"));
    // The explicit length of 33 carries the NUL into the string; without it the literal would end
    // after "nul".
    tavotest::WriteFile("/var/packages/nulname/INFO",
                        std::string("package=\"nul\0name\"\nversion=\"1.0\"\n", 33) +
                            "maintainer=\"m\"\ndescription=\"d\"\n");
    for (int pass = 0; pass < 2; ++pass) {  // the first writes the listing index
        SCOPED_TRACE(pass);
        const auto r = Tool({"list", "--json"});
        ASSERT_EQ(0, r.status) << r.err;
        EXPECT_TRUE(ValidUtf8(r.out)) << r.out;
        const Json::Value v = ParseJson(r);
        // Counting, not just collecting, exposes alias being listed under the "good" its INFO
        // claims.
        std::map<std::string, int> seen;
        std::map<std::string, bool> brokenOnes;
        for (const Json::Value &p : v["packages"]) {
            seen[p["name"].asString()]++;
            brokenOnes[p["name"].asString()] = p["broken"].asBool();
        }
        EXPECT_EQ((std::map<std::string, int>{
                      {"alias", 1}, {"dangling", 1}, {"good", 1}, {"nulname", 1}}),
                  seen);
        EXPECT_EQ((std::map<std::string, bool>{
                      {"alias", true}, {"dangling", true}, {"good", false}, {"nulname", true}}),
                  brokenOnes);
        for (const Json::Value &p : v["packages"])
            if (p["name"] == "good") {
                // Each stray byte as the Latin-1 letter of its value; valid UTF-8 as it was.
                EXPECT_EQ("caf\xc3\xa9 \xc3\xa9 \xc3\xbf", p["displayname"].asString());
            }
        const auto text = Tool({"list"});
        for (const char *name : {"alias", "dangling", "nulname"})
            EXPECT_NE(std::string::npos, text.out.find(name)) << text.out;
    }
}
