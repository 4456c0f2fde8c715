// The tool's JSON text: jsoncpp's styled layout for every value, and every byte that is not
// valid UTF-8 escaped so that a strict parser accepts the answer.

#include <json/json.h>

#include <string>

#include "tools/tavopkg/json_text.h"

namespace {

// The writer works on text by reference and is a temporary, gone at the end of its statement, so
// text is complete before it is returned.
std::string Ours(const Json::Value &v) {
    std::string text;
    tavocli::JsonText(text).value(v);
    return text;
}

std::string Jsoncpp(const Json::Value &v) {
    Json::StreamWriterBuilder b;
    b["indentation"] = "  ";
    b["emitUTF8"] = true;
    return Json::writeString(b, v);
}

Json::Value Parse(const std::string &text) {
    Json::CharReaderBuilder b;
    // strictRoot accepts only an object or an array at the top, so callers have to wrap a lone
    // string in one of them.
    b["strictRoot"] = true;
    // newCharReader() hands ownership to the caller, hence the unique_ptr.
    std::unique_ptr<Json::CharReader> reader(b.newCharReader());
    Json::Value v;
    std::string error;
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &v, &error)) << error;
    return v;
}

// Whether text is well-formed UTF-8 (no overlong form, surrogate or code point past U+10FFFF).
bool ValidUtf8(const std::string &text) {
    // The loop has no step of its own: i moves by the length of the sequence just checked, so it
    // always stands on a lead byte.
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // Length by lead byte, 0 for a byte that cannot lead. 0x80 to 0xBF are continuation bytes,
        // 0xC0 and 0xC1 could only begin overlong forms, and 0xF5 and above lie past U+10FFFF.
        size_t len = c < 0x80                 ? 1
                     : c >= 0xC2 && c <= 0xDF ? 2
                     : c >= 0xE0 && c <= 0xEF ? 3
                     : c >= 0xF0 && c <= 0xF4 ? 4
                                              : 0;
        // The second half catches a sequence cut off by the end of the text, before the loop below
        // would read past it.
        if (!len || i + len > text.size()) return false;
        // The mask drops the length bits of the lead byte: 0x1F for two bytes, 0x0F for three,
        // 0x07 for four. For E2 82 AC that leaves 2, then 0x82, then 0x20AC, the euro sign.
        uint32_t cp = len == 1 ? c : c & (0x7F >> len);
        for (size_t k = 1; k < len; ++k) {
            const unsigned char d = static_cast<unsigned char>(text[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        // Smallest code point that needs each length, indexed by len. E0 80 80 decodes to 0, below
        // 0x800, and is refused as overlong.
        const uint32_t min[] = {0, 0, 0x80, 0x800, 0x10000};
        // ED A0 80 decodes to 0xD800 and falls in the surrogate range; F4 90 80 80 decodes to
        // 0x110000 and is past the end.
        if (cp < min[len] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return false;
        i += len;
    }
    return true;
}

}  // namespace

TEST(JsonText, HasTheLayoutOfJsoncppsStyledWriter) {
    Json::Value nested;
    nested["packages"] = Json::Value(Json::arrayValue);
    // The three packages differ on purpose: "last" is an empty object in the first and null in the
    // others, and only the third has anything in "list", a mix of scalars, empty containers and
    // null.
    for (int i = 0; i < 3; ++i) {
        Json::Value one;
        one["name"] = "pkg" + std::to_string(i);
        one["enabled"] = i % 2 == 0;
        one["last"] = i ? Json::Value() : Json::Value(Json::objectValue);
        one["list"] = Json::Value(Json::arrayValue);
        if (i == 2) {
            one["list"].append(1);
            one["list"].append("two");
            one["list"].append(Json::Value(Json::arrayValue));
            one["list"].append(Json::Value(Json::objectValue));
            one["list"].append(Json::Value());
        }
        nested["packages"].append(one);
    }
    // Covers the short escapes, a slash, a control character without a short form, and DEL. The
    // space after \x07 also ends the hex escape in the C++ literal.
    nested["text"] = "quote \" backslash \\ slash / tab \t newline \n cr \r bell \x07 del \x7f";
    nested["utf8"] = "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xa6";
    // Numbers at the edges of the types: one too large for 32 bits, one that fits only an unsigned
    // 64-bit integer, a fraction, and a negative zero whose sign must survive.
    nested["numbers"].append(Json::Int64(-5000000000));
    nested["numbers"].append(Json::UInt64(18000000000000000000ull));
    nested["numbers"].append(0.5);
    nested["numbers"].append(-0.0);
    nested["empty object"] = Json::Value(Json::objectValue);
    nested["empty array"] = Json::Value(Json::arrayValue);
    // Object in object in array in object, so the indentation is compared several levels deep. The
    // array element is appended empty and filled in afterwards.
    nested["a"]["b"]["c"] = Json::Value(Json::arrayValue);
    nested["a"]["b"]["c"].append(Json::Value(Json::objectValue));
    nested["a"]["b"]["c"][0]["d"] = true;
    // Scalars and empty containers are also tried as the root, where no surrounding object sets
    // the layout. Nothing is parsed here, so a scalar root is no problem.
    const Json::Value cases[] = {nested,
                                 Json::Value(),
                                 Json::Value(7),
                                 Json::Value("alone"),
                                 Json::Value(Json::objectValue),
                                 Json::Value(Json::arrayValue),
                                 nested["packages"],
                                 nested["numbers"]};
    for (const Json::Value &v : cases) {
        SCOPED_TRACE(Jsoncpp(v));
        // The texts must be equal byte for byte, line breaks and spaces included.
        EXPECT_EQ(Jsoncpp(v), Ours(v));
    }
}

TEST(JsonText, BytesThatAreNotUtf8AreEscapedAndParse) {
    const struct Case {
        const char *what;
        // A std::string and not a char pointer, so that the NUL case can give its length, 8, and
        // keep what follows the zero byte.
        std::string bytes;
        std::string escaped;  // as it stands in the text, without the quotes
    } cases[] = {
        {"a Latin-1 letter", "caf\xe9", "caf\\u00e9"},
        {"a lone continuation byte", "a\x80z", "a\\u0080z"},
        {"a cut sequence at the end", "euro \xe2\x82", "euro \\u00e2\\u0082"},
        {"a cut sequence before a letter", "\xe2\x82x", "\\u00e2\\u0082x"},
        {"an overlong slash", "\xc0\xaf", "\\u00c0\\u00af"},
        {"an overlong NUL", "\xe0\x80\x80", "\\u00e0\\u0080\\u0080"},
        {"a UTF-16 surrogate", "\xed\xa0\x80", "\\u00ed\\u00a0\\u0080"},
        {"past U+10FFFF", "\xf4\x90\x80\x80", "\\u00f4\\u0090\\u0080\\u0080"},
        {"a byte never in UTF-8", "\xff\xfe", "\\u00ff\\u00fe"},
        {"a NUL", std::string("nul\0name", 8), "nul\\u0000name"},
        {"valid beside invalid", "\xc3\xa9\xe9", "\xc3\xa9\\u00e9"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Json::Value v;
        // The bytes go in as a member because Parse refuses a root that is a bare string.
        v["name"] = c.bytes;
        const std::string text = Ours(v);
        EXPECT_TRUE(ValidUtf8(text)) << text;
        // With the quotes around it the match must cover the whole value, so a stray byte left
        // before or after the escapes fails.
        EXPECT_NE(std::string::npos, text.find("\"" + c.escaped + "\"")) << text;
        // Each stray byte reads back as the Latin-1 letter of its value.
        std::string latin1;
        for (size_t i = 0; i < c.escaped.size(); ++i) {
            if (c.escaped.compare(i, 4, "\\u00") == 0) {
                const unsigned byte = std::stoul(c.escaped.substr(i + 4, 2), nullptr, 16);
                if (byte < 0x80) {
                    latin1 += static_cast<char>(byte);
                } else {
                    latin1 += static_cast<char>(0xC0 | (byte >> 6));
                    latin1 += static_cast<char>(0x80 | (byte & 0x3F));
                }
                // An escape is six characters long; the loop's own step adds the sixth.
                i += 5;
            } else {
                latin1 += c.escaped[i];
            }
        }
        // The original bytes do not come back: "caf" with a lone E9 goes in, and "caf" with C3 A9
        // is read. Only bytes that were valid UTF-8 return unchanged.
        EXPECT_EQ(latin1, Parse(text)["name"].asString());
    }
}
