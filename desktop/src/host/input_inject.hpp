// Input injection on the host: the input thread of a host pipeline and the
// mapping of the viewer's mouse, key, scroll and text messages onto X.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include <rc_net/channel.hpp>
#include "host/host_log.hpp"

namespace quorlink_desktop::platform {
class X11Input;
}

namespace quorlink_desktop::host {

// The viewer's input messages that reach the input thread; fields as the
// data channel carries them.
struct MouseInput {
    double x = 0;  // fraction of the picture, 0 left .. 1 right
    double y = 0;  // 0 top .. 1 bottom
    std::string kind;    // "move", "drag", "down", "up"
    std::string button;  // "right"; anything else is the left button
};
struct KeyInput {
    std::uint16_t code = 0;  // macOS virtual key code
    bool down = false;
};
struct ScrollInput {
    std::int32_t dx = 0;  // lines as the page counts them
    std::int32_t dy = 0;
};
struct TextInput {
    std::string s;  // UTF-8
};
using InputMessage = std::variant<MouseInput, KeyInput, ScrollInput, TextInput>;

// From the viewer-request task to the input thread: unbounded, the task
// never waits; the thread blocks.
using InputSender = rc_net::Sender<InputMessage>;
using InputReceiver = rc_net::Receiver<InputMessage>;
inline rc_net::ChannelEnds<InputMessage> make_input_channel() { return rc_net::make_channel<InputMessage>(rc_net::unbounded); }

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
