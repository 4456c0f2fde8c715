// The package center's own program, which "tavopkg center" starts in its place once it has
// checked the port: the web server and its libraries load only for the center, not for every
// other command of the tool.
//   tavopkg-center PORT TOOL [CLOCK]
// TOOL is the tavopkg program that runs the center's operations; CLOCK the center's clock file
// (for tests).

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tools/package-center/center.h"

int main(int argc, char **argv) {
    if (argc < 3 || argc > 4) {
        fprintf(stderr, "usage: tavopkg-center PORT TOOL [CLOCK] (started by tavopkg center)\n");
        return 2;
    }
    char *end = nullptr;
    const long port = strtol(argv[1], &end, 10);
    if (!*argv[1] || *end != '\0' || port < 0 || port > 65535) {
        fprintf(stderr, "tavopkg: --port: not a port number: %s\n", argv[1]);
        return 1;
    }
    const std::string clock = argc == 4 ? argv[3] : "";
    std::string why;
    if (!clock.empty() && !tavocenter::ClockFileUsable(clock, why)) {
        fprintf(stderr, "tavopkg: --clock: %s\n", why.c_str());
        return 1;
    }
    return tavocenter::RunCenter(static_cast<int>(port), argv[2], clock) == 0 ? 0 : 1;
}
