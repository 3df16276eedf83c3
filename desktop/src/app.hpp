// The managed application state: made once at start-up, shared by every
// command and task, never destroyed while the process runs. Every field has
// its own lock or is atomic; no operation holds two of these locks at once
// and none is held across a wait.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <rc_net/async.hpp>
#include <rc_net/incoming.hpp>

#include "guarded.hpp"

namespace rc_net {
class Session;
namespace signal {
struct DevicePending;
class DeviceWsGuard;
}  // namespace signal
}  // namespace rc_net

namespace quorlink_desktop {

namespace shell {
class Shell;
class LaunchAtLogin;
}  // namespace shell

// Sign-in state, in memory only; starts empty at every launch.
struct AuthStore {
    std::optional<std::string> id_token;  // the identity provider's, from the last browser sign-in
    std::string email;                    // "" when unknown
    std::optional<std::string> session;   // the account server's, once 2FA passed or a device token was used
    std::optional<std::string> device_id; // this machine as the account and signaling servers know it
    bool enrolled = false;                // the account has its TOTP second factor
    // Sign-outs begun, and those still running: a request's answer is kept
    // only when no sign-out began while it was out (account.hpp).
    std::uint64_t sign_outs = 0;
    unsigned signing_out = 0;
};

// The sending side of the presence command channel; made by presence_start.
struct PresenceTx;

// The native viewer's newest JPEG for take_frame, with the wall-clock
// milliseconds of the last stored picture and of the last pull.
struct JpegFrameSlot {
    std::mutex mutex;
    std::optional<std::vector<std::uint8_t>> jpeg;  // none: nothing waits
    std::atomic<std::uint64_t> stored_ms{0};
    std::atomic<std::uint64_t> pulled_ms{0};
};

// What a native viewer session can be redialled by.
struct ReconnectSpec {
    struct Code {
        std::string code;
    };
    struct Device {
        std::string target;
        std::string totp;
    };
    std::variant<Code, Device> target;
};

// The viewer's input sends waiting their turn; made by the first input command.
struct InputQueue;

struct App {
    std::shared_ptr<std::atomic<std::uint64_t>> host_gen = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<std::atomic<std::uint32_t>> capture_height = std::make_shared<std::atomic<std::uint32_t>>(0);
    // App.session.get() is the session accessor: a new reference, or none.
    Guarded<std::shared_ptr<rc_net::Session>> session;
    Guarded<std::optional<rc_net::OneShotSender>> cancel;
    Guarded<AuthStore> auth;
    Guarded<std::shared_ptr<PresenceTx>> presence_tx;
    std::shared_ptr<JpegFrameSlot> frame_slot = std::make_shared<JpegFrameSlot>();
    Guarded<std::shared_ptr<rc_net::signal::DevicePending>> pending_device;
    Guarded<std::shared_ptr<rc_net::signal::DeviceWsGuard>> device_ws;
    Guarded<std::optional<std::string>> device_ticket;
    Guarded<std::optional<ReconnectSpec>> reconnect;
    Guarded<std::shared_ptr<InputQueue>> input_queue;
    // Set once by the unattended demo before any session exists: sees each
    // native viewer session's stream on its way to the frame pump.
    std::function<rc_net::IncomingReceiver(rc_net::IncomingReceiver)> incoming_tap;
};

// The application handle: the state, the asynchronous runtime and the shell.
// Copies are cheap and every command and task gets one.
struct AppHandle {
    std::shared_ptr<App> state;
    boost::asio::io_context* runtime = nullptr;
    shell::Shell* shell = nullptr;
    shell::LaunchAtLogin* launch_at_login = nullptr;
};

// Installs a new session and closes the one it replaces (no identity check).
boost::asio::awaitable<void> replace_session(App& app, std::shared_ptr<rc_net::Session> session);

// Tears down everything of the current or pending connection, in order.
boost::asio::awaitable<void> net_stop(App& app);

}  // namespace quorlink_desktop
