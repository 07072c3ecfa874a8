// Stopping a run from another thread.
//
// engine_run runs on the caller's thread and may take many seconds on large images. The
// caller asks it to stop through the session's stop flag (engine_set_cancel, the one
// interface function meant for another thread). The runner installs that flag for the
// thread of the run (CancelScope); the long loops of the stages call check_cancel(), which
// throws RunCancelled once the flag is set. The exception unwinds to the runner before
// anything is installed in the session, so a stopped run leaves the session as a failed
// run does. Outside a run (no scope on this thread) check_cancel() does nothing, so the
// stages stay usable on their own by tests, tools and benchmarks.
#pragma once

#include <atomic>
#include <stdexcept>

namespace orvane {

// Thrown by check_cancel(); the runner turns it into the "cancelled" error document.
struct RunCancelled : std::runtime_error {
    RunCancelled() : std::runtime_error("run cancelled") {}
};

// The stop flag a Session carries. A copy of a session starts with the flag cleared: a
// request to stop belongs to the run of the session it was made on.
struct CancelFlag {
    std::atomic<bool> value{false};
    CancelFlag() = default;
    CancelFlag(const CancelFlag&) noexcept {}
    CancelFlag& operator=(const CancelFlag&) noexcept { return *this; }
};

// Installs `flag` as the stop flag of the current thread for the scope's lifetime
// (scopes nest; the previous flag comes back on exit).
class CancelScope {
public:
    explicit CancelScope(const std::atomic<bool>* flag);
    ~CancelScope();
    CancelScope(const CancelScope&) = delete;
    CancelScope& operator=(const CancelScope&) = delete;

private:
    const std::atomic<bool>* previous_;
};

// The stop flag installed on the current thread (null outside a run), for handing to the
// threads that work for the same run.
const std::atomic<bool>* current_cancel_flag() noexcept;

// True when the current thread's run has been asked to stop.
bool cancel_requested() noexcept;

// Throws RunCancelled when the current thread's run has been asked to stop. Cheap (a call,
// one thread-local load and one relaxed atomic load): call it once per row or per item of a
// long loop.
inline void check_cancel() {
    if (cancel_requested()) throw RunCancelled();
}

}  // namespace orvane
