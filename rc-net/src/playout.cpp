#include "rc_net/playout.hpp"

#include <cstdlib>
#include <string>

#include "rc_net/log.hpp"
#include "rc_net/text.hpp"

namespace rc_net::playout {

namespace {

std::optional<std::uint32_t> parse_u32(std::string_view part) {
    part = text::trim_unicode(part);
    if (part.starts_with('+')) part.remove_prefix(1);
    if (part.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : part) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
        if (v > 0xFFFFFFFFull) return std::nullopt;
    }
    return static_cast<std::uint32_t>(v);
}

std::uint32_t units_of(std::uint32_t ms) {
    const std::uint64_t u = (static_cast<std::uint64_t>(ms) + 9) / 10;
    return u > 4095 ? 4095 : static_cast<std::uint32_t>(u);
}

}  // namespace

std::optional<Bounds> parse_setting(const char* value) {
    if (!value) return default_bounds;
    const std::string_view raw(value);
    if (!text::valid_utf8(raw)) return default_bounds;
    const std::string_view v = text::trim_unicode(raw);
    if (v.size() == 3) {
        std::string lower(v);
        for (char& c : lower)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (lower == "off") return std::nullopt;
    }
    const auto comma = v.find(',');
    if (comma == std::string_view::npos) return default_bounds;
    std::string_view second = v.substr(comma + 1);
    second = second.substr(0, second.find(','));  // further parts are ignored
    const auto lo = parse_u32(v.substr(0, comma));
    const auto hi = parse_u32(second);
    if (!lo || !hi) return default_bounds;
    return Bounds{*lo, *hi};
}

std::optional<Bounds> configured() { return parse_setting(std::getenv("RC_PLAYOUT_DELAY")); }

std::array<std::uint8_t, 3> encode_payload(Bounds b) {
    const std::uint32_t lo = units_of(b.min_ms);
    std::uint32_t hi = units_of(b.max_ms);
    if (lo > hi) hi = lo;
    return {static_cast<std::uint8_t>(lo >> 4), static_cast<std::uint8_t>(((lo & 15) << 4) | (hi >> 8)),
            static_cast<std::uint8_t>(hi & 255)};
}

void PlayoutDelayInterceptor::bind_local_stream(std::span<const HeaderExt> exts) {
    for (const auto& e : exts) {
        if (e.uri == uri) {
            set_ext_id(e.id);
            log("playout-delay negotiated as extmap id {}", e.id);
        }
    }
    if (ext_id() == 0) log_line("playout-delay NOT negotiated by this peer");
}

}  // namespace rc_net::playout
