/*
 * Stores the state of an operation as one JSON file a package, and beside it a short-lived note of
 * the program the operation is running. SaveJournal and NoteRunningProgram both go through
 * PrepareRecoveryDir before they write, so nothing is put into a directory that fails its checks.
 * Reading is strict about the package name and lenient about the rest: JournalFromJson gives a
 * missing or wrongly typed text or flag an empty or false value. DropJournal ends both files
 * together, while EndOrphanedProgram uses up the note alone and leaves the journal for recovery.
 */
#include "registry/journal.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tavopkg/info_file.h"
#include "tavopkg/json_util.h"
#include "tavopkg/registry_paths.h"
#include "util/fs.h"
#include "util/log.h"
#include "util/raii.h"

static const char kLogSource[] = "pkginstall";

namespace TAVOPackageTool {

namespace {

const char kJournalPrefix[] = "journal.";
const char kJournalSuffix[] = ".json";
const char kRunningPrefix[] = "running.";
// Constant-initialised, so a registration from another static initializer is never lost.
RecoveryHook g_recoveryHook = nullptr;

std::string runningPath(const std::string &name) {
    return PMSJoinPath(RecoveryDir(), kRunningPrefix + name);
}

}  // namespace

// The library's place: root's alone, made when missing.
bool PrepareRecoveryDir() {
    const std::string dir = RecoveryDir();
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        PKG_LOG("%s:%d Failed to mkdir [%s], %m", dir.c_str());
        return false;
    }
    struct stat st;
    // lstat does not follow links, so a link standing in the directory's place is refused, as is a
    // directory of another user. No call has failed when only the type or owner is wrong, hence
    // the errno set by hand for callers that report it.
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
        PKG_LOG("%s:%d Refuse to use %s: not a directory of ours", dir.c_str());
        errno = EPERM;
        return false;
    }
    // The mask covers the set-id and sticky bits too, so 01700 is put back to 0700 just as 0755
    // is.
    if ((st.st_mode & 07777) != 0700 && chmod(dir.c_str(), 0700) != 0) {
        PKG_LOG("%s:%d Failed to chmod %s, %m", dir.c_str());
        return false;
    }
    return true;
}

namespace {

// A process id can be used again after its process ends; the start time and boot id tell the
// recorded process from a later one with the same number.
Json::Value stampJson(const Util::ProcessStamp &s) {
    Json::Value v(Json::objectValue);
    v["pid"] = static_cast<Json::Int64>(s.pid);
    v["start"] = static_cast<Json::UInt64>(s.start);
    v["boot"] = s.boot;
    return v;
}

}  // namespace

std::string RecoveryDir() { return PMSJournalDir(); }

std::string JournalPath(const std::string &name) {
    return PMSJoinPath(RecoveryDir(), kJournalPrefix + name + kJournalSuffix);
}

// Names come in directory order and are not checked here; LoadJournal refuses the ones that are
// not legal. For "journal.foo.json", 16 characters, 8 for the prefix and 5 for the suffix leave
// "foo".
std::vector<std::string> JournalNames() {
    std::vector<std::string> names;
    Util::Dir d(opendir(RecoveryDir().c_str()));
    if (!d) return names;
    const std::string prefix = kJournalPrefix, suffix = kJournalSuffix;
    while (struct dirent *e = readdir(d.get())) {
        const std::string entry = e->d_name;
        // The temporary file of an interrupted journal write does not end in the suffix.
        if (entry.size() > prefix.size() + suffix.size() &&
            entry.compare(0, prefix.size(), prefix) == 0 &&
            entry.compare(entry.size() - suffix.size(), suffix.size(), suffix) == 0)
            names.push_back(
                entry.substr(prefix.size(), entry.size() - prefix.size() - suffix.size()));
    }
    return names;
}

Json::Value JournalToJson(const Journal &j) {
    Json::Value v(Json::objectValue);
    v["operation"] = j.op;
    v["step"] = j.step;
    v["package"] = j.name;
    v["old_version"] = j.oldVersion;
    v["new_version"] = j.newVersion;
    v["file"] = j.file;
    v["volume"] = j.volume;
    v["work_dir"] = j.workDir;
    v["target"] = j.target;
    v["old_target"] = j.oldTarget;
    // The two aside paths are derived from oldTarget and name, and JournalFromJson does not read
    // them back. An install with no old target gets an empty target_aside.
    v["target_aside"] = j.oldTarget.empty() ? "" : PMSTargetAsidePath(j.oldTarget);
    v["registry_aside"] = PMSRegistryAsidePath(j.name);
    v["running"] = j.running;
    v["enabled"] = j.enabled;
    v["start"] = j.start;
    v["stop_issued"] = j.stopIssued;
    v["force"] = j.force;
    Json::Value stopped(Json::arrayValue);
    for (const std::string &s : j.stopped) stopped.append(s);
    v["stopped"] = stopped;
    Json::Value scratch(Json::arrayValue);
    for (const std::string &s : j.scratch) scratch.append(s);
    v["scratch"] = scratch;
    // The same pid is also inside "owner"; the reader falls back on this one when "owner" is not
    // an object.
    v["pid"] = static_cast<Json::Int64>(j.owner.pid);
    v["owner"] = stampJson(j.owner);
    return v;
}

bool JournalFromJson(const Json::Value &v, Journal &j) {
    if (!v.isObject() || !v["package"].isString() || !v["operation"].isString()) return false;
    auto text = [&](const char *key) {
        const Json::Value &m = v[key];
        return m.isString() ? m.asString() : std::string();
    };
    auto flag = [&](const char *key) { return v[key].isBool() && v[key].asBool(); };
    // Appends to out without clearing it, so j must come in with empty lists or old entries stay
    // in front of those read.
    auto names = [&](const char *key, std::vector<std::string> &out) {
        if (!v[key].isArray()) return;
        for (const Json::Value &s : v[key])
            if (s.isString()) out.push_back(s.asString());
    };
    j.op = text("operation");
    j.step = text("step");
    j.name = text("package");
    j.oldVersion = text("old_version");
    j.newVersion = text("new_version");
    j.file = text("file");
    j.volume = text("volume");
    j.workDir = text("work_dir");
    j.target = text("target");
    j.oldTarget = text("old_target");
    j.running = flag("running");
    j.enabled = flag("enabled");
    j.start = flag("start");
    j.stopIssued = flag("stop_issued");
    // Journals of earlier versions did not say: then what ran or was enabled was stopped.
    if (!v.isMember("stop_issued")) j.stopIssued = j.running || j.enabled || !v["stopped"].empty();
    j.force = flag("force");
    names("stopped", j.stopped);
    names("scratch", j.scratch);
    const Json::Value &owner = v["owner"];
    // An owner object without a usable pid does not fall back on the outer one; j.owner.pid then
    // keeps the value it came with.
    const Json::Value &pid = owner.isObject() ? owner["pid"] : v["pid"];
    // Only values a process id can take: anything else names no process.
    if (pid.isIntegral() && pid.asInt64() > 0 && pid.asInt64() < (1LL << 31))
        j.owner.pid = static_cast<long>(pid.asInt64());
    if (owner.isObject()) {
        if (owner["start"].isUInt64()) j.owner.start = owner["start"].asUInt64();
        if (owner["boot"].isString()) j.owner.boot = owner["boot"].asString();
    }
    // Checked last, so j is already filled in when the answer is false; callers must not use it
    // then.
    return PMSIsLegalPackageName(j.name);
}

bool SaveJournal(const Journal &j) {
    if (!PrepareRecoveryDir()) return false;
    if (!toFile(JournalToJson(j), JournalPath(j.name), 0600)) {
        // Logging may change errno, which the caller needs to learn why the write failed.
        const int e = errno;
        PKG_LOG("%s:%d Failed to write %s, %m", JournalPath(j.name).c_str());
        errno = e;
        return false;
    }
    return true;
}

// The name inside the file must match the one asked for, so a journal copied to another package's
// path is not taken for that package's.
bool LoadJournal(const std::string &name, Journal &j) {
    Json::Value v;
    return PMSIsLegalPackageName(name) && fromFile(v, JournalPath(name)) && JournalFromJson(v, j) &&
           j.name == name;
}

void DropJournal(const std::string &name) {
    unlink(JournalPath(name).c_str());
    ClearRunningProgram(name);
}

void NoteRunningProgram(const std::string &name, long pgid) {
    if (!PMSIsLegalPackageName(name) || !PrepareRecoveryDir()) return;
    Json::Value v(Json::objectValue);
    v["pgid"] = static_cast<Json::Int64>(pgid);
    // The group id is looked up as a process id, that of the group's leader. The start time found
    // here is what EndOrphanedProgram later hands on to recognise the same group.
    v["start"] = static_cast<Json::UInt64>(Util::StartTime(pgid));
    v["boot"] = Util::BootId();
    const std::string text = toString(v);
    // Only this boot needs it: a crash of the machine ends the program too.
    const std::string path = runningPath(name);
    // The text goes to a new file that is then renamed over the note, so a reader finds the old
    // note or the new one whole. O_EXCL makes an existing file of that name an error instead of
    // writing into it.
    const std::string tmp = path + ".tmp" + std::to_string(Util::RandomWord());
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const bool whole = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    // A short write counts as failure: the temporary file goes and an earlier note stays in place.
    if (!whole || rename(tmp.c_str(), path.c_str()) != 0) unlink(tmp.c_str());
}

void ClearRunningProgram(const std::string &name) {
    if (PMSIsLegalPackageName(name)) unlink(runningPath(name).c_str());
}

bool EndOrphanedProgram(const std::string &name) {
    Json::Value v;
    // A note that lacks a field or has one of the wrong type ends nothing, since the group could
    // not be told from a later one with the same id.
    if (!PMSIsLegalPackageName(name) || !fromFile(v, runningPath(name)) || !v.isObject() ||
        !v["pgid"].isIntegral() || !v["start"].isUInt64() || !v["boot"].isString())
        return false;
    const bool ended = Util::EndProcessGroup(static_cast<long>(v["pgid"].asInt64()),
                                             v["start"].asUInt64(), v["boot"].asString(), 5000);
    if (ended)
        PKG_LOG("%s:%d Ended process group %lld that the cut operation on %s left running",
                static_cast<long long>(v["pgid"].asInt64()), name.c_str());
    // The note goes even when nothing was ended, so a second call finds none and returns false.
    ClearRunningProgram(name);
    return ended;
}

void SetRecoveryHook(RecoveryHook hook) { g_recoveryHook = hook; }

// Does nothing until a hook has been set.
void RunRecoveryHook() {
    if (g_recoveryHook) g_recoveryHook();
}

}  // namespace TAVOPackageTool
