// The library's verdict on a package file as install, check, info FILE and the dry run show it:
// the same cause and code from each.

#include <cstdio>

#include "tavopkg/errcode.h"
#include "tools/tavopkg/cli.h"

namespace tavocli {

using TAVOPackageTool::PackageVerdict;
using TAVOPackageTool::VerdictFinding;

namespace {

std::string FindingLine(const VerdictFinding &f, const std::string &file) {
    std::string where = file + ": ";
    if (!f.file.empty()) where += f.file + (f.line ? ":" + std::to_string(f.line) : "") + ": ";
    return where + (f.error ? "error: " : "warning: ") + TAVOPackageTool::PMSVerdictText(f);
}

}  // namespace

PackageVerdict JudgePackageFile(const std::string &file, const Args &args, bool wizard,
                                bool payloadLater) {
    TAVOPackageTool::VerdictOptions options;
    options.payloadUnpackedLater = payloadLater;
    options.lang = args.get("--lang");
    options.volume = args.get("--volume");
    options.wizard = wizard;
    return TAVOPackageTool::PMSJudgePackageFile(file, options);
}

// The first error that is not marked as the machine's, or null. The pointer leads into v.findings,
// so v must outlive it and stay unchanged.
const VerdictFinding *FileRefusal(const PackageVerdict &v) {
    for (const VerdictFinding &f : v.findings)
        if (f.error && !f.machine) return &f;
    return nullptr;
}

Json::Value FindingsJson(const PackageVerdict &v) {
    Json::Value list(Json::arrayValue);
    for (const VerdictFinding &f : v.findings) {
        Json::Value one;
        one["finding"] = f.id;
        one["severity"] = f.error ? "error" : "warning";
        one["code"] = f.code;
        one["forcible"] = f.forcible;
        one["file"] = f.file;
        one["line"] = f.line;
        one["cause"] = f.cause;
        one["fix"] = f.fix;
        one["message"] = TAVOPackageTool::PMSVerdictText(f);
        list.append(one);
    }
    return list;
}

// skip is compared by address: it must point into this same v, as FileRefusal's result does. A
// copy would not be left out; null prints everything.
void PrintFindings(const PackageVerdict &v, const std::string &file, const VerdictFinding *skip) {
    for (const VerdictFinding &f : v.findings)
        if (&f != skip) PrintFinding(f, file);
}

void PrintFinding(const VerdictFinding &f, const std::string &file) {
    fprintf(stderr, "tavopkg: %s\n", FindingLine(f, file).c_str());
}

Json::Value VerdictFailure(const PackageVerdict &v, const VerdictFinding &f) {
    Json::Value failure = CodeFailure(f.code);
    failure["message"] = TAVOPackageTool::PMSVerdictText(f);
    // Without "reason", ReportFailure prints no separate reason line beside the verdict's text.
    for (const std::string &key : f.params.getMemberNames())
        if (key != "reason") failure["params"][key] = f.params[key];
    failure["finding"] = f.id;
    failure["findings"] = FindingsJson(v);
    return failure;
}

// refusal must be an element of v.findings: it is skipped in the list and printed once, as the
// failure itself. The JSON findings still include it. extra is appended with no separator, so it
// has to bring its own.
int ReportVerdict(const std::string &what, const std::string &file, const PackageVerdict &v,
                  const VerdictFinding &refusal, const std::string &extra, bool json) {
    PrintFindings(v, file, &refusal);
    Json::Value failure = VerdictFailure(v, refusal);
    failure["message"] = failure["message"].asString() + extra;
    return ReportFailure(what, failure, json);
}

}  // namespace tavocli
