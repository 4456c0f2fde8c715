#include "util/fs.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <tavoplatform/proc.h>
#include <time.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include "util/raii.h"

namespace TAVOPackageTool {
namespace Util {

namespace {

bool statMode(const std::string &path, bool follow, mode_t &mode) {
    struct stat st;
    if ((follow ? stat(path.c_str(), &st) : lstat(path.c_str(), &st)) != 0) return false;
    mode = st.st_mode;
    return true;
}

bool readWord(const char *device, uint32_t &out) {
    Fd fd(open(device, O_RDONLY | O_CLOEXEC));
    return fd && read(fd.get(), &out, sizeof out) == static_cast<ssize_t>(sizeof out);
}

}  // namespace

bool Exists(const std::string &path) {
    mode_t mode;
    return statMode(path, false, mode);
}

bool IsDir(const std::string &path) {
    mode_t mode;
    return statMode(path, true, mode) && S_ISDIR(mode);
}

bool IsDirNoFollow(const std::string &path) {
    mode_t mode;
    return statMode(path, false, mode) && S_ISDIR(mode);
}

bool IsRegular(const std::string &path) {
    mode_t mode;
    return statMode(path, true, mode) && S_ISREG(mode);
}

bool IsRegularNoFollow(const std::string &path) {
    mode_t mode;
    return statMode(path, false, mode) && S_ISREG(mode);
}

TempDir::TempDir(const std::string &prefix) {
    std::vector<char> buf(prefix.begin(), prefix.end());
    const char kRandom[] = "XXXXXX";
    buf.insert(buf.end(), kRandom, kRandom + sizeof kRandom);
    if (mkdtemp(buf.data())) path_ = buf.data();
}

TempDir &TempDir::operator=(TempDir &&other) noexcept {
    if (this != &other) {
        remove();
        path_ = other.release();
    }
    return *this;
}

std::string TempDir::release() {
    std::string path;
    path.swap(path_);
    return path;
}

void TempDir::remove() {
    // Not followed should the path have become a link: rm removes the link alone.
    if (!path_.empty() && Exists(path_))
        TLIBCExec("/bin/rm", "-rf", path_.c_str(), static_cast<char *>(nullptr));
    path_.clear();
}

uint32_t RandomWord() {
    uint32_t value = 0;
    if (readWord("/dev/urandom", value) || readWord("/dev/random", value)) return value;
    static std::once_flag seeded;
    std::call_once(seeded, [] { srandom(static_cast<unsigned>(time(nullptr) ^ getpid())); });
    return static_cast<uint32_t>(random());
}

}  // namespace Util
}  // namespace TAVOPackageTool
