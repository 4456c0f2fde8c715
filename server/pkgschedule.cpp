// Update notification settings and the periodic upgrade-check job.

#include <fcntl.h>
#include <strings.h>
#include <tavoplatform/keyfile.h>
#include <tavoplatform/misc.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "tavopkg/update_settings.h"
#include "util/barrier.h"
#include "util/fs.h"
#include "util/log.h"

// Keeps three yes/no settings and one scheduled job in step: the job exists as long as at least
// one setting is on. PMSSavaSchedule works out the resulting state from the arguments and the
// stored values, sets or removes the job, and only then writes the settings. PMSSavaDefNotify goes
// through it to store defaults.
static const char kLogSource[] = "pkgschedule";

namespace TAVOPackageTool {

namespace {

const char kInfoFile[] = "/etc/tavoinfo.conf";
const char kCheckCommand[] = "/usr/tavo/bin/tavopkg chkupgradepkg";
const char kKeyDesktop[] = "upgrade_pkg_lmx_notification";
const char kKeyEmail[] = "upgrade_pkg_email_notification";
const char kKeyAuto[] = "enable_pkg_autoupdate_all";

// A missing key, a failed read and any value other than yes (in any letter case) all count as off.
int storedSetting(const char *key) {
    char buf[8] = {0};
    if (TLIBCFileGetKeyValue(kInfoFile, key, buf, sizeof buf) <= 0) return 0;
    return strcasecmp(buf, "yes") == 0 ? 1 : 0;
}

}  // namespace

bool PMSSavaSchedule(int desktop, int email, int autoUpdate) try {
    const int wantDesktop = desktop == -1 ? storedSetting(kKeyDesktop) : desktop;
    const int wantEmail = email == -1 ? storedSetting(kKeyEmail) : email;
    const int wantAuto = autoUpdate == -1 ? storedSetting(kKeyAuto) : autoUpdate;

    if (wantDesktop == 1 || wantEmail == 1 || wantAuto == 1) {
        // A fresh draw on every save spreads the systems' checks over the week and the day.
        TAVOSCHEDULE sched;
        memset(&sched, 0, sizeof sched);
        // One draw each: the day mask from a bit of the hour's number would tie even hours
        // to one half of the week.
        sched.weekDays = (Util::RandomWord() & 1) ? 94 : 47;
        sched.hour = (int)(Util::RandomWord() % 24);
        sched.lastHour = sched.hour;
        sched.minute = (int)(Util::RandomWord() % 60);
        snprintf(sched.szCommand, sizeof sched.szCommand, "%s", kCheckCommand);
        if (TAVOScheduleSet(&sched, 0) != 0) {
            PKG_LOG("%s:%d Failed to set auto update schedule.");
            return false;
        }
    } else if (TAVOScheduleRemove(kCheckCommand) != 0) {
        PKG_LOG("%s:%d Failed to remove auto update schedule.");
        return false;
    }

    if (desktop != -1 && TLIBCINFOSetKeyValue(kKeyDesktop, desktop == 1 ? "yes" : "no") < 0) {
        PKG_LOG("%s:%d Failed to set upgrade_pkg_lmx_notification in tavoinfo.conf.");
        return false;
    }
    if (email != -1 && TLIBCINFOSetKeyValue(kKeyEmail, email == 1 ? "yes" : "no") < 0) {
        PKG_LOG("%s:%d Failed to set upgrade_pkg_email_notification in tavoinfo.conf.");
        return false;
    }
    if (autoUpdate != -1 && TLIBCINFOSetKeyValue(kKeyAuto, autoUpdate == 1 ? "yes" : "no") < 0) {
        PKG_LOG("%s:%d Failed to set enable_pkg_autoupdate_all in tavoinfo.conf.");
        return false;
    }
    return true;
} catch (...) {
    return PKG_ESCAPED(false);
}

int PMSSavaDefNotify() try {
    for (const char *key : {kKeyEmail, kKeyDesktop}) {
        char buf[128] = {0};
        int r = TLIBCFileGetKeyValue(kInfoFile, key, buf, sizeof buf);
        if (r != 0) return r;
    }
    return PMSSavaSchedule(1, 0, -1) ? 1 : 0;
} catch (...) {
    return PKG_ESCAPED(-1);
}

}  // namespace TAVOPackageTool
