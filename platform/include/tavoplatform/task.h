#pragma once

// Background-task records that the web desktop polls: one JSON file a task under
// /var/tavo/platform/tasks/, holding the owner, the properties and a finished flag.

#include <json/json.h>
#include <tavoplatform/error.h>

#include <memory>
#include <string>

namespace LMX {

class TAVOPLATFORM_API Task {
  public:
    // Opens task id of owner (such as "@administrators"), creating its record when missing.
    Task(const std::string &owner, const std::string &id);

    // Sets one property; written at once, or at endUpdate inside an update. False on a write
    // failure, or when the record was removed meanwhile (it is not made again).
    bool setProperty(const std::string &name, const Json::Value &value);
    // One property; null when missing.
    Json::Value getProperty(const std::string &name) const;
    // Starts a group of property writes that readers see together.
    void beginUpdate();
    // Writes the group; false on a write failure.
    bool endUpdate();
    // Re-reads the record; false (and no properties) when it no longer exists.
    bool reload();
    // Deletes the record; false when it could not be deleted.
    bool remove();
    // Marks the task ended; with removeRecord true the record is deleted instead. False on failure.
    bool finish(bool removeRecord);
    // True once the task is marked ended.
    bool isFinished() const { return m_finished; }
    // The task's identifier.
    const std::string &getTaskId() const { return m_id; }
    // The task's owner.
    const std::string &getOwner() const { return m_owner; }

    // The record file of task id.
    static std::string recordPath(const std::string &id);
    // The task identifier of a record file name (the inverse of recordPath's last component).
    static std::string idFromRecordName(const std::string &fileName);

  private:
    // Writes the record; an existing one only, unless create.
    bool save(bool create = false);

    std::string m_owner;
    std::string m_id;
    Json::Value m_props;
    bool m_finished = false;
    int m_updateDepth = 0;
};

class TAVOPLATFORM_API TaskMgr {
  public:
    // The tasks of owner.
    explicit TaskMgr(const std::string &owner);
    // True when a record of task id owned by this owner exists.
    bool hasTask(const std::string &id) const;
    // Opens task id; null when there is no such record of this owner.
    std::unique_ptr<Task> getTask(const std::string &id) const;

  private:
    std::string m_owner;
};

}  // namespace LMX
