// Reporting failed operations: the result code's name and number, what it
// means, and the message parameters the operation left behind.

#include <cstdio>

#include "tavopkg/package_manager.h"
#include "tools/tavopkg/cli.h"

namespace tavocli {

namespace {

struct CodeText {
    int code;
    const char *name;
    const char *message;
};

const CodeText kCodes[] = {
    {0, "PKG_ERR_NONE", "success"},
    {150, "PKG_ERR_BROKEN", "the package is broken, or the file is not a valid package"},
    {255, "PKG_ERR_NOT_INSTALLED", "the package is not installed (or not found)"},
    {256, "PKG_ERR_NO_SCRIPT", "the package has no control script"},
    {257, "PKG_ERR_VOLUME", "the installation volume cannot be found or checked"},
    {258, "PKG_ERR_ARCH_MISMATCH", "the package is not made for this architecture or model"},
    {259, "PKG_ERR_LIMIT_VERSION", "this firmware does not allow this version of the package"},
    {260, "PKG_ERR_SERVICE_NOT_READY", "system services the package needs are not available"},
    {261, "PKG_ERR_BAD_INFO", "the package's INFO cannot be loaded, or its icons cannot be stored"},
    {262, "PKG_ERR_NOT_ENABLED", "the package is not enabled"},
    {263, "PKG_ERR_FAILED", "the operation failed"},
    {264, "PKG_ERR_LIMIT_NON", "this firmware does not allow the package"},
    {265, "PKG_ERR_LIMIT_SYSTEM", "this firmware reserves the package for the system"},
    {266, "PKG_ERR_LIMIT_CHECK", "the firmware's package limits could not be checked"},
    {267, "PKG_ERR_DOWNGRADE", "the offered version is older than the installed one"},
    {268, "PKG_ERR_DEPENDED", "installed packages depend on it"},
    {269, "PKG_ERR_UPGRADE_DEPENDED", "the upgrade is refused because of dependent packages"},
    {271, "PKG_ERR_RESTART_SERVICE", "a system service could not be restarted"},
    {272, "PKG_ERR_START_FAILED", "the package did not start"},
    {273, "PKG_ERR_STOP_FAILED", "the package did not stop"},
    {274, "PKG_ERR_DEP_CYCLE", "the package's dependencies form a cycle"},
    {275, "PKG_ERR_LOCK", "another package operation is running (the package lock is taken)"},
    {276, "PKG_ERR_UPGRADE_FAILED", "the upgrade failed"},
    {277, "PKG_ERR_INSTALL_FAILED", "the installation failed"},
    {278, "PKG_ERR_REINSTALL_FAILED", "the reinstallation of a broken package failed"},
    {279, "PKG_ERR_NO_SPACE", "there is not enough free space"},
    {282, "PKG_ERR_FIRMWARE_TOO_OLD", "the package needs a newer operating system"},
    {283, "PKG_ERR_PORT_CONFLICT", "the package's admin port is in use"},
    {284, "PKG_ERR_PACKAGE_CONFLICT", "the package conflicts with installed packages"},
    {285, "PKG_ERR_NO_VOLUME", "a required system service needs a volume and there is none"},
    {286, "PKG_ERR_SERVICE_NOT_RUNNING", "required system services are not running"},
    {287, "PKG_CODESIGN_OK", "the signature is accepted"},
    {288, "PKG_ERR_CODESIGN_LEVEL", "the package is not signed by the system's publisher"},
    {289, "PKG_ERR_CODESIGN_2", "the package's publisher is unknown"},
    {290, "PKG_ERR_CODESIGN_3", "the package has no signature"},
    {291, "PKG_ERR_CODESIGN_4", "the package's certificate has expired"},
    {292, "PKG_ERR_CODESIGN_5", "the package file is broken"},
    {293, "PKG_ERR_CODESIGN_FAILED", "the signature could not be checked"},
    {294, "PKG_ERR_ENUM", "the packages could not be listed, or some are unreadable"},
    {295, "PKG_ERR_SERVER", "the package server could not be queried, or a download failed"},
    {296, "PKG_ERR_RESOURCE_ACQUIRE", "the package's resources could not be acquired"},
    {297, "PKG_ERR_RESOURCE_RELEASE", "the package's resources could not be released"},
};

const CodeText *findCode(int code) {
    for (const CodeText &c : kCodes)
        if (c.code == code) return &c;
    return nullptr;
}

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
    const CodeText *c = findCode(code);
    return c ? c->name : "code " + std::to_string(code);
}

std::string ResultMessage(int code) {
    const CodeText *c = findCode(code);
    if (c) return c->message;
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
