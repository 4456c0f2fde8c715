#pragma once

// The bounds of the package log: how much of one entry it keeps, when it is rotated and how
// many old logs stay, from the settings file "/usr/tavo/etc/packages/<log_limits>" (key="value"
// lines, all optional; a value that is not a whole number is logged and gives the default):
//
//   log_entry_max_size  bytes kept of one entry or of one run's output       262144
//   log_max_size        bytes after which the log is renamed to NAME.1        4194304
//   log_rotations       old logs kept (NAME.1 newest ... NAME.N); 0: none      2
//
// Of what is longer than an entry may be, its beginning and its last 4 KiB are kept, with a
// line between saying how many bytes were left out.

#include <stdint.h>

#include <string>

namespace TAVOPackageTool {

// The settings file (for tests and documentation).
extern const char kLogLimitsFile[];

struct LogLimits {
    uint64_t entryMax;
    uint64_t logMax;
    unsigned rotations;
};

// The limits as the settings file gives them now.
LogLimits PMSLogLimits();

// text as one entry may hold it: whole when it fits in max bytes, otherwise its beginning, the
// line "[... N bytes of output left out ...]" and its last 4 KiB.
std::string PMSBoundEntry(const std::string &text, uint64_t max);

// Whether line is the note PMSBoundEntry or a run's relay puts in place of what it left out.
bool PMSIsLeftOutNote(const std::string &line);

// Renames the log at path to path.1 (and each path.N to path.N+1, the oldest beyond the kept
// ones removed) when the log that fd holds open has reached the limit and is still the one at
// path. One process rotates at a time; the others find it done. True when the caller should
// open path afresh.
bool PMSRotateLogIfFull(int fd, const std::string &path, const LogLimits &limits);

// The package log's file names, oldest first: path.N ... path.1, path (those that may exist).
std::string PMSRotatedLogPath(const std::string &path, unsigned n);

// What a run writes to the package log goes through a pipe to a small process of the library's
// that keeps the beginning (up to the entry limit) and the last 4 KiB of it and drops the
// rest, so that no script, however much it prints, can fill the log's volume. The process
// outlives the run while a daemon the script left holds the pipe, dropping what is over the
// limit; it never makes a writer wait or fail.
class LogRelay {
  public:
    // Relays into log (an open descriptor of the package log; -1: none, nothing to relay).
    LogRelay(int log, uint64_t entryMax);
    ~LogRelay();
    LogRelay(const LogRelay &) = delete;
    LogRelay &operator=(const LogRelay &) = delete;

    // The descriptor the run writes to: the relay's pipe, or log itself when no relay could be
    // started (then nothing is bounded), or -1.
    int fd() const { return write_ >= 0 ? write_ : log_; }
    // After the run: lets go of the pipe and waits (a few seconds at most) until the relay has
    // written all the run wrote before it ended, its note and tail included.
    void finish();

  private:
    int log_;
    int write_ = -1;
    int ctl_ = -1;
    int ack_ = -1;
};

}  // namespace TAVOPackageTool
