// A press acts only on what the user saw when pressing.
//
// When a click changes the view (another screen, a session that failed or started again, a
// window that opened), a second click close behind it (the second half of a double click,
// or a press made while the new view was still being drawn) would otherwise land on
// whatever now sits under the pointer: CANCEL where TRY AGAIN was, a file where a card was.
// The frame loop hands the left button through filter() before the interface sees it; a
// press that began before the current view was shown is swallowed up to its release.
#pragma once

namespace orvane_app {

class ClickGuard {
public:
    // The second press of a double click comes within this many seconds of the first.
    static constexpr double kDoubleClickSeconds = 0.30;
    // A press first seen in the first frames of a view was made before it was presented.
    static constexpr int kSettleFrames = 2;

    // Once per frame, before the interface reads the mouse: `view` names what this frame
    // draws, `down` is the button's state, `now` the time in seconds. Returns the state to
    // hand the interface.
    bool filter(long view, bool down, double now) {
        if (view != view_) {
            view_ = view;
            frames_in_view_ = 0;
        }
        const bool pressed = down && !was_down_;
        was_down_ = down;
        swallowed_now_ = false;
        if (pressed) {
            const bool early = frames_in_view_ < kSettleFrames;
            const bool second_of_double =
                now - last_press_time_ < kDoubleClickSeconds && last_press_view_ != view;
            swallowing_ = early || second_of_double;
            swallowed_now_ = swallowing_;
            last_press_time_ = now;
            last_press_view_ = view;
        }
        if (!down) swallowing_ = false;
        ++frames_in_view_;
        return down && !swallowing_;
    }

    // True in the frame in which a press was swallowed.
    bool swallowed_now() const { return swallowed_now_; }

private:
    long view_ = -1;
    int frames_in_view_ = 0;
    bool was_down_ = false;
    bool swallowing_ = false;
    bool swallowed_now_ = false;
    double last_press_time_ = -1e9;
    long last_press_view_ = -1;
};

}  // namespace orvane_app
