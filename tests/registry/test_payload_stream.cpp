// The payload's one reading at install time: StreamPayload inflates package.tgz, checks its
// members as CheckPayload does and hands tar exactly the tar data gzip -d gives, less every
// member from a refused one on.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "registry/package_archive.h"
#include "support/support.h"
#include "util/raii.h"

using TAVOPackageTool::Util::Fd;
namespace Archive = TAVOPackageTool::Archive;

namespace {

const char kTgz[] = "/tmp/stream/payload.tgz";
const char kOut[] = "/tmp/stream/out.tar";

struct Streamed {
    bool ok = false;
    bool closed = false;
    std::string why;
};

// Streams kTgz, placed at an offset inside a larger file as in a package file, into kOut.
Streamed StreamToFile() {
    const std::string tgz = tavotest::ReadFile(kTgz);
    const std::string holder = "/tmp/stream/holder";
    tavotest::WriteFile(holder, std::string(1536, 'x') + tgz + std::string(700, 'y'));
    const Fd in(open(holder.c_str(), O_RDONLY | O_CLOEXEC));
    const Fd out(open(kOut, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    Streamed s;
    s.ok = Archive::StreamPayload(in.get(), 1536, tgz.size(), out.get(), s.why, s.closed);
    return s;
}

void Pack(const std::string &members, const std::string &options = "") {
    ASSERT_EQ(tavotest::Sh("cd /tmp/stream/src && tar -czf " + std::string(kTgz) + " " + options +
                           " --no-recursion " + members)
                  .status,
              0);
}

class PayloadStream : public ::testing::Test {
  protected:
    void SetUp() override {
        tavotest::RemoveAll("/tmp/stream");
        tavotest::MakeDirs("/tmp/stream/src/bin");
        tavotest::WriteFile("/tmp/stream/src/bin/app", std::string(300000, 'a'), 0755);
        tavotest::WriteFile("/tmp/stream/src/readme", "read me\n");
        ASSERT_EQ(mkfifo("/tmp/stream/src/pipe", 0644), 0);
    }
};

TEST_F(PayloadStream, TarGetsWhatGzipGives) {
    Pack("./ ./bin ./bin/app ./readme");
    const Streamed s = StreamToFile();
    ASSERT_TRUE(s.ok) << s.why;
    EXPECT_FALSE(s.closed);
    ASSERT_EQ(tavotest::Sh(std::string("gzip -dc ") + kTgz + " > /tmp/stream/gzip.tar").status, 0);
    EXPECT_TRUE(tavotest::ReadFile(kOut) == tavotest::ReadFile("/tmp/stream/gzip.tar"));
}

// Each refusal is CheckPayload's, and tar meets none of the members from the refused one on.
TEST_F(PayloadStream, RefusesAsTheCheckAndTarNeverMeetsTheRefusedMember) {
    struct Row {
        const char *name;
        const char *members;
        const char *options;
        const char *why;
        const char *accepted;  // what tar lists of what it was given
    } rows[] = {
        {"a FIFO", "./bin ./bin/app ./pipe ./readme", "", "(a FIFO)", "./bin/\n./bin/app\n"},
        {"a member that leaves its folder", "./bin ./bin/app ../src/readme ./readme", "-P",
         "leaves the folder it is unpacked into", "./bin/\n./bin/app\n"},
        {"a member below a link", "./bin ./bin/app ./link ./link-readme",
         "--transform='s,^./link-readme$,./link/readme,'", "below the link",
         "./bin/\n./bin/app\n./link\n"},
    };
    ASSERT_EQ(symlink("/tmp", "/tmp/stream/src/link"), 0);
    tavotest::WriteFile("/tmp/stream/src/link-readme", "");
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Pack(row.members, row.options);
        const Streamed s = StreamToFile();
        EXPECT_FALSE(s.ok);
        EXPECT_FALSE(s.closed);
        EXPECT_NE(s.why.find(row.why), std::string::npos) << s.why;

        const Fd in(open(kTgz, O_RDONLY | O_CLOEXEC));
        struct stat st;
        ASSERT_EQ(fstat(in.get(), &st), 0);
        std::string checked;
        EXPECT_FALSE(
            Archive::CheckPayload(in.get(), 0, static_cast<uint64_t>(st.st_size), checked));
        EXPECT_EQ(s.why, checked);

        const auto listed = tavotest::Sh(std::string("tar -tf ") + kOut + " 2>/dev/null");
        EXPECT_EQ(listed.out, row.accepted);
    }
}

// tar gone before the payload's end: the reading stops with the out side closed, and the
// writing thread is not ended by SIGPIPE.
TEST_F(PayloadStream, StopsWhenTarStopsReading) {
    Pack("./ ./bin ./bin/app ./readme");
    const std::string tgz = tavotest::ReadFile(kTgz);
    const Fd in(open(kTgz, O_RDONLY | O_CLOEXEC));
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    close(fds[0]);
    const Fd out(fds[1]);
    sigset_t pipeSig, old;
    sigemptyset(&pipeSig);
    sigaddset(&pipeSig, SIGPIPE);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &pipeSig, &old), 0);
    Streamed s;
    s.ok = Archive::StreamPayload(in.get(), 0, tgz.size(), out.get(), s.why, s.closed);
    const struct timespec none = {0, 0};
    sigtimedwait(&pipeSig, nullptr, &none);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    EXPECT_FALSE(s.ok);
    EXPECT_TRUE(s.closed);
}

}  // namespace
