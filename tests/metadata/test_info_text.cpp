// The text rules of INFO as authors write it: each fault the system's reader would take
// otherwise than meant, on its line, and the key lines as the author meant them.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tavopkg/info_text.h"

using namespace TAVOPackageTool;

namespace {

// The switch has no default label, so a compiler that warns about unhandled enumerators points
// here when a fault is added to KeyTextFault.
const char *FaultName(KeyTextFault f) {
    switch (f) {
        case KeyTextFault::ByteOrderMark:
            return "bom";
        case KeyTextFault::CarriageReturn:
            return "cr";
        case KeyTextFault::ControlCharacter:
            return "control";
        case KeyTextFault::BlankLine:
            return "blank-line";
        case KeyTextFault::NotKeyLine:
            return "not-key-line";
        case KeyTextFault::NoKey:
            return "no-key";
        case KeyTextFault::BlanksAroundEquals:
            return "blanks";
        case KeyTextFault::SingleQuotes:
            return "single-quotes";
        case KeyTextFault::OpenQuote:
            return "open-quote";
        case KeyTextFault::MissingKey:
            return "missing";
        case KeyTextFault::EmptyKey:
            return "empty";
        case KeyTextFault::IllegalName:
            return "illegal-name";
        case KeyTextFault::QuoteThenBlanks:
            return "quote-then-blanks";
        case KeyTextFault::ValueOverLines:
            return "over-lines";
        case KeyTextFault::NulByte:
            return "nul";
        case KeyTextFault::Utf16:
            return "utf16";
    }
    // Reached only for a value without a case above; the "?" then shows up in the compared text
    // and fails the test.
    return "?";
}

// "fault@line key [text]" for each finding, in order.
std::vector<std::string> Shown(const InfoTextCheck &c) {
    std::vector<std::string> out;
    for (const KeyTextFinding &f : c.findings) {
        std::string s = std::string(FaultName(f.fault)) + "@" + std::to_string(f.line);
        // Key and text are left out when empty, so a finding about the file as a whole reads just
        // "bom@1".
        if (!f.key.empty()) s += " " + f.key;
        if (!f.text.empty()) s += " [" + f.text + "]";
        out.push_back(s);
    }
    return out;
}

const std::string kGood = "package=\"app\"\nversion=\"1.0\"\ndescription=\"d\"\nmaintainer=\"m\"\n";

// The label becomes part of the test name, so it must be unique and hold only letters, digits and
// underscores. The text is a std::string because some cases contain NUL bytes.
struct TextCase {
    const char *label;
    std::string text;
    std::vector<std::string> findings;
};

// Makes GoogleTest show a case by its label and not by the raw bytes of its text.
void PrintTo(const TextCase &c, std::ostream *os) { *os << c.label; }

class InfoText : public testing::TestWithParam<TextCase> {};

TEST_P(InfoText, FindsEachFaultOnItsLine) {
    // Whole lists are compared, so a finding too many or in another order fails just as a lost one
    // does.
    EXPECT_EQ(Shown(PMSCheckInfoText(GetParam().text)), GetParam().findings);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InfoText,
    testing::Values(
        TextCase{"clean", kGood + "# a comment\n\narch=\"noarch\"\n", {}},
        TextCase{"byte_order_mark", "\xef\xbb\xbf" + kGood, {"bom@1"}},
        TextCase{"crlf",
                 "package=\"app\"\r\nversion=\"1.0\"\r\ndescription=\"d\"\nmaintainer=\"m\"\n",
                 {"cr@1", "cr@2"}},
        TextCase{"cr_inside_a_line", kGood + "helpurl=\"a\rb\"\n", {"control@5 [\r]"}},
        TextCase{"tab_in_a_value", kGood + "displayname=\"a\tb\"\n", {"control@5 [\t]"}},
        // The system reads the key "version ": for it there is no version.
        TextCase{"blanks_around_equals",
                 "package=\"app\"\nversion = \"1.0\"\ndescription= \"d\"\nmaintainer=\"m\"\n",
                 {"blanks@2 version [version ]", "blanks@3 description [description]",
                  "missing@0 version", "missing@0 description"}},
        TextCase{"tab_before_equals",
                 kGood + "arch\t=\"noarch\"\n",
                 {"control@5 [\t]", "blanks@5 arch [arch\t]"}},
        // The key is read, its value keeps the quotes.
        TextCase{"single_quotes",
                 "package='app'\nversion=\"1.0\"\ndescription=\"d\"\nmaintainer='m'\n",
                 {"single-quotes@1 package", "single-quotes@4 maintainer"}},
        TextCase{"open_quote", kGood + "helpurl=\"http://x\n", {"open-quote@5 helpurl"}},
        // The system keeps both quotes and the blank: "1.0" with its quotes is no version.
        TextCase{"blanks_after_the_closing_quote",
                 "package=\"app\"\nversion=\"1.0\" \ndescription=\"d\"\nmaintainer=\"m\"\n",
                 {"quote-then-blanks@2 version"}},
        // Only the first line is read, with its opening quote; the rest is no key line.
        TextCase{"value_over_lines",
                 kGood + "displayname=\"line1\nline2\nline3\"\narch=\"noarch\"\n",
                 {"over-lines@5 displayname [3]"}},
        TextCase{"nul_byte",
                 kGood + "displayname=\"Te" + std::string(1, '\0') + "st\"\n",
                 {"nul@5", "open-quote@5 displayname"}},
        TextCase{"utf16_with_its_mark", std::string("\xff\xfep\0a\0", 6), {"utf16@1"}},
        TextCase{"utf16_without_a_mark",
                 std::string("p\0a\0c\0k\0a\0g\0e\0=\0\"\0a\0\"\0\n\0", 24),
                 {"utf16@1"}},
        TextCase{"name_with_a_trailing_blank",
                 "package=\"interop \"\nversion=\"1\"\ndescription=\"d\"\nmaintainer=\"m\"\n",
                 {"illegal-name@1 package [it begins or ends with a blank, which becomes part of "
                  "the name]"}},
        TextCase{"lines_without_a_key",
                 kGood + "   \nstartable\n=\"x\"\n",
                 {"blank-line@5", "not-key-line@6 [startable]", "no-key@7"}},
        TextCase{"required_key_missing_or_empty",
                 "package=\"app\"\nversion=\"1.0\"\nmaintainer=\"\"\n",
                 {"empty@3 maintainer", "missing@0 description"}},
        TextCase{"illegal_name",
                 "package=\"a/b\"\nversion=\"1\"\ndescription=\"d\"\nmaintainer=\"m\"\n",
                 {"illegal-name@1 package [it contains '/' (none of :/<>= is allowed)]"}},
        TextCase{"name_dot_dot",
                 "package=\"..\"\nversion=\"1\"\ndescription=\"d\"\nmaintainer=\"m\"\n",
                 {"illegal-name@1 package [it is \".\" or \"..\"]"}},
        TextCase{"control_character_in_the_name",
                 "package=\"a\tb\"\nversion=\"1\"\ndescription=\"d\"\nmaintainer=\"m\"\n",
                 {"control@1 [\t]", "illegal-name@1 package [it holds a control character]"}},
        // The last line of a key is the one read.
        TextCase{"name_given_again", "package=\"a/b\"\n" + kGood, {}},
        TextCase{"empty",
                 "",
                 {"missing@0 package", "missing@0 version", "missing@0 description",
                  "missing@0 maintainer"}}),
    [](const testing::TestParamInfo<TextCase> &i) { return std::string(i.param.label); });

TEST(InfoTextLines, EveryKeyLineAsTheAuthorMeantIt) {
    // The four lines differ in their fault: a byte order mark with a carriage return, blanks
    // around the equals sign, single quotes, and a plain value without quotes.
    const InfoTextCheck c = PMSCheckInfoText(
        "\xef\xbb\xbfpackage=\"app\"\r\nversion = \"1.0\"\nmaintainer='m'\nplain=value\n");
    // Stops the test on another count, since the loop below indexes the four expected rows by the
    // lines found.
    ASSERT_EQ(c.lines.size(), 4u);
    // Key and value come without mark, blanks, quotes or carriage return. misread is true for
    // version and maintainer, where the system would see another key or value; the mark and the
    // carriage return on the first line do not set it.
    const struct {
        const char *key;
        const char *value;
        bool misread;
    } want[] = {{"package", "app", false},
                {"version", "1.0", true},
                {"maintainer", "m", true},
                {"plain", "value", false}};
    for (size_t i = 0; i < c.lines.size(); ++i) {
        EXPECT_EQ(c.lines[i].key, want[i].key) << i;
        EXPECT_EQ(c.lines[i].value, want[i].value) << i;
        EXPECT_EQ(c.lines[i].misread, want[i].misread) << i;
        // Lines count from 1, and each line here is a key line, so the index plus one is the line
        // number.
        EXPECT_EQ(c.lines[i].line, static_cast<int>(i) + 1);
    }
    // Only the first line ends in a carriage return.
    EXPECT_EQ(c.crLines, 1);
}

// An empty answer means the name is allowed. The second argument is the set of forbidden
// characters, which the message repeats, so the same name can pass with one set and fail with
// another.
TEST(InfoTextNames, TheLoadersRuleSaidPrecisely) {
    EXPECT_EQ(PMSNameProblem("demo-clock", ":/<>="), "");
    EXPECT_EQ(PMSNameProblem("ui:x", ":/"), "it contains ':' (none of :/ is allowed)");
    // '<' is not in this shorter set, whereas ":/<>=" would refuse it.
    EXPECT_EQ(PMSNameProblem("a<b", ":/"), "") << "lmxuidir allows what package forbids";
    EXPECT_EQ(PMSNameProblem("", ":/<>="), "it is empty");
    // A control character is refused although the set does not contain it.
    EXPECT_EQ(PMSNameProblem("bell\x07", ":/<>="), "it holds a control character");
}

}  // namespace
