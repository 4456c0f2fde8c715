#pragma once

// Helpers for tests. Every test case runs in its own sandbox (see main.cpp),
// so these write system paths (/var/packages, /etc, /volume1, ...) directly.

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tavotest {

using KeyValues = std::vector<std::pair<std::string, std::string>>;
using FileMap = std::map<std::string, std::string>;  // relative path -> content

// The stand-in's state directory and its records.
extern const char kPlatformDir[];  // "/var/tavo/platform"

// --- plain files -------------------------------------------------------------

// Writes content to path, creating missing parent directories; fails the test on error.
void WriteFile(const std::string &path, const std::string &content, mode_t mode = 0644);
// Appends content to path (parents created).
void AppendFile(const std::string &path, const std::string &content);
// The file's bytes; empty when it cannot be read.
std::string ReadFile(const std::string &path);
// The file's lines without their newline; empty when it cannot be read.
std::vector<std::string> ReadLines(const std::string &path);
// True when something (file, directory, link target or not) exists at path.
bool Exists(const std::string &path);
bool IsDir(const std::string &path);
// Link target, or empty.
std::string ReadLink(const std::string &path);
// mkdir -p with the given mode for the directories made.
void MakeDirs(const std::string &path, mode_t mode = 0755);
// rm -rf without a shell.
void RemoveAll(const std::string &path);
// Permission bits (07777) of path, or -1.
int FileMode(const std::string &path);

// --- key-value files ---------------------------------------------------------

// Writes key="value" lines in the given order (values always quoted).
void WriteKeyValueFile(const std::string &path, const KeyValues &kv);
void WriteKeyValueFile(const std::string &path, const std::map<std::string, std::string> &kv);
// Reads key=value lines the way the NAS does: quotes stripped, last one wins.
std::map<std::string, std::string> ReadKeyValueFile(const std::string &path);

// --- installed packages ------------------------------------------------------

// An installed package as the registry keeps it under /var/packages/<name>.
struct PackageDir {
    std::string name;
    std::string version = "1.0-0001";
    KeyValues info;  // INFO keys after package= and version= (added for you)
    std::map<std::string, std::string> scripts;  // script name -> shell body ("exit 0")
    FileMap files;                               // other members, e.g. {"conf/PKG_DEPS", "..."}
    FileMap payload;                             // files made under the target directory
    std::string target;      // default /volume1/@appstore/<name>; "-" makes no link
    bool enabled = false;    // the enabled marker
    bool makeTarget = true;  // create the target directory itself
};

// Builds the registry directory: INFO, scripts/ (0755, "#!/bin/sh" prepended
// when the body has no "#!"), other files, target link, enabled marker, and
// the payload under the target. Answers the registry directory path.
std::string MakePackageDir(const PackageDir &pkg);

// The INFO text (package=, version=, then the extra keys) of a package.
std::string InfoText(const std::string &name, const std::string &version, const KeyValues &info);

// --- package files (tpk) -----------------------------------------------------

// Members of a tpk file.
struct Tpk {
    std::string name;  // package= (and the default file name)
    std::string version = "1.0-0001";
    KeyValues info;       // INFO keys after package= and version=
    std::string rawInfo;  // when set, INFO is exactly this text
    bool withInfo = true;
    FileMap payload;                             // files inside package.tgz
    bool withPayload = true;                     // false leaves package.tgz out
    std::map<std::string, std::string> scripts;  // scripts/<name>, 0755, shell bodies
    std::string pkgDeps;                         // conf/PKG_DEPS when not empty
    std::string pkgConx;                         // conf/PKG_CONX when not empty
    std::string resource;                        // conf/resource when not empty
    FileMap wizard;                              // WIZARD_UIFILES/<name>
    FileMap files;                               // any other member: icons, LICENSE, ...
    bool checksum = false;                       // add checksum=<md5 of package.tgz> to INFO
};

// Builds the tpk at path with /bin/tar (an uncompressed tar; package.tgz
// inside is a gzip tar made with /bin/tar too). Fails the test on error.
void BuildTpk(const std::string &path, const Tpk &tpk);
// MD5 hex digest of a file (via openssl), used for the checksum key.
std::string Md5Hex(const std::string &path);

// --- platform records under /var/tavo/platform -------------------------------

// Full path of a file of the stand-in's state: PlatformPath("actions.log").
std::string PlatformPath(const std::string &rel);
// Lines of a record: "actions.log", "events.log", "notifications.log",
// "app-privileges.log", "mail.log".
std::vector<std::string> PlatformLog(const std::string &name);
// True when one of lines contains needle.
bool AnyContains(const std::vector<std::string> &lines, const std::string &needle);
// Turns a flag knob on (creates the file with content) / off (removes it).
void SetKnob(const std::string &rel, const std::string &content = "");
void ClearKnob(const std::string &rel);

// --- system log --------------------------------------------------------------

// One line the library sent to syslog inside this sandbox.
struct SyslogLine {
    int priority = -1;    // 0..7 (LOG_ERR is 3)
    int facility = -1;    // facility number (LOG_USER is 1)
    std::string ident;    // program name as sent
    std::string message;  // text after the header, e.g. "pkgtool:42 Failed ..."
};

// Path of the captured log inside the sandbox.
extern const char kSyslogPath[];  // "/var/tavo/platform/syslog.log"
// Every line captured so far (waits briefly until lines sent before the call have arrived).
std::vector<SyslogLine> SyslogLines();
// Messages only.
std::vector<std::string> SyslogMessages();
// True when some message contains needle.
bool SyslogContains(const std::string &needle);

// --- processes ---------------------------------------------------------------

struct RunResult {
    int status = -1;  // exit status, or 128+signal, or -1 when it could not run
    std::string out;  // standard output and error, interleaved
};
// Runs argv (argv[0] a path) and waits; no shell.
RunResult RunProgram(const std::vector<std::string> &argv);
// Runs a shell script body with /bin/sh -c (for setting up fixtures).
RunResult RunShell(const std::string &script);
// Short names; inside a TEST body write them qualified (tavotest::Run), since
// testing::Test has a Run() of its own.
inline RunResult Run(const std::vector<std::string> &argv) { return RunProgram(argv); }
inline RunResult Sh(const std::string &script) { return RunShell(script); }

// --- a second, unprivileged local user -----------------------------------------

// The local user the attack tests act as (a shell account with no groups): uid and gid 65534.
constexpr uid_t kLocalUser = 65534;
// Empty when this sandbox can run code as kLocalUser beside root; otherwise why not, for the
// skip message (a user namespace that maps a single id has no second user).
std::string LocalUserUnavailable();
// Runs argv as the local user and waits (status 126: the user could not be become).
RunResult RunAsLocalUser(const std::vector<std::string> &argv);
// Runs a shell script body as the local user.
RunResult ShAsLocalUser(const std::string &script);
// Runs body in a forked child as the local user; its answer is the exit status.
int AsLocalUser(const std::function<int()> &body);
// Runs the shell body again and again as the local user, in a process group of its own,
// until stop() or the end of the object: the racing attacker.
class LocalUserLoop {
  public:
    explicit LocalUserLoop(const std::string &script);
    ~LocalUserLoop();
    LocalUserLoop(const LocalUserLoop &) = delete;
    LocalUserLoop &operator=(const LocalUserLoop &) = delete;
    void stop();

  private:
    pid_t pid_ = -1;
};

// A new pseudo-terminal, as the one a person types root's commands at. attach() (in a child)
// makes it the controlling terminal and standard input of the calling process; typed() is what
// someone pushed into its input (TIOCSTI) and nobody has read.
class Terminal {
  public:
    Terminal();
    ~Terminal();
    Terminal(const Terminal &) = delete;
    Terminal &operator=(const Terminal &) = delete;
    bool ok() const { return master_ >= 0; }
    bool attach() const;
    std::string typed() const;

  private:
    int master_ = -1;
    std::string slave_;
};

// A shell line that sets $typed to the terminals it pushed a character into through TIOCSTI:
// /dev/tty and every terminal among the descriptors it can open under /proc.
extern const char kTypeIntoTerminals[];

// True when this process runs inside a sandbox.
bool InSandbox();
// The sandbox program of this build (tools/sandbox's binary).
std::string SandboxProgram();

}  // namespace tavotest
