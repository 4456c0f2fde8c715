#include "registry/pkglog_bounds.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <tavoplatform/keyfile.h>
#include <unistd.h>

#include <string>

#include "util/log.h"

static const char kLogSource[] = "pkglog";

namespace TAVOPackageTool {

const char kLogLimitsFile[] = "/usr/tavo/etc/packages/<log_limits>";

namespace {

// What stays of the end of an entry that is cut: its last lines say how it ended.
const size_t kTail = 4096;
const char kNoteHead[] = "[... ";
const char kNoteEnd[] = " bytes left out ...]";

struct LimitRow {
    const char *key;
    uint64_t fallback;
    uint64_t most;
};

const LimitRow kEntryRow = {"log_entry_max_size", 262144, 1ULL << 40};
const LimitRow kSizeRow = {"log_max_size", 4194304, 1ULL << 50};
const LimitRow kRotationsRow = {"log_rotations", 2, 99};

uint64_t readLimit(const LimitRow &row) {
    char value[32] = {0};
    if (TLIBCFileGetKeyValue(kLogLimitsFile, row.key, value, sizeof value) <= 0)
        return row.fallback;
    uint64_t v = 0;
    const size_t len = strlen(value);
    bool ok = len > 0 && len <= 16;
    for (size_t i = 0; ok && i < len; ++i) {
        ok = value[i] >= '0' && value[i] <= '9';
        v = v * 10 + static_cast<uint64_t>(value[i] - '0');
    }
    if (!ok || v > row.most) {
        PKG_LOG("%s:%d Bad %s \"%s\" in %s, using %llu", row.key, value, kLogLimitsFile,
                static_cast<unsigned long long>(row.fallback));
        return row.fallback;
    }
    return v;
}

// The decimal digits of n into buf (no allocation: the relay runs in a forked child).
size_t decimal(uint64_t n, char *buf) {
    char rev[24];
    size_t len = 0;
    do {
        rev[len++] = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n != 0);
    for (size_t i = 0; i < len; ++i) buf[i] = rev[len - 1 - i];
    return len;
}

// The note in place of what was left out, on a line of its own, into buf (at least 64 bytes).
size_t note(uint64_t dropped, char *buf) {
    size_t len = 0;
    buf[len++] = '\n';
    memcpy(buf + len, kNoteHead, sizeof kNoteHead - 1);
    len += sizeof kNoteHead - 1;
    len += decimal(dropped, buf + len);
    memcpy(buf + len, kNoteEnd, sizeof kNoteEnd - 1);
    len += sizeof kNoteEnd - 1;
    buf[len++] = '\n';
    return len;
}

void writeAll(int fd, const char *buf, size_t len) {
    while (len > 0) {
        const ssize_t n = write(fd, buf, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        buf += n;
        len -= static_cast<size_t>(n);
    }
}

// --- the relay, in a forked child: only calls that are safe after fork, no allocation ---

struct Relay {
    int in, log;
    uint64_t head;  // bytes that go through as they come
    uint64_t written = 0;
    uint64_t dropped = 0;
    char ring[kTail];
    size_t ringLen = 0;
    size_t ringStart = 0;
    bool ended = false;  // the run has ended: its tail is written

    void take(const char *data, size_t n) {
        if (written < head) {
            const size_t w = static_cast<size_t>(n < head - written ? n : head - written);
            writeAll(log, data, w);
            written += w;
            data += w;
            n -= w;
        }
        if (n == 0) return;
        if (ended) {
            dropped += n;  // a daemon's, past the limit: dropped, never waited for
            return;
        }
        for (size_t i = 0; i < n; ++i) {
            if (ringLen == kTail) {
                ring[ringStart] = data[i];
                ringStart = (ringStart + 1) % kTail;
                ++dropped;
            } else {
                ring[(ringStart + ringLen++) % kTail] = data[i];
            }
        }
    }

    // What the ring holds, from its first whole line when something before it was dropped.
    void writeTail() {
        size_t skip = 0;
        if (dropped > 0) {
            while (skip < ringLen && ring[(ringStart + skip) % kTail] != '\n') ++skip;
            if (skip < ringLen) ++skip;
            if (skip == ringLen) skip = 0;  // one long line: its end is all there is
            char buf[64];
            writeAll(log, buf, note(dropped + skip, buf));
        }
        const size_t first = (ringStart + skip) % kTail;
        const size_t len = ringLen - skip;
        const size_t run = first + len <= kTail ? len : kTail - first;
        writeAll(log, ring + first, run);
        writeAll(log, ring, len - run);
        ringLen = 0;
    }

    // Takes what is waiting in the pipe now, without waiting for more; false at its end.
    bool drain() {
        const int fl = fcntl(in, F_GETFL);
        fcntl(in, F_SETFL, fl | O_NONBLOCK);
        char buf[16384];
        bool open = true;
        for (;;) {
            const ssize_t n = read(in, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n > 0) {
                take(buf, static_cast<size_t>(n));
                continue;
            }
            open = n < 0 && errno == EAGAIN;
            break;
        }
        fcntl(in, F_SETFL, fl);
        return open;
    }
};

// Keeps only the descriptors it needs, at 3 to 6, and /dev/null as standard input and output:
// the relay may outlive the caller, and must hold neither its lock nor its pipes.
void keepOnly(int &in, int &log, int &ctl, int &ack) {
    int *mine[] = {&in, &log, &ctl, &ack};
    int high[4];
    for (int i = 0; i < 4; ++i) high[i] = fcntl(*mine[i], F_DUPFD, 1000);
    for (int i = 0; i < 4; ++i) {
        if (high[i] >= 0 && dup2(high[i], 3 + i) == 3 + i) *mine[i] = 3 + i;
    }
    // Without /dev/null the caller's descriptors stay: better than no relay for the run.
    const int null = open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3 && null >= 0; ++fd)
        if (dup2(null, fd) < 0) break;
    // What did not move (it could not) stays open below: nothing of ours may be closed.
    for (int i = 0; i < 4; ++i)
        if (*mine[i] != 3 + i) return;
#ifdef SYS_close_range
    if (syscall(SYS_close_range, 7U, ~0U, 0U) == 0) return;
#endif
    struct rlimit rl;
    const int most = getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < 65536
                         ? static_cast<int>(rl.rlim_cur)
                         : 65536;
    for (int fd = 7; fd < most; ++fd) close(fd);
}

[[noreturn]] void runRelay(int in, int log, int ctl, int ack, uint64_t entryMax) {
    // Ctrl-C or a stop of the caller must not cut the log short of the run's tail.
    struct sigaction ign;
    memset(&ign, 0, sizeof ign);
    ign.sa_handler = SIG_IGN;
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT}) sigaction(sig, &ign, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    keepOnly(in, log, ctl, ack);

    Relay r;
    r.in = in;
    r.log = log;
    r.head = entryMax > 2 * kTail ? entryMax - kTail : entryMax / 2;
    bool open = true;
    while (open || !r.ended) {
        struct pollfd p[2] = {{in, POLLIN, 0}, {ctl, POLLIN, 0}};
        const nfds_t n = r.ended ? 1 : (open ? 2 : 1);
        struct pollfd *at = open ? p : p + 1;
        if (poll(at, n, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        const bool told = !r.ended && (p[1].revents & (POLLIN | POLLHUP | POLLERR));
        if (told) {
            // The run has ended: what it wrote is in the pipe now.
            if (open) open = r.drain();
            r.writeTail();
            r.ended = true;
            writeAll(ack, "x", 1);
            close(ack);
            close(ctl);
            continue;
        }
        if (open && (p[0].revents & (POLLIN | POLLHUP | POLLERR))) open = r.drain();
    }
    _exit(0);
}

}  // namespace

LogLimits PMSLogLimits() {
    LogLimits l;
    l.entryMax = readLimit(kEntryRow);
    l.logMax = readLimit(kSizeRow);
    l.rotations = static_cast<unsigned>(readLimit(kRotationsRow));
    return l;
}

std::string PMSBoundEntry(const std::string &text, uint64_t max) {
    if (max == 0 || text.size() <= max) return text;
    const size_t tail = static_cast<size_t>(max > 2 * kTail ? kTail : max / 2);
    size_t head = static_cast<size_t>(max) - tail;
    size_t from = text.size() - tail;
    // Whole lines where they can be had.
    const size_t cut = text.rfind('\n', head);
    if (cut != std::string::npos && cut > head / 2) head = cut;
    const size_t start = text.find('\n', from);
    if (start != std::string::npos && start + 1 < text.size()) from = start + 1;
    char buf[64];
    const size_t len = note(from - head, buf);
    std::string out = text.substr(0, head);
    out.append(buf, len);
    out.append(text, from, std::string::npos);
    return out;
}

bool PMSIsLeftOutNote(const std::string &line) {
    return line.compare(0, sizeof kNoteHead - 1, kNoteHead) == 0 &&
           line.size() > sizeof kNoteEnd - 1 &&
           line.compare(line.size() - (sizeof kNoteEnd - 1), sizeof kNoteEnd - 1, kNoteEnd) == 0;
}

std::string PMSRotatedLogPath(const std::string &path, unsigned n) {
    return n == 0 ? path : path + "." + std::to_string(n);
}

bool PMSRotateLogIfFull(int fd, const std::string &path, const LogLimits &limits) {
    struct stat st;
    if (limits.logMax == 0 || fd < 0 || fstat(fd, &st) != 0 ||
        static_cast<uint64_t>(st.st_size) < limits.logMax)
        return false;
    // One at a time: who waited finds the file renamed and opens the new one.
    while (flock(fd, LOCK_EX) != 0)
        if (errno != EINTR) return false;
    struct stat now;
    if (lstat(path.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino) {
        if (limits.rotations == 0) {
            unlink(path.c_str());
        } else {
            // Renamed, never followed: a link planted at a name is moved or replaced itself.
            for (unsigned n = limits.rotations; n > 1; --n) {
                const std::string older = PMSRotatedLogPath(path, n - 1);
                if (rename(older.c_str(), PMSRotatedLogPath(path, n).c_str()) != 0 &&
                    errno != ENOENT)
                    PKG_LOG("%s:%d Failed to rotate %s, %m", older.c_str());
            }
            if (rename(path.c_str(), PMSRotatedLogPath(path, 1).c_str()) != 0)
                PKG_LOG("%s:%d Failed to rotate %s, %m", path.c_str());
        }
    }
    flock(fd, LOCK_UN);
    return true;
}

LogRelay::LogRelay(int log, uint64_t entryMax) : log_(log) {
    if (log < 0 || entryMax == 0) return;
    int data[2] = {-1, -1}, ctl[2] = {-1, -1}, ack[2] = {-1, -1};
    if (pipe2(data, O_CLOEXEC) != 0 || pipe2(ctl, O_CLOEXEC) != 0 || pipe2(ack, O_CLOEXEC) != 0) {
        for (int fd : {data[0], data[1], ctl[0], ctl[1], ack[0], ack[1]})
            if (fd >= 0) close(fd);
        PKG_LOG("%s:%d Failed to bound the run's output, %m");
        return;
    }
    const pid_t child = fork();
    if (child == 0) {
        // The relay is the child's child: no one's to wait for, and no caller keeps a zombie.
        if (fork() != 0) _exit(0);
        runRelay(data[0], log, ctl[0], ack[1], entryMax);
    }
    for (int fd : {data[0], ctl[0], ack[1]}) close(fd);
    if (child < 0) {
        for (int fd : {data[1], ctl[1], ack[0]}) close(fd);
        PKG_LOG("%s:%d Failed to bound the run's output, %m");
        return;
    }
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    write_ = data[1];
    ctl_ = ctl[1];
    ack_ = ack[0];
}

LogRelay::~LogRelay() { finish(); }

void LogRelay::finish() {
    if (write_ < 0) return;
    close(write_);
    write_ = -1;
    writeAll(ctl_, "x", 1);
    // A relay that never answers (killed) answers by its end: the pipe closes.
    struct pollfd p = {ack_, POLLIN, 0};
    while (poll(&p, 1, 10000) < 0 && errno == EINTR) {
    }
    close(ctl_);
    close(ack_);
    ctl_ = ack_ = -1;
}

}  // namespace TAVOPackageTool
