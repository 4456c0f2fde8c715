// Output for people (aligned tables, status in words) and for scripts (JSON).

#include <cstdio>
#include <iostream>
#include <string>

#include "tavopkg/info_file.h"
#include "tavopkg/package_manager.h"
#include "tavopkg/script_env.h"
#include "tools/tavopkg/cli.h"
#include "tools/tavopkg/json_text.h"

namespace tavocli {

// Replaces control bytes with visible \xNN text, so that a string can't move the cursor, change
// colours or break a line on a terminal. Covered are bytes below 0x20, 0x7f, and the C1 controls
// U+0080 to U+009F in their UTF-8 form, 0xc2 followed by 0x80 to 0x9f. Newlines and tabs are
// escaped too: a tab between a and b gives a\x09b. Other bytes pass unchanged, which keeps
// accented letters intact. A backslash is not escaped, so the result can't be turned back
// reliably.
std::string Printable(const std::string &text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // The length test must come before the reads of the next byte: a 0xc2 at the very end of
        // the text has none. 0xc2 0xa0, the no-break space, is already outside the range and
        // passes.
        const bool c1 = c == 0xc2 && i + 1 < text.size() &&
                        static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                        static_cast<unsigned char>(text[i + 1]) < 0xa0;
        if (c >= 0x20 && c != 0x7f && !c1) {
            out += static_cast<char>(c);
            continue;
        }
        const size_t n = c1 ? 2 : 1;
        for (size_t k = 0; k < n; ++k) {
            char buf[8];
            // Without the cast a byte from 0x80 up could be sign-extended and print as ffffffc2
            // instead of c2.
            snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(text[i + k]));
            out += buf;
        }
        // The loop adds one itself, so only the second byte of a pair is skipped here.
        i += n - 1;
    }
    return out;
}

// The headers fix the number of columns: surplus cells of a row are dropped and missing ones print
// as blanks. Cells are escaped before they are measured, because escaping lengthens them and the
// widths must fit what is printed.
void Table::print() const {
    // Cells may hold what a server sent.
    std::vector<std::vector<std::string>> rows;
    rows.reserve(rows_.size());
    for (const auto &r : rows_) {
        rows.emplace_back();
        for (const std::string &cell : r) rows.back().push_back(Printable(cell));
    }
    std::vector<size_t> widths(headers_.size(), 0);
    auto measure = [&](const std::vector<std::string> &row) {
        for (size_t i = 0; i < row.size() && i < widths.size(); ++i)
            widths[i] = std::max(widths[i], row[i].size());
    };
    measure(headers_);
    for (const auto &r : rows) measure(r);
    auto line = [&](const std::vector<std::string> &row) {
        std::string text;
        for (size_t i = 0; i < widths.size(); ++i) {
            const std::string cell = i < row.size() ? row[i] : "";
            // The subtraction is unsigned and relies on every row having been measured above, so
            // no cell exceeds its width. With a width of 7, "foo" is followed by 4 + 2 = 6 blanks.
            // An empty last cell would leave that padding at the end of the line, hence the
            // trimming after the loop.
            text += cell;
            // The last column is not padded, so lines carry no trailing blanks.
            if (i + 1 < widths.size()) text += std::string(widths[i] - cell.size() + 2, ' ');
        }
        while (!text.empty() && text.back() == ' ') text.pop_back();
        printf("%s\n", text.c_str());
    };
    line(headers_);
    for (const auto &r : rows) line(r);
}

void PrintJson(const Json::Value &value) {
    // Made whole, then written at once: streamed into std::cout it went out a
    // few bytes per write() (ten system calls a package in a listing).
    std::string text;
    JsonText(text).value(value);
    text += '\n';
    // Whatever std::cout still holds has to go out first, or it could land after the JSON.
    std::cout.flush();
    WriteStdout(text);
}

void PrintFields(const std::vector<std::pair<std::string, std::string>> &fields) {
    size_t width = 0;
    // Fields skipped below as empty count here too, so a long name can widen the column without
    // being shown.
    for (const auto &f : fields) width = std::max(width, f.first.size());
    for (const auto &f : fields) {
        if (f.second.empty()) continue;
        // The extra one is for the colon: with "version" as the longest name, names are padded to
        // 8 and values start after two more blanks.
        printf("%-*s  %s\n", static_cast<int>(width + 1), (f.first + ":").c_str(),
               f.second.c_str());
    }
}

// Full wording for a status. An unlisted code keeps its number, so 7 gives "unknown (7)";
// StatusShort drops such detail.
std::string StatusWord(int status) {
    switch (status) {
        case 0:
            return "running";
        case 1:
        case 2:
        case 3:
            return "stopped";
        case 4:
            return "stopped (no control script)";
        case 150:
            return "broken";
        case 255:
            return "not installed";
        case 256:
            return "blocked: this firmware does not allow this version";
        case 257:
            return "blocked: reserved for the system by this firmware";
        case 258:
            return "blocked: not allowed on this firmware";
        case 259:
            return "unknown (system error)";
        default:
            return "unknown (" + std::to_string(status) + ")";
    }
}

// Coarser than StatusWord: 4 joins the stopped codes, 256 to 258 share one word, and 259 falls to
// the default. A new code needs a case in both functions.
std::string StatusShort(int status) {
    switch (status) {
        case 0:
            return "running";
        case 1:
        case 2:
        case 3:
        case 4:
            return "stopped";
        case 150:
            return "broken";
        case 255:
            return "not installed";
        case 256:
        case 257:
        case 258:
            return "blocked";
        default:
            return "unknown";
    }
}

std::string DeclarationText(const TAVOPackageTool::PackageBasicInfo &decl) {
    // Indexed by decl.op, so the order must match its numeric values. Op 4 with version 1.2 turns
    // foo into "foo>=1.2"; an op outside 1 to 5 or an empty version leaves the bare name.
    static const char *const kOps[] = {"", "=", ">", "<", ">=", "<="};
    std::string text = decl.name;
    if (decl.op > 0 && decl.op <= 5 && !decl.version.empty()) text += kOps[decl.op] + decl.version;
    return text;
}

// Three zeros mean no firmware is stated and give an empty string. The build is padded to four
// digits: 7, 2 and 64 become "7.2-0064".
std::string FirmwareText(const PackageInfo &info) {
    if (!info.firmwareMajor && !info.firmwareMinor && !info.firmwareBuild) return "";
    char buf[64];
    snprintf(buf, sizeof buf, "%d.%d-%04d", info.firmwareMajor, info.firmwareMinor,
             info.firmwareBuild);
    return buf;
}

// Names come out in table order, whatever the mask; bits without an entry are ignored.
std::vector<std::string> ScriptNames(int mask) {
    static const std::pair<int, const char *> kScripts[] = {
        {TAVOPackageTool::PKG_SCRIPT_START_STOP_STATUS, "start-stop-status"},
        {TAVOPackageTool::PKG_SCRIPT_PREINST, "preinst"},
        {TAVOPackageTool::PKG_SCRIPT_POSTINST, "postinst"},
        {TAVOPackageTool::PKG_SCRIPT_PREUNINST, "preuninst"},
        {TAVOPackageTool::PKG_SCRIPT_POSTUNINST, "postuninst"},
        {TAVOPackageTool::PKG_SCRIPT_PREUPGRADE, "preupgrade"},
        {TAVOPackageTool::PKG_SCRIPT_POSTUPGRADE, "postupgrade"},
    };
    std::vector<std::string> names;
    for (const auto &s : kScripts)
        if (mask & s.first) names.push_back(s.second);
    return names;
}

namespace {

Json::Value Declarations(const TAVOPackageTool::DepPkgVector &decls) {
    // Typed as an array from the start, so that an empty list is written as [] and not null.
    Json::Value out(Json::arrayValue);
    for (const auto &d : decls) {
        Json::Value one;
        one["name"] = d.name;
        // DeclarationText always begins with the name, so cutting that off leaves operator and
        // version together, such as ">=1.2", or an empty string when there is no condition.
        one["relation"] = DeclarationText(d).substr(d.name.size());
        one["text"] = DeclarationText(d);
        out.append(one);
    }
    return out;
}

Json::Value Strings(const std::vector<std::string> &list) {
    Json::Value out(Json::arrayValue);
    for (const auto &s : list) out.append(s);
    return out;
}

}  // namespace

Json::Value PackageToJson(const PackageInfo &info) {
    Json::Value v;
    v["name"] = info.package;
    v["version"] = info.version;
    v["displayname"] = info.displayname;
    v["description"] = info.description;
    v["maintainer"] = info.maintainer;
    v["maintainer_url"] = info.maintainer_url;
    v["distributor"] = info.distributor;
    v["distributor_url"] = info.distributor_url;
    v["arch"] = Strings(info.arch);
    v["model"] = Strings(info.model);
    v["firmware"] = FirmwareText(info);
    v["adminport"] = info.adminport;
    v["adminurl"] = info.adminurl;
    v["adminprotocol"] = Strings(info.adminprotocol);
    v["lmxuidir"] = info.lmxuidir;
    v["startable"] = info.startable;
    v["install_dep_packages"] = Declarations(info.install_dep_packages);
    v["install_conflict_packages"] = Declarations(info.install_conflict_packages);
    Json::Value services;
    // The two masks are merged, so the output doesn't tell whether a service is needed for
    // installing or for starting.
    PackageManager::parseService(info.install_dep_services | info.start_dep_services, services);
    v["dep_services"] = services;
    v["target_volume"] = info.targetVolume;
    v["install_type"] = info.install_type;
    v["extractsize"] = static_cast<Json::Int64>(info.extractsize);
    v["checksum"] = info.checksum;
    v["scripts"] = Strings(ScriptNames(info.scriptMask));
    // An empty wizard object or array counts as having none.
    v["has_wizard"] = !info.wizardUI.isNull() && !info.wizardUI.empty();
    v["has_license"] = !info.license.empty();
    // Lists only which sizes exist, as strings; the image data itself stays out of the output.
    Json::Value icons(Json::arrayValue);
    if (!info.package_icon.empty()) icons.append("72");
    if (!info.package_icon_120.empty()) icons.append("120");
    if (!info.package_icon_256.empty()) icons.append("256");
    v["icons"] = icons;
    v["silent_install"] = info.silent_install;
    v["silent_upgrade"] = info.silent_upgrade;
    v["silent_uninstall"] = info.silent_uninstall;
    return v;
}

}  // namespace tavocli
