#pragma once

// The INFO file of a package: key table, architecture, service and
// restartable-service tables, the loader and the checks against this machine.

#include <cstdint>
#include <map>
#include <string>

#include "tavopkg/export.h"
#include "tavopkg/package_info.h"

namespace TAVOPackageTool {

// Key number to key text of every INFO key the loader knows.
class TAVOPKG_API MappingPKGInfoFields : public std::map<int, std::string> {
  public:
    MappingPKGInfoFields();
};

// One system service a package can ask to have restarted.
struct DAEMON_INFO {
    uint32_t serviceMask;  // bit in a package's restart mask and in the network-service call
    uint32_t statusMask;   // bit of the network-service answer that reports it up; 0 if not read so
};

// Service key to DAEMON_INFO, byte-wise order.
class TAVOPKG_API MappingPKGRestartServices : public std::map<std::string, DAEMON_INFO> {
  public:
    MappingPKGRestartServices();
};

// Built at load time; read only afterwards.
TAVOPKG_API extern MappingPKGInfoFields g_MappingPKGInfoFields;
TAVOPKG_API extern MappingPKGRestartServices g_MappingPKGRestartServices;

// Why value is not a legal name for the INFO keys "package" (illegal ":/<>=") and
// "lmxuidir" (illegal ":/"), or null when it is: not empty, not "." or "..", not a name
// reserved for the system's metadata, not beginning with '@' (the system's own places) or '-',
// none of the illegal characters, at most 491 bytes.
TAVOPKG_API const char *PMSIllegalNameReason(const char *value, const char *illegal);

// Whether name may name a package: not empty, not "." or "..", not hidden metadata, not
// beginning with '@' or '-', none of ":/<>=" and no NUL, at most 491 characters. Every path built
// from a name checks this first.
TAVOPKG_API bool PMSIsLegalPackageName(const std::string &name);
// Reads dir + "/INFO" (and conf/PKG_DEPS, conf/PKG_CONX) into info; false when missing or rejected.
TAVOPKG_API bool PMSLoadPKGInfoFile(const std::string &dir, PackageInfo &info,
                                    const char *lang = nullptr);

// While one lives, the listings of this thread use the registry's listing index (a cache of
// every package's listed fields beside the registry) but never write it: a dry run changes no file.
class TAVOPKG_API ReadOnlyListingScope {
  public:
    ReadOnlyListingScope();
    ~ReadOnlyListingScope();
    ReadOnlyListingScope(const ReadOnlyListingScope &) = delete;
    ReadOnlyListingScope &operator=(const ReadOnlyListingScope &) = delete;
};

// Architecture part of the system's "unique"; empty when it cannot be found.
TAVOPKG_API std::string PMSGetSystemArchString();
// Architecture bit of this system: 0 unknown string, 1 not in the table.
TAVOPKG_API uint32_t PMSGetSystemArch();
// Bit of one architecture name; 0 when not in the table.
TAVOPKG_API uint32_t PMSGetArchBit(const std::string &name);
// Bit of one dependency-service name; 0 when not in the table.
TAVOPKG_API uint32_t PMSGetServiceBit(const std::string &name);

// Whether the package may run on this machine's architecture.
TAVOPKG_API bool PMSCheckPackageArchMatched(const PackageInfo &info);
// Whether the package may run on this machine's model.
TAVOPKG_API bool PMSCheckPackageModelMatched(const PackageInfo &info);
// Architecture, then (when it matches) model.
TAVOPKG_API bool PMSCheckPackageArchModelMatched(const PackageInfo &info);

// Volume of the target link of a registry directory: "/volumeN", "not_volume_path" or empty.
TAVOPKG_API std::string PMSGetPackageTargetVolByPath(const char *regDir);

// OR of the serviceMask of every known key of a blank-separated list.
TAVOPKG_API int PMSConvMapRestartService(const char *services);

}  // namespace TAVOPackageTool
