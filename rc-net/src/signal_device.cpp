// Own-device connect up to the local answer, and the presence channels.
// Nothing here needs the WebRTC stack.
#include "signal_flows.hpp"

namespace rc_net::signal {

HostChannels make_host_channels() {
    auto [cmd_tx, cmd_rx] = make_channel<HostCmd>(presence_channel_capacity);
    auto [event_tx, event_rx] = make_channel<HostEvent>(presence_channel_capacity);
    return HostChannels{std::move(cmd_tx), std::move(cmd_rx), std::move(event_tx), std::move(event_rx)};
}

asio::awaitable<Result<DevicePending>> connect_to_device_begin(std::string url, std::string session,
                                                               std::string device, std::string target,
                                                               std::string totp, std::optional<std::string> ticket,
                                                               SignalTimings t) {
    flows::ConnectArgs a{std::move(session), std::move(device), std::move(target), std::move(totp), std::move(ticket)};
    return flows::connect_to_device_begin(std::move(url), std::move(a), t);
}

asio::awaitable<Result<DeviceWsGuard>> DevicePending::send_answer(std::string sdp) && {
    return flows::send_answer(std::move(*this), std::move(sdp));
}

}  // namespace rc_net::signal
