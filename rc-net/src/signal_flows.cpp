// The client flows over the program's own peer session.
#include "signal_flows.hpp"

namespace rc_net::signal {

RtcIceServer to_rtc(const IceServer& server) {
    // The stack's record carries a password credential; that is the only kind used.
    return RtcIceServer{server.urls, server.username.value_or(""), server.credential.value_or("")};
}

std::vector<RtcIceServer> to_rtc(const std::vector<IceServer>& list) {
    std::vector<RtcIceServer> out;
    out.reserve(list.size());
    for (const auto& s : list) out.push_back(to_rtc(s));
    return out;
}

asio::awaitable<Result<Negotiated>> host_via_signal(std::string url, std::string code, SignalTimings t) {
    return flows::host_via_signal<Session>(std::move(url), std::move(code), t);
}

asio::awaitable<Result<Negotiated>> viewer_via_signal(std::string url, std::string code, SignalTimings t) {
    return flows::viewer_via_signal<Session>(std::move(url), std::move(code), t);
}

asio::awaitable<Result<DeviceSession>> connect_to_device(std::string url, std::string session, std::string device,
                                                         std::string target, std::string totp,
                                                         std::optional<std::string> ticket, SignalTimings t) {
    flows::ConnectArgs a{std::move(session), std::move(device), std::move(target), std::move(totp), std::move(ticket)};
    auto r = co_await flows::connect_to_device<Session>(std::move(url), std::move(a), t);
    if (!r) co_return std::unexpected(r.error());
    co_return DeviceSession{std::move(r->session), std::move(r->incoming), std::move(r->guard), std::move(r->ticket)};
}

asio::awaitable<Result<PresenceEnd>> run_host_presence(std::string url, std::string session, std::string device,
                                                       HostEventTx events, HostCmdRx& commands, SignalTimings t) {
    return flows::run_host_presence<Session>(std::move(url), std::move(session), std::move(device),
                                             std::move(events), commands, t);
}

}  // namespace rc_net::signal
