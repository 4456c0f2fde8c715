/*
 * RecordText writes a PackageInfo as lines of the form name=[value] in a fixed order, through
 * small lambdas that all end in add, so equal records give equal texts. WithoutIcons blanks the
 * icon fields of a copy, so that a record loaded with icons can be compared, through RecordText,
 * with one loaded without them. A field with no line in RecordText can never show as a difference,
 * so a new member of the record needs its line here too.
 */
#pragma once

// Every field of a package record as one text, so that two loads compare
// whole and a difference shows by name.

#include <json/json.h>

#include <string>
#include <vector>

#include "tavopkg/package_info.h"

namespace tavotest {

inline std::string RecordText(const TAVOPackageTool::PackageInfo &p) {
    std::string out;
    // The brackets make an empty value and stray blanks visible: an empty version gives
    // "version=[]".
    auto add = [&out](const char *name, const std::string &value) {
        out.append(name).append("=[").append(value).append("]\n");
    };
    // Flags go through here as well and come out as 0 or 1.
    auto num = [&add](const char *name, long long value) { add(name, std::to_string(value)); };
    // The bar follows each element instead of standing between them, so {} gives [] while a list
    // of one empty string gives [|].
    auto list = [&add](const char *name, const std::vector<std::string> &values) {
        std::string text;
        for (const std::string &v : values) text.append(v).append("|");
        add(name, text);
    };
    // op is written as its number: name "base", version "1.0", op 2 with hasReportUrl set gives
    // "base 1.0 2 r|".
    auto deps = [&add](const char *name, const TAVOPackageTool::DepPkgVector &values) {
        std::string text;
        for (const auto &d : values)
            text.append(d.name)
                .append(" ")
                .append(d.version)
                .append(" ")
                .append(std::to_string(d.op))
                .append(d.hasReportUrl ? " r" : "")
                .append("|");
        add(name, text);
    };
    add("package", p.package);
    add("version", p.version);
    add("description", p.description);
    add("description_enu", p.description_enu);
    add("maintainer", p.maintainer);
    add("maintainer_url", p.maintainer_url);
    add("distributor", p.distributor);
    add("distributor_url", p.distributor_url);
    add("adminurl", p.adminurl);
    add("displayname", p.displayname);
    add("license", p.license);
    add("lmxuidir", p.lmxuidir);
    add("lmxappname", p.lmxappname);
    add("helpurl", p.helpurl);
    add("checksum", p.checksum);
    add("package_icon", p.package_icon);
    add("package_icon_120", p.package_icon_120);
    add("package_icon_256", p.package_icon_256);
    add("report_url", p.report_url);
    num("hasReportUrl", p.hasReportUrl);
    num("support_center", p.support_center);
    num("support_aaprofile", p.support_aaprofile);
    add("targetVolume", p.targetVolume);
    add("support_url", p.support_url);
    list("adminprotocol", p.adminprotocol);
    num("instuninst_restart_services", p.instuninst_restart_services);
    num("startstop_restart_services", p.startstop_restart_services);
    num("install_dep_services", p.install_dep_services);
    num("start_dep_services", p.start_dep_services);
    num("adminport", p.adminport);
    num("scriptMask", p.scriptMask);
    num("archMask", p.archMask);
    num("checkport", p.checkport);
    num("startable", p.startable);
    num("install_reboot", p.install_reboot);
    num("hasUninstallWizard", p.hasUninstallWizard);
    list("arch", p.arch);
    list("model", p.model);
    num("firmwareMajor", p.firmwareMajor);
    num("firmwareMinor", p.firmwareMinor);
    num("firmwareBuild", p.firmwareBuild);
    deps("install_dep_packages", p.install_dep_packages);
    deps("install_conflict_packages", p.install_conflict_packages);
    // JsonCpp keeps the members of an object sorted by key, so the order they were read in makes
    // no difference here.
    add("wizardUI", p.wizardUI.toStyledString());
    num("extractsize", p.extractsize);
    num("support_conf_folder", p.support_conf_folder);
    num("silent_install", p.silent_install);
    num("silent_upgrade", p.silent_upgrade);
    num("silent_uninstall", p.silent_uninstall);
    add("install_type", p.install_type);
    add("link", p.link);
    num("size", static_cast<long long>(p.size));
    num("type", p.type);
    add("md5", p.md5);
    return out;
}

// The record as a load without the icons leaves it.
inline TAVOPackageTool::PackageInfo WithoutIcons(TAVOPackageTool::PackageInfo p) {
    // p is a copy, so the caller's record keeps its icons.
    p.package_icon.clear();
    p.package_icon_120.clear();
    p.package_icon_256.clear();
    return p;
}

}  // namespace tavotest
