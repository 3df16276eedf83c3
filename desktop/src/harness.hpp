// Unattended sessions for automated runs: RC_AUTOHOST hosts under a share
// code again and again, RC_AUTOVIEW connects once as a native viewer.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app.hpp"

namespace quorlink_desktop {

// The pause after a failed attempt. Tests shorten it; the program keeps it.
struct HarnessTimings {
    std::chrono::milliseconds retry_pause{std::chrono::seconds(2)};
};

// The task the setup hook starts last. Ends at once when neither setting is
// set; RC_AUTOHOST wins when both are. Every line goes to the log and stderr.
boost::asio::awaitable<void> harness(AppHandle app, HarnessTimings t = {});

// A share code as the log shows it: blanks around it kept, of the code only
// the first and last symbol, the others as "*"; one or two symbols all "*".
std::string mask_code(std::string_view code);

}  // namespace quorlink_desktop
