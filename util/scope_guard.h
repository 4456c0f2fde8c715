#pragma once

// The end steps of an operation: they run on every way out of the scope that
// holds the guard, unless it is released.
//   Util::ScopeGuard end([&] { CleanAllEnv(); });

#include <utility>

namespace TAVOPackageTool {
namespace Util {

template <typename F>
class ScopeGuard {
  public:
    explicit ScopeGuard(F f) : f_(std::move(f)) {}
    ~ScopeGuard() {
        if (armed_) f_();
    }
    ScopeGuard(const ScopeGuard &) = delete;
    ScopeGuard &operator=(const ScopeGuard &) = delete;
    // The end steps are not needed after all (the operation handed its work on).
    void release() { armed_ = false; }

  private:
    F f_;
    bool armed_ = true;
};

}  // namespace Util
}  // namespace TAVOPackageTool
