// Reporting failed operations: the result code's name and number, what it
// means, and the message parameters the operation left behind.

#include <cstdio>
#include <vector>

#include "tavopkg/package_log.h"
#include "tavopkg/package_manager.h"
#include "tools/tavopkg/cli.h"

namespace tavocli {

namespace {

// The message parameters the library documents, by result code.
const char *const kTextParams[] = {"oldver", "curver", "deppkg", "message_key", "reason"};
// These are read as JSON values, the ones above as plain text. "missing" and "stopped" also supply
// the names in ManagerFailure's message.
const char *const kJsonParams[] = {"services", "missing", "stopped"};

// Strings come out without quotes and null as nothing. The empty indentation keeps other values on
// one line, such as ["a","b"].
std::string ValueText(const Json::Value &v) {
    if (v.isString()) return v.asString();
    if (v.isNull()) return "";
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    return Json::writeString(b, v);
}

}  // namespace

std::string ResultName(int code) {
    const char *name = TAVOPackageTool::PMSGetResultName(code);
    return name ? name : "code " + std::to_string(code);
}

// The library's text goes first. Only a code it has no text for, from 1 to 254, is taken as a
// script's exit status: 3 then gives "the package's script answered 3".
std::string ResultMessage(int code) {
    if (const char *text = TAVOPackageTool::PMSGetResultText(code)) return text;
    if (code > 0 && code < 255) return "the package's script answered " + std::to_string(code);
    return "unknown result";
}

// The base that the other failures build on. params is an object from the start, even with nothing
// in it, and callers replace the message when they know more.
Json::Value CodeFailure(int code) {
    Json::Value f;
    f["code"] = code;
    f["name"] = ResultName(code);
    f["message"] = ResultMessage(code);
    f["params"] = Json::Value(Json::objectValue);
    return f;
}

// Null when there was no run, which ManagerFailure tests before adding "script". Keys missing from
// run read as null, because run is const and is not extended by the lookup.
Json::Value ScriptOfRun(const Json::Value &run) {
    if (!run.isObject()) return Json::Value();
    Json::Value script;
    script["command"] = run["command"];
    script["exit_status"] = run["exit_status"];
    script["last_lines"] = run.get("last_lines", Json::Value(Json::arrayValue));
    if (run.isMember("problem")) script["problem"] = run["problem"];
    // The type is tested first because asBool throws on a string. time_limit is present only
    // together with timed_out.
    if (run["timed_out"].isBool() && run["timed_out"].asBool()) {
        script["timed_out"] = true;
        script["time_limit"] = run["time_limit"];
    }
    return script;
}

Json::Value StatusFailure(const std::string &name, int status) {
    // The status numbers are not result codes: each failing one has the code that says it.
    int code = TAVOPackageTool::PKG_ERR_FAILED;
    // A status not listed keeps PKG_ERR_FAILED; 255, for example, becomes PKG_ERR_NOT_INSTALLED.
    switch (status) {
        case 150:
            code = TAVOPackageTool::PKG_ERR_BROKEN;
            break;
        case 255:
            code = TAVOPackageTool::PKG_ERR_NOT_INSTALLED;
            break;
        case 256:
            code = TAVOPackageTool::PKG_ERR_LIMIT_VERSION;
            break;
        case 257:
            code = TAVOPackageTool::PKG_ERR_LIMIT_SYSTEM;
            break;
        case 258:
            code = TAVOPackageTool::PKG_ERR_LIMIT_NON;
            break;
        default:
            break;
    }
    Json::Value f = CodeFailure(code);
    // Replaces the code's general text with the package's name and its status in words.
    f["message"] = name + " is " + StatusWord(status);
    f["params"]["name"] = name;
    return ErrorObject("status " + name, f);
}

// Gathers what the manager kept about its last operation. The message is settled in steps, each
// overriding the one before: the code's text, the note for a missing code, the library's reason,
// then the text for message_key.
Json::Value ManagerFailure(const PackageManager &mgr) {
    Json::Value data;
    const int code = mgr.getResult(data);
    Json::Value f = CodeFailure(code);
    // Some refusals (a package script that exits non-zero) leave no code of their own.
    if (code == TAVOPackageTool::PKG_ERR_NONE)
        f["message"] =
            "no result code was set; a package script may have refused (see tavopkg log NAME)";
    // A reference into f, so the parameters set below land in the failure itself.
    Json::Value &params = f["params"];
    for (const char *key : kTextParams) {
        const std::string v = mgr.getMapParam(key);
        // Empty values are left out, so the isMember tests further down also mean "not empty".
        if (!v.empty()) params[key] = v;
    }
    for (const char *key : kJsonParams) {
        const Json::Value v = mgr.getJsonParam(key);
        if (!v.isNull() && !(v.isString() && v.asString().empty())) params[key] = v;
    }
    // The number is turned into service names, which replace a "services" value the loop above may
    // have set. Zero names no service and is skipped.
    if (code == TAVOPackageTool::PKG_ERR_SERVICE_NOT_READY && mgr.getIntParam()) {
        Json::Value names;
        PackageManager::parseService(mgr.getIntParam(), names);
        params["services"] = names;
    }
    if (!data.isNull()) params["data"] = data;
    // The command or script that failed the operation, as the library kept it.
    const Json::Value script = ScriptOfRun(mgr.getJsonParam("run"));
    if (!script.isNull()) f["script"] = script;
    // A cause the library names says more than the code's text.
    if (params.isMember("reason")) f["message"] = params["reason"];
    // A check that names its user-interface message says it better than the code's text.
    if (params.isMember("message_key")) {
        // Built in the form MessageText expects: the key, then one element for each list that has
        // names. With "missing" a, b and "stopped" c, the key pkgmgr:depend_uninst_unstart gives
        // "packages it depends on are missing / not running: a, b / c".
        Json::Value messages(Json::arrayValue);
        messages.append(params["message_key"]);
        for (const char *key : {"missing", "stopped"}) {
            std::string names;
            for (const Json::Value &n : params.get(key, Json::Value(Json::arrayValue)))
                names += (names.empty() ? "" : ", ") + n.asString();
            if (!names.empty()) messages.append(names);
        }
        f["message"] = MessageText(messages);
    }
    return f;
}

// Adds how the package stands now, looked up afresh, so call it once the operation has ended.
void AddOutcome(Json::Value &failure, const std::string &name, const std::string &step) {
    if (!step.empty()) failure["step"] = step;
    failure["log"] = TAVOPackageTool::PMSGetPackageLogPath();
    Json::Value state;
    PackageInfo now;
    // An empty name is not looked up, and a lookup that brings no version counts as not installed.
    const bool installed =
        !name.empty() && PackageManager::getInstallPackageInfo(name, now) && !now.version.empty();
    state["name"] = name;
    state["installed"] = installed;
    state["version"] = installed ? now.version : "";
    if (installed) {
        PackageManager probe;
        const int st = probe.getPkgStatus(name);
        state["status"] = st;
        state["status_text"] = StatusWord(st);
    }
    failure["state"] = state;
}

// Works on a copy and sets "operation" anew: when ReportFailure wraps a failure from
// StatusFailure, its own what replaces "status NAME".
Json::Value ErrorObject(const std::string &what, const Json::Value &failure) {
    Json::Value e = failure;
    e["operation"] = what;
    if (!e.isMember("params")) e["params"] = Json::Value(Json::objectValue);
    return e;
}

// The text goes to stderr in both modes; json adds the error object. Absent members read as null
// through the const reference, so optional parts are tested with isMember before their lines are
// printed.
int ReportFailure(const std::string &what, const Json::Value &failure, bool json) {
    fprintf(stderr, "tavopkg: %s failed: %s (%d): %s\n", what.c_str(),
            failure["name"].asString().c_str(), failure["code"].asInt(),
            failure["message"].asString().c_str());
    const Json::Value &params = failure["params"];
    for (const std::string &key : params.getMemberNames()) {
        if (key == "message_key") continue;
        // The reason is dropped only when it already is the message. If message_key supplied the
        // message, the reason still gets its line.
        if (key == "reason" && params[key] == failure["message"]) continue;
        fprintf(stderr, "  %s: %s\n", key.c_str(), ValueText(params[key]).c_str());
    }
    if (params.isMember("messages"))
        fprintf(stderr, "  %s\n", MessageText(params["messages"]).c_str());
    if (failure.isMember("step"))
        fprintf(stderr, "  failed step: %s\n", failure["step"].asString().c_str());
    if (failure.isMember("script")) {
        const Json::Value &sc = failure["script"];
        const char *more = sc["last_lines"].empty() ? "" : "; its last lines:";
        // The order matters: exit_status is shown only when the command could be run and was not
        // stopped at its time limit.
        if (sc.isMember("problem"))
            fprintf(stderr, "  %s could not be run%s\n", sc["command"].asString().c_str(), more);
        else if (sc["timed_out"].isBool() && sc["timed_out"].asBool())
            fprintf(stderr, "  %s ran past its time limit of %d s and was stopped%s\n",
                    sc["command"].asString().c_str(), sc["time_limit"].asInt(), more);
        else
            fprintf(stderr, "  %s exited with %d%s\n", sc["command"].asString().c_str(),
                    sc["exit_status"].asInt(), more);
        for (const auto &l : sc["last_lines"]) fprintf(stderr, "    | %s\n", l.asString().c_str());
    }
    // The log line stands inside this block because its hint needs the package name from the
    // state.
    if (failure.isMember("state")) {
        const Json::Value &st = failure["state"];
        const std::string name = st["name"].asString();
        if (failure.isMember("log"))
            fprintf(stderr, "  full output: %s (tavopkg log %s)\n",
                    failure["log"].asString().c_str(), name.c_str());
        if (st["installed"].asBool())
            fprintf(stderr, "  state: %s %s is installed (%s)\n", name.c_str(),
                    st["version"].asString().c_str(), st["status_text"].asString().c_str());
        else
            fprintf(stderr, "  state: %s is not installed\n", name.c_str());
    }
    if (json) {
        Json::Value out;
        out["error"] = ErrorObject(what, failure);
        PrintJson(out);
    }
    return kExitFailed;
}

// stderr gets only the text; the code and its name appear in the JSON alone, with an empty
// operation.
int ReportError(const std::string &text, bool json, int code) {
    fprintf(stderr, "tavopkg: %s\n", text.c_str());
    if (json) {
        Json::Value f = CodeFailure(code);
        f["message"] = text;
        Json::Value out;
        out["error"] = ErrorObject("", f);
        PrintJson(out);
    }
    return kExitFailed;
}

// The first element is a message key, the others are its parameters. An unknown key is shown as it
// stands.
std::string MessageText(const Json::Value &messages) {
    struct Key {
        const char *key;
        const char *text;
    };
    // Texts that end in a colon or an open phrase rely on a parameter to complete them.
    static const Key kKeys[] = {
        {"error:error_error_system", "a system error occurred"},
        {"pkgmgr:pkgmgr_file_not_package", "the file is not a readable package"},
        {"pkgmgr:pkgmgr_not_tavo_publish", "the package is not signed by the system's publisher"},
        {"pkgmgr:pkgmgr_unknown_publisher", "the package's publisher is unknown"},
        {"pkgmgr:pkgmgr_no_signature", "the package has no signature"},
        {"pkgmgr:pkgmgr_cert_expired", "the package's certificate has expired"},
        {"pkgmgr:broken_package",
         "the package is broken (its payload does not match its checksum)"},
        {"pkgmgr:error_sys_no_space", "no volume has enough free space"},
        {"pkgmgr:pkgmgr_space_not_ready", "there is no usable volume"},
        {"pkgmgr:pkgmgr_pkg_required_newer_version", "the package needs operating system"},
        {"pkgmgr:conflict_packages", "the package conflicts with installed packages:"},
        {"pkgmgr:require_service", "the package needs the system service"},
        {"pkgmgr:require_php_nosafedir", "the package needs PHP without safe_mode_exec_dir"},
        {"tree:require_sshd", "the package needs the SSH service"},
        {"pkgmgr:depend_unstart", "packages it depends on are not running:"},
        {"pkgmgr:depend_uninst_unstart", "packages it depends on are missing / not running:"},
        {"pkgmgr:depend_packages", "packages it depends on are not installed:"},
        {"pkgmgr:pkgmgr_pkg_not_support_platform", "the package does not support this model:"},
        {"pkgmgr:port_conflict", "the package's admin port is in use:"},
        {"pkgmgr:pkgmgr_pkg_cannot_upgrade",
         "the package is installed and this file cannot upgrade it (no upgrade scripts)"},
    };
    if (!messages.isArray() || messages.empty()) return "";
    const std::string key = messages[0].asString();
    std::string text = key;
    for (const Key &k : kKeys) {
        if (key == k.key) {
            text = k.text;
            break;
        }
    }
    // Starts at 1, past the key: the first parameter follows a space, later ones " / ".
    for (Json::ArrayIndex i = 1; i < messages.size(); ++i) {
        text += i == 1 ? " " : " / ";
        text += ValueText(messages[i]);
    }
    return text;
}

}  // namespace tavocli
