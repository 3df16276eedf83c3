// Query strings and application/x-www-form-urlencoded bodies.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace rc_signal {

// The decoded fields ("+" is a blank); the first of two equal keys counts.
// None when the text is not a valid query.
std::optional<std::map<std::string, std::string>> form_fields(std::string_view text);

}  // namespace rc_signal
