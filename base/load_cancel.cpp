/*
 * A thread-local pointer names the current cancel flag; each ScopedLoadCancel saves the previous
 * pointer and puts it back, so scopes nest.
 */
#include "base/load_cancel.h"

namespace tessary::platform {

namespace {
thread_local const std::atomic<bool>* installed = nullptr;
}

ScopedLoadCancel::ScopedLoadCancel(const std::atomic<bool>* flag) : previous_(installed) { installed = flag; }

ScopedLoadCancel::~ScopedLoadCancel() { installed = previous_; }

bool LoadCancelled() { return installed && installed->load(std::memory_order_relaxed); }

}  // namespace tessary::platform
