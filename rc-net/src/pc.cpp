#include "pc.hpp"

#include <cstdlib>
#include <cstring>

#include "rc_net/log.hpp"

namespace rc_net {

namespace {

constexpr unsigned rtcp_rtpfb = 205;
constexpr unsigned rtpfb_twcc = 15;

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// URI schemes are case-insensitive (RFC 3986 3.1; "TURN:" and "STUN:" are
// valid RFC 7064/7065 URLs).
bool has_scheme(std::string_view url, std::string_view scheme_colon) {
    if (url.size() < scheme_colon.size()) return false;
    for (std::size_t i = 0; i < scheme_colon.size(); ++i) {
        char c = url[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != scheme_colon[i]) return false;
    }
    return true;
}

// "//" after the scheme is tolerated; the W3C form has none.
std::string_view after_scheme(std::string_view url, std::size_t scheme_len) {
    std::string_view rest = url.substr(scheme_len);
    if (starts_with(rest, "//")) rest.remove_prefix(2);
    return rest;
}

}  // namespace

std::string percent_escape(std::string_view s) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (unsigned char ch : s) {
        bool unreserved = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
                          ch == '-' || ch == '.' || ch == '_' || ch == '~';
        if (unreserved) {
            out += static_cast<char>(ch);
        } else {
            out += '%';
            out += hex[ch >> 4];
            out += hex[ch & 15];
        }
    }
    return out;
}

bool force_relay_on(const char* value) {
    return value && (std::strcmp(value, "1") == 0 || std::strcmp(value, "true") == 0);
}

Result<IcePlan> plan_ice(const std::vector<RtcIceServer>& servers, const char* force_relay) {
    IcePlan plan;
    bool any_turn = false;
    for (const auto& server : servers) {
        for (const auto& url : server.urls) {
            if (has_scheme(url, "turn:") || has_scheme(url, "turns:")) any_turn = true;
            if (has_scheme(url, "stun:")) {
                std::string_view rest = after_scheme(url, 5);
                if (rest.empty()) return fail("unsupported ICE server URL: {}", url);
                if (!plan.stun_server)
                    plan.stun_server = fmt::format("stun://{}", rest);
                else
                    log("webrtcbin takes one STUN server; ignoring {}", url);
            } else if (has_scheme(url, "turn:") || has_scheme(url, "turns:")) {
                bool secure = has_scheme(url, "turns:");
                std::string_view rest = after_scheme(url, secure ? 6 : 5);
                if (rest.empty() || rest.find('@') != std::string_view::npos)
                    return fail("unsupported ICE server URL: {}", url);
                // webrtcbin takes "turn://:@host" as valid; an entry without
                // credentials can never allocate, so it is refused here.
                if (server.username.empty() || server.credential.empty())
                    return fail("TURN server {} needs a username and a credential", url);
                plan.turn_servers.push_back(fmt::format("{}://{}:{}@{}", secure ? "turns" : "turn",
                                                        percent_escape(server.username),
                                                        percent_escape(server.credential), rest));
            } else if (has_scheme(url, "stuns:")) {
                log("webrtcbin cannot use {}; ignoring it", url);
            } else {
                return fail("unsupported ICE server URL: {}", url);
            }
        }
    }
    if (force_relay_on(force_relay)) {
        plan.relay_only = true;
        if (any_turn)
            log_line("RC_FORCE_RELAY=1 — relay (TURN) candidates only");
        else
            log_line("RC_FORCE_RELAY set but no turn: server in ICE config — connection cannot succeed");
    }
    return plan;
}

Result<PcParts> new_pc(const std::vector<RtcIceServer>& ice_servers, gst::Role role, gst::Hooks hooks) {
    auto plan = plan_ice(ice_servers, std::getenv("RC_FORCE_RELAY"));
    if (!plan) return std::unexpected(plan.error());

    PcParts parts;
    parts.sink = std::make_shared<cc::FeedbackSink>();
    parts.cc = std::make_shared<cc::CcInterceptor>(parts.sink);
    auto bounds = playout::configured();
    if (bounds) parts.playout = std::make_shared<playout::PlayoutDelayInterceptor>(*bounds);

    // The recorder sees every outgoing packet after the transport-wide number
    // and the playout delay were stamped, and every transport-wide feedback.
    hooks.on_rtp_out = [cc = parts.cc](std::span<const uint8_t> pkt) { cc->on_outgoing_rtp(pkt); };
    hooks.on_feedback = [cc = parts.cc, next = std::move(hooks.on_feedback)](
                            unsigned type, unsigned fmt, uint32_t sender, uint32_t media,
                            std::span<const uint8_t> fci) {
        if (type == rtcp_rtpfb && fmt == rtpfb_twcc)
            cc->on_feedback_fci(fci);
        else if (next)
            next(type, fmt, sender, media, fci);
    };

    gst::PeerConfig cfg;
    cfg.role = role;
    cfg.ice = std::move(*plan);
    cfg.playout_delay = bounds.has_value();
    auto peer = gst::Peer::make(std::move(cfg), std::move(hooks));
    if (!peer) return std::unexpected(peer.error());
    parts.peer = std::move(*peer);
    return parts;
}

}  // namespace rc_net
