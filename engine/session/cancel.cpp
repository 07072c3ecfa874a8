#include "session/cancel.h"

namespace orvane {

namespace detail {
thread_local const std::atomic<bool>* tls_cancel_flag = nullptr;
}

CancelScope::CancelScope(const std::atomic<bool>* flag) : previous_(detail::tls_cancel_flag) {
    detail::tls_cancel_flag = flag;
}

CancelScope::~CancelScope() { detail::tls_cancel_flag = previous_; }

}  // namespace orvane
