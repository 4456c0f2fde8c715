// The owner of a handle: released exactly once, never after it was handed over or moved.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <utility>
#include <vector>

#include "util/raii.h"

using namespace TAVOPackageTool;

namespace {

// Release log shared by the table's cases: order and repeats both show, so a double release would
// appear as an extra entry.
std::vector<int> g_released;
void releaseInt(int h) { g_released.push_back(h); }
using IntOwner = Util::Owner<int, &releaseInt, -1>;

int g_slots[3];
std::vector<int *> g_freed;
void releasePtr(int *p) { g_freed.push_back(p); }
using PtrOwner = Util::Owner<int *, &releasePtr>;

// F_GETFD only reads the descriptor's flags, and it fails on a closed number, so the probe changes
// nothing.
bool isOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

}  // namespace

TEST(Owner, ReleasesEachHandleOnceWhateverPathItTakes) {
    struct Case {
        const char *what;
        void (*run)();
        std::vector<int> released;
    } cases[] = {
        {"scope exit", [] { IntOwner o(7); }, {7}},
        {"release() hands over", [] { EXPECT_EQ(7, IntOwner(7).release()); }, {}},
        {"reset() frees the old handle now, the new one at scope exit",
         [] {
             // The check in the middle sees {7} right after reset(8); the 8 is added when o leaves
             // its scope, which gives {7, 8}.
             IntOwner o(7);
             o.reset(8);
             EXPECT_EQ((std::vector<int>{7}), g_released);
         },
         {7, 8}},
        {"moved-from holds nothing",
         [] {
             IntOwner a(7);
             IntOwner b(std::move(a));
             EXPECT_FALSE(a);
             EXPECT_EQ(7, b.get());
         },
         {7}},
        {"move-assigned frees what it held",
         [] {
             IntOwner a(7), b(8);
             // b gives up its 8 here and takes over 7. The emptied a adds nothing at scope exit,
             // so the log ends as {8, 7}.
             b = std::move(a);
             EXPECT_EQ((std::vector<int>{8}), g_released);
         },
         {8, 7}},
        {"self-move keeps the handle",
         [] {
             IntOwner a(7);
             IntOwner &same = a;
             a = std::move(same);
             EXPECT_EQ(7, a.get());
         },
         {7}},
        // A failed open or fork is never closed or signalled.
        {"negative handles hold nothing",
         [] {
             // -2 is not the declared empty value -1, yet it must count as empty too.
             IntOwner none, failed(-2);
             EXPECT_FALSE(none);
             EXPECT_FALSE(failed);
         },
         {}},
        {"zero is a handle", [] { EXPECT_TRUE(IntOwner(0)); }, {0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Without this a case would also see the handles released by the case before it.
        g_released.clear();
        c.run();
        EXPECT_EQ(c.released, g_released);
    }
}

TEST(Owner, PointerHandlesHoldNothingWhenNull) {
    g_freed.clear();
    {
        PtrOwner none, a(&g_slots[0]), b(&g_slots[1]);
        EXPECT_FALSE(none);
        EXPECT_TRUE(a);
        int *grown = &g_slots[2];
        *b.addr() = grown;  // as a platform call that grows a list replaces it
        EXPECT_EQ(grown, b.get());
    }
    // Locals are destroyed in reverse order: b first, then a. Slot 1 is missing because writing
    // through addr() replaces the pointer without releasing the old one.
    EXPECT_EQ((std::vector<int *>{&g_slots[2], &g_slots[0]}), g_freed);
}

TEST(Owner, DescriptorIsClosedOnScopeExitUnlessReleased) {
    int kept = -1, closed = -1;
    {
        Util::Fd a(open("/dev/null", O_RDONLY | O_CLOEXEC));
        Util::Fd b(open("/dev/null", O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(a && b);
        closed = a.get();
        kept = b.release();
    }
    EXPECT_FALSE(isOpen(closed));
    EXPECT_TRUE(isOpen(kept));
    // After release() the descriptor belongs to the test, which has to close it itself.
    close(kept);
}
