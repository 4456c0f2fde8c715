#pragma once

// Time limits of the scripts and programs the library runs and waits for,
// from the settings file "/usr/tavo/etc/packages/<time_limits>" (key="value"
// lines, seconds, 0 for no limit). A missing file or key gives the default; a
// value that is not a number of seconds is logged and gives the default.
//
//   status_time_limit     control script "status" and "log"     30
//   start_stop_time_limit control script "start" and "stop"     600
//   lifecycle_time_limit  preinst ... postuninst                0 (none)
//   resource_time_limit   programs that resource workers run    600
//   hook_time_limit       package-event hooks                   600
//   wizard_time_limit     wizard scripts of package files       60

#include <stdint.h>

namespace TAVOUtils {
class ProcessRunner;
}

namespace TAVOPackageTool {

enum class ScriptKind { STATUS, START_STOP, LIFECYCLE, RESOURCE_WORKER, HOOK, WIZARD };
// How many kinds there are (the last one's number plus one).
constexpr int kScriptKinds = static_cast<int>(ScriptKind::WIZARD) + 1;

// The settings file (for tests and documentation).
extern const char kTimeLimitsFile[];

// While one lives, the limits are those read when it was made: a boot run starts every
// package with one reading of the settings file instead of one per script.
class TimeLimitsScope {
  public:
    TimeLimitsScope();
    ~TimeLimitsScope();
    TimeLimitsScope(const TimeLimitsScope &) = delete;
    TimeLimitsScope &operator=(const TimeLimitsScope &) = delete;

  private:
    int64_t limits_[kScriptKinds];
    const int64_t *outer_;
};

// The limit in seconds for kind (0: none).
int64_t PMSScriptTimeLimit(ScriptKind kind);
// Gives runner the limit of kind.
void PMSLimitRunner(TAVOUtils::ProcessRunner &runner, ScriptKind kind);
// When the last run of runner was ended by its limit, logs which program it was and after how
// long, and answers true.
bool PMSReportTimeout(const TAVOUtils::ProcessRunner &runner);

}  // namespace TAVOPackageTool
