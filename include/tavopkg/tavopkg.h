#pragma once

// Umbrella header: every public header of the library.

#include "tavopkg/export.h"
#include "tavopkg/json_util.h"
#include "tavopkg/package_manager.h"
