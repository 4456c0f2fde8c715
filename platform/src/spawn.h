#pragma once

// Starting a program (posix_spawn), for the exec calls and the process runner.

#include <sys/types.h>

#include <string>
#include <vector>

namespace tavoplat {

struct SpawnSpec {
    std::string path;
    std::vector<std::string> argv;                  // argv[0] included; empty: just path
    const std::vector<std::string> *env = nullptr;  // null: the caller's environment
    int stdinFd = -1;  // descriptors to put in place of 0, 1, 2; -1 keeps the caller's
    int stdoutFd = -1;
    int stderrFd = -1;
    std::string cwd;      // working directory of the program; empty keeps the caller's
    bool asUser = false;  // run as uid and gid, without supplementary groups
    uid_t uid = 0;
    gid_t gid = 0;
    bool ownGroup = false;  // the program leads a new process group (its pid is the group's id)
};

// Starts the program; its pid, or -1 with errno set when it could not be started (the spawn
// failed, or exec failed in the child, which is then reaped). Every descriptor above 2 is
// closed in the child.
pid_t spawnProcess(const SpawnSpec &spec);
// Waits for pid (retrying on EINTR); the raw wait status, or -1.
int waitStatus(pid_t pid);
// The exit status of a wait status: the exit code, or 128+N when killed by signal N.
int exitStatus(int waitStatus);
// Closes every descriptor from 3 on except keep (-1: none); only system calls, so a forked
// child may use it.
void closeAbove2(int keep);
// A descriptor of /dev/null opened close-on-exec, or -1.
int openDevNull(int flags);

}  // namespace tavoplat
