#pragma once

// The one verdict on a package file: everything an install of it would refuse on this machine,
// answered in one pass before anything changes. The install itself asks it in its check step and
// refuses exactly when it refuses; check, info FILE, the dry run and the tool's install show it.

#include <json/json.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tavopkg/export.h"
#include "tavopkg/package_info.h"

namespace TAVOPackageTool {

// One thing that keeps the file from installing here (an error) or that its author should know
// (a warning).
struct VerdictFinding {
    std::string id;         // stable, such as "payload-device" (docs/authoring.md lists them all)
    bool error = false;     // false: a warning; the file installs all the same
    int code = 0;           // the result code an install refuses it with (errors only)
    bool forcible = false;  // a pre-install check that an install with force goes past (the
                            // library's own install never asks these: dependencies, conflicts,
                            // firmware version, services, admin port, a stale checksum)
    bool machine = false;   // about this machine (what is installed, its firmware, model, space),
                            // not about the file as such (its archive, INFO, payload, scripts,
                            // signature)
    std::string file;       // the member concerned ("INFO", "scripts/postinst"); empty: the file
    int line = 0;           // 1-based line of that member; 0 for the member as a whole
    std::string cause;      // what is wrong, a sentence for people
    std::string fix;        // how to mend it, a sentence for people
    // What the install leaves as message parameters when it refuses with this finding
    // (for example "oldver" and "curver", or "missing", "stopped" and "message_key"), and the
    // result data ("data"), as an object.
    Json::Value params;
    // The user interface's message key and its arguments, as the server install's pre-check
    // gives them (["pkgmgr:depend_packages", "demo-clock"]); empty when it has none.
    Json::Value messages;
};

// What is asked.
struct VerdictOptions {
    std::string lang;    // language of the record's texts; empty: the system's
    std::string volume;  // the volume an install would be asked for; empty: the default one
    // Skip the signature check: the caller has just asked it on the same file (the install).
    bool signatureChecked = false;
    // When nothing about the file itself is wrong: the record also holds the wizard pages,
    // the scripts and the license, as queryPackageFileInfo reads them, from the very bytes that
    // were judged (a wizard script of the file runs, as nobody, once its signature is accepted).
    bool wizard = false;
    // Read only the payload's first bytes, not to its end, and compare no checksum: the caller
    // (the install) reads the payload once, as it unpacks it, and refuses what this would.
    bool payloadUnpackedLater = false;
};

struct PackageVerdict {
    // The code of the first error (the one an install without force refuses with); 0 when
    // the file installs. forcedCode: the same for an install with force.
    int code = 0;
    int forcedCode = 0;
    bool recordRead = false;       // info holds the record of the file's INFO
    PackageInfo info;              // the record, as the install reads it (no wizard pages)
    std::string mode;              // "install", "upgrade" or "replace" (a broken installation)
    std::string installedVersion;  // the installed version, for an upgrade or a replacement
    std::string volume;            // the volume an install would use, when one was found
    // Errors first, in the order the install meets them, then warnings.
    std::vector<VerdictFinding> findings;
};

// Judges the package file at path without changing anything: the outer archive and its members
// (read by the tar reader that agrees with tar), INFO's text and record, the signature at the
// trust level, architecture, model, firmware version and limits, what is installed (downgrade,
// dependencies and their state, conflicts, a dependency cycle), admin port, system services,
// the payload read to its end (its kinds and paths), and the space an install needs. A file
// that other users can change is judged from a private copy of what was opened. Takes no lock,
// runs nothing of the file (the installed package's status script answers, as for a status
// query, whether the install would be an upgrade or a replacement), writes nothing but a
// private temporary copy that it removes.
TAVOPKG_API PackageVerdict PMSJudgePackageFile(const std::string &path,
                                               const VerdictOptions &options = VerdictOptions());

// The first error that refuses an install (with force: leaving out the forcible ones); null
// when none does.
TAVOPKG_API const VerdictFinding *PMSVerdictRefusal(const PackageVerdict &verdict,
                                                    bool forced) noexcept;

// "cause; fix": the finding as one line for people.
TAVOPKG_API std::string PMSVerdictText(const VerdictFinding &finding);

// One member of a package file, as the tar reader that agrees with tar reads it.
struct PackageFileMember {
    std::string name;   // as stored
    char type = '0';    // '0' file, '1' hard link, '2' link, '3' '4' device, '5' folder, '6' FIFO
    uint64_t size = 0;  // of a file's data
    std::string link;   // of a link
    unsigned mode = 0;  // the permission bits
};

// The members of the package file at path, read without extracting anything (the same reading
// as the verdict's); info, when given, receives the text of INFO when the file holds one of at
// most 1 MiB. False with why set when the file cannot be read or the reader refuses it (members
// then holds those read before).
TAVOPKG_API bool PMSListPackageFile(const std::string &path,
                                    std::vector<PackageFileMember> &members, std::string &why,
                                    std::string *info = nullptr);

}  // namespace TAVOPackageTool
