// Settings read from the environment (and the preferences), computed afresh
// on every call. Safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <rc_net/text.hpp>

namespace quorlink_desktop {

std::string signal_url();
std::string auth_base_url();
std::string device_name();
std::string google_client_id();
std::optional<std::string> google_client_secret();
// The identity provider's endpoints (RC_GOOGLE_AUTH_URL, RC_GOOGLE_TOKEN_URL)
// and the program that opens the consent page (RC_URL_OPENER, else xdg-open).
std::string google_auth_url();
std::string google_token_url();
std::string url_opener();

// The account server's base URL for a given signal URL.
std::string auth_base_url_for(std::string_view signal);

// Helpers shared with the commands.
using rc_net::text::trim;
// Without Unicode white space (White_Space property) at both ends.
using rc_net::text::trim_unicode;
using rc_net::text::valid_utf8;
// The text with every invalid UTF-8 byte replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);
// The value of an environment variable when it is set and valid UTF-8.
std::optional<std::string> env_text(const char* name);

}  // namespace quorlink_desktop
