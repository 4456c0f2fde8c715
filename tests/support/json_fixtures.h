#pragma once

// JSON in tests of the library (the platform's tests do without it).

#include <gtest/gtest.h>

#include <string>

#include "tavopkg/json_util.h"

namespace tavotest {

// The JSON value of text; a text that is not JSON fails the test and gives null.
inline Json::Value JsonOf(const std::string &text) {
    Json::Value v;
    EXPECT_TRUE(TAVOPackageTool::fromString(v, text)) << text;
    return v;
}

}  // namespace tavotest
