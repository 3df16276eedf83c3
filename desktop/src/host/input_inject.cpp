#include "host/input_inject.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <rc_net/text.hpp>
#include <rc_net/workers.hpp>

#include "host/with_deadline.hpp"
#include "platform/keymap.hpp"
#include "platform/x11_connection.hpp"
#include "platform/x11_input.hpp"

namespace quorlink_desktop::host {

namespace {

// X pointer buttons.
constexpr unsigned left_button = 1;
constexpr unsigned right_button = 3;
constexpr unsigned wheel_up = 4, wheel_down = 5, wheel_left = 6, wheel_right = 7;

// One page line moves 30 pixels, one message at most 600: X wheels have no
// pixels, so a line is one click and a message at most 20.
constexpr std::int64_t max_clicks_per_message = 600 / 30;

// Spare keycodes bound for text go back to NoSymbol once idle this long.
constexpr auto spare_keycode_idle = std::chrono::milliseconds(1000);

// After the display could not be opened, messages are dropped unasked for
// this long.
constexpr auto open_retry_pause = std::chrono::milliseconds(2000);

// How often an idle input thread looks at its stop and its held keys.
constexpr auto stop_poll = std::chrono::milliseconds(250);

// A key other than a modifier held this long with no message from the
// viewer is let go. Longer than any keyboard's delay before its first
// repeat, which a viewer whose user holds the key sends on.
constexpr auto held_key_silence = std::chrono::milliseconds(1000);

void set_modifier(ModifierState& m, std::uint16_t code, bool down) {
    switch (code) {
        case 54: case 55: m.command = down; break;
        case 56: case 60: m.shift = down; break;
        case 58: case 61: m.option = down; break;
        case 59: case 62: m.control = down; break;
        default: break;
    }
}

platform::XModifiers to_x(const ModifierState& m) { return {m.command, m.shift, m.option, m.control}; }

void apply_mouse(platform::X11Input& x, const MouseInput& m) {
    const bool down = m.kind == "down", up = m.kind == "up";
    if (!down && !up && m.kind != "drag" && m.kind != "move") return;
    // X keeps the button state, so a drag is a plain motion with it held.
    x.move_to(m.x, m.y);
    if (down || up) x.button(m.button == "right" ? right_button : left_button, down);
}

void apply_scroll(platform::X11Input& x, const ScrollInput& s) {
    auto clicks = [&](std::int32_t lines, unsigned negative, unsigned positive) {
        std::int32_t n = scroll_clicks(lines);
        unsigned b = n < 0 ? negative : positive;
        for (std::int32_t i = 0; i < std::abs(n); ++i) {
            x.button(b, true);
            x.button(b, false);
        }
    };
    // Page deltas grow downwards and rightwards, like buttons 5 and 7.
    clicks(s.dy, wheel_up, wheel_down);
    clicks(s.dx, wheel_left, wheel_right);
}

}  // namespace

std::int32_t scroll_clicks(std::int32_t lines) {
    return static_cast<std::int32_t>(
        std::clamp<std::int64_t>(lines, -max_clicks_per_message, max_clicks_per_message));
}

namespace {

// Calls emit(code point, offset just past its bytes) for each character
// decode_text keeps.
template <class Emit>
void decode_each(std::string_view s, Emit emit) {
    char32_t pending_high = 0;
    std::size_t i = 0;
    while (i < s.size()) {
        auto b0 = static_cast<unsigned char>(s[i]);
        std::size_t len = rc_net::text::lead_length(b0);
        char32_t cp = 0;
        bool ok = len != 0 && i + len <= s.size();
        if (ok) {
            cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
            for (std::size_t k = 1; k < len && ok; ++k) {
                auto b = static_cast<unsigned char>(s[i + k]);
                ok = rc_net::text::is_continuation(b);
                cp = (cp << 6) | (b & 0x3F);
            }
            static constexpr char32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
            ok = ok && cp >= min_for_len[len] && cp <= 0x10FFFF;
        }
        if (!ok) {
            ++i;
            pending_high = 0;
            continue;
        }
        i += len;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            pending_high = cp;
            continue;
        }
        if (cp >= 0xDC00 && cp <= 0xDFFF) {
            if (pending_high) emit(0x10000 + ((pending_high - 0xD800) << 10) + (cp - 0xDC00), i);
            pending_high = 0;
            continue;
        }
        pending_high = 0;
        emit(cp, i);
    }
}

}  // namespace

std::u32string decode_text(std::string_view s) {
    std::u32string out;
    decode_each(s, [&](char32_t cp, std::size_t) { out.push_back(cp); });
    return out;
}

std::u32string typed_text(std::string_view utf8, std::size_t* dropped) {
    std::u32string text = decode_text(utf8);
    // A pasted Windows line ending is one line break, not two Returns.
    std::u32string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i)
        if (!(text[i] == U'\r' && i + 1 < text.size() && text[i + 1] == U'\n')) out.push_back(text[i]);
    if (dropped) *dropped = out.size() > max_text_chars ? out.size() - max_text_chars : 0;
    if (out.size() > max_text_chars) out.resize(max_text_chars);
    return out;
}

TypedCut typed_cut(std::string_view utf8) {
    TypedCut cut{utf8.size(), 0};
    std::size_t kept = 0;
    // A CR counts only once the character after it is known not to be LF.
    std::optional<std::pair<char32_t, std::size_t>> prev;
    auto count = [&](std::size_t end) {
        if (++kept == max_text_chars) cut.bytes = end;
    };
    decode_each(utf8, [&](char32_t cp, std::size_t end) {
        if (prev && !(prev->first == U'\r' && cp == U'\n')) count(prev->second);
        prev = {cp, end};
    });
    if (prev) count(prev->second);
    cut.dropped = kept > max_text_chars ? kept - max_text_chars : 0;
    return cut;
}

void apply_input(platform::X11Input& x, const InputMessage& msg, ModifierState& mods,
                 const std::function<bool()>& stop, LogFn log) {
    if (auto* m = std::get_if<MouseInput>(&msg)) {
        apply_mouse(x, *m);
    } else if (auto* k = std::get_if<KeyInput>(&msg)) {
        set_modifier(mods, k->code, k->down);
        if (auto sym = platform::keysym_for_mac_keycode(k->code)) x.key(sym, k->down, to_x(mods));
    } else if (auto* s = std::get_if<ScrollInput>(&msg)) {
        apply_scroll(x, *s);
    } else if (auto* t = std::get_if<TextInput>(&msg)) {
        std::size_t dropped = 0;
        auto text = typed_text(t->s, &dropped);
        if (dropped && log)
            log(fmt::format("[host] viewer text cut to its first {} characters ({} more dropped)", max_text_chars,
                            dropped));
        x.type_text(text, stop);
    }
    x.flush();
}

namespace {

// One display, one injector at a time: an older pipeline's thread that has
// not seen its stop yet cannot interleave with the newer one. Waited for at
// most as long as the X server is given to answer: a thread stuck in a call
// to a wedged server holds it, and the threads after it must not pile up.
std::timed_mutex& injection_mutex() {
    static std::timed_mutex m;
    return m;
}

}  // namespace

void input_thread(InputReceiver rx, LogFn log, InputStop stop) {
    ModifierState mods;
    std::unique_ptr<platform::X11Input> x;
    bool open_failure_logged = false, busy_logged = false;
    std::chrono::steady_clock::time_point retry_open_at{};
    auto last_heard = std::chrono::steady_clock::now();
    auto stopped = [&stop] { return stop.now(); };
    for (;;) {
        if (stop.now()) break;  // what is queued belongs to an ended session
        // Woken now and then even when nothing comes: a newer pipeline or a
        // held key may need this thread while its viewer is silent.
        std::optional<InputMessage> msg = rx.recv_blocking_for(stop_poll);
        if (!msg) {
            if (rx.ended()) break;
            if (x && x->has_bound_spare_keycodes()) x->release_spare_keycodes(spare_keycode_idle);
            if (x && std::chrono::steady_clock::now() - last_heard >= held_key_silence && x->holds_repeating_keys()) {
                // A viewer whose user still holds the key sends its repeats;
                // silence means a link in trouble, which would otherwise
                // leave the key repeating until the session is declared dead.
                std::unique_lock lock(injection_mutex(), platform::x_answer_timeout);
                if (!lock) continue;
                x->release_repeating_keys();
                log(fmt::format("[host] no input from the viewer for {} ms: held keys let go",
                                held_key_silence.count()));
            }
            continue;
        }
        last_heard = std::chrono::steady_clock::now();
        if (x && x->lost()) x.reset();
        if (!x) {
            // A display that failed is not asked again for every mouse move:
            // a server that does not answer would hold each one for seconds.
            if (std::chrono::steady_clock::now() < retry_open_at) continue;
            auto opened = with_deadline([] { return platform::X11Input::open(); }, platform::x_answer_timeout);
            if (!opened || !*opened) {
                // Once per thread: the message itself is dropped silently.
                if (!open_failure_logged) {
                    std::string why = opened ? opened->error().message
                                             : fmt::format("X display \"{}\" did not answer within {} s",
                                                           platform::display_name_for_messages(),
                                                           platform::x_answer_timeout.count() / 1000);
                    log(fmt::format("[host] input injection unavailable: {}", why));
                }
                open_failure_logged = true;
                retry_open_at = std::chrono::steady_clock::now() + open_retry_pause;
                continue;
            }
            x = std::move(**opened);
        }
        {
            std::unique_lock lock(injection_mutex(), platform::x_answer_timeout);
            // Checked under the lock: a newer pipeline may have taken the
            // display while this thread waited for it.
            if (stop.now()) break;
            if (!lock) {
                if (!busy_logged) log("[host] input dropped: another input thread is stuck in the X display");
                busy_logged = true;
                continue;
            }
            apply_input(*x, *msg, mods, stopped, log);
        }
        // Under a steady stream of messages the idle wake-ups never come.
        if (x->has_bound_spare_keycodes()) x->release_spare_keycodes(spare_keycode_idle);
    }
    rx.close();
    if (x && !x->lost()) {
        // A link that dropped mid-drag or with Shift down leaves nothing pressed.
        std::unique_lock lock(injection_mutex(), platform::x_answer_timeout);
        if (lock) x->release_held();
    }
}

void spawn_input_thread(InputReceiver rx, LogFn log, InputStop stop) {
    rc_net::spawn_worker([rx = std::move(rx), log = std::move(log), stop = std::move(stop)]() mutable {
        input_thread(std::move(rx), std::move(log), std::move(stop));
    });
}

}  // namespace quorlink_desktop::host
