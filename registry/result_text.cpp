// Names and texts of the result codes, for callers that show them to people.

#include "tavopkg/errcode.h"
#include "util/barrier.h"

static const char kLogSource[] = "pkgtool";

namespace TAVOPackageTool {

namespace {

// One row per code. Both strings are literals, so the pointers handed out stay valid for the whole
// run and are not to be freed.
struct CodeText {
    int code;
    const char *name;
    const char *text;
};

// Rows are matched by their code and not by position, so their order is free as long as no code
// appears twice; with a duplicate the first row would win. A code without a row gets neither name
// nor text, so a new result code needs one here. The signature codes share the table with the
// operation codes, which is why two rows stand for success: PKG_ERR_NONE for an operation and
// PKG_CODESIGN_OK for a signature check.
const CodeText kCodes[] = {
    {PKG_ERR_NONE, "PKG_ERR_NONE", "success"},
    {PKG_ERR_BROKEN, "PKG_ERR_BROKEN", "the package is broken, or the file is not a valid package"},
    {PKG_ERR_NOT_INSTALLED, "PKG_ERR_NOT_INSTALLED", "the package is not installed (or not found)"},
    {PKG_ERR_NO_SCRIPT, "PKG_ERR_NO_SCRIPT", "the package has no control script"},
    {PKG_ERR_VOLUME, "PKG_ERR_VOLUME", "the installation volume cannot be found or checked"},
    {PKG_ERR_ARCH_MISMATCH, "PKG_ERR_ARCH_MISMATCH",
     "the package is not made for this architecture or model"},
    {PKG_ERR_LIMIT_VERSION, "PKG_ERR_LIMIT_VERSION",
     "this firmware does not allow this version of the package"},
    {PKG_ERR_SERVICE_NOT_READY, "PKG_ERR_SERVICE_NOT_READY",
     "system services the package needs are not available"},
    {PKG_ERR_BAD_INFO, "PKG_ERR_BAD_INFO",
     "the package file or its payload (package.tgz) cannot be unpacked, its INFO cannot be loaded, "
     "or its icons cannot be stored"},
    {PKG_ERR_NOT_ENABLED, "PKG_ERR_NOT_ENABLED", "the package is not enabled"},
    {PKG_ERR_FAILED, "PKG_ERR_FAILED", "the operation failed"},
    {PKG_ERR_LIMIT_NON, "PKG_ERR_LIMIT_NON", "this firmware does not allow the package"},
    {PKG_ERR_LIMIT_SYSTEM, "PKG_ERR_LIMIT_SYSTEM",
     "this firmware reserves the package for the system"},
    {PKG_ERR_LIMIT_CHECK, "PKG_ERR_LIMIT_CHECK",
     "the firmware's package limits could not be checked"},
    {PKG_ERR_DOWNGRADE, "PKG_ERR_DOWNGRADE", "the offered version is older than the installed one"},
    {PKG_ERR_DEPENDED, "PKG_ERR_DEPENDED", "installed packages depend on it"},
    {PKG_ERR_UPGRADE_DEPENDED, "PKG_ERR_UPGRADE_DEPENDED",
     "the upgrade is refused because of dependent packages"},
    {PKG_ERR_INSTALLED_ALREADY, "PKG_ERR_INSTALLED_ALREADY", "the package is installed already"},
    {PKG_ERR_RESTART_SERVICE, "PKG_ERR_RESTART_SERVICE", "a system service could not be restarted"},
    {PKG_ERR_START_FAILED, "PKG_ERR_START_FAILED", "the package did not start"},
    {PKG_ERR_STOP_FAILED, "PKG_ERR_STOP_FAILED", "the package did not stop"},
    {PKG_ERR_DEP_CYCLE, "PKG_ERR_DEP_CYCLE", "the package's dependencies form a cycle"},
    {PKG_ERR_LOCK, "PKG_ERR_LOCK",
     "another package operation is running (the package lock is taken)"},
    {PKG_ERR_UPGRADE_FAILED, "PKG_ERR_UPGRADE_FAILED", "the upgrade failed"},
    {PKG_ERR_INSTALL_FAILED, "PKG_ERR_INSTALL_FAILED", "the installation failed"},
    {PKG_ERR_REINSTALL_FAILED, "PKG_ERR_REINSTALL_FAILED",
     "the reinstallation of a broken package failed"},
    {PKG_ERR_NO_SPACE, "PKG_ERR_NO_SPACE", "there is not enough free space"},
    {PKG_ERR_FIRMWARE_TOO_OLD, "PKG_ERR_FIRMWARE_TOO_OLD",
     "the package needs a newer operating system"},
    {PKG_ERR_PORT_CONFLICT, "PKG_ERR_PORT_CONFLICT", "the package's admin port is in use"},
    {PKG_ERR_PACKAGE_CONFLICT, "PKG_ERR_PACKAGE_CONFLICT",
     "the package conflicts with installed packages"},
    {PKG_ERR_NO_VOLUME, "PKG_ERR_NO_VOLUME",
     "a required system service needs a volume and there is none"},
    {PKG_ERR_SERVICE_NOT_RUNNING, "PKG_ERR_SERVICE_NOT_RUNNING",
     "required system services are not running"},
    {PKG_CODESIGN_OK, "PKG_CODESIGN_OK", "the signature is accepted"},
    {PKG_ERR_CODESIGN_LEVEL, "PKG_ERR_CODESIGN_LEVEL",
     "the package is not signed by the system's publisher"},
    {PKG_ERR_CODESIGN_2, "PKG_ERR_CODESIGN_2", "the package's publisher is unknown"},
    {PKG_ERR_CODESIGN_3, "PKG_ERR_CODESIGN_3", "the package has no signature"},
    {PKG_ERR_CODESIGN_4, "PKG_ERR_CODESIGN_4", "the package's certificate has expired"},
    {PKG_ERR_CODESIGN_5, "PKG_ERR_CODESIGN_5", "the package file is broken"},
    {PKG_ERR_CODESIGN_FAILED, "PKG_ERR_CODESIGN_FAILED", "the signature could not be checked"},
    {PKG_ERR_ENUM, "PKG_ERR_ENUM", "the packages could not be listed, or some are unreadable"},
    {PKG_ERR_SERVER, "PKG_ERR_SERVER",
     "the package server could not be queried, or a download failed"},
    {PKG_ERR_RESOURCE_ACQUIRE, "PKG_ERR_RESOURCE_ACQUIRE",
     "the package's resources could not be acquired"},
    {PKG_ERR_RESOURCE_RELEASE, "PKG_ERR_RESOURCE_RELEASE",
     "the package's resources could not be released"},
};

// A linear scan that gives the matching row, or null for an unknown code. It takes a plain int, so
// a value outside the enumeration is simply not found.
const CodeText *find(int code) {
    // The loop variable must stay a reference: its address is returned, and the address of a copy
    // would dangle once the loop ends. The row itself lives as long as the program.
    for (const CodeText &c : kCodes)
        if (c.code == code) return &c;
    return nullptr;
}

}  // namespace

const char *PMSGetResultName(int code) try {
    const CodeText *c = find(code);
    return c ? c->name : nullptr;
} catch (...) {
    return PKG_ESCAPED(static_cast<const char *>(nullptr));
}

const char *PMSGetResultText(int code) try {
    const CodeText *c = find(code);
    return c ? c->text : nullptr;
} catch (...) {
    return PKG_ESCAPED(static_cast<const char *>(nullptr));
}

}  // namespace TAVOPackageTool
