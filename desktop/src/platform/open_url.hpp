// Opening an address in the user's browser: the opener program (xdg-open,
// or another named by a setting) gets the URL as its one argument, no shell
// ever reads it, and nobody waits for the browser.
#pragma once

#include <string>

#include <rc_net/error.hpp>

namespace quorlink_desktop::platform {

// Fails when the opener cannot be found or started.
rc_net::Result<void> open_url(const std::string& opener, const std::string& url);

}  // namespace quorlink_desktop::platform
