// The host's per-session pipeline: encode, capture and injection threads and
// the video-send, meta and viewer-request tasks of one rc_net::Session.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>
#include <rc_net/incoming.hpp>
#include <rc_net/messages.hpp>

#include "app.hpp"
#include "host/input_inject.hpp"
#include "host/viewer_report.hpp"

namespace rc_net {
class Session;
}

namespace quorlink_desktop {

// Stores one receive report into `r`, in the order the fields are listed.
void store_report(ViewerReport& r, const rc_net::InputMsg::Stats& n);

// The host's texts on the data channel.
namespace host_meta {
// {"t":"hi","ver":…,"os":…,"bld":…}, each value escaped as JSON.
std::string hello(std::string_view version, std::string_view os, std::string_view build);
inline constexpr std::string_view heartbeat = R"({"t":"hb"})";
}  // namespace host_meta

// The viewer's input message as the injection thread takes it; none for
// messages that are not input ("r", "n", "q").
std::optional<host::InputMessage> to_injection(rc_net::InputMsg msg);

// Starts the pipeline of `session` (installed and negotiated) on `ex` and
// returns its generation at once. It runs while *host_gen equals that.
// `input`: the queue toward the input thread (tests look at its counts);
// none: a new one that logs to the file log and standard error.
std::uint64_t spawn_host_pumps_raw(boost::asio::any_io_executor ex, std::shared_ptr<std::atomic<std::uint64_t>> host_gen,
                          std::shared_ptr<std::atomic<std::uint32_t>> capture_height,
                          std::shared_ptr<rc_net::Session> session, rc_net::IncomingReceiver rx,
                          std::shared_ptr<host::InputQueue> input = nullptr);

// The signaling server says the viewer of `session` (run by the pipeline of
// generation `gen`) has gone: after a grace period, unless the media is
// still connected, the session is ended, its pipeline stopped and the page
// told "control-ended". Detached; returns at once.
void spawn_peergone_grace(const AppHandle& app, std::shared_ptr<rc_net::Session> session,
                          std::shared_ptr<std::atomic<std::uint64_t>> host_gen, std::uint64_t gen,
                          std::chrono::milliseconds grace = std::chrono::seconds(20));

// The page's share ends when its viewer leaves, not only when its own user
// stops: once `session` closes while still current, it is taken out of the
// slot and the page told "control-ended" with the reason ("viewer-left" when
// the viewer ended it, else "lost"). One the user stopped or replaced is no
// longer current and says nothing. Detached; returns at once.
void spawn_host_end_watch(const AppHandle& app, std::shared_ptr<rc_net::Session> session);

// The payload of "control-ended" for a session that ended this way.
nlohmann::ordered_json control_ended(std::string_view reason);

}  // namespace quorlink_desktop
