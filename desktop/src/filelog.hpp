// The process log file. init() runs once in main before any other thread
// exists; write() may then be called from every thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorlink_desktop::filelog {

// Log files over this size are moved to "quorlink.log.old" at start-up.
inline constexpr std::uintmax_t rotate_over_bytes = 2'000'000;

// Chooses the path (RC_LOG_FILE, else ~/Library/Logs/Quorlink/quorlink.log),
// rotates a large default log and opens the file. Never fails.
void init();

// One line "[HH:MM:SS.mmmZ] {message}\n" in one write(2); nothing when no
// file is open. Only the file: callers print to stderr themselves.
void write(std::string_view message);

// For fatal-signal handlers: no allocation, no lock, only write(2).
void write_signal_safe(const char* message) noexcept;

// The recorded log path, or "" when none could be prepared.
std::string path_string();

// True when "Library/Logs/Quorlink/{name}" exists under HOME, whatever
// RC_LOG_FILE says.
bool marker_on(std::string_view name);

// The line as write() formats it, for a given wall-clock time.
std::string format_line(std::chrono::system_clock::time_point now, std::string_view message);

// Writes the message to the log and, with a line feed, to standard error.
void write_both(std::string_view message);

}  // namespace quorlink_desktop::filelog
