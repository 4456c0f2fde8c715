// The package lock as callers outside the library take it: a manager that takes it owns it
// until its UnLock (or its end); a manager that asks while an operation of its thread holds it
// is granted it, and its UnLock leaves the owner's lock alone.

#include "registry/operation.h"
#include "registry/package_manager_private.h"
#include "tavopkg/package_manager.h"
#include "util/barrier.h"

static const char kLogSource[] = "pkgtool";

namespace TAVOPackageTool {

bool PackageManager::ExLock(int wait) try {
    switch (Op::TakeLock(d.get(), wait)) {
        case Op::Hold::Own:
            return true;
        // A caller that asks again while the lock is held here is still told that the system
        // forbids lifecycle work now.
        case Op::Hold::Borrowed:
            return !Op::MarkerRefusesLock();
        case Op::Hold::None:
            break;
    }
    return false;
} catch (...) {
    return PKG_ESCAPED_FOR(*this, false);
}

int PackageManager::UnLock() try {
    Op::ReleaseLock(d.get());
    return 0;
} catch (...) {
    return PKG_ESCAPED(-1);
}

}  // namespace TAVOPackageTool
