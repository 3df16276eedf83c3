// rc-signal's log: one tagged line on standard error.
#pragma once

#include <string_view>

#include <fmt/format.h>

namespace rc_signal {

inline void log_line(std::string_view s) { fmt::print(stderr, "[rc-signal] {}\n", s); }

}  // namespace rc_signal
