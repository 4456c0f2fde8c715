// Uses the installed headers and both libraries: prints a JSON round trip.
#include <tavopkg/tavopkg.h>
#include <tavoplatform/error.h>

#include <cstdio>

int main() {
    Json::Value v;
    if (!TAVOPackageTool::fromString(v, "{\"package\":\"demo\",\"version\":\"1.0\"}")) return 1;
    TLIBCErrSetEx(0x2900, "consumer", 1);
    std::printf("%s 0x%04X\n", TAVOPackageTool::toString(v).c_str(), TLIBCErrGet());
    return 0;
}
