// Progress display: a bar redrawn in place on a terminal, plain lines at
// quarter steps when the output goes to a file or a pipe.

#include <cmath>
#include <cstdio>

#include "tools/tavopkg/cli.h"

namespace tavocli {

Progress::Progress(std::string label, bool terminal)
    : label_(std::move(label)), terminal_(terminal) {}

Progress::~Progress() {
    if (open_ && terminal_) printf("\n");
}

void Progress::update(double fraction, const std::string &text) {
    if (!(fraction >= 0)) fraction = 0;  // also catches NaN
    if (fraction > 1) fraction = 1;
    const int percent = static_cast<int>(std::floor(fraction * 100));
    if (terminal_) {
        const int width = 30;
        const int filled = static_cast<int>(fraction * width);
        printf("\r\033[K%s [%s%s] %3d%%%s%s", label_.c_str(), std::string(filled, '#').c_str(),
               std::string(width - filled, '-').c_str(), percent, text.empty() ? "" : "  ",
               text.c_str());
        fflush(stdout);
        open_ = true;
        return;
    }
    const int step = percent / 25;
    if (step == lastStep_) return;
    lastStep_ = step;
    printf("%s: %d%%%s%s\n", label_.c_str(), step * 25, text.empty() ? "" : " ", text.c_str());
}

void Progress::done(const std::string &text) {
    if (terminal_) {
        printf("\r\033[K%s %s\n", label_.c_str(), text.c_str());
    } else {
        printf("%s: %s\n", label_.c_str(), text.c_str());
    }
    open_ = false;
    fflush(stdout);
}

}  // namespace tavocli
