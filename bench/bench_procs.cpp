// The library's own operations as processes of their own, for bench_commands to time whole:
//
//   bench_procs list-bare   the registry's listing without the icons (what the tool's list loads)
//   bench_procs order       the dependency order of every installed package, one name a line
//
// Linked to the shared library as the tool is, so that a run pays what the tool's start pays.

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "tavopkg/tavopkg.h"

using namespace TAVOPackageTool;

int main(int argc, char **argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    PackageManager pm;
    if (mode == "list-bare") {
        std::vector<PackageInfo> out;
        std::vector<std::string> broken;
        PMSEnumPackageInfoWithoutIcons(pm, PMSRegistryRoot().c_str(), out, broken);
        printf("%zu packages\n", out.size());
        return out.empty() ? 1 : 0;
    }
    if (mode == "order") {
        std::vector<std::string> order;
        if (!pm.getDependencyOrder(order)) return 1;
        std::string text;
        for (const std::string &name : order) text.append(name).append("\n");
        fwrite(text.data(), 1, text.size(), stdout);
        return order.empty() ? 1 : 0;
    }
    fprintf(stderr, "usage: bench_procs list-bare|order\n");
    return 2;
}
