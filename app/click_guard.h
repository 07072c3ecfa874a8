// A press acts only on what the user saw when pressing.
//
// When a click changes the view (another screen, a session that failed or started again, a
// window that opened), a second press close behind it (the second half of a double click,
// or a press made while the new view was still being drawn) would otherwise land on
// whatever now sits under the pointer: CANCEL where TRY AGAIN was, a file where a card was.
// The frame loop hands the left button through filter() before the interface sees it and
// tells presented() when a frame is on screen; a press that began before the current view
// was on screen, or that completes a double click begun on another view, is swallowed up to
// its release. Times are seconds on one clock (the press's event time and the frame's).
#pragma once

#include <limits>

namespace orvane_app {

class ClickGuard {
public:
    // The second press of a double click comes within this many seconds of the first.
    static constexpr double kDoubleClickSeconds = 0.30;

    // Once per frame, before the interface reads the mouse: `view` names what this frame
    // draws, `down` is the button's state, `press_time` when the latest press began.
    // Returns the state to hand the interface.
    bool filter(long view, bool down, double press_time) {
        if (view != view_) {
            // The first view of all has nothing before it to be mistaken for.
            if (view_ != kNoView) shown_at_ = kNever;
            view_ = view;
        }
        swallowed_now_ = false;
        if (press_time != last_press_time_) {  // a new press
            const bool before_shown = press_time < shown_at_;
            const bool second_of_double =
                press_time - last_press_time_ < kDoubleClickSeconds && last_press_view_ != view;
            swallowing_ = before_shown || second_of_double;
            swallowed_now_ = swallowing_;
            last_press_time_ = press_time;
            last_press_view_ = view;
        }
        const bool handed = down && !swallowing_;
        if (!down) swallowing_ = false;
        return handed;
    }

    // After a frame is on screen, at time `now`.
    void presented(double now) {
        if (shown_at_ == kNever) shown_at_ = now;
    }

    // True in the frame in which a press was swallowed.
    bool swallowed_now() const { return swallowed_now_; }

private:
    static constexpr long kNoView = -1;
    static constexpr double kNever = std::numeric_limits<double>::infinity();

    long view_ = kNoView;
    double shown_at_ = -kNever;  // when the current view was first on screen
    bool swallowing_ = false;
    bool swallowed_now_ = false;
    double last_press_time_ = -1e9;
    long last_press_view_ = kNoView;
};

}  // namespace orvane_app
