// The native viewer's link task: forwards received VP8 frames to the decode
// thread, stores JPEG images that arrive as binary messages, sends the
// receiver report every 2 s and finds out once whether the link is relayed.
// Ends when the session or its receive channel closes, or the decode thread
// is gone; it never closes the session.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <rc_net/incoming.hpp>
#include <rc_net/messages.hpp>
#include <rc_net/stats.hpp>

#include "viewer/decode_thread.hpp"

namespace rc_net {
class Session;
}

namespace quorlink_desktop {

enum class LinkKind { unknown, direct, relay };

// Increase of a counter that only grows; 0 when it went down.
inline std::uint64_t increase(std::uint64_t now, std::uint64_t before) { return now > before ? now - before : 0; }

// The "n" report for one window: pictures counted over `window_s` seconds.
rc_net::InputMsg::Stats build_report(std::uint32_t pictures, double window_s, const rc_net::RxStats& before,
                                     const rc_net::RxStats& now, LinkKind kind);

// The "[diag1s] viewer" line.
std::string format_link_diag(const rc_net::RxStats& before, const rc_net::RxStats& now, std::uint64_t frames);

inline constexpr std::chrono::milliseconds report_period{2000};
inline constexpr std::chrono::milliseconds link_diag_period{1000};

struct LinkTaskOpts {
    bool diag = false;
    LogFn log;
};

boost::asio::awaitable<void> run_link_task(FrameSender frames, std::shared_ptr<rc_net::Session> session,
                                           rc_net::IncomingReceiver rx, std::shared_ptr<JpegFrameSlot> slot,
                                           LinkTaskOpts opts);

}  // namespace quorlink_desktop
