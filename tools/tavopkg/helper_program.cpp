/*
 * Replaces this process with a helper program from ../libexec, located through the running
 * executable's own path. The helper is opened once, then checked and started through that same
 * descriptor, so swapping the path in between changes nothing. Success never returns, so each
 * return is an error text.
 */
#include "tools/tavopkg/helper_program.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tavocli {

namespace {

// A descriptor, closed at scope exit.
struct Descriptor {
    explicit Descriptor(int f) : fd(f) {}
    ~Descriptor() {
        if (fd >= 0) close(fd);
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    int fd;
};

}  // namespace

std::string ToolPath() {
    char self[PATH_MAX];
    // readlink adds no terminator, so the length comes from n.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return std::string();
    return std::string(self, static_cast<size_t>(n));
}

std::string RunHelperProgram(const std::string &name, const std::vector<std::string> &args) {
    const std::string tool = ToolPath();
    if (tool.empty()) return "cannot tell where this program is";
    const std::string path = tool.substr(0, tool.find_last_of('/')) + "/../libexec/" + name;
    // Run as root: nothing that someone else may have put or changed there.
    const Descriptor program(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (program.fd < 0) return "cannot open " + path + ": " + strerror(errno);
    struct stat st, own;
    // 022 covers the write bits of group and others: mode 0755 passes, 0775 is refused.
    if (fstat(program.fd, &st) != 0 || stat(tool.c_str(), &own) != 0 || !S_ISREG(st.st_mode) ||
        (st.st_uid != 0 && st.st_uid != own.st_uid) || (st.st_mode & 022) != 0)
        return path + " is not a program that only root or the tool's owner may change";
    std::vector<std::string> words = {name};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    argv.reserve(words.size() + 1);
    // These point into words, which must not change before the exec.
    for (std::string &w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    // Buffered output would be lost when the process is replaced.
    fflush(stdout);
    fflush(stderr);
    fexecve(program.fd, argv.data(), environ);
    return "cannot start " + path + ": " + strerror(errno);
}

}  // namespace tavocli
