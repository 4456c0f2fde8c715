// Test main: runs the requested tests inside a fresh sandbox. CTest starts one
// process per test case, so every case gets a machine of its own.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#ifndef TAVOTEST_SANDBOX
#define TAVOTEST_SANDBOX ""
#endif
#ifndef TAVOTEST_NAS_IMAGE
#define TAVOTEST_NAS_IMAGE ""
#endif

namespace {

// Runs that only inspect the binary need no machine.
bool WantsSandbox(int argc, char **argv) {
    if (getenv("TAVOSIM_IN_SANDBOX")) return false;
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        if (!strcmp(a, "--gtest_list_tests") || !strcmp(a, "--help") || !strcmp(a, "-h") ||
            !strcmp(a, "--gtest_help"))
            return false;
    }
    return true;
}

[[noreturn]] void ReenterSandbox(int argc, char **argv) {
    const char *sandbox = getenv("TAVOSIM_SANDBOX");
    if (!sandbox || !*sandbox) sandbox = TAVOTEST_SANDBOX;
    if (!getenv("TAVOSIM_NAS_IMAGE") && *TAVOTEST_NAS_IMAGE &&
        access(TAVOTEST_NAS_IMAGE, X_OK) == 0)
        setenv("TAVOSIM_NAS_IMAGE", TAVOTEST_NAS_IMAGE, 0);

    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        fprintf(stderr, "test: cannot find own executable: %s\n", strerror(errno));
        _exit(2);
    }
    self[n] = '\0';

    std::vector<char *> args;
    args.push_back(const_cast<char *>(sandbox));
    args.push_back(const_cast<char *>("--"));
    args.push_back(self);
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execv(sandbox, args.data());
    fprintf(stderr, "test: cannot run the sandbox %s: %s\n", sandbox, strerror(errno));
    _exit(2);
}

}  // namespace

int main(int argc, char **argv) {
    if (WantsSandbox(argc, argv)) ReenterSandbox(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
