// The end steps of an operation run on every way out, once, and not at all once released.

#include <gtest/gtest.h>

#include <string>

#include "util/scope_guard.h"

using TAVOPackageTool::Util::ScopeGuard;

namespace {

// A step list: stops at the first step that fails; the end step records that it ran.
bool operation(int failAt, std::string &trace, bool handOver) {
    ScopeGuard end([&] { trace += "end;"; });
    for (int step = 1; step <= 3; ++step) {
        trace += std::to_string(step) + ";";
        if (step == failAt) return false;
    }
    if (handOver) end.release();
    return true;
}

TEST(ScopeGuardTest, EndStepsRunOnEveryWayOutOnce) {
    struct Case {
        int failAt;
        bool handOver;
        bool answer;
        const char *trace;
    };
    const Case cases[] =
        {
            {1, false, false, "1;end;"},    {2, false, false, "1;2;end;"},
            {0, false, true, "1;2;3;end;"}, {0, true, true, "1;2;3;"},
            {2, true, false, "1;2;end;"},  // released only on the way that hands over
        };
    for (const Case &c : cases) {
        std::string trace;
        EXPECT_EQ(operation(c.failAt, trace, c.handOver), c.answer) << c.trace;
        EXPECT_EQ(trace, c.trace);
    }
}

}  // namespace
