#pragma once

// Result codes that PackageManager operations leave behind. The numbers are
// the interface with the user interface, which turns them into messages.
// The status query also stores a status script's exit status (0..255) as the
// result, so small numbers reach callers as script statuses.

#include "tavopkg/export.h"

namespace TAVOPackageTool {

enum PKG_ERRCODE {
    PKG_ERR_NONE = 0,
    PKG_ERR_BROKEN = 150,
    PKG_ERR_NOT_INSTALLED = 255,
    PKG_ERR_NO_SCRIPT = 256,
    PKG_ERR_VOLUME = 257,
    PKG_ERR_ARCH_MISMATCH = 258,
    PKG_ERR_LIMIT_VERSION = 259,      // params oldver, curver
    PKG_ERR_SERVICE_NOT_READY = 260,  // intParam: mask of missing services
    PKG_ERR_BAD_INFO = 261,
    PKG_ERR_NOT_ENABLED = 262,
    PKG_ERR_FAILED = 263,
    PKG_ERR_LIMIT_NON = 264,
    PKG_ERR_LIMIT_SYSTEM = 265,
    PKG_ERR_LIMIT_CHECK = 266,
    PKG_ERR_DOWNGRADE = 267,          // params oldver, curver
    PKG_ERR_DEPENDED = 268,           // param deppkg
    PKG_ERR_UPGRADE_DEPENDED = 269,   // param deppkg
    PKG_ERR_INSTALLED_ALREADY = 270,  // a fresh install found the package installed
    PKG_ERR_RESTART_SERVICE = 271,    // JSON param services
    PKG_ERR_START_FAILED = 272,
    PKG_ERR_STOP_FAILED = 273,
    PKG_ERR_DEP_CYCLE = 274,
    PKG_ERR_LOCK = 275,
    PKG_ERR_UPGRADE_FAILED = 276,
    PKG_ERR_INSTALL_FAILED = 277,
    PKG_ERR_REINSTALL_FAILED = 278,
    PKG_ERR_NO_SPACE = 279,
    PKG_ERR_FIRMWARE_TOO_OLD = 282,  // data: "%d.%d-%04d"
    PKG_ERR_PORT_CONFLICT = 283,     // data: the port as text
    PKG_ERR_PACKAGE_CONFLICT = 284,  // data: conflicting names
    PKG_ERR_NO_VOLUME = 285,
    PKG_ERR_SERVICE_NOT_RUNNING = 286,  // data: service mask
    PKG_CODESIGN_OK = 287,
    PKG_ERR_CODESIGN_LEVEL = 288,
    PKG_ERR_CODESIGN_2 = 289,
    PKG_ERR_CODESIGN_3 = 290,
    PKG_ERR_CODESIGN_4 = 291,
    PKG_ERR_CODESIGN_5 = 292,
    PKG_ERR_CODESIGN_FAILED = 293,
    PKG_ERR_ENUM = 294,  // broken names go back to the caller
    PKG_ERR_SERVER = 295,
    PKG_ERR_RESOURCE_ACQUIRE = 296,
    PKG_ERR_RESOURCE_RELEASE = 297,
};

// The enumerator name of a result code ("PKG_ERR_DOWNGRADE"); null for a number that is
// no result code (a status script's exit status, for example). Takes no lock.
TAVOPKG_API const char *PMSGetResultName(int code);
// A sentence for people saying what the result code means; null when PMSGetResultName is.
TAVOPKG_API const char *PMSGetResultText(int code);

}  // namespace TAVOPackageTool
