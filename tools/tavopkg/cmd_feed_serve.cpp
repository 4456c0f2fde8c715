// feed serve: checks the feed folder, then starts feed serve's own program (tools/feed-serve) in
// this process's place; its web server loads only for it.

#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "tools/tavopkg/cli.h"
#include "tools/tavopkg/cmd_feed.h"
#include "tools/tavopkg/helper_program.h"

namespace tavocli {

int CmdFeedServe(const Args &args) {
    const std::string out = args.positional[0];
    // The parser has made sure it is a whole number from 0 to 65535.
    const std::string portText = args.get("--port", std::to_string(kFeedServePort));
    struct stat st;
    if (lstat(out.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return ReportError(
            "feed serve: " + out + " is not a folder (a link to one is not served either)", false);
    if (lstat((out + "/" + kFeedFile).c_str(), &st) != 0)
        fprintf(stderr, "tavopkg: feed serve: %s holds no %s (yet)\n", out.c_str(), kFeedFile);
    return ReportError("feed serve: " + RunHelperProgram("tavopkg-feed-serve", {out, portText}),
                       false);
}

}  // namespace tavocli
