#include <string.h>

#include "tavoplatform/misc.h"

// The platform keeps its metadata in entries of this prefix beside users' files.
static const char kHiddenPrefix[] = "@tavometa";

extern "C" {

int TAVOEAIsHiddenDir(const char *name) {
    return name && strncmp(name, kHiddenPrefix, sizeof(kHiddenPrefix) - 1) == 0 ? 1 : 0;
}

int TAVOEAIsHiddenFile(const char *name) { return TAVOEAIsHiddenDir(name); }
}
