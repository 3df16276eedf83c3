#include "rc_net/playout.hpp"

#include <cstdlib>
#include <string>

#include "rc_net/log.hpp"

namespace rc_net::playout {

namespace {

// Decodes one UTF-8 code point at s[i]; false when the bytes are not UTF-8.
bool next_code_point(std::string_view s, std::size_t& i, char32_t& cp) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    std::size_t n;
    if (c < 0x80) { cp = c; n = 1; }
    else if (c >= 0xC2 && c <= 0xDF) { cp = c & 0x1F; n = 2; }
    else if (c >= 0xE0 && c <= 0xEF) { cp = c & 0x0F; n = 3; }
    else if (c >= 0xF0 && c <= 0xF4) { cp = c & 0x07; n = 4; }
    else return false;
    if (i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return false;
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
        return false;
    i += n;
    return true;
}

bool valid_utf8(std::string_view s) {
    char32_t cp;
    for (std::size_t i = 0; i < s.size();)
        if (!next_code_point(s, i, cp)) return false;
    return true;
}

// White_Space of the Unicode character database.
bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Trims white space at both ends of valid UTF-8 text.
std::string_view trim(std::string_view s) {
    std::size_t begin = s.size(), end = 0;
    char32_t cp;
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t at = i;
        next_code_point(s, i, cp);
        if (!is_space(cp)) {
            if (begin == s.size()) begin = at;
            end = i;
        }
    }
    if (begin == s.size()) return {};
    return s.substr(begin, end - begin);
}

std::optional<std::uint32_t> parse_u32(std::string_view part) {
    part = trim(part);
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
    if (!valid_utf8(raw)) return default_bounds;
    const std::string_view v = trim(raw);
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
