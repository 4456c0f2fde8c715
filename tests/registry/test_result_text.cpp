// Every result code the public header declares has a name and a text.

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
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
    int seen = 0;
    // Every "PKG_NAME = number" of the header (no <regex>: GCC 12 warns inside it at -O1).
    for (size_t at = header.find("PKG_"); at != std::string::npos;
         at = header.find("PKG_", at + 1)) {
        size_t end = at + 4;
        while (end < header.size() &&
               (isupper(static_cast<unsigned char>(header[end])) ||
                isdigit(static_cast<unsigned char>(header[end])) || header[end] == '_'))
            ++end;
        size_t p = end;
        while (p < header.size() && isspace(static_cast<unsigned char>(header[p]))) ++p;
        if (p >= header.size() || header[p] != '=') continue;
        ++p;
        while (p < header.size() && isspace(static_cast<unsigned char>(header[p]))) ++p;
        if (p >= header.size() || !isdigit(static_cast<unsigned char>(header[p]))) continue;
        const std::string name = header.substr(at, end - at);
        const int code = atoi(header.c_str() + p);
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
