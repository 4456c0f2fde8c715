// Typed reads of outside JSON: every value of another type or range is refused (and leaves
// the field alone), none throws, and what is in range reads exactly.

#include <gtest/gtest.h>
#include <json/json.h>

#include <cstdint>
#include <string>

#include "tavopkg/json_util.h"

using namespace TAVOPackageTool;

namespace {

// Parses small JSON texts and hands them to the typed readers, checking both what a reader answers
// and what it writes. One test runs a table of values through five readers; the other looks
// members up by key, in an object and in values that are no object. Parse reports a text that
// fromString refuses but does not stop the test, so the checks after it still run.
Json::Value Parse(const std::string &text) {
    Json::Value v;
    EXPECT_TRUE(fromString(v, text)) << text;
    return v;
}

TEST(JsonRead, EachReaderTakesItsTypeAndRangeOnly) {
    // A value, and what each reader makes of it ("-" refused).
    const struct {
        const char *json;
        // An empty text is a valid read, so "" here differs from the "-" of a refusal; a text
        // holding a NUL character is refused.
        const char *text;
        const char *flag;
        const char *uint;     // jsonUInt64
        // Takes a number or a text of digits: "123" reads as 123, while " 1", "-1" and
        // 18446744073709551616, one above the largest uint64_t, are refused.
        const char *decimal;  // jsonDecimal
        // 11 and -11 lie just outside the range; 2.0 reads as 2 because it is whole, and 1.5 is
        // refused.
        const char *int64;    // jsonInt64 in [-10, 10]
    } cases[] = {
        {R"("abc")", "abc", "-", "-", "-", "-"},
        {R"("")", "", "-", "-", "-", "-"},
        {R"("a\u0000b")", "-", "-", "-", "-", "-"},
        {R"("123")", "123", "-", "-", "123", "-"},
        {R"("18446744073709551615")", "18446744073709551615", "-", "-", "18446744073709551615",
         "-"},
        {R"("18446744073709551616")", "18446744073709551616", "-", "-", "-", "-"},
        {R"("-1")", "-1", "-", "-", "-", "-"},
        {R"(" 1")", " 1", "-", "-", "-", "-"},
        {"true", "-", "true", "-", "-", "-"},
        {"false", "-", "false", "-", "-", "-"},
        {"0", "-", "-", "0", "0", "0"},
        {"7", "-", "-", "7", "7", "7"},
        {"-1", "-", "-", "-", "-", "-1"},
        {"-11", "-", "-", "-", "-", "-"},
        {"11", "-", "-", "11", "11", "-"},
        {"1.5", "-", "-", "-", "-", "-"},
        {"2.0", "-", "-", "2", "2", "2"},
        {"1e30", "-", "-", "-", "-", "-"},
        {"-0.5", "-", "-", "-", "-", "-"},
        {"18446744073709551615", "-", "-", "18446744073709551615", "18446744073709551615", "-"},
        {"9223372036854775808", "-", "-", "9223372036854775808", "9223372036854775808", "-"},
        {"null", "-", "-", "-", "-", "-"},
        {"[]", "-", "-", "-", "-", "-"},
        {"[1]", "-", "-", "-", "-", "-"},
        {"{}", "-", "-", "-", "-", "-"},
        {R"({"a":1})", "-", "-", "-", "-", "-"},
    };
    for (const auto &c : cases) {
        const Json::Value v = Parse(c.json);
        // No row expects "before" or 99, so a reader that answers true without writing fails the
        // comparison; flag starts as true, so the false row shows the write.
        std::string text = "before";
        bool flag = true;
        uint64_t uint = 99, decimal = 99;
        int64_t int64 = 99;
        // Starting as false, an entry whose reader throws counts as a refusal, and the remaining
        // checks still run.
        bool ok[5] = {false, false, false, false, false};
        EXPECT_NO_THROW(ok[0] = jsonText(v, text)) << c.json;
        EXPECT_NO_THROW(ok[1] = jsonBool(v, flag)) << c.json;
        EXPECT_NO_THROW(ok[2] = jsonUInt64(v, uint)) << c.json;
        EXPECT_NO_THROW(ok[3] = jsonDecimal(v, decimal)) << c.json;
        EXPECT_NO_THROW(ok[4] = jsonInt64(v, -10, 10, int64)) << c.json;
        EXPECT_EQ(ok[0] ? text : "-", c.text) << c.json;
        // Both arms of the choice are char pointers; without the std::string, EXPECT_EQ would
        // compare addresses instead of characters.
        EXPECT_EQ(ok[1] ? (flag ? "true" : "false") : "-", std::string(c.flag)) << c.json;
        EXPECT_EQ(ok[2] ? std::to_string(uint) : "-", c.uint) << c.json;
        EXPECT_EQ(ok[3] ? std::to_string(decimal) : "-", c.decimal) << c.json;
        EXPECT_EQ(ok[4] ? std::to_string(int64) : "-", c.int64) << c.json;
        // A refusal leaves the field as it was.
        if (!ok[0]) {
            EXPECT_EQ(text, "before") << c.json;
        }
        if (!ok[2]) {
            EXPECT_EQ(uint, 99u) << c.json;
        }
        if (!ok[4]) {
            EXPECT_EQ(int64, 99) << c.json;
        }
    }
}

TEST(JsonRead, MembersOfObjectsOnly) {
    const Json::Value obj = Parse(R"({"name":"a","on":true,"size":5,"list":[1],"nul":null})");
    std::string text;
    bool flag = false;
    uint64_t n = 0;
    EXPECT_TRUE(jsonText(obj, "name", text));
    EXPECT_EQ(text, "a");
    // flag started as false, so this also proves that the value was written.
    EXPECT_TRUE(jsonBool(obj, "on", flag) && flag);
    EXPECT_TRUE(jsonUInt64(obj, "size", n));
    EXPECT_EQ(n, 5u);
    EXPECT_FALSE(jsonText(obj, "size", text));
    EXPECT_FALSE(jsonText(obj, "missing", text));
    // A member that is there but null is refused like a missing one.
    EXPECT_FALSE(jsonText(obj, "nul", text));
    EXPECT_EQ(jsonMember(obj, "missing"), nullptr);
    EXPECT_EQ(jsonMember(obj, nullptr), nullptr);
    // ASSERT ends the test here on a null pointer, which the next line would dereference.
    ASSERT_NE(jsonMember(obj, "list"), nullptr);
    EXPECT_TRUE(jsonMember(obj, "list")->isArray());
    EXPECT_EQ(jsonTextOf(obj, "name"), "a");
    // A member of another type gives the empty text, the same answer as for a missing one.
    EXPECT_EQ(jsonTextOf(obj, "on"), "");
    EXPECT_TRUE(jsonFlagOf(obj, "on"));
    EXPECT_FALSE(jsonFlagOf(obj, "name"));
    // What is no object has no members, and asking is no error.
    for (const char *json : {"[1]", "5", "\"name\"", "null", "[[]]"}) {
        const Json::Value v = Parse(json);
        EXPECT_EQ(jsonMember(v, "name"), nullptr) << json;
        EXPECT_NO_THROW(EXPECT_EQ(jsonTextOf(v, "name"), "")) << json;
        EXPECT_NO_THROW(EXPECT_FALSE(jsonFlagOf(v, "name"))) << json;
        EXPECT_NO_THROW(EXPECT_FALSE(jsonUInt64(v, "name", n))) << json;
    }
}

}  // namespace
