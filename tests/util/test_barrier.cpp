// The library's edge: whatever a body throws, the function answers its failure, logs
// what escaped and, for an operation's record, leaves result 263 with the cause.

#include <gtest/gtest.h>
#include <json/json.h>
#include <tavoplatform/error.h>

#include <new>
#include <stdexcept>
#include <string>

#include "support/support.h"
#include "util/barrier.h"

// The test expects this same text back from TLIBCErrorGetFile, so the two must change together.
static const char kLogSource[] = "barriertest";

namespace {

using TAVOPackageTool::PKG_ERRCODE;

// Takes what PKG_ESCAPED_FOR reports through setResult and insertMapParam and keeps it for the
// test to read.
struct Record {
    PKG_ERRCODE code = TAVOPackageTool::PKG_ERR_NONE;
    std::map<std::string, std::string> params;
    void setResult(PKG_ERRCODE c) { code = c; }
    void insertMapParam(std::string key, std::string value) { params[key] = value; }
};

// Any kind without a case, such as -1, returns normally, which gives the run without an exception.
void Throw(int kind) {
    switch (kind) {
        case 0:
            throw std::bad_alloc();
        case 1:
            throw std::runtime_error("a thrown runtime error");
        case 2:
            Json::Value(5)["member"];  // jsoncpp's own logic error
            break;
        case 3:
            throw 42;
        default:
            break;
    }
}

// The handler belongs to the function itself, so it covers the whole body. The function's name
// appears in the logged text the test looks for, so renaming it breaks that check.
bool Answer(int kind) try {
    Throw(kind);
    return true;
} catch (...) {
    return PKG_ESCAPED(false);
}

// Parameters can still be used in a function's own handler, unlike the body's locals, which is why
// rec can be filled there.
bool Operation(Record &rec, int kind) try {
    Throw(kind);
    return true;
} catch (...) {
    return PKG_ESCAPED_FOR(rec, false);
}

// Goes up only when Throw returns, so a count of 0 shows that the body stopped at the exception,
// as NoAnswer has no result to tell it by.
int calls = 0;
void NoAnswer(int kind) try {
    Throw(kind);
    ++calls;
} catch (...) {
    PKG_ESCAPED_VOID();
}

TEST(Barrier, NothingLeavesAndTheCauseIsKept) {
    const struct {
        int kind;
        const char *says;
    } cases[] = {
        {0, "out of memory"},
        {1, "a thrown runtime error"},
        {2, "requires objectValue"},
        {3, "an unknown exception"},
    };
    for (const auto &c : cases) {
        // Clears the last error, so that a nonzero value below comes from this case and not the
        // one before.
        TLIBCErrSetEx(0, "", 0);
        // Starts as true so that the false checked below can only have come from Answer.
        bool answer = true;
        EXPECT_NO_THROW(answer = Answer(c.kind)) << c.says;
        EXPECT_FALSE(answer) << c.says;
        EXPECT_NE(TLIBCErrGet(), 0) << "the platform's last error is set: " << c.says;
        EXPECT_STREQ(TLIBCErrorGetFile(), "barriertest");

        Record rec;
        EXPECT_NO_THROW(answer = Operation(rec, c.kind)) << c.says;
        EXPECT_FALSE(answer);
        EXPECT_EQ(rec.code, TAVOPackageTool::PKG_ERR_FAILED) << c.says;
        // The reason must name the function that was stopped as well as the cause.
        EXPECT_NE(rec.params["reason"].find("Operation"), std::string::npos)
            << rec.params["reason"];
        EXPECT_NE(rec.params["reason"].find(c.says), std::string::npos) << rec.params["reason"];

        calls = 0;
        EXPECT_NO_THROW(NoAnswer(c.kind));
        EXPECT_EQ(calls, 0);
    }
    EXPECT_TRUE(tavotest::SyslogContains("Answer stopped by an internal error: out of memory"));
    EXPECT_TRUE(
        tavotest::SyslogContains("NoAnswer stopped by an internal error: an unknown exception"));

    // Without an exception the body's own answer stands and nothing is set.
    Record rec;
    EXPECT_TRUE(Operation(rec, -1));
    EXPECT_EQ(rec.code, TAVOPackageTool::PKG_ERR_NONE);
    EXPECT_TRUE(rec.params.empty());
}

}  // namespace
