// Sizes at the edge of 32 bits: a file read whole is counted with checked arithmetic, so
// that 4 GiB - 1 bytes (and one more for its end) cannot wrap to nothing in the 32-bit
// build. The files are sparse: no gigabytes are written.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <tavoplatform/error.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "support/support.h"
#include "tavopkg/registry_paths.h"

using namespace TAVOPackageTool;

namespace {

void Sparse(const std::string &path, uint64_t size, const std::string &head) {
    tavotest::WriteFile(path, head);
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, ftruncate(fd, static_cast<off_t>(size))) << size;
    close(fd);
}

TEST(ReadFileEdge, SizesBeyondWhatABuildHoldsAreRefusedByName) {
    const uint64_t k4G = 1ULL << 32;
    Sparse("/tmp/edge-4g", k4G, "head");
    Sparse("/tmp/edge-4g-1", k4G - 1, "head");
    Sparse("/tmp/edge-5g", 5 * (1ULL << 30), "head");

    // What a 32-bit build cannot hold; a 64-bit one would read the whole 4 GiB - 1, which
    // a test does not.
    struct Case {
        const char *path;
        int64_t limit;
        uint64_t bytes;
    };
    std::vector<Case> refused = {{"/tmp/edge-4g", 0, k4G},
                                 {"/tmp/edge-5g", 0, 5 * (1ULL << 30)},
                                 {"/tmp/edge-5g", static_cast<int64_t>(k4G), k4G}};
    if (sizeof(size_t) == 4) {
        refused.push_back({"/tmp/edge-4g-1", 0, k4G - 1});
        refused.push_back({"/tmp/edge-5g", static_cast<int64_t>(k4G - 1), k4G - 1});
        refused.push_back({"/tmp/edge-4g", static_cast<int64_t>(k4G - 1), k4G - 1});
    }
    for (const Case &c : refused) {
        std::string out = "before";
        uint64_t size = 7;
        TLIBCErrSetEx(0, "", 0);
        errno = 0;
        EXPECT_FALSE(PMReadFile(c.path, c.limit, out, &size)) << c.path << " " << c.limit;
        EXPECT_EQ(errno, EFBIG) << c.path << " " << c.limit;
        EXPECT_NE(TLIBCErrGet(), 0);
        EXPECT_EQ(out, "before") << c.path;
        EXPECT_EQ(size, 7u) << c.path;
        EXPECT_TRUE(
            tavotest::SyslogContains(std::to_string(c.bytes) + " bytes are too many to read whole"))
            << c.bytes;
    }

    // A limit below the edge reads what it asks for, from a file of any size.
    for (const char *path : {"/tmp/edge-4g-1", "/tmp/edge-4g", "/tmp/edge-5g"}) {
        std::string out;
        uint64_t size = 0;
        ASSERT_TRUE(PMReadFile(path, 6, out, &size)) << path;
        EXPECT_EQ(out, std::string("head\0\0", 6)) << path;
        EXPECT_EQ(size, 6u);
    }
}

}  // namespace
