/*
 * Keeps each task as one JSON record file in the "tasks" state directory, where several processes
 * can work on the same task. A Task object holds a copy of the properties and the finished flag;
 * changes go to that copy, and save() writes the whole record, at once or when the outermost
 * update ends. Saving and removing take a lock on the directory, and a save after opening refuses
 * to recreate a record that is gone. TaskMgr looks tasks up by id and hands out just those whose
 * record names its owner.
 */
#include "tavoplatform/task.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <unistd.h>

#include "internal.h"

using namespace tavoplat;

static const char kSrc[] = "task";

namespace LMX {

namespace {

std::string tasksDir() { return statePath("tasks"); }

// Task identifiers become file names: [A-Za-z0-9_-] stay, every other byte is %XX.
std::string encodeId(const std::string &id) {
    std::string out;
    for (unsigned char c : id) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '_' || c == '-') {
            out += static_cast<char>(c);
        } else {
            char hex[4];
            // The loop variable is an unsigned char, so a byte above 0x7F still prints as two
            // digits and the text fits hex with its NUL. '/' becomes "%2F" and '.' becomes "%2E",
            // so no id can leave the directory.
            snprintf(hex, sizeof(hex), "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

// False also when the JSON is no object, so callers may look up members by name without a check.
bool loadRecord(const std::string &path, Json::Value &rec) {
    std::string text;
    if (!readFile(path, text)) return false;
    Json::CharReaderBuilder b;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    std::string errs;
    return r->parse(text.data(), text.data() + text.size(), &rec, &errs) && rec.isObject();
}

// Held while a record is checked and written or removed, so that a write of a record that
// another process removed cannot bring it back.
class DirLock {
  public:
    // The directory is locked because a record file may not exist yet or may be unlinked
    // meanwhile.
    DirLock() : m_fd(open(tasksDir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        if (m_fd >= 0 && flock(m_fd, LOCK_EX) != 0) {
            close(m_fd);
            m_fd = -1;
        }
    }
    ~DirLock() {
        if (m_fd >= 0) close(m_fd);
    }
    // A copy would close the descriptor twice and drop the lock early.
    DirLock(const DirLock &) = delete;
    DirLock &operator=(const DirLock &) = delete;
    bool held() const { return m_fd >= 0; }

  private:
    int m_fd;
};

}  // namespace

std::string Task::recordPath(const std::string &id) {
    return tasksDir() + "/" + encodeId(id) + ".json";
}

// Undoes encodeId(): "a%2Fb.json" gives "a/b". A '%' without two hex digits after it stays as it
// is.
std::string Task::idFromRecordName(const std::string &fileName) {
    std::string base = fileName;
    if (base.size() > 5 && base.compare(base.size() - 5, 5, ".json") == 0)
        base.resize(base.size() - 5);
    auto hexVal = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    std::string out;
    for (size_t i = 0; i < base.size(); ++i) {
        int hi = -1, lo = -1;
        if (base[i] == '%' && i + 2 < base.size()) {
            hi = hexVal(base[i + 1]);
            lo = hexVal(base[i + 2]);
        }
        if (hi >= 0 && lo >= 0) {
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else {
            out += base[i];
        }
    }
    return out;
}

Task::Task(const std::string &owner, const std::string &id)
    : m_owner(owner), m_id(id), m_props(Json::objectValue) {
    // An existing record wins, its owner included; a new one is written when none can be loaded.
    if (!reload()) save(true);
}

bool Task::save(bool create) {
    Json::Value rec(Json::objectValue);
    rec["id"] = m_id;
    rec["owner"] = m_owner;
    rec["properties"] = m_props;
    rec["finished"] = m_finished;
    Json::StreamWriterBuilder w;
    w["indentation"] = "";
    // The directory has to exist before DirLock can open it.
    if (!mkdirs(tasksDir(), 0755)) {
        setErr(errFromErrno(errno), kSrc, __LINE__);
        return false;
    }
    DirLock lock;
    if (!lock.held()) {
        setErr(errFromErrno(errno), kSrc, __LINE__);
        return false;
    }
    // Only opening a task makes its record; once removed, it stays removed.
    if (!create && access(recordPath(m_id).c_str(), F_OK) != 0) {
        setErr(errFromErrno(ENOENT), kSrc, __LINE__);
        errno = ENOENT;
        return false;
    }
    if (!writeText(recordPath(m_id), Json::writeString(w, rec) + "\n")) {
        setErr(errFromErrno(errno), kSrc, __LINE__);
        return false;
    }
    return true;
}

bool Task::setProperty(const std::string &name, const Json::Value &value) {
    m_props[name] = value;
    // Inside an update nothing is written yet, so true means no more than that the copy changed.
    return m_updateDepth > 0 ? true : save();
}

Json::Value Task::getProperty(const std::string &name) const {
    return m_props.isMember(name) ? m_props[name] : Json::Value();
}

void Task::beginUpdate() { ++m_updateDepth; }

bool Task::endUpdate() {
    if (m_updateDepth > 0) --m_updateDepth;
    // Of two nested updates the first end leaves depth 1 and writes nothing; the second saves. An
    // end without a begin saves too.
    return m_updateDepth > 0 ? true : save();
}

bool Task::reload() {
    Json::Value rec;
    // Reset before loading, so a failed reload leaves no properties and an unfinished task, but
    // keeps the owner.
    m_props = Json::Value(Json::objectValue);
    m_finished = false;
    if (!loadRecord(recordPath(m_id), rec)) return false;
    if (rec["properties"].isObject()) m_props = rec["properties"];
    if (rec["owner"].isString()) m_owner = rec["owner"].asString();
    m_finished = rec["finished"].isBool() && rec["finished"].asBool();
    return true;
}

bool Task::remove() {
    DirLock lock;
    if (unlink(recordPath(m_id).c_str()) != 0 && errno != ENOENT) {
        setErr(errFromErrno(errno), kSrc, __LINE__);
        return false;
    }
    return true;
}

bool Task::finish(bool removeRecord) {
    m_finished = true;
    // Saves even inside an open update. With removal the flag stays in this object and is not
    // written.
    return removeRecord ? remove() : save();
}

TaskMgr::TaskMgr(const std::string &owner) : m_owner(owner) {}

bool TaskMgr::hasTask(const std::string &id) const {
    Json::Value rec;
    return loadRecord(Task::recordPath(id), rec) && rec["owner"].isString() &&
           rec["owner"].asString() == m_owner;
}

std::unique_ptr<Task> TaskMgr::getTask(const std::string &id) const {
    // Checked first because the Task constructor would create a record for an unknown id.
    if (!hasTask(id)) return nullptr;
    return std::unique_ptr<Task>(new Task(m_owner, id));
}

}  // namespace LMX
