// Settings read from the environment (and the preferences), computed afresh
// on every call. Safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorlink_desktop {

std::string signal_url();
std::string auth_base_url();
std::string device_name();
std::string google_client_id();
std::optional<std::string> google_client_secret();

// The account server's base URL for a given signal URL.
std::string auth_base_url_for(std::string_view signal);

// Helpers shared with the commands.
std::string_view trim(std::string_view s);
bool valid_utf8(std::string_view s);
// The value of an environment variable when it is set and valid UTF-8.
std::optional<std::string> env_text(const char* name);

}  // namespace quorlink_desktop
