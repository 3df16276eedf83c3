// Input injection into the X display through XTest. Used by one thread.
//
// X keeps the real state of every key, so modifiers are reconciled: before
// a key goes down or up, the held modifier keys are made to match the state
// the caller wants. Text is typed by binding each character's keysym to a
// spare keycode for the keystroke.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "rc_net/error.hpp"

namespace quorlink_desktop::platform {

// Wanted state of the four modifier groups; left and right keys of a group
// count as one.
struct XModifiers {
    bool super = false;
    bool shift = false;
    bool alt = false;
    bool control = false;
};

class X11Input {
public:
    // Opens $DISPLAY and checks for XTest.
    static rc_net::Result<std::unique_ptr<X11Input>> open();
    ~X11Input();
    X11Input(const X11Input&) = delete;
    X11Input& operator=(const X11Input&) = delete;

    // True once the display connection broke; open a new one.
    bool lost() const;

    // Pointer to a fraction of the screen (0 left/top, 1 right/bottom);
    // values outside 0..1 are clamped to the edge.
    void move_to(double fx, double fy);
    // X button numbers: 1 left, 2 middle, 3 right, 4..7 wheel.
    void button(unsigned number, bool down);
    // One key, after the held modifiers are made to match `mods`. A
    // modifier key's own event is applied first, so it is not pressed twice.
    // Keysyms without a keycode on this keymap give no event.
    void key(std::uint32_t keysym, bool down, XModifiers mods);
    // Types the code points unchanged, with held modifiers released around
    // them and pressed again after; stops between two characters once `stop`
    // says so.
    void type_text(std::u32string_view text, const std::function<bool()>& stop = {});
    // Lets go of every key and button this connection pressed and still
    // holds, and waits until the server has them.
    void release_held();
    // Whether a key other than a modifier is held down: X repeats it.
    bool holds_repeating_keys() const;
    // Lets go of the held keys that are not modifiers; modifiers and
    // buttons stay down.
    void release_repeating_keys();
    // Sends what is buffered.
    void flush();
    // Returns spare keycodes bound longer than `age` ago to NoSymbol. Not
    // done at once: clients read a changed mapping lazily, after the key
    // event has arrived.
    void release_spare_keycodes(std::chrono::milliseconds age);
    bool has_bound_spare_keycodes() const;

private:
    struct Impl;
    explicit X11Input(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace quorlink_desktop::platform
