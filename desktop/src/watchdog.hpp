// The webview watchdog: when the native viewer keeps storing frames but the
// page has stopped pulling them (its web process died or hangs), the page in
// the window "main" is loaded again at its own address.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app.hpp"
#include "shell/shell.hpp"

namespace quorlink_desktop {

namespace watchdog {

inline constexpr std::chrono::milliseconds check_period{2000};
// A frame stored at most this long ago counts as flowing.
inline constexpr std::uint64_t flowing_max_age_ms = 2'999;
// A page whose last pull is longer ago than this has stalled.
inline constexpr std::uint64_t stalled_after_ms = 6'000;
// A reload needs the previous one to be longer ago than this.
inline constexpr std::uint64_t reload_spacing_ms = 60'000;
// How long one question to the shell may take.
inline constexpr std::chrono::milliseconds shell_answer_timeout{5000};

inline constexpr const char* window_label = "main";

// now − stamp, 0 when the stamp is later than now (the clock was set back).
constexpr std::uint64_t age_ms(std::uint64_t now_ms, std::uint64_t stamp_ms) {
    return now_ms > stamp_ms ? now_ms - stamp_ms : 0;
}

// The decision of one check: the page's pull gap in whole seconds when it is
// to be reloaded, none when it is left alone. Stamps of 0 mean "never".
std::optional<std::uint64_t> reload_due(std::uint64_t stored_ms, std::uint64_t pulled_ms, std::uint64_t now_ms,
                                        std::uint64_t last_reload_ms);

// Wall-clock milliseconds since the Unix epoch; 0 before the epoch.
std::uint64_t wall_clock_ms();

using LogFn = std::function<void(std::string_view)>;

// One check at `now_ms`: when the stamps of App.frame_slot call for it, logs
// the stall and loads the page of the window "main" again at its current
// address. `last_reload_ms` is the check's only state. No window: nothing
// more; a failure is logged through `log`, and a shell that does not answer
// within `timeout` counts as one.
boost::asio::awaitable<void> check(const AppHandle& handle, std::uint64_t now_ms, std::uint64_t& last_reload_ms,
                                   const LogFn& log, std::chrono::milliseconds timeout = shell_answer_timeout);

}  // namespace watchdog

// Checks every 2 s, for the life of the process; never ends.
boost::asio::awaitable<void> webview_watchdog(AppHandle handle);

}  // namespace quorlink_desktop
