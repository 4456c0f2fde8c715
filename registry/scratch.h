#pragma once

// The private places an operation makes in the temporary places (copies of package files,
// checksum and query directories, message files for scripts) carry their maker's tag
// (Util::OwnerTag); a killed maker leaves them, and the sweep removes those whose maker is gone.

#include <string>
#include <vector>

namespace TAVOPackageTool {

// The temporary places of the machine: each volume's, and the system's.
std::vector<std::string> PMSTemporaryPlaces();
// Removes, in every temporary place, what root made there for a process that is gone: only
// entries of root's own with the tag, never through a link; then runs the sweeps of the layers
// above (a server's downloads).
void PMSSweepScratch();
// Adds a sweep of a layer above, from its static initialiser.
void PMSAddScratchSweep(void (*sweep)());

}  // namespace TAVOPackageTool
