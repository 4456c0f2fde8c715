#pragma once

// Umbrella header: every public header of the library.
//
// Conventions of every header: nothing throws; a function answers bool (or a count, or an
// empty text) and, where its comment says so, leaves a result code (PKG_ERRCODE, with
// PMSGetResultName and PMSGetResultText) or sets the platform's last error. Only the
// functions whose comment says "Takes the package lock" take the machine-wide lock; all
// others may run beside a lifecycle operation. The library runs as root on the NAS.

#include "tavopkg/export.h"
#include "tavopkg/json_util.h"
#include "tavopkg/package_manager.h"
// metadata
#include "tavopkg/catalogue.h"
#include "tavopkg/dependency_decl.h"
#include "tavopkg/info_file.h"
#include "tavopkg/package_info.h"
#include "tavopkg/package_limits.h"
// registry
#include "tavopkg/errcode.h"
#include "tavopkg/package_log.h"
#include "tavopkg/registry_paths.h"
#include "tavopkg/script_env.h"
#include "tavopkg/wizard.h"
// dependency, registration, archive checks, privileges
#include "tavopkg/app_privilege.h"
#include "tavopkg/archive_check.h"
#include "tavopkg/graph.h"
// service control and resources
#include "tavopkg/resource.h"
#include "tavopkg/services.h"
// lifecycle: install progress, pre-install checks
#include "tavopkg/install_checks.h"
#include "tavopkg/install_progress.h"
#include "tavopkg/recovery.h"
// package-server client
#include "tavopkg/curl_tool.h"
#include "tavopkg/package_image.h"
#include "tavopkg/package_server.h"
#include "tavopkg/update_settings.h"
