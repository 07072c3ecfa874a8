// The one place where the engine runs work on several threads: independent jobs over the
// frames of a run (loading, detection and measurement), one thread per processor core.
#pragma once

#include <cstddef>
#include <functional>

namespace orvane {

// Runs job(0) ... job(count - 1), each once, on up to `threads` threads (0: one per core of
// the machine), taking the jobs in index order as threads become free; returns when every
// started job has ended. The jobs must not share anything they write. When a job throws,
// no further job starts, and the exception of the lowest index that threw is rethrown.
void run_parallel(size_t count, const std::function<void(size_t)>& job, unsigned threads = 0);

}  // namespace orvane
