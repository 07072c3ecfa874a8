#include "session/cancel.h"

namespace orvane {

namespace {
// The stop flag of the run on this thread; null outside a run. Only this file touches it.
thread_local const std::atomic<bool>* tls_cancel_flag = nullptr;
}  // namespace

CancelScope::CancelScope(const std::atomic<bool>* flag) : previous_(tls_cancel_flag) {
    tls_cancel_flag = flag;
}

CancelScope::~CancelScope() { tls_cancel_flag = previous_; }

const std::atomic<bool>* current_cancel_flag() noexcept { return tls_cancel_flag; }

bool cancel_requested() noexcept {
    const std::atomic<bool>* f = tls_cancel_flag;
    return f && f->load(std::memory_order_relaxed);
}

}  // namespace orvane
