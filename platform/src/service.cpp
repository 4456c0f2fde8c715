/*
 * Simulates service control with flag files: the state of a service is read from files under its
 * name, and actions are written to a log instead of being carried out. A fail flag makes the
 * matching action report an error.
 */
#include "tavoplatform/service.h"

#include <stdio.h>

#include <string>

#include "internal.h"

using namespace tavoplat;

static const char kSrc[] = "service";

namespace {

// A flag is set by the mere existence of its file, such as services/web/running for the service
// web.
std::string knob(const char *service, const char *flag) {
    return statePath(std::string("services/") + service + "/" + flag);
}

int serviceAction(const char *name, const char *word, const char *failFlag, int line) {
    // The name becomes part of a path, so it is checked before knob uses it.
    if (!isSafeName(name)) {
        setErr(kErrInvalid, kSrc, line);
        return -1;
    }
    // A refused action returns before the log entry, so actions.log holds the accepted ones.
    if (exists(knob(name, failFlag))) {
        setErr(kErrService, kSrc, line);
        return -1;
    }
    appendRecord("actions.log", std::string(word) + " " + name);
    return 0;
}

}  // namespace

extern "C" {

// Returns 1 or 0, or -1 for a name that is refused; no error is recorded for it.
int TLIBServiceIsEnabled(const char *name) {
    if (!isSafeName(name)) return -1;
    return exists(knob(name, "enabled")) ? 1 : 0;
}

int TLIBServiceIsRunning(const char *name) {
    if (!isSafeName(name)) return -1;
    return exists(knob(name, "running")) ? 1 : 0;
}

int TLIBServiceReload(const char *name) {
    return serviceAction(name, "reload", "fail-reload", __LINE__);
}

int TLIBServiceRestart(const char *name) {
    return serviceAction(name, "restart", "fail-restart", __LINE__);
}

int TLIBNetService(unsigned int mask, int /*action*/, int /*flags*/) {
    char line[64];
    snprintf(line, sizeof(line), "netservice 0x%x", mask);
    // Logged before the flags are looked at, so a request that is made to fail appears as well.
    appendRecord("actions.log", line);
    // Services we know nothing about are up and answer their own bit; the two
    // simulated ones answer their status bit, unless made to fail.
    unsigned int up = mask & ~(TLIB_NETSERVICE_REQ_APACHE_SYS | TLIB_NETSERVICE_REQ_FIREWALL);
    if (exists(knob("apache-sys", "fail-restart"))) {
        // The caller may have passed this status bit in mask, and it would have been copied into
        // up, so it is cleared here.
        up &= ~static_cast<unsigned int>(TLIB_NETSERVICE_APACHE_SYS);
    } else if (mask & TLIB_NETSERVICE_REQ_APACHE_SYS) {
        up |= TLIB_NETSERVICE_APACHE_SYS;
    }
    // A failing firewall just does not get its status bit added; its request bit is already gone
    // from up.
    if (!exists(knob("firewall", "fail-restart")) && (mask & TLIB_NETSERVICE_REQ_FIREWALL)) {
        up |= TLIB_NETSERVICE_STATUS_FIREWALL;
    }
    return static_cast<int>(up);
}

int TAVOFwRuleHup(void) {
    // Uses fail-reload, whereas TLIBNetService looks at fail-restart, so the two can be made to
    // fail separately.
    if (exists(knob("firewall", "fail-reload"))) {
        setErr(kErrService, kSrc, __LINE__);
        return -1;
    }
    appendRecord("actions.log", "firewall-reload");
    return 0;
}
}
