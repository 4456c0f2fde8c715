// The library's diagnosis of a package file as install, check and info FILE show it: the
// same cause and code from each.

#include <cstdio>

#include "tavopkg/errcode.h"
#include "tools/tavopkg/cli.h"

namespace tavocli {

namespace {

std::string FindingLine(const TAVOPackageTool::PackageFileFinding &f, const std::string &file) {
    std::string where = file + ": ";
    if (!f.file.empty()) where += f.file + (f.line ? ":" + std::to_string(f.line) : "") + ": ";
    return where + (f.error ? "error: " : "warning: ") + f.message;
}

}  // namespace

TAVOPackageTool::PackageFileDiagnosis DiagnosePackageFile(const std::string &file) {
    return TAVOPackageTool::PMSDiagnosePackageFile(file);
}

// Takes the first error in list order, the same one PrintFindings leaves out without withCause.
// With warnings alone the result is empty.
std::string DiagnosisCause(const TAVOPackageTool::PackageFileDiagnosis &d) {
    for (const auto &f : d.findings)
        if (f.error) return f.message;
    return std::string();
}

Json::Value FindingsJson(const TAVOPackageTool::PackageFileDiagnosis &d) {
    Json::Value list(Json::arrayValue);
    for (const auto &f : d.findings) {
        Json::Value one;
        one["severity"] = f.error ? "error" : "warning";
        one["file"] = f.file;
        one["line"] = f.line;
        one["message"] = f.message;
        list.append(one);
    }
    return list;
}

// Without withCause the first error is held back, because ReportDiagnosis gives it as the
// failure's message. From a warning, error A and error B, the warning and B are printed.
void PrintFindings(const TAVOPackageTool::PackageFileDiagnosis &d, const std::string &file,
                   bool withCause) {
    bool first = true;
    for (const auto &f : d.findings) {
        if (f.error && first && !withCause) {
            first = false;
            continue;
        }
        if (f.error) first = false;
        fprintf(stderr, "tavopkg: %s\n", FindingLine(f, file).c_str());
    }
}

// The other findings are printed before the failure line. The full list goes into the failure for
// JSON, since ReportFailure's text does not read "findings".
int ReportDiagnosis(const std::string &what, const std::string &file,
                    const TAVOPackageTool::PackageFileDiagnosis &d, const std::string &extra,
                    bool json) {
    PrintFindings(d, file, false);
    Json::Value failure = CodeFailure(d.code);
    // Nothing is put between cause and extra, so extra must bring its own leading space or
    // punctuation.
    failure["message"] = DiagnosisCause(d) + extra;
    failure["findings"] = FindingsJson(d);
    return ReportFailure(what, failure, json);
}

}  // namespace tavocli
