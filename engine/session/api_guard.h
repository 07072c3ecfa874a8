// Shared guard of the interface functions: null handle check and no escaping exceptions.
#pragma once

#include "session/session.h"

namespace orvane {

template <class R, class F>
R guarded(Session* s, R fail, F&& body) noexcept {
    if (!s) return fail;
    try {
        return body(*s);
    } catch (...) {
        return fail;
    }
}

template <class F>
void guarded_void(Session* s, F&& body) noexcept {
    if (!s) return;
    try {
        body(*s);
    } catch (...) {
    }
}

}  // namespace orvane
