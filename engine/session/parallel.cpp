#include "session/parallel.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace orvane {

void run_parallel(size_t count, const std::function<void(size_t)>& job, unsigned threads) {
    if (count == 0) return;
    if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
    const size_t workers = std::min<size_t>(threads, count);

    std::atomic<size_t> next{0};
    std::atomic<bool> stop{false};
    std::mutex failure_lock;
    std::exception_ptr failure;
    size_t failure_index = count;
    auto work = [&] {
        // The one loop that hands out jobs: a later stop request (run cancellation) is
        // checked here as well.
        while (!stop.load()) {
            const size_t i = next.fetch_add(1);
            if (i >= count) return;
            try {
                job(i);
            } catch (...) {
                std::lock_guard<std::mutex> hold(failure_lock);
                if (i < failure_index) {
                    failure_index = i;
                    failure = std::current_exception();
                }
                stop = true;
            }
        }
    };
    if (workers == 1) {
        work();
    } else {
        std::vector<std::thread> pool;
        pool.reserve(workers - 1);
        try {
            for (size_t t = 1; t < workers; ++t) pool.emplace_back(work);
        } catch (...) {
            // No more threads to be had: the threads started and this one do the work.
        }
        work();
        for (std::thread& t : pool) t.join();
    }
    if (failure) std::rethrow_exception(failure);
}

}  // namespace orvane
