// A program outside the tree that uses only the package API (no platform call of its own,
// so the installed libtavopkg must find libtavoplatform by itself): a JSON round trip, a
// result code's name and text, and a manager's answer for a package that is not installed.
#include <tavopkg/tavopkg.h>

#include <cstdio>

int main() {
    Json::Value v;
    if (!TAVOPackageTool::fromString(v, "{\"package\":\"demo\",\"version\":\"1.0\"}")) return 1;
    TAVOPackageTool::PackageInfo info;
    TAVOPackageTool::PackageManager mgr;
    const bool found = mgr.getPackageInfo("tavopkg-consumer-none", info);
    std::printf("%s %s %s %d\n", TAVOPackageTool::toString(v).c_str(),
                TAVOPackageTool::PMSGetResultName(270),
                TAVOPackageTool::PMSGetResultName(mgr.getResult()), found ? 1 : 0);
    return 0;
}
