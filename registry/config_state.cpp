/*
 * Keeps a JSON record of each failed package configuration and answers questions from it.
 * PMSRecordConfigFailure builds the record from the journal and the manager's parameters.
 * PMSGetConfigurationFailure reads it back and rebuilds it field by field, and
 * PMSConfigFailureReason puts that result into words for people. PMSListUnconfigured goes by file
 * names alone, so it can name a package whose record PMSGetConfigurationFailure then rejects.
 */
#include "registry/config_state.h"

#include <dirent.h>
#include <time.h>

#include <string>
#include <vector>

#include "registry/failed_run.h"
#include "registry/journal.h"
#include "tavopkg/info_file.h"
#include "tavopkg/json_util.h"
#include "tavopkg/package_manager.h"
#include "tavopkg/recovery.h"
#include "tavopkg/registry_paths.h"
#include "util/barrier.h"
#include "util/log.h"
#include "util/raii.h"

static const char kLogSource[] = "pkginstall";

namespace TAVOPackageTool {

void PMSRecordConfigFailure(PackageManager &mgr, const Journal &j, const std::string &step,
                            bool startAfter) try {
    Json::Value record(Json::objectValue);
    record["operation"] = j.op;
    record["step"] = step;
    record["version"] = j.newVersion;
    record["old_version"] = j.oldVersion;
    const Json::Value run = mgr.getJsonParam("run");
    // The first source with text wins: the kept run, then the "reason" parameter, then the step
    // itself. With neither of the first two, step "postinst" gives "postinst failed", so the
    // reason is never empty.
    std::string reason = PMSFailedRunText(run);
    if (reason.empty()) reason = mgr.getMapParam("reason");
    if (reason.empty()) reason = step + " failed";
    record["reason"] = reason;
    if (run.isObject()) record["run"] = run;
    record["start"] = startAfter;
    Json::Value stopped(Json::arrayValue);
    for (const std::string &s : j.stopped) stopped.append(s);
    record["stopped"] = stopped;
    record["time"] = static_cast<Json::Int64>(time(nullptr));
    // The function returns nothing, so a write that fails shows only in the log.
    if (!PrepareRecoveryDir() || !toFile(record, PMSRegistryConfigFailedPath(j.name), 0644)) {
        PKG_LOG("%s:%d Failed to record the failed configuration of %s, %m", j.name.c_str());
    }
    PKG_LOG("%s:%d %s is installed but not configured: %s", j.name.c_str(), reason.c_str());
} catch (...) {
    PKG_ESCAPED_VOID();
}

std::string PMSConfigFailureReason(const std::string &name) try {
    Json::Value record;
    if (!PMSGetConfigurationFailure(name, record)) return std::string();
    return "its " + record["step"].asString() + " failed (" + record["reason"].asString() +
           "); finish it with \"tavopkg configure " + name + "\" or install the package again";
} catch (...) {
    return PKG_ESCAPED(std::string());
}

std::vector<std::string> PMSListUnconfigured() try {
    std::vector<std::string> names;
    Util::Dir d(opendir(PMSJournalDir().c_str()));
    if (!d) return names;
    const std::string prefix = "config_failed.", suffix = ".json";
    while (struct dirent *e = readdir(d.get())) {
        const std::string entry = e->d_name;
        // Strictly longer, so that a file with nothing between prefix and suffix is passed over.
        if (entry.size() > prefix.size() + suffix.size() &&
            entry.compare(0, prefix.size(), prefix) == 0 &&
            entry.compare(entry.size() - suffix.size(), suffix.size(), suffix) == 0) {
            // For "config_failed.foo.json", 22 characters, the prefix takes 14 and the suffix 5,
            // which leaves 3 from position 14: "foo".
            const std::string name =
                entry.substr(prefix.size(), entry.size() - prefix.size() - suffix.size());
            if (PMSIsLegalPackageName(name)) names.push_back(name);
        }
    }
    return names;
} catch (...) {
    return PKG_ESCAPED(std::vector<std::string>());
}

bool PMSGetConfigurationFailure(const std::string &name, Json::Value &record) try {
    // The name becomes part of a path, so it is checked first. Both refusals come before record is
    // touched, which leaves the caller's value as it was.
    if (!PMSIsLegalPackageName(name)) return false;
    Json::Value v;
    if (!fromFile(v, PMSRegistryConfigFailedPath(name)) || !v.isObject()) return false;
    // Only what a record of ours holds is handed on: strings where strings belong.
    record = Json::Value(Json::objectValue);
    for (const char *key : {"operation", "step", "version", "old_version", "reason"})
        record[key] = v[key].isString() ? v[key].asString() : std::string();
    if (v["run"].isObject()) record["run"] = v["run"];
    record["start"] = v["start"].isBool() && v["start"].asBool();
    record["stopped"] = Json::Value(Json::arrayValue);
    // A bad entry is dropped by itself; the others keep their order.
    if (v["stopped"].isArray())
        for (const Json::Value &s : v["stopped"])
            if (s.isString() && PMSIsLegalPackageName(s.asString())) record["stopped"].append(s);
    record["time"] = v["time"].isInt64() ? v["time"].asInt64() : 0;
    return true;
} catch (...) {
    return PKG_ESCAPED(false);
}

}  // namespace TAVOPackageTool
