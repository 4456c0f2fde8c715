#pragma once

// How many threads a parallel part of a listing may usefully run.

#include <sched.h>

#include <thread>

namespace TAVOPackageTool {
namespace Util {

// The processors this process may run on (its affinity, which a machine's CPU count ignores).
inline unsigned UsableCores() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<unsigned>(CPU_COUNT(&set));
    const unsigned n = std::thread::hardware_concurrency();
    return n ? n : 1;
}

}  // namespace Util
}  // namespace TAVOPackageTool
