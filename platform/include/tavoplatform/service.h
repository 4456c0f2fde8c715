#pragma once

// System services, network services and the firewall.

#include <tavoplatform/error.h>

// Status bits answered by TLIBNetService for the network services that are up.
#define TLIB_NETSERVICE_APACHE_SYS 0x200
#define TLIB_NETSERVICE_FIREWALL 0x40000000
// The request bits of those two services in TLIBNetService's mask.
#define TLIB_NETSERVICE_REQ_APACHE_SYS 0x80000000u
#define TLIB_NETSERVICE_REQ_FIREWALL 0x40000000u
#define TLIB_NETSERVICE_STATUS_FIREWALL 0x04000000u

extern "C" {

// 1 when service name is enabled, 0 when not, -1 on bad arguments.
TAVOPLATFORM_API int TLIBServiceIsEnabled(const char *name);
// 1 when service name is running, 0 when not, -1 on bad arguments.
TAVOPLATFORM_API int TLIBServiceIsRunning(const char *name);
// Reloads service name; 0, or -1 with the platform error set.
TAVOPLATFORM_API int TLIBServiceReload(const char *name);
// Restarts service name; 0, or -1 with the platform error set.
TAVOPLATFORM_API int TLIBServiceRestart(const char *name);
// Restarts the network services of mask (action and flags as the callers pass them: 4, 0);
// answers the status bits of the requested services that are up.
TAVOPLATFORM_API int TLIBNetService(unsigned int mask, int action, int flags);
// Reloads the firewall rules; 0, or -1 with the platform error set.
TAVOPLATFORM_API int TAVOFwRuleHup(void);
}
