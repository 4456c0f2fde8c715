// Every result code the public header declares has a name and a text.

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "tavopkg/errcode.h"

using namespace TAVOPackageTool;

namespace {

std::string HeaderText() {
    std::string here = __FILE__;  // .../tests/registry/test_result_text.cpp
    for (int i = 0; i < 3; ++i) here = here.substr(0, here.rfind('/'));
    std::ifstream in(here + "/include/tavopkg/errcode.h");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Read from the header, so that a code added there without a name here fails.
TEST(ResultTextTest, EveryDeclaredCodeHasItsNameAndAText) {
    const std::string header = HeaderText();
    const std::regex entry(R"((PKG_[A-Z0-9_]+)\s*=\s*(\d+))");
    int seen = 0;
    for (std::sregex_iterator it(header.begin(), header.end(), entry), end; it != end; ++it) {
        const std::string name = (*it)[1];
        const int code = std::stoi((*it)[2]);
        ++seen;
        const char *got = PMSGetResultName(code);
        ASSERT_NE(got, nullptr) << name << " (" << code << ") has no name";
        EXPECT_EQ(std::string(got), name) << code;
        const char *text = PMSGetResultText(code);
        ASSERT_NE(text, nullptr) << name;
        EXPECT_GT(std::string(text).size(), 5u) << name;
    }
    EXPECT_GT(seen, 40) << "the header's enumeration was not found";
    EXPECT_STREQ(PMSGetResultName(270), "PKG_ERR_INSTALLED_ALREADY");
}

TEST(ResultTextTest, NumbersThatAreNoResultCodeHaveNone) {
    for (int code : {-1, 1, 3, 254, 280, 281, 298, 100000}) {
        EXPECT_EQ(PMSGetResultName(code), nullptr) << code;
        EXPECT_EQ(PMSGetResultText(code), nullptr) << code;
    }
}

}  // namespace
