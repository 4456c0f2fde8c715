// Reporting failed operations: the result code's name and number, what it
// means, and the message parameters the operation left behind.

#include <cstdio>

#include "tavopkg/package_manager.h"
#include "tools/tavopkg/cli.h"

namespace tavocli {

namespace {

// The message parameters the library documents, by result code.
const char *const kTextParams[] = {"oldver", "curver", "deppkg"};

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

std::string ResultMessage(int code) {
    if (const char *text = TAVOPackageTool::PMSGetResultText(code)) return text;
    if (code > 0 && code < 255) return "the package's script answered " + std::to_string(code);
    return "unknown result";
}

Json::Value CodeFailure(int code) {
    Json::Value f;
    f["code"] = code;
    f["name"] = ResultName(code);
    f["message"] = ResultMessage(code);
    f["params"] = Json::Value(Json::objectValue);
    return f;
}

Json::Value ManagerFailure(const PackageManager &mgr) {
    Json::Value data;
    const int code = mgr.getResult(data);
    Json::Value f = CodeFailure(code);
    // Some refusals (a package script that exits non-zero) leave no code of their own.
    if (code == TAVOPackageTool::PKG_ERR_NONE)
        f["message"] =
            "no result code was set; a package script may have refused (see tavopkg log NAME)";
    Json::Value &params = f["params"];
    for (const char *key : kTextParams) {
        const std::string v = mgr.getMapParam(key);
        if (!v.empty()) params[key] = v;
    }
    const Json::Value services = mgr.getJsonParam("services");
    if (!services.isNull() && !(services.isString() && services.asString().empty()))
        params["services"] = services;
    if (code == TAVOPackageTool::PKG_ERR_SERVICE_NOT_READY && mgr.getIntParam()) {
        Json::Value names;
        PackageManager::parseService(mgr.getIntParam(), names);
        params["services"] = names;
    }
    if (!data.isNull()) f["data"] = data;
    return f;
}

int ReportFailure(const std::string &what, const Json::Value &failure, bool json) {
    fprintf(stderr, "tavopkg: %s failed: %s (%d): %s\n", what.c_str(),
            failure["name"].asString().c_str(), failure["code"].asInt(),
            failure["message"].asString().c_str());
    const Json::Value &params = failure["params"];
    for (const std::string &key : params.getMemberNames())
        fprintf(stderr, "  %s: %s\n", key.c_str(), ValueText(params[key]).c_str());
    if (failure.isMember("data"))
        fprintf(stderr, "  data: %s\n", ValueText(failure["data"]).c_str());
    if (failure.isMember("messages"))
        fprintf(stderr, "  %s\n", MessageText(failure["messages"]).c_str());
    if (json) {
        Json::Value out;
        out["error"] = failure;
        out["error"]["operation"] = what;
        PrintJson(out);
    }
    return kExitFailed;
}

int ReportError(const std::string &text, bool json) {
    fprintf(stderr, "tavopkg: %s\n", text.c_str());
    if (json) {
        Json::Value out;
        out["error"]["message"] = text;
        PrintJson(out);
    }
    return kExitFailed;
}

std::string MessageText(const Json::Value &messages) {
    struct Key {
        const char *key;
        const char *text;
    };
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
    for (Json::ArrayIndex i = 1; i < messages.size(); ++i) {
        text += i == 1 ? " " : " / ";
        text += ValueText(messages[i]);
    }
    return text;
}

}  // namespace tavocli
