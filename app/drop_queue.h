// Files dropped onto the window wait here until they can start a session:
// 250 ms after the last drop, on the home screen, with the file browser closed
// and no job running. Drops made meanwhile join the same batch.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace orvane_app {

class DropQueue {
public:
    void add(std::string path, uint32_t now_ms) {
        paths_.push_back(std::move(path));
        last_drop_ms_ = now_ms;
    }
    // The batch to start now, or an empty list (the batch then keeps waiting).
    std::vector<std::string> take_if_ready(uint32_t now_ms, bool home, bool browser_open,
                                           bool busy) {
        if (paths_.empty() || now_ms - last_drop_ms_ < 250 || !home || browser_open || busy)
            return {};
        return std::exchange(paths_, {});
    }
    bool empty() const { return paths_.empty(); }
    int size() const { return static_cast<int>(paths_.size()); }

private:
    std::vector<std::string> paths_;
    uint32_t last_drop_ms_ = 0;
};

}  // namespace orvane_app
