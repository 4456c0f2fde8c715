#pragma once

// The text of a version relation as declarations and messages write it; not exported.

#include "tavopkg/package_info.h"

namespace TAVOPackageTool {

// "=", ">", "<", ">=" or "<="; null for PKG_VERSION_ANY and values outside the table.
const char *PMSRelationText(PKG_VERSION_COMPOP op);

}  // namespace TAVOPackageTool
