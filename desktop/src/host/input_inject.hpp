// Input injection on the host: the input thread of a host pipeline and the
// mapping of the viewer's mouse, key, scroll and text messages onto X.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "host/host_log.hpp"
#include "host/input_queue.hpp"

namespace quorlink_desktop::platform {
class X11Input;
}

namespace quorlink_desktop::host {

// The modifier flags the viewer's key messages leave set; all clear when an
// input thread starts.
struct ModifierState {
    bool command = false;
    bool shift = false;
    bool option = false;
    bool control = false;
};

// Wheel clicks for a scroll of `lines` on one axis: one click per line, at
// most 20 per message (the 600-pixel cap at 30 pixels a line); the sign is
// the direction.
std::int32_t scroll_clicks(std::int32_t lines);

// Decodes UTF-8 into code points, joining surrogate halves that arrive
// encoded one by one; drops what does not decode.
std::u32string decode_text(std::string_view utf8);

// The most characters one text message types; the rest is dropped and logged.
inline constexpr std::size_t max_text_chars = 4096;

// The text as it is typed: at most max_text_chars code points, a CR LF pair
// as one line break.
std::u32string typed_text(std::string_view utf8, std::size_t* dropped = nullptr);

// Where to cut `utf8` so that it types just what typed_text types: the
// bytes to keep, and the characters beyond max_text_chars that go.
struct TypedCut {
    std::size_t bytes = 0;
    std::size_t dropped = 0;
};
TypedCut typed_cut(std::string_view utf8);

// When an input thread must stop at once, with whatever is queued: its
// session closed, or a newer host pipeline took over.
struct InputStop {
    std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<std::uint64_t>> host_gen;  // none: no generation to follow
    std::uint64_t gen = 0;
    bool now() const {
        return closed->load(std::memory_order_acquire) ||
               (host_gen && host_gen->load(std::memory_order_acquire) != gen);
    }
};

// Injects one message completely and flushes. Reports no failure: an event
// that cannot be made is skipped. A text stops between two characters once
// `stop` says so.
void apply_input(platform::X11Input& x, const InputMessage& msg, ModifierState& mods,
                 const std::function<bool()>& stop = {}, LogFn log = {});

// The input thread's body: injects every message in order until the
// channel's sender is gone or `stop` says so, then lets go of every key and
// button it still holds. A key other than a modifier that stays held while
// the viewer is silent for a second is let go at once, so that a link in
// trouble leaves nothing repeating. Opens the display at the first message,
// and again after it was lost; messages that find no display are dropped.
// Input threads inject one at a time, never two into the display at once.
void input_thread(InputReceiver rx, LogFn log = default_log(), InputStop stop = {});

// Starts input_thread on a detached thread.
void spawn_input_thread(InputReceiver rx, LogFn log = default_log(), InputStop stop = {});

}  // namespace quorlink_desktop::host
