#pragma once

// Program execution (always with an argument vector; no shell), forks and process checks.

#include <stdio.h>
#include <sys/types.h>
#include <tavoplatform/error.h>

// Option bits of TLIBCExecl (the callers pass 0xBB = 187).
#define TLIBC_EXEC_WAIT 0x01         // wait for the program
#define TLIBC_EXEC_NULL_STDIN 0x02   // standard input from /dev/null
#define TLIBC_EXEC_NULL_STDOUT 0x08  // standard output to /dev/null
#define TLIBC_EXEC_NULL_STDERR 0x10  // standard error to /dev/null

extern "C" {

// Runs path with the arguments that follow (argv[0] is path), ending with a null, and waits;
// the exit status (0 success; 128+N when killed by signal N), or -1 when it cannot be run.
TAVOPLATFORM_API int TLIBCExec(const char *path, ...);
// Runs path with options (TLIBC_EXEC_*) and the arguments that follow, ending with a null;
// 0 when the program succeeded, otherwise its wait status (-1 when it cannot be run);
// without TLIBC_EXEC_WAIT the child's pid.
TAVOPLATFORM_API int TLIBCExecl(const char *path, int options, ...);
// Runs path with the null-terminated vector argv (argv[0] included; null argv: just path);
// with wait non-zero the exit status as TLIBCExec, else the child's pid; -1 when it cannot be run.
TAVOPLATFORM_API int TLIBCExecv(const char *path, const char *const argv[], int wait);
// Starts path with the arguments that follow (argv[0] is path), ending with a null; mode "r"
// reads its standard output, "w" writes its standard input; null on failure.
TAVOPLATFORM_API FILE *TLIBCPopen(const char *path, const char *mode, ...);
// TLIBCPopen with the null-terminated vector argv (argv[0] included; null argv: just path).
TAVOPLATFORM_API FILE *TLIBCPopenv(const char *path, const char *mode, const char *const argv[]);
// Closes a stream of TLIBCPopen/TLIBCPopenv and waits; the exit status as TLIBCExec, -1 on failure.
TAVOPLATFORM_API int TLIBCPclose(FILE *fp);
// fork(): 0 in the child, the child's pid in the parent, -1 on failure.
TAVOPLATFORM_API pid_t TLIBCProcFork(void);
// Forks a detached child that nobody waits for (no zombie): 0 in the child, >0 in the caller, -1 on
// failure.
TAVOPLATFORM_API pid_t TLIBCProcForkChildNoWait(void);
// 1 when a process whose name (as in /proc/PID/comm) is name is alive, else 0.
TAVOPLATFORM_API int TLIBCIsProcAlive(const char *name);
// 1 when process pid is alive, else 0.
TAVOPLATFORM_API int TLIBCProcAlive(pid_t pid);
// Quotes text as one shell word into out (size bytes); 0, or -1 when out is too small.
TAVOPLATFORM_API int TLIBCEncShParam(const char *text, char *out, int size);
}
