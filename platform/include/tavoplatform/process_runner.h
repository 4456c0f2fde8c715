#pragma once

// Runs one program with an argument vector and extra environment variables, and waits for it.

#include <stdint.h>
#include <tavoplatform/error.h>

#include <string>
#include <utility>
#include <vector>

namespace TAVOUtils {

class TAVOPLATFORM_API ProcessRunner {
  public:
    // path: the program; argv0: the name it gets as its first argument; then up to eight
    // further arguments, ending at the first null.
    ProcessRunner(const char *path, const char *argv0, const char *a1 = nullptr,
                  const char *a2 = nullptr, const char *a3 = nullptr, const char *a4 = nullptr,
                  const char *a5 = nullptr, const char *a6 = nullptr, const char *a7 = nullptr,
                  const char *a8 = nullptr);

    // Appends up to nine arguments, ending at the first null.
    void addArguments(const char *a1, const char *a2 = nullptr, const char *a3 = nullptr,
                      const char *a4 = nullptr, const char *a5 = nullptr, const char *a6 = nullptr,
                      const char *a7 = nullptr, const char *a8 = nullptr, const char *a9 = nullptr);
    // Appends arguments from a vector.
    void addArguments(const std::vector<std::string> &args);
    // Adds name=value to the child's environment, on top of the caller's (a later value wins).
    void addEnv(const std::string &name, const std::string &value);
    // Leaves name out of the child's environment, whatever the caller's holds (an addEnv of
    // name after this puts it back). The caller's own environment is not changed.
    void removeEnv(const std::string &name);

    // Limits each run to seconds (0, the default: no limit). A run that reaches it gets
    // SIGTERM for its whole process group, SIGKILL five seconds later, and answers -1 with
    // timedOut() true; daemons it detaches into a new session are left alone. Every program
    // leads a process group of its own, so that the terminal's Ctrl-C reaches the caller
    // alone and a group can be ended as a whole.
    void setTimeLimit(int64_t seconds) { m_limit = seconds > 0 ? seconds : 0; }
    int64_t getTimeLimit() const { return m_limit; }
    // True when the last run was ended by the time limit.
    bool timedOut() const { return m_timedOut; }
    // The errno of the last run's failed start (exec's ENOENT for a missing program or
    // interpreter, ENOEXEC, EACCES, ...); 0 when the program started.
    int startError() const { return m_startErr; }

    // Runs and waits; keeps standard output / error when asked. The exit status (0 success;
    // 128+N when killed by signal N), or -1 when the program could not be started or was
    // stopped by the time limit.
    int run(bool captureOutput = true, bool captureError = true);
    // As above; with outFd >= 0 the program's standard output and error go to outFd and
    // nothing is captured. option is accepted for callers' sake (1 default, 144 for scripts).
    int run(int option, bool captureOutput, bool captureError, int outFd);

    // Runs the program as user uid and group gid, with no supplementary group. Only a caller
    // running as root can; otherwise the run fails as a program that could not be started.
    void setCredentials(unsigned uid, unsigned gid);
    // Called with the program's process id (its group's id) once it has started, and with 0
    // once it has ended.
    void setStartObserver(void (*observer)(long pid)) { m_observer = observer; }
    // Runs the program in dir (it fails to start when dir cannot be entered).
    void setWorkingDirectory(const std::string &dir) { m_cwd = dir; }
    // The next run's standard input is fd (the read end of a pipe another thread feeds) instead
    // of /dev/null. The run takes fd over and closes it once the program has started or failed
    // to, so that the feeder's writes fail once the program is gone rather than block.
    void setInput(int fd) { m_in = fd; }

    // What the last run wrote to its standard output.
    const std::string &getCapturedOutput() const { return m_out; }
    // What the last run wrote to its standard error.
    const std::string &getCapturedOutputErr() const { return m_err; }
    // The command line as one text: the path, then the arguments after the first, blank-separated.
    std::string toString() const;
    // The program's path.
    const std::string &getPath() const { return m_path; }

  private:
    std::string m_path;
    std::vector<std::string> m_argv;
    std::vector<std::pair<std::string, std::string>> m_env;
    std::vector<std::string> m_unset;
    std::string m_out;
    std::string m_err;
    std::string m_cwd;
    bool m_asUser = false;
    unsigned m_uid = 0;
    unsigned m_gid = 0;
    int64_t m_limit = 0;
    bool m_timedOut = false;
    int m_startErr = 0;
    int m_in = -1;
    void (*m_observer)(long) = nullptr;
};

}  // namespace TAVOUtils
