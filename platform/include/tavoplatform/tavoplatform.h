#pragma once

// Every header of the platform.

#include <tavoplatform/error.h>
#include <tavoplatform/file.h>
#include <tavoplatform/hash.h>
#include <tavoplatform/keyfile.h>
#include <tavoplatform/misc.h>
#include <tavoplatform/proc.h>
#include <tavoplatform/process_runner.h>
#include <tavoplatform/service.h>
#include <tavoplatform/task.h>
#include <tavoplatform/user.h>
#include <tavoplatform/volume.h>
