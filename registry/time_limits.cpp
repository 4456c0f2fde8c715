#include "registry/time_limits.h"

#include <string.h>
#include <tavoplatform/keyfile.h>
#include <tavoplatform/process_runner.h>

#include <string>

#include "util/log.h"

static const char kLogSource[] = "pkgtool";

namespace TAVOPackageTool {

const char kTimeLimitsFile[] = "/usr/tavo/etc/packages/<time_limits>";

namespace {

struct LimitRow {
    const char *key;
    int64_t fallback;
};

// In the order of ScriptKind.
const LimitRow kLimits[] = {
    {"status_time_limit", 30},
    {"start_stop_time_limit", 600},
    {"lifecycle_time_limit", 0},
    {"resource_time_limit", 600},
    {"hook_time_limit", 600},
    // A query waits for it, and the file has not been installed by anyone yet.
    {"wizard_time_limit", 60},
};

// Ten years: anything longer is a typing error, not a limit.
const int64_t kLongest = 10LL * 366 * 24 * 3600;

// Plain decimal digits only: no sign, blanks or units.
bool parseSeconds(const char *text, size_t len, int64_t &out) {
    if (len == 0 || len > 12) return false;
    int64_t v = 0;
    for (size_t i = 0; i < len; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        v = v * 10 + (text[i] - '0');
    }
    if (v > kLongest) return false;
    out = v;
    return true;
}

// The limits of the innermost live TimeLimitsScope of this thread.
thread_local const int64_t *t_scopedLimits = nullptr;

int64_t readLimit(ScriptKind kind) {
    const LimitRow &row = kLimits[static_cast<int>(kind)];
    char value[32] = {0};
    // The reader refuses what is not a regular file (a fifo is not waited on).
    const int found = TLIBCFileGetKeyValue(kTimeLimitsFile, row.key, value, sizeof(value));
    int64_t limit = row.fallback;
    if (found > 0 && !parseSeconds(value, strlen(value), limit)) {
        PKG_LOG("%s:%d Bad %s \"%s\" in %s, using %lld seconds", row.key, value, kTimeLimitsFile,
                static_cast<long long>(row.fallback));
        limit = row.fallback;
    }
    return limit;
}

}  // namespace

static_assert(sizeof(kLimits) / sizeof(kLimits[0]) == kScriptKinds, "one row per ScriptKind");

TimeLimitsScope::TimeLimitsScope() : outer_(t_scopedLimits) {
    for (int k = 0; k < kScriptKinds; ++k) limits_[k] = readLimit(static_cast<ScriptKind>(k));
    t_scopedLimits = limits_;
}

TimeLimitsScope::~TimeLimitsScope() { t_scopedLimits = outer_; }

int64_t PMSScriptTimeLimit(ScriptKind kind) {
    if (t_scopedLimits) return t_scopedLimits[static_cast<int>(kind)];
    return readLimit(kind);
}

void PMSLimitRunner(TAVOUtils::ProcessRunner &runner, ScriptKind kind) {
    runner.setTimeLimit(PMSScriptTimeLimit(kind));
}

bool PMSReportTimeout(const TAVOUtils::ProcessRunner &runner) {
    if (!runner.timedOut()) return false;
    PKG_LOG("%s:%d %s timed out after %lld seconds and was stopped", runner.toString().c_str(),
            static_cast<long long>(runner.getTimeLimit()));
    return true;
}

}  // namespace TAVOPackageTool
